/*
 * Drives the ring-writing functions against a real 64-byte ring and a set of plain functions that
 * play the part of the decode thread. A test changes the fake's counters or its wait hook, calls
 * out_write_frames or out_write_direct, and then reads the ring back. The port functions take no
 * context argument, so they reach the current fake through g_fake, which the fixture sets before
 * it binds the ports and clears after it unbinds them. The last two tests do without the fixture:
 * one has no ports bound, the other needs just a ring.
 */
#include "renderer/dsp/output_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "renderer/dsp/ring_buffer.h"
#include "renderer/dsp/upsampler_control.h"
#include "renderer/dsp/writer_ports.h"

namespace {

// The writer's view of a decode thread and an output ring, without an engine:
// a real ring, a lock, and counters a test changes at will.
struct FakeDecode {
  RingBuffer ring;
  // Recursive, so a thread that already holds it can take it again without blocking itself.
  std::recursive_mutex lock;
  // Changing this flag or either generation while a copy is under way must make out_write_direct
  // return false.
  bool running = true;
  uint32_t streamGeneration = 0;
  uint32_t outputGeneration = 0;
  std::vector<bool> waitingFlags;  // every set_waiting_for_room, in order
  std::function<void()> onWait;    // what happens while the writer waits for room
  int waits = 0;
};

FakeDecode* g_fake = nullptr;

void fake_lock() { g_fake->lock.lock(); }
void fake_unlock() { g_fake->lock.unlock(); }
uint8_t* fake_write_position() { return g_fake->ring.write; }
uint64_t fake_writable_run() { return ring_writable_run(&g_fake->ring); }
void fake_advance(uint64_t n) { ring_advance_write(&g_fake->ring, n); }
uint32_t fake_output_generation() { return g_fake->outputGeneration; }
RingBuffer* fake_ring() { return &g_fake->ring; }
uint32_t fake_bits(uint32_t, uint32_t) { return 0; }
bool fake_running() { return g_fake->running; }
uint32_t fake_stream_generation() { return g_fake->streamGeneration; }
void fake_set_waiting(bool on) { g_fake->waitingFlags.push_back(on); }
// Does not block: the hook runs on the writer's own thread and makes the room that another thread
// would otherwise make.
void fake_wait(int) {
  ++g_fake->waits;
  if (g_fake->onWait) g_fake->onWait();
}
const UpsamplerSwitches kSwitches = {false, 0, 0.0, 0, 0, 24, true, false, false};
const UpsamplerSwitches& fake_switches() { return kSwitches; }
const char* fake_text() { return ""; }
void fake_figures(uint32_t, double, const uint32_t[6], const uint32_t[6]) {}
void fake_count(uint64_t) {}
int fake_log_level() { return 0; }

// Filled by position, so the order must match the fields of WriterPorts. Entries with the same
// signature, such as the two generations, could be swapped without a compile error.
const WriterPorts kFakePorts = {fake_lock,          fake_unlock,
                                fake_write_position, fake_writable_run,
                                fake_advance,       fake_output_generation,
                                fake_ring,          fake_bits,
                                fake_running,       fake_stream_generation,
                                fake_set_waiting,   fake_wait,
                                fake_switches,      fake_text,
                                fake_text,          fake_figures,
                                fake_count,         fake_log_level};

class WriterPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ring_init returns 1 even when the memory could not be had, which is why base is checked
    // separately on the next line.
    ASSERT_EQ(ring_init(&fake_.ring, 64), 1);  // 8 frames, 7 of them writable at once
    ASSERT_NE(fake_.ring.base, nullptr);
    g_fake = &fake_;
    writer_ports_set(&kFakePorts);
  }
  void TearDown() override {
    // Unbound first, so that no port can be called once g_fake is null and the ring is freed.
    writer_ports_set(nullptr);
    g_fake = nullptr;
    ring_free(&fake_.ring);
  }
  // Starts the ring empty with its read and write positions at byte `at`.
  void place(uint64_t at) { fake_.ring.read = fake_.ring.write = fake_.ring.base + at; }
  // Takes the samples out of the ring, so a second call in a row returns an empty vector.
  std::vector<int32_t> unread() {
    std::vector<int32_t> out(ring_used_bytes(&fake_.ring) / 4);
    ring_read_bytes(&fake_.ring, out.data(), out.size() * 4);
    return out;
  }
  FakeDecode fake_;
};

std::vector<int32_t> numbered_frames(int n) {
  std::vector<int32_t> v;
  for (int i = 0; i < n; ++i) {
    // The right channel is the negated left one, so a lost, repeated or swapped sample shows up in
    // a comparison.
    v.push_back(i + 1);
    v.push_back(-(i + 1));
  }
  return v;
}

TEST_F(WriterPortsTest, FramesGoInRunsAcrossTheRingEnd) {
  place(48);  // two frames before the end, then from the start
  std::vector<int32_t> frames = numbered_frames(5);
  ASSERT_TRUE(out_write_frames(frames.data(), 5));
  // Five frames are 40 bytes: 16 fill the ring from byte 48 to its end and the other 24 start
  // again at the base.
  EXPECT_EQ(fake_.ring.write, fake_.ring.base + 24);
  EXPECT_EQ(unread(), frames);
  EXPECT_EQ(fake_.waits, 0);
}

TEST_F(WriterPortsTest, AChangeDuringTheCopyIsNotCommitted) {
  struct Case {
    const char* what;
    std::function<void(FakeDecode&)> change;
  };
  const Case cases[] = {
      {"the run ended", [](FakeDecode& f) { f.running = false; }},
      {"a new stream began", [](FakeDecode& f) { ++f.streamGeneration; }},
      {"the output emptied the ring", [](FakeDecode& f) { ++f.outputGeneration; }},
      {"the write position moved", [](FakeDecode& f) { f.ring.write += 8; }},
  };
  struct Probe {
    FakeDecode* fake;
    const std::function<void(FakeDecode&)>* change;
  };
  for (const Case& c : cases) {
    // The first case clears this flag, so it is put back for the next one. The generations keep
    // their raised values from case to case.
    fake_.running = true;
    place(0);
    Probe probe{&fake_, &c.change};
    // Captures nothing and gets the fake and the change through context. The change is made after
    // the samples are stored, so it falls between the copy and the commit.
    auto fill = [](int32_t* dest, uint64_t, uint64_t count, void* context, bool into_ring) {
      EXPECT_TRUE(into_ring);
      for (uint64_t i = 0; i < 2 * count; ++i) dest[i] = 5;
      Probe* p = static_cast<Probe*>(context);
      (*p->change)(*p->fake);
    };
    uint8_t* before = fake_.ring.write;
    EXPECT_FALSE(out_write_direct(3, fill, &probe)) << c.what;
    // In the last case the change itself moves the write position by 8, so one frame counts as
    // used. A commit of the three frames would add 24 bytes to either figure.
    EXPECT_EQ(ring_used_bytes(&fake_.ring), before == fake_.ring.write ? 0u : 8u) << c.what;
    EXPECT_EQ(fake_.ring.read, fake_.ring.base) << c.what << ": nothing was committed";
  }
}

TEST_F(WriterPortsTest, AFullRingIsWaitedOutWithTheFlagRaised) {
  place(0);
  std::vector<int32_t> first = numbered_frames(7);
  ASSERT_TRUE(out_write_frames(first.data(), 7));  // the ring is full now
  std::vector<int32_t> played;
  // Reading 32 bytes frees four frames, more than the three still to be written, so a single wait
  // is enough.
  fake_.onWait = [this, &played] {
    // The output side plays four frames and the writer is woken.
    std::vector<int32_t> out(8);
    ring_read_bytes(&fake_.ring, out.data(), 32);
    played.insert(played.end(), out.begin(), out.end());
  };
  // Drops what the filling write recorded, so that index 0 below belongs to the write that has to
  // wait.
  fake_.waitingFlags.clear();
  std::vector<int32_t> more = numbered_frames(3);
  // The write position is at byte 56, so after the wait one frame goes in before the ring's end
  // and two go in from the base.
  ASSERT_TRUE(out_write_frames(more.data(), 3));
  EXPECT_EQ(fake_.waits, 1);
  // Raised before the wait, lowered once there was room.
  ASSERT_GE(fake_.waitingFlags.size(), 2u);
  EXPECT_TRUE(fake_.waitingFlags[0]);
  EXPECT_FALSE(fake_.waitingFlags.back());
  std::vector<int32_t> rest = unread();
  played.insert(played.end(), rest.begin(), rest.end());
  std::vector<int32_t> all = first;
  all.insert(all.end(), more.begin(), more.end());
  // What was played during the wait and what was left afterwards must join up into the ten frames
  // in their order.
  EXPECT_EQ(played, all);
}

// With no ports bound the calls must fail or find nothing. The last two return nothing to check,
// so for them the test is that they come back at all.
TEST(WriterPortsUnbound, NothingIsWrittenAndNoJoinIsFound) {
  writer_ports_set(nullptr);
  std::vector<int32_t> frames = numbered_frames(4);
  EXPECT_FALSE(out_write_frames(frames.data(), 4));
  EXPECT_FALSE(out_write_rejoin(frames.data(), 4));
  EXPECT_EQ(out_find_join_mark(0), -1);
  EXPECT_FALSE(out_join_track(44100, nullptr));
  resample_drain();
  ups_release();
}

TEST(OutputRing, BackAndCopyWrap) {
  RingBuffer r;
  ASSERT_EQ(ring_init(&r, 64), 1);
  ASSERT_NE(r.base, nullptr);
  EXPECT_EQ(out_ring_back(&r, r.base + 16, 8), r.base + 8);
  // 24 bytes back from offset 16 is 8 before the base, which wraps to 64 - 8 = 56. Going back by
  // the whole size, as below, ends where it began.
  EXPECT_EQ(out_ring_back(&r, r.base + 16, 24), r.base + 56);
  EXPECT_EQ(out_ring_back(&r, r.base, 64), r.base);
  uint8_t bytes[24];
  for (int i = 0; i < 24; ++i) bytes[i] = uint8_t(i + 1);
  // From offset 48 there is room for 16 bytes, so the values 1 to 16 land there and 17 to 24 land
  // at the base.
  out_ring_copy(&r, r.base + 48, bytes, 24);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.base[48 + i], i + 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.base[i], 17 + i);
  ring_free(&r);
}

}  // namespace
