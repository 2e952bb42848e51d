/*
 * Exercises ServiceHost against a simulated service manager that works in a fresh temporary
 * directory. ServiceFixture plugs its own lambdas into the simulation for launching, stopping and
 * starting helpers, and hands each host an env whose output, exit and signal handler are captured.
 * Tests then compare the printed text, the recorded exit codes and the manager's journal, split
 * into state reports and other events. StopFixture adds a service run on a second thread, with
 * latches that hold the body or the stop work at a known point, so that orders which would
 * otherwise be races are fixed.
 */
#include "common/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using platform::ServiceState;

constexpr const char* kName = "OrvikTest";
// Only appears in configurations and commands. The launch lambda starts no process from it, so
// nothing has to exist at this path.
constexpr const char* kProgram = "/opt/orvik/OrvikTest";

ServiceDefinition test_definition() {
  ServiceDefinition s;
  s.name = kName;
  s.display_name = "Orvik Test Service";
  s.description = "A service for tests.";
  s.firewall_rule = "Orvik Test";
  s.program_file = "OrvikTest";
  s.dependencies = {"network-online.target"};
  // With this on, a RUNNING report carries all three accept flags, which the journal shows as
  // controls=261. ControlAnswers turns it off for its own host.
  s.accept_preshutdown = true;
  return s;
}

// A stand-in for the service program the simulated manager launches: it takes its
// start arguments and reports as the real one would.
enum class FakeService { ReachesRunning, StaysStartPending, FailsToLaunch, LaunchOnly };

struct ServiceFixture : ::testing::Test {
  std::string root;
  std::string old_program_data;
  bool had_program_data = false;
  FakeService behaviour = FakeService::ReachesRunning;
  std::vector<std::vector<std::string>> start_args;  // what each launched service got
  // Holds the argument list of each helper start, including the ones made to fail, because the
  // lambda records before it looks at helper_works.
  std::vector<std::vector<std::string>> helpers;
  bool helper_works = true;
  std::unique_ptr<platform::SimulatedServiceManager> mgr;
  platform::RecordingCommandRunner firewall;
  std::string printed;

  // Guards exit_codes, which the captured exit often fills from the host's detached stop thread.
  std::mutex exit_mutex;
  std::condition_variable exit_cv;
  std::vector<int> exit_codes;

  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvik-service-XXXXXX";
    root = mkdtemp(tmpl);
    const char* old = std::getenv("ProgramData");
    // Keeps an unset variable apart from an empty one, so TearDown knows whether to restore or to
    // unset. The value is copied before setenv, which may make the pointer from getenv stale.
    had_program_data = old != nullptr;
    if (old) old_program_data = old;
    setenv("ProgramData", root.c_str(), 1);
    // Decides whether the simulated manager says that it started this process. Cleared here, so
    // dispatch refuses to run until a test sets it.
    unsetenv("ORVIK_SERVICE");
    platform::SimulatedOptions o;
    o.root = root + "/service-manager";
    o.launch = [this](const std::vector<std::string>&, const std::vector<std::string>&) {
      // A negative result stands for a failed launch: -2 comes out as "error 2" in the message of
      // the install.
      if (behaviour == FakeService::FailsToLaunch) return -2;
      // Leaves the start arguments with the manager, so that the dispatch of the host under test
      // can take them itself.
      if (behaviour == FakeService::LaunchOnly) return static_cast<int>(getpid());
      start_args.push_back(mgr->take_start_arguments(kName));
      platform::ServiceStatus s;
      s.state = ServiceState::StartPending;
      s.check_point = 1;
      s.wait_hint_ms = 30000;
      // Both reports are made before the lambda returns, so no second thread is needed to bring
      // the service up. With StaysStartPending this is the last report, and a wait for RUNNING has
      // to time out.
      mgr->report_status(kName, s);
      if (behaviour == FakeService::ReachesRunning) {
        s.state = ServiceState::Running;
        s.controls_accepted = platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;
        s.check_point = 0;
        s.wait_hint_ms = 0;
        mgr->report_status(kName, s);
      }
      return static_cast<int>(getpid());
    };
    // The running service stops at once when asked.
    o.signal_stop = [this](int) {
      // Reported within the stop signal itself, so a wait for STOPPED does not depend on any other
      // thread.
      platform::ServiceStatus s;
      s.state = ServiceState::Stopped;
      mgr->report_status(kName, s);
      return true;
    };
    o.helper = [this](const std::vector<std::string>& argv, uint32_t* error) {
      helpers.push_back(argv);
      // The failing restart test looks for this 7 in the log, which shows that the error code is
      // passed through.
      if (!helper_works) *error = 7;
      return helper_works;
    };
    // The lambdas reach the manager through mgr, which is null until this assignment, so they must
    // not run before it. They are meant for the starts and stops that the tests ask for later.
    mgr = std::make_unique<platform::SimulatedServiceManager>(o);
  }

  void TearDown() override {
    if (had_program_data)
      setenv("ProgramData", old_program_data.c_str(), 1);
    else
      unsetenv("ProgramData");
    fs::remove_all(root);
  }

  // Hosts made from this env share the fixture's output, firewall recorder and manager. When a
  // test makes a second host, it adds to the same journal and the same printed text.
  ServiceEnv env() {
    ServiceEnv e;
    e.manager = mgr.get();
    e.firewall = &firewall;
    e.program_path = kProgram;
    e.print = [this](const std::string& text) { printed += text; };
    // Returns instead of ending the test program, so end_process goes on to set stop_done_ and
    // wake the waiters.
    e.exit_process = [this](int code) {
      std::lock_guard<std::mutex> lock(exit_mutex);
      exit_codes.push_back(code);
      exit_cv.notify_all();
    };
    // Keeps the handler without installing it. No real signal is sent; tests call signal_handler
    // directly.
    e.set_signal_handler = [this](platform::ConsoleControlHandler h) { signal_handler = std::move(h); };
    e.timeouts.poll_ms = 5;
    return e;
  }

  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& line : mgr->journal(kName))
      if (line.rfind("report ", 0) == 0) out.push_back(line.substr(7));
    return out;
  }

  // The other half of the journal: what was done to the service, such as create, start and stop,
  // in order.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& line : mgr->journal(kName))
      if (line.rfind("report ", 0) != 0) out.push_back(line);
    return out;
  }

  ServiceState state() {
    // Given a value first, so the result is defined even if the query fails.
    ServiceState s = ServiceState::Stopped;
    mgr->query_state(kName, &s);
    return s;
  }

  platform::ConsoleControlHandler signal_handler;
};

// ---------------------------------------------------------------- install

TEST_F(ServiceFixture, InstallCreatesTheServiceAddsTheFirewallRuleAndStartsIt) {
  ServiceHost host(test_definition(), {}, env());
  EXPECT_EQ(host.install(false), 0);
  EXPECT_EQ(printed, "Service \"Orvik Test Service\" installed (" + mgr->install_summary(kName) +
                         ").\nFirewall rule: recorded (no firewall is changed on Linux - if one runs, allow "
                         "OrvikTest on the local network by hand).\nService started.\n");
  EXPECT_EQ(events(), (std::vector<std::string>{"create", "start"}));
  ASSERT_EQ(start_args.size(), 1u);
  EXPECT_TRUE(start_args[0].empty());
  // The configuration comes as "key=value" lines in a fixed order, so the checks go by index. A
  // new setting in the middle would shift them all.
  std::vector<std::string> config = mgr->read_config(kName);
  EXPECT_EQ(config[3], std::string("binary_path=") + kProgram);
  EXPECT_EQ(config[4], "dependencies=network-online.target");
  EXPECT_EQ(config[5], "start=auto");
  EXPECT_EQ(config[9], "restart_delays_ms=2000,2000,5000");
  EXPECT_EQ(state(), ServiceState::Running);
}

TEST_F(ServiceFixture, FirewallRuleIsDeletedThenAddedWithExactCommands) {
  ServiceHost host(test_definition(), {}, env());
  EXPECT_TRUE(host.firewall_rule_add());
  // Whole argument lists are compared, so a missing delete, a swapped order or a changed word
  // would show.
  std::vector<std::vector<std::string>> want{
      {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Orvik Test"},
      {"netsh", "advfirewall", "firewall", "add", "rule", "name=Orvik Test", "dir=in", "action=allow",
       std::string("program=") + kProgram, "enable=yes", "profile=any", "remoteip=localsubnet"},
  };
  EXPECT_EQ(firewall.commands(), want);

  firewall.set_reply([](const std::vector<std::string>& argv) {
    platform::CommandResult r;
    // Index 3 is the verb, after "netsh", "advfirewall" and "firewall", so only the add fails and
    // the delete still works.
    r.exit_code = argv[3] == "add" ? 1 : 0;
    return r;
  });
  EXPECT_FALSE(host.firewall_rule_add());
  printed.clear();
  // A rule that cannot be added does not fail the install: the service reaches RUNNING, and only
  // the text differs.
  EXPECT_EQ(host.install(false), 0);
  EXPECT_NE(printed.find("Firewall rule: could not be added - allow OrvikTest on the local network by hand.\n"),
            std::string::npos)
      << printed;
}

TEST_F(ServiceFixture, NoBootWaitPassesNobootToTheFirstStartOnly) {
  ServiceHost host(test_definition(), {}, env());
  EXPECT_EQ(host.install(true), 0);
  ASSERT_EQ(start_args.size(), 1u);
  EXPECT_EQ(start_args[0], std::vector<std::string>{"noboot"});
  // The next start, as at boot, has no arguments.
  uint32_t err = 0;
  // The service is still RUNNING after the install, so it has to be stopped before a fresh start
  // can happen.
  ASSERT_TRUE(mgr->stop_service(kName, &err));
  ASSERT_TRUE(mgr->start_service(kName, {}, &err));
  ASSERT_EQ(start_args.size(), 2u);
  EXPECT_TRUE(start_args[1].empty());
}

TEST_F(ServiceFixture, InstallOverARunningServiceStopsItRewritesKeepsTheAccountAndStartsAgain) {
  uint32_t err = 0;
  {
    // The first host is gone before the second install, so whatever that one finds comes from the
    // manager and not from a ServiceHost.
    ServiceHost first(test_definition(), {}, env());
    ASSERT_EQ(first.install(false), 0);
  }
  std::string config_path = mgr->root() + "/" + kName + ".service";
  std::ifstream in(config_path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t at = text.find("account=");
  // Replaces just one setting: the length runs from "account=" to the end of that line. The update
  // must carry this hand-made change over, although service_config knows nothing of an account.
  text.replace(at, text.find('\n', at) - at, "account=music");
  std::ofstream(config_path) << text;
  ASSERT_EQ(state(), ServiceState::Running);

  ServiceEnv e = env();
  e.program_path = "/new/place/OrvikTest";
  ServiceHost host(test_definition(), {}, e);
  printed.clear();
  EXPECT_EQ(host.install(false), 0);
  // One "create" only: the second attempt is answered with "exists" and leaves no event. The stop
  // must come before the update.
  EXPECT_EQ(events(), (std::vector<std::string>{"create", "start", "stop", "update", "start"}));
  std::vector<std::string> config = mgr->read_config(kName);
  EXPECT_EQ(config[3], "binary_path=/new/place/OrvikTest");
  EXPECT_EQ(config[7], "account=music");
  // The first 37 characters end inside "installed", which leaves out the summary that follows in
  // brackets.
  EXPECT_EQ(printed.substr(0, 37), "Service \"Orvik Test Service\" installe");
  EXPECT_NE(printed.find("Service started.\n"), std::string::npos);
  EXPECT_EQ(state(), ServiceState::Running);
  (void)err;
}

TEST_F(ServiceFixture, InstallFailsWith1WhenRunningIsNeverReached) {
  behaviour = FakeService::StaysStartPending;
  ServiceEnv e = env();
  // RUNNING never comes here, so the default would make the test sit through 30 seconds.
  e.timeouts.start_wait_ms = 100;
  ServiceHost host(test_definition(), {}, e);
  EXPECT_EQ(host.install(false), 1);
  EXPECT_EQ(printed.find("Service started."), std::string::npos) << printed;
  EXPECT_NE(printed.find("Service was started but did not report running within 1 s - check its log.\n"),
            std::string::npos)
      << printed;
}

TEST_F(ServiceFixture, InstallFailsWith1WhenTheStartIsRefused) {
  behaviour = FakeService::FailsToLaunch;
  ServiceHost host(test_definition(), {}, env());
  EXPECT_EQ(host.install(false), 1);
  // A refused start leaves the new service in place, so this message appears together with the one
  // about the failed start.
  EXPECT_NE(printed.find("installed ("), std::string::npos);
  EXPECT_NE(printed.find("Service could not be started now (error 2) - it will start with the system.\n"),
            std::string::npos)
      << printed;
}

TEST_F(ServiceFixture, InstallAndUninstallFailWhenTheServiceManagerCannotBeOpened) {
  std::ofstream(root + "/blocker") << "x";
  platform::SimulatedOptions o;
  o.root = root + "/blocker/service-manager";  // under a file: cannot be made
  platform::SimulatedServiceManager broken(o);
  ServiceEnv e = env();
  e.manager = &broken;
  ServiceHost host(test_definition(), {}, e);
  EXPECT_EQ(host.install(false), 1);
  // 20 is ENOTDIR on Linux, the error for making a directory beneath a regular file.
  EXPECT_EQ(printed, "Could not open the service manager (error 20) - run as root.\n");
  printed.clear();
  EXPECT_EQ(host.uninstall(), 1);
  EXPECT_EQ(printed, "Could not open the service manager (error 20) - run as root.\n");
  // Both modes give up before the firewall step, so neither records a command.
  EXPECT_TRUE(firewall.commands().empty());
}

// ---------------------------------------------------------------- uninstall

TEST_F(ServiceFixture, UninstallWhenNotInstalledStillRemovesTheFirewallRule) {
  ServiceHost host(test_definition(), {}, env());
  EXPECT_EQ(host.uninstall(), 0);
  EXPECT_EQ(printed, "Service not installed.\nFirewall rule removed.\n");
  // Compared with the host's own command; its exact words are pinned in the firewall test above.
  EXPECT_EQ(firewall.commands(), std::vector<std::vector<std::string>>{host.firewall_delete_command()});
}

TEST_F(ServiceFixture, UninstallStopsAndRemovesTheRunningService) {
  ServiceHost host(test_definition(), {}, env());
  ASSERT_EQ(host.install(false), 0);
  printed.clear();
  EXPECT_EQ(host.uninstall(), 0);
  EXPECT_EQ(printed, "Service removed.\nFirewall rule removed.\n");
  EXPECT_EQ(events(), (std::vector<std::string>{"create", "start", "stop", "delete"}));
  EXPECT_FALSE(mgr->service_exists(kName));
}

// ---------------------------------------------------------------- restart helper mode

TEST_F(ServiceFixture, RestartAfterDoesNotWaitForAnEndedProcessAndStartsWithNoboot) {
  ServiceHost host(test_definition(), {}, env());
  // A pid of 0 skips the wait for a process, so the missing service alone makes this 1.
  EXPECT_EQ(host.restart_after(0), 1) << "not installed";
  ASSERT_EQ(host.install(false), 0);
  uint32_t err = 0;
  ASSERT_TRUE(mgr->stop_service(kName, &err));

  platform::ChildProcess child;
  ASSERT_TRUE(platform::process_spawn({"true"}, {}, &child, nullptr));
  int pid = child.pid;
  // Reaping matters: an ended child that nobody has waited for stays a zombie, and its pid would
  // still name a process.
  platform::process_wait(&child, -1, nullptr);  // ended and reaped

  uint64_t start = platform::monotonic_ms();
  EXPECT_EQ(host.restart_after(pid), 0);
  // Far below the 60 seconds allowed for the old process, so a wait that ran to its limit would
  // fail here.
  EXPECT_LT(platform::monotonic_ms() - start, 5000u);
  // The first entry comes from the install; the second is the restart.
  ASSERT_EQ(start_args.size(), 2u);
  EXPECT_EQ(start_args[1], std::vector<std::string>{"noboot"});
}

// ---------------------------------------------------------------- dispatch and service main

TEST_F(ServiceFixture, DispatchOutsideTheServiceManagerRunsNothing) {
  ServiceHost host(test_definition(), {}, env());
  bool ran = false;
  EXPECT_FALSE(host.dispatch([&] {
    ran = true;
    return 0;
  }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(host.running_as_service());
  host.report_running();  // no status handle in a console: nothing reported
  EXPECT_TRUE(reports().empty());
  // The handler is registered in service_main, so its absence shows that dispatch turned back
  // before that.
  EXPECT_FALSE(signal_handler);
}

TEST_F(ServiceFixture, DispatchRunsTheBodyBetweenStartPendingAndStopped) {
  ServiceHost host(test_definition(), {}, env());
  uint32_t err = 0;
  ASSERT_TRUE(mgr->create_service(host.service_config(), &err));
  // The manager starts "this process" with "noboot"; the service main takes it.
  behaviour = FakeService::LaunchOnly;
  ASSERT_TRUE(mgr->start_service(kName, {"noboot"}, &err));
  // From here on the manager's started_by_manager answers true for this process, which is what
  // lets dispatch go ahead.
  setenv("ORVIK_SERVICE", "1", 1);
  bool saw_service = false, saw_noboot = false;
  // dispatch runs the body on this same thread and returns after it, so capturing locals by
  // reference works and the flags can be read without a lock.
  EXPECT_TRUE(host.dispatch([&] {
    saw_service = host.running_as_service();
    saw_noboot = host.started_noboot();
    host.report_running();
    return 0;
  }));
  unsetenv("ORVIK_SERVICE");
  EXPECT_TRUE(saw_service);
  EXPECT_TRUE(saw_noboot);
  EXPECT_TRUE(signal_handler);
  // The first and last lines come from service_main and the middle one from the body. An exact
  // match also rules out extra reports.
  std::vector<std::string> want{
      "START_PENDING controls=0 exit=0 specific=0 checkpoint=1 hint=30000",
      "RUNNING controls=261 exit=0 specific=0 checkpoint=0 hint=0",
      "STOPPED controls=0 exit=0 specific=0 checkpoint=0 hint=0",
  };
  EXPECT_EQ(reports(), want);
  EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(ServiceFixture, BodyResultDecidesTheStoppedReport) {
  struct Case {
    int rc;
    const char* stopped;
    int exit_code;
  } cases[] = {
      {0, "STOPPED controls=0 exit=0 specific=0 checkpoint=0 hint=0", 0},
      {3, "STOPPED controls=0 exit=1066 specific=0 checkpoint=0 hint=0", 1},
  };
  setenv("ORVIK_SERVICE", "1", 1);
  for (const auto& c : cases) {
    ServiceHost host(test_definition(), {}, env());
    EXPECT_TRUE(host.dispatch([&] { return c.rc; }));
    // Both cases write to one journal, which keeps growing, so only its last line belongs to the
    // current host.
    EXPECT_EQ(reports().back(), c.stopped);
    EXPECT_EQ(host.exit_code(), c.exit_code);
  }
  unsetenv("ORVIK_SERVICE");
}

TEST_F(ServiceFixture, NobootMustMatchExactly) {
  struct Case {
    std::vector<std::string> args;
    bool noboot;
  } cases[] = {
      {{kName}, false},
      {{kName, "noboot"}, true},
      {{kName, "NoBoot"}, false},
      {{kName, "noboot2"}, false},
      {{kName, "x", "noboot"}, true},
      {{"noboot"}, false},  // the first argument is the service name
  };
  for (const auto& c : cases) {
    ServiceHost host(test_definition(), {}, env());
    // Called directly, with no body set, so the run itself ends as failed. The flag is set before
    // that point and is all that counts here.
    host.service_main(c.args);
    EXPECT_EQ(host.started_noboot(), c.noboot) << c.args.back();
  }
}

// ---------------------------------------------------------------- controls and the stop

struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
  }
};

struct StopFixture : ServiceFixture {
  std::mutex steps_mutex;
  std::vector<std::string> steps;
  // stop_entered tells the test that the stop work has begun; release_stop holds that work open
  // when block_stop is set.
  Latch stop_entered, release_stop;
  std::atomic<int> stop_runs{0};
  // Read by the stop work on another thread without a lock, so a test sets it before it starts the
  // service run.
  bool block_stop = false;

  Latch body_running, body_may_end;
  std::thread run_thread;
  std::atomic<bool> dispatch_returned{false};

  std::unique_ptr<ServiceHost> host_;

  // The order matters. The latches open first, so a test that failed early leaves no thread
  // blocked. Then the service thread is joined and a stop under way is waited for, since both use
  // the host. Only after that may the host go, and the base class deletes the directory last.
  void TearDown() override {
    release_stop.release();
    finish_service_run();
    if (host_ && host_->stopping()) host_->wait_for_stop_end();
    host_.reset();
    unsetenv("ORVIK_SERVICE");
    ServiceFixture::TearDown();
  }

  // The host lives until the service thread has ended.
  ServiceHost& make_host(ServiceDefinition definition = test_definition()) {
    host_ = std::make_unique<ServiceHost>(definition, work(), env());
    return *host_;
  }

  ServiceStopWork work() {
    ServiceStopWork w;
    w.stop = [this] {
      ++stop_runs;
      // Notes the state the manager shows from inside the stop work, which proves that
      // STOP_PENDING was reported before the work began.
      step(std::string("stop work while ") + platform::service_state_name(state()));
      stop_entered.release();
      if (block_stop) release_stop.wait();
    };
    w.restart_failed = [this] { step("restart failed work"); };
    return w;
  }

  void step(const std::string& s) {
    std::lock_guard<std::mutex> lock(steps_mutex);
    steps.push_back(s);
  }

  // Runs the service main on a thread, as the service manager would, with a body
  // that reports RUNNING and then runs until the test lets it end.
  void start_service_run(ServiceHost& host) {
    uint32_t err = 0;
    mgr->create_service(host.service_config(), &err);
    setenv("ORVIK_SERVICE", "1", 1);
    // The thread keeps a reference to the host, so it must be joined before host_ is reset.
    run_thread = std::thread([this, &host] {
      host.dispatch([this, &host] {
        host.report_running();
        body_running.release();
        body_may_end.wait();
        return 0;
      });
      dispatch_returned = true;
    });
    // Returns only after RUNNING has been reported, so a test can send a control at once without
    // racing the start.
    body_running.wait();
  }

  // Tests call this and TearDown calls it again: by then the latch is open and the thread is no
  // longer joinable, so the second call does nothing.
  void finish_service_run() {
    body_may_end.release();
    if (run_thread.joinable()) run_thread.join();
  }

  void wait_exit(size_t count = 1) {
    std::unique_lock<std::mutex> lock(exit_mutex);
    // The limit turns an exit that never comes into a failure instead of a hang. A failed ASSERT
    // leaves only this helper, so the test itself goes on.
    ASSERT_TRUE(exit_cv.wait_for(lock, std::chrono::seconds(10), [&] { return exit_codes.size() >= count; }));
  }
};

const char* kStartPending = "START_PENDING controls=0 exit=0 specific=0 checkpoint=1 hint=30000";
const char* kRunning = "RUNNING controls=261 exit=0 specific=0 checkpoint=0 hint=0";
// Check point 2 fits a run with a single START_PENDING before it, because RUNNING uses up no
// number.
const char* kStopPending = "STOP_PENDING controls=0 exit=0 specific=0 checkpoint=2 hint=30000";
const char* kStopped = "STOPPED controls=0 exit=0 specific=0 checkpoint=0 hint=0";

TEST_F(StopFixture, StopRunsTheStopWorkBetweenStopPendingAndStoppedAndExitsWith0) {
  ServiceHost& host = make_host();
  start_service_run(host);
  EXPECT_EQ(host.control(platform::kServiceControlStop), platform::kServiceNoError);
  // control returns before the stop is done, so the exit has to be seen before exit_codes and
  // steps are read.
  wait_exit();
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_EQ(steps, std::vector<std::string>{"stop work while STOP_PENDING"});
  finish_service_run();
  // The service main does not report again after the stop sequence's STOPPED.
  EXPECT_EQ(reports(), (std::vector<std::string>{kStartPending, kRunning, kStopPending, kStopped}));
}

TEST_F(StopFixture, TwoStopsArrivingTogetherRunOneStopSequence) {
  // Holds the stop work open, so the third request, PRESHUTDOWN, is sure to arrive while the stop
  // is still under way.
  block_stop = true;
  ServiceHost& host = make_host();
  start_service_run(host);
  Latch go;
  // Starts from a value that the checks below reject, so an answer that was never stored would
  // show.
  uint32_t answers[2] = {99, 99};
  std::thread a([&] {
    // Both threads wait on one gate to call control as close together as possible. Either may win
    // begin_stop, so the checks do not depend on which one did.
    go.wait();
    answers[0] = host.control(platform::kServiceControlStop);
  });
  std::thread b([&] {
    go.wait();
    answers[1] = host.control(platform::kServiceControlShutdown);
  });
  go.release();
  a.join();
  b.join();
  EXPECT_EQ(answers[0], platform::kServiceNoError);
  EXPECT_EQ(answers[1], platform::kServiceNoError);
  stop_entered.wait();
  EXPECT_EQ(host.control(platform::kServiceControlPreshutdown), platform::kServiceNoError);
  release_stop.release();
  wait_exit();
  finish_service_run();
  EXPECT_EQ(stop_runs.load(), 1);
  EXPECT_EQ(exit_codes, std::vector<int>{0});
}

TEST_F(StopFixture, RunningNeverOverwritesAStopUnderWay) {
  block_stop = true;
  ServiceHost& host = make_host();
  start_service_run(host);
  host.report_stopping();  // not stopping: nothing to repeat
  ASSERT_EQ(host.control(platform::kServiceControlStop), platform::kServiceNoError);
  // From here the stop is known to be past its STOP_PENDING report and held in its work, so the
  // late reports below fall in the middle of it.
  stop_entered.wait();
  host.report_running();  // the run sequence's second report, late
  host.report_status(ServiceState::StartPending, 0, 30000);
  EXPECT_EQ(state(), ServiceState::StopPending);
  // A slow stop shows progress.
  host.report_stopping();
  host.report_stopping();
  release_stop.release();
  wait_exit();
  // The refused RUNNING and START_PENDING leave no line and use no check point, which is why the
  // repeats are numbered 3 and 4 without a gap.
  std::vector<std::string> want{kStartPending,
                                kRunning,
                                kStopPending,
                                "STOP_PENDING controls=0 exit=0 specific=0 checkpoint=3 hint=30000",
                                "STOP_PENDING controls=0 exit=0 specific=0 checkpoint=4 hint=30000",
                                kStopped};
  EXPECT_EQ(reports(), want);
  host.report_running();  // after STOPPED either
  EXPECT_EQ(reports().back(), kStopped);
}

TEST_F(StopFixture, BodyEndingDuringTheStopWaitsForTheStopToEndTheProcess) {
  block_stop = true;
  ServiceHost& host = make_host();
  start_service_run(host);
  ASSERT_EQ(host.control(platform::kServiceControlStop), platform::kServiceNoError);
  stop_entered.wait();
  body_may_end.release();  // e.g. a server thread ended once its socket closed
  // Gives dispatch time to return too early. While the stop work is held it cannot return by
  // design, so a slow machine causes no false failure here.
  platform::sleep_ms(50);
  EXPECT_FALSE(dispatch_returned.load());
  release_stop.release();
  finish_service_run();
  EXPECT_TRUE(dispatch_returned.load());
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_EQ(reports().back(), kStopped);
  // Still the initial value: service_main leaves through the stop branch before it would store the
  // result of the body.
  EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(StopFixture, ControlAnswers) {
  ServiceDefinition two_controls = test_definition();
  two_controls.accept_preshutdown = false;  // as the media server and System service
  ServiceHost& host = make_host(two_controls);
  struct Case {
    uint32_t control;
    uint32_t answer;
  } cases[] = {
      {platform::kServiceControlInterrogate, platform::kServiceNoError},
      {2, platform::kServiceErrorCallNotImplemented},  // pause
      {3, platform::kServiceErrorCallNotImplemented},  // continue
      {platform::kServiceControlPreshutdown, platform::kServiceErrorCallNotImplemented},
  };
  // No service run is needed for this: control can be asked on an idle host. A refused code must
  // also leave no trace, so stopping_ and the stop work are checked afterwards.
  for (const auto& c : cases) EXPECT_EQ(host.control(c.control), c.answer) << c.control;
  EXPECT_FALSE(host.stopping());
  EXPECT_EQ(stop_runs.load(), 0);
}

// A null control_file means that none is written, and the signal then counts as a plain stop.
struct StopSignalCase {
  int signal_type;
  const char* control_file;  // what the manager says the signal meant
  const char* logged;
};

struct StopSignalTest : StopFixture, ::testing::WithParamInterface<StopSignalCase> {};

TEST_P(StopSignalTest, StopSignalsBecomeControlsAndTheLogSaysWhich) {
  const StopSignalCase& c = GetParam();
  ServiceHost& host = make_host();
  start_service_run(host);  // registers the stop-signal handler
  ASSERT_TRUE(signal_handler);
  EXPECT_TRUE(signal_handler(platform::kConsoleClose));  // hang-up: ignored
  EXPECT_FALSE(signal_handler(3));                        // not a stop signal at all
  EXPECT_FALSE(host.stopping());
  // Written before the signal is raised, because the host asks the manager for its meaning from
  // within the handler.
  if (c.control_file) std::ofstream(mgr->root() + "/" + kName + ".control") << c.control_file;
  testing::internal::CaptureStderr();
  log_configure(false, true);
  EXPECT_TRUE(signal_handler(c.signal_type));
  wait_exit();
  // wait_exit can be satisfied while the stop thread is still inside end_process. This waits until
  // stop_done_ is set as well, before the logging is switched back.
  host.wait_for_stop_end();
  log_configure(false, false);
  std::string log = testing::internal::GetCapturedStderr();
  size_t said = log.find(std::string("[INFO] [service] ") + c.logged + "\n");
  EXPECT_NE(said, std::string::npos) << log;
  size_t stopped = log.find("[INFO] [service] service stopped\n");
  EXPECT_NE(stopped, std::string::npos) << log;
  // The order counts too: the reason is logged before the stop work runs, "service stopped" after
  // it.
  EXPECT_GT(stopped, said) << log;
  EXPECT_EQ(exit_codes, std::vector<int>{0});
}

// control words its log line by whether the code is STOP, so the two different control files, "5"
// and "15", lead to the same text.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(StopSignalCase{platform::kConsoleShutdown, nullptr, "stop requested"},
                                           StopSignalCase{platform::kConsoleCtrlC, "5\n",
                                                          "the system is shutting down"},
                                           StopSignalCase{platform::kConsoleCtrlBreak, "15\n",
                                                          "the system is shutting down"}));

TEST_F(StopFixture, RestartForSettingsStartsTheHelperThenStops) {
  ServiceHost& host = make_host();
  start_service_run(host);
  testing::internal::CaptureStderr();
  log_configure(false, true);
  // Runs the whole stop on this thread, unlike control, so the results can be checked right away
  // without wait_exit.
  host.restart_for_settings();
  log_configure(false, false);
  std::string log = testing::internal::GetCapturedStderr();
  // The pid is that of the test program, since the host runs inside it.
  std::vector<std::vector<std::string>> want{{kProgram, "--restart-service-after", std::to_string(getpid())}};
  EXPECT_EQ(helpers, want);
  EXPECT_NE(log.find("[INFO] [service] restarting the service with the new settings\n"), std::string::npos) << log;
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_EQ(steps, std::vector<std::string>{"stop work while STOP_PENDING"});
  EXPECT_EQ(reports().back(), kStopped);
  // A stop request now finds the stop done already.
  EXPECT_EQ(host.control(platform::kServiceControlStop), platform::kServiceNoError);
  EXPECT_EQ(stop_runs.load(), 1);
}

TEST_F(StopFixture, RestartForSettingsWithoutAHelperEndsWith1AndNoStopped) {
  helper_works = false;
  ServiceHost& host = make_host();
  start_service_run(host);
  testing::internal::CaptureStderr();
  log_configure(false, true);
  host.restart_for_settings();
  log_configure(false, false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] [service] could not start the restart helper (error 7) -- the simulated service "
                     "manager will restart the service\n"),
            std::string::npos)
      << log;
  // The ordinary stop work would have added its own step, so this also shows that it was not run.
  EXPECT_EQ(steps, std::vector<std::string>{"restart failed work"});
  EXPECT_EQ(exit_codes, std::vector<int>{1});
  // The hint is the 8000 of restart_failed_hint_ms, not the 30000 of an ordinary stop. This being
  // the last report is the point: a STOPPED after it would make the exit look wanted.
  EXPECT_EQ(reports().back(), "STOP_PENDING controls=0 exit=0 specific=0 checkpoint=2 hint=8000");
  EXPECT_EQ(state(), ServiceState::StopPending);
}

}  // namespace
