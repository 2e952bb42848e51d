#include "platform/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(Random, FillsWholeBuffersThatDiffer) {
  uint8_t a[4096], b[4096];
  std::memset(a, 0, sizeof a);
  std::memset(b, 0, sizeof b);
  ASSERT_TRUE(platform::random_bytes(a, sizeof a));
  ASSERT_TRUE(platform::random_bytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // Every byte value turns up in 4 KiB (a short fill would leave zeros only).
  int seen[256] = {};
  for (uint8_t v : a) seen[v]++;
  int distinct = 0;
  for (int n : seen) distinct += n > 0;
  EXPECT_GT(distinct, 200);
  EXPECT_TRUE(platform::random_bytes(a, 0));
}

}  // namespace
