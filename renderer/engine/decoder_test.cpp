/*
 * Checks the DoP marker detection by direct calls, then drives the decode thread from selection to
 * result. Most runs use raw PCM, since the frames to expect can be worked out from the input. A
 * run takes dec_select, dec_start_run and dec_wake in that order, then a wait for its end and
 * dec_take_result; run_decoder bundles these steps, and tests that must act in the middle of a run
 * spell them out. The fake stream and output are shared with the decode thread, so their locks
 * guard access while it may be working.
 */
#include "renderer/engine/decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "renderer/engine/decoder_test_support.h"

namespace {

using dectest::DecoderTest;

// Builds one marker byte for left and one for right per frame: 05 05, FA FA, 05 05 and so on. With
// equal_pairs false the right byte is inverted, giving 05 FA, FA 05: each channel still alternates
// properly and only the agreement between the two is broken.
std::vector<uint8_t> dop_tops(uint32_t frames, bool equal_pairs = true) {
  std::vector<uint8_t> tops;
  for (uint32_t i = 0; i < frames; ++i) {
    uint8_t m = (i % 2) ? 0xFA : 0x05;
    tops.push_back(m);
    tops.push_back(equal_pairs ? m : uint8_t(m ^ 0xFF));
  }
  return tops;
}

TEST(DopMarkers, Table) {
  std::vector<uint8_t> ok = dop_tops(32);
  EXPECT_TRUE(dop_markers_found(176400, ok.data(), 32));
  EXPECT_TRUE(dop_markers_found(352800, ok.data(), 32));
  EXPECT_FALSE(dop_markers_found(176400, ok.data(), 31)) << "fewer than 32 frames";
  EXPECT_FALSE(dop_markers_found(88200, ok.data(), 32)) << "below the carrier rates";
  // Bytes 8 and 9 are frame 4, bytes 10 and 11 frame 5. After the copy, frames 4 and 5 both carry
  // 05 on both channels, so left and right still agree and only the alternation fails.
  std::vector<uint8_t> repeat = ok;
  repeat[10] = repeat[8];
  repeat[11] = repeat[9];
  EXPECT_FALSE(dop_markers_found(176400, repeat.data(), 32)) << "two equal markers in a row";
  std::vector<uint8_t> differ = dop_tops(32, false);
  EXPECT_FALSE(dop_markers_found(176400, differ.data(), 32)) << "left and right differ";
  // Both channels of frame 0 get the same wrong byte, and it still differs from the FA of frame 1,
  // so neither a repeat nor a channel mismatch can explain the rejection.
  std::vector<uint8_t> other = ok;
  other[0] = other[1] = 0x06;
  EXPECT_FALSE(dop_markers_found(176400, other.data(), 32)) << "not a marker byte";
}

TEST_F(DecoderTest, TheTableHoldsEveryDecoderLetter) {
  for (char c : {'a', 'f', 'p', 'd', 'm', 'o'}) EXPECT_TRUE(dec_registered(c)) << c;
  EXPECT_FALSE(dec_registered('x'));
  EXPECT_FALSE(dec_registered(0));
}

TEST_F(DecoderTest, UnknownLetterLeavesTheRunIdle) {
  testing::internal::CaptureStderr();
  dec_select('z', nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dec_run_state(), uint32_t(DEC_IDLE));
  EXPECT_NE(log.find("no decoder 'z'"), std::string::npos) << log;
  EXPECT_FALSE(dec_start_run());
}

// Selecting and stopping each advance the stream generation by one, even though no run is started
// here.
TEST_F(DecoderTest, SelectStopAndGenerations) {
  uint32_t g0 = dec_stream_generation();
  dec_select('p', nullptr);
  EXPECT_EQ(dec_run_state(), uint32_t(DEC_SELECTED));
  EXPECT_EQ(dec_current_code(), 'p');
  EXPECT_TRUE(dec_nothing_decoded());
  EXPECT_EQ(dec_stream_generation(), g0 + 1);
  dec_stop();
  EXPECT_EQ(dec_run_state(), uint32_t(DEC_IDLE));
  EXPECT_EQ(dec_stream_generation(), g0 + 2);
  bool decoded = true;
  EXPECT_EQ(dec_take_result(&decoded), 0u) << "nothing to take while idle";
}

TEST_F(DecoderTest, ReadReturnsWhatCameBeforeTheEnd) {
  // Raw 16-bit stereo arriving in two parts while the decoder waits.
  std::vector<int32_t> s = dectest::make_signal(400, 2, 16);
  std::vector<uint8_t> bytes = dectest::sample_bytes(s, 2, false);
  DecoderParams p = dectest::raw_params(2, 44100, 2, false);
  dec_select('p', &p);
  ASSERT_TRUE(dec_start_run());
  dec_wake();
  // The first part is 1000 of 1600 bytes, or 250 of 400 frames. Until the second part arrives,
  // fake_take returns 0 with ended still false, which the decoder must treat as a wait and not as
  // the end of the stream.
  std::thread feeder([&] {
    dectest::feed(bytes.data(), 1000, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dectest::feed(bytes.data() + 1000, bytes.size() - 1000, true);
  });
  ASSERT_TRUE(dectest::wait_finished());
  feeder.join();
  bool decoded = false;
  EXPECT_EQ(dec_take_result(&decoded), uint32_t(DEC_FINISHED));
  EXPECT_TRUE(decoded);
  std::lock_guard<std::mutex> lk(dectest::g_out.lock);
  EXPECT_EQ(dectest::g_out.played, dectest::expected_frames(s, 2, 16));
}

// Nothing is fed and the end flag stays false, so this run can end only through dec_stop.
TEST_F(DecoderTest, StopEndsARunThatWaitsForData) {
  DecoderParams p = dectest::raw_params(2, 44100, 2, false);
  dec_select('p', &p);
  ASSERT_TRUE(dec_start_run());
  dec_wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  dec_stop();
  // A new selection only proceeds once the step has ended.
  dec_select('f', nullptr);
  EXPECT_EQ(dec_run_state(), uint32_t(DEC_SELECTED));
  EXPECT_EQ(dec_current_code(), 'f');
}

// The fake notes how many frames were written when the format was announced. Frame 0 therefore
// shows that the announcement came before the first frame was committed.
TEST_F(DecoderTest, TrackStartTellsTheSinkTheFormatAtTheWritePosition) {
  std::vector<int32_t> s = dectest::make_signal(300, 2, 24);
  DecoderParams p = dectest::raw_params(3, 96000, 2, true);
  dectest::DecodeResult r = dectest::run_decoder('p', &p, dectest::sample_bytes(s, 3, true));
  ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
  ASSERT_EQ(r.formats.size(), 1u);
  EXPECT_EQ(r.formats[0].format.rate, 96000u);
  EXPECT_EQ(r.formats[0].format.bits, 24u);
  EXPECT_EQ(r.formats[0].format.dop, 0);
  EXPECT_EQ(r.formats[0].format.trackEq, 0);
  EXPECT_TRUE(r.formats[0].atWrite);
  EXPECT_EQ(r.formats[0].frame, 0u);
  EXPECT_EQ(dectest::g_out.formatReady, 1);
  EXPECT_EQ(r.samples, dectest::expected_frames(s, 2, 24));
}

// run_decoder does not reset the output, so frames and boundaries of both runs pile up: the second
// result holds two formats and the samples of both tracks.
TEST_F(DecoderTest, TheNextTrackFollowsInTheRingBehindItsBoundary) {
  std::vector<int32_t> a = dectest::make_signal(5000, 2, 16, 1);
  std::vector<int32_t> b = dectest::make_signal(3000, 2, 24, 2);
  DecoderParams pa = dectest::raw_params(2, 44100, 2, false);
  DecoderParams pb = dectest::raw_params(3, 48000, 2, false);
  ASSERT_EQ(dectest::run_decoder('p', &pa, dectest::sample_bytes(a, 2, false)).state,
            uint32_t(DEC_FINISHED));
  dectest::DecodeResult r = dectest::run_decoder('p', &pb, dectest::sample_bytes(b, 3, false));
  ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
  ASSERT_EQ(r.formats.size(), 2u);
  EXPECT_EQ(r.formats[1].frame, 5000u) << "the second track begins right after the first";
  EXPECT_EQ(r.formats[1].format.rate, 48000u);
  std::vector<int32_t> want = dectest::expected_frames(a, 2, 16);
  std::vector<int32_t> wb = dectest::expected_frames(b, 2, 24);
  want.insert(want.end(), wb.begin(), wb.end());
  EXPECT_EQ(r.samples, want);
}

TEST_F(DecoderTest, WaitsForRoomAndLosesNothing) {
  // A ring of 4096 bytes holds at most 511 frames, as 8 bytes stay free, so 20000 frames fit only
  // if the decoder waits for room again and again. reset_fakes turns autoConsume on, so it has to
  // be switched off afterwards.
  dectest::reset_fakes(4096);
  {
    std::lock_guard<std::mutex> lk(dectest::g_out.lock);
    dectest::g_out.autoConsume = false;
  }
  std::vector<int32_t> s = dectest::make_signal(20000, 2, 16);
  std::atomic<bool> done{false};
  std::atomic<int> room_waits{0};
  std::thread sink([&] {
    // Like the sink: reads, and wakes the decoder once enough room is free.
    while (!done.load()) {
      dectest::consume_output(1024);
      if (dec_waiting_for_room()) {
        ++room_waits;
        dec_room_available();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  DecoderParams p = dectest::raw_params(2, 44100, 2, false);
  dectest::DecodeResult r = dectest::run_decoder('p', &p, dectest::sample_bytes(s, 2, false));
  // The sink thread loops until this is set, so it must come before the join.
  done = true;
  sink.join();
  // The run can finish with frames still unread in the ring. This takes the rest, which is why the
  // comparison uses g_out.played and not r.samples, copied earlier.
  dectest::consume_output(1 << 20);
  EXPECT_EQ(r.state, uint32_t(DEC_FINISHED));
  // Without at least one wait the test would pass without having tried the full ring.
  EXPECT_GT(room_waits.load(), 0);
  std::lock_guard<std::mutex> lk(dectest::g_out.lock);
  EXPECT_EQ(dectest::g_out.played, dectest::expected_frames(s, 2, 16));
}

TEST_F(DecoderTest, ShutdownEndsTheThreadAndTheDecoder) {
  dec_select('f', nullptr);
  EXPECT_TRUE(dec_shutdown());
  EXPECT_EQ(dec_current_code(), 0);
  dec_init(2);  // TearDown shuts it down again
}

}  // namespace
