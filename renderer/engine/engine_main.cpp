/*
 * Turns saved settings into a running audio engine and drives it over two pipes until it is told
 * to stop. engine_child_run claims the standard handles, sizes the buffers against free RAM,
 * flattens Config into one EngineSettings record, starts the engine and sends a start report;
 * engine_request_loop then takes one message at a time, calls the matching handler and answers it
 * before reading the next. The reply pipe is process-wide state, so engine_send_set_pipe has to
 * come before anything is sent. Engine and process calls go through function pointers, which lets
 * tests run the same path with fakes.
 */
#include "renderer/engine/engine_main.h"
#include "renderer/engine/engine_selftest.h"
#include "renderer/engine/eq_selftest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/cpu_layout.h"
#include "common/log.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "renderer/engine/engine_control.h"
#include "renderer/foundation/config.h"
#include "renderer/foundation/settings_file.h"

namespace {

// Stand in for a setting below 1. Together they need 2 x 512 + 1024 = 2048 MB.
constexpr int kDefaultStreamMb = 512;
constexpr int kDefaultOutputMb = 1024;
// A reduction stops here, but a buffer set smaller than this keeps its own size instead of
// growing.
constexpr uint32_t kMinBufferMb = 32;

// A negative setting becomes 0; a plain cast would turn -1 into 4294967295.
uint32_t u32_of(int v) { return v < 0 ? 0u : static_cast<uint32_t>(v); }
uint32_t flag_of(bool v) { return v ? 1u : 0u; }

// Shared by the start record and the live record, so a new upsampler field added here reaches
// both.
void fill_upsampler(const Config& c, EngineSettings& s) {
  s.upsample = flag_of(c.upsample);
  s.upsampleGainDb = c.upsampleGain;
  s.upsampleRatio = u32_of(c.upsampleRatio);
  s.upsampleMaxRate = u32_of(c.upsampleMaxRate);
  s.upsampleUpTo = u32_of(c.upsampleUpTo);
  s.upsampleBits = u32_of(c.upsampleBits);
  s.upsamplePace = u32_of(c.upsamplePace);
}

// Shared by the start record, the live record and the EQ self-test. Bands are filled in even when
// the EQ is off, because the on flag travels separately.
void fill_eq(const Config& c, EqSettings& eq) {
  eq.on = flag_of(c.eqEnabled);
  eq_channel_flatten(c.eqLeft, &eq.left);
  // Linked channels: the left channel's settings serve both.
  eq_channel_flatten(c.eqChannels ? c.eqRight : c.eqLeft, &eq.right);
  eq.preampDb = c.eqPreamp;
}

// Made once per process; the engine may keep pointers into them.
const std::string& cache_path(const std::string& settings_path, const char* name, std::string& slot) {
  // Only the first call builds the path; later calls return the same string whatever settings_path
  // they pass.
  if (slot.empty()) slot = platform::path_join(platform::path_parent(settings_path), name);
  return slot;
}

// The encoded status follows the result word 0 in one reply.
void reply_status(const EngineRequestHandlers& h) {
  EngineStatus s;
  h.get_status(&s);
  engine_reply(0, engine_status_encode(s));
}

void reply_uri(const EngineRequestHandlers& h) {
  // Zeroed, so a handler that writes nothing yields an empty string; the size passed on includes
  // room for the terminator.
  char buf[kEngineUriMax + 1] = {};
  h.get_uri(buf, sizeof buf);
  std::string p;
  payload_put_string(p, buf);
  engine_reply(0, p);
}

// Negative results cross the pipe in two's complement: -3 arrives as 0xFFFFFFFD.
uint32_t result_of(int r) { return static_cast<uint32_t>(r); }

// std::_Exit runs no static destructors or atexit handlers and need not flush streams, hence the
// flush before it.
void exit_now(int code) {
  fflush(stderr);
  std::_Exit(code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

void eq_channel_flatten(const EqChannel& channel, ChannelEq* out) {
  *out = ChannelEq{};
  for (const auto& [number, band] : channel.bands) {  // ascending band number
    // Bands switched off take no slot, so entries stay dense: bands 1, 3 and 20 on with 2 off
    // become entries 0, 1 and 2.
    if (number < 1 || number > 20 || !band.enabled) continue;
    if (out->count >= 20) break;
    ChannelEqBand& e = out->bands[out->count++];
    e.type = u32_of(band.type);
    e.freq = band.freq;
    e.gainDb = band.gain;
    e.q = band.q;
  }
  out->subsonicOn = flag_of(channel.subsonicOn);
  out->subsonicHz = channel.subsonicHz;
  out->subsonicSlope = u32_of(channel.subsonicSlope);
}

// The stream size counts twice because the history buffer is made equally large. With 8192 MB
// total and 3000 free, the reserve is 2098 and 902 is usable; 2048 needed gives a factor of about
// 0.44, so 512 / 1024 shrink to 225 / 451.
EngineBufferPlan engine_buffer_plan(int stream_buf_mb, int output_buf_mb, const platform::MemoryFigures& memory) {
  EngineBufferPlan p;
  uint64_t stream = stream_buf_mb < 1 ? kDefaultStreamMb : static_cast<uint64_t>(stream_buf_mb);
  uint64_t output = output_buf_mb < 1 ? kDefaultOutputMb : static_cast<uint64_t>(output_buf_mb);
  uint64_t needed = 2 * stream + output;
  if (memory.ok) {
    p.totalMb = memory.total_bytes >> 20;
    p.freeMb = memory.available_bytes >> 20;
    // The larger figure raises the reserve: 16384 installed with 8000 total reserves 4146 MB, so
    // 4000 MB free leaves nothing usable.
    p.ramMb = std::max(memory.installed_bytes >> 20, p.totalMb);
    p.reserveMb = p.ramMb / 4 + 50;
    // Compared first because the values are unsigned and the difference would wrap below zero.
    p.usableMb = p.freeMb > p.reserveMb ? p.freeMb - p.reserveMb : 0;
  }
  if (p.totalMb != 0 && needed > p.usableMb) {
    // needed is at least 3 here, since each size is at least 1, so the division is defined.
    double factor = static_cast<double>(p.usableMb) / static_cast<double>(needed);
    // Rounding down keeps the sum within usableMb unless a minimum lifts a size. With 50 MB usable
    // for 512 / 1024, the scaled 12 and 25 both rise to 32.
    stream = std::max(static_cast<uint64_t>(std::floor(static_cast<double>(stream) * factor)),
                      std::min<uint64_t>(stream, kMinBufferMb));
    output = std::max(static_cast<uint64_t>(std::floor(static_cast<double>(output) * factor)),
                      std::min<uint64_t>(output, kMinBufferMb));
    p.reduced = true;
    // Checked again after the minimums: 2 x 32 + 32 = 96 exceeds the 50 MB of that example.
    p.stillShort = 2 * stream + output > p.usableMb;
  }
  // needed still holds the sizes before reduction. Two int settings near their maximum can push it
  // past 32 bits, so it is clamped rather than cut.
  p.neededMb = static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX));
  p.streamMb = static_cast<uint32_t>(std::min<uint64_t>(stream, UINT32_MAX));
  p.outputMb = static_cast<uint32_t>(std::min<uint64_t>(output, UINT32_MAX));
  return p;
}

EngineStartBody engine_start_body(const EngineBufferPlan& p) {
  auto mb = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };
  EngineStartBody b;
  b.totalMb = mb(p.totalMb);
  b.freeMb = mb(p.freeMb);
  b.usableMb = mb(p.usableMb);
  b.neededMb = p.neededMb;
  b.streamMb = p.streamMb;
  b.outputMb = p.outputMb;
  b.flags = (p.reduced ? kStartFlagReduced : 0) | (p.stillShort ? kStartFlagStillShort : 0);
  return b;
}

// Result -2 gets the text that names the planned total, from the sizes in use: 2 x 225 + 451 = 901
// MB. Other results get the general text.
std::string engine_start_failure_text(int init_result, const EngineBufferPlan& plan) {
  if (init_result == -2) return engine_buffers_failed_text(2 * plan.streamMb + plan.outputMb);
  return kEngineStartFailedText;
}

EngineSettings engine_settings_from_config(const Config& c, const EngineBufferPlan& plan, bool pin_cores) {
  // Static so the paths outlive both this call and the returned record.
  static std::string probe_file, upsampler_file;
  EngineSettings s;
  s.device = c.outputDevice;
  s.latencyMs = u32_of(c.latencyMs);
  s.maxBitDepth = u32_of(c.maxBitDepth);
  s.bitDepthMode = flag_of(c.bitDepthMode);
  s.idleTimeoutSec = u32_of(c.idleTimeoutSec);
  s.maxSampleRate = u32_of(c.maxSampleRate);
  s.autoDownsample = flag_of(c.autoDownsample);
  s.enableDoP = flag_of(c.dsd);
  s.streamMb = plan.streamMb;
  s.outputMb = plan.outputMb;
  // This is the second stream-sized share that engine_buffer_plan counted.
  s.historyMb = plan.streamMb;
  // Without a log file the configured level is ignored and -1 is passed.
  s.logLevel = c.logFile.empty() ? -1 : c.engineLogLevel;
  s.tlsVerify = flag_of(c.tlsVerify);
  s.pinCores = flag_of(pin_cores);
  s.probeFile = cache_path(c.settingsPath, "OrvikRenderer.probe", probe_file);
  s.upsamplerFile = cache_path(c.settingsPath, "OrvikRenderer.upsampler", upsampler_file);
  s.streamingDelaySec = u32_of(c.streamingBufferSec);
  fill_eq(c, s.eq);
  fill_upsampler(c, s);
  return s;
}

// Fields not set here keep their defaults and say nothing about the running engine; an empty
// device is not a request to change it.
EngineSettings engine_live_settings_from_config(const Config& c) {
  EngineSettings s;
  s.idleTimeoutSec = u32_of(c.idleTimeoutSec);
  s.tlsVerify = flag_of(c.tlsVerify);
  s.streamingDelaySec = u32_of(c.streamingBufferSec);
  fill_eq(c, s.eq);
  fill_upsampler(c, s);
  return s;
}

// ---------------------------------------------------------------------------
// Request loop

EngineRequestHandlers engine_local_handlers() {
  // The struct has no default initialisers, so a handler added to it must also be assigned here or
  // its pointer is indeterminate.
  EngineRequestHandlers h;
  h.set_uri = engine_local_set_uri;
  h.set_next_uri = engine_local_set_next_uri;
  h.play = engine_local_play;
  h.pause = engine_local_pause;
  h.stop = engine_local_stop;
  h.play_next = engine_local_play_next;
  h.seek = engine_local_seek;
  h.set_volume = engine_local_set_volume;
  h.set_mute = engine_local_set_mute;
  h.get_status = engine_local_get_status;
  h.get_uri = engine_local_get_uri;
  h.shutdown = engine_local_shutdown;
  h.release_memory = engine_local_release_memory;
  h.skip_to_next = engine_local_skip_to_next;
  h.set_eq = engine_local_set_eq;
  h.apply_live = engine_local_apply_live;
  return h;
}

// Each request gets exactly one reply, in request order, so the sender can pair them by position.
EngineLoopEnd engine_request_loop(int request_fd, const EngineRequestHandlers& h, const std::string& settings_path) {
  EngineMessage m;
  while (engine_message_read(request_fd, &m)) {
    // A payload too short for a number reads as 0: an empty seek goes to 0 and an empty EQ request
    // switches it off.
    PayloadReader r(m.payload);
    switch (m.kind) {
      case ENGINE_SET_URI:
      case ENGINE_SET_NEXT_URI: {
        EngineTrack t = engine_track_decode(m.payload);
        (m.kind == ENGINE_SET_URI ? h.set_uri : h.set_next_uri)(t.uri.c_str(), t.contentType.c_str(), t.durationMs);
        engine_reply(0);
        break;
      }
      case ENGINE_PLAY: engine_reply(result_of(h.play())); break;
      case ENGINE_PAUSE: engine_reply(result_of(h.pause())); break;
      case ENGINE_STOP: engine_reply(result_of(h.stop())); break;
      case ENGINE_PLAY_NEXT: engine_reply(result_of(h.play_next())); break;
      case ENGINE_SEEK: engine_reply(result_of(h.seek(payload_get_u32(r)))); break;
      case ENGINE_SET_VOLUME:
        h.set_volume(static_cast<int32_t>(payload_get_u32(r)));  // negative counts as 0 there
        engine_reply(0);
        break;
      case ENGINE_SET_MUTE:
        h.set_mute(payload_get_u32(r) != 0);
        engine_reply(0);
        break;
      case ENGINE_GET_STATUS: reply_status(h); break;
      case ENGINE_GET_URI: reply_uri(h); break;
      case ENGINE_SHUTDOWN:
        h.shutdown();
        engine_reply(0);  // after the DAC is closed, before the memory is freed
        return EngineLoopEnd::shutdown_request;
      case ENGINE_SKIP_TO_NEXT: engine_reply(result_of(h.skip_to_next())); break;
      case ENGINE_SET_EQ: engine_reply(result_of(h.set_eq(payload_get_u32(r) != 0))); break;
      case ENGINE_APPLY_LIVE: {
        // The request carries no settings; the file is the source. Only its live part is passed
        // on, so a device changed there has no effect here.
        Config fresh = config_load_file(settings_path);
        engine_reply(result_of(h.apply_live(engine_live_settings_from_config(fresh))));
        break;
      }
      // Unknown kinds are answered too, otherwise a sender waiting for its reply would be stuck.
      default: engine_reply(kEngineUnknownKindResult); break;
    }
  }
  return EngineLoopEnd::pipe_ended;
}

// ---------------------------------------------------------------------------
// The child

EngineChildDeps engine_child_real_deps() {
  EngineChildDeps d;
  d.init = engine_local_init;
  d.handlers = engine_local_handlers();
  d.memory = platform::memory_figures;
  d.exit_process = exit_now;
  return d;
}

// Returns 2 or 1 for the early failures; a successful run leaves through deps.exit_process.
int engine_child_run(const Config& config, const EngineChildDeps& deps) {
  // 1-2. The request pipe is standard input; the reply pipe is a private
  // duplicate of standard output, which then points at the null device so that
  // nothing printed can reach the pipe.
  if (!platform::fd_is_open(0) || !platform::fd_is_open(1)) return 2;
  // Must precede the redirect, which would otherwise drop the last handle to the reply pipe.
  int reply_fd = platform::fd_duplicate(1);
  if (reply_fd < 0) return 2;
  fflush(stdout);
  platform::fd_redirect_to_null(1);
  // Unbuffered, so log lines get out even if the process ends abruptly.
  setvbuf(stderr, nullptr, _IONBF, 0);
  // Writing to a pipe whose reader has gone then fails with an error instead of killing the
  // process.
  platform::ignore_broken_pipe_signal();
  // Needed before deps.init, which may already send events from inside the call.
  engine_send_set_pipe(reply_fd);
  const bool logging = !config.logFile.empty();

  // 3-4. Buffer sizes after the RAM check.
  EngineBufferPlan plan = engine_buffer_plan(config.streamBufMb, config.outputBufMb, deps.memory());
  if (logging) {
    ENGINE_LOG("RAM: %llu MB installed, %llu MB free; the buffers may use %llu MB (%llu MB kept free)",
               static_cast<unsigned long long>(plan.ramMb), static_cast<unsigned long long>(plan.freeMb),
               static_cast<unsigned long long>(plan.usableMb), static_cast<unsigned long long>(plan.reserveMb));
    if (plan.reduced)
      ENGINE_LOG("WARNING: buffers reduced to %u / %u / %u MB (set: %d / %d / %d MB) - not enough free RAM%s",
                 plan.streamMb, plan.outputMb, plan.streamMb, config.streamBufMb, config.outputBufMb,
                 config.streamBufMb,
                 plan.stillShort ? "; even the minimum sizes leave less than a quarter of the RAM free" : "");
  }

  // 5-6.
  const CpuLayout& layout = cpu_layout_get();
  // Decided before placement, so the record keeps pinCores set even if placing the process fails.
  bool pin = config.pinCores && layout.pinning_possible;
  EngineSettings settings = engine_settings_from_config(config, plan, pin);
  if (logging) ENGINE_LOG("network streams: auto-pause on; Delay streaming playback %d s", config.streamingBufferSec);

  // 7. A failed placement only costs the log line.
  if (pin) {
    std::string error;
    bool placed = cpu_place_process(layout.engine, error);
    if (logging) {
      if (placed) {
        char cores[160];
        cpu_role_describe(layout.engine, cores, sizeof cores);
        ENGINE_LOG("audio engine placed on %s", cores);
      } else {
        ENGINE_LOG("audio engine not placed on a core: %s", error.empty() ? "unknown" : error.c_str());
      }
    }
  }

  // 8-11.
  EngineStartBody body = engine_start_body(plan);
  int r = deps.init(settings, engine_send_event, nullptr);
  // Neither shutdown nor release_memory is called after a failed start.
  if (r != 0) {
    engine_send(ENGINE_START_FAILED, engine_start_failed_encode(body, engine_start_failure_text(r, plan)));
    fflush(stderr);
    return 1;
  }
  engine_send(ENGINE_STARTED, engine_start_body_encode(body));

  EngineLoopEnd end = engine_request_loop(0, deps.handlers, config.settingsPath);
  if (end == EngineLoopEnd::pipe_ended) deps.handlers.shutdown();  // no reply: nobody listens
  // Reached after a shutdown on either path, so the engine has stopped before its memory goes.
  deps.handlers.release_memory();
  fflush(stderr);
  deps.exit_process(0);
  return 0;
}

int engine_main(const Config& config) { return engine_child_run(config, engine_child_real_deps()); }

// ---------------------------------------------------------------------------
// One-shot entries

int engine_list_devices_main(bool full) {
  engine_local_list_devices(full);
  fflush(stdout);
  return 0;
}

int eq_selftest_main(const Config& config) {
  EqSettings eq{};
  // The same flattening as for a real start, so the test sees the EQ as the engine would.
  fill_eq(config, eq);
  return eq_selftest(&eq);
}

int engine_selftest_main(const std::string& source, int rate, int container, bool dop, int seek, int upsample,
                         int ratio) {
  return engine_selftest(source, rate, container, dop, seek, upsample, ratio);
}
