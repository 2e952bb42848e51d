/*
 * Checks both power controls without restarting anything: one appends its requests to a file, the
 * other hands its command to a runner that only records it and answers with a chosen exit code.
 */
#include "platform/power.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/command_runner.h"

namespace platform {
namespace {

TEST(Power, RecordingWritesOneLinePerRequest) {
  char tmpl[] = "/tmp/orvik-power-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/requests.txt";
  RecordingPowerControl control(file);
  uint32_t error = 0;
  EXPECT_TRUE(control.request(PowerAction::reboot, &error));
  EXPECT_TRUE(control.request(PowerAction::power_off, &error));
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "reboot\npoweroff\n");
  // The missing parent folder is not created, so the request must fail with a nonzero error.
  RecordingPowerControl nowhere(std::string(tmpl) + "/no/such/folder/x");
  EXPECT_FALSE(nowhere.request(PowerAction::reboot, &error));
  EXPECT_NE(error, 0u);
  std::filesystem::remove_all(tmpl);
}

TEST(Power, SystemctlIsAskedWithoutBlockingAndItsRefusalIsAnError) {
  // Captured by reference, so changing it between requests decides how the next command ends.
  uint32_t exit_code = 0;
  RecordingCommandRunner runner([&](const std::vector<std::string>&) {
    CommandResult r;
    r.exit_code = exit_code;
    return r;
  });
  SystemctlPowerControl control(&runner);
  uint32_t error = 0;
  EXPECT_TRUE(control.request(PowerAction::reboot, &error));
  exit_code = 1;
  EXPECT_FALSE(control.request(PowerAction::power_off, &error));
  EXPECT_EQ(error, 1u);
  // A fatal check, as the indexing below needs two entries; the refused command is recorded too.
  ASSERT_EQ(runner.commands().size(), 2u);
  EXPECT_EQ(runner.commands()[0], (std::vector<std::string>{system_tool_path("systemctl"), "--no-block", "reboot"}));
  EXPECT_EQ(runner.commands()[1][2], "poweroff");
}

}  // namespace
}  // namespace platform
