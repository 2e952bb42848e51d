/*
 * Tests the engine child from its pure steps up to a whole process. The first tests compare buffer
 * plans, failure texts, flattened EQ channels and settings records by value. The loop tests
 * replace the engine with f_* functions that record into g_calls, write their requests into a pipe
 * before the loop starts and read the replies after it returns, so a single thread is enough. The
 * last group forks, because engine_child_run redirects standard handles and ends its process, and
 * judges the result by exit code, reply pipe and log pipe. g_calls is shared, so each loop test
 * clears it first.
 */
#include "renderer/engine/engine_main.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "renderer/foundation/config.h"
#include "renderer/foundation/settings_file.h"

namespace {

constexpr uint64_t MB = 1ull << 20;

// Leaving out installed_mb makes it equal to the total, so the reserve then follows from total_mb
// alone.
platform::MemoryFigures memory(uint64_t total_mb, uint64_t free_mb, uint64_t installed_mb = 0) {
  platform::MemoryFigures m;
  m.ok = true;
  m.total_bytes = total_mb * MB;
  m.available_bytes = free_mb * MB;
  m.installed_bytes = (installed_mb ? installed_mb : total_mb) * MB;
  return m;
}

// Each row gives the sizes as set and the memory figures, then what the plan and the start
// report's flags must show.
TEST(EngineBufferPlan, RamCheck) {
  struct Case {
    const char* name;
    int stream_set, output_set;
    platform::MemoryFigures mem;
    uint32_t needed, stream, output;
    uint64_t usable;
    uint32_t flags;
  };
  // The reserve is a quarter of the RAM plus 50: 32768 MB gives 8242 and 8192 MB gives 2098, so
  // 2148 free leaves 50. In the small stream row, 2 x 16 + 1024 = 1056 is needed; the factor 50 /
  // 1056 takes the output to 48, while the stream stays at 16 because the minimum never exceeds
  // the set size. 2 x 16 + 48 = 80 is still more than 50.
  const Case cases[] = {
      {"unset sizes, no memory figures", 0, 0, platform::MemoryFigures{}, 2048, 512, 1024, 0, 0},
      {"enough memory", 512, 1024, memory(32768, 20000), 2048, 512, 1024, 20000 - 8242, 0},
      {"reduced by the factor", 512, 1024, memory(8192, 3000), 2048, 225, 451, 902, kStartFlagReduced},
      {"minimums apply", 512, 1024, memory(8192, 2148), 2048, 32, 32, 50,
       kStartFlagReduced | kStartFlagStillShort},
      {"a small stream buffer stays", 16, 1024, memory(8192, 2148), 1056, 16, 48, 50,
       kStartFlagReduced | kStartFlagStillShort},
      {"less free than the reserve", 512, 1024, memory(8192, 1000), 2048, 32, 32, 0,
       kStartFlagReduced | kStartFlagStillShort},
      {"installed memory counts for the reserve", 512, 1024, memory(8000, 4000, 16384), 2048, 32, 32, 0,
       kStartFlagReduced | kStartFlagStillShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineBufferPlan p = engine_buffer_plan(c.stream_set, c.output_set, c.mem);
    EXPECT_EQ(p.neededMb, c.needed);
    EXPECT_EQ(p.streamMb, c.stream);
    EXPECT_EQ(p.outputMb, c.output);
    EXPECT_EQ(p.usableMb, c.usable);
    EngineStartBody b = engine_start_body(p);
    EXPECT_EQ(b.flags, c.flags);
    EXPECT_EQ(b.neededMb, c.needed);  // the sizes as set, before any reduction
  }
  // Checks ramMb and reserveMb, which the table leaves out and the start report does not carry.
  EngineBufferPlan p = engine_buffer_plan(512, 1024, memory(8192, 3000));
  EXPECT_EQ(p.reserveMb, 2098u);
  EXPECT_EQ(p.ramMb, 8192u);
  EXPECT_EQ(engine_buffer_plan(512, 1024, memory(8000, 4000, 16384)).reserveMb, 16384u / 4 + 50);
}

TEST(EngineStartFailure, Texts) {
  // The plan is reduced to 225 / 451, so the text must name 2 x 225 + 451 = 901 MB and not the
  // 2048 MB that were set.
  EngineBufferPlan p = engine_buffer_plan(512, 1024, memory(8192, 3000));
  EXPECT_EQ(engine_start_failure_text(-2, p),
            "The audio buffers (901 MB) could not be allocated: not enough free RAM. Make the stream and output "
            "buffers smaller, or close other programs, then save.");
  EXPECT_EQ(engine_start_failure_text(-1, p), "The audio engine could not start - see the log.");
}

// The last argument is the band's on switch; bands are on unless a test says otherwise.
EqBand band(int type, double freq, double gain, double q, bool on = true) { return EqBand{type, freq, gain, q, on}; }

// Bands are inserted from high to low with number 2 switched off, so the expected order 1, 3, 20
// shows both the sorting and the skipping.
TEST(EqChannelFlatten, OnlyBandsSwitchedOnInOrder) {
  EqChannel ch;
  ch.bands[20] = band(2, 12000, -3, 0.7);
  ch.bands[3] = band(1, 100, 4, 1.5);
  ch.bands[2] = band(0, 500, 2, 2, false);
  ch.bands[1] = band(0, 60, -6, 0.5);
  ch.subsonicOn = true;
  ch.subsonicHz = 15;
  ch.subsonicSlope = 36;
  ChannelEq out;
  out.bands[5].gainDb = 99;  // stale values are cleared
  eq_channel_flatten(ch, &out);
  ASSERT_EQ(out.count, 3u);
  EXPECT_EQ(out.bands[0].freq, 60);
  EXPECT_EQ(out.bands[0].gainDb, -6);
  EXPECT_EQ(out.bands[1].type, 1u);
  EXPECT_EQ(out.bands[1].q, 1.5);
  EXPECT_EQ(out.bands[2].freq, 12000);
  // The first entry past count must be blank, not left over from band 2.
  EXPECT_EQ(out.bands[3].freq, 0);
  EXPECT_EQ(out.bands[5].gainDb, 0);
  EXPECT_EQ(out.subsonicOn, 1u);
  EXPECT_EQ(out.subsonicHz, 15);
  EXPECT_EQ(out.subsonicSlope, 36u);

  // Flattening into the same record again must drop the three earlier bands. The slope of 24 is
  // EqChannel's own default, which is copied even while the filter is off.
  EqChannel empty;
  eq_channel_flatten(empty, &out);
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(out.subsonicOn, 0u);
  EXPECT_EQ(out.subsonicSlope, 24u);
}

// The right channel differs from the left in band count and frequency, which makes linked and
// separate channels distinguishable. logFile and eqChannels keep their defaults, so the first
// record has no log level and linked channels.
Config sample_config() {
  Config c;
  c.settingsPath = "/data/Orvik Renderer/OrvikRenderer.ini";
  c.outputDevice = "wdmks:USB DAC";
  c.latencyMs = 40;
  c.maxBitDepth = 24;
  c.bitDepthMode = false;
  c.idleTimeoutSec = 7;
  c.maxSampleRate = 192000;
  c.autoDownsample = true;
  c.dsd = true;
  c.engineLogLevel = 2;
  c.tlsVerify = false;
  c.streamingBufferSec = 5;
  c.eqEnabled = true;
  c.eqPreamp = -4.5;
  c.eqLeft.bands[1] = band(0, 100, 2, 1);
  c.eqRight.bands[1] = band(0, 200, 3, 1);
  c.eqRight.bands[2] = band(0, 300, 3, 1);
  c.upsample = true;
  c.upsampleGain = -1.5;
  c.upsampleRatio = 8;
  c.upsampleMaxRate = 384000;
  c.upsampleUpTo = 96000;
  c.upsampleBits = 32;
  c.upsamplePace = 0;
  return c;
}

TEST(EngineSettingsFromConfig, StartRecord) {
  Config c = sample_config();
  // Reduced to 225 / 451, so the record must take its buffer sizes from the plan and not from the
  // settings.
  EngineBufferPlan plan = engine_buffer_plan(512, 1024, memory(8192, 3000));
  EngineSettings s = engine_settings_from_config(c, plan, true);
  EXPECT_EQ(s.device, "wdmks:USB DAC");
  EXPECT_EQ(s.latencyMs, 40u);
  EXPECT_EQ(s.maxBitDepth, 24u);
  EXPECT_EQ(s.bitDepthMode, 0u);
  EXPECT_EQ(s.idleTimeoutSec, 7u);
  EXPECT_EQ(s.maxSampleRate, 192000u);
  EXPECT_EQ(s.autoDownsample, 1u);
  EXPECT_EQ(s.enableDoP, 1u);
  EXPECT_EQ(s.streamMb, 225u);
  EXPECT_EQ(s.outputMb, 451u);
  EXPECT_EQ(s.historyMb, 225u);
  EXPECT_EQ(s.logLevel, -1);  // no log file: no engine log lines
  EXPECT_EQ(s.tlsVerify, 0u);
  EXPECT_EQ(s.pinCores, 1u);
  // Both paths are fixed by the first engine_settings_from_config call in the process. A test that
  // called it earlier with another settingsPath would break these two checks; the forked children
  // do so only in their own copy of memory.
  EXPECT_EQ(s.probeFile, "/data/Orvik Renderer/OrvikRenderer.probe");
  EXPECT_EQ(s.upsamplerFile, "/data/Orvik Renderer/OrvikRenderer.upsampler");
  EXPECT_EQ(s.streamingDelaySec, 5u);
  EXPECT_EQ(s.eq.on, 1u);
  EXPECT_EQ(s.eq.preampDb, -4.5);
  EXPECT_EQ(s.eq.left.count, 1u);
  EXPECT_EQ(s.eq.right.count, 1u);  // linked: the left channel again
  EXPECT_EQ(s.eq.right.bands[0].freq, 100);
  EXPECT_EQ(s.upsample, 1u);
  EXPECT_EQ(s.upsampleGainDb, -1.5);
  EXPECT_EQ(s.upsampleRatio, 8u);
  EXPECT_EQ(s.upsampleMaxRate, 384000u);
  EXPECT_EQ(s.upsampleUpTo, 96000u);
  EXPECT_EQ(s.upsampleBits, 32u);
  EXPECT_EQ(s.upsamplePace, 0u);

  // The second record flips the three choices: a log file lets level 2 through, separate channels
  // bring the right channel's own bands, and pinning is off.
  c.logFile = "/tmp/x.log";
  c.eqChannels = true;
  s = engine_settings_from_config(c, plan, false);
  EXPECT_EQ(s.logLevel, 2);
  EXPECT_EQ(s.pinCores, 0u);
  EXPECT_EQ(s.eq.right.count, 2u);
  EXPECT_EQ(s.eq.right.bands[1].freq, 300);
}

TEST(EngineSettingsFromConfig, LivePartOnly) {
  Config c = sample_config();
  // Switching the EQ off must clear only the flag; the left channel's band still travels in the
  // record.
  c.eqEnabled = false;
  EngineSettings s = engine_live_settings_from_config(c);
  EXPECT_EQ(s.eq.on, 0u);
  EXPECT_EQ(s.eq.left.count, 1u);
  EXPECT_EQ(s.idleTimeoutSec, 7u);
  EXPECT_EQ(s.streamingDelaySec, 5u);
  EXPECT_EQ(s.upsampleRatio, 8u);
  EXPECT_EQ(s.device, "");  // device, buffers, log level and paths need a new child
  EXPECT_EQ(s.latencyMs, 0u);
  EXPECT_EQ(s.streamMb, 0u);
  // The untouched default, unlike the -1 that a start record gets without a log file.
  EXPECT_EQ(s.logLevel, 0);
  EXPECT_EQ(s.probeFile, "");
}

// ---- a fake engine control that records every call ----

std::vector<std::string> g_calls;
// Holds the settings of the latest apply_live call for checks after the loop.
EngineSettings g_live;

void f_set_uri(const char* u, const char* t, uint32_t d) {
  g_calls.push_back("set_uri " + std::string(u) + "|" + t + "|" + std::to_string(d));
}
void f_set_next(const char* u, const char* t, uint32_t d) {
  g_calls.push_back("set_next " + std::string(u) + "|" + t + "|" + std::to_string(d));
}
// The -1 must come back as 0xFFFFFFFF. In the forked tests the printed line also checks that
// standard output no longer leads to the reply pipe.
int f_play() {
  g_calls.push_back("play");
  printf("stray output\n");  // must never reach the reply pipe
  // Forces the text out at once; left in the buffer it might never be written, and the check would
  // prove nothing.
  fflush(stdout);
  return -1;
}
// The comma operator records the call first and then yields the value after it as the result.
int f_pause() { return g_calls.push_back("pause"), 0; }
int f_stop() { return g_calls.push_back("stop"), 0; }
int f_play_next() { return g_calls.push_back("play_next"), 1; }
// Returns a negative other than -1, so its reply differs from the one for an unknown kind.
int f_seek(uint32_t w) { return g_calls.push_back("seek " + std::to_string(w)), -3; }
void f_volume(int v) { g_calls.push_back("volume " + std::to_string(v)); }
void f_mute(bool m) { g_calls.push_back(std::string("mute ") + (m ? "on" : "off")); }
// Not recorded in g_calls; the position and codec in the reply show that it ran.
void f_status(EngineStatus* s) {
  *s = EngineStatus{};
  s->state = 2;
  s->positionMs = 4321;
  engine_status_set_codec(*s, "FLAC");
}
void f_uri(char* b, size_t n) { snprintf(b, n, "%s", "http://h/now.flac"); }
// Also writes to stderr, because a forked child's g_calls never gets back to the parent; the log
// pipe is where the order of shutdown and release can be seen.
void f_shutdown() {
  g_calls.push_back("shutdown");
  fprintf(stderr, "shutdown called\n");
}
void f_release() {
  g_calls.push_back("release");
  fprintf(stderr, "memory released\n");
}
int f_skip() { return g_calls.push_back("skip"), 0; }
int f_eq(bool on) { return g_calls.push_back(std::string("eq ") + (on ? "on" : "off")), 1; }
int f_live(const EngineSettings& s) {
  g_live = s;
  g_calls.push_back("apply_live");
  return 0;
}

// The order must match the fields of EngineRequestHandlers. Several share a signature, such as
// f_set_uri and f_set_next, so the compiler would not notice a swap.
EngineRequestHandlers fake_handlers() {
  return EngineRequestHandlers{f_set_uri, f_set_next, f_play, f_pause, f_stop,    f_play_next, f_seek, f_volume,
                               f_mute,    f_status,   f_uri,  f_shutdown, f_release, f_skip,   f_eq,   f_live};
}

// Uses the protocol's own writer, so expected replies have the same byte layout as real ones.
std::string u32le(uint32_t v) {
  std::string s;
  payload_put_u32(s, v);
  return s;
}

// One request pipe and one reply pipe for a loop run inside the test process. Creating it
// redirects the process-wide reply pipe, so only one may be in use at a time.
struct LoopPipes {
  platform::PipeEnds req, rep;
  LoopPipes() {
    platform::pipe_create(&req, 0, nullptr);
    // Replies stay in this pipe until the loop has returned, so they all have to fit.
    platform::pipe_create(&rep, 1 << 20, nullptr);
    engine_send_set_pipe(rep.write_fd);
  }
  ~LoopPipes() {
    // Reset before the close, so that no later send goes to a descriptor number that may by then
    // belong to something else.
    engine_send_set_pipe(-1);
    for (int* fd : {&req.read_fd, &req.write_fd, &rep.read_fd, &rep.write_fd}) platform::fd_close(fd);
  }
};

// Sends the table's requests in one go and compares replies and recorded calls in the same order.
TEST(EngineRequestLoop, EachKindReachesItsHandler) {
  char dir[] = "/tmp/orvik-engine-main-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string ini = std::string(dir) + "/OrvikRenderer.ini";
  Config file = sample_config();
  // The saved file differs from sample_config in EQ state and device, so the live record reveals
  // whether the file was read and which part of it was used.
  file.eqEnabled = false;
  file.outputDevice = "Another DAC";
  ASSERT_TRUE(config_save(file, ini));

  struct Case {
    const char* name;
    uint8_t kind;
    std::string payload;
    std::string call;  // what the fake recorded ("" none)
    uint32_t result;
  };
  // A track payload cut off after its length 3 and "uri" leaves the type empty and the duration 0.
  // The seek word passes with its top bit intact, and the volume word 0xFFFFFFFB is read as
  // signed, giving -5. Any non-zero word means on, so 7 mutes. Rows without a call expect the
  // unknown kind result.
  const Case cases[] = {
      {"track", ENGINE_SET_URI, engine_track_encode("http://h/a.flac", "audio/flac", 1234),
       "set_uri http://h/a.flac|audio/flac|1234", 0},
      {"track with the URI only", ENGINE_SET_URI, u32le(3) + "uri", "set_uri uri||0", 0},
      {"next track", ENGINE_SET_NEXT_URI, engine_track_encode("http://h/b.flac", "", 0), "set_next http://h/b.flac||0",
       0},
      {"empty next track", ENGINE_SET_NEXT_URI, "", "set_next ||0", 0},
      {"play", ENGINE_PLAY, "", "play", 0xFFFFFFFFu},
      {"pause", ENGINE_PAUSE, "", "pause", 0},
      {"stop", ENGINE_STOP, "", "stop", 0},
      {"play next", ENGINE_PLAY_NEXT, "", "play_next", 1},
      {"seek", ENGINE_SEEK, u32le(0x80000000u | 5000), "seek " + std::to_string(0x80000000u | 5000), 0xFFFFFFFDu},
      {"seek with an empty payload seeks to 0", ENGINE_SEEK, "", "seek 0", 0xFFFFFFFDu},
      {"volume", ENGINE_SET_VOLUME, u32le(0xFFFFFFFBu), "volume -5", 0},
      {"mute", ENGINE_SET_MUTE, u32le(7), "mute on", 0},
      {"mute with a short payload", ENGINE_SET_MUTE, "\x01\x02", "mute off", 0},
      {"skip", ENGINE_SKIP_TO_NEXT, "", "skip", 0},
      {"EQ on", ENGINE_SET_EQ, u32le(2), "eq on", 1},
      {"EQ with an empty payload switches it off", ENGINE_SET_EQ, "", "eq off", 1},
      {"live settings", ENGINE_APPLY_LIVE, "", "apply_live", 0},
      {"kind 0", 0, "", "", 0xFFFFFFFFu},
      {"kind 13", 13, "", "", 0xFFFFFFFFu},
      {"kind 17", 17, "xyz", "", 0xFFFFFFFFu},
  };
  LoopPipes p;
  for (const Case& c : cases) ASSERT_TRUE(engine_message_write(p.req.write_fd, c.kind, c.payload));
  // Kept out of the table because these two replies carry data after the result word.
  ASSERT_TRUE(engine_message_write(p.req.write_fd, ENGINE_GET_STATUS, ""));
  ASSERT_TRUE(engine_message_write(p.req.write_fd, ENGINE_GET_URI, ""));
  // With the write end closed, the loop reads the queued requests and then meets the end of the
  // pipe; left open, it would wait forever.
  platform::fd_close(&p.req.write_fd);
  g_calls.clear();
  EXPECT_EQ(engine_request_loop(p.req.read_fd, fake_handlers(), ini), EngineLoopEnd::pipe_ended);

  std::vector<std::string> expected_calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.call.empty()) expected_calls.push_back(c.call);
    EngineMessage m;
    ASSERT_TRUE(engine_message_read(p.rep.read_fd, &m));
    ASSERT_EQ(m.kind, ENGINE_REPLY);
    EXPECT_EQ(m.payload, u32le(c.result));  // a result and no data
  }
  EXPECT_EQ(g_calls, expected_calls);
  EngineMessage m;
  ASSERT_TRUE(engine_message_read(p.rep.read_fd, &m));
  EngineStatus s;
  // The status starts behind the result word, which has to be skipped before decoding.
  ASSERT_TRUE(engine_status_decode(payload_after_u32(m.payload), &s));
  EXPECT_EQ(s.positionMs, 4321u);
  EXPECT_STREQ(s.codec, "FLAC");
  ASSERT_TRUE(engine_message_read(p.rep.read_fd, &m));
  // Result 0, then the text's length of 17, then its bytes without a terminator.
  EXPECT_EQ(m.payload, u32le(0) + u32le(17) + "http://h/now.flac");

  // Kind 16 re-read the file: its EQ is off now; its other device has no effect.
  EXPECT_EQ(g_live.eq.on, 0u);
  EXPECT_EQ(g_live.device, "");
  EXPECT_EQ(g_live.idleTimeoutSec, 7u);
  std::filesystem::remove_all(dir);
}

// The write end stays open and a further request is queued, so the loop can only return here
// because of the shutdown request itself.
TEST(EngineRequestLoop, ShutdownAnswersAfterTheEngineStopped) {
  LoopPipes p;
  ASSERT_TRUE(engine_message_write(p.req.write_fd, ENGINE_SHUTDOWN, ""));
  ASSERT_TRUE(engine_message_write(p.req.write_fd, ENGINE_PLAY, ""));  // never read
  g_calls.clear();
  EXPECT_EQ(engine_request_loop(p.req.read_fd, fake_handlers(), ""), EngineLoopEnd::shutdown_request);
  // No "play" means the queued request was left alone, and no "release" means the loop leaves
  // freeing memory to its caller.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"shutdown"}));
  EngineMessage m;
  ASSERT_TRUE(engine_message_read(p.rep.read_fd, &m));
  EXPECT_EQ(m.kind, ENGINE_REPLY);
  EXPECT_EQ(m.payload, u32le(0));
}

TEST(EngineRequestLoop, BrokenInputEndsTheLoop) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Explicit lengths are needed because the bytes contain zeros; built from the bare literal, the
  // cut header would be an empty string. The last row announces 8 bytes but only three follow its
  // header.
  const Case cases[] = {
      {"length above the limit", std::string("\x01\x00\x10\x00\x03", 5)},
      {"cut header", std::string("\x00\x00", 2)},
      {"cut payload", std::string("\x08\x00\x00\x00\x01", 5) + "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopPipes p;
    ASSERT_TRUE(platform::pipe_write_all(p.req.write_fd, c.bytes.data(), c.bytes.size()));
    platform::fd_close(&p.req.write_fd);
    g_calls.clear();
    // Malformed input ends the loop just like a closed pipe, without a reply or an error of its
    // own.
    EXPECT_EQ(engine_request_loop(p.req.read_fd, fake_handlers(), ""), EngineLoopEnd::pipe_ended);
    EXPECT_TRUE(g_calls.empty());
  }
}

// ---- the whole child in a forked process, with the fake engine ----

int g_init_result = 0;
// The event is sent before init returns, so it has to precede the start report in the pipe. The
// printed sizes show that the reduced plan, not the set sizes, reached the engine.
int f_init(const EngineSettings& s, EngineEventCallback cb, void* ctx) {
  cb(ENGINE_EVENT_FORMAT, ctx);  // an event may come before the start report
  fprintf(stderr, "init stream=%u output=%u\n", s.streamMb, s.outputMb);
  return g_init_result;
}
// Fixed figures make every forked run plan 225 / 451 MB on any machine.
platform::MemoryFigures f_memory() { return memory(8192, 3000); }
// Leaves without running the exit handlers and stream flushes that the child inherited from the
// test program.
void f_exit(int code) { _exit(code); }

struct ChildRun {
  // Stays -1 when the child was ended by a signal.
  int exit_code = -1;
  std::vector<EngineMessage> replies;  // everything on the reply pipe
  std::string log;                     // everything on the log pipe
};

// Runs engine_child_run in a child process with pipes as its standard handles;
// `requests` are written, then the request pipe is closed when close_input.
ChildRun run_child(const Config& cfg, int init_result, const std::vector<std::pair<uint8_t, std::string>>& requests,
                   bool close_stdin_first = false) {
  platform::PipeEnds req, rep, logp;
  platform::pipe_create(&req, 0, nullptr);
  platform::pipe_create(&rep, 1 << 20, nullptr);
  platform::pipe_create(&logp, 1 << 20, nullptr);
  // Text still buffered at the fork would exist in both processes, and the child's own flush of
  // stdout would put its copy into the reply pipe.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(req.read_fd, 0);
    dup2(rep.write_fd, 1);
    dup2(logp.write_fd, 2);
    // No exec here: close-on-exec does not help, the parent's ends must go by hand.
    for (int fd : {req.read_fd, req.write_fd, rep.read_fd, rep.write_fd, logp.read_fd, logp.write_fd}) close(fd);
    // Leaves descriptor 0 closed, which engine_child_run must notice before it does anything else.
    if (close_stdin_first) close(0);
    g_init_result = init_result;
    EngineChildDeps deps{f_init, fake_handlers(), f_memory, f_exit};
    // Carries the codes 1 and 2 of the early returns; a successful run has already left through
    // f_exit.
    _exit(engine_child_run(cfg, deps));
  }
  // The parent has to drop its copies of the write ends, or its reads below would never see the
  // end of the reply and log pipes.
  platform::fd_close(&req.read_fd);
  platform::fd_close(&rep.write_fd);
  platform::fd_close(&logp.write_fd);
  for (auto& [kind, payload] : requests) engine_message_write(req.write_fd, kind, payload);
  // Lets the child's loop end once it has read the requests; without this, runs that send no
  // shutdown would hang.
  platform::fd_close(&req.write_fd);
  ChildRun run;
  EngineMessage m;
  while (engine_message_read(rep.read_fd, &m)) run.replies.push_back(m);
  // The log is read only after the reply pipe has ended, so until then everything the child logs
  // must fit in its pipe.
  char buf[4096];
  long n;
  while ((n = platform::pipe_read_some(logp.read_fd, buf, sizeof buf)) > 0) run.log.append(buf, size_t(n));
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  platform::fd_close(&rep.read_fd);
  platform::fd_close(&logp.read_fd);
  return run;
}

// No pinning, so the outcome does not depend on the machine's cores. The log file name only has to
// be non-empty to turn the log lines on; the test reads them from stderr.
Config child_config() {
  Config c;
  c.pinCores = false;
  c.logFile = "/tmp/engine.log";
  return c;
}

TEST(EngineChild, StartsServesAndEndsAtTheEndOfItsPipe) {
  ChildRun run = run_child(child_config(), 0, {{ENGINE_PLAY, ""}});
  EXPECT_EQ(run.exit_code, 0);
  // The event from f_init, the start report and the answer to play; the shutdown at the end of the
  // pipe adds none.
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[0].kind, ENGINE_EVENT);
  EXPECT_EQ(run.replies[1].kind, ENGINE_STARTED);
  EngineStartReport r = engine_start_report_decode(run.replies[1].kind, run.replies[1].payload);
  EXPECT_TRUE(r.received);
  EXPECT_EQ(r.totalMb, 8192u);
  EXPECT_EQ(r.freeMb, 3000u);
  EXPECT_EQ(r.usableMb, 902u);
  EXPECT_EQ(r.neededMb, 2048u);
  EXPECT_EQ(r.streamMb, 225u);
  EXPECT_EQ(r.outputMb, 451u);
  EXPECT_TRUE(r.reduced);
  EXPECT_FALSE(r.stillShort);
  EXPECT_EQ(run.replies[2].kind, ENGINE_REPLY);  // the stray print went to the null device
  EXPECT_EQ(run.replies[2].payload, u32le(0xFFFFFFFFu));

  // Log lines: time stamp, function and line, then the text.
  std::regex stamped(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] engine_child_run:\d+ RAM: 8192 MB installed, )"
                     R"(3000 MB free; the buffers may use 902 MB \(2098 MB kept free\)\n)");
  EXPECT_TRUE(std::regex_search(run.log, stamped)) << run.log;
  EXPECT_NE(run.log.find("WARNING: buffers reduced to 225 / 451 / 225 MB (set: 512 / 1024 / 512 MB) - not "
                         "enough free RAM\n"),
            std::string::npos);
  // The 3 seconds are Config's default, as child_config does not set the delay.
  EXPECT_NE(run.log.find("network streams: auto-pause on; Delay streaming playback 3 s\n"), std::string::npos);
  EXPECT_NE(run.log.find("init stream=225 output=451\n"), std::string::npos);
  // At the end of the pipe: shut down (no reply), then free the memory.
  size_t shut = run.log.find("shutdown called"), released = run.log.find("memory released");
  // Both must be found before their positions are compared, since a missing text gives npos, the
  // largest value.
  ASSERT_NE(shut, std::string::npos);
  ASSERT_NE(released, std::string::npos);
  EXPECT_LT(shut, released);
}

TEST(EngineChild, ShutdownRequestIsAnsweredThenTheProcessEnds) {
  ChildRun run = run_child(child_config(), 0, {{ENGINE_SHUTDOWN, ""}, {ENGINE_PLAY, ""}});
  EXPECT_EQ(run.exit_code, 0);
  // The event, the start report and the shutdown's answer; the play request behind it gets none.
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[2].kind, ENGINE_REPLY);
  EXPECT_EQ(run.replies[2].payload, u32le(0));
  // Memory is released after a requested shutdown as well, not only at the end of the pipe.
  EXPECT_NE(run.log.find("memory released"), std::string::npos);
}

TEST(EngineChild, FailedStartReportsAndExitsWithOne) {
  struct Case {
    int init_result;
    const char* reason;
  };
  const Case cases[] = {
      {-2, "The audio buffers (901 MB) could not be allocated: not enough free RAM. Make the stream and output "
           "buffers smaller, or close other programs, then save."},
      {-1, "The audio engine could not start - see the log."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init_result);
    ChildRun run = run_child(child_config(), c.init_result, {{ENGINE_PLAY, ""}});
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_EQ(run.replies.size(), 2u);  // the event, then the report; no request is served
    EXPECT_EQ(run.replies[1].kind, ENGINE_START_FAILED);
    EngineStartReport r = engine_start_report_decode(run.replies[1].kind, run.replies[1].payload);
    EXPECT_FALSE(r.ready);
    EXPECT_EQ(r.failureText, c.reason);
    // An engine that never started must not be shut down.
    EXPECT_EQ(run.log.find("shutdown called"), std::string::npos);
  }
}

// The child gives up before the reply pipe is set, so the parent gets the exit code and no start
// report.
TEST(EngineChild, UnusableStandardHandlesGiveTwo) {
  ChildRun run = run_child(child_config(), 0, {}, true);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(run.replies.empty());
}

// Only the child's own log lines depend on the log file; the fakes still write to stderr, which is
// why the checks look for particular texts and not for an empty log.
TEST(EngineChild, NoLogFileWritesNoLines) {
  Config c = child_config();
  c.logFile.clear();
  ChildRun run = run_child(c, 0, {});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.log.find("RAM:"), std::string::npos);
  EXPECT_EQ(run.log.find("network streams"), std::string::npos);
}

}  // namespace
