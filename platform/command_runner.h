#pragma once
// Runs system tools by argument vector (never through a shell), hidden and waited
// for. Injectable: the firewall rules go through a recording runner on this
// platform, and tests script the service manager's tool calls with one.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Exit code when the command could not be started.
constexpr uint32_t kCommandNotStarted = 0xFFFFFFFFu;
// Exit code when the command had not ended within the wait; it keeps running.
constexpr uint32_t kCommandStillActive = 259;
constexpr uint64_t kCommandDefaultWaitMs = 30000;

struct CommandResult {
  uint32_t exit_code = kCommandNotStarted;
  std::string output;  // standard output, at most 64 KiB
  int pid = -1;        // -1 when not started
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command with standard input and error on /dev/null and standard output
  // captured; waits up to wait_ms. Exit code 1 when the process ended by a signal.
  virtual CommandResult run(const std::vector<std::string>& argv, uint64_t wait_ms = kCommandDefaultWaitMs) = 0;
};

// Starts real processes.
class SystemCommandRunner : public CommandRunner {
 public:
  CommandResult run(const std::vector<std::string>& argv, uint64_t wait_ms = kCommandDefaultWaitMs) override;
};

// Records every command instead of running it. The reply function, when set, gives
// the result of each command (tests script tool answers with it); otherwise every
// command "succeeds" with exit code 0 and no output.
class RecordingCommandRunner : public CommandRunner {
 public:
  using Reply = std::function<CommandResult(const std::vector<std::string>& argv)>;

  explicit RecordingCommandRunner(Reply reply = nullptr) : reply_(std::move(reply)) {}
  CommandResult run(const std::vector<std::string>& argv, uint64_t wait_ms = kCommandDefaultWaitMs) override;

  std::vector<std::vector<std::string>> commands() const;
  void clear();
  void set_reply(Reply reply);

 private:
  mutable std::mutex mutex_;  // guards commands_ and reply_
  std::vector<std::vector<std::string>> commands_;
  Reply reply_;
};

// The process-wide runner for system tools.
CommandRunner& system_command_runner();

// Full path of a system tool found in /usr/sbin, /usr/bin, /sbin or /bin; the bare
// name when it is in none of them (the tool is then looked up in PATH, if at all).
std::string system_tool_path(const std::string& name);

// One command as text for messages: arguments joined by blanks, those with blanks
// or quotes in double quotes.
std::string command_text(const std::vector<std::string>& argv);

}  // namespace platform
