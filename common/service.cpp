/*
 * Carries a program through its life as a system service. The one-shot modes install, remove or
 * restart it through the manager interface, and dispatch runs the program's body inside
 * service_main when the manager launched the process. State reports are made under status_mutex_,
 * while the atomic stopping_ flag, flipped by begin_stop, picks the one caller that carries out a
 * stop. Stop signals become control codes and go through control, which puts the stop on a thread
 * of its own. A stop finishes in end_process; if the exit function returns, stop_done_ wakes
 * whoever blocks in wait_for_stop_end.
 */
#include "common/service.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"

using platform::ServiceState;

namespace {

constexpr const char* kChannel = "service";

void log_service(int level, const std::string& message) {
  if (log_enabled()) log_write(level, kChannel, message);
}

std::string u32(uint32_t v) { return std::to_string(v); }

}  // namespace

platform::RecordingCommandRunner& firewall_command_recorder() {
  // Allocated once and never deleted, so the reference stays valid even for code that still runs
  // during static destruction.
  static platform::RecordingCommandRunner* recorder = new platform::RecordingCommandRunner();
  return *recorder;
}

ServiceHost::ServiceHost(ServiceDefinition definition, ServiceStopWork work, ServiceEnv env)
    : definition_(std::move(definition)), work_(std::move(work)), env_(std::move(env)) {
  // Both pointers are borrowed: the host never frees them, so whatever the caller passes in must
  // outlive it.
  if (!env_.manager) env_.manager = &platform::service_manager();
  if (!env_.firewall) env_.firewall = &firewall_command_recorder();
  if (env_.program_path.empty()) env_.program_path = platform::executable_path();
  if (!env_.print)
    env_.print = [](const std::string& text) {
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
    };
  if (!env_.exit_process)
    env_.exit_process = [](int code) {
      // _Exit skips atexit handlers and static destructors, so objects that other threads still
      // use are not torn down under them. It need not flush stdio either, hence the flush of all
      // output streams first.
      std::fflush(nullptr);
      std::_Exit(code);
    };
  if (!env_.set_signal_handler)
    env_.set_signal_handler = [](platform::ConsoleControlHandler handler) {
      // Handler first: a signal arriving as the thread starts must not take the
      // default action.
      platform::signals_set_handler(std::move(handler));
      platform::signals_start();
    };
}

void ServiceHost::print(const std::string& text) { env_.print(text); }

// ---------------------------------------------------------------- one-shot modes

platform::ServiceConfig ServiceHost::service_config() const {
  platform::ServiceConfig c;
  c.name = definition_.name;
  c.display_name = definition_.display_name;
  c.description = definition_.description;
  // Taken from env_ and not from the definition, so installing again from another directory moves
  // the service to the new program path.
  c.binary_path = env_.program_path;
  c.dependencies = definition_.dependencies;
  c.auto_start = true;
  c.delayed_auto_start = false;
  c.stop_timeout_ms = definition_.stop_timeout_ms;
  c.restart_delays_ms = definition_.restart_delays_ms;
  c.failure_reset_s = definition_.failure_reset_s;
  return c;
}

// False means either that the time ran out or that a query failed; callers cannot tell which. The
// state is looked at before the clock, so even a timeout of 0 gets one query, and the wait can
// overrun by about one poll interval.
bool ServiceHost::wait_state(ServiceState wanted, uint64_t timeout_ms) {
  uint64_t start = platform::monotonic_ms();
  for (;;) {
    ServiceState state;
    if (!env_.manager->query_state(definition_.name, &state)) return false;
    if (state == wanted) return true;
    if (platform::monotonic_ms() - start > timeout_ms) return false;
    platform::sleep_ms(env_.timeouts.poll_ms);
  }
}

int ServiceHost::install(bool no_boot_wait) {
  platform::ServiceManager& mgr = *env_.manager;
  uint32_t error = 0;
  if (!mgr.connect(true, &error)) {
    print("Could not open the service manager (error " + u32(error) + ") - run as root.\n");
    return 1;
  }
  platform::ServiceConfig config = service_config();
  if (!mgr.create_service(config, &error)) {
    // Only an "exists" error with a service that can really be found leads to an update. Any other
    // error ends the install before the firewall or the start is touched.
    if (error != platform::kServiceErrorExists || !mgr.service_exists(definition_.name)) {
      print("Could not create the service (error " + u32(error) + ").\n");
      return 1;
    }
    // Installed already: stop it, then write the configuration again.
    uint32_t stop_error = 0;
    // The result of the wait is not used: the update goes ahead even if STOPPED does not show up
    // in time. A refused stop skips the wait.
    if (mgr.stop_service(definition_.name, &stop_error)) wait_state(ServiceState::Stopped, env_.timeouts.stop_wait_ms);
    // Still holds the "exists" code of create_service, which must not be printed as the reason of
    // a failed update.
    error = 0;
    if (!mgr.update_service(config, &error)) {
      // The old configuration would stay in force behind an "installed".
      print("Could not create the service (error " + u32(error) + ").\n");
      return 1;
    }
  }

  // A failed rule changes only the text printed below; the exit code depends on the service
  // reaching RUNNING.
  bool firewall = firewall_rule_add();

  std::vector<std::string> args;
  if (no_boot_wait) args.push_back("noboot");
  uint32_t start_error = 0;
  // A service that is running already counts as started, so it goes on to the same wait for
  // RUNNING. A refused start skips that wait.
  bool started = mgr.start_service(definition_.name, args, &start_error) ||
                 start_error == platform::kServiceErrorAlreadyRunning;
  bool running = started && wait_state(ServiceState::Running, env_.timeouts.start_wait_ms);

  print("Service \"" + definition_.display_name + "\" installed (" + mgr.install_summary(definition_.name) + ").\n");
  // The rule is only recorded (firewall_command_recorder): saying "added"
  // would tell the user that a firewall lets the program through.
  print("Firewall rule: " +
        (firewall ? "recorded (no firewall is changed on Linux - if one runs, allow " + definition_.program_file +
                        " on the local network by hand)"
                  : "could not be added - allow " + definition_.program_file + " on the local network by hand") +
        ".\n");
  if (running) {
    print("Service started.\n");
  } else if (!started) {
    print("Service could not be started now (error " + u32(start_error) + ") - it will start with the system.\n");
  } else {
    // Rounds up, so that a short wait is not printed as 0 s: 100 ms gives (100 + 999) / 1000 = 1,
    // and 30000 ms gives 30.
    uint64_t seconds = (env_.timeouts.start_wait_ms + 999) / 1000;
    print("Service was started but did not report running within " + std::to_string(seconds) +
          " s - check its log.\n");
  }
  return running ? 0 : 1;
}

int ServiceHost::uninstall() {
  platform::ServiceManager& mgr = *env_.manager;
  uint32_t error = 0;
  if (!mgr.connect(true, &error)) {
    print("Could not open the service manager (error " + u32(error) + ") - run as root.\n");
    return 1;
  }
  if (mgr.service_exists(definition_.name)) {
    // The stop and its wait come first, so the service is normally down when its entry goes. The
    // delete is tried even when the wait runs out.
    if (mgr.stop_service(definition_.name, &error)) wait_state(ServiceState::Stopped, env_.timeouts.stop_wait_ms);
    bool removed = mgr.delete_service(definition_.name, &error);
    print(std::string("Service ") + (removed ? "removed" : "could not be removed") + ".\n");
  } else {
    print("Service not installed.\n");
  }
  // Done whether or not a service was found, so a second uninstall can still clear a rule that was
  // left on its own.
  firewall_rule_delete();
  print("Firewall rule removed.\n");
  return 0;
}

// The counterpart of the helper command line built by restart_for_settings, with pid naming the
// old service process. The end of that process and the manager's STOPPED state are separate
// events, so each has its own wait; neither result is checked, and the answer to the start
// decides.
int ServiceHost::restart_after(int pid) {
  // -1 from the wait: no such process any more, nothing to wait for.
  if (pid > 0) platform::process_wait_pid(pid, static_cast<int>(env_.timeouts.restart_pid_wait_ms));
  platform::ServiceManager& mgr = *env_.manager;
  uint32_t error = 0;
  if (!mgr.connect(false, &error)) return 1;
  if (!mgr.service_exists(definition_.name)) return 1;
  wait_state(ServiceState::Stopped, env_.timeouts.restart_stopped_wait_ms);
  // "noboot": the restarted service skips the boot-time wait of its run sequence.
  return mgr.start_service(definition_.name, {"noboot"}, &error) ? 0 : 1;
}

std::vector<std::string> ServiceHost::firewall_delete_command() const {
  // Each element is one argument, so a rule name with a space, such as "Orvik Test", needs no
  // quotes.
  return {platform::system_tool_path("netsh"), "advfirewall", "firewall", "delete", "rule",
          "name=" + definition_.firewall_rule};
}

std::vector<std::string> ServiceHost::firewall_add_command() const {
  std::vector<std::string> cmd{platform::system_tool_path("netsh"),
                               "advfirewall",
                               "firewall",
                               "add",
                               "rule",
                               "name=" + definition_.firewall_rule,
                               "dir=in",
                               "action=allow",
                               "program=" + env_.program_path};
  // The extras land between the program and the fixed tail: "protocol=TCP" gives "program=...
  // protocol=TCP enable=yes ...".
  cmd.insert(cmd.end(), definition_.firewall_rule_extra.begin(), definition_.firewall_rule_extra.end());
  for (const char* word : {"enable=yes", "profile=any", "remoteip=localsubnet"}) cmd.push_back(word);
  return cmd;
}

bool ServiceHost::firewall_rule_add() {
  firewall_rule_delete();  // the rule never exists twice
  // Only the exit code of the add counts. The delete's result is dropped, so having no old rule
  // does not stop the add.
  return env_.firewall->run(firewall_add_command()).exit_code == 0;
}

void ServiceHost::firewall_rule_delete() { env_.firewall->run(firewall_delete_command()); }

// ---------------------------------------------------------------- running service

bool ServiceHost::dispatch(std::function<int()> body) {
  body_ = std::move(body);
  running_as_service_ = true;
  if (!env_.manager->started_by_manager()) {
    running_as_service_ = false;
    return false;
  }
  // The name takes index 0, which service_main skips, so a service that is itself called "noboot"
  // does not set the flag.
  std::vector<std::string> args{definition_.name};
  for (auto& a : env_.manager->take_start_arguments(definition_.name)) args.push_back(std::move(a));
  service_main(args);
  return true;
}

void ServiceHost::service_main(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "noboot") noboot_ = true;

  // The handler captures this, so the host must live as long as signals can arrive. It is set
  // before the body runs, so the body is covered from its first step.
  env_.set_signal_handler([this](int type) { return on_stop_signal(type); });
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_handle_ = true;
  }
  report_status(ServiceState::StartPending, 0, 30000);

  // Without a body, as when service_main is called directly, the run counts as failed.
  int rc = body_ ? body_() : 1;
  if (stopping_) {
    // The stop sequence ends the process; returning now would cut it short.
    wait_for_stop_end();
    return;
  }
  exit_code_ = rc == 0 ? 0 : 1;
  // Every non-zero result is folded into one error: a body returning 3 gives exit code 1 and a
  // STOPPED report with exit=1066 in the tests.
  report_status(ServiceState::Stopped, rc == 0 ? platform::kServiceNoError : platform::kServiceErrorServiceSpecific,
                0);
}

bool ServiceHost::on_stop_signal(int type) {
  switch (type) {
    case platform::kConsoleCtrlC:
    case platform::kConsoleCtrlBreak:
    case platform::kConsoleShutdown:
      // The signal alone does not tell a plain stop from a system shut-down, so the manager names
      // the control code. The check on stopping_ only saves a needless lookup; begin_stop settles
      // a real race.
      if (!stopping_) control(env_.manager->control_for_stop_signal(definition_.name));
      return true;
    case platform::kConsoleClose:
      return true;  // a hang-up does not stop a service
    default:
      return false;
  }
}

uint32_t ServiceHost::control(uint32_t code, uint32_t, void*) {
  switch (code) {
    case platform::kServiceControlPreshutdown:
      // Matches the controls that report_status announces: a service that does not offer
      // PRESHUTDOWN refuses it too.
      if (!definition_.accept_preshutdown) return platform::kServiceErrorCallNotImplemented;
      [[fallthrough]];
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown: {
      if (!begin_stop()) return platform::kServiceNoError;
      log_service(LOG_INFO, code == platform::kServiceControlStop ? "stop requested" : "the system is shutting down");
      // The handler never waits for the stop.
      try {
        // Nobody joins this thread, so the host must outlive the sequence.
        std::thread([this] { run_stop_sequence(); }).detach();
      } catch (const std::system_error&) {
        // No thread could be made, but begin_stop has been claimed already. Later requests would
        // be ignored, so the stop runs here or not at all.
        run_stop_sequence();
      }
      return platform::kServiceNoError;
    }
    case platform::kServiceControlInterrogate:
      return platform::kServiceNoError;
    default:
      return platform::kServiceErrorCallNotImplemented;
  }
}

// exchange hands back the old value in one step, so of several callers at the same moment exactly
// one gets true. A separate load and store could let two through.
bool ServiceHost::begin_stop() { return !stopping_.exchange(true); }

// Must not be called from the stop work itself: it would wait for an end that comes only after
// that work returns.
void ServiceHost::stop_sequence() {
  if (!begin_stop()) {
    wait_for_stop_end();
    return;
  }
  run_stop_sequence();
}

// The caller must have won begin_stop. STOPPED has to go out before end_process, since nothing
// after a real exit runs.
void ServiceHost::run_stop_sequence() {
  report_status(ServiceState::StopPending, 0, definition_.stop_hint_ms);
  if (work_.stop) work_.stop();
  log_service(LOG_INFO, "service stopped");
  report_status(ServiceState::Stopped, 0, 0);
  end_process(0);
}

void ServiceHost::restart_for_settings() {
  if (!begin_stop()) {
    wait_for_stop_end();
    return;
  }
  // The helper gets this process id to wait on, which is why it can be started before the stop has
  // even begun.
  std::vector<std::string> argv{env_.program_path, "--restart-service-after",
                                std::to_string(platform::process_current_id())};
  uint32_t error = 0;
  if (env_.manager->start_helper(argv, &error)) {
    log_service(LOG_INFO, "restarting the service with the new settings");
    run_stop_sequence();
    return;
  }
  log_service(LOG_ERROR, "could not start the restart helper (error " + u32(error) + ") -- " +
                             env_.manager->name() + " will restart the service");
  report_status(ServiceState::StopPending, 0, definition_.restart_failed_hint_ms);
  // The ordinary stop work does not run on this path.
  if (work_.restart_failed) work_.restart_failed();
  // No STOPPED: the exit counts as a failure and the service manager restarts it.
  end_process(1);
}

void ServiceHost::end_process(int code) {
  env_.exit_process(code);
  // Setting the flag under the lock keeps a waiter from missing the wake-up between its check and
  // its sleep.
  std::lock_guard<std::mutex> lock(stop_mutex_);
  stop_done_ = true;
  stop_cv_.notify_all();
}

void ServiceHost::wait_for_stop_end() {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  // The flag is tested first, so a caller that comes after the end returns at once.
  stop_cv_.wait(lock, [this] { return stop_done_; });
}

// ---------------------------------------------------------------- status reports

void ServiceHost::report_status(ServiceState state, uint32_t exit_code, uint32_t wait_hint_ms) {
  // Held across the call to the manager as well, so reports arrive in the order in which their
  // check points were given out.
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (!status_handle_) return;
  bool going_up = state == ServiceState::Running || state == ServiceState::StartPending;
  // reported_ keeps the initial status_, before anything was reported, from passing for a finished
  // stop and blocking the first START_PENDING.
  if (going_up && (stopping_ || status_.state == ServiceState::StopPending ||
                   (reported_ && status_.state == ServiceState::Stopped)))
    return;  // a stop is under way or done: it keeps the last word
  uint32_t accepted = platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;
  if (definition_.accept_preshutdown) accepted |= platform::kServiceAcceptPreshutdown;
  status_.state = state;
  status_.controls_accepted = state == ServiceState::Running ? accepted : 0;
  status_.exit_code = exit_code;
  status_.service_exit_code = 0;
  // Pending reports count up and the other two show 0 without using a number: START_PENDING gets
  // 1, RUNNING 0, STOP_PENDING 2, and its repeats 3 and 4.
  status_.check_point =
      state == ServiceState::Running || state == ServiceState::Stopped ? 0 : next_check_point_++;
  status_.wait_hint_ms = wait_hint_ms;
  reported_ = true;
  env_.manager->report_status(definition_.name, status_);
}

void ServiceHost::report_running() { report_status(ServiceState::Running, 0, 0); }

void ServiceHost::report_stopping() {
  // The state check and the repeat share one lock, so STOPPED cannot slip in between and be
  // overwritten. The mutex is not recursive, so report_status cannot be called from here.
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (!status_handle_ || status_.state != ServiceState::StopPending) return;
  status_.controls_accepted = 0;
  status_.exit_code = 0;
  status_.check_point = next_check_point_++;
  status_.wait_hint_ms = definition_.stop_hint_ms;
  env_.manager->report_status(definition_.name, status_);
}
