#pragma once
// The output layer: the only way the engine child reaches the DAC. It holds what
// the two back ends (WASAPI exclusive, WDM kernel streaming) share: the back-end
// selector and the dispatchers, the start parameters, the rate tables, the
// word-length negotiation and the DoP inputs, the reopen rules, the render
// thread's frame pieces (format wait, real-time priority, session statistics).
//
// Integer results follow the engine's convention (1/0, -1 unknown). The output
// lock is the output ring's lock (sink_lock, renderer/output/sink.h).

#include <cstddef>
#include <cstdint>

namespace platform {
class AudioEvent;
class AudioDevice;
}

// --- rates ---------------------------------------------------------------

// The built-in rate table: 19 rates, descending, 0-terminated.
extern const uint32_t kOutBuiltInRates[20];
// The probe rate set: 12 rates, ascending (combined with 16, 24 and 32 bits).
extern const uint32_t kOutProbeRates[12];
// The word lengths probed at each rate.
extern const uint32_t kOutProbeBits[3];
// DSD multiples 64, 128, 256, 512 and their DoP carrier rates (multiple x 44100 / 16).
extern const uint32_t kOutDsdMultiples[4];
extern const uint32_t kOutDopCarrierRates[4];

// The allowed rates when a rate cap is set: element 0 is the cap, then every
// built-in rate below the element before it; 0-terminated, element 19 always 0;
// all zero without a cap.
struct RateCapList {
  uint32_t rates[20];
};

// Builds the list for a maxSampleRate setting (0 = no cap: all zero).
void out_build_rate_caps(uint32_t maxSampleRate, RateCapList* out);

// --- start parameters and capability record ------------------------------

struct OutputStartParams {
  const char* device;          // endpoint name, list number or "default"; null = "default"
  uint64_t ringBytes;          // Buffer2: outputBufMb x 1 MiB (1 GiB when 0)
  uint32_t latencyMs;          // target device period; 0 = 80 ms
  uint32_t maxBits;            // 16, 24 or 32; any other value = no cap
  uint8_t native;              // 1 = the word length nearest the source's, 0 = always max
  const RateCapList* rateCaps; // allowed rates when a cap is set
  uint8_t capSet;              // a rate cap is set: no probing, no capability cache
  uint32_t idleTimeoutMs;      // idleTimeoutSec x 1000
};

// What one device plays: up to 36 (rate, word length) entries with the layouts
// the device accepted (packed = container of the word's own size, padded =
// 32-bit container; for 32 bits both carry the same test).
struct DeviceCaps {
  uint32_t rates[36];
  uint32_t bits[36];
  uint8_t packed[36];
  uint8_t padded[36];
  int32_t count;
};

// A back end's output settings, taken from OutputStartParams at start.
struct OutputSettings {
  uint32_t maxValidBits;  // 16, 24, 32, or 0 for no cap
  uint8_t native;
};

// The wave format of one open (the WAVE_FORMAT_EXTENSIBLE layout).
struct WaveFormat {
  uint16_t formatTag;        // 0xFFFE
  uint16_t channels;         // 2
  uint32_t sampleRate;
  uint32_t avgBytesPerSec;   // rate x block align
  uint16_t blockAlign;       // 2 x container / 8
  uint16_t bitsPerSample;    // container bits: validBits when packed, else 32
  uint16_t extraSize;        // 22
  uint16_t validBits;
  uint32_t channelMask;      // 3: front left, front right
  uint8_t subFormat[16];     // PCM
};

WaveFormat out_make_format(uint32_t rate, uint32_t validBits, uint8_t packed);

// --- back-end selection -------------------------------------------------

enum : uint8_t { OUT_BACKEND_WASAPI = 0, OUT_BACKEND_WDMKS = 1 };

// The selector: fixed before the back end starts, read by every dispatcher.
uint8_t out_backend();
void out_select_backend(uint8_t backend);

// The back-end choice of engine_local_init for a configured device text ("" =
// "default"): "wdmks:" selects WDM-KS with the rest of the text; a text that
// starts with a digit selects WDM-KS when its number exceeds the WASAPI list's
// count; otherwise the selector keeps its value. The device to pass on is
// copied to passOn (size bytes). Returns the selector afterwards.
uint8_t out_choose_backend(const char* configured, char* passOn, size_t size);

// --- dispatchers ---------------------------------------------------------

// 1 when the active back end's record has a 24- or 32-bit entry at the DoP
// carrier rate (with a layout flag when the record carries flags at all), 0 when
// not, -1 when the record is empty.
int out_device_takes_dop(uint32_t rate);
// The word length the device would be opened with at that rate, 0 when none.
uint32_t out_bits_at_rate(uint32_t rate, uint32_t sourceBits);
// Valid bits and container bits of the open format; 0 when closed.
uint32_t out_valid_bits();
uint32_t out_container_bits();
void out_format_ready();
void out_wake();

// The active back end's record and settings (for out_load_caps and the listing).
DeviceCaps* out_active_caps();
const OutputSettings* out_active_settings();

// --- shared operations ---------------------------------------------------

// The capability cache path (at most 259 characters; empty or null = no cache).
void out_set_probe_file(const char* path);
const char* out_probe_file();

// Q16 gains (65536 = unity) through the sink, under the output lock.
void out_set_gain(int32_t left, int32_t right);
// The gain for a volume 0..100 and mute: 0 when muted or below 1, 65536 at 100
// and above, else 65536 x 10^((volume - 100) x 0.5 / 20), truncated.
int32_t out_volume_gain(int volume, bool mute);

// The test of one wave format on the device being opened: 1 accepted.
typedef int (*OutTryFormat)(const WaveFormat* format);

// Picks and tests the word lengths for a rate; 1 with the accepted format and
// its valid bits, 0 when none was accepted.
int out_negotiate(uint32_t rate, const OutputSettings* settings, const DeviceCaps* record, OutTryFormat tryFormat,
                  const char* deviceName, WaveFormat* outFormat, uint32_t* outValidBits);
// The first candidate word length (no device test, no DoP handling); 0 when none.
uint32_t out_pick_bits(uint32_t rate, const OutputSettings* settings, const DeviceCaps* record,
                       uint32_t sourceBits);
// The candidate word lengths in trying order (at most 3); returns the count.
int out_bit_candidates(uint32_t rate, const OutputSettings* settings, const DeviceCaps* record,
                       uint32_t sourceBits, bool dop, uint32_t out[3]);

// 1 when the device just opened must be closed and opened again before it plays.
int out_format_moved(uint32_t openedRate, uint8_t native, uint32_t openedSourceBits, const char* label);
// 1 when a running session must end; the caller holds the output lock.
int out_reopen_needed(uint32_t openedRate, uint8_t native, uint32_t openedSourceBits);

// A decoder was chosen for a new stream: its format follows (cleared when the
// decode thread writes the pending format into the sink).
void out_note_new_stream();
bool out_format_pending();
// Waits, at most 500 ms, while a new stream's format is still coming.
void out_wait_for_format(platform::AudioEvent* formatReady);
// Waits, at most limitMs, while other programs play on the endpoint; the stop
// event ends the wait at once.
void out_wait_sessions_idle(platform::AudioDevice* endpoint, uint32_t limitMs, platform::AudioEvent* stopEvent);

// The device refused every word length at `rate`: the sink is closed and the
// engine is told (SinkState::formatRefusedRate), so that the track fails instead
// of the open being retried for ever. A resampler bridges a rate before this, at
// the track start (dec_output_rate picks a rate the device takes); what reaches
// the device here had no bridge. Called by the back ends' render threads.
void out_format_refused(uint32_t rate, const char* device);

// Real-time priority for the render thread ("Pro Audio"); refused is logged and
// the thread runs on. The handle is 1 when the thread was raised, else 0.
int out_mmcss_begin();
void out_mmcss_end(int handle);

// Places the render thread on the CPU layout's render role when pinning is on.
void out_place_render_thread();
void out_set_pin_cores(bool pin);

// The capability flags of this engine child: capSet of the running start (no
// probing, no cache), and whether the device's capabilities are known (the
// engine refuses to play while they are not).
void out_set_cap_set(uint8_t capSet);
uint8_t out_cap_set();
int out_caps_known();
void out_set_caps_known(int known);

// The device listing asked for (--list-devices-full sets it): the WDM-KS list
// reads it for its probing lines.
void out_set_full_listing(bool full);
bool out_full_listing();

// --- session statistics ----------------------------------------------------

struct SessionStats {
  uint8_t enabled;      // a high-resolution counter exists and logging is on
  uint8_t packets;      // 1: the events are packets (WaveCyclic), else periods
  uint64_t frequency;   // counter ticks per second
  uint64_t previous;    // counter at the previous device event
  uint64_t lockAsked;   // counter just before asking for the output lock
  uint64_t intervalUs;  // expected interval between events
  uint64_t longestGapUs;
  uint64_t longestLockWaitUs;
  uint32_t events;
  uint32_t lateEvents;
  const char* note;     // appended to the report, or null
};

void out_stats_init(SessionStats* stats, uint64_t intervalUs, uint8_t packets);
void out_stats_event(SessionStats* stats);
void out_stats_lock_asked(SessionStats* stats);
void out_stats_lock_held(SessionStats* stats);
// Under the output lock: the sink's underrun-period count becomes 0.
void out_clear_underruns();
// Under the output lock, before each read: the play position snapshot.
void out_note_position();
void out_session_end(const char* label, const char* reason, uint32_t code, uint32_t failedPackets,
                     const SessionStats* stats);

// --- logging -----------------------------------------------------------------

// The engine log level the output modules were started with: 0 = logging off,
// else 1..4; a line marked level N is written when the level is at least N.
int out_log_level();
void out_set_log_level(int level);

#define OUT_LOG(level, fmt, ...)                                         \
  do {                                                                    \
    if (out_log_level() > 0 && out_log_level() >= (level)) ENGINE_LOG(fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
