#pragma once
// The fixture of the engine control tests: a fake decoder framework whose run
// state a test moves, a fake output back end that only sets up the sink and
// its ring, the event recorder, small WAV and HTTP answer makers, and
// EngineControlTest, which sets the control core up around them (the real
// decoder registry, the network layer and the sink) and pumps control passes.
// Shared by engine_control_test.cpp and engine_pipeline_test.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "renderer/engine/decoder.h"
#include "renderer/engine/decoder_choice.h"
#include "renderer/engine/engine_control.h"
#include "renderer/engine/engine_control_core.h"
#include "renderer/engine/engine_test_support.h"
#include "renderer/engine/stream_reader.h"
#include "renderer/output/output.h"
#include "renderer/output/sink.h"

namespace engine_control_fixture {

using engine_test::body_of;
using engine_test::Conn;
using engine_test::LogCapture;
using engine_test::ScriptServer;
using engine_test::TempDir;
using engine_test::wait_until;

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
inline FakeDecoder* g_fake = nullptr;

inline const EngineDecoderOps kFakeDecoderOps = {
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

inline std::atomic<int> g_backend_starts{0};
inline const EngineBackendOps kFakeBackendOps = {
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

inline std::atomic<uint32_t> g_events{0};
inline void record_events(uint32_t bits, void*) { g_events |= bits; }

// A WAV head and some bytes, enough for the decoder choice.
inline std::string wav_bytes(size_t n) {
  std::string b("RIFF\x24\x00\x10\x00WAVEfmt ", 16);
  b.append(std::string("\x10\x00\x00\x00\x01\x00\x02\x00\x44\xAC\x00\x00\x10\xB1\x02\x00\x04\x00\x10\x00", 20));
  b += "data";
  b.append(std::string("\x00\x00\x10\x00", 4));
  b += body_of(n > b.size() ? n - b.size() : 0);
  return b;
}

inline std::string answer(const std::string& status_line, const std::string& headers, const std::string& body) {
  return status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}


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
    net_set_loopback_open(true);  // the scripted servers listen on 127.0.0.1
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
    net_set_loopback_open(false);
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

}  // namespace engine_control_fixture
