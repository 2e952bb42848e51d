// Both back ends playing through the ALSA implementation of the device layer,
// into a "file" PCM (no hardware needed).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/alsa_audio.h"
#include "renderer/engine/decoder.h"
#include "renderer/output/output_test_support.h"
#include "renderer/output/sink.h"
#include "renderer/output/wasapi_backend.h"
#include "renderer/output/wdmks_backend.h"

namespace {

// Runs against a generated ALSA configuration in a temporary folder, so each played byte can be
// read back from raw_.
class AlsaOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    raw_ = dir_.file("out.raw");
    outtest::write_file(dir_.file("asoundrc"), "pcm.orvikout {\n  type file\n  slave.pcm \"null\"\n  file \"" + raw_ +
                                                   "\"\n  format \"raw\"\n}\n");
    // Setting this variable replaces the default configuration path, so the system alsa.conf is
    // listed first to keep the standard definitions, followed by the generated one.
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + dir_.file("asoundrc")).c_str(), 1);
    // Maps the PCM defined above to the device name that the test puts in p.device; the two must
    // match.
    setenv("ORVIK_ALSA_PCMS", "orvikout=ALSA File DAC", 1);
    platform::set_audio_system(&platform::alsa_audio_system());
    outtest::use_fake_links();
    out_set_probe_file(dir_.file("OrvikRenderer.probe").c_str());
    sink_set_history_bytes(0);
  }
  void TearDown() override {
    sink_free();
    sink_reset_state();
    sink_set_links(nullptr);
    out_set_probe_file(nullptr);
    out_select_backend(OUT_BACKEND_WASAPI);
    platform::set_audio_system(nullptr);
    unsetenv("ORVIK_ALSA_PCMS");
  }

  outtest::TempFolder dir_;
  std::string raw_;
};

}  // namespace

TEST_F(AlsaOutput, BothBackEndsPlayTheFramesBitForBit) {
  for (uint8_t backend : {OUT_BACKEND_WASAPI, OUT_BACKEND_WDMKS}) {
    // Output left by the first back end would otherwise be compared as if the second had written
    // it.
    std::remove(raw_.c_str());
    std::remove(dir_.file("OrvikRenderer.probe").c_str());
    out_select_backend(backend);
    RateCapList caps{};
    OutputStartParams p{};
    p.device = "ALSA File DAC";
    p.ringBytes = 1 << 20;
    p.latencyMs = 10;
    p.native = 1;
    p.rateCaps = &caps;
    p.idleTimeoutMs = 10000;
    ASSERT_EQ(1, backend == OUT_BACKEND_WDMKS ? wdmks_start(0, &p) : wasapi_start(0, &p)) << int(backend);
    ASSERT_EQ(1, out_caps_known()) << int(backend);
    std::vector<int32_t> frames(2 * 4800);
    // The mask keeps the top 16 bits and the OR makes each sample nonzero: index 0 gives
    // 0x00010000, a 16-bit sample of 1. Nonzero samples let the check below tell audio from
    // silence.
    for (size_t i = 0; i < frames.size(); ++i)
      frames[i] = static_cast<int32_t>(((static_cast<uint32_t>(i) * 2654435761u) | 0x00010000u) & 0xFFFF0000u);
    // Format, data and running state change under one lock, so code that takes the lock never sees
    // frames without their format.
    sink_lock();
    PendingTrackFormat f{};
    f.rate = 48000;
    f.bits = 16;
    sink_set_pending(f, true);
    ring_write_bytes(sink_ring(), frames.data(), frames.size() * 4);
    sink_state()->state = SINK_RUNNING;
    sink_unlock();
    out_wake();
    ASSERT_TRUE(outtest::wait_until([] {
      sink_lock();
      bool empty = ring_used_bytes(sink_ring()) == 0;
      sink_unlock();
      return empty;
    })) << int(backend);
    EXPECT_EQ(16u, out_valid_bits()) << int(backend);
    // An empty ring shows only that the frames were taken out of it; the pause gives them time to
    // reach the device before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(1, backend == OUT_BACKEND_WDMKS ? wdmks_stop() : wasapi_stop()) << int(backend);
    std::string got = outtest::read_file(raw_);
    std::string expected;
    for (int32_t s : frames) {
      uint32_t u = static_cast<uint32_t>(s);
      // The file holds 16-bit samples low byte first, so 0x00010000 is expected as the bytes 01
      // 00.
      expected.push_back(static_cast<char>(u >> 16));
      expected.push_back(static_cast<char>(u >> 24));
    }
    size_t at = 0;
    while (at < got.size() && got[at] == 0) ++at;
    // Two 16-bit channels make a 4-byte frame. The zeros skipped may include the low byte of a
    // real sample, so step back to the frame start: 10 becomes 8.
    at -= at % 4;
    ASSERT_LE(at + expected.size(), got.size()) << int(backend);
    EXPECT_EQ(expected, got.substr(at, expected.size())) << int(backend);
    // After the frames only silence may follow; a repeated or stray sample fails here.
    for (size_t i = at + expected.size(); i < got.size(); ++i) ASSERT_EQ(0, got[i]) << int(backend) << " at " << i;
    sink_free();
  }
}
