/*
 * Runs one table of inputs through both trimming functions and expects the same result from each.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Trim, BlanksTabsAndLineEndsAtBothEnds) {
  // The case with a zero byte passes lengths, since a plain literal would end there.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\tvalue\r\n", "value"},
      {"\r\nkey = value\n", "key = value"},
      {"x\v", "x\v"},  // other control characters stay
      {std::string_view("\0 ", 2), std::string_view("\0", 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::trim_view(c.in), c.out);
    EXPECT_EQ(platform::trim(c.in), c.out);
  }
}

}  // namespace
