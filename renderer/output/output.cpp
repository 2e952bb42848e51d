/*
 * Stands between the engine and the two back ends: it remembers which one is active, forwards
 * calls to it, settles the word length and layout of an open, decides when an open device no
 * longer fits the stream, and gathers session statistics. The negotiation asks a callback about
 * one format after another and notes in the sink whether it was for DoP; the reopen rules later
 * compare that note with the pending and current stream. Small settings are atomics. Some
 * functions take the sink lock themselves, while others read the sink state without it.
 */
#include "renderer/output/output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cpu_layout.h"
#include "common/log.h"
#include "platform/audio_device.h"
#include "platform/cpu.h"
#include "renderer/output/device_list.h"
#include "renderer/output/sink.h"
#include "renderer/output/wasapi_backend.h"
#include "renderer/output/wdmks_backend.h"

// Must stay in descending order and end with 0: out_build_rate_caps takes the entries below the
// one it stored last and stops at the 0.
const uint32_t kOutBuiltInRates[20] = {1536000, 1411200, 768000, 705600, 384000, 352800, 192000,
                                       176400,  96000,   88200,  48000,  44100,  32000,  24000,
                                       22050,   16000,   12000,  11025,  8000,   0};
const uint32_t kOutProbeRates[12] = {44100,  48000,  88200,  96000,   176400,  192000,
                                     352800, 384000, 705600, 768000, 1411200, 1536000};
const uint32_t kOutProbeBits[3] = {16, 24, 32};
const uint32_t kOutDsdMultiples[4] = {64, 128, 256, 512};
// Pairs by index with kOutDsdMultiples. DSD64 is 64 * 44100 = 2822400 bits per second and channel,
// and DoP puts 16 of them in each frame, which gives 176400 Hz.
const uint32_t kOutDopCarrierRates[4] = {176400, 352800, 705600, 1411200};

namespace {

std::atomic<int> g_log_level{0};
std::atomic<uint8_t> g_backend{OUT_BACKEND_WASAPI};
std::atomic<bool> g_full_listing{false};
std::atomic<bool> g_format_pending{false};
std::atomic<bool> g_pin_cores{false};
std::atomic<uint8_t> g_cap_set{0};
std::atomic<int> g_caps_known{0};
char g_probe_file[260] = {0};  // written before the back end starts, read afterwards

// A steady clock, so waits and gaps are not disturbed when the system time changes.
uint64_t now_ns() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

int out_log_level() { return g_log_level.load(std::memory_order_relaxed); }
void out_set_log_level(int level) { g_log_level.store(level < 0 ? 0 : level, std::memory_order_relaxed); }

// Lists the maximum itself, then the built-in rates strictly below it: 50000 gives 50000, 48000,
// 44100 and so on. At most 19 rates are stored, so the last slot stays 0. A maximum above 1536000
// takes a slot of its own, and 8000 then no longer fits. A maximum of 0 gives an empty list.
void out_build_rate_caps(uint32_t maxSampleRate, RateCapList* out) {
  std::memset(out->rates, 0, sizeof out->rates);
  if (maxSampleRate == 0) return;
  int n = 0;
  out->rates[n++] = maxSampleRate;
  for (int i = 0; kOutBuiltInRates[i] != 0 && n < 19; ++i) {
    if (kOutBuiltInRates[i] < out->rates[n - 1]) out->rates[n++] = kOutBuiltInRates[i];
  }
}

// At 48000 Hz a packed 24-bit word takes 6 bytes per stereo frame, 288000 bytes per second; padded
// to 32 bits it takes 8 bytes, 384000 per second. For 32 bits the packed flag makes no difference.
WaveFormat out_make_format(uint32_t rate, uint32_t validBits, uint8_t packed) {
  static const uint8_t kPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  WaveFormat f{};
  uint32_t container = (packed || validBits == 32) ? validBits : 32;
  f.formatTag = 0xFFFE;
  f.channels = 2;
  f.sampleRate = rate;
  f.blockAlign = static_cast<uint16_t>(2 * container / 8);
  f.avgBytesPerSec = rate * f.blockAlign;
  f.bitsPerSample = static_cast<uint16_t>(container);
  f.extraSize = 22;
  f.validBits = static_cast<uint16_t>(validBits);
  f.channelMask = 3;
  std::memcpy(f.subFormat, kPcm, sizeof kPcm);
  return f;
}

// --- selector and dispatchers ------------------------------------------

uint8_t out_backend() { return g_backend.load(std::memory_order_relaxed); }
void out_select_backend(uint8_t backend) { g_backend.store(backend, std::memory_order_relaxed); }

// Picks WDM-KS for the "wdmks:" prefix or a number above the WASAPI count, and otherwise leaves
// the selector as it was. With two WASAPI devices "3" thus means WDM-KS, in line with the running
// numbers of the listing. The prefix is removed from passOn, while a number is passed on
// unchanged.
uint8_t out_choose_backend(const char* configured, char* passOn, size_t size) {
  const char* device = (configured && *configured) ? configured : "default";
  const char* rest = device;
  if (std::strncmp(device, "wdmks:", 6) == 0) {
    out_select_backend(OUT_BACKEND_WDMKS);
    rest = device + 6;
  } else if (device[0] >= '0' && device[0] <= '9') {
    unsigned long n = std::strtoul(device, nullptr, 10);
    if (n > wasapi_count_devices()) out_select_backend(OUT_BACKEND_WDMKS);
  }
  if (passOn && size > 0) {
    std::snprintf(passOn, size, "%s", rest);
  }
  return out_backend();
}

// The dispatchers read the selector anew on each call, so changing it while a back end runs would
// send later calls to the other one.
DeviceCaps* out_active_caps() { return out_backend() == OUT_BACKEND_WASAPI ? wasapi_caps() : wdmks_caps(); }

const OutputSettings* out_active_settings() {
  return out_backend() == OUT_BACKEND_WASAPI ? wasapi_settings() : wdmks_settings();
}

// Returns 1 for yes, 0 for no and -1 when no capabilities are recorded. If no entry has a layout
// flag, the word length alone decides; once one has, an entry with neither flag counts as refused.
int out_device_takes_dop(uint32_t rate) {
  const DeviceCaps* r = out_active_caps();
  if (r->count <= 0) return -1;
  bool anyFlags = false;
  for (int i = 0; i < r->count; ++i)
    if (r->packed[i] || r->padded[i]) anyFlags = true;
  for (int i = 0; i < r->count; ++i) {
    if (r->rates[i] != rate || (r->bits[i] != 24 && r->bits[i] != 32)) continue;
    if (!anyFlags || r->packed[i] || r->padded[i]) return 1;
  }
  return 0;
}

uint32_t out_bits_at_rate(uint32_t rate, uint32_t sourceBits) {
  return out_pick_bits(rate, out_active_settings(), out_active_caps(), sourceBits);
}

uint32_t out_valid_bits() {
  return out_backend() == OUT_BACKEND_WASAPI ? wasapi_opened_valid_bits() : wdmks_opened_valid_bits();
}

uint32_t out_container_bits() {
  return out_backend() == OUT_BACKEND_WASAPI ? wasapi_container_bits() : wdmks_container_bits();
}

void out_format_ready() {
  // Cleared before the back end is told: a waiter released by that call must find the flag down,
  // or it would go on waiting.
  g_format_pending.store(false);
  if (out_backend() == OUT_BACKEND_WASAPI) {
    wasapi_format_ready();
  } else {
    wdmks_format_ready();
  }
}

void out_wake() {
  if (out_backend() == OUT_BACKEND_WASAPI) {
    wasapi_wake();
  } else {
    wdmks_wake();
  }
}

void out_set_probe_file(const char* path) {
  std::snprintf(g_probe_file, sizeof g_probe_file, "%s", path ? path : "");
}

const char* out_probe_file() { return g_probe_file; }

void out_set_gain(int32_t left, int32_t right) {
  sink_lock();
  sink_set_gain(left, right);
  sink_unlock();
}

// The result is a factor scaled by 65536, at half a decibel per step below 100. Volume 60 is 40
// steps down, or -20 dB, so 6553.6 is cut to 6553. Mute and volumes below 1 give 0, full silence,
// where the curve would still let -50 dB through.
int32_t out_volume_gain(int volume, bool mute) {
  if (mute || volume < 1) return 0;
  if (volume >= 100) return 65536;
  return static_cast<int32_t>(65536.0 * std::pow(10.0, (volume - 100) * 0.5 / 20.0));
}

void out_set_cap_set(uint8_t capSet) { g_cap_set.store(capSet ? 1 : 0); }
uint8_t out_cap_set() { return g_cap_set.load(); }
int out_caps_known() { return g_caps_known.load(); }
void out_set_caps_known(int known) { g_caps_known.store(known ? 1 : 0); }

void out_set_full_listing(bool full) { g_full_listing.store(full); }
bool out_full_listing() { return g_full_listing.load(); }

// --- word-length negotiation ---------------------------------------------

namespace {

// known holds the words recorded for the rate; candidates holds what to try, best first, and can
// be empty for DoP alone.
struct BitPlan {
  uint32_t known[3];
  int knownCount;
  uint32_t candidates[3];
  int count;
};

// Takes the words the cap allows, narrows them to those the device is known to take, then sorts
// them. Known words come from the record's entries at this rate or, when the record is empty, from
// the sink's supported-bits list. DoP sets the cap and the mode setting aside and counts as a
// 24-bit source.
void plan_bits(uint32_t rate, const OutputSettings* settings, const DeviceCaps* record, uint32_t sourceBits,
               bool dop, BitPlan* plan) {
  std::memset(plan, 0, sizeof *plan);
  uint32_t cap = dop ? 32 : (settings->maxValidBits ? settings->maxValidBits : 32);
  bool native = dop || settings->native;
  uint32_t source = dop ? 24 : sourceBits;
  uint32_t all[3];
  int n = 0;
  // A cap of 20 leaves just 16, as 24 is above it. A cap below 16 is tried as it stands.
  if (cap < 16) {
    all[n++] = cap;
  } else {
    all[n++] = 16;
    if (cap >= 24) all[n++] = 24;
    if (cap >= 32) all[n++] = 32;
  }
  if (record->count > 0) {
    for (int i = 0; i < record->count && plan->knownCount < 3; ++i) {
      if (record->rates[i] != rate) continue;
      bool seen = false;
      for (int k = 0; k < plan->knownCount; ++k) seen = seen || plan->known[k] == record->bits[i];
      if (!seen) plan->known[plan->knownCount++] = record->bits[i];
    }
  } else {
    const uint32_t* bits = sink_state()->supportedBits;
    for (int i = 0; i < 3 && bits[i] != 0; ++i) plan->known[plan->knownCount++] = bits[i];
  }
  uint32_t kept[3];
  int k = 0;
  if (plan->knownCount > 0) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < plan->knownCount; ++j)
        if (all[i] == plan->known[j]) {
          kept[k++] = all[i];
          break;
        }
  }
  // With no word in common, because the rate is not recorded or the cap excludes what is, the
  // known words are ignored and every allowed one is tried.
  if (k == 0) {
    std::copy(all, all + n, kept);
    k = n;
  }
  // Order: nearest the source word first (ties to the larger), or largest first.
  auto before = [&](uint32_t a, uint32_t b) {
    // With 16, 24 and 32 left, a 24-bit source gives 24, 32, 16: the last two are both 8 away and
    // the larger wins. A 16-bit source gives 16, 24, 32. Without native mode or a known source it
    // is 32, 24, 16.
    if (native && source != 0) {
      uint32_t da = a > source ? a - source : source - a;
      uint32_t db = b > source ? b - source : source - b;
      if (da != db) return da < db;
    }
    return a > b;
  };
  for (int i = 1; i < k; ++i)
    for (int j = i; j > 0 && before(kept[j], kept[j - 1]); --j) std::swap(kept[j], kept[j - 1]);
  // If 16 is the one word left for DoP, no candidate remains and out_negotiate returns 0 without
  // asking the device.
  for (int i = 0; i < k; ++i) {
    if (dop && kept[i] == 16) continue;  // DoP needs a 24- or 32-bit word
    plan->candidates[plan->count++] = kept[i];
  }
}

// The one layout the record allows for (rate, bits), or -1 when both are to be tried.
int recorded_layout(const DeviceCaps* record, uint32_t rate, uint32_t bits) {
  // An entry decides when exactly one of its flags is set: 1 for packed, 0 for padded. Both or
  // neither settles nothing.
  for (int i = 0; i < record->count; ++i) {
    if (record->rates[i] == rate && record->bits[i] == bits && (record->packed[i] != 0) != (record->padded[i] != 0))
      return record->packed[i] ? 1 : 0;
  }
  return -1;
}

}  // namespace

int out_bit_candidates(uint32_t rate, const OutputSettings* settings, const DeviceCaps* record,
                       uint32_t sourceBits, bool dop, uint32_t out[3]) {
  BitPlan plan;
  plan_bits(rate, settings, record, sourceBits, dop, &plan);
  for (int i = 0; i < plan.count; ++i) out[i] = plan.candidates[i];
  return plan.count;
}

uint32_t out_pick_bits(uint32_t rate, const OutputSettings* settings, const DeviceCaps* record,
                       uint32_t sourceBits) {
  BitPlan plan;
  plan_bits(rate, settings, record, sourceBits, false, &plan);
  return plan.count > 0 ? plan.candidates[0] : 0;
}

// Tries each candidate word in its possible layouts until the callback answers 1; outFormat and
// outValidBits are written only then. 0 means that nothing was accepted or nothing was left to
// try.
int out_negotiate(uint32_t rate, const OutputSettings* settings, const DeviceCaps* record, OutTryFormat tryFormat,
                  const char* deviceName, WaveFormat* outFormat, uint32_t* outValidBits) {
  sink_lock();
  // The DoP state is read and noted as opened under one lock, since the reopen rules compare the
  // stream with it later. The lock is released before the callback runs.
  uint8_t dop = sink_dop_at_read();
  sink_state()->opened.dop = dop;
  uint32_t source = sink_state()->pending.sourceBits;
  sink_unlock();

  BitPlan plan;
  plan_bits(rate, settings, record, source, dop != 0, &plan);
  char capText[16], nativeText[16];
  uint32_t cap = dop ? 32 : settings->maxValidBits;
  if (cap) {
    std::snprintf(capText, sizeof capText, "%u", cap);
  } else {
    std::snprintf(capText, sizeof capText, "auto");
  }
  if (dop) {
    std::snprintf(nativeText, sizeof nativeText, "DSD");
  } else {
    std::snprintf(nativeText, sizeof nativeText, "%u", source);
  }
  OUT_LOG(2, "bit depth decision: mode=%s cap=%s native=%s rate=%u known-at-rate=%u,%u,%u -> trying %u,%u,%u",
          (dop || settings->native) ? "native" : "always-max", capText, nativeText, rate, plan.known[0],
          plan.known[1], plan.known[2], plan.candidates[0], plan.candidates[1], plan.candidates[2]);
  if (plan.count == 0) return 0;

  for (int i = 0; i < plan.count; ++i) {
    uint32_t w = plan.candidates[i];
    uint8_t layouts[2];
    int nl = 0;
    // A 32-bit word fills its container, so one layout is enough. For other words a recorded
    // layout saves an attempt that would fail; without one, packed is tried before padded.
    if (w == 32) {
      layouts[nl++] = 1;
    } else {
      int only = recorded_layout(record, rate, w);
      if (only >= 0) {
        layouts[nl++] = static_cast<uint8_t>(only);
      } else {
        layouts[nl++] = 1;
        layouts[nl++] = 0;
      }
    }
    for (int l = 0; l < nl; ++l) {
      WaveFormat f = out_make_format(rate, w, layouts[l]);
      if (tryFormat(&f) == 1) {
        *outFormat = f;
        *outValidBits = w;
        if (i > 0)
          OUT_LOG(1, "%u valid bits requested but not supported on %s - using %u instead", plan.candidates[0],
                  deviceName ? deviceName : "", w);
        return 1;
      }
    }
  }
  return 0;
}

// --- reopen rules ----------------------------------------------------------

int out_format_moved(uint32_t openedRate, uint8_t native, uint32_t openedSourceBits, const char* label) {
  // One locked step takes all the values, so rate, word length and DoP state belong together;
  // logging waits until the lock is free. A closed sink returns 0, as there is nothing to retry
  // for.
  sink_lock();
  SinkState* s = sink_state();
  uint32_t pendingRate = s->pending.rate;
  uint32_t pendingBits = s->pending.sourceBits;
  uint32_t currentRate = s->current.rate;
  uint8_t dopAtRead = sink_dop_at_read();
  uint8_t openedDop = s->opened.dop;
  int32_t state = s->state;
  sink_unlock();
  if (state == SINK_CLOSED) return 0;
  uint32_t wanted = pendingRate ? pendingRate : currentRate;
  if (openedRate != wanted) {
    OUT_LOG(2, "decoder reports %u Hz, opened at %u Hz - closing before %s and retrying immediately", wanted,
            openedRate, label);
    return 1;
  }
  if (dopAtRead != openedDop) {
    OUT_LOG(2, "decoder reports %s, opened for %s - closing before %s and retrying immediately",
            dopAtRead ? "DoP" : "PCM", openedDop ? "DoP" : "PCM", label);
    return 1;
  }
  // Word length counts in native mode alone, and 0 pending bits means unknown, which must not
  // force a reopen.
  if (native && pendingBits != 0 && pendingBits != openedSourceBits) {
    OUT_LOG(2, "decoder reports %u-bit native, opened for %u-bit - closing before %s and retrying immediately",
            pendingBits, openedSourceBits, label);
    return 1;
  }
  return 0;
}

// Takes no lock itself, and a closed sink gives 1 here, where out_format_moved gives 0.
int out_reopen_needed(uint32_t openedRate, uint8_t native, uint32_t openedSourceBits) {
  const SinkState* s = sink_state();
  if (s->state == SINK_CLOSED) return 1;
  if (s->current.rate != openedRate) return 1;
  // A device opened for DoP while PCM is still current is kept as long as the pending stream is
  // DoP.
  if (s->opened.dop != s->current.dop && s->opened.dop != s->pending.dop) return 1;
  // A device opened for the stream behind the boundary (as every open is) keeps
  // playing until sink_read reaches that boundary, where its own rule applies:
  // the stream before it names no word length to reopen for. Otherwise a track
  // start after one of other words would close and reopen the device at every
  // period of the pre-buffer.
  if (native && s->current.sourceBits != 0 && s->current.sourceBits != openedSourceBits &&
      s->pending.sourceBits != openedSourceBits)
    return 1;
  return 0;
}

// --- waits before an open ----------------------------------------------------

void out_note_new_stream() { g_format_pending.store(true); }
bool out_format_pending() { return g_format_pending.load(); }

// Waits at most 500 ms in total. The flag is checked again after each wake-up, and the next wait
// gets just the time left, 380 ms after 120. Without an event it does not wait at all.
void out_wait_for_format(platform::AudioEvent* formatReady) {
  uint64_t start = now_ns();
  while (out_format_pending()) {
    uint64_t waited = (now_ns() - start) / 1000000;
    if (waited >= 500) break;
    if (formatReady) {
      formatReady->wait(static_cast<int>(500 - waited));
    } else {
      break;
    }
  }
  OUT_LOG(2, "pre-open new_stream wait: %u ms (event-driven)", static_cast<unsigned>((now_ns() - start) / 1000000));
}

// Looks again every 100 ms, so the limit is overrun up to the next look: with 250 the wait ends
// after about 300 ms.
void out_wait_sessions_idle(platform::AudioDevice* endpoint, uint32_t limitMs, platform::AudioEvent* stopEvent) {
  if (!endpoint) return;
  uint64_t start = now_ns();
  while (endpoint->other_sessions_active() && (now_ns() - start) / 1000000 < limitMs) {
    if (stopEvent) {
      if (stopEvent->wait(100)) {
        stopEvent->set();  // leave the stop for the render loop to see
        return;
      }
    } else {
      // Nothing else can set this local event, so the wait is a plain 100 ms sleep.
      platform::AudioEvent pause;
      pause.wait(100);
    }
  }
}

// --- render thread priority and placement ----------------------------------

int out_mmcss_begin() {
  // Failure is not fatal: the thread goes on at normal priority, and the 0 returned makes
  // out_mmcss_end do nothing.
  std::string error;
  if (platform::thread_pro_audio_begin(&error)) {
    OUT_LOG(2, "render thread registered as SCHED_FIFO \"Pro Audio\" task (priority %d), priority critical",
            platform::kProAudioPriority);
    return 1;
  }
  OUT_LOG(1, "could not register render thread with SCHED_FIFO (%s) - running at normal priority",
          error.empty() ? "unknown" : error.c_str());
  return 0;
}

void out_mmcss_end(int handle) {
  if (handle) platform::thread_pro_audio_end();
}

void out_set_pin_cores(bool pin) { g_pin_cores.store(pin); }

// Leaves the refused rate and word length in the sink, the current word length standing in when
// the pending one is 0. The engine is woken after the unlock, when the fields are complete and the
// lock is free.
void out_format_refused(uint32_t rate, const char* device) {
  sink_lock();
  SinkState* s = sink_state();
  s->formatRefusedRate = rate;
  s->formatRefusedBits = s->pending.sourceBits ? s->pending.sourceBits : s->current.sourceBits;
  s->state = SINK_CLOSED;
  sink_unlock();
  OUT_LOG(1, "%s refuses %u Hz at every word length and no resampler can bridge it - the track cannot play",
          device ? device : "the device", rate);
  sink_wake_engine();
}

void out_place_render_thread() {
  if (!g_pin_cores.load()) return;
  const CpuLayout& layout = cpu_layout_get();
  std::string error;
  if (cpu_place_thread(layout.render, error)) {
    char where[160];
    cpu_role_describe(layout.render, where, sizeof where);
    OUT_LOG(2, "render thread placed on %s", where);
  } else {
    OUT_LOG(1, "render thread not placed on a core: %s", error.empty() ? "unknown" : error.c_str());
  }
}

// --- session statistics ----------------------------------------------------

void out_stats_init(SessionStats* stats, uint64_t intervalUs, uint8_t packets) {
  // enabled is taken from the log level once, so raising the level during a session starts no
  // counting. frequency matches now_ns, which counts nanoseconds.
  std::memset(stats, 0, sizeof *stats);
  stats->intervalUs = intervalUs;
  stats->packets = packets;
  stats->frequency = 1000000000ull;
  stats->enabled = out_log_level() > 0;
}

void out_stats_event(SessionStats* stats) {
  if (!stats->enabled) return;
  uint64_t now = now_ns();
  if (stats->previous) {
    uint64_t gap = (now - stats->previous) / 1000;
    if (gap > stats->longestGapUs) stats->longestGapUs = gap;
    if (stats->intervalUs && stats->intervalUs * 3 < gap * 2) ++stats->lateEvents;
  }
  stats->previous = now;
  ++stats->events;
}

void out_stats_lock_asked(SessionStats* stats) {
  if (stats->enabled) stats->lockAsked = now_ns();
}

void out_stats_lock_held(SessionStats* stats) {
  if (!stats->enabled || !stats->lockAsked) return;
  uint64_t waited = (now_ns() - stats->lockAsked) / 1000;
  if (waited > stats->longestLockWaitUs) stats->longestLockWaitUs = waited;
}

// Neither this nor out_note_position takes the sink lock itself.
void out_clear_underruns() { sink_state()->underrunPeriods = 0; }

void out_note_position() {
  SinkState* s = sink_state();
  s->framesAtLastRead = s->framesPlayed;
  s->lastReadTick = tick_ms();
}

// A reason marks a failure and is logged with its code; null means a normal end. stats may be null
// as well.
void out_session_end(const char* label, const char* reason, uint32_t code, uint32_t failedPackets,
                     const SessionStats* stats) {
  // Read and reset under one lock, so no underrun is lost in between and the next session starts
  // at 0.
  sink_lock();
  uint32_t underruns = sink_state()->underrunPeriods;
  sink_state()->underrunPeriods = 0;
  uint32_t rate = sink_state()->current.rate;
  sink_unlock();
  if (reason) {
    OUT_LOG(1, "%s: %s (0x%lx) - closing device, will retry", label, reason, static_cast<unsigned long>(code));
  } else {
    OUT_LOG(2, "%s: output stopped or the next track needs %u Hz - closing device", label, rate);
  }
  bool reported = false;
  // Times are cut, not rounded, to tenths of a millisecond: 2666 us prints as 2.6 ms.
  if (stats && stats->enabled && stats->events > 0) {
    const char* unit = stats->packets ? "packets" : "periods";
    OUT_LOG(0,
            "%s session report: %u %s of %llu.%01llu ms, %u late (over 1.5 %s since the previous one), longest gap "
            "%llu.%01llu ms, longest output-lock wait %llu us, %u underrun(s)%s%s",
            label, stats->events, unit, static_cast<unsigned long long>(stats->intervalUs / 1000),
            static_cast<unsigned long long>(stats->intervalUs % 1000 / 100), stats->lateEvents, unit,
            static_cast<unsigned long long>(stats->longestGapUs / 1000),
            static_cast<unsigned long long>(stats->longestGapUs % 1000 / 100),
            static_cast<unsigned long long>(stats->longestLockWaitUs), underruns, stats->note ? " - " : "",
            stats->note ? stats->note : "");
    // The report already names the underruns, so the separate message below is for sessions
    // without one.
    reported = true;
  }
  if (!reported && underruns)
    OUT_LOG(0, "%s: %u device periods ran out of audio while decoding was still running (padded with silence)",
            label, underruns);
  if (failedPackets > 0) OUT_LOG(1, "%s: %u packets completed with an error", label, failedPackets);
}
