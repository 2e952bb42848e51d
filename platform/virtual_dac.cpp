/*
 * Declares virtual audio devices from the text file that ORVIK_VIRTUAL_DACS names, or one built-in
 * device when the variable is unset or empty, and offers them through the audio interfaces.
 * virtual_dac_parse turns the text into configs, and one process-wide Registry keeps them together
 * with volumes and exclusive claims. Its mutex is taken first, then refresh re-reads a changed
 * file before the devices are looked at. Device objects ask the registry again by id, so edits
 * reach them while they are in use. VirtualWatch compares successive sets of present ids on its
 * own thread and reports the differences.
 */
#include "platform/virtual_dac.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/virtual_dac_internal.h"

namespace platform {

namespace {

// virtual_dac_supports accepts these from a device with dsd set even when its own rates leave them
// out.
constexpr uint32_t kDopCarrierRates[] = {176400, 352800, 705600, 1411200};

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for the negative values that bytes
  // above 127 can have as plain char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Cuts a trailing comment: ";" or "#" that starts the value or follows a blank.
std::string strip_inline_comment(const std::string& s) {
  // A mark inside a word is kept: "A#1 ; desk" is cut at the semicolon only, leaving "A#1 " for
  // the caller to trim.
  for (size_t i = 0; i < s.size(); ++i) {
    if ((s[i] == ';' || s[i] == '#') && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) return s.substr(0, i);
  }
  return s;
}

// Other words leave the output untouched, so the result has to be checked before the value is
// used.
bool parse_bool(const std::string& v, bool* out) {
  std::string l = lower(v);
  if (l == "1" || l == "true" || l == "yes" || l == "on") {
    *out = true;
    return true;
  }
  if (l == "0" || l == "false" || l == "no" || l == "off") {
    *out = false;
    return true;
  }
  return false;
}

bool parse_u32(const std::string& v, uint32_t maxValue, uint32_t* out) {
  // Ten digits make at most 9999999999, which fits the 64-bit sum, so the loop cannot overflow
  // before the range check. Leading zeros count towards the ten.
  if (v.empty() || v.size() > 10) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > maxValue) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

bool parse_double(const std::string& v, double* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // The whole text has to be a number: "3dB" stops strtod at the "d" and is refused. So are "inf",
  // "nan" and values that overflow to infinity.
  if (end == v.c_str() || *end != '\0' || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

// Empty pieces are kept, so "a,,b" gives three items and an empty text gives one empty item.
// Callers rely on that to refuse or skip blanks themselves.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(trim(s.substr(start, p == std::string::npos ? std::string::npos : p - start)));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// Each run of other characters becomes one hyphen, with none at either end: "My DAC (USB)" gives
// "my-dac-usb". A name without a usable character falls back to a fixed id, so the result is never
// empty.
std::string derived_id(const std::string& name) {
  std::string id;
  for (char c : lower(name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      id += c;
    } else if (!id.empty() && id.back() != '-') {
      id += '-';
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id.empty() ? "virtual-dac" : id;
}

// Applies one key to a device; false with a reason for a bad value.
bool apply_key(VirtualDacConfig& d, const std::string& key, const std::string& value, bool* unknown,
               std::string* why) {
  *unknown = false;
  // Keys match in any letter case. The form "return *why = text, false" stores the reason and then
  // yields false. A refused value may leave the config partly changed, which never shows because
  // virtual_dac_parse drops the whole section.
  std::string k = lower(key);
  if (k == "id") {
    if (value.empty()) return *why = "the id is empty", false;
    d.id = value;
  } else if (k == "usb" || k == "dsd" || k == "mute" || k == "present") {
    bool b;
    if (!parse_bool(value, &b)) return *why = "expected 1 or 0, got \"" + value + "\"", false;
    if (k == "usb") d.usb = b;
    if (k == "dsd") d.dsd = b;
    if (k == "mute") d.hasMute = b;
    if (k == "present") d.present = b;
  } else if (k == "rates") {
    // An empty value splits into one empty item, which parse_u32 refuses, so this key cannot
    // produce an empty list. A repeated rate is kept once, at its first place.
    std::vector<uint32_t> rates;
    for (const std::string& item : split(value, ',')) {
      uint32_t r;
      if (!parse_u32(item, 10000000, &r) || r < 1000)
        return *why = "\"" + item + "\" is not a sample rate (1000 to 10000000 Hz)", false;
      if (std::find(rates.begin(), rates.end(), r) == rates.end()) rates.push_back(r);
    }
    d.rates = rates;
  } else if (k == "formats") {
    std::vector<VirtualDacFormat> formats;
    for (const std::string& item : split(value, ',')) {
      // A single number sets both widths: "24" means 24 valid bits in a container of 24. "32/24"
      // is accepted, while "24/32" is refused because the valid bits exceed the container.
      VirtualDacFormat f;
      size_t slash = item.find('/');
      bool ok = true;
      if (slash == std::string::npos) {
        ok = parse_u32(item, 32, &f.containerBits);
        f.validBits = f.containerBits;
      } else {
        ok = parse_u32(trim(item.substr(0, slash)), 32, &f.containerBits) &&
             parse_u32(trim(item.substr(slash + 1)), 32, &f.validBits);
      }
      if (!ok || (f.containerBits != 16 && f.containerBits != 24 && f.containerBits != 32) || f.validBits < 8 ||
          f.validBits > f.containerBits)
        return *why = "\"" + item + "\" is not a format (16, 24, 32 or container/valid bits such as 32/24)", false;
      formats.push_back(f);
    }
    d.formats = formats;
  } else if (k == "periodframes") {
    if (!parse_u32(value, 1000000, &d.periodFrames)) return *why = "\"" + value + "\" is not a frame count", false;
  } else if (k == "volume") {
    // An empty value takes the volume control away; "-80,0,0.5" declares one from -80 to 0 dB in
    // steps of 0.5.
    if (value.empty()) {
      d.hasVolume = false;
      return true;
    }
    std::vector<std::string> parts = split(value, ',');
    double mn, mx, st;
    if (parts.size() != 3 || !parse_double(parts[0], &mn) || !parse_double(parts[1], &mx) ||
        !parse_double(parts[2], &st) || mn > mx || st < 0)
      return *why = "expected min,max,step in dB with min <= max and step >= 0, got \"" + value + "\"", false;
    d.hasVolume = true;
    d.volumeMinDb = mn;
    d.volumeMaxDb = mx;
    d.volumeStepDb = st;
  } else if (k == "ks") {
    std::string l = lower(value);
    if (l == "wavert" || l == "wavecyclic" || l == "both" || l == "none") {
      // Both flags are assigned each time, so a later ks line replaces an earlier one and "none"
      // clears both.
      d.ksWaveRT = l == "wavert" || l == "both";
      d.ksWaveCyclic = l == "wavecyclic" || l == "both";
    } else {
      return *why = "expected wavert, wavecyclic, both or none, got \"" + value + "\"", false;
    }
  } else if (k == "ksname") {
    d.ksName = value;
  } else if (k == "terminal") {
    char* end = nullptr;
    // Base 0 lets the value be written in decimal, in hexadecimal with 0x, or in octal with a
    // leading 0: "0x10" and "16" are the same.
    unsigned long t = std::strtoul(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0' || t > 0xFFFF) return *why = "\"" + value + "\" is not a terminal type", false;
    d.terminalType = static_cast<uint16_t>(t);
  } else if (k == "rtbufferframes" || k == "framing" || k == "nodes" || k == "canceldelayms") {
    uint32_t v;
    if (!parse_u32(value, 1000000, &v)) return *why = "\"" + value + "\" is not a count", false;
    if (k == "rtbufferframes") d.rtBufferFrames = v;
    if (k == "framing") d.framingFrames = v;
    // Too large a count is lowered here, not refused: 100 nodes become 64, and a cancel delay of
    // 9000 becomes 5000. Only values above 1000000 are errors.
    if (k == "nodes") d.topologyNodes = std::min<uint32_t>(v, 64);
    if (k == "canceldelayms") d.cancelDelayMs = std::min<uint32_t>(v, 5000);
  } else if (k == "positionregister") {
    uint32_t v;
    if (!parse_u32(value, 64, &v) || (v != 0 && v != 16 && v != 32 && v != 64))
      return *why = "expected 0, 16, 32 or 64, got \"" + value + "\"", false;
    d.positionRegisterBits = v;
  } else if (k == "packetcount") {
    std::string l = lower(value);
    bool b;
    // packetCount has three states: 0 for off, 1 for on and 2 for "stuck", which is tested first
    // because parse_bool does not know the word.
    if (l == "stuck") {
      d.packetCount = 2;
    } else if (parse_bool(l, &b)) {
      d.packetCount = b ? 1 : 0;
    } else {
      return *why = "expected 1, 0 or stuck, got \"" + value + "\"", false;
    }
  } else if (k == "audioposition") {
    if (!parse_bool(value, &d.audioPosition)) return *why = "expected 1 or 0, got \"" + value + "\"", false;
  } else if (k == "refusemute") {
    // The line replaces the list given before. Empty items are skipped, so "3,,7" gives 3 and 7,
    // and an empty value clears the list.
    d.refuseMute.clear();
    for (const std::string& item : split(value, ',')) {
      uint32_t n;
      if (item.empty()) continue;
      if (!parse_u32(item, 63, &n)) return *why = "\"" + item + "\" is not a node number", false;
      d.refuseMute.push_back(n);
    }
  } else if (k == "capture") {
    d.capture = value;
  } else if (k == "clock") {
    std::string l = lower(value);
    if (l == "real") {
      d.realClock = true;
    } else if (l == "fast") {
      d.realClock = false;
    } else {
      return *why = "expected real or fast, got \"" + value + "\"", false;
    }
  } else {
    *unknown = true;
  }
  return true;
}

// A section starts from the built-in device's rates, formats, period and clock, but without DSD,
// volume or mute, which it has to ask for. The id is cleared so that the parser can tell whether
// one was given.
VirtualDacConfig empty_section(const std::string& name) {
  VirtualDacConfig d = virtual_dac_default();
  d.name = name;
  d.id.clear();
  d.dsd = false;
  d.hasVolume = false;
  d.hasMute = false;
  return d;
}

}  // namespace

// Serves both as the only device when no file is named and as the base of each section, so a
// change here also alters sections that do not set the key.
VirtualDacConfig virtual_dac_default() {
  VirtualDacConfig d;
  d.name = "Virtual USB DAC";
  d.id = "virtual-usb-dac-1";
  d.usb = true;
  d.rates = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
  d.formats = {{16, 16}, {24, 24}, {32, 24}, {32, 32}};
  d.dsd = true;
  d.periodFrames = 480;
  d.hasVolume = true;
  d.volumeMinDb = -100;
  d.volumeMaxDb = 0;
  d.volumeStepDb = 0.5;
  d.hasMute = true;
  d.present = true;
  d.realClock = true;
  return d;
}

// Reads line by line into cur, which finish adds to the result when the next section or the end of
// the text is reached. One bad section does not affect the others. Messages are appended to
// errors, which may be null.
std::vector<VirtualDacConfig> virtual_dac_parse(const std::string& text, std::vector<std::string>* errors) {
  std::vector<VirtualDacConfig> out;
  auto report = [&](size_t line, const std::string& msg) {
    if (errors) errors->push_back("line " + std::to_string(line) + ": " + msg);
  };
  bool inSection = false, sectionBad = false;
  VirtualDacConfig cur;
  auto finish = [&]() {
    if (!inSection) return;
    // An id key cannot be empty, so an empty id here means that none was given.
    if (cur.id.empty()) cur.id = derived_id(cur.name);
    if (sectionBad) return;
    // Only accepted devices are compared, so a section dropped for a bad value does not block a
    // later one of the same name. Between two good ones the first stays.
    for (const VirtualDacConfig& d : out) {
      if (d.name == cur.name) {
        if (errors) errors->push_back("[" + cur.name + "]: a device of that name is declared already - left out");
        return;
      }
      if (d.id == cur.id) {
        if (errors) errors->push_back("[" + cur.name + "]: id " + cur.id + " is used already - left out");
        return;
      }
    }
    out.push_back(cur);
  };
  size_t lineNo = 0, pos = 0;
  // The bound includes the end, so a last line without a line feed is read too. Once no line feed
  // is found, pos goes one past the size and ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // The previous section has to be added before cur is overwritten below.
      finish();
      size_t close = line.find(']');
      std::string name = close == std::string::npos ? std::string() : trim(line.substr(1, close - 1));
      inSection = true;
      sectionBad = false;
      cur = empty_section(name);
      // The section is opened even without a usable name, so that its keys are consumed as part of
      // it and do not count as lying outside a section.
      if (close == std::string::npos || name.empty()) {
        report(lineNo, "a section needs a device name in square brackets");
        sectionBad = true;
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      report(lineNo, "expected key=value, got \"" + line + "\"");
      if (inSection) sectionBad = true;
      continue;
    }
    std::string key = trim(line.substr(0, eq));
    // The comment is cut before trimming, so the blank in front of it goes too: " real ; note"
    // becomes "real".
    std::string value = trim(strip_inline_comment(line.substr(eq + 1)));
    if (!inSection) {
      report(lineNo, key + ": a key outside a [device] section is ignored");
      continue;
    }
    bool unknown = false;
    std::string why;
    if (!apply_key(cur, key, value, &unknown, &why)) {
      report(lineNo, key + ": " + why + " - device [" + cur.name + "] left out");
      sectionBad = true;
    } else if (unknown) {
      // An unknown key is only reported and the device stays, unlike a bad value for a known key,
      // which drops it.
      report(lineNo, "unknown key " + key + " in [" + cur.name + "]");
    }
  }
  finish();
  return out;
}

// Both widths have to match one declared format exactly; 32/24 does not stand in for 32/32.
bool virtual_dac_supports(const VirtualDacConfig& dac, const AudioFormat& f) {
  if (f.channels != 2) return false;
  bool layout = false;
  for (const VirtualDacFormat& vf : dac.formats) {
    if (vf.containerBits == f.containerBits && vf.validBits == f.validBits) layout = true;
  }
  if (!layout) return false;
  if (std::find(dac.rates.begin(), dac.rates.end(), f.rate) != dac.rates.end()) return true;
  // With the built-in device, 705600 Hz in 32/24 passes here although its rates end at 384000,
  // while 16/16 at that rate is refused for its valid bits.
  if (dac.dsd && f.validBits >= 24) {
    for (uint32_t c : kDopCarrierRates)
      if (c == f.rate) return true;
  }
  return false;
}

std::vector<uint8_t> virtual_dac_wav_header(const AudioFormat& f, uint64_t dataBytes) {
  // The writers below advance at without a bounds check, so the fields have to add up to exactly
  // these 68 bytes. Numbers are written byte by byte, lowest first, whatever the machine's own
  // order.
  std::vector<uint8_t> h(68, 0);
  size_t at = 0;
  auto u16 = [&](uint32_t v) {
    h[at++] = static_cast<uint8_t>(v);
    h[at++] = static_cast<uint8_t>(v >> 8);
  };
  auto u32 = [&](uint64_t v) {
    // A size beyond 32 bits is written as the largest value, not wrapped round to a small one.
    uint32_t x = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) h[at++] = static_cast<uint8_t>(x >> (8 * i));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) h[at++] = static_cast<uint8_t>(t[i]);
  };
  uint32_t block = f.block_align();
  tag("RIFF");
  // The size counts what follows this field: 68 header bytes less the first 8, plus the data. 1000
  // data bytes give 1060.
  u32(60 + dataBytes);
  tag("WAVE");
  tag("fmt ");
  // The fields from here up to the "data" tag take 40 bytes.
  u32(40);
  u16(0xFFFE);
  u16(f.channels);
  u32(f.rate);
  u32(static_cast<uint64_t>(f.rate) * block);
  u16(block);
  u16(f.containerBits);
  // The part of the chunk after this field: 2 bytes of valid bits, 4 for the next number and 16
  // for the table.
  u16(22);
  u16(f.validBits);
  u32(f.channels == 1 ? 4 : 3);
  static const uint8_t kPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  for (uint8_t b : kPcm) h[at++] = b;
  tag("data");
  u32(dataBytes);
  return h;
}

// --- the registry of declared devices ------------------------------------

namespace {

using vdac::VolumeState;

// One per process; its mutex guards every field.
struct Registry {
  std::mutex mu;
  bool loaded = false;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  // -1 until a file has been looked at, then its modification time, or -2 when the file was
  // missing.
  int64_t mtimeNs = -1;
  std::vector<VirtualDacConfig> devices;
  std::vector<std::string> errors;
  bool readFailed = false;  // the file exists but could not be read
  // Kept apart from devices, so a level survives a reload of the file.
  std::map<std::string, VolumeState> volumes;  // by device id
  std::set<std::string> exclusive;             // ids with an initialised client

  // Re-reads the file when the variable or the file changed. mu held.
  void refresh() {
    // Compares the variable's value and the file's device, inode, size and time with those of the
    // last load, and returns early when they agree. Frequent calls therefore cost one stat and no
    // parsing.
    const char* env = std::getenv("ORVIK_VIRTUAL_DACS");
    std::string p = env ? env : "";
    if (p.empty()) {
      // The built-in device is set once on the change to an empty variable, not on each call.
      if (!loaded || !path.empty()) {
        path.clear();
        devices = {virtual_dac_default()};
        errors.clear();
        loaded = true;
      }
      return;
    }
    struct stat st{};
    bool exists = ::stat(p.c_str(), &st) == 0;
    int64_t mt = exists ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -2;
    if (loaded && p == path && exists && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
        mt == mtimeNs)
      return;
    // A file that is still missing has been reported already; without this return the message
    // would be repeated at each call.
    if (loaded && p == path && !exists && mtimeNs == -2) return;
    path = p;
    loaded = true;
    dev = exists ? st.st_dev : 0;
    ino = exists ? st.st_ino : 0;
    size = exists ? st.st_size : -1;
    mtimeNs = mt;
    errors.clear();
    devices.clear();
    std::string text;
    FILE* f = exists ? std::fopen(p.c_str(), "rb") : nullptr;
    // The directory test is needed because fopen for reading can succeed on a directory, where
    // only the reads fail.
    readFailed = exists && (!f || S_ISDIR(st.st_mode));
    if (f && S_ISDIR(st.st_mode)) {
      std::fclose(f);
      f = nullptr;
    }
    if (!f) {
      errors.push_back("cannot read " + p + ": no virtual DAC is declared");
    } else {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
      devices = virtual_dac_parse(text, &errors);
    }
    // Reached only after a change, so each message is printed once per load.
    for (const std::string& e : errors) std::fprintf(stderr, "virtual DAC file %s: %s\n", p.c_str(), e.c_str());
  }

  // The pointer leads into devices, so it holds only while mu is held; the next refresh may
  // replace the list.
  const VirtualDacConfig* find(const std::string& id) {
    for (const VirtualDacConfig& d : devices)
      if (d.id == id) return &d;
    return nullptr;
  }

  // A device starts at its maximum level. The level is clamped on each access because a reload may
  // have narrowed the range: a stored 0 dB becomes -10 once the maximum is -10.
  VolumeState& volume(const VirtualDacConfig& d) {
    VolumeState& v = volumes[d.id];
    if (!v.initialised) {
      v.levelDb = d.volumeMaxDb;
      v.initialised = true;
    }
    if (v.levelDb < d.volumeMinDb) v.levelDb = d.volumeMinDb;
    if (v.levelDb > d.volumeMaxDb) v.levelDb = d.volumeMaxDb;
    return v;
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // lives to the end of the process: clients may outlive statics
  return *r;
}

// The current declaration of a device, if it is declared and present.
bool current_config(const std::string& id, VirtualDacConfig* out, bool* present) {
  // True means declared, even for a device with present=0, so callers need the present flag as
  // well. For an unknown id only that flag is written and out stays as it was.
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.refresh();
  const VirtualDacConfig* d = r.find(id);
  if (!d) {
    *present = false;
    return false;
  }
  *out = *d;
  *present = d->present;
  return true;
}

bool is_present(const std::string& id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.refresh();
  const VirtualDacConfig* d = r.find(id);
  return d && d->present;
}

// The 32-bit FNV-1a hash: each byte is mixed in before the multiplication, which wraps by design.
// endpoint_info builds container ids from it, so another hash would change them.
uint32_t fnv32(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

AudioEndpointInfo endpoint_info(const VirtualDacConfig& d) {
  AudioEndpointInfo i;
  i.name = d.name;
  // config_id_of_endpoint strips this same prefix, so the two texts have to change together.
  i.id = "{0.0.0.00000000}.{virtual-dac}." + d.id;
  i.usb = d.usb;
  i.enumeratorName = d.usb ? "USB" : "ROOT";
  i.instanceId = d.usb ? "USB\\VID_1209&PID_0001\\" + d.id : "ROOT\\MEDIA\\" + d.id;
  i.formFactor = AUDIO_FORM_SPEAKERS;
  i.declaresDsd = d.dsd;
  if (d.ksWaveRT || d.ksWaveCyclic) i.connectedFilter = vdac::filter_path(d);
  if (d.usb) {
    char g[48];
    // Two hashes of the id fill the GUID's 32 digits, so a device keeps its container id across
    // runs and reloads as long as its id stays. The text takes 38 characters and fits the buffer.
    uint32_t a = fnv32(d.id), b = fnv32(d.id + "#");
    std::snprintf(g, sizeof g, "{%08X-%04X-%04X-%04X-%04X%08X}", a, b & 0xFFFF, (b >> 16) & 0xFFFF, a & 0xFFFF,
                  (a >> 16) & 0xFFFF, b);
    i.containerId = g;
  } else {
    i.containerId = kAudioNoContainerId;
  }
  return i;
}

std::string config_id_of_endpoint(const std::string& endpointId) {
  static const std::string prefix = "{0.0.0.00000000}.{virtual-dac}.";
  if (endpointId.compare(0, prefix.size(), prefix) != 0) return {};
  return endpointId.substr(prefix.size());
}

}  // namespace

namespace vdac {

bool current_config(const std::string& id, VirtualDacConfig* out, bool* present) {
  return platform::current_config(id, out, present);
}

bool is_present(const std::string& id) { return platform::is_present(id); }

// True for the first claim only; further ones get false until release_exclusive. Neither call
// checks that the id is declared, so a claim can still be released after its device has left the
// file.
bool claim_exclusive(const std::string& id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.exclusive.insert(id).second;
}

void release_exclusive(const std::string& id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.exclusive.erase(id);
}

// The callback runs with the registry's mutex held, which makes a read and change of the level one
// step. It must not call anything that locks the registry again, such as is_present, since the
// mutex is not recursive.
uint32_t with_volume(const std::string& id, const std::function<uint32_t(const VirtualDacConfig&, VolumeState&)>& f) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.refresh();
  const VirtualDacConfig* d = r.find(id);
  if (!d || !d->present) return AUDIO_E_DEVICE_INVALIDATED;
  return f(*d, r.volume(*d));
}

}  // namespace vdac

namespace {

// --- devices and the system --------------------------------------------------

class VirtualDevice : public AudioDevice {
 public:
  // The info is a snapshot from construction, while active and both activate calls ask the
  // registry by id. An edited name therefore shows only on a device object fetched later.
  explicit VirtualDevice(const VirtualDacConfig& c) : configId_(c.id), info_(endpoint_info(c)) {}
  const AudioEndpointInfo& info() const override { return info_; }
  bool active() override { return is_present(configId_); }
  uint32_t activate_client(std::unique_ptr<AudioClient>* client) override {
    if (!active()) return AUDIO_E_DEVICE_INVALIDATED;
    *client = vdac::make_client(configId_);
    return AUDIO_OK;
  }
  uint32_t activate_volume(std::unique_ptr<AudioVolume>* volume) override {
    if (!active()) return AUDIO_E_DEVICE_INVALIDATED;
    *volume = vdac::make_volume(configId_);
    return AUDIO_OK;
  }
  bool other_sessions_active() override { return false; }

 private:
  const std::string configId_;
  const AudioEndpointInfo info_;
};

// Gives full endpoint ids, not the short ones from the file, since the watch hands them to its
// callback and device_by_id expects that form.
std::set<std::string> present_ids() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.refresh();
  std::set<std::string> ids;
  for (const VirtualDacConfig& d : r.devices)
    if (d.present) ids.insert(endpoint_info(d).id);
  return ids;
}

// Follows the declaration file: inotify on its folder tells when the file may
// have changed, and a poll (every second; 0.1 s while the folder cannot be
// watched) notices a changed ORVIK_VIRTUAL_DACS. The declarations are read
// again only then, so a playing renderer is not woken to parse them.
class VirtualWatch : public AudioDeviceWatch {
 public:
  explicit VirtualWatch(AudioDeviceCallback cb) : cb_(std::move(cb)) {
    // Taken before the thread starts, so devices present now are not reported as arrivals.
    known_ = present_ids();
    thread_ = std::thread([this] { run(); });
  }
  ~VirtualWatch() override {
    // The flag is set before the event, so the thread finds it as soon as poll returns. The
    // callback must not destroy the watch: it runs on the thread that is joined here.
    quit_.store(true);
    quitEvent_.set();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    int ino = -1;
    bool watching = false;   // inotify follows the folder of `watchedFor`
    bool rewatch = true;     // (re)build the inotify watch before the next wait
    std::string watchedFor;  // the variable's value the watch was built for
    while (!quit_.load()) {
      const char* env = std::getenv("ORVIK_VIRTUAL_DACS");
      std::string value = env ? env : "";
      bool changed = rewatch || value != watchedFor;
      if (changed) {
        // Closing the descriptor also drops its watch and any events still queued for the old
        // folder.
        if (ino >= 0) close(ino);
        ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        watchedFor = value;
        rewatch = false;
        // The folder is watched, not the file, because saving by rename puts a new inode in place,
        // which a watch on the old file would miss.
        std::string folder = value.empty() ? std::string() : path_parent(value);
        if (folder.empty() && !value.empty()) folder = ".";
        // Without the variable only the variable can change what is declared.
        watching = value.empty() ||
                   (ino >= 0 && inotify_add_watch(ino, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE |
                                                                        IN_DELETE | IN_MODIFY | IN_MOVED_FROM |
                                                                        IN_DELETE_SELF | IN_MOVE_SELF) >= 0);
        if (!watching) rewatch = true;  // the folder may appear later
      }
      // A watch just built looks at the file at once: it may have changed
      // before the watch was there.
      pollfd fds[2] = {{quitEvent_.native_handle(), POLLIN, 0}, {ino, POLLIN, 0}};
      // Waits 0 ms after building a watch, 1 s while it holds and 0.1 s while the folder cannot be
      // watched; the quit event ends the wait early.
      int r = poll(fds, ino >= 0 ? 2 : 1, changed && watching ? 0 : watching ? 1000 : 100);
      if (quit_.load()) break;
      bool touched = false;
      if (r > 0 && ino >= 0 && (fds[1].revents & POLLIN)) touched = drain(ino, base_name(watchedFor), &rewatch);
      // Without a working watch there is no such shortcut, and each round compares the ids.
      if (watching && !changed && !touched) continue;
      std::set<std::string> now = present_ids();
      // present_ids has released the registry by now, so the callback may query the system. Only
      // ids are compared: a device whose rates change under the same id causes no call. Removals
      // are reported before arrivals.
      for (const std::string& id : known_)
        if (!now.count(id)) cb_(AudioDeviceChange::Removal, id);
      for (const std::string& id : now)
        if (!known_.count(id)) cb_(AudioDeviceChange::Arrival, id);
      known_ = now;
    }
    if (ino >= 0) close(ino);
  }

  static std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  // Reads the queued events; true when one may concern the file. A folder
  // that went away (or moved) needs its watch built again.
  static bool drain(int ino, const std::string& name, bool* rewatch) {
    bool touched = false;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    // The descriptor is non-blocking, so the loop ends once the queue is empty.
    while ((n = read(ino, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // After an overflow events are lost, so the file counts as touched whatever its name.
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) {
          *rewatch = true;
          touched = true;
        } else if (e->len == 0 || name == e->name) {
          touched = true;
        }
        // Events vary in length: the name follows the fixed part, and len includes its padding.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return touched;
  }

  AudioDeviceCallback cb_;
  std::set<std::string> known_;  // watcher thread only (after construction)
  std::atomic<bool> quit_{false};
  AudioEvent quitEvent_;
  std::thread thread_;
};

class VirtualSystem : public AudioSystem {
 public:
  std::vector<AudioDevicePtr> active_render_devices() override {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.refresh();
    std::vector<AudioDevicePtr> out;
    for (const VirtualDacConfig& d : r.devices)
      if (d.present) out.push_back(std::make_shared<VirtualDevice>(d));
    return out;
  }
  // The first present device in file order is the default, so reordering sections changes it.
  AudioDevicePtr default_render_device() override {
    std::vector<AudioDevicePtr> all = active_render_devices();
    return all.empty() ? nullptr : all.front();
  }
  // Unlike the list above, this also returns a declared device with present=0, whose active is
  // then false. A foreign id gives an empty short id, which no declared device has, and so null.
  AudioDevicePtr device_by_id(const std::string& endpointId) override {
    std::string cid = config_id_of_endpoint(endpointId);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.refresh();
    const VirtualDacConfig* d = r.find(cid);
    return d ? std::make_shared<VirtualDevice>(*d) : nullptr;
  }
  std::unique_ptr<AudioDeviceWatch> watch(AudioDeviceCallback callback) override {
    return std::make_unique<VirtualWatch>(std::move(callback));
  }
  bool can_enumerate() override {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.refresh();
    // A missing file does not set the flag, so it counts as a successful listing of no devices; a
    // directory or a failed open makes this false.
    return !r.readFailed;
  }
  std::vector<std::shared_ptr<KsFilter>> ks_render_filters() override {
    // The configs are copied under the lock and the filters built after its release, so
    // make_filter does not run with the mutex held.
    std::vector<VirtualDacConfig> present;
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mu);
      r.refresh();
      for (const VirtualDacConfig& d : r.devices)
        if (d.present && (d.ksWaveRT || d.ksWaveCyclic)) present.push_back(d);
    }
    std::vector<std::shared_ptr<KsFilter>> out;
    for (const VirtualDacConfig& d : present) out.push_back(vdac::make_filter(d));
    return out;
  }
};

}  // namespace

// Returns copies, including devices with present=0. Here errors is replaced by the messages of the
// last load, while virtual_dac_parse appends to it.
std::vector<VirtualDacConfig> virtual_dac_devices(std::vector<std::string>* errors) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.refresh();
  if (errors) *errors = r.errors;
  return r.devices;
}

AudioSystem& virtual_dac_system() {
  // Never deleted, like the registry, so it stays usable while other statics are destroyed at
  // exit.
  static VirtualSystem* s = new VirtualSystem;
  return *s;
}

}  // namespace platform
