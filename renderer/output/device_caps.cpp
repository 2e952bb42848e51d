// Capability records, the capability cache file and loading at back-end start.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/audio_device.h"
#include "renderer/output/device_list.h"
#include "renderer/output/wasapi_backend.h"
#include "renderer/output/wdmks_backend.h"

namespace {

// A file of exactly this size is still accepted; one byte more makes the loader refuse it.
constexpr size_t kCacheMaxBytes = 1048576;

// Reads up to max decimal numbers separated by ","; stops at the first character
// after a number that is not ",".
int parse_numbers(const char* p, const char* end, uint32_t* out, int max) {
  // Returns how many numbers were stored. "44100;48000" gives only 44100, and a trailing comma
  // adds no entry.
  int n = 0;
  while (n < max && p < end && std::isdigit(static_cast<unsigned char>(*p))) {
    uint64_t v = 0;
    while (p < end && std::isdigit(static_cast<unsigned char>(*p))) {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      // Capping after each digit keeps v small enough that the next multiplication by ten cannot
      // overflow 64 bits, however long the digit run is.
      if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
      ++p;
    }
    out[n++] = static_cast<uint32_t>(v);
    if (p < end && *p == ',') {
      ++p;
    } else {
      break;
    }
  }
  return n;
}

// Moves p past the digits, so the caller can look at the separator next. Without a digit at p it
// returns false and changes neither p nor v.
bool parse_u32(const char*& p, const char* end, uint32_t* v) {
  if (p >= end || !std::isdigit(static_cast<unsigned char>(*p))) return false;
  uint64_t x = 0;
  while (p < end && std::isdigit(static_cast<unsigned char>(*p))) {
    x = x * 10 + static_cast<uint64_t>(*p - '0');
    if (x > 0xFFFFFFFFull) x = 0xFFFFFFFFull;
    ++p;
  }
  *v = static_cast<uint32_t>(x);
  return true;
}

// Reads items of the form rate:bits:packed:padded, separated by ";". The count rises only once all
// four numbers of an item are read, so "44100:16:1:0;48000:16:x:0" leaves one pair and nothing of
// the broken one.
void parse_pairs(const char* p, const char* end, DeviceCaps* record) {
  std::memset(record, 0, sizeof *record);
  while (p < end && record->count < 36) {
    uint32_t v[4];
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      ok = parse_u32(p, end, &v[i]);
      // The first three numbers need a ":" behind them; the fourth ends the item.
      if (ok && i < 3) {
        if (p < end && *p == ':') {
          ++p;
        } else {
          ok = false;
        }
      }
    }
    if (!ok) break;
    int i = record->count++;
    record->rates[i] = v[0];
    record->bits[i] = v[1];
    record->packed[i] = v[2] ? 1 : 0;
    record->padded[i] = v[3] ? 1 : 0;
    if (p < end && *p == ';') {
      ++p;
    } else {
      break;
    }
  }
}

// The list ends at its first 0 or after max entries. A null list gives an empty string, which
// becomes an empty field in the cache line.
std::string join_numbers(const uint32_t* list, int max) {
  std::string s;
  for (int i = 0; list && i < max && list[i] != 0; ++i) {
    if (i) s += ',';
    s += std::to_string(list[i]);
  }
  return s;
}

}  // namespace

// On false, text is left untouched: no path set, the file cannot be opened, or it is too large. An
// empty file is a success with empty text.
bool caps_cache_load_file(std::string* text) {
  const char* path = out_probe_file();
  if (!path || !*path) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::string data;
  char buf[8192];
  size_t n;
  bool tooLarge = false;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    data.append(buf, n);
    if (data.size() > kCacheMaxBytes) {
      tooLarge = true;
      break;
    }
  }
  std::fclose(f);
  if (tooLarge) return false;
  *text = std::move(data);
  return true;
}

// Looks for the line "name, letter, rates, bits, pairs", its fields separated by tabs. The outputs
// are written only on a hit; on a miss the caller's arrays and record keep their contents.
int caps_cache_read(const char* name, char letter, uint32_t rates[20], uint32_t bits[4], DeviceCaps* record) {
  std::string text;
  if (!name || !caps_cache_load_file(&text)) return 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t lineEnd = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, lineEnd - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t tabs[4];
    size_t from = 0;
    int found = 0;
    for (; found < 4; ++found) {
      size_t t = line.find('\t', from);
      if (t == std::string::npos) break;
      tabs[found] = t;
      from = t + 1;
    }
    if (found < 4) continue;
    if (line.compare(0, tabs[0], name) != 0 || std::strlen(name) != tabs[0]) continue;
    // Two positions between the tabs mean a field of exactly one character, the back end's letter.
    if (tabs[1] - tabs[0] != 2 || line[tabs[0] + 1] != letter) continue;
    const char* base = line.c_str();
    // Reading at most 19 rates and 3 word lengths into zeroed arrays keeps the last element 0, so
    // both lists stay terminated.
    uint32_t r[20] = {0}, b[4] = {0};
    DeviceCaps rec;
    parse_numbers(base + tabs[1] + 1, base + tabs[2], r, 19);
    parse_numbers(base + tabs[2] + 1, base + tabs[3], b, 3);
    parse_pairs(base + tabs[3] + 1, base + line.size(), &rec);
    if (r[0] == 0) continue;  // an empty rates field is no hit
    std::memcpy(rates, r, sizeof r);
    std::memcpy(bits, b, sizeof b);
    *record = rec;
    return 1;
  }
  return 0;
}

// Rewrites the whole file, which then covers a single device: writing "A" with 'w' keeps a "k"
// line of "A", replaces its "w" line and drops the lines of other devices.
void caps_cache_write(const char* name, char letter, const uint32_t* rates, const uint32_t* bits,
                      const DeviceCaps* record) {
  const char* path = out_probe_file();
  // A line without rates would never count as a hit, so none is written.
  if (!path || !*path || !name || !*name || !rates || rates[0] == 0) return;
  std::string old;
  // A failed load leaves old empty, so a missing or oversized file is replaced by the new line
  // alone.
  caps_cache_load_file(&old);
  std::string out;
  // The tab belongs to the key, so "A" does not match a line of "AB".
  std::string key = std::string(name) + "\t";
  size_t pos = 0;
  while (pos < old.size()) {
    size_t nl = old.find('\n', pos);
    std::string line = old.substr(pos, (nl == std::string::npos ? old.size() : nl) - pos);
    pos = nl == std::string::npos ? old.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the device's line of the other back end stays.
    if (line.size() >= key.size() + 2 && line.compare(0, key.size(), key) == 0) {
      char other = line[key.size()];
      if (other != '\t' && other != letter && line[key.size() + 1] == '\t') out += line + "\n";
    }
  }
  out += key;
  out += letter;
  out += '\t';
  out += join_numbers(rates, 20);
  out += '\t';
  out += join_numbers(bits, 4);
  out += '\t';
  for (int i = 0; record && i < record->count && i < 36; ++i) {
    char item[48];
    std::snprintf(item, sizeof item, "%s%u:%u:%d:%d", i ? ";" : "", record->rates[i], record->bits[i],
                  record->packed[i] ? 1 : 0, record->padded[i] ? 1 : 0);
    out += item;
  }
  out += '\n';
  // The new text goes to a file beside the cache and is then renamed onto it, so a failed write
  // leaves the former cache as it was.
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // The call stands before "&& ok" here and in the close below, so both run even after a short
  // write.
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path) != 0) std::remove(tmp.c_str());
}

// Drops the pairs whose rate is not in the list, which ends at its first 0 or after n entries. An
// empty list changes nothing instead of clearing the record.
void caps_keep_rates(DeviceCaps* record, const uint32_t* rates, int n) {
  if (!rates || n <= 0 || rates[0] == 0) return;
  int len = 0;
  while (len < n && rates[len] != 0) ++len;
  int k = 0;
  // Kept pairs move forward in place and in order; k never passes i, so no unread pair is
  // overwritten.
  for (int i = 0; i < record->count; ++i) {
    if (!list_contains(rates, len, record->rates[i])) continue;
    record->rates[k] = record->rates[i];
    record->bits[k] = record->bits[i];
    record->packed[k] = record->packed[i];
    record->padded[k] = record->padded[i];
    ++k;
  }
  for (int i = k; i < record->count; ++i) {
    record->rates[i] = record->bits[i] = 0;
    record->packed[i] = record->padded[i] = 0;
  }
  record->count = k;
}

// Lists the rates in the order of their first appearance and stops at n entries. No terminating 0
// is written, so callers need the returned count.
int caps_distinct_rates(const DeviceCaps* record, uint32_t* list, int n) {
  int count = 0;
  for (int i = 0; i < record->count && count < n; ++i) {
    bool seen = false;
    for (int j = 0; j < count; ++j) seen = seen || list[j] == record->rates[i];
    if (!seen) list[count++] = record->rates[i];
  }
  return count;
}

// Returns the number removed, not the number kept. {192000, 96000, 48000, 44100} against {44100,
// 96000, 88200} becomes {96000, 44100}, zeroes behind it, and gives 2. With m at 0 or below the
// list stays unchanged.
int rates_intersect(uint32_t* list, int n, const uint32_t* other, int m) {
  if (m <= 0) return 0;
  int k = 0, removed = 0;
  for (int i = 0; i < n && list[i] != 0; ++i) {
    bool keep = false;
    for (int j = 0; j < m; ++j) keep = keep || other[j] == list[i];
    if (keep) {
      list[k++] = list[i];
    } else {
      ++removed;
    }
  }
  for (int i = k; i < n; ++i) list[i] = 0;
  return removed;
}

bool list_contains(const uint32_t* list, int n, uint32_t value) {
  // An empty list means no restriction, so every value passes.
  if (n <= 0) return true;
  for (int i = 0; i < n; ++i)
    if (list[i] == value) return true;
  return false;
}

// Gives 1 or 0 when a USB endpoint is found behind the filter, and -1 when nothing can be said: no
// path, no matching endpoint, or one that is not USB. Paths are compared without regard to case.
int usb_native_dsd_probe(const char* filterPath) {
  // The USB device behind the filter: the endpoint whose connector leads to it.
  // Its descriptors (as the device layer reads them) say whether its streaming
  // interface takes raw data.
  if (!filterPath || !*filterPath) return -1;
  std::string path = filterPath;
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const platform::AudioDevicePtr& d : platform::audio_active_render_devices()) {
    std::string connected = d->info().connectedFilter;
    for (char& c : connected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (connected != path) continue;
    if (!d->info().usb) return -1;
    return d->info().declaresDsd ? 1 : 0;
  }
  return -1;
}

int out_load_caps(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet) {
  // Cleared first, so the early return for an empty or "default" name leaves the capabilities
  // marked as not known.
  out_set_caps_known(0);
  bool wdmks = out_backend() == OUT_BACKEND_WDMKS;
  char letter = wdmks ? 'k' : 'w';
  DeviceCaps* record = wdmks ? wdmks_caps() : wasapi_caps();
  if (!name || !*name || std::strcmp(name, "default") == 0) return 0;
  // With a cap set the capabilities count as known without cache or probe; rates, bits and the
  // record are not filled here.
  if (capSet) {
    out_set_caps_known(1);
    return 1;
  }
  // Held from the cache lookup to the last cache write, so the lookup, the probe and the saving
  // form one step.
  dac_probe_lock();
  int known = caps_cache_read(name, letter, rates, bits, record);
  if (!known) {
    known = wdmks ? wdmks_probe_locked(name, rates, bits, 0) : wasapi_probe_locked(name, rates, bits, 0);
    if (known && !wdmks) {
      uint32_t ksRates[20] = {0};
      int nks = wdmks_device_rates(name, ksRates, 19);
      if (nks > 0) {
        uint32_t kept[20];
        std::memcpy(kept, rates, sizeof kept);
        rates_intersect(kept, 20, ksRates, nks);
        if (kept[0] != 0) std::memcpy(rates, kept, sizeof kept);  // nothing in common: keep the WASAPI rates
        // The pairs are narrowed to the same rates, or the record would still offer formats at
        // rates just removed.
        caps_keep_rates(record, rates, 20);
      }
      caps_cache_write(name, 'w', rates, bits, record);
      uint32_t kBits[4] = {0};
      DeviceCaps kRecord;
      std::memset(&kRecord, 0, sizeof kRecord);
      // Also saves a kernel-streaming line, so a later load with that back end can hit the cache.
      // It must follow the 'w' write only in the sense that each write keeps the other letter's
      // line.
      if (rates[0] != 0 && wdmks_probe_extra(name, bits, kBits, &kRecord)) {
        caps_keep_rates(&kRecord, rates, 20);
        caps_cache_write(name, 'k', rates, kBits, &kRecord);
      }
    } else if (known) {
      caps_cache_write(name, 'k', rates, bits, record);
    }
  }
  dac_probe_unlock();
  // Only a success was written to the cache, so after a failure the next call probes again.
  out_set_caps_known(known);
  return known;
}
