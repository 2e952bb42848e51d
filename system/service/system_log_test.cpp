/*
 * Checks the line format, the size limit at start and the level guard. The file tests share one
 * pattern: system_log_init, a few log calls, system_log_close, then a look at the file in the
 * fixture's data folder.
 */
#include "system/service/system_log.h"

#include <regex>

#include "common/log.h"
#include "system/service/testing/data_folder.h"

namespace systemsvc {
namespace {

TEST(SystemLogLine, LevelPrefixes) {
  EXPECT_EQ(system_log_line(kSysDebug, "system", "a"), "[DEBUG] system: a");
  EXPECT_EQ(system_log_line(kSysInfo, "agreement", "b"), "agreement: b");
  EXPECT_EQ(system_log_line(kSysWarn, "network", "c"), "[WARN] network: c");
  EXPECT_EQ(system_log_line(kSysError, "tuning", "d"), "[ERROR] tuning: d");
  // 7 is no known level, so it falls to the default branch and gets no prefix, like info.
  EXPECT_EQ(system_log_line(7, "updates", "e"), "updates: e");
}

class SystemLog : public testing::DataFolderTest {
 protected:
  void TearDown() override {
    // The log's state outlives a test: with the handle still open, the next system_log_init would
    // skip its open and go on writing to this test's file.
    system_log_close();
    log_set_sink(nullptr);
    DataFolderTest::TearDown();
  }
};

TEST_F(SystemLog, WritesTimedLinesAndTakesTheSharedHelpersLines) {
  system_log_init(1, true);
  sys_info(kTopicSystem, "hello");
  sys_warn(kTopicNetwork, "careful");
  // Gets into the file only through the sink that system_log_init installed, with the channel as
  // topic.
  log_write(LOG_INFO, "service", "stop requested");  // the shared service glue
  system_log_close();
  const std::string text = read("OrvikSystem.log");
  const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> rest;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::smatch m;
    std::string one = text.substr(pos, end - pos);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    rest.push_back(m[1]);
    pos = end + 1;
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"system: hello", "[WARN] network: careful", "service: stop requested"}));
}

TEST_F(SystemLog, AFileOverOneMebibyteIsDeletedAtStartOneOfExactlyThatSizeStays) {
  write("OrvikSystem.log", std::string(kSystemLogKeepMax, 'x'));
  system_log_init(1, true);
  system_log_close();
  EXPECT_EQ(std::filesystem::file_size(path("OrvikSystem.log")), kSystemLogKeepMax);
  // One byte over the limit. After the delete only the stamped "fresh" line is left, 34 bytes with
  // its line break, hence the bound of 100.
  write("OrvikSystem.log", std::string(kSystemLogKeepMax + 1, 'x'));
  system_log_init(1, true);
  sys_info(kTopicSystem, "fresh");
  system_log_close();
  EXPECT_LT(std::filesystem::file_size(path("OrvikSystem.log")), 100u);
}

TEST_F(SystemLog, InfoLinesNeedLevelAboveZero) {
  // Level 0 silences info alone; sys_warn asks only whether logging is on.
  system_log_init(0, true);
  sys_info(kTopicSystem, "quiet");
  sys_warn(kTopicSystem, "loud");
  system_log_close();
  const std::string text = read("OrvikSystem.log");
  EXPECT_EQ(text.find("quiet"), std::string::npos);
  EXPECT_NE(text.find("[WARN] system: loud"), std::string::npos);
}

}  // namespace
}  // namespace systemsvc
