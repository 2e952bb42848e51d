/*
 * Checks the real runner against small system programs and the recording runner against a scripted
 * reply. The real runs cover argument passing, exit codes, an expired wait and CPU accounting, so
 * they need a shell and the usual Unix tools on the machine. The remaining tests pin down the tool
 * lookup and the quoting of command text.
 */
#include "platform/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/clock.h"

namespace platform {
namespace {

TEST(SystemCommandRunner, PassesArgumentsAsTheyAreWithoutAShell) {
  SystemCommandRunner runner;
  // Blanks, quotes and shell characters reach the program untouched.
  CommandResult r = runner.run({"printf", "%s|%s|%s", "two words", "\"quoted\"", "$HOME;ls"});
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.output, "two words|\"quoted\"|$HOME;ls");
  EXPECT_GT(r.pid, 0);
}

TEST(SystemCommandRunner, ExitCodes) {
  struct Case {
    std::vector<std::string> argv;
    uint32_t exit_code;
  } cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 1},  // ended by a signal
      {{"/no/such/tool"}, kCommandNotStarted},
      {{"no-such-tool-on-any-path"}, kCommandNotStarted},
  };
  SystemCommandRunner runner;
  for (const auto& c : cases) {
    CommandResult r = runner.run(c.argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << command_text(c.argv);
    // A command that never started has no process, so the pid keeps its default of -1.
    if (c.exit_code == kCommandNotStarted) {
      EXPECT_EQ(r.pid, -1);
    }
  }
}

TEST(SystemCommandRunner, CommandThatOutlivesTheWaitIsStillActiveAndKeepsRunning) {
  SystemCommandRunner runner;
  uint64_t start = monotonic_ms();
  CommandResult r = runner.run({"sleep", "30"}, 100);
  // Far above the 100 ms wait to tolerate a loaded machine, yet far below the 30 s the sleep would
  // take.
  EXPECT_LT(monotonic_ms() - start, 5000u);
  EXPECT_EQ(r.exit_code, kCommandStillActive);
  // This has to stop the test on failure: with a pid of -1 the kill calls below would address
  // every process the user may signal.
  ASSERT_GT(r.pid, 0);
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(kill(r.pid, 0), 0) << "the command was ended";
  kill(r.pid, SIGKILL);
}

TEST(SystemCommandRunner, AWaitedCommandsCpuTimeCountsAsTheChildrensNotOurs) {
  SystemCommandRunner runner;
  const double ours = process_cpu_seconds();
  const double children = children_cpu_seconds();
  // A shell loop that spins for a few tens of milliseconds of CPU.
  CommandResult r = runner.run({"/bin/sh", "-c", "i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done"});
  ASSERT_EQ(r.exit_code, 0u);
  // The kernel adds a child's time to this counter only once the child has been waited for, so the
  // loop shows up here because run() reaped it.
  const double spent = children_cpu_seconds() - children;
  EXPECT_GT(spent, 0.01);
  // Waiting for it costs this process far less than the child spent.
  EXPECT_LT(process_cpu_seconds() - ours, spent);
}

TEST(RecordingCommandRunner, RecordsExactCommandsAndAnswersAsScripted) {
  RecordingCommandRunner runner;
  EXPECT_EQ(runner.run({"netsh", "a b"}).exit_code, 0u);
  runner.set_reply([](const std::vector<std::string>& argv) {
    CommandResult r;
    // Only a second argument of "show" succeeds; "start" gets 5, which proves that the reply sees
    // the arguments.
    r.exit_code = argv.size() > 1 && argv[1] == "show" ? 0 : 5;
    r.output = "active\n";
    return r;
  });
  CommandResult shown = runner.run({"systemctl", "show"});
  EXPECT_EQ(shown.exit_code, 0u);
  EXPECT_EQ(shown.output, "active\n");
  EXPECT_EQ(runner.run({"systemctl", "start"}).exit_code, 5u);
  std::vector<std::vector<std::string>> want{{"netsh", "a b"}, {"systemctl", "show"}, {"systemctl", "start"}};
  EXPECT_EQ(runner.commands(), want);
  runner.clear();
  EXPECT_TRUE(runner.commands().empty());
}

TEST(SystemToolPath, FindsSystemToolsAndLeavesUnknownNames) {
  std::string sh = system_tool_path("sh");
  EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh" || sh == "/usr/sbin/sh" || sh == "/sbin/sh") << sh;
  // Relies on no netsh being in the four searched folders, so the bare name comes back.
  EXPECT_EQ(system_tool_path("netsh"), "netsh");
  EXPECT_EQ(system_tool_path("/opt/x/tool"), "/opt/x/tool");
}

TEST(CommandText, QuotesArgumentsWithBlanksOrQuotes) {
  EXPECT_EQ(command_text({"/usr/bin/prog", "--restart-service-after", "42"}), "/usr/bin/prog --restart-service-after 42");
  EXPECT_EQ(command_text({"/opt/Orvik Audio/prog", "say \"hi\"", ""}), "\"/opt/Orvik Audio/prog\" \"say \\\"hi\\\"\" \"\"");
}

}  // namespace
}  // namespace platform
