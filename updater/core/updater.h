#pragma once
// The updater (orvikupdate): installs one downloaded suite update per run,
// starts again the services that ran before, rolls back to the previous suite
// when asked to and possible, and records the outcome in
// "Updates/update-result.json". Started with "--usbdriver" it updates the USB
// audio driver instead.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {
class ServiceManager;
}

namespace updater {

struct UpdaterOptions {
  std::string installer;
  std::string sha256;
  uint64_t size = 0;
  std::string suite;
  std::string prev_url;
  std::string prev_sha256;
  uint64_t prev_size = 0;
  std::string prev_suite;
};

// Reads name-value pairs (args without the program name). False when the
// arguments are refused (exit code 2).
bool updater_parse_args(const std::vector<std::string>& args, UpdaterOptions* options);

// Where and how the updater works; tests shorten the times.
struct UpdaterEnv {
  std::string data_folder;  // "<ProgramData>/Orvik Audio"
  platform::ServiceManager* services = nullptr;
  uint64_t settle_ms = 5000;
  uint64_t installer_limit_ms = 900000;
  uint64_t service_limit_ms = 60000;
  uint64_t poll_ms = 200;
  // Called between the check of an installer and its start (tests change the
  // file there).
  std::function<void(const std::string& installer)> installer_checked;
};
UpdaterEnv updater_default_env();

struct InstallResult {
  bool ok = false;
  bool finished = false;
  std::string message;
};

// Copies the installer into sealed memory while checking its size and
// SHA-256, runs that copy silently in the updates folder (ended, with what it
// started, when this process ends), then starts the listed services.
InstallResult updater_install_suite(const UpdaterEnv& env, const std::string& installer, const std::string& sha256,
                                    uint64_t size, const std::vector<std::string>& services,
                                    const std::string& updates_folder);

// Starts one service when it is stopped and waits until it runs.
bool updater_start_service(const UpdaterEnv& env, const std::string& name, uint64_t limit_ms);
bool service_is_running(const UpdaterEnv& env, const std::string& name);

// A whole suite update; the program's exit code (0 installed, 1 failed,
// 3 another update runs). Once it has noted the services that run, it names
// them in "updating.json", so that the System service can start them again
// should this process be ended before it finishes.
int updater_run(const UpdaterEnv& env, const UpdaterOptions& options);

// The program: the arguments without the program name.
int updater_main(const std::vector<std::string>& args);

// ---- USB driver mode
struct UsbDriverEnv {
  std::string data_folder;
  std::string self_path;  // the running program
  uint64_t installer_limit_ms = 900000;
  std::function<void(const std::string& installer)> installer_checked;  // as in UpdaterEnv
};
std::string usbdriver_folder(const UsbDriverEnv& env);
// "DisplayVersion" of section [OrvikUSBDriver] of "installed.ini"; empty when
// missing or longer than 63 bytes.
std::string usbdriver_installed_version(const std::string& data_folder);
void usbdriver_result_write(const std::string& folder, bool ok, const std::string& from, const std::string& to,
                            const std::string& message);
int usbdriver_mode(const UsbDriverEnv& env);

}  // namespace updater
