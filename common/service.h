#pragma once
// What ties one of the suite's programs to the service manager: the one-shot
// modes that install, uninstall and restart the service (with its firewall rule),
// the dispatcher and service main, the status reports, the control handler and
// the ordered stop, and the restart for new settings. Each program gives its own
// names and its own stop work; ServiceHost holds the rest.
//
// Status reports go one after another under the status lock; a RUNNING report
// never overwrites a stop under way. STOP, SHUTDOWN and PRESHUTDOWN start one
// stop sequence, on a thread of its own; later stop requests are answered and
// ignored.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/service_manager.h"
#include "platform/signals.h"

// The names and settings that differ between the suite's services.
struct ServiceDefinition {
  std::string name;           // "OrvikRenderer"
  std::string display_name;   // "Orvik Sorvane Network Renderer"
  std::string description;
  std::string firewall_rule;  // "Orvik Renderer"
  // Added to the rule after the program (e.g. "protocol=TCP", "localport=80").
  std::vector<std::string> firewall_rule_extra;
  std::string program_file;   // named in the firewall hint: "OrvikRenderer"
  std::vector<std::string> dependencies;  // systemd units it starts after
  bool accept_preshutdown = false;
  uint32_t stop_hint_ms = 30000;            // STOP_PENDING wait hint of the stop
  uint32_t restart_failed_hint_ms = 8000;   // ... when the restart helper cannot start
  uint32_t stop_timeout_ms = 60000;         // how long a stop at shut-down may take
  std::vector<uint32_t> restart_delays_ms{2000, 2000, 5000};  // after a failure
  uint32_t failure_reset_s = 86400;
};

// The program's own steps of the two stop paths.
struct ServiceStopWork {
  // Runs between the STOP_PENDING report and "service stopped".
  std::function<void()> stop;
  // Runs when the restart helper could not be started, before the exit with code 1.
  std::function<void()> restart_failed;
};

// Waits of the one-shot modes (tests shorten them).
struct ServiceTimeouts {
  uint64_t stop_wait_ms = 15000;             // for STOPPED after a stop request
  uint64_t start_wait_ms = 30000;            // for RUNNING after install's start
  uint64_t restart_pid_wait_ms = 60000;      // for the old process to end
  uint64_t restart_stopped_wait_ms = 30000;  // for STOPPED before the restart
  uint64_t poll_ms = 250;                    // between state queries
};

// What the host uses of the world; every member left empty gets the real one.
struct ServiceEnv {
  platform::ServiceManager* manager = nullptr;  // platform::service_manager()
  platform::CommandRunner* firewall = nullptr;  // firewall_command_recorder()
  std::string program_path;                     // platform::executable_path()
  std::function<void(const std::string&)> print;  // standard output, flushed
  // Ends the process: flushes the standard streams and _Exit. A test's version
  // returns; the host then treats the stop as done.
  std::function<void(int code)> exit_process;
  // Installs the handler of stop signals: signals_start + signals_set_handler.
  std::function<void(platform::ConsoleControlHandler)> set_signal_handler;
  ServiceTimeouts timeouts;
};

// On this platform no firewall is changed: the rule commands are recorded here,
// exactly as they would be run, and count as done.
platform::RecordingCommandRunner& firewall_command_recorder();

class ServiceHost {
 public:
  ServiceHost(ServiceDefinition definition, ServiceStopWork work, ServiceEnv env = {});
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // ---- one-shot modes; the results are the program's exit codes ----

  // 0 when the service is installed (or updated) and reported RUNNING after its
  // start, 1 otherwise. no_boot_wait passes "noboot" to this first start only.
  int install(bool no_boot_wait);
  // 0 done (also when the service was not installed), 1 no service manager.
  int uninstall();
  // Waits for process `pid` to end, then for STOPPED, then starts the service
  // with "noboot": 0 when the start was accepted, 1 otherwise.
  int restart_after(int pid);
  bool firewall_rule_add();
  void firewall_rule_delete();
  std::vector<std::string> firewall_add_command() const;
  std::vector<std::string> firewall_delete_command() const;
  platform::ServiceConfig service_config() const;

  // ---- the running service ----

  // Keeps the body and, when the service manager started this process, runs the
  // service main with this start's arguments: true once the service has ended.
  // False (nothing run) when the process was not started by the service manager.
  bool dispatch(std::function<int()> body);
  // args[0] is the service name; "noboot" (exactly) among the rest sets the noboot
  // flag. Reports START_PENDING, runs the body, reports STOPPED (exit code 0, or
  // the service-specific error when the body returned non-zero).
  void service_main(const std::vector<std::string>& args);
  // kServiceNoError or kServiceErrorCallNotImplemented.
  uint32_t control(uint32_t control_code, uint32_t event_type = 0, void* event_data = nullptr);
  // The handler behind stop signals while running as a service: Ctrl+C, Ctrl+Break
  // and shut-down (SIGINT, SIGQUIT, SIGTERM) are stop requests; window close
  // (SIGHUP) is ignored.
  bool on_stop_signal(int console_control_type);
  // STOP_PENDING, the stop work, "service stopped", STOPPED, exit code 0. When a
  // stop is under way already it only waits for that one to end the process.
  void stop_sequence();
  // Starts "<program> --restart-service-after <this pid>" as a helper and stops
  // (exit code 0); without a helper: STOP_PENDING, the restart-failed work and
  // exit code 1, so that the service manager restarts the service.
  void restart_for_settings();

  void report_status(platform::ServiceState state, uint32_t exit_code, uint32_t wait_hint_ms);
  void report_running();
  // Repeats STOP_PENDING with the next check point (a slow stop making progress).
  void report_stopping();
  // Queries until the service is in `wanted` (true) or timeout_ms has passed.
  bool wait_state(platform::ServiceState wanted, uint64_t timeout_ms);

  bool running_as_service() const { return running_as_service_.load(); }
  bool started_noboot() const { return noboot_.load(); }
  bool stopping() const { return stopping_.load(); }
  // What main returns after dispatch: 0, or 1 when the body failed (so the service
  // manager counts a failure and restarts the service).
  int exit_code() const { return exit_code_.load(); }
  const ServiceDefinition& definition() const { return definition_; }
  // Blocks until the stop sequence's exit has returned; a real exit never returns,
  // so outside tests this blocks until the process ends.
  void wait_for_stop_end();

 private:
  bool begin_stop();  // false when a stop is under way already
  void run_stop_sequence();
  void end_process(int code);
  void print(const std::string& text);

  const ServiceDefinition definition_;
  const ServiceStopWork work_;
  ServiceEnv env_;

  std::function<int()> body_;  // set by dispatch before the service main runs
  std::atomic<bool> running_as_service_{false};
  std::atomic<bool> noboot_{false};
  std::atomic<bool> stopping_{false};  // set once by the first stop; never cleared
  std::atomic<int> exit_code_{0};

  std::mutex status_mutex_;  // guards status_, reported_, next_check_point_, status_handle_
  platform::ServiceStatus status_;
  bool reported_ = false;
  uint32_t next_check_point_ = 1;
  bool status_handle_ = false;  // false outside a service run: reports do nothing

  std::mutex stop_mutex_;  // guards stop_done_
  std::condition_variable stop_cv_;
  bool stop_done_ = false;  // the stop's exit returned (only a test's exit returns)
};
