#pragma once
// Restarting and switching off the machine.
//
// Real: "systemctl reboot" / "systemctl poweroff" by argument vector. The
// recording control writes each request as one line to a file instead, so
// tests (and machines where the program must never take the machine down)
// see exactly what was asked.

#include <cstdint>
#include <string>

namespace platform {

class CommandRunner;

enum class PowerAction { reboot, power_off };

// "reboot" or "poweroff".
const char* power_action_name(PowerAction action);

class PowerControl {
 public:
  virtual ~PowerControl() = default;
  // Asks for the action; true when it was accepted. error: a system error
  // number or the tool's exit code.
  virtual bool request(PowerAction action, uint32_t* error) = 0;
};

class SystemctlPowerControl : public PowerControl {
 public:
  explicit SystemctlPowerControl(CommandRunner* runner = nullptr) : runner_(runner) {}
  bool request(PowerAction action, uint32_t* error) override;

 private:
  CommandRunner* runner_;  // nullptr: system_command_runner()
};

class RecordingPowerControl : public PowerControl {
 public:
  explicit RecordingPowerControl(std::string path) : path_(std::move(path)) {}
  // Appends "reboot" or "poweroff" and a line feed to the file.
  bool request(PowerAction action, uint32_t* error) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace platform
