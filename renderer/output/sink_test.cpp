/*
 * These tests play both sides of the sink on one thread: they write frames into the shared ring as
 * a decoder would, then call sink_read as a device would, and check the samples and the state left
 * behind. Ring, sink state and the outtest counters are globals, so the fixture rebuilds the ring
 * and resets the state around each test. A test sets fields of sink_state() directly to reach a
 * situation, such as a track boundary or an empty ring, without an engine or a device. Samples are
 * 32-bit and stereo, so one frame takes 8 bytes in the ring.
 */
#include "renderer/output/sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "renderer/engine/decoder.h"
#include "renderer/output/output.h"
#include "renderer/output/output_test_support.h"

namespace {

class Sink : public ::testing::Test {
 protected:
  void SetUp() override {
    outtest::use_fake_links();
    out_set_log_level(0);
    make_ring(524288, 131072);
  }
  void TearDown() override {
    sink_free();
    sink_reset_state();
    sink_set_links(nullptr);
  }

  // Replaces the ring and puts the sink into a known running state. The default of 524288 bytes
  // holds 65536 frames, and 131072 bytes of history are 16384 frames. sink_reset_state comes
  // before the assignments because it would otherwise undo them. A gain of 65536 is unity, and
  // counter_ restarts so that the first frame written is number 0.
  void make_ring(uint64_t bytes, uint64_t history) {
    sink_free();
    ring_init(sink_ring(), bytes);
    ring_set_history(sink_ring(), history);
    sink_reset_state();
    SinkState* s = sink_state();
    s->state = SINK_RUNNING;
    s->pending.rate = s->current.rate = 44100;
    s->gainLeft = s->gainRight = 65536;
    counter_ = 0;
  }

  // Writes k counter frames: left = n, right = ~n.
  void write_counter(uint64_t k) {
    // Each pass fills only the contiguous run up to the end of the ring's memory, so a write that
    // wraps takes two passes. When the ring is full the loop ends early without an error, so
    // callers must leave room for k frames. The right channel is the complement, which exposes
    // swapped channels as well as lost frames.
    RingBuffer* r = sink_ring();
    while (k > 0) {
      uint64_t run = std::min<uint64_t>(k, ring_writable_run(r) / 8);
      if (run == 0) break;
      int32_t* p = reinterpret_cast<int32_t*>(r->write);
      for (uint64_t i = 0; i < run; ++i, ++counter_) {
        p[2 * i] = static_cast<int32_t>(counter_);
        p[2 * i + 1] = static_cast<int32_t>(~counter_);
      }
      ring_advance_write(r, run * 8);
      k -= run;
    }
  }

  // Replaces the ring's contents with the given interleaved samples. The copy is a single memcpy
  // without a bounds check, so the samples must fit in one piece from the position ring_reset
  // leaves.
  void write_frames(const std::vector<int32_t>& samples) {
    RingBuffer* r = sink_ring();
    ring_reset(r);
    std::memcpy(r->write, samples.data(), samples.size() * 4);
    ring_advance_write(r, samples.size() * 4);
  }

  // Reads k frames at 4 bytes a sample; false when a frame is not the expected counter.
  uint32_t read(uint32_t k, std::vector<int32_t>* out, uint8_t* changed = nullptr) {
    // The buffer starts with a non-zero pattern, so a check for silence passes only if the sink
    // really wrote the zeros.
    out->assign(k * 2, 0x55555555);
    uint8_t fc = 0;
    uint32_t n = sink_read(reinterpret_cast<uint8_t*>(out->data()), k, 4, &fc);
    if (changed) *changed = fc;
    return n;
  }

  // Checks that the next k frames are first, first + 1 and so on, which shows where the read
  // position stands after a jump or a reopen. A failed ASSERT leaves only this helper, and the
  // calling test goes on.
  void expect_counter(uint32_t k, uint32_t first, const char* label) {
    std::vector<int32_t> got;
    ASSERT_EQ(k, read(k, &got)) << label;
    for (uint32_t i = 0; i < k; ++i) {
      ASSERT_EQ(static_cast<int32_t>(first + i), got[2 * i]) << label << " frame " << i;
      ASSERT_EQ(static_cast<int32_t>(~(first + i)), got[2 * i + 1]) << label << " frame " << i;
    }
  }

  uint32_t counter_ = 0;
};

// A fixed seed makes a run repeatable, but the sequence carries on from test to test, so a test's
// samples depend on which tests ran before it.
uint32_t g_lcg = 12345;
int32_t random_sample() {
  g_lcg = g_lcg * 1664525u + 1013904223u;
  return static_cast<int32_t>(g_lcg);
}

// Appends the top bps bytes of a left-aligned sample, lowest byte first. With bps 3, 0x12345678
// becomes 56 34 12, and the bottom byte 78 is dropped.
void put(std::vector<uint8_t>* out, int32_t v, uint32_t bps) {
  uint32_t u = static_cast<uint32_t>(v);
  for (uint32_t b = 4 - bps; b < 4; ++b) out->push_back(static_cast<uint8_t>(u >> (8 * b)));
}

}  // namespace

// Recomputes each output byte with plain arithmetic and compares it with what sink_read packed,
// for 2, 3 and 4 bytes a sample.
TEST_F(Sink, PacksPcmAndDopInEveryLayout) {
  struct Case {
    const char* label;
    int32_t left, right;
    bool invert, dop;
  };
  const Case cases[] = {
      {"PCM unity", 65536, 65536, false, false},   {"PCM volume", 32768, 49152, false, false},
      {"PCM inverted", 65536, 65536, true, false}, {"PCM volume inverted", 16384, 16384, true, false},
      {"PCM muted", 0, 0, false, false},           {"DoP", 65536, 65536, false, true},
      {"DoP inverted", 65536, 65536, true, true},  {"DoP muted", 0, 0, false, true},
  };
  make_ring(32896, 0);
  for (uint32_t bps : {2u, 3u, 4u}) {
    for (const Case& c : cases) {
      // The largest case fits closely: 4093 frames take 32744 of the ring's 32896 bytes, and 4096
      // output frames at 8 bytes take 32768 of the 32808 in out. Larger counts need both sizes
      // raised.
      for (uint32_t n : {1u, 2u, 3u, 7u, 255u, 256u, 257u, 1000u, 1001u, 4093u}) {
        std::vector<int32_t> in(2 * n);
        for (int32_t& x : in) x = random_sample();
        write_frames(in);
        SinkState* s = sink_state();
        s->state = SINK_RUNNING;
        s->boundary = nullptr;
        s->current.dop = c.dop;
        s->gainLeft = c.left;
        s->gainRight = c.right;
        s->invert = c.invert;
        std::vector<uint8_t> out(32808, 0xAA);
        uint8_t fc = 0;
        // Asking for three frames more than the ring holds makes the sink pad the end; the return
        // value must count only the n real frames.
        uint32_t got = sink_read(out.data(), n + 3, bps, &fc);
        ASSERT_EQ(n, got) << c.label << " " << bps << "-byte " << n;
        std::vector<uint8_t> expected;
        // The marker is the top byte of a sample. Its phase may carry over from an earlier read,
        // so the test takes the first one from the output and from there requires strict
        // alternation between 0x05 and 0xFA.
        uint8_t marker = out[bps - 1];
        if (c.dop) {
          ASSERT_TRUE(marker == 0x05 || marker == 0xFA) << c.label;
        }
        for (uint32_t i = 0; i < n + 3; ++i) {
          for (int ch = 0; ch < 2; ++ch) {
            int32_t v;
            if (i >= n) {
              v = c.dop ? static_cast<int32_t>((uint32_t{marker} << 24) | 0x00696900u) : 0;
            } else if (c.dop) {
              // DoP carries 16 payload bits in bits 8 to 23. Volume cannot scale them, so muting
              // swaps in the idle pattern 0x6969 and inversion flips the payload bits while the
              // marker stays as it is.
              uint32_t payload = (c.left == 0 && c.right == 0)
                                     ? 0x00696900u
                                     : ((static_cast<uint32_t>(in[2 * i + ch]) & 0x00FFFF00u) ^ (c.invert ? 0x00FFFF00u : 0));
              v = static_cast<int32_t>((uint32_t{marker} << 24) | payload);
            } else {
              int64_t g = ch == 0 ? c.left : c.right;
              // Gains are 16.16 fixed point: 32768 times a sample of 1000, shifted right by 16,
              // gives 500. Negating in 64 bits matters for INT32_MIN, whose negative is 2147483648
              // and has to clamp to INT32_MAX.
              int64_t p = (g * in[2 * i + ch]) >> 16;
              if (c.invert) p = -p;
              v = static_cast<int32_t>(std::clamp<int64_t>(p, INT32_MIN, INT32_MAX));
            }
            put(&expected, v, bps);
          }
          // Both channels of a frame share one marker, so it flips once per frame, and it keeps
          // flipping through the padding.
          if (c.dop) marker = marker == 0x05 ? 0xFA : 0x05;
        }
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()))
            << c.label << " " << bps << "-byte " << n << " frames: output differs";
        // out was filled with 0xAA, so this byte still holds that value unless the sink ran past
        // the n + 3 frames.
        ASSERT_EQ(0xAA, out[expected.size()]) << c.label << ": wrote past the end";
      }
    }
  }
}

// Checks the noise added when samples are cut to the device's word: its size, its mean and the
// bits left below the word. The last case has unity gain, yet still needs dither because a 24-bit
// word does not fit a 16-bit device.
TEST_F(Sink, RequantisesWithTpdfDither) {
  struct Case {
    const char* label;
    uint32_t deviceBits;
    int32_t left, right;
    uint32_t word;
  };
  const Case cases[] = {
      {"16-bit device, volume", 16, 32768, 49152, 0},
      {"24-bit device, volume", 24, 32768, 49152, 0},
      {"32-bit device, volume", 32, 32768, 49152, 0},
      {"16-bit device, 24-bit word at unity", 16, 65536, 65536, 24},
  };
  make_ring(32896, 0);
  for (const Case& c : cases) {
    std::vector<int32_t> in(8192);
    for (int32_t& x : in) x = random_sample();
    // Frame 5 is digital silence in both channels; the loop below requires zero input to come out
    // as exact zero, without dither.
    in[10] = in[11] = 0;
    if (c.word == 24)
      for (int32_t& x : in) x = static_cast<int32_t>(static_cast<uint32_t>(x) & 0xFFFFFF00u);
    write_frames(in);
    SinkState* s = sink_state();
    s->state = SINK_RUNNING;
    s->boundary = nullptr;
    s->current.dop = 0;
    s->invert = 0;
    s->gainLeft = c.left;
    s->gainRight = c.right;
    s->opened.validBits = c.deviceBits;
    s->current.wordBits = c.word;
    std::vector<int32_t> out(8192);
    uint8_t fc = 0;
    ASSERT_EQ(4096u, sink_read(reinterpret_cast<uint8_t*>(out.data()), 4096, 4, &fc)) << c.label;
    double sum = 0;
    int bad = 0;
    // Mask of the bits the device ignores: 0xFFFF for 16 bits, 0xFF for 24 and none for 32. The
    // output must have them clear.
    uint32_t below = c.deviceBits == 32 ? 0 : (1u << (32 - c.deviceBits)) - 1;
    for (int i = 0; i < 8192; ++i) {
      double g = (i % 2 == 0) ? c.left : c.right;
      // The error is measured in steps of the device's word, 65536 units at 16 bits. Triangular
      // dither reaches one step either way and rounding adds half a step, hence the limit of 1.5.
      double t = (out[i] - g * in[i] / 65536.0) / std::ldexp(1.0, 32 - static_cast<int>(c.deviceBits));
      if ((static_cast<uint32_t>(out[i]) & below) != 0 || std::fabs(t) > 1.5) ++bad;
      if (in[i] == 0 && out[i] != 0) ++bad;
      sum += t;
    }
    EXPECT_EQ(0, bad) << c.label;
    // The mean error has to stay near zero, which catches truncation: always rounding down would
    // shift it by about half a step.
    EXPECT_NEAR(0.0, sum / 8192, 0.05) << c.label;
  }
  sink_state()->opened.validBits = 0;
  sink_state()->current.wordBits = 0;
}

// At unity gain a 24-bit word on a 24-bit device must come through unchanged, so the comparison is
// exact and leaves no room for dither.
TEST_F(Sink, UnityWithEnoughDeviceBitsIsBitPerfect) {
  make_ring(32896, 0);
  std::vector<int32_t> in(2000);
  for (int32_t& x : in) x = static_cast<int32_t>(static_cast<uint32_t>(random_sample()) & 0xFFFFFF00u);
  write_frames(in);
  sink_state()->opened.validBits = 24;
  sink_state()->current.wordBits = 24;
  std::vector<int32_t> out(2000);
  uint8_t fc = 0;
  ASSERT_EQ(1000u, sink_read(reinterpret_cast<uint8_t*>(out.data()), 1000, 4, &fc));
  EXPECT_EQ(in, out);
}

// Follows the read position through jumps, with frame numbers as evidence. A refused jump returns
// 0 and must leave the position where it was.
TEST_F(Sink, JumpsWithinHistoryAndBuffer) {
  std::vector<int32_t> got;
  write_counter(40000);
  expect_counter(30000, 0, "first play");
  RingBuffer* r = sink_ring();
  EXPECT_GE(ring_history_bytes(r), 131072u);
  // The kept history may exceed the requested 131072 bytes, but by less than one 8-byte frame.
  EXPECT_LE(ring_history_bytes(r), 131079u);
  EXPECT_EQ(1, sink_jump(-10000));
  expect_counter(10, 20000, "back 10000");
  // The position is 20010 here. The oldest kept frame is 30000 - 16384 = 13616, so going back 6394
  // frames is the limit and 6395 is one too many.
  EXPECT_EQ(0, sink_jump(-6395));
  EXPECT_EQ(1, sink_jump(-6394));
  expect_counter(1, 13616, "back to the oldest kept frame");
  // From 13617, a jump of 26383 would land on 40000, where nothing is decoded yet; 26381 lands on
  // 39998.
  EXPECT_EQ(0, sink_jump(26383));
  EXPECT_EQ(1, sink_jump(26381));
  expect_counter(1, 39998, "ahead to the last decoded frame but one");
  sink_state()->boundary = r->write;  // the next track starts at frame 40000, same format
  write_counter(1000);
  EXPECT_EQ(0, sink_jump(1)) << "ahead onto the next track";
  uint64_t wakes = outtest::g_engine_wakes;
  expect_counter(6, 39999, "across the boundary");
  EXPECT_EQ(1, sink_state()->trackStarted);
  EXPECT_GT(outtest::g_engine_wakes.load(), wakes);
  EXPECT_EQ(nullptr, sink_state()->boundary);
  // Crossing the boundary restarts the history: of the six frames read, only 40000 to 40004 belong
  // to the new track, which is 5 times 8 = 40 bytes.
  EXPECT_GE(ring_history_bytes(r), 40u);
  EXPECT_LE(ring_history_bytes(r), 47u);
  EXPECT_EQ(0, sink_jump(-6)) << "back into the previous track";
  EXPECT_EQ(1, sink_jump(-5));
  expect_counter(3, 40000, "back to the new track's start");
  sink_reset();
  EXPECT_EQ(0u, ring_history_bytes(r));
  EXPECT_EQ(0u, ring_used_bytes(r));
  EXPECT_EQ(0, sink_jump(-1));
  EXPECT_EQ(0, sink_jump(1));
  EXPECT_EQ(SINK_IDLE, sink_state()->state);
}

// A format change must wait until the old track's last frames have left the device. The sink
// therefore returns drainPeriods calls that end in silence before it reports the change, and empty
// reads made earlier count towards them.
TEST_F(Sink, DrainsBeforeAReopen) {
  struct Case {
    const char* label;
    uint32_t drainPeriods;
    uint32_t emptyReadsBefore;
    bool reachedWithAudio;
    int silentCalls;  // calls of silence before formatChanged (the reaching call included when it had audio)
  };
  const Case cases[] = {
      {"WaveCyclic reached in a call with audio", 4, 0, true, 4},
      {"WaveCyclic after two empty reads", 4, 2, false, 2},
      {"WASAPI reached with audio", 2, 0, true, 2},
      {"after silence: at once", 2, 5, false, 0},
  };
  for (const Case& c : cases) {
    make_ring(524288, 131072);
    SinkState* s = sink_state();
    s->opened = SinkOpened{44100, 24, 0, 16, 0, c.drainPeriods};
    s->current.sourceBits = 16;
    s->emptyReads = c.emptyReadsBefore;
    if (c.reachedWithAudio) write_counter(100);
    // The next track begins at the current write position. Its 50 frames are already in the ring,
    // but reads must stop short of them until the device has been reopened.
    s->boundary = sink_ring()->write;
    s->pending.rate = 96000;
    write_counter(50);
    std::vector<int32_t> got;
    uint8_t changed = 0;
    int calls = 0;
    if (c.reachedWithAudio) {
      ASSERT_EQ(64u, read(64, &got, &changed)) << c.label;
      // Only 36 frames of the old track remain, so the rest of this call is silence and it counts
      // as the first drain call. With drainPeriods 4, three fully silent calls follow before the
      // change is reported.
      ASSERT_EQ(36u, read(64, &got, &changed)) << c.label << ": the track's last frames, then silence";
      ASSERT_FALSE(changed) << c.label;
      calls = 1;
    }
    // The limit of 10 calls ends the loop if the change is never reported; the expectation after
    // it then fails.
    for (int i = 0; i < 10 && !changed; ++i) {
      EXPECT_EQ(0u, read(64, &got, &changed)) << c.label;
      if (!changed) ++calls;
    }
    EXPECT_TRUE(changed) << c.label;
    EXPECT_EQ(c.silentCalls, calls) << c.label;
    EXPECT_EQ(96000u, s->current.rate) << c.label;
    EXPECT_NE(nullptr, s->boundary) << c.label << ": the marker stays until the reopen";
    // The reopen: the next track plays from its first frame.
    s->opened.rate = 96000;
    expect_counter(50, c.reachedWithAudio ? 100 : 0, c.label);
  }
}

// With five empty reads behind it, the sink may report the change at once, and the DoP frames must
// still wait for a device opened for DoP.
TEST_F(Sink, DopTrackAfterAReopenStartsWithItsFirstFrame) {
  SinkState* s = sink_state();
  s->opened = SinkOpened{44100, 24, 0, 16, 0, 2};
  s->emptyReads = 5;  // the track before had run dry
  s->boundary = sink_ring()->write;
  s->pending.dop = 1;
  write_counter(50);
  std::vector<int32_t> got;
  uint8_t changed = 0;
  EXPECT_EQ(0u, read(64, &got, &changed));
  EXPECT_TRUE(changed);  // nothing played before: no drain
  EXPECT_EQ(1, sink_dop_at_read());
  s->opened.dop = 1;
  ASSERT_EQ(50u, read(64, &got, &changed));
  uint32_t first = static_cast<uint32_t>(got[0]);
  EXPECT_TRUE((first >> 24) == 0x05 || (first >> 24) == 0xFA);
  EXPECT_EQ(0u, first & 0x00FFFF00u);  // counter 0 carries payload 0
  EXPECT_EQ(0x00696900u, static_cast<uint32_t>(got[2 * 50]) & 0x00FFFFFFu) << "DoP idle silence after the audio";
}

TEST_F(Sink, PrebufferTargetsAndAutomaticPause) {
  SinkState* s = sink_state();
  std::vector<int32_t> got;
  s->state = SINK_PREBUFFER;
  s->prebufferTenths = 5;
  outtest::g_decoding = true;
  // 0.3 s is 13230 frames, short of the 22050 that five tenths of a second need at 44100 Hz.
  write_counter(44100 * 3 / 10);  // 0.3 s
  EXPECT_EQ(0u, read(64, &got));
  EXPECT_EQ(SINK_PREBUFFER, s->state) << "0.5 s not reached while decoding";
  outtest::g_decoding = false;
  EXPECT_EQ(64u, read(64, &got));
  EXPECT_EQ(SINK_RUNNING, s->state) << "the decoder finished: play what there is";
  // The count is taken before this read removes its 64 frames.
  EXPECT_EQ(13230u, s->framesAtStart);

  // A local file that runs dry while decoding: counted, still running, one wake.
  sink_reset();
  // sink_reset leaves the sink idle, and an idle sink would give silence without counting an
  // underrun.
  s->state = SINK_RUNNING;
  outtest::g_decoding = true;
  int wakes = outtest::g_engine_wakes;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0u, read(64, &got));
  EXPECT_EQ(3u, s->underrunPeriods);
  EXPECT_EQ(SINK_RUNNING, s->state);
  EXPECT_EQ(wakes + 1, outtest::g_engine_wakes.load());
  write_counter(10);
  EXPECT_EQ(10u, read(64, &got));
  EXPECT_EQ(0u, read(64, &got));
  EXPECT_EQ(wakes + 2, outtest::g_engine_wakes.load()) << "a new dry spell wakes again";

  // A download that lags: automatic pause, refill, then play again.
  sink_reset();
  s->state = SINK_RUNNING;
  s->stillDownloading = 1;
  // The refill target replaces the prebuffer target during an automatic pause: two tenths are 8820
  // frames, reached only by the second write of 4410.
  s->refillTenths = 2;
  EXPECT_EQ(0u, read(64, &got));
  EXPECT_EQ(SINK_PREBUFFER, s->state);
  EXPECT_EQ(2u, s->prebufferTenths);
  EXPECT_EQ(1, s->autoPause);
  EXPECT_EQ(1, s->autoPauseBegan);
  write_counter(44100 / 10);
  EXPECT_EQ(0u, read(64, &got));
  EXPECT_EQ(SINK_PREBUFFER, s->state);
  write_counter(44100 / 10);
  EXPECT_EQ(64u, read(64, &got));
  EXPECT_EQ(SINK_RUNNING, s->state);
  EXPECT_EQ(0, s->autoPause);
  EXPECT_EQ(1, s->autoPauseOver);
  outtest::g_decoding = false;
}

TEST_F(Sink, IdleAndClosedGiveSilence) {
  SinkState* s = sink_state();
  write_counter(100);
  std::vector<int32_t> got;
  for (int32_t state : {SINK_IDLE, SINK_CLOSED}) {
    s->state = state;
    EXPECT_EQ(0u, read(16, &got));
    for (int32_t v : got) EXPECT_EQ(0, v);
  }
  // Neither state may consume audio: all 100 frames, 800 bytes, are still in the ring.
  EXPECT_EQ(800u, ring_used_bytes(sink_ring()));
}

TEST_F(Sink, WakesTheDecoderWhenRoomCame) {
  // The ring is 8200 bytes and nearly full, so a quarter is 2050. After 100 frames about 800 bytes
  // are free, and after 300 about 2400, which crosses the threshold and wakes the decoder once.
  make_ring(1024 * 8 + 8, 0);
  write_counter(1024);
  outtest::g_waits_for_room = true;
  std::vector<int32_t> got;
  EXPECT_EQ(100u, read(100, &got));
  EXPECT_EQ(0, outtest::g_room_wakes.load()) << "a quarter of the ring is not free yet";
  EXPECT_EQ(200u, read(200, &got));
  EXPECT_EQ(1, outtest::g_room_wakes.load());
  EXPECT_FALSE(outtest::g_waits_for_room.load());
}

// Passing true also marks the track boundary at the ring's write position, so frames decoded from
// then on belong to the new format.
TEST_F(Sink, PendingFormatFromTheDecodeThread) {
  PendingTrackFormat f{};
  f.rate = 96000;
  f.bits = 24;
  f.upsampledFrom = 48000;
  f.outputWord = 24;
  sink_lock();
  sink_set_pending(f, true);
  sink_unlock();
  EXPECT_EQ(96000u, sink_state()->pending.rate);
  EXPECT_EQ(24u, sink_state()->pending.sourceBits);
  EXPECT_EQ(48000u, sink_state()->pending.upsampledFrom);
  EXPECT_EQ(sink_ring()->write, sink_state()->boundary);
  f.dop = 1;
  sink_set_pending(f, false);
  EXPECT_EQ(0u, sink_state()->pending.upsampledFrom) << "DoP carries no upsampler figures";
  uint32_t before = sink_output_generation();
  sink_reset();
  EXPECT_EQ(before + 1, sink_output_generation());
}
