/*
 * Carries out a restart or power-off request either by running systemctl or by appending the
 * action word to a file. Both controls return false and fill the optional error when the command
 * exits non-zero or the line is not fully written.
 */
#include "platform/power.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/command_runner.h"

namespace platform {

const char* power_action_name(PowerAction action) {
  return action == PowerAction::reboot ? "reboot" : "poweroff";
}

bool SystemctlPowerControl::request(PowerAction action, uint32_t* error) {
  CommandRunner& runner = runner_ ? *runner_ : system_command_runner();
  // --no-block: the answer goes out before the machine goes down.
  CommandResult r = runner.run({system_tool_path("systemctl"), "--no-block", power_action_name(action)});
  if (r.exit_code != 0) {
    if (error) *error = r.exit_code;
    return false;
  }
  return true;
}

bool RecordingPowerControl::request(PowerAction action, uint32_t* error) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = static_cast<uint32_t>(errno);
    return false;
  }
  std::string line = std::string(power_action_name(action)) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  // Kept before close, which may overwrite errno. A short write sets no errno, so it is reported
  // as EIO.
  int saved = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    if (error) *error = static_cast<uint32_t>(n < 0 ? saved : EIO);
    return false;
  }
  return true;
}

}  // namespace platform
