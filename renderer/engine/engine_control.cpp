// The requests of the engine child and the steps they share with the control
// thread. Every request changes the slots and flags under the engine lock,
// leaves it, wakes the control thread and then hands the collected event bits
// to the callback.

#include "renderer/engine/engine_control.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/cpu_layout.h"
#include "common/log.h"
#include "renderer/dsp/eq.h"
#include "renderer/dsp/output_writer.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/decoder_choice.h"
#include "renderer/engine/engine_control_core.h"
#include "renderer/engine/stream_reader.h"
#include "renderer/engine/engine_control_url.h"
#include "renderer/output/output.h"
#include "renderer/output/sink.h"

namespace {

// The state of the engine: slots, flags, settings and pending events. It is shared between the
// callers of the requests and the control thread under g_engine_lock.
EngineCore g_core;
// Where this lock and the sink lock are both held, this one is taken first. Taking them the other
// way round could deadlock.
std::recursive_mutex g_engine_lock;
// Null stands for the default operations, which engine_dec and engine_backend look up at each
// call.
const EngineDecoderOps* g_dec = nullptr;
const EngineBackendOps* g_backend = nullptr;
EngineTimeLimits g_limits;
// These two flags start as true because nothing runs yet. engine_local_release_memory reads them
// to decide whether the output buffers may be freed, so they must be false for as long as the
// matching thread can still touch them.
bool g_control_ended = true;
bool g_backend_stopped = true;

constexpr uint64_t kMiB = 1048576;

// Copies at most size - 1 characters and always terminates: "abcdef" into 4 bytes gives "abc". A
// null source counts as empty. The size must be at least 1, since size - 1 would wrap otherwise.
void copy_text(char* dst, size_t size, const char* src) {
  if (!src) src = "";
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The processor name that keys the upsampler's speed cache.
const char* cpu_name_for_cache() { return cpu_layout_get().name; }

// A request's end: the control thread may have work, then the events go out.
void request_done() {
  // Called after the request has left its lock scope, so the callback runs without this request's
  // hold on the engine lock and may itself make requests.
  engine_wake();
  engine_deliver_events();
}

// Shifts the setting up by one and limits it: negative values give 0, 0 gives 1, and 3 or more
// gives 4.
int engine_level_for(int32_t engine_log_level) {
  if (engine_log_level < 0) return 0;
  return std::min(engine_log_level, 3) + 1;
}

// Duration of the current track from its seek records, else the hint.
uint32_t current_duration_ms() {
  // The first seek record that is present and has usable numbers wins. Each branch tests its
  // divisors, so an incomplete record falls through to the next source and at last to the caller's
  // hint.
  const TrackSlot& t = g_core.current;
  if (!t.loaded) return 0;
  if (t.seekPresent[SEEK_FLAC] && t.flac.sampleRate && t.flac.totalSamples)
    return static_cast<uint32_t>(t.flac.totalSamples * 1000 / t.flac.sampleRate);
  // Divides the data into whole frames before turning them into time: 176400 bytes at 4 bytes per
  // frame are 44100 frames, or 1000 ms at 44100 Hz.
  if (t.seekPresent[SEEK_PCM] && t.pcm.rate && t.pcm.dataBytes) {
    uint64_t frame = uint64_t{t.pcm.bytesPerSample} * t.pcm.channels;
    if (frame) return static_cast<uint32_t>(t.pcm.dataBytes / frame * 1000 / t.pcm.rate);
  }
  if (t.seekPresent[SEEK_DSD] && t.dsd.dsdRate && t.dsd.channels) {
    // A DSDIFF record holds the bytes of all channels together, the other kind holds them per
    // channel. The factor 8000 is 8 bits per byte times 1000 ms: 352800 bytes at 2822400 Hz give
    // 1000 ms.
    uint64_t per_channel = t.dsd.dsdiff ? t.dsd.audioBytes / t.dsd.channels : t.dsd.bytesPerChannel;
    return static_cast<uint32_t>(per_channel * 8000 / t.dsd.dsdRate);
  }
  if (t.seekPresent[SEEK_MP4] && t.mp4.durationMs) return t.mp4.durationMs;
  return t.durationHintMs;
}

// Moves the sink out of pause; the render thread is woken when it was closed.
void sink_resume_locked(const char* why, int32_t to) {
  // Needs the sink lock held by the caller. The old state is read before it is overwritten,
  // because only a closed sink needs its render thread woken.
  SinkState* s = sink_state();
  int32_t was = s->state;
  s->state = to;
  if (was == SINK_CLOSED) {
    ENG_LOG(2, "sink leaves the closed state (%s -> %d): render thread woken", why, to);
    out_wake();
  }
}

// The jump of a seek inside the audio already decoded (output lock held).
bool buffered_seek_locked(uint64_t target_ms, uint64_t now) {
  SinkState* s = sink_state();
  // A rate of 0 means the sink has no format yet, so times can't be turned into frames and the
  // caller has to seek in another way.
  uint64_t rate = s->current.rate;
  if (rate == 0) return false;
  // 64-bit: time x rate passes 2^32 within the first minute at high rates.
  int64_t target = static_cast<int64_t>(target_ms * rate / 1000);
  // Both positions are counted in frames from the start of the track. With seekBase 10000 ms,
  // 88200 frames played and 44100 Hz, here is 529200; a target of 11000 ms is 485100, so the jump
  // goes back 44100 frames.
  int64_t here = static_cast<int64_t>(rate * g_core.seekBase / 1000 + s->framesPlayed);
  // Nothing has been changed when the jump is refused, so the caller can still reopen the track
  // with the old position intact.
  if (!sink_jump(target - here)) return false;
  // From here on positions count from the new seekBase, so the frame counters and both ticks start
  // afresh. The snapshot has to follow under the same lock, and framesAtTrackStart must be 0 to
  // match the cleared counters; an old, larger value would hold the reported position at seekBase.
  s->framesPlayed = 0;
  s->framesAtLastRead = 0;
  s->lastReadTick = now;
  s->trackStartTick = now;
  g_core.seekBase = target_ms;
  engine_snapshot_sink_locked();
  g_core.sink.framesAtTrackStart = 0;
  return true;
}

}  // namespace

EngineCore& engine_core() { return g_core; }
std::recursive_mutex& engine_lock() { return g_engine_lock; }
const EngineDecoderOps& engine_dec() { return g_dec ? *g_dec : *engine_decoder_ops_default(); }
const EngineBackendOps& engine_backend() { return g_backend ? *g_backend : *engine_backend_ops_default(); }
const EngineTimeLimits& engine_limits() { return g_limits; }

// Keeps the pointers and not copies, so both tables must outlive their use. Null brings back the
// defaults. No lock is taken, so this belongs before the engine starts.
void engine_set_ops(const EngineDecoderOps* decoder, const EngineBackendOps* backend) {
  g_dec = decoder;
  g_backend = backend;
}

void engine_set_time_limits(const EngineTimeLimits& limits) { g_limits = limits; }

// ---- shared steps ------------------------------------------------------------

void engine_raise(uint32_t bits) { g_core.pendingEvents |= bits; }

// Takes the bits and clears them in one step under the lock, so two threads can't deliver the same
// bit twice. The callback runs outside that lock scope; bits raised while it runs wait for the
// next delivery.
void engine_deliver_events() {
  uint32_t bits;
  EngineEventCallback callback;
  void* data;
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    bits = g_core.pendingEvents;
    g_core.pendingEvents = 0;
    callback = g_core.callback;
    data = g_core.callbackData;
  }
  if (bits && callback) callback(bits, data);
}

// Raises nothing when the state stays the same. Callers that change the error flag therefore raise
// the event themselves, since the state may already be STOPPED.
void engine_set_state(uint32_t state) {
  if (g_core.state == state) return;
  g_core.state = state;
  engine_raise(ENGINE_EVENT_STATE);
}

// Clears the record of who owns the connection and nothing else; closing the stream is left to
// net_close.
void connection_release() {
  g_core.connOwner = CONN_NONE;
  g_core.connPhase = PHASE_NONE;
}

TrackSlot* connection_slot() {
  if (g_core.connOwner == CONN_CURRENT) return &g_core.current;
  if (g_core.connOwner == CONN_NEXT) return &g_core.next;
  return nullptr;
}

// A failure while fetching the next track costs that track alone and leaves the current one
// playing. In any other case, including a connection without an owner, the current track fails.
void connection_failed(const char* reason) {
  if (g_core.connOwner == CONN_NEXT) {
    drop_next(reason);
    connection_release();
  } else {
    fail_current(reason);
  }
}

// Expects the engine lock to be held. The order matters: the decoder stops before the output is
// reset, and the stream is closed before Buffer1 is emptied, so neither ring is cleared while it
// is still being filled. The slots, the state, the error, seekBase and seekPending are left alone,
// so each caller sets those it needs.
void engine_reset_pipeline() {
  ++g_core.pipelineGeneration;
  g_core.reopenCurrent = g_core.reopenNext = false;
  g_core.redirectCount[0] = g_core.redirectCount[1] = 0;
  engine_dec().stop();
  sink_reset();
  net_close();
  ring_reset(&Buffer1);
  sink_lock();
  sink_state()->trackStarted = 0;
  sink_state()->boundary = nullptr;
  sink_unlock();
  connection_release();
  g_core.trackStarted = g_core.currentDecoded = g_core.nextInOutput = g_core.nextDecoded = false;
}

// The event is raised explicitly because error changes even when the state was STOPPED already.
// The slot stays loaded, so a later play request clears the error and tries the same track again.
void fail_current(const char* reason) {
  ENG_LOG(1, "playback failed: %s (%s)", reason, url_for_log(g_core.current.effectiveUri).c_str());
  engine_reset_pipeline();
  g_core.error = 1;
  engine_raise(ENGINE_EVENT_STATE);
  engine_set_state(ENGINE_STATE_STOPPED);
}

// The message comes first because unloading clears the URI it prints. The connection is not
// released here; connection_failed does that after the call.
void drop_next(const char* reason) {
  ENG_LOG(1, "next track dropped: %s (%s)", reason, url_for_log(g_core.next.effectiveUri).c_str());
  slot_unload(&g_core.next);
  g_core.nextInOutput = false;
  g_core.reopenNext = false;
}

// Each volume step is half a decibel and 65536 is full level: volume 50 is -25 dB and gives 3685.
// Volume 0 is complete silence rather than -50 dB, and values from 100 up stay at full level.
int32_t engine_gain_for(uint32_t volume, bool mute) {
  if (mute || volume < 1) return 0;
  if (volume >= 100) return 65536;
  return static_cast<int32_t>(65536.0 * std::pow(10.0, (static_cast<double>(volume) - 100.0) * 0.5 / 20.0));
}

void engine_apply_gain() {
  int32_t gain = engine_gain_for(g_core.volume, g_core.mute);
  out_set_gain(gain, gain);
}

// Needs the sink lock. The copy lets the position and status be worked out later without that
// lock. framesPlayed is taken from the last read and not from the live counter, so that it belongs
// to the tick stored beside it. framesAtTrackStart is left as it is, because it describes the
// track and not the sink.
void engine_snapshot_sink_locked() {
  const SinkState* s = sink_state();
  SinkSnapshot& k = g_core.sink;
  k.framesPlayed = s->framesAtLastRead;
  k.lastUpdateTick = s->lastReadTick;
  k.trackStartTick = s->trackStartTick;
  k.rate = s->current.rate;
  k.bits = s->current.sourceBits;
  k.dop = s->current.dop;
  k.dsdRate = s->current.dsdRate;
  k.upsFromRate = s->current.upsampledFrom;
  k.upsFromBits = s->current.fromBits;
  k.upsWord = s->current.outputWord;
  k.upsOrder = s->current.noiseOrder;
  k.upsFloor = s->current.noiseFloorTenths;
  k.trackEq = s->current.trackEq;
  k.openedRate = s->opened.rate;
  k.openedValidBits = s->opened.validBits;
}

void engine_snapshot_sink() {
  sink_lock();
  engine_snapshot_sink_locked();
  sink_unlock();
}

// Works from the last snapshot, so callers refresh that first. With seekBase 60000, 4900 ms of
// frames played, a start 5000 ms ago and a last read 30 ms ago, the result is 60000 + 4900 + 30 =
// 64930.
uint64_t engine_position_ms(uint64_t now) {
  if (g_core.state == ENGINE_STATE_PAUSED) return g_core.pausedPosition;
  if (g_core.state == ENGINE_STATE_STOPPED) return 0;
  if (!g_core.trackStarted) return g_core.seekBase;
  const SinkSnapshot& k = g_core.sink;
  // Also keeps the unsigned subtraction below from wrapping when no frame of this track has been
  // played yet.
  if (k.rate == 0 || k.framesPlayed <= k.framesAtTrackStart) return g_core.seekBase;
  uint64_t played = (k.framesPlayed - k.framesAtTrackStart) * 1000 / k.rate;
  uint64_t since_start = now > k.trackStartTick ? now - k.trackStartTick : 0;
  uint64_t pos = g_core.seekBase + std::min(since_start, played);
  // Fills in the time since the last read so the position moves smoothly. The limit of 500 ms
  // stops it from running on when the output no longer reads.
  if (k.lastUpdateTick < now) pos += std::min<uint64_t>(now - k.lastUpdateTick, 500);
  return pos;
}

// Clears the presence flags but not the seek records themselves. A record may therefore hold old
// numbers and must not be read unless its seekPresent flag is set.
void slot_unload(TrackSlot* slot) {
  slot->loaded = false;
  slot->uri[0] = slot->effectiveUri[0] = slot->contentType[0] = slot->codecName[0] = '\0';
  slot->durationHintMs = 0;
  slot->streaming = false;
  slot->codecLetter = 0;
  slot->oggFlac = false;
  slot->length = 0;
  slot->decoderForced = false;
  slot->cutShort = false;
  std::fill(std::begin(slot->seekPresent), std::end(slot->seekPresent), false);
}

// Unloads first so that nothing of the previous track survives. The strings are copied, but they
// must not point into this slot, since the unload has emptied it by then. A null or empty URI
// leaves the slot unloaded.
void slot_fill(TrackSlot* slot, const char* uri, const char* content_type, uint32_t duration_ms) {
  slot_unload(slot);
  copy_text(slot->uri, sizeof slot->uri, uri);
  copy_text(slot->effectiveUri, sizeof slot->effectiveUri, uri);
  copy_text(slot->contentType, sizeof slot->contentType, content_type);
  slot->durationHintMs = duration_ms;
  slot->loaded = slot->effectiveUri[0] != '\0';
  slot->streaming = slot->loaded && track_is_streaming(slot->effectiveUri);
}

// Takes the settings that a running engine can change; the caller holds the engine lock. The idle
// timeout is shared with the output side, so it is written under the sink lock, converted from
// seconds to milliseconds.
void apply_live_now(const EngineSettings& s) {
  eq_configure(s.eq, g_core.logLevel);
  dec_set_upsample_max_rate(s.upsampleMaxRate);
  dec_set_upsample_up_to(s.upsampleUpTo);
  dec_set_upsample_bits(s.upsampleBits);
  dec_set_upsample_pace(s.upsamplePace != 0);
  dec_set_upsampling(s.upsample != 0, s.upsampleRatio, s.upsampleGainDb);
  sink_lock();
  sink_state()->idleTimeoutMs = s.idleTimeoutSec * 1000;
  sink_unlock();
  net_set_tls_verify(s.tlsVerify != 0);
  // The delay is limited to 30 seconds here and in engine_core_setup, and the two must stay in
  // step.
  g_core.streamingDelaySec = std::min<uint32_t>(s.streamingDelaySec, 30);
  ENG_LOG(2,
          "settings applied without a restart (EQ, Orvik Upsampler, idle timeout %u s, https certificate check, "
          "Delay streaming playback %u s)",
          s.idleTimeoutSec, g_core.streamingDelaySec);
}

// ---- set-up ------------------------------------------------------------------

void engine_core_setup(const EngineSettings& settings, EngineEventCallback callback, void* context) {
  // Puts every part of the state back to its start value before any thread runs. The volume is
  // merely recorded here: the gain reaches the output later in engine_local_init, once the backend
  // has started.
  std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
  EngineCore& c = g_core;
  c.state = ENGINE_STATE_STOPPED;
  c.error = 0;
  c.pendingEvents = 0;
  c.callback = callback;
  c.callbackData = context;
  c.volume = 100;
  c.mute = false;
  c.seekBase = c.pausedPosition = c.openTick = c.autoPauseTick = 0;
  c.reopenCurrent = c.reopenNext = false;
  c.redirectCount[0] = c.redirectCount[1] = 0;
  connection_release();
  c.streamEnded = c.decoderStarted = c.headChoiceValid = false;
  c.responseContentType[0] = '\0';
  c.seekPending = c.resumedAfterSeek = c.flacAlignWanted = false;
  c.seekFirstByte = c.seekLastByte = 0;
  c.seekHeaderLen = 0;
  c.trackStarted = c.currentDecoded = c.nextInOutput = c.nextDecoded = false;
  c.sink = SinkSnapshot{};
  c.lastOpenedRate = c.lastOpenedBits = 0;
  c.applyLivePending = false;
  c.settings = settings;
  c.logLevel = engine_level_for(settings.logLevel);
  c.wake.reset();
  slot_unload(&c.current);
  slot_unload(&c.next);
  copy_text(c.device, sizeof c.device, settings.device.empty() ? "default" : settings.device.c_str());
  out_build_rate_caps(settings.maxSampleRate, &c.rateCaps);
  c.capSet = settings.maxSampleRate != 0;
  // A rate limit needs resampling even when automatic downsampling is switched off, because a
  // track above the limit could not be played otherwise.
  c.resampling = c.capSet || settings.autoDownsample != 0;
  // Widened before the multiplication, so that sizes of 4096 MB and more don't wrap in 32 bits.
  c.historyBytes = uint64_t{settings.historyMb} * kMiB;
  c.streamingDelaySec = std::min<uint32_t>(settings.streamingDelaySec, 30);
}

void engine_core_teardown() {
  std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
  // Without a callback, events raised from now on are collected but reach nobody.
  g_core.callback = nullptr;
  g_core.callbackData = nullptr;
  g_core.pendingEvents = 0;
  slot_unload(&g_core.current);
  slot_unload(&g_core.next);
  g_core.state = ENGINE_STATE_STOPPED;
  g_core.error = 0;
}

// Returns 0 on success, -2 when the stream reader or the output can't start and -1 when the
// control thread can't. The control thread comes last because it works with all the parts set up
// before it.
int engine_local_init(const EngineSettings& settings, EngineEventCallback callback, void* context) {
  engine_core_setup(settings, callback, context);
  EngineCore& c = g_core;
  char pass_on[256];
  // choose fills pass_on with the device text for the backend. The start parameters below point
  // into this array, so it has to live until start has returned.
  c.backend = engine_backend().choose(c.device, pass_on, sizeof pass_on);
  out_set_cap_set(c.capSet ? 1 : 0);

  engine_wsa_start();
  net_set_tls_verify(settings.tlsVerify != 0);
  if (!net_init(c.logLevel, uint64_t{settings.streamMb} * kMiB)) return -2;

  OutputStartParams params{};
  params.device = pass_on;
  // An output size of 0 selects 1024 MiB; any other value is taken in MiB.
  params.ringBytes = settings.outputMb ? uint64_t{settings.outputMb} * kMiB : 1024 * kMiB;
  params.latencyMs = settings.latencyMs;
  params.maxBits = settings.maxBitDepth;
  params.native = settings.bitDepthMode ? 1 : 0;
  params.rateCaps = &c.rateCaps;
  params.capSet = c.capSet ? 1 : 0;
  params.idleTimeoutMs = settings.idleTimeoutSec * 1000;
  out_set_probe_file(settings.probeFile.c_str());
  out_set_pin_cores(settings.pinCores != 0);
  sink_set_history_bytes(c.historyBytes);
  // Only a return value of 1 counts as started. The flag is set either way, so that a later
  // release knows whether the backend may still be using the buffers.
  if (engine_backend().start(c.backend, c.logLevel, &params) != 1) {
    g_backend_stopped = true;
    return -2;
  }
  g_backend_stopped = false;

  sink_set_dop(settings.enableDoP ? 1 : 0);
  sink_lock();
  sink_state()->refillTenths = 50;
  sink_unlock();

  eq_configure(settings.eq, c.logLevel);
  engine_dec().init(c.logLevel);
  if (c.resampling) dec_enable_resampling();
  dec_set_upsample_max_rate(settings.upsampleMaxRate);
  dec_set_upsample_up_to(settings.upsampleUpTo);
  dec_set_upsample_bits(settings.upsampleBits);
  dec_set_upsample_pace(settings.upsamplePace != 0);
  dec_set_speed_cache(settings.upsamplerFile.c_str(), cpu_name_for_cache(), settings.pinCores != 0);
  dec_upsampler_measure_start(settings.upsample != 0, settings.upsampleRatio, settings.upsampleGainDb);
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    engine_apply_gain();
  }

  // These are set before the thread exists, because it may look at running at once. If the thread
  // can't be created they are put back, and shutdown then finds nothing to join.
  c.running = true;
  c.controlEnded.reset();
  g_control_ended = false;
  try {
    c.control = std::thread(engine_control_thread);
  } catch (...) {
    c.running = false;
    g_control_ended = true;
    ENG_LOG(1, "unable to start controller thread");
    return -1;
  }
  ENG_LOG(2, "engine started: device '%s' (%s)", c.device,
          c.backend == OUT_BACKEND_WASAPI ? "WASAPI exclusive" : "WDM-KS");
  return 0;
}

// ---- requests ------------------------------------------------------------------

void engine_local_set_uri(const char* uri, const char* content_type, uint32_t duration_ms) {
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    EngineCore& c = g_core;
    // Decides how the new track begins: from STARTING or PLAYING it is opened at once and playback
    // goes on, while from PAUSED or STOPPED the engine ends up STOPPED and waits for a play
    // request.
    uint32_t was = c.state;
    engine_reset_pipeline();
    c.seekPending = false;
    c.seekBase = 0;
    slot_fill(&c.current, uri, content_type, duration_ms);
    slot_unload(&c.next);
    // A new track clears an old error. The event is raised here because the state may not change
    // at all.
    if (c.error) {
      c.error = 0;
      engine_raise(ENGINE_EVENT_STATE);
    }
    if (c.current.loaded && (was == ENGINE_STATE_STARTING || was == ENGINE_STATE_PLAYING)) {
      c.reopenCurrent = true;
      engine_set_state(ENGINE_STATE_STARTING);
    } else {
      engine_set_state(ENGINE_STATE_STOPPED);
    }
  }
  request_done();
}

void engine_local_set_next_uri(const char* uri, const char* content_type, uint32_t duration_ms) {
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    EngineCore& c = g_core;
    check_track_started();
    // Work has begun on the old next track, so it has to be undone before the slot is filled
    // again. A queued track that has not been touched is simply overwritten further down.
    if (c.next.loaded && (c.nextInOutput || c.reopenNext)) {
      ++c.pipelineGeneration;
      c.reopenNext = false;
      // When the connection belongs to the next track, the decoder and Buffer1 are working for it
      // too and can be stopped without cutting the current one. Otherwise they still serve the
      // current track and must go on.
      if (c.connOwner == CONN_NEXT) {
        engine_dec().stop();
        net_close();
        ring_reset(&Buffer1);
        connection_release();
      }
      // The next track's frames behind the current one's go; the current
      // track then ends where it would have without the queued one.
      sink_lock();
      SinkState* s = sink_state();
      if (s->boundary) {
        // Back to the mark first: the undo puts the old tail back only when
        // nothing lies behind the re-made part.
        sink_ring()->write = s->boundary;
        out_undo_join();
        s->boundary = nullptr;
        s->drainMarker = nullptr;
        s->pending = s->current;
      }
      sink_unlock();
      c.nextInOutput = false;
      c.nextDecoded = false;
    }
    slot_fill(&c.next, uri, content_type, duration_ms);
  }
  request_done();
}

// Returns -1 when the device's abilities are not known yet or when nothing is loaded. In STARTING
// and PLAYING the request succeeds without changing anything.
int engine_local_play() {
  int result = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    EngineCore& c = g_core;
    if (!out_caps_known()) return -1;
    switch (c.state) {
      case ENGINE_STATE_STOPPED:
        if (!c.current.loaded) return -1;
        c.error = 0;
        c.redirectCount[0] = 0;
        c.seekPending = false;
        c.seekBase = 0;
        // Only a flag is set here; the control thread does the opening after request_done has
        // woken it. Playing from STOPPED starts at the beginning, so the seek state is cleared as
        // well.
        c.reopenCurrent = true;
        c.state = ENGINE_STATE_STARTING;
        engine_raise(ENGINE_EVENT_STATE);
        break;
      case ENGINE_STATE_PAUSED:
        sink_lock();
        sink_resume_locked("resume", SINK_RUNNING);
        sink_unlock();
        // A track that was paused before its first frame came out goes back to STARTING, so that
        // PLAYING is not reported too early.
        engine_set_state(c.trackStarted ? ENGINE_STATE_PLAYING : ENGINE_STATE_STARTING);
        break;
      default:
        break;
    }
  }
  request_done();
  return result;
}

// Pausing twice succeeds without effect, while pausing a stopped engine returns -1.
int engine_local_pause() {
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    EngineCore& c = g_core;
    if (c.state == ENGINE_STATE_PAUSED) return 0;
    if (c.state == ENGINE_STATE_STOPPED) return -1;
    uint64_t now = tick_ms();
    engine_snapshot_sink();
    // Has to happen before the state changes: once the engine is PAUSED, engine_position_ms
    // returns this stored value and no longer calculates one.
    c.pausedPosition = engine_position_ms(now);
    sink_lock();
    SinkState* s = sink_state();
    // A closed sink stays closed. Marking it idle would claim an open device, and
    // sink_resume_locked would then not wake the render thread on resume.
    if (s->state != SINK_CLOSED) {
      s->state = SINK_IDLE;
      s->idleSince = now;
    }
    s->autoPause = s->autoPauseBegan = s->autoPauseOver = 0;
    sink_unlock();
    engine_set_state(ENGINE_STATE_PAUSED);
  }
  request_done();
  return 0;
}

// Keeps both slots loaded, so a following play request starts the current track again from its
// beginning.
int engine_local_stop() {
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    engine_reset_pipeline();
    if (g_core.error) {
      g_core.error = 0;
      engine_raise(ENGINE_EVENT_STATE);
    }
    engine_set_state(ENGINE_STATE_STOPPED);
  }
  request_done();
  return 0;
}

// Returns 1 when the queued track was taken over and 0 when none is loaded. It begins playing
// whatever the state was, even after a pause or a stop.
int engine_local_play_next() {
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    EngineCore& c = g_core;
    check_track_started();
    if (!c.next.loaded) return 0;
    engine_reset_pipeline();
    // The copy takes along everything already learned about the track. It is safe after the reset
    // because that leaves the slots alone.
    c.current = c.next;
    slot_unload(&c.next);
    if (c.error) {
      c.error = 0;
      engine_raise(ENGINE_EVENT_STATE);
    }
    c.seekPending = false;
    c.seekBase = 0;
    c.reopenCurrent = true;
    engine_set_state(ENGINE_STATE_STARTING);
  }
  request_done();
  return 1;
}

// Skips without a gap by moving the read position to the start of the next track, which needs that
// track to be in the output buffer already. Any pending reopen or seek rules this out. A return of
// 0 means the output was left where it was.
int engine_local_skip_to_next() {
  bool jumped = false;
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    EngineCore& c = g_core;
    check_track_started();
    if (c.next.loaded && c.nextInOutput && c.trackStarted && !c.reopenCurrent && !c.reopenNext && !c.seekPending &&
        (c.state == ENGINE_STATE_PLAYING || c.state == ENGINE_STATE_PAUSED)) {
      sink_lock();
      SinkState* s = sink_state();
      RingBuffer* ring = sink_ring();
      if (s->boundary && ring->base) {
        // The distance wraps at the end of the ring: with the boundary at 100, the read position
        // at 900 and a size of 1000 it is -800 + 1000 = 200 bytes.
        uint64_t ahead = s->boundary >= ring->read ? static_cast<uint64_t>(s->boundary - ring->read)
                                                   : static_cast<uint64_t>(s->boundary - ring->read) + ring->size;
        // A boundary beyond the filled part can't be reached by reading ahead, so the jump is not
        // made.
        if (ahead <= ring_used_bytes(ring)) {
          ring_advance_read(ring, ahead);
          jumped = true;
        }
      }
      sink_unlock();
      if (jumped)
        ENG_LOG(2, "skip to the queued next track (already in the output buffer): %s",
                url_for_log(c.next.effectiveUri).c_str());
    }
  }
  if (jumped) request_done();
  return jumped ? 1 : 0;
}

// value holds the position in its low part and the two option flags above it. The result is 0 on
// success, -2 without a playing or paused track, -4 when the target is not in the buffer and the
// caller allowed nothing else, or the code of engine_seek_reopen.
int engine_local_seek(uint32_t value) {
  int result;
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    EngineCore& c = g_core;
    check_track_started();
    if (!c.current.loaded || c.state == ENGINE_STATE_STOPPED) return -2;
    uint64_t target = value & kSeekPositionMask;
    uint64_t now = tick_ms();
    bool jumped = false;
    // The buffer is tried first because a jump inside it needs no new connection. kSeekDecodeAgain
    // rules this out, since the buffered audio was made with the old settings.
    if (!(value & kSeekDecodeAgain) && c.trackStarted && !c.reopenCurrent && !c.seekPending &&
        (c.state == ENGINE_STATE_PLAYING || c.state == ENGINE_STATE_PAUSED)) {
      sink_lock();
      jumped = buffered_seek_locked(target, now);
      sink_unlock();
    }
    if (jumped) {
      ENG_LOG(2, "seek to %u ms", static_cast<unsigned>(target));
      // While paused the reported position is this stored value, so without the update it would
      // still show the place before the seek.
      if (c.state == ENGINE_STATE_PAUSED) c.pausedPosition = target;
      engine_raise(ENGINE_EVENT_STATE);
      result = 0;
    } else if (value & kSeekOnlyInBuffer) {
      // Leaves before request_done because nothing was changed that the control thread or the
      // callback needs to hear about.
      return -4;
    } else {
      result = engine_seek_reopen(target);
      if (result != 0) return result;
    }
  }
  request_done();
  return result;
}

void engine_local_set_volume(int volume) {
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    // Values outside the range are limited and not refused: -5 becomes 0 and 130 becomes 100. Mute
    // is kept apart, so unmuting returns to this volume.
    g_core.volume = static_cast<uint32_t>(std::clamp(volume, 0, 100));
    engine_apply_gain();
  }
}

void engine_local_set_mute(bool mute) {
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    g_core.mute = mute;
    engine_apply_gain();
  }
}

void engine_local_get_status(EngineStatus* st) {
  *st = EngineStatus{};
  std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
  EngineCore& c = g_core;
  check_track_started();
  engine_snapshot_sink();
  uint64_t now = tick_ms();
  st->state = c.state;
  st->error = c.error;
  // The position is held at the largest 32-bit value instead of wrapping to a small one.
  st->positionMs = static_cast<uint32_t>(std::min<uint64_t>(engine_position_ms(now), UINT32_MAX));
  st->durationMs = current_duration_ms();
  // The format fields stay 0 until the track has really begun, because before that the sink may
  // still hold the format of earlier audio.
  if (c.trackStarted) {
    st->sampleRate = c.sink.rate;
    st->bits = out_valid_bits();
    st->sourceBits = c.sink.bits;
    st->dop = c.sink.dop;
    st->dsdRate = c.sink.dsdRate;
    st->sampleBits = out_container_bits();
    st->upsFromRate = c.sink.upsFromRate;
    st->upsFromBits = c.sink.upsFromBits;
    st->upsWord = c.sink.upsWord;
    st->upsOrder = c.sink.upsOrder;
    st->upsFloor = c.sink.upsFloor;
    st->trackEq = c.sink.trackEq;
  }
  if (c.state != ENGINE_STATE_STOPPED && c.current.loaded) engine_status_set_codec(*st, c.current.codecName);
  st->volume = c.volume;
  st->mute = c.mute ? 1 : 0;
  st->nextQueued = c.next.loaded ? 1 : 0;
  st->deviceCapsKnown = out_caps_known() ? 1 : 0;
  st->eqActive = eq_active() ? 1 : 0;
  st->eqLimited = eq_limited_count();
  UpsamplerStatus ups{};
  dec_upsampler_status(&ups);
  st->upsLimited = ups.limited;
  st->upsMaxRate = ups.maxRate;
  st->upsSpeedKhz = ups.speedKhz;
  std::copy(std::begin(ups.speedLo), std::end(ups.speedLo), st->upsSpeedLo);
  std::copy(std::begin(ups.speedHi), std::end(ups.speedHi), st->upsSpeedHi);
  st->streaming = (c.current.loaded && c.current.streaming) ? 1 : 0;
}

void engine_local_get_uri(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
  copy_text(buffer, size, g_core.current.loaded ? g_core.current.uri : "");
}

// Returns -1 when no EQ is configured, 0 when the switch is done and 1 when it will be heard from
// the next track on. The EQ is part of decoding, so audio already in the buffer has to be decoded
// again from the current position.
int engine_local_set_eq(bool on) {
  if (on && !eq_configured()) return -1;
  if (eq_is_on() == on) return 0;
  eq_set_on(on);
  EngineStatus st;
  engine_local_get_status(&st);
  const char* word = on ? "on" : "off";
  bool active = st.state == ENGINE_STATE_PLAYING || st.state == ENGINE_STATE_PAUSED;
  bool dsd = st.dop || strcmp(st.codec, "DSD") == 0;
  if (active && !dsd) {
    // The mask keeps a very large position from spilling into the flag bits. kSeekDecodeAgain
    // makes the seek reopen the track even though the position is still in the buffer.
    int r = engine_local_seek((st.positionMs & kSeekPositionMask) | kSeekDecodeAgain);
    if (r == 0) {
      ENG_LOG(2, "EQ switched %s - decoding again from %u ms", word, st.positionMs);
      return 0;
    }
    ENG_LOG(2, "EQ switched %s - this track can't be decoded again (seek %d): applies from the next track", word, r);
    return 1;
  }
  if (active)
    ENG_LOG(2, "EQ switched %s (this DSD track is never EQ'd)", word);
  else
    ENG_LOG(2, "EQ switched %s", word);
  return 0;
}

// Returns 0 when the settings are in force and 1 when they wait for the next track. Without active
// playback, or with DSD, they are applied at once; otherwise they go in together with a new
// decode, so that the change falls on one place in the audio.
int engine_local_apply_live(const EngineSettings& settings) {
  EngineStatus st;
  engine_local_get_status(&st);
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    // Keeps the values the running engine was started with, so the stored settings go on
    // describing what is really in use.
    EngineSettings kept = g_core.settings;
    g_core.settings = settings;
    // These take a new engine child.
    g_core.settings.device = kept.device;
    g_core.settings.probeFile = kept.probeFile;
    g_core.settings.upsamplerFile = kept.upsamplerFile;
  }
  bool active = st.state == ENGINE_STATE_PLAYING || st.state == ENGINE_STATE_PAUSED;
  bool dsd = st.dop || strcmp(st.codec, "DSD") == 0;
  if (!active || dsd) {
    {
      std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
      apply_live_now(g_core.settings);
    }
    engine_wake();
    return 0;
  }
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    // Set before the seek, because reopening the track is what takes the settings over and clears
    // the flag. If it is still set afterwards, the reopen did not happen, and it stays set for the
    // next track.
    g_core.applyLivePending = true;
  }
  int r = engine_local_seek((st.positionMs & kSeekPositionMask) | kSeekDecodeAgain);
  bool still_pending;
  {
    std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
    still_pending = g_core.applyLivePending;
  }
  engine_wake();
  if (still_pending) {
    ENG_LOG(2, "this track can't be decoded again (seek %d): the new settings apply from the next track", r);
    return 1;
  }
  ENG_LOG(2, "decoding again from %u ms with the new settings", st.positionMs);
  return 0;
}

void engine_local_list_devices(bool full) { engine_backend().listDevices(full); }

void engine_wake() { g_core.wake.set(); }

namespace {

bool sink_decoder_running() { return dec_running(); }
bool sink_decoder_waits() { return dec_waiting_for_room(); }
void sink_room_available() { dec_room_available(); }
void sink_decoder_wake() { dec_wake(); }

const SinkLinks kEngineSinkLinks = {sink_decoder_running, sink_decoder_waits, sink_room_available,
                                    sink_decoder_wake, engine_wake};

// The sink reaches the decode thread and this control thread through these;
// bound before main, so every use of the sink in this process finds them.
struct BindSinkLinks {
  // kEngineSinkLinks is a constant table of function addresses, so it is ready when this
  // constructor runs.
  BindSinkLinks() { sink_set_default_links(&kEngineSinkLinks); }
} g_bind_sink_links;

}  // namespace

// Ends the control thread first, then the output, and clears the pipeline last. It returns at once
// when the thread was never started or has already been joined or detached. The buffers are left
// for engine_local_release_memory.
void engine_local_shutdown() {
  EngineCore& c = g_core;
  if (!c.control.joinable()) return;
  ENG_LOG(2, "shutdown: started");
  // Cleared before the wake, so that a waiting control thread finds it false when it wakes up.
  c.running = false;
  engine_wake();
  // The engine lock is not held during this wait, since the control thread may need it to finish.
  g_control_ended = c.controlEnded.wait(engine_limits().threadEndMs);
  if (g_control_ended) {
    c.control.join();
  } else {
    ENG_LOG(1, "shutdown: the controller thread did not end within 15 s");
    // Detaching gives up the thread without waiting any longer. A std::thread that is still
    // joinable when it is destroyed would end the whole process.
    c.control.detach();
  }
  uint64_t t0 = tick_ms();
  g_backend_stopped = engine_backend().stop(c.backend) == 1;
  ENG_LOG(2, "shutdown: DAC closed in %u ms", static_cast<unsigned>(tick_ms() - t0));
  std::lock_guard<std::recursive_mutex> hold(g_engine_lock);
  engine_reset_pipeline();
}

// Belongs after engine_local_shutdown, which sets the two flags read below. The decoder ends
// before the stream reader, because it reads from Buffer1, which is freed with the reader.
void engine_local_release_memory() {
  uint64_t started = tick_ms();
  uint64_t t0 = started;
  bool decoder_ended = engine_dec().shutdown();
  if (decoder_ended)
    ENG_LOG(2, "shutdown: decoder ended in %u ms", static_cast<unsigned>(tick_ms() - t0));
  else
    ENG_LOG(1, "shutdown: the decode thread did not end within 15 s");
  t0 = tick_ms();
  if (net_shutdown())
    ENG_LOG(2, "shutdown: stream reader ended, Buffer1 freed in %u ms", static_cast<unsigned>(tick_ms() - t0));
  else
    ENG_LOG(1, "shutdown: the stream thread did not end within 15 s - Buffer1 left for the system to free");
  // All three users of the output buffers must have ended. If one may still be running, the memory
  // is kept, because freeing it could crash that thread while the process exits.
  if (decoder_ended && g_control_ended && g_backend_stopped) {
    t0 = tick_ms();
    sink_free();
    ENG_LOG(2, "shutdown: Buffer2 + Buffer3 freed in %u ms", static_cast<unsigned>(tick_ms() - t0));
  } else {
    ENG_LOG(1, "shutdown: a thread still uses Buffer2 - Buffer2 + Buffer3 left for the system to free");
  }
  ENG_LOG(2, "shutdown: done in %u ms, the engine exits", static_cast<unsigned>(tick_ms() - started));
}
