#include "common/utf8.h"

#include <gtest/gtest.h>

TEST(Utf8Append, EncodesEachLengthAtItsBoundaries) {
  struct Case {
    uint32_t cp;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},  // lone surrogate kept as its own value
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    utf8_append(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.cp;
  }
}
