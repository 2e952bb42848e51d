/*
 * Checks the encoder and decoder with tables of byte sequences placed at the edges of each length,
 * where a wrong shift or comparison would show. The decode table also drives the whole-text check,
 * so the two must agree on every row.
 */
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
    // Starts non-empty to prove that the encoder appends and does not overwrite.
    std::string out = "x";
    utf8_append(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.cp;
  }
}

TEST(Utf8Decode, WellFormedSequencesAndEveryKindOfMalformedOne) {
  struct Case {
    std::string bytes;
    uint32_t cp;    // kUtf8Malformed for a malformed start
    size_t length;  // how far the decode moves
  } cases[] = {
      {"A", 'A', 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC0\x80", kUtf8Malformed, 1},          // overlong
      {"\xE0\x80\xAF", kUtf8Malformed, 1},      // overlong
      {"\xED\xA0\x80", kUtf8Malformed, 1},      // surrogate
      {"\xF4\x90\x80\x80", kUtf8Malformed, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kUtf8Malformed, 1},
      {"\x80", kUtf8Malformed, 1},                // stray continuation
      {"\xE9t", kUtf8Malformed, 1},               // ISO-8859-1
      {"\xE2\x82", kUtf8Malformed, 1},           // cut short
  };
  for (const Case& c : cases) {
    size_t i = 0;
    EXPECT_EQ(utf8_decode(c.bytes, i), c.cp) << c.bytes;
    // A malformed start must move on by exactly one byte, however long the sequence claimed to be,
    // so that a caller can pick up again at the next byte.
    EXPECT_EQ(i, c.length) << c.bytes;
    EXPECT_EQ(utf8_valid(c.bytes), c.cp != kUtf8Malformed) << c.bytes;
  }
  EXPECT_TRUE(utf8_valid(""));
  // The encoded replacement character is ordinary valid text, distinct from the kUtf8Malformed
  // result.
  EXPECT_TRUE(utf8_valid("Bj\xC3\xB6rk \xEF\xBF\xBD"));
  EXPECT_FALSE(utf8_valid("caf\xE9"));
}
