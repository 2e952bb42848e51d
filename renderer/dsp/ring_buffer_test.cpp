/*
 * Checks the byte rings on a single thread and then with a producer and a consumer running at
 * once. Several cases place read and write with the advance calls, others copy numbered bytes
 * through, and the counts, runs and pointers are compared with worked-out values. The arithmetic
 * rests on one rule: size = unread + history + free + 8, so an empty ring of 1000 offers 992
 * bytes.
 */
#include "renderer/dsp/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Frees the ring when the test's scope ends, also when an ASSERT returns early.
struct Ring {
  RingBuffer r;
  explicit Ring(uint64_t bytes) { ring_init(&r, bytes); }
  ~Ring() { ring_free(&r); }
};

TEST(RingBuffer, SizeIsRoundedDownToEightAndAtLeastSixteen) {
  struct Case { uint64_t asked, size; };
  // 23 falls to 16 and 1001 to 1000 by rounding down; 0, 1 and 15 would round to 0 or 8 and are
  // lifted to the minimum.
  const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 16}, {17, 16}, {23, 16}, {24, 24}, {1001, 1000}, {4096, 4096}};
  for (const Case& c : cases) {
    Ring ring(c.asked);
    ASSERT_NE(ring.r.base, nullptr) << c.asked;
    EXPECT_EQ(ring.r.size, c.size) << c.asked;
    EXPECT_EQ(ring.r.end, ring.r.base + c.size);
  }
}

TEST(RingBuffer, EmptyRingState) {
  Ring ring(1000);
  EXPECT_EQ(ring_used_bytes(&ring.r), 0u);
  EXPECT_EQ(ring_free_bytes(&ring.r), 992u);
  EXPECT_EQ(ring_readable_run(&ring.r), 0u);
  EXPECT_EQ(ring_writable_run(&ring.r), 992u);
  EXPECT_EQ(ring_history_bytes(&ring.r), 0u);
}

TEST(RingBuffer, FullRingLeavesEightBytesUnwritten) {
  Ring ring(1000);
  std::vector<uint8_t> data(992, 0xAB);
  EXPECT_EQ(ring_write_bytes(&ring.r, data.data(), data.size()), 992u);
  EXPECT_EQ(ring_used_bytes(&ring.r), 992u);
  EXPECT_EQ(ring_free_bytes(&ring.r), 0u);
  EXPECT_EQ(ring_writable_run(&ring.r), 0u);
  // Full and empty stay apart: write never catches up with read.
  EXPECT_NE(ring.r.write, ring.r.read);
  uint8_t more = 1;
  EXPECT_EQ(ring_write_bytes(&ring.r, &more, 1), 0u);
}

TEST(RingBuffer, WritableRunStopsAtTheEndAndWrapsToBase) {
  Ring ring(1000);
  RingBuffer& r = ring.r;
  // Put read and write at end - 4 with nothing unread: 992 - 0 free, run 4.
  ring_advance_write(&r, 996);
  // With no history capacity, bytes already read become free at once, so the count is back at 992
  // although only 4 of them lie before end.
  ring_advance_read(&r, 996);
  EXPECT_EQ(ring_free_bytes(&r), 992u);
  EXPECT_EQ(ring_writable_run(&r), 4u);
  // Filling the run up to end must leave write at base, so the next copy starts inside the block.
  ring_advance_write(&r, 4);
  EXPECT_EQ(r.write, r.base);
  EXPECT_EQ(ring_used_bytes(&r), 4u);
  EXPECT_EQ(ring_readable_run(&r), 4u);
}

TEST(RingBuffer, WritableRunIsLimitedByFreeBytes) {
  Ring ring(1000);
  RingBuffer& r = ring.r;
  ring_advance_write(&r, 896);
  ring_advance_read(&r, 896);
  ring_advance_write(&r, 100);  // write at end - 4, 100 unread
  // 100 unread, so free = 1000 - 100 - 8 = 892; the run to the end is 4.
  EXPECT_EQ(ring_free_bytes(&r), 892u);
  EXPECT_EQ(ring_writable_run(&r), 4u);
}

TEST(RingBuffer, BytesSurviveTheWrapInOrder) {
  Ring ring(64);
  RingBuffer& r = ring.r;
  uint8_t counter = 0;
  uint8_t expect = 0;
  for (int round = 0; round < 50; ++round) {
    // 37 does not divide 64, so the wrap falls at a changing place: the second round writes 27
    // bytes up to end and 10 from base. Both counters overflow at 256 alike, so the comparison
    // still holds.
    uint8_t in[37];
    for (uint8_t& b : in) b = counter++;
    ASSERT_EQ(ring_write_bytes(&r, in, sizeof in), sizeof in);
    uint8_t out[37];
    ASSERT_EQ(ring_read_bytes(&r, out, sizeof out), sizeof out);
    for (uint8_t b : out) ASSERT_EQ(b, expect++);
  }
  EXPECT_EQ(ring_used_bytes(&r), 0u);
}

TEST(RingBuffer, HistoryKeepsAtMostItsCapacityAndRewindStopsThere) {
  Ring ring(1000);
  RingBuffer& r = ring.r;
  ring_set_history(&r, 200);
  EXPECT_EQ(r.history_capacity, 200u);
  std::vector<uint8_t> data(700);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(ring_write_bytes(&r, data.data(), 700), 700u);
  std::vector<uint8_t> sink(600);
  ASSERT_EQ(ring_read_bytes(&r, sink.data(), 600), 600u);
  EXPECT_EQ(ring_history_bytes(&r), 200u);
  // History counts against the free space.
  EXPECT_EQ(ring_free_bytes(&r), 1000u - 100 - 200 - 8);
  // Asks for 500 but only 200 are kept: unread grows from 100 to 300 and read goes from offset 600
  // to 400, whose byte is 400 mod 256 = 144.
  ring_rewind(&r, 500);
  EXPECT_EQ(ring_used_bytes(&r), 300u);
  EXPECT_EQ(ring_history_bytes(&r), 0u);
  uint8_t first = 0;
  ASSERT_EQ(ring_read_bytes(&r, &first, 1), 1u);
  EXPECT_EQ(first, static_cast<uint8_t>(400));
}

TEST(RingBuffer, RewindWrapsBelowBase) {
  Ring ring(1000);
  RingBuffer& r = ring.r;
  ring_set_history(&r, 400);
  ring_advance_write(&r, 900);
  ring_advance_read(&r, 900);
  ring_advance_write(&r, 200);  // wraps: write at base + 100
  ring_advance_read(&r, 200);   // read at base + 100, history 400 back across the wrap
  EXPECT_EQ(r.read, r.base + 100);
  EXPECT_EQ(ring_history_bytes(&r), 400u);
  // From offset 100, 300 back is -200, which wraps to 1000 - 200 = 800. The 300 bytes turn from
  // history into unread data, leaving 400 - 300 = 100.
  ring_rewind(&r, 300);
  EXPECT_EQ(r.read, r.base + 800);
  EXPECT_EQ(ring_used_bytes(&r), 300u);
  EXPECT_EQ(ring_history_bytes(&r), 100u);
}

TEST(RingBuffer, NoHistoryMeansNoRewind) {
  Ring ring(1000);
  RingBuffer& r = ring.r;
  ring_advance_write(&r, 100);
  ring_advance_read(&r, 100);
  EXPECT_EQ(ring_history_bytes(&r), 0u);
  ring_rewind(&r, 50);
  EXPECT_EQ(r.read, r.base + 100);
}

TEST(RingBuffer, HistoryCapacityIsClamped) {
  struct Case { uint64_t ring, asked, capacity; };
  // The limit is size - 16: 984 for a ring of 1000, 8 for 24 and 0 for 16. 13 is under its limit
  // and only rounds down to 8.
  const Case cases[] = {{1000, 2000, 984}, {1000, 985, 984}, {1000, 13, 8}, {16, 100, 0}, {24, 100, 8}};
  for (const Case& c : cases) {
    Ring ring(c.ring);
    ring_set_history(&ring.r, c.asked);
    EXPECT_EQ(ring.r.history_capacity, c.capacity) << c.ring << " " << c.asked;
  }
}

TEST(RingBuffer, ResetEmptiesAndDropsHistory) {
  Ring ring(1000);
  RingBuffer& r = ring.r;
  ring_set_history(&r, 200);
  ring_advance_write(&r, 500);
  ring_advance_read(&r, 300);
  ring_reset(&r);
  EXPECT_EQ(r.read, r.base);
  EXPECT_EQ(r.write, r.base);
  EXPECT_EQ(ring_history_bytes(&r), 0u);
  EXPECT_EQ(r.history_capacity, 200u);
}

TEST(RingBuffer, HistoryClearForgetsPlayedBytes) {
  Ring ring(1000);
  RingBuffer& r = ring.r;
  ring_set_history(&r, 200);
  ring_advance_write(&r, 500);
  ring_advance_read(&r, 300);
  EXPECT_EQ(ring_history_bytes(&r), 200u);
  ring_history_clear(&r);
  EXPECT_EQ(ring_history_bytes(&r), 0u);
  EXPECT_EQ(ring_used_bytes(&r), 200u);
}

TEST(RingBuffer, MemoryThatCannotBeHadGivesANullRing) {
  RingBuffer r;
  // 2^62 bytes are more than a process can address, so the allocation must fail. The record stays
  // usable: counts are 0, a write places nothing and ring_free accepts it.
  ring_init(&r, uint64_t{1} << 62);
  EXPECT_EQ(r.base, nullptr);
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.end, nullptr);
  EXPECT_EQ(ring_used_bytes(&r), 0u);
  EXPECT_EQ(ring_free_bytes(&r), 0u);
  EXPECT_EQ(ring_writable_run(&r), 0u);
  uint8_t b = 0;
  EXPECT_EQ(ring_write_bytes(&r, &b, 1), 0u);
  ring_free(&r);
}

TEST(RingBuffer, FreeZeroesTheRecord) {
  RingBuffer r;
  ring_init(&r, 4096);
  ring_set_history(&r, 1024);
  ring_free(&r);
  EXPECT_EQ(r.base, nullptr);
  EXPECT_EQ(r.read, nullptr);
  EXPECT_EQ(r.write, nullptr);
  EXPECT_EQ(r.end, nullptr);
  EXPECT_EQ(r.history_start, nullptr);
  EXPECT_EQ(r.size, 0u);
}

TEST(RingBuffer, LockedBytesAreCounted) {
  // The total covers the whole process, so the test looks at its growth and not at the absolute
  // value.
  uint64_t before = ring_locked_total();
  Ring ring(1 << 16);
  // Locking may be refused without the right to lock memory; then the error is kept.
  if (ring_last_lock_error() == 0) EXPECT_EQ(ring_locked_total(), before + (1 << 16));
  else EXPECT_GE(ring_locked_total(), before);
}

// One producer and one consumer on their own threads, with the lock held only
// around pointer moves and copies, as the stream reader and the decoder do.
TEST(RingBuffer, ConcurrentProducerAndConsumerSeeEveryByteInOrder) {
  Ring ring(1000);
  RingBuffer& r = ring.r;
  ring_set_history(&r, 96);
  constexpr uint64_t kTotal = 3'000'000;
  std::thread producer([&] {
    uint64_t sent = 0;
    uint8_t chunk[173];
    while (sent < kTotal) {
      uint64_t want = std::min<uint64_t>(sizeof chunk, kTotal - sent);
      // The guard is released at the end of a pass, also by continue, so a full ring lets the
      // consumer in to make room.
      std::lock_guard<RingLock> hold(r.lock);
      uint64_t room = ring_free_bytes(&r);
      if (room == 0) continue;
      if (want > room) want = room;
      // Since 7 is odd, the pattern repeats only after 256 bytes; a lost or repeated run shows
      // unless its length is a multiple of 256.
      for (uint64_t i = 0; i < want; ++i) chunk[i] = static_cast<uint8_t>((sent + i) * 7);
      sent += ring_write_bytes(&r, chunk, want);
    }
  });
  uint64_t got = 0;
  // A flag stands where an ASSERT would return early and destroy a thread that is still joinable,
  // which ends the process.
  bool in_order = true;
  uint8_t buf[211];
  while (got < kTotal) {
    uint64_t n;
    {
      std::lock_guard<RingLock> hold(r.lock);
      n = ring_read_bytes(&r, buf, sizeof buf);
      if (ring_history_bytes(&r) > r.history_capacity) in_order = false;
    }
    for (uint64_t i = 0; i < n; ++i)
      if (buf[i] != static_cast<uint8_t>((got + i) * 7)) in_order = false;
    got += n;
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(got, kTotal);
}

}  // namespace
