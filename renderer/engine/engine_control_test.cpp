#include "renderer/engine/engine_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "renderer/engine/decoder.h"
#include "renderer/engine/decoder_choice.h"
#include "renderer/engine/engine_control_core.h"
#include "renderer/engine/engine_control_url.h"
#include "renderer/engine/engine_test_support.h"
#include "renderer/engine/stream_reader.h"
#include "renderer/output/output.h"
#include "renderer/output/sink.h"

namespace {

using engine_test::body_of;
using engine_test::Conn;
using engine_test::LogCapture;
using engine_test::ScriptServer;
using engine_test::TempDir;
using engine_test::wait_until;

// ---- fakes -------------------------------------------------------------------

// A decoder framework whose run state the test moves.
struct FakeDecoder {
  std::atomic<uint32_t> runState{DEC_IDLE};
  std::atomic<int> selects{0};
  std::atomic<int> stops{0};
  std::atomic<char> selected{0};
  std::atomic<bool> decodedSomething{true};
  bool pcmPresent = false;
  PcmSeekInfo pcm = {};
  std::string lastUrl;
};
FakeDecoder* g_fake = nullptr;

const EngineDecoderOps kFakeDecoderOps = {
    [](int) {},
    [](char letter, const DecoderParams* params) {
      g_fake->selected = letter;
      g_fake->lastUrl = params && params->url ? params->url : "";
      ++g_fake->selects;
      g_fake->runState = DEC_SELECTED;
    },
    [](char letter) { return dec_registered(letter); },
    [] {
      ++g_fake->stops;
      g_fake->runState = DEC_IDLE;
    },
    [] {},
    [] { return true; },
    [] { return g_fake->runState.load(); },
    [] {
      uint32_t one = DEC_SELECTED;
      return g_fake->runState.compare_exchange_strong(one, DEC_RUNNING);
    },
    [](bool* something) {
      uint32_t r = g_fake->runState.load();
      if (r != DEC_FINISHED && r != DEC_FAILED) return uint32_t{0};
      g_fake->runState = DEC_IDLE;
      *something = g_fake->decodedSomething.load();
      return r;
    },
    [] { return !g_fake->decodedSomething.load(); },
    [](char letter, TrackSlot* slot) {
      if (letter != 'p' || !g_fake->pcmPresent) return false;
      slot->pcm = g_fake->pcm;
      return true;
    },
    []() -> const char* { return nullptr; },
};

std::atomic<int> g_backend_starts{0};
const EngineBackendOps kFakeBackendOps = {
    [](uint8_t, int, const OutputStartParams* params) {
      ++g_backend_starts;
      sink_reset_state();
      ring_init(sink_ring(), params->ringBytes);
      ring_set_history(sink_ring(), 1 << 16);
      sink_state()->state = SINK_CLOSED;
      sink_state()->gainLeft = sink_state()->gainRight = 65536;
      return 1;
    },
    [](uint8_t) { return 1; },
    out_choose_backend,
    [](bool) {},
};

std::atomic<uint32_t> g_events{0};
void record_events(uint32_t bits, void*) { g_events |= bits; }

// A WAV head and some bytes, enough for the decoder choice.
std::string wav_bytes(size_t n) {
  std::string b("RIFF\x24\x00\x10\x00WAVEfmt ", 16);
  b.append(std::string("\x10\x00\x00\x00\x01\x00\x02\x00\x44\xAC\x00\x00\x10\xB1\x02\x00\x04\x00\x10\x00", 20));
  b += "data";
  b.append(std::string("\x00\x00\x10\x00", 4));
  b += body_of(n > b.size() ? n - b.size() : 0);
  return b;
}

std::string answer(const std::string& status_line, const std::string& headers, const std::string& body) {
  return status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- fixture -----------------------------------------------------------------

class EngineControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ProgramData", data_.path().c_str(), 1);
    g_fake = &fake_;
    g_events = 0;
    engine_set_ops(&kFakeDecoderOps, &kFakeBackendOps);
    EngineTimeLimits limits;
    limits.headMs = 300;
    limits.firstBytesMs = 300;
    engine_set_time_limits(limits);
    dec_init(0);  // the real registry (its thread stays idle)
    net_set_tls_verify(false);
    ASSERT_EQ(net_init(2, 1 << 20), 1);
    sink_reset_state();
    ring_init(sink_ring(), 1 << 16);
    ring_set_history(sink_ring(), 1 << 14);
    sink_state()->state = SINK_IDLE;
    sink_state()->idleTimeoutMs = 3000;
    out_set_caps_known(1);
    settings_.logLevel = 1;  // engine level 2
    settings_.streamMb = 1;
    settings_.outputMb = 1;
    settings_.historyMb = 1;
    settings_.idleTimeoutSec = 3;
    engine_core_setup(settings_, record_events, nullptr);
  }

  void TearDown() override {
    engine_core_teardown();
    net_shutdown();
    ring_free(sink_ring());
    sink_reset_state();
    dec_shutdown();
    engine_set_ops(nullptr, nullptr);
    engine_set_time_limits(EngineTimeLimits{});
    out_set_caps_known(0);
    g_fake = nullptr;
  }

  EngineCore& core() { return engine_core(); }
  uint32_t state() {
    std::lock_guard<std::recursive_mutex> hold(engine_lock());
    return core().state;
  }

  // Runs control passes until the condition holds (the reader works meanwhile).
  template <typename Pred>
  bool pump_until(Pred pred, int ms = 3000) {
    return wait_until(
        [&] {
          engine_control_pass();
          std::lock_guard<std::recursive_mutex> hold(engine_lock());
          return pred();
        },
        std::chrono::milliseconds(ms));
  }

  // What the render thread does when the first frame of a stream is read.
  void sink_reports_track_start(uint32_t rate = 44100) {
    sink_lock();
    SinkState* s = sink_state();
    s->trackStarted = 1;
    s->state = SINK_RUNNING;
    s->current.rate = rate;
    s->current.sourceBits = 16;
    s->trackStartTick = tick_ms();
    sink_unlock();
  }

  void put_frames(uint64_t frames) {
    std::string zeros(frames * 8, '\0');
    sink_lock();
    ring_write_bytes(sink_ring(), zeros.data(), zeros.size());
    sink_unlock();
  }

  // Plays the current track up to the decoder run (phase 3, decoder running).
  void play_to_decoder() {
    ASSERT_EQ(engine_local_play(), 0);
    ASSERT_TRUE(pump_until([&] { return core().decoderStarted; })) << log_.text();
  }

  TempDir data_;
  LogCapture log_;
  FakeDecoder fake_;
  EngineSettings settings_;
};

// ---- requests on the track slots -------------------------------------------------

TEST_F(EngineControlTest, SetCurrentFillsTheSlotAndKeepsTheStateStopped) {
  engine_local_set_uri("http://192.168.1.5:9400/media/a.flac", "audio/flac", 185000);
  EXPECT_TRUE(core().current.loaded);
  EXPECT_STREQ(core().current.effectiveUri, "http://192.168.1.5:9400/media/a.flac");
  EXPECT_STREQ(core().current.contentType, "audio/flac");
  EXPECT_EQ(state(), ENGINE_STATE_STOPPED);
  EXPECT_FALSE(core().reopenCurrent);
  char uri[16];
  engine_local_get_uri(uri, sizeof uri);
  EXPECT_STREQ(uri, "http://192.168.");
  engine_local_set_uri("", "", 0);
  EXPECT_FALSE(core().current.loaded);
  engine_local_get_uri(uri, sizeof uri);
  EXPECT_STREQ(uri, "");
}

TEST_F(EngineControlTest, LongUriAndContentTypeAreCut) {
  std::string uri = "http://h/" + std::string(3000, 'u');
  std::string type(300, 't');
  engine_local_set_uri(uri.c_str(), type.c_str(), 0);
  EXPECT_EQ(strlen(core().current.uri), 2047u);
  EXPECT_EQ(strlen(core().current.contentType), 127u);
  char back[4096];
  engine_local_get_uri(back, sizeof back);
  EXPECT_EQ(std::string(back), uri.substr(0, 2047));
}

TEST_F(EngineControlTest, StateTransitionsOfTheRequests) {
  EXPECT_EQ(engine_local_play(), -1);  // nothing loaded
  EXPECT_EQ(engine_local_pause(), -1);
  engine_local_set_uri("http://10.0.0.2/a.flac", "", 0);
  out_set_caps_known(0);
  EXPECT_EQ(engine_local_play(), -1);  // capabilities unknown
  out_set_caps_known(1);
  g_events = 0;
  EXPECT_EQ(engine_local_play(), 0);
  EXPECT_EQ(state(), ENGINE_STATE_STARTING);
  EXPECT_TRUE(core().reopenCurrent);
  EXPECT_EQ(g_events.load() & ENGINE_EVENT_STATE, ENGINE_EVENT_STATE);
  // Set current while starting: the new track starts at once.
  engine_local_set_uri("http://10.0.0.2/b.flac", "", 0);
  EXPECT_EQ(state(), ENGINE_STATE_STARTING);
  EXPECT_TRUE(core().reopenCurrent);
  EXPECT_EQ(engine_local_pause(), 0);
  EXPECT_EQ(state(), ENGINE_STATE_PAUSED);
  EXPECT_EQ(engine_local_pause(), 0);
  // Play while paused before the track started goes back to starting.
  sink_state()->state = SINK_CLOSED;
  EXPECT_EQ(engine_local_play(), 0);
  EXPECT_EQ(state(), ENGINE_STATE_STARTING);
  EXPECT_EQ(sink_state()->state, SINK_RUNNING);
  EXPECT_TRUE(log_.contains("sink leaves the closed state (resume -> 2): render thread woken"));
  // Set current while paused stops.
  engine_local_pause();
  engine_local_set_uri("http://10.0.0.2/c.flac", "", 0);
  EXPECT_EQ(state(), ENGINE_STATE_STOPPED);
  EXPECT_FALSE(core().reopenCurrent);
  // Stop clears an error.
  core().error = 1;
  g_events = 0;
  EXPECT_EQ(engine_local_stop(), 0);
  EXPECT_EQ(core().error, 0u);
  EXPECT_EQ(g_events.load(), ENGINE_EVENT_STATE);
}

TEST_F(EngineControlTest, PlayNextMakesTheQueuedTrackCurrent) {
  EXPECT_EQ(engine_local_play_next(), 0);
  engine_local_set_uri("http://10.0.0.2/a.flac", "", 0);
  engine_local_set_next_uri("http://10.0.0.2/b.flac", "audio/flac", 5000);
  EngineStatus st;
  engine_local_get_status(&st);
  EXPECT_EQ(st.nextQueued, 1u);
  EXPECT_EQ(engine_local_play_next(), 1);
  EXPECT_STREQ(core().current.uri, "http://10.0.0.2/b.flac");
  EXPECT_FALSE(core().next.loaded);
  EXPECT_EQ(state(), ENGINE_STATE_STARTING);
  engine_local_get_status(&st);
  EXPECT_EQ(st.nextQueued, 0u);
  EXPECT_EQ(st.durationMs, 5000u);
}

TEST_F(EngineControlTest, VolumeAndMuteSetTheSinkGain) {
  struct Case {
    int volume;
    bool mute;
    int32_t gain;
  };
  const Case cases[] = {{99, false, 61869}, {50, false, 3685}, {1, false, 219}, {0, false, 0},
                        {150, false, 65536}, {100, false, 65536}, {-5, false, 0}, {80, true, 0}};
  for (const Case& c : cases) {
    engine_local_set_mute(c.mute);
    engine_local_set_volume(c.volume);
    EXPECT_EQ(sink_state()->gainLeft, c.gain) << c.volume;
    EXPECT_EQ(sink_state()->gainRight, c.gain) << c.volume;
  }
  engine_local_set_mute(false);
  engine_local_set_volume(150);
  EngineStatus st;
  engine_local_get_status(&st);
  EXPECT_EQ(st.volume, 100u);
  EXPECT_EQ(st.mute, 0u);
}

TEST_F(EngineControlTest, StreamingFlagFollowsTheHost) {
  engine_local_set_uri("http://192.168.1.5:9400/a.flac", "", 0);
  EngineStatus st;
  engine_local_get_status(&st);
  EXPECT_EQ(st.streaming, 0u);
  engine_local_set_uri("https://93.184.216.34/stream/a.flac?token=x", "", 0);
  engine_local_get_status(&st);
  EXPECT_EQ(st.streaming, 1u);
  // A local relay of a streaming service counts by the host it relays.
  engine_local_set_uri("http://127.0.0.1:9000/proxy?u=https%3A%2F%2F93.184.216.34%2Fa.flac", "", 0);
  engine_local_get_status(&st);
  EXPECT_EQ(st.streaming, 1u);
}

TEST(EngineTrackUrl, HostRules) {
  struct Case {
    const char* url;
    const char* host;
    bool streaming;
  };
  const Case cases[] = {
      {"http://[fe80::1]:8080/x", "fe80::1", false},
      {"http://user:pw@[2001:db8::1]:80/x", "2001:db8::1", true},
      {"http://10.1.2.3:9400/x", "10.1.2.3", false},
      {"http://172.15.0.1/x", "172.15.0.1", true},
      {"http://172.16.0.1/x", "172.16.0.1", false},
      {"http://172.31.255.255/x", "172.31.255.255", false},
      {"http://172.32.0.1/x", "172.32.0.1", true},
      {"http://nas/x", "nas", false},
      {"http://music.local/x", "music.local", false},
      {"http://Music.Example.com/x", "music.example.com", true},
      {"file:///C:/a.flac", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(track_url_host(c.url), c.host) << c.url;
    EXPECT_EQ(track_is_streaming(c.url), c.streaming) << c.url;
  }
}

TEST_F(EngineControlTest, PositionArithmeticIsSixtyFourBit) {
  // Five hours at 384 kHz: 6.9e9 frames, more than 32 bits hold.
  core().state = ENGINE_STATE_PLAYING;
  core().trackStarted = true;
  core().seekBase = 0;
  uint64_t now = 100'000'000;
  core().sink.rate = 384000;
  core().sink.framesPlayed = uint64_t{384000} * 3600 * 5;
  core().sink.framesAtTrackStart = 0;
  core().sink.trackStartTick = now - 3600 * 6 * 1000ull;
  core().sink.lastUpdateTick = now;
  EXPECT_EQ(engine_position_ms(now), 18'000'000u);
  core().sink.lastUpdateTick = now - 200;
  EXPECT_EQ(engine_position_ms(now), 18'000'200u);
  core().sink.lastUpdateTick = now - 2000;
  EXPECT_EQ(engine_position_ms(now), 18'000'500u);  // carried on by at most 0.5 s
  core().state = ENGINE_STATE_PAUSED;
  core().pausedPosition = 1234;
  EXPECT_EQ(engine_position_ms(now), 1234u);
  core().state = ENGINE_STATE_STOPPED;
  EXPECT_EQ(engine_position_ms(now), 0u);
}

TEST_F(EngineControlTest, BufferedSeekJumpsBackWithSixtyFourBitFrames) {
  engine_local_set_uri("http://10.0.0.2/a.flac", "", 0);
  core().state = ENGINE_STATE_PLAYING;
  core().trackStarted = true;
  core().seekBase = 11'200'000;  // 3.1 hours in
  put_frames(2000);
  sink_lock();
  ring_advance_read(sink_ring(), 1000 * 8);  // 1000 frames played, 1000 ahead
  sink_state()->current.rate = 384000;
  sink_state()->framesPlayed = 1000;
  sink_unlock();
  // 1 ms after the seek base is 384 frames in: 616 frames back.
  EXPECT_EQ(engine_local_seek(11'200'001), 0);
  EXPECT_EQ(ring_used_bytes(sink_ring()), (1000u + 616u) * 8);
  EXPECT_EQ(core().seekBase, 11'200'001u);
  EXPECT_TRUE(log_.contains("seek to 11200001 ms"));
  // Outside the buffer with bit 31: -4, nothing changes.
  EXPECT_EQ(engine_local_seek(20'000'000u | kSeekOnlyInBuffer), -4);
  EXPECT_EQ(core().seekBase, 11'200'001u);
  // Stopped or nothing loaded: -2.
  engine_local_stop();
  EXPECT_EQ(engine_local_seek(1000), -2);
}

TEST_F(EngineControlTest, SkipToNextJumpsToTheBoundary) {
  engine_local_set_uri("http://10.0.0.2/a.flac", "", 0);
  engine_local_set_next_uri("http://10.0.0.2/b.flac", "", 0);
  EXPECT_EQ(engine_local_skip_to_next(), 0);  // nothing in the output yet
  core().state = ENGINE_STATE_PLAYING;
  core().trackStarted = true;
  core().nextInOutput = true;
  put_frames(100);
  sink_lock();
  sink_state()->boundary = sink_ring()->write;
  sink_unlock();
  put_frames(50);
  EXPECT_EQ(engine_local_skip_to_next(), 1);
  EXPECT_EQ(sink_ring()->read, sink_state()->boundary);
  EXPECT_EQ(ring_used_bytes(sink_ring()), 50u * 8);
}

TEST_F(EngineControlTest, EmptyNextWhileDecodingRollsTheOutputBack) {
  engine_local_set_uri("http://10.0.0.2/a.flac", "", 0);
  engine_local_set_next_uri("http://10.0.0.2/b.flac", "", 0);
  core().nextInOutput = true;
  put_frames(100);
  sink_lock();
  uint8_t* mark = sink_ring()->write;
  sink_state()->boundary = mark;
  sink_state()->pending.rate = 96000;
  sink_state()->current.rate = 44100;
  sink_unlock();
  put_frames(70);
  engine_local_set_next_uri("", "", 0);
  EXPECT_FALSE(core().next.loaded);
  EXPECT_FALSE(core().nextInOutput);
  EXPECT_EQ(sink_ring()->write, mark);
  EXPECT_EQ(sink_state()->boundary, nullptr);
  EXPECT_EQ(sink_state()->pending.rate, 44100u);
  EXPECT_EQ(ring_used_bytes(sink_ring()), 100u * 8);
}

// ---- the pipeline against a local server --------------------------------------------

TEST_F(EngineControlTest, TrackPlaysThroughThePipelineToItsEnd) {
  std::string body = wav_bytes(50000);
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send(answer("HTTP/1.1 200 OK", "Content-Type: audio/wav\r\n", body));
  });
  engine_local_set_uri(server.url("/music/track.wav?session=secret1").c_str(), "", 200000);
  play_to_decoder();
  EXPECT_EQ(fake_.selected.load(), 'p');
  EXPECT_EQ(fake_.lastUrl, server.url("/music/track.wav?session=secret1"));
  EXPECT_EQ(core().current.codecLetter, 'p');
  EXPECT_STREQ(core().current.codecName, "WAV");
  EXPECT_EQ(core().current.length, body.size());
  EXPECT_EQ(sink_state()->state, SINK_PREBUFFER);
  EXPECT_EQ(sink_state()->prebufferTenths, 5u);
  EXPECT_EQ(sink_state()->stillDownloading, 1);
  EXPECT_EQ(state(), ENGINE_STATE_STARTING);
  // The output reports the first frame: playing.
  g_events = 0;
  sink_reports_track_start();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_PLAYING; }));
  EXPECT_EQ(g_events.load() & ENGINE_EVENT_STATE, ENGINE_EVENT_STATE);
  EngineStatus st;
  engine_local_get_status(&st);
  EXPECT_EQ(st.sampleRate, 44100u);
  EXPECT_STREQ(st.codec, "WAV");
  // The decoder ends with audio; the PCM record gives the duration.
  put_frames(100);  // still playing
  fake_.pcmPresent = true;
  fake_.pcm = PcmSeekInfo{1, 44, 44100 * 4 * 10, 44100, 2, 2, 0, 0, 16};
  fake_.runState = DEC_FINISHED;
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded; }));
  engine_local_get_status(&st);
  EXPECT_EQ(st.durationMs, 10000u);
  // The output runs dry with nothing more coming: end of track, stopped.
  sink_lock();
  ring_reset(sink_ring());
  sink_unlock();
  g_events = 0;
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(g_events.load(), ENGINE_EVENT_STATE);
  EXPECT_EQ(core().error, 0u);
  EXPECT_EQ(sink_state()->state, SINK_IDLE);
  std::string text = log_.text();
  EXPECT_NE(text.find("content type 'audio/wav', data WAV -> decoder 'p'"), std::string::npos) << text;
  EXPECT_NE(text.find("end of track"), std::string::npos) << text;
  EXPECT_NE(text.find("stream: from the local network; started with"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret1"), std::string::npos) << text;
}

TEST_F(EngineControlTest, HttpErrorFailsTheTrack) {
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 404 Not Found", "", "gone")); });
  engine_local_set_uri(server.url("/missing.flac?auth=secret2").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  g_events = 0;
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_EQ(g_events.load() & ENGINE_EVENT_STATE, ENGINE_EVENT_STATE);
  std::string text = log_.text();
  EXPECT_NE(text.find("server answered 404"), std::string::npos) << text;
  EXPECT_NE(text.find("playback failed: HTTP error (" + server.url("/missing.flac") + ")"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret2"), std::string::npos) << text;
  // Play clears the error and starts again.
  EXPECT_EQ(engine_local_play(), 0);
  EXPECT_EQ(core().error, 0u);
}

TEST_F(EngineControlTest, RedirectsAreFollowedAndLoggedWithoutQuery) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    if (request.rfind("GET /start", 0) == 0)
      c.send("HTTP/1.1 302 Found\r\nLocation: /hop?token=secret3\r\nContent-Length: 0\r\n\r\n");
    else if (request.rfind("GET /hop", 0) == 0)
      c.send("HTTP/1.0 301 Moved\r\nLocation: http://127.0.0.1:" + std::to_string(server.port()) +
             "/final.wav?sig=secret4\r\n\r\n");
    else
      c.send(answer("HTTP/1.1 200 OK", "", body));
  });
  engine_local_set_uri(server.url("/start").c_str(), "", 0);
  play_to_decoder();
  EXPECT_EQ(std::string(core().current.effectiveUri), server.url("/final.wav?sig=secret4"));
  EXPECT_EQ(std::string(core().current.uri), server.url("/start"));
  EXPECT_EQ(core().current.codecLetter, 'p');
  EXPECT_EQ(server.requests().size(), 3u);
  std::string text = log_.text();
  EXPECT_NE(text.find("redirected to " + server.url("/hop") + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("redirected to " + server.url("/final.wav") + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(EngineControlTest, SixRedirectsAreNotFollowed) {
  ScriptServer server([&](Conn& c, const std::string&, int index) {
    c.send("HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(index + 1) + "\r\n\r\n");
  });
  engine_local_set_uri(server.url("/r0").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_EQ(server.requests().size(), 6u);  // the first and five redirects
  EXPECT_TRUE(log_.contains("playback failed: redirect not followed"));
}

TEST_F(EngineControlTest, ProtocolRelativeLocationIsNotFollowed) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send("HTTP/1.1 302 Found\r\nLocation: //other.example/x\r\n\r\n");
  });
  engine_local_set_uri(server.url("/a").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(log_.contains("playback failed: redirect not followed"));
}

TEST_F(EngineControlTest, SilentServerFailsWithNoResponse) {
  ScriptServer server([&](Conn&, const std::string&, int) { wait_until([&] { return server.stopping(); }); });
  engine_local_set_uri(server.url("/a.flac").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().connPhase == PHASE_HEAD; }));
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_TRUE(log_.contains("playback failed: no response from server"));
}

TEST_F(EngineControlTest, ServerThatClosesAtOnceFailsWithoutWaiting) {
  EngineTimeLimits long_limits;  // 15 s: the failure must not wait for it
  engine_set_time_limits(long_limits);
  ScriptServer server([&](Conn&, const std::string&, int) {});
  engine_local_set_uri(server.url("/a.flac").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }, 2000));
  EXPECT_TRUE(log_.contains("stream closed unexpectedly (code 2) after 0 bytes"));
  EXPECT_TRUE(log_.contains("playback failed: no response from server"));
}

TEST_F(EngineControlTest, HeadWithoutBodyFailsWithNoData) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: 100000\r\n\r\n");
    wait_until([&] { return server.stopping(); });
  });
  engine_local_set_uri(server.url("/a.flac").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_TRUE(log_.contains("playback failed: no data from server"));
}

TEST_F(EngineControlTest, TinyStreamStillGetsADecoderAtItsEnd) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send(answer("HTTP/1.0 200 OK", "Content-Type: audio/flac\r\n", "0123456789"));
  });
  engine_local_set_uri(server.url("/a").c_str(), "", 0);
  play_to_decoder();
  EXPECT_EQ(fake_.selected.load(), 'f');
  EXPECT_STREQ(core().current.codecName, "FLAC");
  EXPECT_TRUE(log_.contains("content type 'audio/flac', data not recognised -> decoder 'f'"));
}

TEST_F(EngineControlTest, DataThatContradictsTheHeadReopensWithTheDataDecoder) {
  std::string flac = "fLaC" + body_of(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send(answer("HTTP/1.1 200 OK", "Content-Type: audio/mpeg\r\n", flac));
  });
  engine_local_set_uri(server.url("/song").c_str(), "", 0);
  play_to_decoder();
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(core().current.decoderForced);
  EXPECT_EQ(fake_.selected.load(), 'f');
  EXPECT_EQ(core().current.codecLetter, 'f');
  EXPECT_TRUE(log_.contains("content type 'audio/mpeg' suggested 'm', but the data is FLAC - reopening with decoder 'f'"));
}

TEST_F(EngineControlTest, UnknownDataWithoutHintsIsAnUnsupportedFormat) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send(answer("HTTP/1.1 200 OK", "Content-Type: application/octet-stream\r\n", body_of(5000)));
  });
  engine_local_set_uri(server.url("/blob").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_TRUE(log_.contains("no decoder for content type 'application/octet-stream' (control point said '')"));
  EXPECT_TRUE(log_.contains("playback failed: unsupported format"));
}

TEST_F(EngineControlTest, DecoderThatDecodesNothingFailsTheTrack) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  play_to_decoder();
  fake_.decodedSomething = false;
  fake_.runState = DEC_FAILED;
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_TRUE(log_.contains("decoder reported an error"));
  EXPECT_TRUE(log_.contains("playback failed: nothing decoded"));
}

TEST_F(EngineControlTest, FailingNextTrackIsDroppedAndTheCurrentPlaysToItsEnd) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    if (request.rfind("GET /next", 0) == 0)
      c.send(answer("HTTP/1.1 500 Internal Server Error", "", "x"));
    else
      c.send(answer("HTTP/1.1 200 OK", "", body));
  });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  engine_local_set_next_uri(server.url("/next.wav").c_str(), "", 0);
  play_to_decoder();
  put_frames(1000);  // the current track's audio is still in the output
  sink_reports_track_start();
  fake_.runState = DEC_FINISHED;
  // Completely decoded: the next track is fetched at once (gapless) and fails.
  ASSERT_TRUE(pump_until([&] { return !core().next.loaded; }));
  EXPECT_TRUE(log_.contains("next track dropped: HTTP error (" + server.url("/next.wav") + ")"));
  EXPECT_EQ(core().state, ENGINE_STATE_PLAYING);
  EXPECT_EQ(core().error, 0u);
  // The current track plays out: stopped with event bit 1.
  sink_lock();
  ring_reset(sink_ring());
  sink_unlock();
  g_events = 0;
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(g_events.load(), ENGINE_EVENT_STATE);
  EXPECT_EQ(core().error, 0u);
}

// The server closes or stalls mid-file and the resume does not recover: what
// arrived plays, then the track ends in an error, and the queued next track is
// not started as if the first had played to its end.
TEST_F(EngineControlTest, AStreamCutShortEndsInAnError) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    if (request.find("Range:") != std::string::npos) return;  // the resume gets nothing
    if (request.rfind("GET /next", 0) == 0) {
      c.send(answer("HTTP/1.1 200 OK", "", body));
      return;
    }
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body);  // then closes
  });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  engine_local_set_next_uri(server.url("/next.wav").c_str(), "", 0);
  play_to_decoder();
  put_frames(1000);
  sink_reports_track_start();
  ASSERT_TRUE(pump_until([&] { return core().current.cutShort; })) << log_.text();
  EXPECT_EQ(core().state, ENGINE_STATE_PLAYING);  // what arrived still plays
  fake_.runState = DEC_FINISHED;
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded; }));
  sink_lock();
  ring_reset(sink_ring());
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_TRUE(core().next.loaded);  // not started: the control point decides
  std::string text = log_.text();
  EXPECT_NE(text.find("playback failed: the stream ended before the whole track arrived (" + server.url("/a.wav") +
                      ")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("GET /next"), std::string::npos);
  // A new start clears it.
  EXPECT_EQ(engine_local_play(), 0);
  EXPECT_EQ(core().error, 0u);
  EXPECT_TRUE(pump_until([&] { return !core().current.cutShort; }));
}

TEST_F(EngineControlTest, GaplessNextTrackAdvancesWhenTheOutputReachesIt) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  engine_local_set_next_uri(server.url("/b.wav?k=secret5").c_str(), "", 0);
  play_to_decoder();
  put_frames(1000);
  sink_reports_track_start();
  fake_.runState = DEC_FINISHED;
  // The next track is opened and its decoder started behind the current one.
  ASSERT_TRUE(pump_until([&] { return core().connOwner == CONN_NEXT && core().decoderStarted; }));
  EXPECT_TRUE(core().nextInOutput);
  EXPECT_EQ(core().state, ENGINE_STATE_PLAYING);
  // Its first frame reaches the output: it becomes the current track.
  g_events = 0;
  sink_reports_track_start();
  ASSERT_TRUE(pump_until([&] { return !core().next.loaded; }));
  EXPECT_EQ(std::string(core().current.uri), server.url("/b.wav?k=secret5"));
  EXPECT_EQ(core().connOwner, CONN_CURRENT);
  EXPECT_EQ(g_events.load() & ENGINE_EVENT_ADVANCED, ENGINE_EVENT_ADVANCED);
  std::string text = log_.text();
  EXPECT_NE(text.find("now playing queued next track: " + server.url("/b.wav") + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret5"), std::string::npos);
}

TEST_F(EngineControlTest, NextSetAfterTheEndStartsAfterEndOfTrack) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  play_to_decoder();
  put_frames(100);
  sink_reports_track_start();
  fake_.runState = DEC_FINISHED;
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded && core().state == ENGINE_STATE_PLAYING; }));
  // The output is already dry when the next track is queued: no gapless join.
  {
    std::lock_guard<std::recursive_mutex> hold(engine_lock());
    engine_local_set_next_uri(server.url("/b.wav").c_str(), "", 0);
    sink_lock();
    ring_reset(sink_ring());
    sink_unlock();
    g_events = 0;
    engine_control_pass();
  }
  EXPECT_EQ(g_events.load(), ENGINE_EVENT_STATE | ENGINE_EVENT_ADVANCED);
  EXPECT_EQ(std::string(core().current.uri), server.url("/b.wav"));
  EXPECT_EQ(core().state, ENGINE_STATE_STARTING);
  EXPECT_TRUE(log_.contains("end of track"));
}

TEST_F(EngineControlTest, UnpluggedDacFailsTheTrack) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  play_to_decoder();
  sink_reports_track_start();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_PLAYING; }));
  sink_lock();
  sink_state()->dacUnplugged = 1;
  sink_state()->state = SINK_CLOSED;
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_TRUE(log_.contains("playback failed: DAC unplugged"));
}

// The device takes the track's rate at no word length (22,050 Hz, say): the
// track fails while it is still starting, with the format in the log line.
TEST_F(EngineControlTest, AFormatTheDeviceRefusesFailsTheTrack) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav?k=secret9").c_str(), "", 0);
  play_to_decoder();
  EXPECT_EQ(core().state, ENGINE_STATE_STARTING);
  sink_lock();
  sink_state()->formatRefusedRate = 22050;
  sink_state()->formatRefusedBits = 16;
  sink_state()->state = SINK_CLOSED;
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_TRUE(log_.contains("playback failed: the output device does not take 22050 Hz, 16-bit, and no resampler "
                            "can bridge it (" +
                            server.url("/a.wav") + ")"))
      << log_.text();
  EXPECT_EQ(sink_state()->formatRefusedRate, 0u);
}

TEST_F(EngineControlTest, AutoPauseMovesBetweenPlayingAndStarting) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  play_to_decoder();
  put_frames(10);
  sink_reports_track_start();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_PLAYING; }));
  sink_lock();
  sink_state()->autoPauseBegan = 1;
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STARTING; }));
  EXPECT_TRUE(log_.contains("auto-pause: the buffer ran dry while the track was still downloading - playing again "
                            "once 5.0 s is buffered\n"));
  sink_lock();
  sink_state()->autoPauseOver = 1;
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_PLAYING; }));
  EXPECT_TRUE(log_.contains("auto-pause over after"));
}

TEST_F(EngineControlTest, IdleSinkIsClosedAfterTheIdleTimeout) {
  uint64_t now = tick_ms();
  sink_lock();
  sink_state()->state = SINK_IDLE;
  sink_state()->idleSince = now - 1000;
  sink_unlock();
  uint32_t wait = WakeEvent::kForever;
  {
    std::lock_guard<std::recursive_mutex> hold(engine_lock());
    step_output(now, NET_IDLE, false, DEC_IDLE, &wait);
  }
  EXPECT_EQ(sink_state()->state, SINK_IDLE);
  EXPECT_EQ(wait, 2001u);  // the pass after it closes the device on time
  wait = WakeEvent::kForever;
  {
    std::lock_guard<std::recursive_mutex> hold(engine_lock());
    step_output(now + 2001, NET_IDLE, false, DEC_IDLE, &wait);
  }
  EXPECT_EQ(sink_state()->state, SINK_CLOSED);
}

TEST_F(EngineControlTest, OutputFormatChangeRaisesEventFour) {
  sink_lock();
  sink_state()->opened.rate = 96000;
  sink_state()->opened.validBits = 24;
  sink_unlock();
  g_events = 0;
  engine_control_pass();
  EXPECT_EQ(g_events.load() & ENGINE_EVENT_FORMAT, ENGINE_EVENT_FORMAT);
  g_events = 0;
  engine_control_pass();
  EXPECT_EQ(g_events.load(), 0u);
}

TEST_F(EngineControlTest, StopDuringPlayResetsThePipeline) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  play_to_decoder();
  int stops = fake_.stops.load();
  EXPECT_EQ(engine_local_stop(), 0);
  EXPECT_EQ(core().connOwner, CONN_NONE);
  EXPECT_EQ(fake_.stops.load(), stops + 1);
  EXPECT_EQ(fake_.runState.load(), DEC_IDLE);
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    EXPECT_EQ(net_stream().state, NET_IDLE);
    EXPECT_EQ(ring_used_bytes(&Buffer1), 0u);
  }
  // Play starts the track again from its beginning.
  EXPECT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().decoderStarted; }));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(EngineControlTest, ApplyLiveWhileStoppedTakesEffectAtOnce) {
  EngineSettings live;
  live.idleTimeoutSec = 7;
  live.streamingDelaySec = 45;
  live.tlsVerify = 1;
  live.device = "another device";
  EXPECT_EQ(engine_local_apply_live(live), 0);
  EXPECT_EQ(sink_state()->idleTimeoutMs, 7000u);
  EXPECT_EQ(core().streamingDelaySec, 30u);
  EXPECT_EQ(core().settings.device, settings_.device);
  EXPECT_TRUE(log_.contains("settings applied without a restart (EQ, Orvik Upsampler, idle timeout 7 s, https "
                            "certificate check, Delay streaming playback 30 s)"));
  net_set_tls_verify(false);
}

// ---- the whole engine on its thread ----------------------------------------------------

TEST(EngineControlThread, StartsPlaysAndShutsDown) {
  TempDir data;
  setenv("ProgramData", data.path().c_str(), 1);
  LogCapture log;
  FakeDecoder fake;
  g_fake = &fake;
  engine_set_ops(&kFakeDecoderOps, &kFakeBackendOps);
  dec_init(0);
  EngineSettings settings;
  settings.logLevel = 1;
  settings.streamMb = 1;
  settings.outputMb = 1;
  settings.historyMb = 1;
  settings.idleTimeoutSec = 3;
  g_events = 0;
  ASSERT_EQ(engine_local_init(settings, record_events, nullptr), 0) << log.text();
  out_set_caps_known(1);
  std::string body = wav_bytes(60000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "audio/wav", 0);
  EXPECT_EQ(engine_local_play(), 0);
  EXPECT_TRUE(wait_until([&] { return fake.runState.load() == DEC_RUNNING; })) << log.text();
  // The control thread is running: read the sink state under its lock.
  EXPECT_TRUE(wait_until([&] {
    sink_lock();
    bool prebuffer = sink_state()->state == SINK_PREBUFFER;
    sink_unlock();
    return prebuffer;
  }));
  EXPECT_TRUE(log.contains("sink leaves the closed state (start of decode -> 1): render thread woken"));
  engine_local_shutdown();
  engine_local_release_memory();
  std::string text = log.text();
  EXPECT_NE(text.find("engine started: device 'default' (WASAPI exclusive)"), std::string::npos) << text;
  EXPECT_NE(text.find("shutdown: done in"), std::string::npos) << text;
  EXPECT_EQ(sink_ring()->base, nullptr);
  engine_core_teardown();
  dec_shutdown();
  engine_set_ops(nullptr, nullptr);
  out_set_caps_known(0);
  g_fake = nullptr;
}

}  // namespace

// ---- the real decoder framework behind the pipeline ----------------------------------

namespace {

// A 16-bit stereo WAV whose left sample i is i and right sample is -i.
std::string wav_ramp(uint32_t frames, uint32_t rate = 44100) {
  auto u32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [](std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  std::string w = "RIFF";
  u32(w, 36 + frames * 4);
  w += "WAVEfmt ";
  u32(w, 16);
  u16(w, 1);
  u16(w, 2);
  u32(w, rate);
  u32(w, rate * 4);
  u16(w, 4);
  u16(w, 16);
  w += "data";
  u32(w, frames * 4);
  for (uint32_t i = 0; i < frames; ++i) {
    u16(w, static_cast<uint16_t>(i & 0x7FFF));
    u16(w, static_cast<uint16_t>(-static_cast<int16_t>(i & 0x7FFF)));
  }
  return w;
}

class EnginePipelineDecoderTest : public EngineControlTest {
 protected:
  void SetUp() override {
    EngineControlTest::SetUp();
    dec_shutdown();
    engine_set_ops(nullptr, &kFakeBackendOps);  // the real decoder framework
    dec_init(2);
    ring_free(sink_ring());
    ring_init(sink_ring(), 1 << 20);
  }

  // Frames in the output ring from its read position.
  std::vector<int32_t> output_frames() {
    std::vector<int32_t> out;
    sink_lock();
    RingBuffer* r = sink_ring();
    uint64_t n = ring_used_bytes(r);
    out.resize(n / 4);
    uint8_t* p = r->read;
    for (uint64_t i = 0; i < n / 4; ++i) {
      memcpy(&out[i], p, 4);
      p += 4;
      if (p >= r->end) p = r->base;
    }
    sink_unlock();
    return out;
  }
};

TEST_F(EnginePipelineDecoderTest, WavIsDecodedIntoTheOutputRing) {
  std::string wav = wav_ramp(22050);
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send(answer("HTTP/1.1 200 OK", "Content-Type: audio/x-wav\r\n", wav));
  });
  engine_local_set_uri(server.url("/ramp.wav").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded; })) << log_.text();
  std::vector<int32_t> frames = output_frames();
  ASSERT_EQ(frames.size(), 2u * 22050) << log_.text();
  bool exact = true;
  for (uint32_t i = 0; i < 22050; ++i) {
    if (frames[2 * i] != static_cast<int32_t>(static_cast<uint32_t>(i & 0x7FFF) << 16)) exact = false;
    if (frames[2 * i + 1] != static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(-static_cast<int16_t>(i & 0x7FFF))) << 16))
      exact = false;
  }
  EXPECT_TRUE(exact);
  EngineStatus st;
  engine_local_get_status(&st);
  EXPECT_EQ(st.durationMs, 500u);
  EXPECT_STREQ(st.codec, "WAV");
  EXPECT_EQ(sink_state()->pending.rate, 44100u);
}

TEST_F(EnginePipelineDecoderTest, GaplessNextTrackFollowsInTheRingBehindItsBoundary) {
  std::string first = wav_ramp(4410);
  std::string second = wav_ramp(8820);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    c.send(answer("HTTP/1.1 200 OK", "", request.rfind("GET /b", 0) == 0 ? second : first));
  });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  engine_local_set_next_uri(server.url("/b.wav").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded; })) << log_.text();
  // The first track is heard: the next one is fetched and decoded behind it.
  sink_lock();
  sink_state()->trackStarted = 1;
  sink_state()->state = SINK_RUNNING;
  sink_state()->boundary = nullptr;
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().nextDecoded; })) << log_.text();
  std::vector<int32_t> frames = output_frames();
  ASSERT_EQ(frames.size(), 2u * (4410 + 8820));
  EXPECT_EQ(frames[2 * 4409], static_cast<int32_t>(4409u << 16));
  EXPECT_EQ(frames[2 * 4410], 0);  // the second track starts at its first frame
  EXPECT_EQ(frames[2 * 4411], static_cast<int32_t>(1u << 16));
  sink_lock();
  uint8_t* boundary = sink_state()->boundary;
  RingBuffer* r = sink_ring();
  uint64_t at = boundary ? static_cast<uint64_t>(boundary - r->read) : 0;
  sink_unlock();
  EXPECT_EQ(at, 4410u * 8);
}

TEST_F(EnginePipelineDecoderTest, AJoinedUpsampledNextTrackTakenOutLeavesTheTrackBeforeAsAlone) {
  ring_free(sink_ring());
  ring_init(sink_ring(), 8 << 20);
  sink_lock();
  memset(sink_state()->supportedRates, 0, sizeof sink_state()->supportedRates);
  sink_state()->supportedRates[0] = 88200;
  sink_state()->supportedRates[1] = 44100;
  sink_unlock();
  dec_upsampler_measure_test(2, false, 0.0);
  std::string first = wav_ramp(88200);
  std::string second = wav_ramp(44100);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    c.send(answer("HTTP/1.1 200 OK", "", request.rfind("GET /b", 0) == 0 ? second : first));
  });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded; })) << log_.text();
  const std::vector<int32_t> alone = output_frames();
  ASSERT_EQ(alone.size(), 2u * 176400) << log_.text();

  sink_lock();
  sink_state()->trackStarted = 1;
  sink_state()->state = SINK_RUNNING;
  sink_state()->boundary = nullptr;
  sink_unlock();
  engine_local_set_next_uri(server.url("/b.wav").c_str(), "", 0);
  ASSERT_TRUE(pump_until([&] { return core().nextDecoded; })) << log_.text();
  ASSERT_TRUE(log_.contains("follows the track before without a gap")) << log_.text();
  std::vector<int32_t> joined = output_frames();
  ASSERT_EQ(joined.size(), 2u * (176400 + 88200));
  joined.resize(alone.size());
  EXPECT_NE(joined, alone);  // the first track's tail was made again with the next one after it

  // Another next track in its place: the first one ends exactly as it did alone.
  engine_local_set_next_uri(server.url("/c.wav").c_str(), "", 0);
  EXPECT_TRUE(output_frames() == alone);
}

}  // namespace

namespace {

struct ReopenCase {
  const char* what;
  char letter;
  void (*records)(TrackSlot& t);
  uint32_t targetMs;
  int result;
  uint64_t first, last;
  uint32_t headerLen;
  uint64_t base;  // seek base after the seek
  const char* line;
};

void pcm_record(TrackSlot& t) {
  t.seekPresent[SEEK_PCM] = true;
  t.pcm = PcmSeekInfo{1, 44, 44100 * 4 * 10, 44100, 2, 2, 0, 0, 16};
}
void flac_record(TrackSlot& t) {
  t.seekPresent[SEEK_FLAC] = true;
  t.flac.present = 1;
  t.flac.sampleRate = 44100;
  t.flac.channels = 2;
  t.flac.bitsPerSample = 16;
  t.flac.totalSamples = 441000;
  t.flac.minBlockSize = t.flac.maxBlockSize = 4096;
  t.flac.audioOffset = 8000;
  t.flac.seekPointCount = 2;
  t.flac.seekPoints[0] = {0, 0};
  t.flac.seekPoints[1] = {44100 * 5, 500000};
}
void flac_no_table(TrackSlot& t) {
  flac_record(t);
  t.flac.seekPointCount = 0;
  t.flac.totalSamples = 0;
}
void dsf_record(TrackSlot& t) {
  t.seekPresent[SEEK_DSD] = true;
  t.dsd = DsdSeekInfo{1, 0, 92, 2 * 4096 * 700, 4096 * 700, 2822400, 2, 4096, 1};
}
void dff_record(TrackSlot& t) {
  t.seekPresent[SEEK_DSD] = true;
  t.dsd = DsdSeekInfo{1, 1, 90, 2 * 352800 * 10, 2 * 352800 * 10, 2822400, 2, 0, 0};
}
void ogg_flac_record(TrackSlot& t) {
  flac_record(t);
  t.oggFlac = true;
}
void sized(TrackSlot& t) {
  t.length = 4'000'000;
  t.durationHintMs = 200'000;
}
void nothing(TrackSlot&) {}

}  // namespace

// Reopening seeks per format: the byte range, the made-up head and the time
// the play position restarts at.
TEST_F(EngineControlTest, SeekReopensAtTheFormatsBytePosition) {
  const ReopenCase cases[] = {
      {"PCM 16-bit stereo", 'p', pcm_record, 1000, 0, 44 + 44100 * 4, 44 + 44100 * 40 - 1, 0, 1000,
       "seek to 1000 ms: reopening at byte 176444"},
      {"PCM at the end", 'p', pcm_record, 10000, -3, 0, 0, 0, 0, ""},
      {"FLAC between two seek points", 'f', flac_record, 2500, 0, 8000 + 250000, 0, 42, 2500, ""},
      // Sample 330750 between the last point (220500, 500000) and the end (441000, 4000000 - 8000).
      {"FLAC past the last point, towards the file's end", 'f', flac_record, 7500, 0, 8000 + 2'246'000, 0, 42, 7500,
       ""},
      {"FLAC at its total length", 'f', flac_record, 10000, -3, 0, 0, 0, 0, ""},
      {"Ogg FLAC has no byte positions", 'f', ogg_flac_record, 1000, -1, 0, 0, 0, 0,
       "seek: not supported for this track (format 'f')"},
      {"FLAC without a table or size", 'f', flac_no_table, 1000, -1, 0, 0, 0, 0,
       "seek: FLAC file has no seek table and its size is unknown"},
      {"DSF: a whole block group", 'd', dsf_record, 1000, 0, 92 + 2 * (352800 - 352800 % 4096), 92 + 2 * 4096 * 700 - 1,
       92, (352800 - 352800 % 4096) * 8000ull / 2822400, ""},
      {"DSDIFF: a multiple of 4 bytes", 'd', dff_record, 1001, 0, 90 + 2 * 353152, 90 + 2 * 352800 * 10 - 1, 74 + 8,
       1000, ""},  // 353152 bytes are 1000.99 ms
      {"DSDIFF at the end", 'd', dff_record, 10000, -3, 0, 0, 0, 0, ""},
      {"MP3 by proportion", 'm', sized, 50000, 0, 1'000'000, 0, 0, 50000, ""},
      {"MP3 without size", 'm', nothing, 50000, -1, 0, 0, 0, 0,
       "seek: not supported for this track (format 'm', size or duration unknown)"},
      {"ADTS by proportion", 'a', sized, 100000, 0, 2'000'000, 0, 0, 100000, ""},
      {"Vorbis", 'o', sized, 1000, -1, 0, 0, 0, 0, "seek: not supported for this track (format 'o')"},
  };
  for (const ReopenCase& c : cases) {
    engine_local_set_uri("http://10.0.0.2/track", "", 0);
    core().current.codecLetter = c.letter;
    core().current.length = 4'000'000;
    c.records(core().current);
    core().state = ENGINE_STATE_PLAYING;
    core().seekPending = false;
    int r = engine_local_seek(c.targetMs | kSeekDecodeAgain);
    EXPECT_EQ(r, c.result) << c.what;
    if (c.line[0]) {
      EXPECT_TRUE(log_.contains(c.line)) << c.what << log_.text();
    }
    if (r != 0) {
      EXPECT_FALSE(core().seekPending) << c.what;
      continue;
    }
    EXPECT_TRUE(core().seekPending) << c.what;
    EXPECT_TRUE(core().reopenCurrent) << c.what;
    EXPECT_EQ(core().seekFirstByte, c.first) << c.what;
    EXPECT_EQ(core().seekLastByte, c.last) << c.what;
    EXPECT_EQ(core().seekHeaderLen, c.headerLen) << c.what;
    EXPECT_EQ(core().seekBase, c.base) << c.what;
    EXPECT_EQ(core().seekChoice.code, c.letter) << c.what;
    EXPECT_EQ(core().state, uint32_t(ENGINE_STATE_STARTING)) << c.what;
    if (c.letter == 'p') {
      EXPECT_EQ(core().seekChoice.params.bytesPerSample, 2u);
      EXPECT_EQ(core().seekChoice.params.rate, 44100u);
      EXPECT_EQ(core().seekChoice.params.channels, 2u);
    }
    if (c.letter == 'a') {
      EXPECT_EQ(core().seekChoice.params.adts, 1);
    }
    if (c.letter == 'f') {
      EXPECT_EQ(memcmp(core().seekHeader, "fLaC\x80\x00\x00\x22", 8), 0) << c.what;
    }
    if (c.letter == 'd') {
      DsdHeader h{};
      std::vector<uint8_t> head(core().seekHeader, core().seekHeader + core().seekHeaderLen);
      head.resize(head.size() + 64, 0);
      ASSERT_TRUE(dsd_parse_head_bytes(head.data(), head.size(), &h)) << c.what;
      EXPECT_EQ(h.info.audioOffset, c.headerLen) << c.what;
      EXPECT_EQ(h.info.dsdRate, 2822400u) << c.what;
    }
    engine_local_stop();
  }
}

// A seek while paused stays paused, the new position shown.
TEST_F(EngineControlTest, SeekWhilePausedStaysPaused) {
  engine_local_set_uri("http://10.0.0.2/a.wav", "", 0);
  core().current.codecLetter = 'p';
  pcm_record(core().current);
  core().state = ENGINE_STATE_PAUSED;
  EXPECT_EQ(engine_local_seek(2000 | kSeekDecodeAgain), 0);
  EXPECT_EQ(core().state, uint32_t(ENGINE_STATE_PAUSED));
  EXPECT_EQ(core().pausedPosition, 2000u);
  EXPECT_EQ(engine_position_ms(tick_ms()), 2000u);
}

// The reopened stream asks the server for the range of each format's record,
// and a 206 answer brings the saved decoder choice back.
TEST_F(EngineControlTest, SeekAsksTheServerForTheRange) {
  std::string body = wav_bytes(44 + 44100 * 4 * 3);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    long long from = engine_test::range_from(request);
    if (from < 0) {
      c.send(answer("HTTP/1.1 200 OK", "Content-Type: audio/wav\r\n", body));
      return;
    }
    std::string part = body.substr(std::min(size_t(from), body.size()));
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
           "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part);
  });
  struct Case {
    const char* what;
    char letter;
    void (*records)(TrackSlot& t);
    uint32_t targetMs;
    std::string range;
  } cases[] = {
      {"PCM", 'p', pcm_record, 1500, std::to_string(44 + 66150 * 4) + "-" + std::to_string(44 + 44100 * 40 - 1)},
      {"FLAC", 'f', flac_record, 2500, std::to_string(8000 + 250000) + "-"},
      {"DSF", 'd', dsf_record, 1000, std::to_string(92 + 2 * 352256) + "-" + std::to_string(92 + 2 * 4096 * 700 - 1)},
  };
  for (const Case& c : cases) {
    size_t before = server.requests().size();
    engine_local_set_uri(server.url("/a.wav").c_str(), "audio/wav", 0);
    play_to_decoder();
    core().current.codecLetter = c.letter;
    c.records(core().current);
    EXPECT_EQ(engine_local_seek(c.targetMs | kSeekDecodeAgain), 0) << c.what;
    ASSERT_TRUE(pump_until([&] { return server.requests().size() >= before + 2 && core().decoderStarted; }))
        << c.what << log_.text();
    std::string request = server.requests()[before + 1];
    EXPECT_NE(request.find("\r\nRange: bytes=" + c.range + "\r\n"), std::string::npos) << c.what << request;
    EXPECT_EQ(fake_.selected.load(), c.letter) << c.what;
    EXPECT_TRUE(core().resumedAfterSeek) << c.what;
    engine_local_stop();
  }
}
