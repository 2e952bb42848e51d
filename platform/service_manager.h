#pragma once
// The system service manager, seen from the two sides the suite's programs use:
// the one-shot install, uninstall and restart modes (a client that creates,
// starts, stops and deletes a service), and the running service (which learns its
// start arguments and reports its state).
//
// Real: systemd. Install writes a unit file and runs systemctl by argument vector;
// the unit sets ORVIK_SERVICE=1, which is how a process knows it was started by
// the service manager; state reports go to NOTIFY_SOCKET (sd_notify protocol).
// Simulated: a file-backed manager under the data folder, for tests and for
// machines without systemd. It keeps each service's configuration, last reported
// status and a journal of everything done to it, so tests can see every report.
//
// Stop requests reach the service process as SIGTERM with both: the service turns
// the signal into a control through control_for_stop_signal().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class CommandRunner;

enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING".
const char* service_state_name(ServiceState state);
bool service_state_parse(const std::string& text, ServiceState* state);

// Controls a service receives.
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceControlShutdown = 5;
constexpr uint32_t kServiceControlPreshutdown = 15;
// Bits of the controls a service accepts.
constexpr uint32_t kServiceAcceptStop = 0x1;
constexpr uint32_t kServiceAcceptShutdown = 0x4;
constexpr uint32_t kServiceAcceptPreshutdown = 0x100;

// Result and error numbers (the errors callers tell apart; others are errno values
// or the exit code of a failed tool).
constexpr uint32_t kServiceNoError = 0;
constexpr uint32_t kServiceErrorCallNotImplemented = 120;
constexpr uint32_t kServiceErrorAlreadyRunning = 1056;
constexpr uint32_t kServiceErrorDoesNotExist = 1060;
constexpr uint32_t kServiceErrorCannotAcceptControl = 1061;
constexpr uint32_t kServiceErrorNotActive = 1062;
constexpr uint32_t kServiceErrorServiceSpecific = 1066;
constexpr uint32_t kServiceErrorExists = 1073;
constexpr uint32_t kServiceErrorDisabled = 1058;

// When a service starts: at boot (Automatic), only when asked (Manual), never
// (Disabled). Boot and System exist for drivers; no program here uses them.
enum class ServiceStartType : uint32_t { Boot = 0, System = 1, Automatic = 2, Manual = 3, Disabled = 4 };

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t controls_accepted = 0;
  uint32_t exit_code = 0;          // 0, or kServiceErrorServiceSpecific
  uint32_t service_exit_code = 0;  // service-specific code (always 0 here)
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
};

struct ServiceConfig {
  std::string name;          // "OrvikRenderer"
  std::string display_name;  // shown by the manager
  std::string description;   // the long description
  std::string binary_path;   // full path of the program, no arguments
  // Units this one starts after (systemd names), in order.
  std::vector<std::string> dependencies;
  bool auto_start = true;  // started at boot
  bool delayed_auto_start = false;
  uint32_t stop_timeout_ms = 60000;  // how long a stop (also at shut-down) may take
  // Restart after a crash or a failed exit: the delays of the first restarts, the
  // last one repeating; the failure count resets after failure_reset_s.
  std::vector<uint32_t> restart_delays_ms;
  uint32_t failure_reset_s = 86400;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // "systemd" or "the simulated service manager".
  virtual std::string name() const = 0;

  // ---- client side (install, uninstall, restart helper) ----

  // Opens the manager; for_changes asks for the right to create and delete services.
  virtual bool connect(bool for_changes, uint32_t* error) = 0;
  // error = kServiceErrorExists when a service of that name is installed already.
  virtual bool create_service(const ServiceConfig& config, uint32_t* error) = 0;
  virtual bool service_exists(const std::string& name) = 0;
  // Rewrites the configuration of an installed service (its account is kept).
  virtual bool update_service(const ServiceConfig& config, uint32_t* error) = 0;
  virtual bool delete_service(const std::string& name, uint32_t* error) = 0;
  // Asks a running service to stop; true when the request was accepted.
  virtual bool stop_service(const std::string& name, uint32_t* error) = 0;
  // Starts the service with these arguments for this one start.
  // error = kServiceErrorAlreadyRunning when it runs already.
  virtual bool start_service(const std::string& name, const std::vector<std::string>& args, uint32_t* error) = 0;
  virtual bool query_state(const std::string& name, ServiceState* state) = 0;
  // The start type of an installed service; false when it cannot be read.
  virtual bool query_start_type(const std::string& name, ServiceStartType* type);
  // Changes only the start type. A Disabled service refuses to start
  // (kServiceErrorDisabled).
  virtual bool set_start_type(const std::string& name, ServiceStartType type, uint32_t* error);
  // Starts a program that must outlive the service that starts it (the restart
  // helper): outside the service's process group, detached, no window.
  virtual bool start_helper(const std::vector<std::string>& argv, uint32_t* error) = 0;
  // The same, with working_folder as the helper's current folder (empty: the
  // manager's default).
  virtual bool start_helper_in(const std::vector<std::string>& argv, const std::string& working_folder,
                               uint32_t* error) = 0;
  // What install prints about the service, e.g. "Automatic, runs as root, unit
  // file /etc/systemd/system/OrvikRenderer.service".
  virtual std::string install_summary(const std::string& name) const = 0;

  // ---- service side (the running service) ----

  // True when the service manager started this process (ORVIK_SERVICE=1).
  virtual bool started_by_manager();
  // The arguments of the start that started this process; taken once.
  virtual std::vector<std::string> take_start_arguments(const std::string& name) = 0;
  virtual bool report_status(const std::string& name, const ServiceStatus& status) = 0;
  // The control a stop signal stands for: SHUTDOWN while the system goes down,
  // otherwise STOP.
  virtual uint32_t control_for_stop_signal(const std::string& name) = 0;
};

// ---------------------------------------------------------------- systemd

struct SystemdOptions {
  std::string unit_dir = "/etc/systemd/system";
  // Where one start's arguments wait for the service (a tmpfs: gone at boot).
  std::string runtime_dir = "/run/orvik-audio";
  std::string systemctl;    // default: system_tool_path("systemctl")
  std::string systemd_run;  // default: system_tool_path("systemd-run")
  CommandRunner* runner = nullptr;  // default: system_command_runner()
  std::string notify_socket;        // default: $NOTIFY_SOCKET
};

class SystemdServiceManager : public ServiceManager {
 public:
  explicit SystemdServiceManager(SystemdOptions options = {});

  std::string name() const override { return "systemd"; }
  bool connect(bool for_changes, uint32_t* error) override;
  bool create_service(const ServiceConfig& config, uint32_t* error) override;
  bool service_exists(const std::string& name) override;
  bool update_service(const ServiceConfig& config, uint32_t* error) override;
  bool delete_service(const std::string& name, uint32_t* error) override;
  bool stop_service(const std::string& name, uint32_t* error) override;
  bool start_service(const std::string& name, const std::vector<std::string>& args, uint32_t* error) override;
  bool query_state(const std::string& name, ServiceState* state) override;
  // enabled = Automatic; disabled or masked = Disabled (systemd keeps no
  // separate "started only when asked" for a unit with an [Install] section).
  bool query_start_type(const std::string& name, ServiceStartType* type) override;
  bool set_start_type(const std::string& name, ServiceStartType type, uint32_t* error) override;
  bool start_helper(const std::vector<std::string>& argv, uint32_t* error) override;
  bool start_helper_in(const std::vector<std::string>& argv, const std::string& working_folder,
                       uint32_t* error) override;
  std::string install_summary(const std::string& name) const override;

  std::vector<std::string> take_start_arguments(const std::string& name) override;
  bool report_status(const std::string& name, const ServiceStatus& status) override;
  uint32_t control_for_stop_signal(const std::string& name) override;

  std::string unit_path(const std::string& name) const;

 private:
  bool write_unit(const ServiceConfig& config, uint32_t* error);
  uint32_t systemctl(const std::vector<std::string>& args, std::string* output = nullptr);
  std::string args_path(const std::string& name) const;

  SystemdOptions options_;
};

// The unit file install writes.
std::string systemd_unit_text(const ServiceConfig& config);
// One ExecStart= word: in double quotes, with systemd's specifiers escaped.
std::string systemd_quote(const std::string& word);
// The sd_notify datagram for a status report.
std::string sd_notify_text(const ServiceStatus& status);
// Sends one sd_notify datagram to a socket path ("@name" = abstract). True when sent.
bool sd_notify_send(const std::string& socket_path, const std::string& text);
// True when systemd is the running init system (/run/systemd/system exists).
bool systemd_running();

// ---------------------------------------------------------------- simulated

struct SimulatedOptions {
  std::string root;  // default: <suite data folder>/service-manager
  // Starts the service program: argv plus "NAME=value" entries for its
  // environment; returns the process id or -errno. Default: env(1) + process_spawn.
  std::function<int(const std::vector<std::string>& argv, const std::vector<std::string>& env)> launch;
  // Starts a restart helper that outlives this process. Default: process_spawn_detached.
  std::function<bool(const std::vector<std::string>& argv, uint32_t* error)> helper;
  // The same in a working folder. Default: process_spawn_detached in it.
  std::function<bool(const std::vector<std::string>& argv, const std::string& folder, uint32_t* error)> helper_in;
  // Delivers a stop request to the service's process. Default: SIGTERM.
  std::function<bool(int pid)> signal_stop;
  // Whether a process still exists. Default: process_alive.
  std::function<bool(int pid)> alive;
};

class SimulatedServiceManager : public ServiceManager {
 public:
  explicit SimulatedServiceManager(SimulatedOptions options = {});

  std::string name() const override { return "the simulated service manager"; }
  bool connect(bool for_changes, uint32_t* error) override;
  bool create_service(const ServiceConfig& config, uint32_t* error) override;
  bool service_exists(const std::string& name) override;
  bool update_service(const ServiceConfig& config, uint32_t* error) override;
  bool delete_service(const std::string& name, uint32_t* error) override;
  bool stop_service(const std::string& name, uint32_t* error) override;
  bool start_service(const std::string& name, const std::vector<std::string>& args, uint32_t* error) override;
  bool query_state(const std::string& name, ServiceState* state) override;
  // Kept as the configuration's "start" key: boot, system, auto, demand, disabled.
  bool query_start_type(const std::string& name, ServiceStartType* type) override;
  bool set_start_type(const std::string& name, ServiceStartType type, uint32_t* error) override;
  bool start_helper(const std::vector<std::string>& argv, uint32_t* error) override;
  bool start_helper_in(const std::vector<std::string>& argv, const std::string& working_folder,
                       uint32_t* error) override;
  std::string install_summary(const std::string& name) const override;

  std::vector<std::string> take_start_arguments(const std::string& name) override;
  bool report_status(const std::string& name, const ServiceStatus& status) override;
  uint32_t control_for_stop_signal(const std::string& name) override;

  // What tests look at.
  // The journal: one line per event, oldest first: "create", "update", "delete",
  // "start <args...>", "stop", "report <STATE> controls=<n> exit=<n> specific=<n>
  // checkpoint=<n> hint=<n>". Helper starts go to journal("helpers") as
  // "helper <command>".
  std::vector<std::string> journal(const std::string& name) const;
  // The last reported status, with the reporting process id.
  bool read_status(const std::string& name, ServiceStatus* status, int* pid = nullptr) const;
  // The stored configuration as "key=value" lines (keys: name, display_name,
  // description, binary_path, dependencies, start, delayed_auto_start, account,
  // stop_timeout_ms, restart_delays_ms, failure_reset_s).
  std::vector<std::string> read_config(const std::string& name) const;
  const std::string& root() const { return options_.root; }

 private:
  std::string file(const std::string& name, const char* suffix) const;
  void note(const std::string& name, const std::string& line);
  bool write_config(const ServiceConfig& config, const std::string& account, uint32_t* error);
  bool write_status(const std::string& name, const ServiceStatus& status, int pid);

  SimulatedOptions options_;
};

// ---------------------------------------------------------------- choice

// The process-wide manager: the simulated one when ORVIK_SERVICE_MANAGER is
// "simulated" or when systemd is not running, systemd otherwise (also when
// ORVIK_SERVICE_MANAGER is "systemd").
ServiceManager& service_manager();

}  // namespace platform
