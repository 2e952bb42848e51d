/*
 * Calls the output writers from the test's own thread while a run is going on, and checks which
 * frames are committed, in what order, and when a write is given up. The stream stays empty and
 * unended, so the decode thread adds no frames and the fake output holds only what the test wrote.
 * Writers that take a callback let it fill the ring memory directly, which gives the tests a
 * moment between copy and commit to change something.
 */
#include "renderer/dsp/output_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "renderer/dsp/eq.h"
#include "renderer/engine/decoder_test_support.h"

namespace {

using dectest::DecoderTest;

// A run that is going on but has nothing to decode: the decode thread waits for
// stream data, and the test writes as the decode thread would.
class OutputWriter : public DecoderTest {
 protected:
  void SetUp() override {
    // The base has to run first: it installs the fake ports and calls dec_init, which the
    // selection below relies on.
    DecoderTest::SetUp();
    DecoderParams p = dectest::raw_params(2, 44100, 2, false);
    dec_select('p', &p);
    ASSERT_TRUE(dec_start_run());
    dec_wake();
  }
};

// Travels through the writer as the callback's context. The hook in during runs once, in the first
// call, however many blocks the write is split into.
struct FillProbe {
  std::function<void()> during;
  int calls = 0;
};

// Frame k becomes the pair k, -k, with k counted over the whole write: first 256 and i 2 give 258,
// -258. A lost, repeated or swapped block therefore shows in the values.
void fill_counting(int32_t* dest, uint64_t first, uint64_t count, void* context, bool into_ring) {
  FillProbe* probe = static_cast<FillProbe*>(context);
  EXPECT_TRUE(into_ring);
  for (uint64_t i = 0; i < count; ++i) {
    dest[2 * i] = int32_t(first + i);
    dest[2 * i + 1] = -int32_t(first + i);
  }
  // The samples are in place by now but not yet committed, so a change made here must make the
  // writer drop the block.
  if (probe->calls++ == 0 && probe->during) probe->during();
}

TEST_F(OutputWriter, AllFramesArriveInOrder) {
  FillProbe probe;
  ASSERT_TRUE(out_write_direct(1000, fill_counting, &probe));
  std::lock_guard<std::mutex> lk(dectest::g_out.lock);
  ASSERT_EQ(dectest::g_out.played.size(), 2000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(dectest::g_out.played[2 * i], i);
    EXPECT_EQ(dectest::g_out.played[2 * i + 1], -i);
  }
}

TEST_F(OutputWriter, ChangesDuringTheCopyAbandonIt) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the sink emptied the ring", [] { ++dectest::g_out.generation; }},
      {"the write position moved",
       [] { dectest::g_out.write = (dectest::g_out.write + 8) % dectest::g_out.ring.size(); }},
      {"a new stream was selected", [] { dec_stop(); }},
  };
  for (const Case& c : cases) {
    // Each case starts from zero frames written and an unchanged generation, so one case cannot
    // affect the next.
    dectest::reset_fakes();
    {
      std::lock_guard<std::mutex> lk(dectest::g_out.lock);
      dectest::g_out.autoConsume = false;
    }
    FillProbe probe{c.change};
    EXPECT_FALSE(out_write_direct(500, fill_counting, &probe)) << c.what;
    EXPECT_EQ(dectest::g_out.framesWritten, 0u) << c.what << ": nothing was committed";
    // The dec_stop case leaves the run idle, and a case after it would need a running one.
    if (dec_run_state() != DEC_RUNNING) {
      DecoderParams p = dectest::raw_params(2, 44100, 2, false);
      dec_select('p', &p);
      ASSERT_TRUE(dec_start_run());
    }
  }
}

TEST_F(OutputWriter, AStopWhileWaitingForRoomEndsTheWrite) {
  // Of 64 bytes 8 stay free, which leaves 56, or 7 frames of 8 bytes. The write of 100 frames thus
  // has to wait after the seventh.
  dectest::reset_fakes(64);
  {
    std::lock_guard<std::mutex> lk(dectest::g_out.lock);
    dectest::g_out.autoConsume = false;
  }
  std::atomic<bool> returned{false};
  std::thread stopper([&returned] {
    while (!dec_waiting_for_room()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dec_stop();
    // The decode thread waits on the same event here: wake until both saw it.
    while (!returned.load()) {
      dec_wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<int32_t> frames(2 * 100, 7);
  EXPECT_FALSE(out_write_frames(frames.data(), 100));
  // Ends the stopper's wake loop, so it must be set before the join.
  returned = true;
  stopper.join();
  EXPECT_EQ(dectest::g_out.framesWritten, 7u) << "what fitted before the stop stays";
  EXPECT_FALSE(dec_waiting_for_room());
}

TEST_F(OutputWriter, WithoutEqOrResamplerTheFramesPassUnchanged) {
  // The small values would reveal added dither or gain, and the two extremes any clipping or loss
  // of sign.
  std::vector<int32_t> frames = {1, 2, 3, 4, int32_t(0x80000000), 0x7FFFFFFF};
  ASSERT_TRUE(out_write_eq(frames.data(), 3));
  resample_drain();  // no resampler: nothing more comes out
  EXPECT_EQ(out_find_join_mark(0), -1);
  std::lock_guard<std::mutex> lk(dectest::g_out.lock);
  EXPECT_EQ(dectest::g_out.played, frames);
}

TEST_F(OutputWriter, EqBlocksRunAsOneStream) {
  EqSettings eq;
  eq.on = 1;
  eq.left.count = 1;
  eq.left.bands[0] = {0, 1000, 6, 1};
  eq.right = eq.left;
  eq_configure(eq, 0);
  ASSERT_TRUE(eq_prepare_rate(44100, false, false));
  std::vector<int32_t> in(2 * 5000);
  // The values stay below 2^28, an eighth of full scale, which leaves the band headroom.
  for (size_t i = 0; i < in.size(); ++i) in[i] = int32_t((i * 7919) % 65536) << 12;
  // The writer's blocks (2048, 2048, 904) against one block of the whole.
  ASSERT_TRUE(out_write_eq(in.data(), 5000));
  eq_configure(eq, 0);  // the same design, fresh histories
  ASSERT_TRUE(eq_prepare_rate(44100, false, false));
  std::vector<int32_t> whole = in;
  // The dither runs on from where the writer left it: compare without it.
  eq_process(whole.data(), 5000);
  std::lock_guard<std::mutex> lk(dectest::g_out.lock);
  ASSERT_EQ(dectest::g_out.played.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i)
    ASSERT_NEAR(dectest::g_out.played[i], whole[i], 3 * 256) << i;  // within the dither
  // The EQ settings outlive the fixture, whose TearDown does not touch them, so the defaults are
  // put back for later tests.
  eq_configure(EqSettings{}, 0);
}

}  // namespace
