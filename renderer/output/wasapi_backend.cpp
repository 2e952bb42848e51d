/*
 * Plays the sink's audio through WASAPI on a thread of its own, with the device opened in
 * exclusive, event-driven mode. wasapi_start sets up the module state and the thread, which then
 * loops: wait for a format, open the device, feed it period by period from sink_read, close it and
 * start over when the format changes or the device fails. The device state lives in g_w, while
 * formats and requests pass through the sink state under sink_lock. Endpoint lookup and format
 * probing also serve callers outside the render thread. wasapi_stop ends the loop through the
 * running flag and the stop event, and destroys the events only after the thread has ended.
 */
#include "renderer/output/wasapi_backend.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "renderer/output/device_list.h"
#include "renderer/output/hotplug.h"
#include "renderer/output/sink.h"
#include "renderer/output/wdmks_backend.h"

using platform::AudioClient;
using platform::AudioDevicePtr;
using platform::AudioEvent;
using platform::AudioFormat;
using platform::AudioWait;

namespace {

constexpr size_t kRenderStack = 64 * 1024;
constexpr int kRetryMs = 2000;
// A device that signals no period for this long ends the session; the render thread then closes it
// and tries to open it again.
constexpr int kEventTimeoutMs = 2000;
constexpr uint32_t kSessionsIdleMs = 10000;

// Module state. Start and stop run on the engine's request thread; between them
// only the render thread opens, feeds and closes the device. The dispatchers
// read the atomics.
struct WasapiModule {
  AudioDevicePtr cachedEndpoint;          // kept from one open to the next
  std::unique_ptr<AudioClient> client;    // while open
  // stopEvent cuts short the thread's waits between periods, between retries and while closed.
  // wakeEvent matters only in the closed state, and formatReadyEvent is handed to the wait for a
  // format before an open.
  std::unique_ptr<AudioEvent> stopEvent, wakeEvent, formatReadyEvent;
  std::unique_ptr<platform::AudioThread> renderThread;
  char device[256];
  uint32_t latencyMs;
  OutputSettings settings;
  std::atomic<uint32_t> openedRate{0};
  std::atomic<uint32_t> openedValidBits{0};
  // Container size of one sample in one channel, so 24 valid bits in a 32-bit container give 4.
  std::atomic<uint32_t> bytesPerSample{0};
  // The source bit depth seen at the open; the render loop compares against it to decide whether a
  // new track needs a reopen.
  uint32_t sourceBitsAtOpen;
  uint32_t bufferFrames;
  std::atomic<uint8_t> open{0};
  std::atomic<uint8_t> running{0};
  DeviceCaps caps;
};

WasapiModule g_w;

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The cast to unsigned char is required: tolower is undefined for the negative values that bytes
// above 127 take in a signed char.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Ignores case and accepts either name inside the other, so "usb dac" matches "Speakers (USB DAC)"
// and the reverse. An empty string is contained in every name, which is why callers rule it out on
// both sides first.
bool contains_either_way(const std::string& a, const std::string& b) {
  std::string la = lower(a), lb = lower(b);
  return la.find(lb) != std::string::npos || lb.find(la) != std::string::npos;
}

bool test(AudioClient* client, uint32_t rate, uint32_t validBits, uint32_t containerBits) {
  return client->test_format(AudioFormat{rate, 2, containerBits, validBits}) == platform::AUDIO_OK;
}

// Returns null on failure, including a null endpoint, so callers can pass a lookup's result
// straight in and test one pointer. The status is optional and carries the reason.
std::unique_ptr<AudioClient> activate(const AudioDevicePtr& endpoint, uint32_t* status) {
  std::unique_ptr<AudioClient> client;
  uint32_t st = endpoint ? endpoint->activate_client(&client) : platform::AUDIO_E_NOT_FOUND;
  if (status) *status = st;
  if (st != platform::AUDIO_OK) client.reset();
  return client;
}

// Clears what the last run left, but not the events or the thread. It must run before the render
// thread starts, since it drops the client and the endpoint without a lock.
void reset_module() {
  g_w.cachedEndpoint.reset();
  g_w.client.reset();
  std::memset(g_w.device, 0, sizeof g_w.device);
  g_w.latencyMs = 0;
  g_w.settings = OutputSettings{};
  g_w.openedRate = 0;
  g_w.openedValidBits = 0;
  g_w.bytesPerSample = 0;
  g_w.sourceBitsAtOpen = 0;
  g_w.bufferFrames = 0;
  g_w.open = 0;
  g_w.running = 0;
  std::memset(&g_w.caps, 0, sizeof g_w.caps);
}

}  // namespace

// --- endpoints -------------------------------------------------------------

std::string endpoint_friendly_name(const platform::AudioDevice& endpoint) { return endpoint.info().name; }

// An endpoint without an instance id counts as USB, so a device whose origin is unknown still
// appears in the list.
bool endpoint_is_usb(const platform::AudioDevice& endpoint) {
  const std::string& id = endpoint.info().instanceId;
  return id.empty() || starts_with(id, "USB\\");
}

bool endpoint_is_spdif(const platform::AudioDevice& endpoint) {
  return endpoint.info().formFactor == platform::AUDIO_FORM_SPDIF;
}

bool endpoint_is_listed(const platform::AudioDevice& endpoint) {
  return endpoint_is_usb(endpoint) || endpoint_is_spdif(endpoint);
}

// The order of this list gives the devices their numbers: wasapi_find_endpoint resolves "1" to its
// first entry. Filtering or sorting it differently would change which device a number means.
std::vector<AudioDevicePtr> wasapi_listed_endpoints() {
  std::vector<AudioDevicePtr> out;
  for (const AudioDevicePtr& d : platform::audio_active_render_devices())
    if (endpoint_is_listed(*d)) out.push_back(d);
  return out;
}

uint32_t wasapi_count_devices() { return static_cast<uint32_t>(wasapi_listed_endpoints().size()); }

// Resolves a configured name in a fixed order: an empty name or one starting with "default", then
// a list number, then a prefix of a friendly name, then an id mapped from a WDM-KS name. The
// prefix search is case-sensitive and covers all active devices, listed or not.
AudioDevicePtr wasapi_find_endpoint(const char* name) {
  std::string n = name ? name : "";
  if (n.empty() || starts_with(n, "default")) return platform::audio_default_render_device();
  // One or two characters starting with a digit are a number, counted from 1. A number out of
  // range gives null and does not fall through to the name search.
  if (n.size() <= 2 && std::isdigit(static_cast<unsigned char>(n[0]))) {
    unsigned number = static_cast<unsigned>(std::strtoul(n.c_str(), nullptr, 10));
    std::vector<AudioDevicePtr> listed = wasapi_listed_endpoints();
    if (number >= 1 && number <= listed.size()) return listed[number - 1];
    return nullptr;
  }
  for (const AudioDevicePtr& d : platform::audio_active_render_devices())
    if (starts_with(endpoint_friendly_name(*d), n.c_str())) return d;
  std::string id = wdmks_map_endpoint_id(n.c_str());
  if (!id.empty()) {
    AudioDevicePtr d = platform::audio_device_by_id(id);
    // The mapped id may belong to a device that is no longer plugged in, so it counts only while
    // active.
    if (d && d->active()) return d;
  }
  return nullptr;
}

// Copies the full friendly name of the first listed endpoint that matches, cut to size if needed,
// and returns 1. On 0 the output is left untouched.
int wasapi_name_matching(const char* name, char* out, size_t size) {
  if (!name || !*name) return 0;
  for (const AudioDevicePtr& d : wasapi_listed_endpoints()) {
    std::string friendly = endpoint_friendly_name(*d);
    if (!friendly.empty() && contains_either_way(friendly, name)) {
      if (out && size) std::snprintf(out, size, "%s", friendly.c_str());
      return 1;
    }
  }
  return 0;
}

AudioDevicePtr wasapi_endpoint_by_name(const char* name) {
  if (!name || !*name) return nullptr;
  for (const AudioDevicePtr& d : wasapi_listed_endpoints()) {
    std::string friendly = endpoint_friendly_name(*d);
    if (!friendly.empty() && contains_either_way(friendly, name)) return d;
  }
  return nullptr;
}

AudioFormat wasapi_audio_format(const WaveFormat& f) {
  return AudioFormat{f.sampleRate, f.channels, f.bitsPerSample, f.validBits};
}

// --- probing ---------------------------------------------------------------

void wasapi_pair_probe(AudioClient* client, char* bitsText, size_t bitsTextSize, uint32_t bitsList[4],
                       DeviceCaps* record) {
  // The probe only adds to record and bitsList, so the caller has to zero both first. At most
  // three widths are stored, which leaves the fourth entry of bitsList as the terminating zero.
  int nbits = 0;
  size_t len = 0;
  if (bitsText && bitsTextSize) bitsText[0] = 0;
  for (uint32_t w : kOutProbeBits) {
    bool any = false;
    for (uint32_t rate : kOutProbeRates) {
      // Each width is tried padded, in a 32-bit container, and packed, in a container of its own
      // size. At 32 bits the two are the same, so one test serves for both. A null client supports
      // nothing.
      bool padded = client && test(client, rate, w, 32);
      bool packed = w == 32 ? padded : (client && test(client, rate, w, w));
      if (!packed && !padded) continue;
      any = true;
      // The record stops at 36 pairs, but the probing goes on, so a full record does not hide a
      // supported width.
      if (record->count < 36) {
        int i = record->count++;
        record->rates[i] = rate;
        record->bits[i] = w;
        record->packed[i] = packed ? 1 : 0;
        record->padded[i] = padded ? 1 : 0;
      }
    }
    if (!any) continue;
    if (nbits < 3) bitsList[nbits++] = w;
    if (bitsText && bitsTextSize > len) {
      int n = std::snprintf(bitsText + len, bitsTextSize - len, "%s%u", len ? "," : "", w);
      // snprintf returns the length the text would have had, so the sum is limited to keep len
      // inside the buffer when the text was cut.
      if (n > 0) len = std::min(bitsTextSize - 1, len + static_cast<size_t>(n));
    }
  }
}

// Fills g_w.caps, the widths and the zero-terminated rate list; the caller must hold the probe
// lock. With capSet non-zero it returns 1 and touches none of them. On 0 the outputs may be partly
// filled, because the widths are probed before the rates.
int wasapi_probe_unlocked(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet) {
  if (capSet) return 1;
  AudioDevicePtr endpoint = wasapi_find_endpoint(name);
  if (!endpoint) {
    OUT_LOG(2, "device %s not found", name ? name : "");
    return 0;
  }
  std::memset(&g_w.caps, 0, sizeof g_w.caps);
  std::memset(bits, 0, 4 * sizeof(uint32_t));
  {
    // The inner block releases this client before the second one is activated below.
    std::unique_ptr<AudioClient> pairClient = activate(endpoint, nullptr);
    wasapi_pair_probe(pairClient.get(), nullptr, 0, bits, &g_w.caps);
  }
  char text[32] = "none";
  size_t len = 0;
  for (int i = 0; i < 3 && bits[i]; ++i) {
    int n = std::snprintf(text + len, sizeof text - len, "%s%u", len ? "," : "", bits[i]);
    if (n > 0) len += static_cast<size_t>(n);
  }
  OUT_LOG(2, "probed valid bits on %s: %s", name ? name : "", text);

  uint32_t status = 0;
  std::unique_ptr<AudioClient> client = activate(endpoint, &status);
  if (!client) {
    OUT_LOG(1, "unable to activate audio client on %s: 0x%x", name ? name : "", status);
    return 0;
  }
  std::memset(rates, 0, 20 * sizeof(uint32_t));
  int n = 0;
  // Stopping at 19 rates keeps the last of the 20 entries zero, which marks the end of the list.
  for (int i = 0; kOutBuiltInRates[i] != 0 && n < 19; ++i) {
    uint32_t r = kOutBuiltInRates[i];
    if (test(client.get(), r, 24, 32) || test(client.get(), r, 32, 32) || test(client.get(), r, 24, 24) ||
        test(client.get(), r, 16, 16))
      rates[n++] = r;
  }
  client.reset();
  if (n == 0) {
    OUT_LOG(1, "no exclusive-mode rate supported by %s", name ? name : "");
    return 0;
  }
  return 1;
}

// For callers that do not hold the probe lock. The reopen path in wasapi_open_device calls the
// unlocked version instead, because it keeps the lock until the results are in the cache.
int wasapi_probe_locked(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet) {
  dac_probe_lock();
  int r = wasapi_probe_unlocked(name, rates, bits, capSet);
  dac_probe_unlock();
  return r;
}

// Lists up to n rates that work with at least one width, packed or padded, and returns the count.
// It uses a client of its own and leaves g_w.caps alone.
int wasapi_endpoint_rates(const char* name, uint32_t* list, int n) {
  std::unique_ptr<AudioClient> client = activate(wasapi_find_endpoint(name), nullptr);
  if (!client) return 0;
  int count = 0;
  for (uint32_t rate : kOutProbeRates) {
    if (count >= n) break;
    bool ok = false;
    for (uint32_t w : kOutProbeBits) {
      if (test(client.get(), rate, w, 32) || (w < 32 && test(client.get(), rate, w, w))) {
        ok = true;
        break;
      }
    }
    if (ok) list[count++] = rate;
  }
  return count;
}

// The test callback given to out_negotiate. It asks the client being opened, so g_w.client must be
// activated before the negotiation; without one every format is refused.
int wasapi_try_format(const WaveFormat* format) {
  if (!g_w.client) return 0;
  return g_w.client->test_format(wasapi_audio_format(*format)) == platform::AUDIO_OK ? 1 : 0;
}

// --- dispatch targets --------------------------------------------------------

DeviceCaps* wasapi_caps() { return &g_w.caps; }
const OutputSettings* wasapi_settings() { return &g_w.settings; }
// wasapi_close does not clear the stored width, so the open flag decides whether it still means
// anything.
uint32_t wasapi_opened_valid_bits() { return g_w.open ? g_w.openedValidBits.load() : 0; }
uint32_t wasapi_container_bits() { return g_w.open ? g_w.bytesPerSample.load() * 8 : 0; }

// The event exists only between start and stop, so a call outside that span does nothing.
void wasapi_format_ready() {
  if (g_w.formatReadyEvent) g_w.formatReadyEvent->set();
}

void wasapi_wake() {
  if (g_w.wakeEvent) g_w.wakeEvent->set();
}

// --- open, feed, close -------------------------------------------------------

void wasapi_close() {
  // Also used on failed opens and at thread exit, so it has to work when nothing is open. Setting
  // opened.rate to 0 under the lock tells the sink that no device is there.
  g_w.client.reset();
  sink_lock();
  sink_state()->opened.rate = 0;
  sink_unlock();
  g_w.open = 0;
  g_w.openedRate = 0;
}

// Takes the device from a name to an initialized client that is not yet started, and returns 1, or
// 0 if the caller should retry later. The order is fixed: negotiation needs an activated client,
// and initialize needs the negotiated format. A non-zero reopen also reads the capabilities again.
int wasapi_open_device(int reopen) {
  // Periods are in units of 100 ns, so the default of 80 ms becomes 800000.
  int64_t period = static_cast<int64_t>(g_w.latencyMs ? g_w.latencyMs : 80) * 10000;

  if (g_w.cachedEndpoint && !reopen && !g_w.cachedEndpoint->active()) {
    OUT_LOG(2, "cached device %s no longer active - re-resolving", g_w.device);
    g_w.cachedEndpoint.reset();
  }
  if (!g_w.cachedEndpoint) g_w.cachedEndpoint = wasapi_find_endpoint(g_w.device);
  if (!g_w.cachedEndpoint) {
    OUT_LOG(2, "device %s not currently available", g_w.device);
    return 0;
  }

  // Gives other sessions on the endpoint up to 10 s to finish first; the stop event is passed
  // along for the wait.
  out_wait_sessions_idle(g_w.cachedEndpoint.get(), kSessionsIdleMs, g_w.stopEvent.get());

  uint32_t status = 0;
  g_w.client = activate(g_w.cachedEndpoint, &status);
  if (!g_w.client) {
    OUT_LOG(1, "Activate failed: 0x%x", status);
    // Dropping the cached endpoint makes the next attempt look the device up again by name.
    g_w.cachedEndpoint.reset();
    return 0;
  }

  sink_lock();
  // The pending rate belongs to the track about to play; the current one is used only when nothing
  // is pending.
  uint32_t rate = sink_state()->pending.rate ? sink_state()->pending.rate : sink_state()->current.rate;
  sink_unlock();
  WaveFormat format;
  uint32_t validBits = 0;
  if (!out_negotiate(rate, &g_w.settings, &g_w.caps, wasapi_try_format, g_w.device, &format, &validBits)) {
    OUT_LOG(1, "format not supported at %u Hz on %s", rate, g_w.device);
    g_w.client.reset();
    out_format_refused(rate, g_w.device);
    return 0;
  }
  sink_lock();
  sink_state()->current.rate = rate;
  g_w.sourceBitsAtOpen = sink_state()->pending.sourceBits;
  uint8_t pendingDop = sink_state()->pending.dop;
  sink_unlock();
  g_w.openedValidBits = validBits;
  g_w.bytesPerSample = format.bitsPerSample / 8u;

  int64_t defaultPeriod = 0, minimumPeriod = 0;
  // A period below the device's minimum is raised to it, so a very low latency setting still
  // opens.
  if (g_w.client->device_period(rate, &defaultPeriod, &minimumPeriod) == platform::AUDIO_OK &&
      minimumPeriod > period) {
    OUT_LOG(2, "latency %u ms is below the device's minimum period (%.2f ms) - using the minimum",
            g_w.latencyMs ? g_w.latencyMs : 80, static_cast<double>(minimumPeriod) / 10000.0);
    period = minimumPeriod;
  }

  AudioFormat af = wasapi_audio_format(format);
  uint32_t aligned = 0;
  status = g_w.client->initialize(af, period, &aligned);
  // The device wants a buffer of a whole number of its own blocks and has put the next fitting
  // size in aligned. The period is recomputed from that: 448 frames at 44100 Hz give 101587 units.
  // WASAPI needs a new client for the second attempt.
  if (status == platform::AUDIO_E_BUFFER_SIZE_NOT_ALIGNED) {
    g_w.client.reset();
    period = static_cast<int64_t>((static_cast<double>(aligned) * 10000000.0 / rate) + 0.5);
    g_w.client = activate(g_w.cachedEndpoint, &status);
    if (!g_w.client) {
      OUT_LOG(1, "Activate failed after the buffer alignment retry: 0x%x", status);
      wasapi_close();
      return 0;
    }
    status = g_w.client->initialize(af, period, &aligned);
  }
  if (status != platform::AUDIO_OK) {
    OUT_LOG(1, "Initialize failed: 0x%x", status);
    wasapi_close();
    return 0;
  }
  // The device may choose a size other than the one requested, so the render loop works with this
  // value.
  g_w.bufferFrames = g_w.client->buffer_frames();

  g_w.openedRate = rate;
  g_w.open = 1;
  sink_lock();
  // The sink compares the next track with these values to decide whether it can go on playing or
  // needs a reopen. Writing them under one lock keeps a reader from seeing half of an old format.
  SinkOpened& o = sink_state()->opened;
  o.rate = rate;
  o.validBits = validBits;
  o.native = g_w.settings.native;
  o.sourceBits = g_w.sourceBitsAtOpen;
  // Two periods of silence let the last audio leave the device before the sink reports a format
  // change.
  o.drainPeriods = 2;
  sink_unlock();
  sink_wake_engine();
  char original[16];
  if (pendingDop) {
    std::snprintf(original, sizeof original, "DSD");
  } else if (g_w.sourceBitsAtOpen) {
    std::snprintf(original, sizeof original, "%u-bit", g_w.sourceBitsAtOpen);
  } else {
    std::snprintf(original, sizeof original, "n/a");
  }
  OUT_LOG(2, "opened %s exclusive/event-driven at %u Hz, %u valid bits, %u frame buffer (original: %s)",
          endpoint_friendly_name(*g_w.cachedEndpoint).c_str(), rate, validBits, g_w.bufferFrames, original);

  if (reopen) {
    // A hot-plugged DAC may come back with other capabilities: read them from the device.
    dac_probe_lock();
    uint32_t rates[20] = {0}, bits[4] = {0};
    if (wasapi_probe_unlocked(g_w.device, rates, bits, 0)) {
      uint32_t ksRates[20] = {0};
      int nks = wdmks_device_rates(g_w.device, ksRates, 19);
      if (nks > 0) {
        // The intersection is made on a copy. If the two lists share no rate, the WASAPI list
        // stays as probed instead of becoming empty.
        uint32_t kept[20];
        std::memcpy(kept, rates, sizeof kept);
        rates_intersect(kept, 20, ksRates, nks);
        if (kept[0] != 0) std::memcpy(rates, kept, sizeof kept);
      }
      caps_keep_rates(&g_w.caps, rates, 20);
      // The sink lock is taken inside the probe lock here. A path that took them the other way
      // round could deadlock with this one.
      sink_lock();
      std::memcpy(sink_state()->supportedRates, rates, sizeof rates);
      std::memcpy(sink_state()->supportedBits, bits, sizeof bits);
      sink_unlock();
      caps_cache_write(g_w.device, 'w', rates, bits, &g_w.caps);
      out_set_caps_known(1);
      OUT_LOG(2, "refreshed supported rates/bits from real device %s (hot-plug)", g_w.device);
    }
    dac_probe_unlock();
  }
  return 1;
}

// Feeds the open device until it is stopped, fails or needs another format. Returns 1 only when
// the device was invalidated, and 0 for every other ending.
int wasapi_render_loop() {
  AudioClient* client = g_w.client.get();
  uint32_t frames = g_w.bufferFrames;
  uint32_t bps = g_w.bytesPerSample;
  uint8_t* data = nullptr;
  // Pre-roll: the device starts with one buffer of silence.
  if (client->get_buffer(frames, &data) == platform::AUDIO_OK) client->release_buffer(frames, true);
  if (client->start() != platform::AUDIO_OK) {
    OUT_LOG(1, "unable to start audio client");
    return 0;
  }
  SessionStats stats;
  // The nominal period in microseconds: 441 frames at 44100 Hz are 10000.
  out_stats_init(&stats, static_cast<uint64_t>(frames) * 1000000 / g_w.openedRate, 0);
  sink_lock();
  out_clear_underruns();
  sink_unlock();

  const char* reason = nullptr;
  uint32_t code = 0;
  for (;;) {
    AudioWait w = client->wait_period(kEventTimeoutMs, g_w.stopEvent.get());
    if (w == AudioWait::Stop) break;
    // No error code exists for a timeout, so the function returns 0 and the thread reopens the
    // device instead of treating it as unplugged.
    if (w == AudioWait::Timeout) {
      reason = "event wait timed out";
      code = 0;
      break;
    }
    out_stats_event(&stats);
    uint32_t st = client->get_buffer(frames, &data);
    if (st != platform::AUDIO_OK) {
      reason = "GetBuffer failed";
      code = st;
      break;
    }
    out_stats_lock_asked(&stats);
    // The lock is taken only once the device buffer is at hand, so a slow get_buffer call does not
    // hold up the other users of the sink.
    sink_lock();
    out_stats_lock_held(&stats);
    out_note_position();
    uint8_t formatChanged = 0;
    // sink_read fills the missing frames with silence, so the whole buffer can be released as
    // valid data even when the ring runs dry.
    sink_read(data, frames, bps, &formatChanged);
    // Decided under the same lock as the read, but acted on only after release_buffer, because a
    // buffer that was fetched has to be given back first.
    int reopen = out_reopen_needed(g_w.openedRate, g_w.settings.native, g_w.sourceBitsAtOpen);
    sink_unlock();
    st = client->release_buffer(frames, false);
    if (st != platform::AUDIO_OK) {
      reason = "ReleaseBuffer failed";
      code = st;
      break;
    }
    if (reopen) break;
  }
  client->stop();
  out_session_end("WASAPI", reason, code, 0, &stats);
  return code == platform::AUDIO_E_DEVICE_INVALIDATED ? 1 : 0;
}

// The life of the render thread: each round either parks while the sink is closed or runs one
// session from open to close. Every path returns to the top, where a cleared running flag closes
// the device and ends the thread.
void wasapi_render_thread() {
  out_place_render_thread();
  for (;;) {
    if (!g_w.running) {
      wasapi_close();
      return;
    }
    sink_lock();
    bool closed = sink_state()->state == SINK_CLOSED;
    sink_unlock();
    if (closed) {
      // There is no timeout, so whoever moves the sink out of the closed state must also call
      // wasapi_wake, or the thread sleeps on.
      AudioEvent* events[2] = {g_w.stopEvent.get(), g_w.wakeEvent.get()};
      platform::audio_wait_any(events, 2, -1);
      continue;
    }
    sink_lock();
    // Read and cleared under one lock, so a request that arrives during the open is kept for the
    // next round.
    int reopen = sink_state()->reopenWasapi;
    sink_state()->reopenWasapi = 0;
    sink_unlock();
    out_wait_for_format(g_w.formatReadyEvent.get());
    if (!wasapi_open_device(reopen)) {
      // Waiting on the stop event instead of sleeping lets a stop interrupt the retry delay.
      g_w.stopEvent->wait(kRetryMs);
      continue;
    }
    // The decoder may have changed the pending format after the open read it. Checking again
    // avoids starting the device with a format that is already out of date.
    if (out_format_moved(g_w.openedRate, g_w.settings.native, g_w.sourceBitsAtOpen, "start")) {
      wasapi_close();
      continue;
    }
    int task = out_mmcss_begin();
    int invalidated = wasapi_render_loop();
    out_mmcss_end(task);
    wasapi_close();
    // The device has gone. The sink is closed so that the loop parks instead of retrying, and the
    // endpoint is dropped so that a returning device is looked up again. None of this applies when
    // the loss coincides with a stop.
    if (invalidated && g_w.running) {
      g_w.cachedEndpoint.reset();
      sink_lock();
      sink_state()->state = SINK_CLOSED;
      sink_state()->dacUnplugged = 1;
      sink_unlock();
      sink_wake_engine();
    }
  }
}

// --- start and stop -----------------------------------------------------------

int wasapi_start(int logLevel, const OutputStartParams* params) {
  out_set_log_level(logLevel);
  OUT_LOG(2, "WASAPI back end starting");
  sink_reset_state();
  reset_module();
  std::snprintf(g_w.device, sizeof g_w.device, "%s", params->device ? params->device : "default");
  g_w.latencyMs = params->latencyMs;
  if (g_w.latencyMs) OUT_LOG(2, "target latency: %u ms", g_w.latencyMs);
  // Only 16, 24 and 32 are accepted; another value, such as 20, becomes 0 and sets no maximum.
  g_w.settings.maxValidBits =
      (params->maxBits == 16 || params->maxBits == 24 || params->maxBits == 32) ? params->maxBits : 0;
  g_w.settings.native = params->native;
  if (g_w.settings.maxValidBits) OUT_LOG(2, "max bit depth: %u valid bits", g_w.settings.maxValidBits);
  OUT_LOG(2, "bit depth playback option: %s", g_w.settings.native ? "native" : "always max");
  out_set_cap_set(params->capSet);
  out_set_caps_known(0);
  if (!sink_init(logLevel, g_w.device, params->ringBytes, params->rateCaps ? params->rateCaps->rates : nullptr,
                 params->idleTimeoutMs))
    return 0;
  // Set before the thread starts, because a thread that finds it cleared exits at once.
  g_w.running = 1;
  g_w.stopEvent = std::make_unique<AudioEvent>();
  g_w.wakeEvent = std::make_unique<AudioEvent>();
  g_w.formatReadyEvent = std::make_unique<AudioEvent>();
  g_w.renderThread = std::make_unique<platform::AudioThread>();
  if (!g_w.renderThread->start(wasapi_render_thread, kRenderStack)) {
    OUT_LOG(0, "unable to start the render thread");
    g_w.running = 0;
    return 0;
  }
  // Playback works without hot-plug monitoring, so a failure here is logged and the start still
  // succeeds.
  if (!wasapi_notify_init(g_w.device, logLevel))
    OUT_LOG(1, "hot-plug monitoring unavailable - falling back to manual restart on device change");
  return 1;
}

// Returns 1 when the render thread has ended and 0 when it had to be abandoned. Hot-plug
// monitoring goes first, and the thread closes the device itself on its way out.
int wasapi_stop() {
  OUT_LOG(2, "WASAPI back end stopping");
  hotplug_stop();
  // Cleared before the event is set, so that the woken thread finds the flag already down.
  g_w.running = 0;
  if (g_w.stopEvent) g_w.stopEvent->set();
  bool ended = true;
  if (g_w.renderThread) {
    // The limit is longer than the 10 s the thread may spend waiting for other sessions during an
    // open.
    ended = g_w.renderThread->join(15000);
    if (!ended) {
      OUT_LOG(1, "the render thread did not end within 15 s");
      // It still uses the module's events and client: leave them to it.
      g_w.renderThread->abandon();
      (void)g_w.renderThread.release();
      (void)g_w.stopEvent.release();
      (void)g_w.wakeEvent.release();
      (void)g_w.formatReadyEvent.release();
      (void)g_w.client.release();
      return 0;
    }
    g_w.renderThread.reset();
  }
  // The thread waits on these events, so they may be destroyed only after the join has succeeded.
  g_w.stopEvent.reset();
  g_w.wakeEvent.reset();
  g_w.formatReadyEvent.reset();
  g_w.cachedEndpoint.reset();
  return 1;
}
