// The kernel-streaming back end's view of the devices: the walk over the render
// filters (one entry per display name, channels of one device folded), their
// pins' data ranges as rate and word pairs, the endpoint map between filters
// and WASAPI endpoints, the choice of the render pin and its creation at a
// format, and the listing and probing that the output layer asks for. It opens
// no stream: wdmks_backend.cpp does that on the pin chosen here.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/ks_pin.h"
#include "renderer/output/device_list.h"
#include "renderer/output/hwvol.h"
#include "renderer/output/sink.h"
#include "renderer/output/wasapi_backend.h"
#include "renderer/output/wdmks_backend.h"
#include "renderer/output/wdmks_internal.h"

using platform::AudioDevicePtr;
using platform::AudioFormat;
using platform::KsFilterPtr;
using platform::KsPin;
using platform::KsPinInfo;
using namespace wdmks_internal;

namespace {

// Caps the endpoint names, the seen paths, the walk entries and the map entries alike. Items past
// the limit are dropped without a log line.
constexpr int kMaxFilters = 64;

// The endpoint-id cache of wdmks_resolve_endpoint.
std::shared_mutex g_endpoint_cache_lock;
// One name and its endpoint id, written together under the exclusive lock so that a reader never
// pairs a name with another name's id.
std::string g_cached_name, g_cached_id;

// While the endpoint map collects filters on this thread, a nested map build
// returns nothing.
thread_local bool t_collecting = false;

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes above 127 are where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains_ci(const std::string& hay, const std::string& needle) {
  return lower(hay).find(lower(needle)) != std::string::npos;
}

// Either name may be the longer one: "Tiny DAC" matches "Speakers (Tiny DAC)" in both orders. An
// empty string counts as contained in any other.
bool contains_either_way(const std::string& a, const std::string& b) { return contains_ci(a, b) || contains_ci(b, a); }

// At most two characters, the first a digit: "7" and "12" are list numbers, while "192" is treated
// as a device name.
bool is_list_number(const std::string& n) {
  return !n.empty() && n.size() <= 2 && std::isdigit(static_cast<unsigned char>(n[0]));
}

// "_c_" and two digits in a filter path: its channel number, else -1.
int channel_number(const std::string& path) {
  // A "_c_" without two digits after it is passed over and the search goes on one character later.
  // A path with "_c_03" gives 3.
  for (size_t p = path.find("_c_"); p != std::string::npos; p = path.find("_c_", p + 1)) {
    // The length test comes first because it guards the reads at p + 3 and p + 4.
    if (p + 5 <= path.size() && std::isdigit(static_cast<unsigned char>(path[p + 3])) &&
        std::isdigit(static_cast<unsigned char>(path[p + 4])))
      return (path[p + 3] - '0') * 10 + (path[p + 4] - '0');
  }
  return -1;
}

// The text of a path between "\\?\" and "#{".
std::string instance_part(const std::string& path) {
  size_t b = path.find("\\\\?\\");
  if (b == std::string::npos) return {};
  b += 4;
  size_t e = path.find("#{", b);
  // An empty result means that the path cannot be used for matching; endpoint_map then goes
  // straight to its container-id match.
  if (e == std::string::npos || e == b || e - b > 255) return {};
  return path.substr(b, e - b);
}

// The size of this list also sets where the WDM-KS numbering starts, so selection and listing both
// take their count from here.
std::vector<std::string> listed_wasapi_names() {
  std::vector<std::string> names;
  for (const AudioDevicePtr& d : wasapi_listed_endpoints()) {
    std::string n = endpoint_friendly_name(*d);
    if (!n.empty() && names.size() < kMaxFilters) names.push_back(n);
  }
  return names;
}

platform::AudioFormat ks_format(const WaveFormat& f) {
  return AudioFormat{f.sampleRate, f.channels, f.bitsPerSample, f.validBits};
}

// Null for a type without a name here; display_name_of then looks at the next pin.
const char* terminal_name(uint16_t type) {
  switch (type) {
    case 0x301: return "Speakers";
    case 0x302: return "Headphones";
    case 0x303: return "Head Mounted Display Audio";
    case 0x304: return "Desktop Speaker";
    case 0x305: return "Room Speaker";
    case 0x306: return "Communication Speaker";
    case 0x307: return "LFE Speakers";
    case 0x601: return "Analog";
    case 0x602: return "Digital";
    case 0x603: return "Line";
    case 0x604: return "Audio";
    case 0x605: return "SPDIF Interface";
    default: return nullptr;
  }
}

// One filter as the walk sees it.
struct WalkEntry {
  KsFilterPtr filter;
  std::string path;
  std::string friendly;
  // The name that identifies the filter from here on: duplicates are folded by it, and a device is
  // selected by a prefix of it.
  std::string display;
  int channel = -1;
  // Parallel to pairBits: entry i of both is one rate and word pair, and only the first "pairs"
  // entries count. The size must match the limit that filter_walk passes to ks_pin_formats_of.
  uint32_t pairRates[36] = {0};
  uint32_t pairBits[36] = {0};
  int pairs = 0;
  // Both describe the pin that supplied the pairs, not the filter as a whole.
  bool hasWaveRT = false, hasWaveCyclic = false;
};

// Reads the pairs from the first render pin that offers at least one probe rate and word, and
// ignores the pins after it. Returns the number of pairs. With no such pin it returns 0 and both
// flags are false.
int ks_pin_formats_of(const KsFilterPtr& filter, uint32_t* rates, uint32_t* bits, int max, bool* hasRT, bool* hasCyclic) {
  if (hasRT) *hasRT = false;
  if (hasCyclic) *hasCyclic = false;
  int n = 0;
  uint32_t pins = filter->pin_count();
  for (uint32_t id = 0; id < pins && n == 0; ++id) {
    KsPinInfo pi;
    if (filter->pin_info(id, &pi) != platform::AUDIO_OK || !pi.renderSink) continue;
    for (const platform::KsDataRange& r : pi.ranges) {
      // A data range is a span, so it is sampled at the probe values, both ends included: 44100 to
      // 96000 Hz at 16 to 24 bits gives every probe rate in that span with every probe word in
      // that span.
      for (uint32_t rate : kOutProbeRates) {
        if (rate < r.minRate || rate > r.maxRate) continue;
        for (uint32_t w : kOutProbeBits) {
          if (w < r.minBits || w > r.maxBits) continue;
          // Ranges of one pin may overlap, and a pair found twice must be stored once.
          bool seen = false;
          for (int i = 0; i < n && !seen; ++i) seen = rates[i] == rate && bits[i] == w;
          if (!seen && n < max) {
            rates[n] = rate;
            bits[n] = w;
            ++n;
          }
        }
      }
    }
    if (n > 0) {
      if (hasRT) *hasRT = pi.waveRT;
      if (hasCyclic) *hasCyclic = pi.waveCyclic;
    }
  }
  return n;
}

// The highest rate a listed endpoint of exactly this name (case-insensitive)
// takes in exclusive mode.
uint32_t wasapi_highest_rate(const std::string& name) {
  // The first endpoint with the name decides. The result is 0 when none has it or when its client
  // cannot be activated.
  for (const AudioDevicePtr& d : platform::audio_active_render_devices()) {
    if (lower(endpoint_friendly_name(*d)) != lower(name)) continue;
    std::unique_ptr<platform::AudioClient> client;
    if (d->activate_client(&client) != platform::AUDIO_OK || !client) return 0;
    uint32_t best = 0;
    for (uint32_t rate : kOutProbeRates) {
      // One accepted format is enough for a rate: 16-bit, 24 valid bits in 32, or full 32-bit, all
      // in stereo.
      bool ok = client->test_format(AudioFormat{rate, 2, 16, 16}) == platform::AUDIO_OK ||
                client->test_format(AudioFormat{rate, 2, 32, 24}) == platform::AUDIO_OK ||
                client->test_format(AudioFormat{rate, 2, 32, 32}) == platform::AUDIO_OK;
      // Keeps the last accepted rate, so the result is the highest only as long as kOutProbeRates
      // ascends.
      if (ok) best = rate;
    }
    return best;
  }
  return 0;
}

// Tries the names in order: the terminal type around the friendly name, a WASAPI name, the
// friendly name with its channel, the bare friendly name. It reads the entry's pairs and channel,
// which must therefore be filled in before the call.
std::string display_name_of(const WalkEntry& e, const std::vector<std::string>& wasapiNames) {
  uint32_t pins = e.filter->pin_count();
  for (uint32_t id = 0; id < pins; ++id) {
    KsPinInfo pi;
    if (e.filter->pin_info(id, &pi) != platform::AUDIO_OK || !pi.renderSink) continue;
    const char* t = terminal_name(pi.terminalType);
    if (t) {
      // With type 0x301, "Tiny DAC" becomes "Speakers (Tiny DAC)". A friendly name that already
      // holds the word is not wrapped again, and the search moves on to the WASAPI names.
      if (e.friendly.find(t) == std::string::npos) return std::string(t) + " (" + e.friendly + ")";
      break;
    }
  }
  if (e.pairs > 0) {
    uint32_t highest = 0;
    for (int i = 0; i < e.pairs; ++i) highest = std::max(highest, e.pairRates[i]);
    // Several endpoints can contain the same friendly name, so the highest rate tells them apart.
    // If the filter reaches 96000, an endpoint that stops at 96000 matches and one that reaches
    // 192000 does not.
    for (const std::string& n : wasapiNames)
      if (contains_ci(n, e.friendly) && wasapi_highest_rate(n) == highest) return n;
  }
  if (e.channel >= 0) return e.friendly + " (ch" + std::to_string(e.channel) + ")";
  return e.friendly;
}

// The filter walk: the kept filters in order, one per display name. In select
// mode a duplicate with a lower channel number replaces the selected one.
std::vector<WalkEntry> filter_walk() {
  std::vector<std::string> wasapiNames = listed_wasapi_names();
  std::vector<WalkEntry> out;
  std::vector<std::string> seenPaths;
  for (const KsFilterPtr& f : platform::ks_render_filters()) {
    if (!f) continue;
    const std::string& path = f->info().path;
    // The same path reported twice is one filter and must not take two places in the list.
    if (std::find(seenPaths.begin(), seenPaths.end(), path) != seenPaths.end()) continue;
    if (seenPaths.size() < kMaxFilters) seenPaths.push_back(path);
    WalkEntry e;
    e.filter = f;
    e.path = path;
    e.friendly = f->info().friendlyName;
    // Only filters whose friendly name contains, or is contained in, a listed endpoint name are
    // kept. With no endpoint listed there is nothing to compare with, so every filter stays.
    if (!wasapiNames.empty()) {
      bool keep = false;
      for (const std::string& n : wasapiNames) keep = keep || contains_either_way(e.friendly, n);
      if (!keep) continue;
    }
    e.pairs = ks_pin_formats_of(f, e.pairRates, e.pairBits, 36, &e.hasWaveRT, &e.hasWaveCyclic);
    e.channel = channel_number(path);
    e.display = display_name_of(e, wasapiNames);
    bool dup = false;
    // A duplicate never adds an entry. It either takes over the earlier one's place, so the
    // numbering of the others stays the same, or is dropped: channel 1 after channel 3 replaces
    // it, channel 5 does not.
    for (WalkEntry& o : out) {
      if (lower(o.display) != lower(e.display)) continue;
      dup = true;
      // Of two channels of one device, the lower channel number stands for it.
      if (e.channel >= 0 && (o.channel < 0 || e.channel < o.channel) && o.display == e.display) o = e;
      break;
    }
    if (!dup && out.size() < kMaxFilters) out.push_back(e);
  }
  return out;
}

}  // namespace

// Forgets which filter and pin were chosen. The created pin, the endpoint and the capability
// record in g_k are left alone.
void wdmks_internal::clear_selection() {
  g_k.filter.reset();
  g_k.filterPath.clear();
  g_k.displayName.clear();
  g_k.resolved = false;
  g_k.pinId = 0;
  g_k.waveRT = false;
  g_k.channel = -1;
}

namespace {

// Selects a filter: by list number, by display-name prefix, or the one at index
// (the first when negative). 1 when selected.
int wdmks_enumerate_select(int index, const std::string& name) {
  // The walk is made afresh on each selection, so a list number refers to the devices present now,
  // not to those of an earlier listing.
  std::vector<WalkEntry> walk = filter_walk();
  int wasapiCount = static_cast<int>(listed_wasapi_names().size());
  for (size_t j = 0; j < walk.size(); ++j) {
    bool pick;
    if (is_list_number(name)) {
      // The numbering goes on after the WASAPI list: with 2 listed endpoints, "3" is 2 + 0 + 1 and
      // picks the first filter.
      pick = std::atoi(name.c_str()) == wasapiCount + static_cast<int>(j) + 1;
    } else if (!name.empty()) {
      // The prefix is case-sensitive, and the first match in walk order wins.
      pick = starts_with(walk[j].display, name);
    } else {
      pick = index < 0 ? j == 0 : static_cast<int>(j) == index;
    }
    if (!pick) continue;
    // Only the filter and its names are set here. The pin id and its kind still belong to the
    // previous selection until find_render_pin runs. When nothing matches, the previous selection
    // stays in place.
    g_k.filter = walk[j].filter;
    g_k.filterPath = walk[j].path;
    g_k.displayName = walk[j].display;
    g_k.channel = walk[j].channel;
    return 1;
  }
  return 0;
}

int wdmks_select_device(const std::string& name) {
  // An empty name and any name that begins with "default" mean the first filter of the walk.
  if (!name.empty() && name.compare(0, 7, "default") != 0) return wdmks_enumerate_select(-1, name);
  return wdmks_enumerate_select(0, std::string());
}

struct MapEntry {
  // "display" is the name shown to the user, while ksName is the filter's own display name in the
  // walk, the one that selects it again.
  std::string display, endpointName, endpointId, ksName, filterPath;
};

std::vector<MapEntry> endpoint_map() {
  std::vector<MapEntry> out;
  if (t_collecting) return out;
  t_collecting = true;
  std::vector<WalkEntry> walk = filter_walk();
  t_collecting = false;
  for (const AudioDevicePtr& d : platform::audio_active_render_devices()) {
    if (out.size() >= kMaxFilters) break;
    const platform::AudioEndpointInfo& info = d->info();
    const WalkEntry* chosen = nullptr;
    // First attempt: the endpoint's connected filter and a walked filter share the same instance
    // part in their paths, compared without case.
    std::string inst = instance_part(info.connectedFilter);
    if (!inst.empty()) {
      std::vector<const WalkEntry*> same;
      for (const WalkEntry& w : walk)
        if (lower(instance_part(w.path)) == lower(inst)) same.push_back(&w);
      // A single filter on that instance is taken whatever its name. With several, an equal name
      // decides, and failing that a containing name, but only if exactly one filter has it.
      if (same.size() == 1) {
        chosen = same[0];
      } else {
        for (const WalkEntry* w : same)
          if (!chosen && lower(w->display) == lower(info.name)) chosen = w;
        if (!chosen) {
          const WalkEntry* only = nullptr;
          int count = 0;
          for (const WalkEntry* w : same)
            if (contains_either_way(w->display, info.name)) only = w, ++count;
          if (count == 1) chosen = only;
        }
      }
    }
    // Second attempt: the container id that groups the parts of one physical device. It counts
    // only when a single filter has it; two filters in the same container leave the endpoint
    // unmatched.
    if (!chosen && info.containerId != platform::kAudioNoContainerId && !info.containerId.empty()) {
      const WalkEntry* only = nullptr;
      int count = 0;
      for (const WalkEntry& w : walk)
        if (w.filter->info().containerId == info.containerId) only = &w, ++count;
      if (count == 1) chosen = only;
    }
    if (!chosen || info.name.empty()) continue;
    MapEntry m;
    // If the filter's name merely wraps the endpoint's, the shorter one is shown: endpoint "Studio
    // DAC" with filter "Speakers (Studio DAC)" is displayed as "Studio DAC". In every other case
    // the filter's name is shown.
    bool filterHasName = contains_ci(chosen->display, info.name) && !contains_ci(info.name, chosen->display);
    m.display = filterHasName ? info.name : chosen->display;
    m.endpointName = info.name;
    m.endpointId = info.id;
    m.ksName = chosen->display;
    m.filterPath = chosen->path;
    out.push_back(m);
  }
  // Two endpoints on one filter: neither pair is trusted.
  std::vector<MapEntry> kept;
  for (const MapEntry& m : out) {
    int n = 0;
    // Each entry counts itself too, so 1 means that the filter is used by this endpoint alone.
    for (const MapEntry& o : out) n += o.filterPath == m.filterPath;
    if (n == 1) kept.push_back(m);
  }
  return kept;
}

// Returns a pointer into the caller's vector, which must outlive it. Null for an empty name or no
// match.
const MapEntry* map_find(const std::vector<MapEntry>& map, const std::string& name) {
  if (name.empty()) return nullptr;
  // A separate first pass, so that a match on a display name anywhere in the map beats a match on
  // the other two names in an earlier entry.
  for (const MapEntry& m : map)
    if (starts_with(m.display, name)) return &m;
  for (const MapEntry& m : map)
    if (starts_with(m.endpointName, name) || starts_with(m.ksName, name)) return &m;
  return nullptr;
}

}  // namespace

int wdmks_internal::wdmks_select_or_map(const std::string& name) {
  // The direct selection costs one walk; the map is built only when that fails, to translate an
  // endpoint name into the filter's name.
  if (wdmks_select_device(name)) return 1;
  // A number that matched no filter is out of range and must not be tried as the beginning of a
  // name.
  if (name.empty() || is_list_number(name)) return 0;
  std::vector<MapEntry> map = endpoint_map();
  const MapEntry* e = map_find(map, name);
  return e ? wdmks_select_device(e->ksName) : 0;
}

// Needs a selected filter and sets pinId and waveRT for create_pin_at_format. WaveRT wins over
// WaveCyclic whatever the pin order: with WaveCyclic on pin 0 and WaveRT on pin 2, pin 2 is taken.
int wdmks_internal::find_render_pin() {
  if (!g_k.filter) return 0;
  uint32_t pins = g_k.filter->pin_count();
  int rt = -1, cyclic = -1;
  for (uint32_t id = 0; id < pins; ++id) {
    KsPinInfo pi;
    uint32_t st = g_k.filter->pin_info(id, &pi);
    if (st != platform::AUDIO_OK) {
      // A failure on the very first pin is taken as a filter that cannot be opened and ends the
      // search. A failure on a later pin only skips that pin.
      if (id == 0) {
        OUT_LOG(1, "could not open KS filter \"%s\": %lu", g_k.displayName.c_str(), static_cast<unsigned long>(st));
        g_k.resolved = false;
        return 0;
      }
      continue;
    }
    if (!pi.renderSink) continue;
    if (pi.waveRT && rt < 0) rt = static_cast<int>(id);
    if (pi.waveCyclic && cyclic < 0) cyclic = static_cast<int>(id);
  }
  if (rt >= 0) {
    g_k.pinId = static_cast<uint32_t>(rt);
    g_k.waveRT = true;
    OUT_LOG(2, "selected pin %lu (WaveRT) on \"%s\"", static_cast<unsigned long>(rt), g_k.displayName.c_str());
    return 1;
  }
  if (cyclic >= 0) {
    g_k.pinId = static_cast<uint32_t>(cyclic);
    g_k.waveRT = false;
    OUT_LOG(2, "no WaveRT-capable pin - using WaveCyclic pin %lu on \"%s\" (expected for most USB Audio Class drivers)",
            static_cast<unsigned long>(cyclic), g_k.displayName.c_str());
    return 1;
  }
  OUT_LOG(1, "no WaveRT- or WaveCyclic-capable render pin found on \"%s\"", g_k.displayName.c_str());
  return 0;
}

// Best effort: neither a missing filter nor an unreadable topology is reported to the caller, and
// opening the device does not depend on the result.
void wdmks_internal::clear_topology_mute() {
  if (!g_k.filter) return;
  uint32_t nodes = 0;
  if (g_k.filter->topology_nodes(&nodes) != platform::AUDIO_OK) return;
  for (uint32_t n = 0; n < nodes && n < 256; ++n) {
    if (g_k.filter->set_node_mute(n, false) == platform::AUDIO_OK)
      OUT_LOG(2, "cleared mute on topology node %lu of \"%s\"", static_cast<unsigned long>(n), g_k.displayName.c_str());
    // A node that refuses is not a mute (or not ours to change): ignored.
  }
}

namespace {

// Tests a format by really creating the pin; the instance is released again on return. Any failure
// gives 0, whether the format was refused or the pin could not be created for another reason.
int try_format_on(const KsFilterPtr& filter, uint32_t pinId, bool waveRT, uint32_t rate, uint32_t bits,
                  uint8_t packed) {
  if (!filter) return 0;
  WaveFormat f = out_make_format(rate, bits, packed);
  std::unique_ptr<KsPin> pin;
  return filter->create_pin(pinId, waveRT, ks_format(f), &pin) == platform::AUDIO_OK ? 1 : 0;
}

}  // namespace

int wdmks_internal::create_pin_at_format(const WaveFormat* format) {
  if (!g_k.filter) {
    OUT_LOG(1, "could not open filter to create pin: %lu", 2ul);
    return 0;
  }
  g_k.pin.reset();  // one pin instance at a time
  std::unique_ptr<KsPin> pin;
  // The earlier pin has already been released at this point, so a failure leaves g_k without a
  // pin.
  if (g_k.filter->create_pin(g_k.pinId, g_k.waveRT, ks_format(*format), &pin) != platform::AUDIO_OK) return 0;
  g_k.pin = std::move(pin);
  return 1;
}

namespace {

// Needs the filter and pin chosen by find_render_pin. "bits" goes in as the words known so far and
// comes out as their union with the pin's words, in table order; "record" gets one row per rate
// and word pair.
void wdmks_device_caps(uint32_t bits[4], DeviceCaps* record) {
  std::memset(record, 0, sizeof *record);
  uint32_t rates[36], pbits[36];
  int n = ks_pin_formats_of(g_k.filter, rates, pbits, 36, nullptr, nullptr);
  uint32_t merged[4] = {0};
  int m = 0;
  for (uint32_t w : kOutProbeBits) {
    bool inList = false;
    for (int i = 0; i < 4 && bits[i]; ++i) inList = inList || bits[i] == w;
    for (int i = 0; i < n && !inList; ++i) inList = pbits[i] == w;
    // At most three words are stored, so the fourth element stays 0 and ends the list for readers
    // that stop at the first zero.
    if (inList && m < 3) merged[m++] = w;
  }
  std::memcpy(bits, merged, sizeof merged);
  for (int i = 0; i < n && record->count < 36; ++i) {
    int k = record->count++;
    record->rates[k] = rates[i];
    record->bits[k] = pbits[i];
    // At 32 bits the samples fill the container, so packed and padded are the same format and one
    // trial answers for both.
    if (pbits[i] == 32) {
      uint8_t ok = static_cast<uint8_t>(try_format_on(g_k.filter, g_k.pinId, g_k.waveRT, rates[i], 32, 1));
      record->packed[k] = record->padded[k] = ok;
    } else {
      record->padded[k] = static_cast<uint8_t>(try_format_on(g_k.filter, g_k.pinId, g_k.waveRT, rates[i], pbits[i], 0));
      record->packed[k] = static_cast<uint8_t>(try_format_on(g_k.filter, g_k.pinId, g_k.waveRT, rates[i], pbits[i], 1));
    }
  }
}

}  // namespace

// --- listing and probing ---------------------------------------------------

void wdmks_list_devices() {
  std::fputs("WDM-KS output devices:\n", stdout);
  std::vector<MapEntry> map = endpoint_map();
  std::vector<WalkEntry> walk = filter_walk();
  int wasapiCount = static_cast<int>(listed_wasapi_names().size());
  for (size_t j = 0; j < walk.size(); ++j) {
    WalkEntry& e = walk[j];
    std::string name = e.display, wasapiName;
    // A filter in the endpoint map is listed under the map's display name; the others keep their
    // name from the walk.
    for (const MapEntry& m : map) {
      if (lower(m.filterPath) == lower(e.path)) {
        name = m.display;
        wasapiName = m.endpointName;
        break;
      }
    }
    if (wasapiName.empty()) {
      char found[256];
      if (wasapi_name_matching(name.c_str(), found, sizeof found)) wasapiName = found;
    }
    uint32_t keepRates[20] = {0};
    int nkeep = wasapiName.empty() ? 0 : wasapi_endpoint_rates(wasapiName.c_str(), keepRates, 20);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // Pairs whose rate the WASAPI endpoint does not offer are left out. Without an endpoint, or
    // without any rates from it, nothing is filtered.
    for (int i = 0; i < e.pairs; ++i)
      if (nkeep == 0 || list_contains(keepRates, nkeep, e.pairRates[i])) pairs.push_back({e.pairRates[i], e.pairBits[i]});
    // A zero stands for any value: has(0, 24) asks for 24 bits at any rate.
    auto has = [&](uint32_t rate, uint32_t bits) {
      for (auto& p : pairs)
        if ((rate == 0 || p.first == rate) && (bits == 0 || p.second == bits)) return true;
      return false;
    };
    std::string bits, rates, backend, dop;
    for (uint32_t w : kOutProbeBits)
      if (has(0, w)) bits += (bits.empty() ? "" : ",") + std::to_string(w);
    for (uint32_t r : kOutProbeRates)
      if (has(r, 0)) rates += (rates.empty() ? "" : ",") + std::to_string(r);
    if (rates.size() > 95) rates.resize(95);
    backend = e.hasWaveRT && e.hasWaveCyclic ? "waveRT,waveCyclic" : e.hasWaveRT ? "waveRT" : e.hasWaveCyclic ? "waveCyclic" : "";
    // DoP puts 16 DSD bits and an 8-bit marker in each sample, so it needs at least 24 bits:
    // 176400 Hz carries 176400 x 16 = 2822400 DSD bits per second. The carrier and multiple tables
    // run in step.
    for (int i = 0; i < 4; ++i)
      if (has(kOutDopCarrierRates[i], 24) || has(kOutDopCarrierRates[i], 32))
        dop += (dop.empty() ? "" : ",") + std::to_string(kOutDsdMultiples[i]);
    std::string dsd;
    if (out_full_listing()) {
      int d = usb_native_dsd_probe(e.path.c_str());
      dsd = std::string("{dsd:") + (d == 1 ? "1" : d == 0 ? "0" : "?") + "}";
    }
    char vol[96] = {0};
    hwvol_describe_by_name(name.c_str(), vol, sizeof vol);
    // Must be numbered as wdmks_enumerate_select counts, since the user types this number to
    // choose the device.
    std::printf("  %d - %s [WDM-KS] {bits:%s}{rates:%s}{backend:%s}{dop:%s}%s{vol:%s}\n",
                wasapiCount + static_cast<int>(j) + 1, name.c_str(), bits.c_str(), rates.c_str(), backend.c_str(),
                dop.c_str(), dsd.c_str(), vol);
    if (out_full_listing()) {
      bool rt = e.hasWaveRT;
      uint32_t pinId = 0;
      bool found = false;
      uint32_t pins = e.filter->pin_count();
      for (uint32_t id = 0; id < pins && !found; ++id) {
        KsPinInfo pi;
        if (e.filter->pin_info(id, &pi) == platform::AUDIO_OK && pi.renderSink) pinId = id, found = true;
      }
      if (!found) {
        std::fputs("        (could not re-open filter to probe packed/padded - skipped)\n", stdout);
        continue;
      }
      // The ranges only state what a pin claims to take; here each remaining pair is tried by
      // creating the pin.
      for (uint32_t r : kOutProbeRates) {
        std::string parts;
        bool any32 = false;
        for (uint32_t w : kOutProbeBits) {
          if (!has(r, w)) continue;
          char item[64];
          if (w == 32) {
            any32 = true;
            std::snprintf(item, sizeof item, "%u-bit(%s)", w, try_format_on(e.filter, pinId, rt, r, 32, 1) ? "OK" : "fail");
          } else {
            std::snprintf(item, sizeof item, "%u-bit(packed=%s,padded=%s)", w,
                          try_format_on(e.filter, pinId, rt, r, w, 1) ? "OK" : "fail",
                          try_format_on(e.filter, pinId, rt, r, w, 0) ? "OK" : "fail");
          }
          parts += (parts.empty() ? "" : ", ") + std::string(item);
        }
        if (any32 || !parts.empty()) std::printf("        %u Hz: %s\n", r, parts.c_str());
      }
    }
  }
  std::fputs("\n", stdout);
}

int wdmks_device_rates(const char* name, uint32_t* list, int n) {
  if (out_backend() != OUT_BACKEND_WASAPI || !name || !*name) return 0;
  // The selection in g_k is borrowed to reach the filter and is cleared on both ways out, so no
  // device is selected afterwards.
  if (!wdmks_select_or_map(name)) {
    clear_selection();
    return 0;
  }
  uint32_t rates[36], bits[36];
  int np = ks_pin_formats_of(g_k.filter, rates, bits, 36, nullptr, nullptr);
  int count = 0;
  // Going through the probe table gives each rate once and in table order, although the pairs
  // repeat a rate for each word length.
  for (uint32_t r : kOutProbeRates) {
    bool has = false;
    for (int i = 0; i < np && !has; ++i) has = rates[i] == r;
    if (has && count < n) list[count++] = r;
  }
  clear_selection();
  return count;
}

int wdmks_probe_unlocked(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet) {
  // With the capabilities already known nothing is probed: no device is selected and the arrays
  // stay as they are.
  if (capSet) return 1;
  std::string n = name ? name : "";
  if (!wdmks_select_or_map(n)) {
    OUT_LOG(2, "WDM-KS device %s not found", n.c_str());
    return 0;
  }
  if (!find_render_pin()) {
    OUT_LOG(1, "could not find a render pin on WDM-KS device %s", n.c_str());
    return 0;
  }
  clear_topology_mute();
  g_k.resolved = true;
  char live[256];
  // The rates come from the WASAPI probe, so a filter without a live endpoint of a matching name
  // has nothing to report and the probe fails.
  if (!wasapi_name_matching(g_k.displayName.c_str(), live, sizeof live)) {
    OUT_LOG(1, "could not find a live WASAPI name matching WDM-KS device %s - no rates to report", n.c_str());
    return 0;
  }
  g_k.endpoint = wasapi_endpoint_by_name(g_k.displayName.c_str());
  if (!wasapi_probe_locked(live, rates, bits, 0)) return 0;
  // Runs after the WASAPI probe because it extends the word lengths that the probe has just put in
  // "bits".
  wdmks_device_caps(bits, &g_k.caps);
  DeviceCaps* wasapiRecord = wasapi_caps();
  uint32_t kept[20] = {0};
  int k = 0, removed = 0;
  // Keeps the rates that both sides accept: 44100, 48000 and 192000 from WASAPI against 44100 and
  // 48000 on the pin leave the first two. The zero-filled copy also clears the rest of the
  // caller's array.
  for (int i = 0; i < 20 && rates[i]; ++i) {
    bool in = false;
    for (int j = 0; j < g_k.caps.count && !in; ++j) in = g_k.caps.rates[j] == rates[i];
    if (in) {
      kept[k++] = rates[i];
    } else {
      ++removed;
    }
  }
  if (removed) OUT_LOG(2, "%s: only the sample rates both WASAPI and WDM-KS accept are used", n.c_str());
  std::memcpy(rates, kept, sizeof kept);
  // Both records must agree with the reduced rate list; with no rate in common they are emptied.
  if (k > 0) {
    caps_keep_rates(wasapiRecord, rates, 20);
    caps_keep_rates(&g_k.caps, rates, 20);
  } else {
    wasapiRecord->count = 0;
    g_k.caps.count = 0;
  }
  // Stored under the name that was asked for, not the display name it resolved to, and also when
  // no rate was left.
  caps_cache_write(n.c_str(), 'w', rates, bits, wasapiRecord);
  return rates[0] != 0 ? 1 : 0;
}

int wdmks_probe_locked(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet) {
  dac_probe_lock();
  int r = wdmks_probe_unlocked(name, rates, bits, capSet);
  dac_probe_unlock();
  return r;
}

int wdmks_probe_extra(const char* name, const uint32_t* bits, uint32_t outBits[4], DeviceCaps* outRecord) {
  if (!name || !*name || out_backend() == OUT_BACKEND_WDMKS) return 0;
  dac_probe_lock();
  int result = 0;
  std::memset(outBits, 0, 4 * sizeof(uint32_t));
  std::memset(outRecord, 0, sizeof *outRecord);
  // The selection is module state of the open device: keep it aside.
  KsFilterPtr savedFilter = g_k.filter;
  std::string savedPath = g_k.filterPath, savedName = g_k.displayName;
  uint32_t savedPin = g_k.pinId;
  bool savedRT = g_k.waveRT, savedResolved = g_k.resolved;
  if (wdmks_select_or_map(name) && find_render_pin()) {
    for (int i = 0; i < 4 && bits && bits[i]; ++i) outBits[i] = bits[i];
    wdmks_device_caps(outBits, outRecord);
    // An offered range is not enough: at least one pair must really have opened, packed or padded.
    for (int i = 0; i < outRecord->count; ++i) result = result || outRecord->packed[i] || outRecord->padded[i];
  }
  dac_probe_unlock();
  g_k.filter = savedFilter;
  g_k.filterPath = savedPath;
  g_k.displayName = savedName;
  g_k.pinId = savedPin;
  g_k.waveRT = savedRT;
  g_k.resolved = savedResolved;
  // Clears what a failed attempt may have written, so that the caller sees either a usable result
  // or zeros.
  if (!result) {
    OUT_LOG(2, "no WDM-KS for %s - only its WASAPI test is kept", name);
    std::memset(outBits, 0, 4 * sizeof(uint32_t));
    std::memset(outRecord, 0, sizeof *outRecord);
  } else {
    OUT_LOG(2, "%s also tested on WDM-KS (its WDM-KS line kept)", name);
  }
  return result;
}

// --- the endpoint map for the other modules -----------------------------------

AudioDevicePtr wdmks_resolve_endpoint(const char* name) {
  std::string n = name ? name : "";
  if (n.empty() || n == "default" || is_list_number(n)) return nullptr;
  std::string id;
  {
    std::shared_lock<std::shared_mutex> lock(g_endpoint_cache_lock);
    // Only the copy is made under the shared lock; the device lookup that follows runs without it.
    if (g_cached_name == n) id = g_cached_id;
  }
  if (!id.empty()) {
    AudioDevicePtr d = platform::audio_device_by_id(id);
    // A cached id counts only while its endpoint is active. After an unplug the lookup falls
    // through and builds the map again.
    if (d && d->active()) return d;
  }
  std::vector<MapEntry> map = endpoint_map();
  const MapEntry* e = map_find(map, n);
  if (!e) return nullptr;
  AudioDevicePtr d = platform::audio_device_by_id(e->endpointId);
  if (!d || !d->active()) return nullptr;
  // Taken only after the slow map build, so other readers are not held up. Only successes are
  // stored, and a new name replaces the previous one.
  std::unique_lock<std::shared_mutex> lock(g_endpoint_cache_lock);
  g_cached_name = n;
  g_cached_id = e->endpointId;
  return d;
}

// Matches by prefix like map_find, and a null name is treated as empty, which finds nothing.
std::string wdmks_map_endpoint_id(const char* name) {
  std::vector<MapEntry> map = endpoint_map();
  const MapEntry* e = map_find(map, name ? name : "");
  return e ? e->endpointId : std::string();
}

std::string wdmks_map_display_name(const std::string& endpointId) {
  for (const MapEntry& m : endpoint_map())
    if (lower(m.endpointId) == lower(endpointId)) return m.display;
  return {};
}

std::string wdmks_map_ks_name(const std::string& endpointId) {
  for (const MapEntry& m : endpoint_map())
    if (lower(m.endpointId) == lower(endpointId)) return m.ksName;
  return {};
}

// Costs a full filter walk and endpoint match on each call.
int wdmks_map_size() { return static_cast<int>(endpoint_map().size()); }
