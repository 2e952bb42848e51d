/*
 * Pins the exact shape and length of log lines. The functions that return their text are called
 * instead of the ones that write it, so nothing has to be captured from standard error.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

TEST(Log, LevelTexts) {
  EXPECT_STREQ(log_level_text(0), "DEBUG");
  EXPECT_STREQ(log_level_text(1), "INFO");
  EXPECT_STREQ(log_level_text(2), "WARN");
  EXPECT_STREQ(log_level_text(3), "ERROR");
  EXPECT_STREQ(log_level_text(7), "ERROR");
  EXPECT_STREQ(log_level_text(-1), "ERROR");
}

TEST(Log, LineFormatKeepsPercentSignsAndHasTimestamp) {
  // The message holds conversions without arguments, so it would come out changed if it were ever
  // used as a format. Level 7 must read as ERROR.
  std::string line = log_format_line(7, "main", "100% done %s %d");
  std::regex re(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[ERROR\] \[main\] 100% done %s %d\n$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
}

TEST(Log, EngineLineIsCutAt2047WithNewline) {
  std::string msg(3000, 'x');
  std::string line = engine_log_format("%s\n", msg.c_str());
  ASSERT_EQ(line.size(), 2047u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.substr(0, 2046), std::string(2046, 'x'));
  // A line that just fits is written as it is.
  std::string fits(2045, 'y');
  // These 2046 characters are the longest line that passes without entering the cutting branch.
  EXPECT_EQ(engine_log_format("%s\n", fits.c_str()), fits + "\n");
}

TEST(Log, EngineTimestampShape) {
  std::regex re(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]$)");
  EXPECT_TRUE(std::regex_match(std::string(log_timestamp()), re));
}

TEST(Log, Stristr) {
  const char* mime = "audio/L16;rate=44100";
  // Pointers are compared here, not text: a match must point into the searched string itself, as
  // at offset 10 for "RATE".
  EXPECT_EQ(stristr(mime, "audio/l16"), mime);
  EXPECT_EQ(stristr(mime, ""), mime);
  EXPECT_EQ(stristr(mime, "RATE"), mime + 10);
  EXPECT_EQ(stristr(mime, "audio/l24"), nullptr);
  EXPECT_EQ(stristr(nullptr, "a"), nullptr);
  EXPECT_EQ(stristr(mime, nullptr), nullptr);
}
