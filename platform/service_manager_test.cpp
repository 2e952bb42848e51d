/*
 * Tests the service managers against temporary folders, so no service is installed on the machine.
 * The simulated manager's process hooks are mostly replaced by lambdas that record what they were
 * asked to do; a few tests use the default hooks and start short shell commands. The systemd
 * manager gets a command runner that records each command and answers with canned output, so those
 * tests check exact command lines and their order. Both fixtures keep the state the fakes answer
 * from in members, which a test changes midway to play a crash, a started unit or a failing tool.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A file that is missing gives an empty string, so a comparison with expected text fails instead
// of stopping the test.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orvik-svcmgr-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets only what the tests vary. Everything else comes from the defaults in ServiceConfig, and
// expectations such as start=auto, stop_timeout_ms=60000 and failure_reset_s=86400 rest on those
// defaults.
ServiceConfig sample_config(const std::string& binary = "/opt/orvik/OrvikRenderer") {
  ServiceConfig c;
  c.name = "OrvikRenderer";
  c.display_name = "Orvik Sorvane Network Renderer";
  c.description = "Plays music.";
  c.binary_path = binary;
  c.dependencies = {"sound.target", "network-online.target"};
  c.restart_delays_ms = {2000, 2000, 5000};
  return c;
}

// Both exit codes stay 0; a test that wants a failed stop sets exit_code on the result.
ServiceStatus status_of(ServiceState state, uint32_t controls = 0, uint32_t check_point = 0, uint32_t hint = 0) {
  ServiceStatus s;
  s.state = state;
  s.controls_accepted = controls;
  s.check_point = check_point;
  s.wait_hint_ms = hint;
  return s;
}

// ---------------------------------------------------------------- simulated

struct SimulatedFixture : ::testing::Test {
  // Must stay the first member: the initializer of mgr calls options(), which reads this path, and
  // members are initialized in the order they are declared. Destruction runs the other way, so the
  // folder goes last.
  TempDir dir;
  std::vector<std::vector<std::string>> launched;
  std::vector<std::vector<std::string>> launch_env;
  std::vector<int> signalled;
  // What the manager is told about every process id. Setting it to false plays a crash without a
  // real process having to die.
  bool alive = true;
  SimulatedServiceManager mgr{options()};

  // The hooks capture this, so a second manager built from these options adds to the same records
  // and follows the same alive flag. The helper hooks are left empty; tests that need them fill
  // them in.
  SimulatedOptions options() {
    SimulatedOptions o;
    o.root = dir.path() + "/sm";
    o.launch = [this](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
      launched.push_back(argv);
      launch_env.push_back(env);
      // The test's own process id stands in for the service, so nothing is started and reports
      // made by the test come from the same id.
      return static_cast<int>(getpid());
    };
    o.signal_stop = [this](int pid) {
      signalled.push_back(pid);
      return true;
    };
    o.alive = [this](int) { return alive; };
    return o;
  }
};

TEST_F(SimulatedFixture, CreateUpdateKeepsTheAccountDelete) {
  uint32_t err = 0;
  ASSERT_TRUE(mgr.connect(true, &err));
  EXPECT_FALSE(mgr.service_exists("OrvikRenderer"));
  ASSERT_TRUE(mgr.create_service(sample_config(), &err));
  EXPECT_TRUE(mgr.service_exists("OrvikRenderer"));
  EXPECT_FALSE(mgr.create_service(sample_config(), &err));
  EXPECT_EQ(err, kServiceErrorExists);

  std::vector<std::string> config = mgr.read_config("OrvikRenderer");
  // The order counts as well as the values: the whole list is compared here, and later checks pick
  // entries by index (3 is binary_path, 5 is start, 7 is account).
  std::vector<std::string> want{"name=OrvikRenderer",
                                "display_name=Orvik Sorvane Network Renderer",
                                "description=Plays music.",
                                "binary_path=/opt/orvik/OrvikRenderer",
                                "dependencies=sound.target,network-online.target",
                                "start=auto",
                                "delayed_auto_start=0",
                                std::string("account=") + (geteuid() == 0 ? "root" : "the installing user"),
                                "stop_timeout_ms=60000",
                                "restart_delays_ms=2000,2000,5000",
                                "failure_reset_s=86400"};
  EXPECT_EQ(config, want);

  // Someone set another account; an update keeps it.
  std::string path = mgr.root() + "/OrvikRenderer.service";
  std::string text = read_text(path);
  // Replaces from "account=" up to, but not including, the line end. With "account=root" that is
  // 12 characters, and the newline stays, so the next key keeps its own line.
  text.replace(text.find("account="), text.find('\n', text.find("account=")) - text.find("account="),
               "account=music");
  // The stream is a temporary, closed at the end of this statement, so the edit is on disk before
  // update_service reads the file.
  std::ofstream(path) << text;
  ServiceConfig changed = sample_config("/new/OrvikRenderer");
  ASSERT_TRUE(mgr.update_service(changed, &err));
  config = mgr.read_config("OrvikRenderer");
  EXPECT_EQ(config[3], "binary_path=/new/OrvikRenderer");
  EXPECT_EQ(config[7], "account=music");

  ASSERT_TRUE(mgr.delete_service("OrvikRenderer", &err));
  EXPECT_FALSE(mgr.service_exists("OrvikRenderer"));
  EXPECT_FALSE(mgr.delete_service("OrvikRenderer", &err));
  EXPECT_EQ(err, kServiceErrorDoesNotExist);
  EXPECT_FALSE(mgr.update_service(changed, &err));
  EXPECT_EQ(err, kServiceErrorDoesNotExist);

  // Three lines for six calls: the refused create, delete and update leave no trace. The journal
  // also has to outlive the service, since it is read after the delete.
  std::vector<std::string> journal{"create", "update", "delete"};
  EXPECT_EQ(mgr.journal("OrvikRenderer"), journal);
}

TEST_F(SimulatedFixture, StartLaunchesTheProgramAsAServiceWithThisStartsArguments) {
  uint32_t err = 0;
  EXPECT_FALSE(mgr.start_service("OrvikRenderer", {}, &err));
  EXPECT_EQ(err, kServiceErrorDoesNotExist);
  ASSERT_TRUE(mgr.create_service(sample_config(), &err));
  ServiceState state;
  ASSERT_TRUE(mgr.query_state("OrvikRenderer", &state));
  EXPECT_EQ(state, ServiceState::Stopped);  // installed, never started

  ASSERT_TRUE(mgr.start_service("OrvikRenderer", {"noboot"}, &err));
  ASSERT_EQ(launched.size(), 1u);
  // The argument "noboot" is absent from the command line. It waits in the manager until the
  // service asks for it with take_start_arguments.
  EXPECT_EQ(launched[0], std::vector<std::string>{"/opt/orvik/OrvikRenderer"});
  // The first variable tells the program that a service manager started it; the second makes it
  // choose the simulated manager too, so its reports go to the same kind of manager.
  EXPECT_EQ(launch_env[0], (std::vector<std::string>{"ORVIK_SERVICE=1", "ORVIK_SERVICE_MANAGER=simulated"}));
  ASSERT_TRUE(mgr.query_state("OrvikRenderer", &state));
  // Nothing has called report_status yet, so this state was set by start_service itself. It is
  // what makes the second start below fail.
  EXPECT_EQ(state, ServiceState::StartPending);
  // The refused start brings an empty argument list. It must not replace the waiting "noboot",
  // which the next check still expects, and it must not add a journal line.
  EXPECT_FALSE(mgr.start_service("OrvikRenderer", {}, &err));
  EXPECT_EQ(err, kServiceErrorAlreadyRunning);

  // The arguments belong to that one start.
  EXPECT_EQ(mgr.take_start_arguments("OrvikRenderer"), std::vector<std::string>{"noboot"});
  EXPECT_TRUE(mgr.take_start_arguments("OrvikRenderer").empty());
  EXPECT_EQ(mgr.journal("OrvikRenderer"), (std::vector<std::string>{"create", "start noboot"}));
}

TEST_F(SimulatedFixture, ReportsAreKeptAndJournaled) {
  uint32_t err = 0;
  ASSERT_TRUE(mgr.create_service(sample_config(), &err));
  ASSERT_TRUE(mgr.report_status("OrvikRenderer", status_of(ServiceState::StartPending, 0, 1, 30000)));
  // Stop is 0x1 and shutdown 0x4, so the stored value and the journal both show 5.
  ServiceStatus running = status_of(ServiceState::Running, kServiceAcceptStop | kServiceAcceptShutdown);
  ASSERT_TRUE(mgr.report_status("OrvikRenderer", running));
  ServiceStatus got;
  int pid = 0;
  ASSERT_TRUE(mgr.read_status("OrvikRenderer", &got, &pid));
  EXPECT_EQ(got.state, ServiceState::Running);
  EXPECT_EQ(got.controls_accepted, 5u);
  EXPECT_EQ(pid, getpid());
  ServiceStatus stopped = status_of(ServiceState::Stopped);
  stopped.exit_code = kServiceErrorServiceSpecific;
  ASSERT_TRUE(mgr.report_status("OrvikRenderer", stopped));
  // read_status gives the last report only, while the journal keeps each one in order, including
  // those already overwritten.
  std::vector<std::string> want{
      "create",
      "report START_PENDING controls=0 exit=0 specific=0 checkpoint=1 hint=30000",
      "report RUNNING controls=5 exit=0 specific=0 checkpoint=0 hint=0",
      "report STOPPED controls=0 exit=1066 specific=0 checkpoint=0 hint=0",
  };
  EXPECT_EQ(mgr.journal("OrvikRenderer"), want);
}

TEST_F(SimulatedFixture, ServiceWhoseProcessEndedWithoutReportingIsStopped) {
  uint32_t err = 0;
  ASSERT_TRUE(mgr.create_service(sample_config(), &err));
  ASSERT_TRUE(mgr.report_status("OrvikRenderer", status_of(ServiceState::Running, kServiceAcceptStop)));
  ServiceState state;
  ASSERT_TRUE(mgr.query_state("OrvikRenderer", &state));
  EXPECT_EQ(state, ServiceState::Running);
  // The stored status still says Running. query_state has to weigh it against the alive hook, and
  // start_service must reach the same verdict, or a crashed service could never be started again.
  alive = false;  // crashed
  ASSERT_TRUE(mgr.query_state("OrvikRenderer", &state));
  EXPECT_EQ(state, ServiceState::Stopped);
  EXPECT_TRUE(mgr.start_service("OrvikRenderer", {}, &err));
}

TEST_F(SimulatedFixture, StopReachesTheRunningServiceOnlyWhenItAcceptsStop) {
  uint32_t err = 0;
  ASSERT_TRUE(mgr.create_service(sample_config(), &err));
  // Installed but never started, so there is no process to ask.
  EXPECT_FALSE(mgr.stop_service("OrvikRenderer", &err));
  EXPECT_EQ(err, kServiceErrorNotActive);
  ASSERT_TRUE(mgr.report_status("OrvikRenderer", status_of(ServiceState::StartPending, 0, 1, 30000)));
  // A pending start accepts no controls (0), so the stop is refused with a different error from
  // the one above, and no signal goes out.
  EXPECT_FALSE(mgr.stop_service("OrvikRenderer", &err));
  EXPECT_EQ(err, kServiceErrorCannotAcceptControl);
  EXPECT_TRUE(signalled.empty());

  ASSERT_TRUE(mgr.report_status("OrvikRenderer", status_of(ServiceState::Running, kServiceAcceptStop)));
  ASSERT_TRUE(mgr.stop_service("OrvikRenderer", &err));
  // The signal goes to the process that made the last report, here the test itself. The hook
  // records the id instead of sending SIGTERM, which would end the test run.
  EXPECT_EQ(signalled, std::vector<int>{getpid()});
  // The service learns what the signal meant, once.
  EXPECT_EQ(mgr.control_for_stop_signal("OrvikRenderer"), kServiceControlStop);
  // Plays the manager's side by leaving control 5, kServiceControlShutdown, for the service. The
  // first call uses it up, so the second falls back to STOP.
  std::ofstream(mgr.root() + "/OrvikRenderer.control") << "5\n";
  EXPECT_EQ(mgr.control_for_stop_signal("OrvikRenderer"), kServiceControlShutdown);
  EXPECT_EQ(mgr.control_for_stop_signal("OrvikRenderer"), kServiceControlStop);
}

TEST_F(SimulatedFixture, StartTypeIsKeptAndADisabledServiceDoesNotStart) {
  uint32_t err = 0;
  ServiceStartType type;
  EXPECT_FALSE(mgr.query_start_type("OrvikRenderer", &type));
  EXPECT_FALSE(mgr.set_start_type("OrvikRenderer", ServiceStartType::Disabled, &err));
  EXPECT_EQ(err, kServiceErrorDoesNotExist);
  ASSERT_TRUE(mgr.create_service(sample_config(), &err));
  ASSERT_TRUE(mgr.query_start_type("OrvikRenderer", &type));
  EXPECT_EQ(type, ServiceStartType::Automatic);
  // Automatic comes last on purpose: the service is enabled again when the check of a disabled
  // start begins below.
  for (ServiceStartType t : {ServiceStartType::Manual, ServiceStartType::Disabled, ServiceStartType::Boot,
                             ServiceStartType::System, ServiceStartType::Automatic}) {
    ASSERT_TRUE(mgr.set_start_type("OrvikRenderer", t, &err));
    ASSERT_TRUE(mgr.query_start_type("OrvikRenderer", &type));
    EXPECT_EQ(type, t);
  }
  ASSERT_TRUE(mgr.set_start_type("OrvikRenderer", ServiceStartType::Disabled, &err));
  EXPECT_FALSE(mgr.start_service("OrvikRenderer", {}, &err));
  EXPECT_EQ(err, kServiceErrorDisabled);
  // The refusal has to come before the launch, not after it.
  EXPECT_TRUE(launched.empty());
  // Only the start type changed.
  std::vector<std::string> config = mgr.read_config("OrvikRenderer");
  EXPECT_EQ(config[5], "start=disabled");
  EXPECT_EQ(config[3], "binary_path=/opt/orvik/OrvikRenderer");
  // The last line is still the change of type, so the refused start was not journaled.
  EXPECT_EQ(mgr.journal("OrvikRenderer").back(), "start type disabled");
}

// Changes from several threads, and from two managers on one folder (as from
// two processes), are made one at a time: none is lost or fails, and starts at
// once launch the program once.
TEST(SimulatedServiceManager, ConcurrentChangesComeOneAfterAnother) {
  TempDir dir;
  std::atomic<int> launches{0};
  SimulatedOptions o;
  o.root = dir.path() + "/sm";
  o.launch = [&](const std::vector<std::string>&, const std::vector<std::string>&) {
    ++launches;
    // Holds the first start open long enough for the other threads to arrive while it is under
    // way. Without mutual exclusion they would launch the program as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a start that takes a while
    return static_cast<int>(getpid());
  };
  o.alive = [](int) { return true; };
  // Two separate objects share nothing in memory but the captured counter, so only something kept
  // in the folder can hold their changes apart. Each has its own copy of the launch hook, and both
  // copies count into launches.
  SimulatedServiceManager first(o), second(o);
  ASSERT_TRUE(first.create_service(sample_config(), nullptr));
  const std::vector<std::string> config = first.read_config("OrvikRenderer");

  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Odd threads use one manager and even threads the other, four each. That tests threads
      // sharing an object and objects sharing a folder at the same time.
      SimulatedServiceManager& mgr = t % 2 ? first : second;
      for (int i = 0; i < 25; ++i) {
        uint32_t err = 0;
        // Neighbouring threads want opposite values at the same step: at i = 0, thread 0 writes
        // Automatic and thread 1 Disabled. Together the threads make 8 * 25 = 200 changes.
        const ServiceStartType type = (t + i) % 2 ? ServiceStartType::Disabled : ServiceStartType::Automatic;
        if (!mgr.set_start_type("OrvikRenderer", type, &err)) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  // The vector is used again below. Joined threads left in it would make the second round of
  // join() throw.
  threads.clear();
  EXPECT_EQ(failed.load(), 0);
  std::vector<std::string> after = first.read_config("OrvikRenderer");
  ASSERT_EQ(after.size(), config.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // Entry 5 is the start type, which depends on the thread that came last. The other entries
    // must match the copy taken before, so no rewrite lost or damaged a key.
    if (i != 5) {
      EXPECT_EQ(after[i], config[i]);
    }
  }

  // The last change may have left the service Disabled, and then all starts would fail with
  // kServiceErrorDisabled.
  ASSERT_TRUE(first.set_start_type("OrvikRenderer", ServiceStartType::Automatic, nullptr));
  std::atomic<int> started{0}, running_already{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      uint32_t err = 0;
      if ((t % 2 ? first : second).start_service("OrvikRenderer", {}, &err))
        ++started;
      else if (err == kServiceErrorAlreadyRunning)
        ++running_already;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(launches.load(), 1);
  EXPECT_EQ(started.load(), 1);
  // One start and seven refusals make up the eight threads, so none of them failed with some other
  // error.
  EXPECT_EQ(running_already.load(), 7);
}

TEST_F(SimulatedFixture, HelperStartsAreJournaled) {
  SimulatedOptions o = options();
  std::vector<std::vector<std::string>> helpers;
  o.helper = [&](const std::vector<std::string>& argv, uint32_t*) {
    helpers.push_back(argv);
    return true;
  };
  SimulatedServiceManager m(o);
  uint32_t err = 0;
  ASSERT_TRUE(m.start_helper({"/opt/orvik/OrvikRenderer", "--restart-service-after", "42"}, &err));
  EXPECT_EQ(helpers.size(), 1u);
  EXPECT_EQ(m.journal("helpers"),
            std::vector<std::string>{"helper /opt/orvik/OrvikRenderer --restart-service-after 42"});
  // The constructor takes its options by value, so this new hook affects only managers built from
  // o afterwards; m keeps the recording one.
  o.helper = [](const std::vector<std::string>&, uint32_t* error) {
    *error = 2;
    return false;
  };
  SimulatedServiceManager failing(o);
  err = 0;
  EXPECT_FALSE(failing.start_helper({"/x"}, &err));
  // The hook's own error number must reach the caller unchanged.
  EXPECT_EQ(err, 2u);
}

// Leaves the launch hook at its default, so a real process is started. The script writes down the
// two variables and its argument count ($#).
TEST(SimulatedServiceManager, RealLaunchRunsTheProgramWithTheServiceEnvironment) {
  TempDir dir;
  std::string script = dir.path() + "/service.sh";
  std::string out = dir.path() + "/env.txt";
  // The text goes to a .tmp file that is then renamed, so the polling loop below cannot find a
  // file that exists but is still empty.
  std::ofstream(script) << "#!/bin/sh\necho \"$ORVIK_SERVICE $ORVIK_SERVICE_MANAGER $#\" > '" << out << ".tmp'\nmv '"
                        << out << ".tmp' '" << out << "'\n";
  // A file made by ofstream has no execute permission, and the launch needs it.
  chmod(script.c_str(), 0755);
  SimulatedOptions o;
  o.root = dir.path() + "/sm";
  SimulatedServiceManager mgr(o);
  uint32_t err = 0;
  ASSERT_TRUE(mgr.create_service(sample_config(script), &err));
  ASSERT_TRUE(mgr.start_service("OrvikRenderer", {"noboot"}, &err)) << err;
  uint64_t start = monotonic_ms();
  while (!fs::exists(out) && monotonic_ms() - start < 5000) sleep_ms(10);
  EXPECT_EQ(read_text(out), "1 simulated 0\n");  // start arguments are taken, not passed
  // The program ended without reporting: the service counts as stopped.
  ServiceState state = ServiceState::Running;
  start = monotonic_ms();
  // The script may still be on its way out just after the rename, so the state is polled for up to
  // 5 seconds. It starts as Running so that a failing query cannot pass for a stopped service.
  while (mgr.query_state("OrvikRenderer", &state) && state != ServiceState::Stopped && monotonic_ms() - start < 5000)
    sleep_ms(10);
  EXPECT_EQ(state, ServiceState::Stopped);
}

// ---------------------------------------------------------------- systemd

TEST(Systemd, UnitText) {
  // The path holds a space, a percent sign and a dollar sign. systemd expands the last two in
  // ExecStart, so they must come out as %% and $$, and the space needs the quotes.
  ServiceConfig c = sample_config("/opt/Orvik Audio/100%/$bin/OrvikRenderer");
  // The description lands in a comment line of the unit. Its newline has to become a space, or
  // "Set up at ..." would stand in the unit as a line of its own.
  c.description = "Plays music.\nSet up at http://<this PC>:8300/renderer/setup";
  std::string want =
      "# Orvik Sorvane Network Renderer\n"
      "# Plays music. Set up at http://<this PC>:8300/renderer/setup\n"
      "# Written by --install-service and removed by --uninstall-service.\n"
      "\n[Unit]\n"
      "Description=Orvik Sorvane Network Renderer\n"
      "After=sound.target network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=\"/opt/Orvik Audio/100%%/$$bin/OrvikRenderer\"\n"
      "Environment=ORVIK_SERVICE=1\n"
      "Restart=on-failure\n"
      "RestartSec=2s\n"
      "TimeoutStopSec=60s\n"
      "KillMode=mixed\n"
      "\n[Install]\n"
      "WantedBy=multi-user.target\n";
  // RestartSec takes only the first of the delays 2000, 2000, 5000, so it is 2s. Both dependencies
  // order the start (After), but only network-online.target is also pulled in (Wants).
  EXPECT_EQ(systemd_unit_text(c), want);
  EXPECT_EQ(systemd_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

// The wait hint is in milliseconds and systemd wants microseconds: 30000 becomes 30000000. A hint
// of 0 leaves the line out, as the second StopPending case shows, and READY=1 appears for Running
// alone.
TEST(Systemd, NotifyTexts) {
  struct Case {
    ServiceStatus status;
    const char* text;
  } cases[] = {
      {status_of(ServiceState::StartPending, 0, 1, 30000), "STATUS=starting\nEXTEND_TIMEOUT_USEC=30000000"},
      {status_of(ServiceState::Running, 5), "READY=1\nSTATUS=running"},
      {status_of(ServiceState::StopPending, 0, 2, 30000), "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=30000000"},
      {status_of(ServiceState::StopPending, 0, 3, 0), "STOPPING=1\nSTATUS=stopping"},
      {status_of(ServiceState::Stopped), "STATUS=stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(sd_notify_text(c.status), c.text);
  ServiceStatus failed = status_of(ServiceState::Stopped);
  failed.exit_code = kServiceErrorServiceSpecific;
  EXPECT_EQ(sd_notify_text(failed), "STATUS=stopped (exit code 1066)");
}

// Binds a receiving socket at a file path, or at an abstract name when the path begins with '@'.
// Returns -1 when the bind fails; otherwise the caller closes the descriptor.
int bind_datagram_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // An abstract name is every byte within the length, so a counted trailing zero would make it a
  // different name. "@ab" counts 3 bytes, while a file path of 3 characters counts 4 with its
  // terminator.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
  if (path[0] == '@') addr.sun_path[0] = '\0';
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one datagram, which is one report. The 2 second limit turns a report that was never sent
// into an empty string, so the test fails instead of hanging.
std::string receive(int fd) {
  char buf[512];
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(Systemd, ReportsGoToTheNotifySocket) {
  TempDir dir;
  // Abstract names are shared by the whole machine rather than kept in the temporary folder; the
  // process id keeps test runs side by side from colliding.
  for (std::string path : {dir.path() + "/notify", "@orvik-notify-test-" + std::to_string(getpid())}) {
    int fd = bind_datagram_socket(path);
    ASSERT_GE(fd, 0) << path;
    SystemdOptions o;
    o.notify_socket = path;
    RecordingCommandRunner runner;
    o.runner = &runner;
    SystemdServiceManager mgr(o);
    ASSERT_TRUE(mgr.report_status("OrvikRenderer", status_of(ServiceState::Running, 5)));
    EXPECT_EQ(receive(fd), "READY=1\nSTATUS=running");
    ASSERT_TRUE(mgr.report_status("OrvikRenderer", status_of(ServiceState::StopPending, 0, 1, 30000)));
    EXPECT_EQ(receive(fd), "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=30000000");
    close(fd);
  }
}

// The order of the members matters: options() reads dir and takes the address of runner, so both
// have to be built before mgr.
struct SystemdFixture : ::testing::Test {
  TempDir dir;
  std::string active_state = "inactive";
  uint32_t failing_exit = 0;  // exit code of every command but "show"
  RecordingCommandRunner runner{[this](const std::vector<std::string>& argv) {
    CommandResult r;
    r.exit_code = 0;
    // State queries succeed even while failing_exit is set, so a test can fail the commands that
    // change something without hiding the unit's state.
    if (argv.size() > 1 && argv[1] == "show")
      r.output = active_state + "\n";
    else
      r.exit_code = failing_exit;
    return r;
  }};
  SystemdServiceManager mgr{options()};

  SystemdOptions options() {
    SystemdOptions o;
    o.unit_dir = dir.path() + "/units";
    o.runtime_dir = dir.path() + "/run";
    o.systemctl = "/usr/bin/systemctl";
    o.systemd_run = "/usr/bin/systemd-run";
    o.runner = &runner;
    // Only the unit folder is made here. The runtime folder does not exist yet, so start_service
    // has to create it before it can leave the arguments there.
    fs::create_directories(o.unit_dir);
    return o;
  }
  std::vector<std::string> ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/systemctl");
    return args;
  }
};

TEST_F(SystemdFixture, CreateWritesTheUnitAndEnablesIt) {
  uint32_t err = 0;
  ASSERT_TRUE(mgr.connect(true, &err));
  ASSERT_TRUE(mgr.create_service(sample_config(), &err));
  EXPECT_EQ(read_text(mgr.unit_path("OrvikRenderer")), systemd_unit_text(sample_config()));
  EXPECT_EQ(mgr.unit_path("OrvikRenderer"), dir.path() + "/units/OrvikRenderer.service");
  // The reload comes first so that systemd knows the new unit file when it is asked to enable it.
  // Comparing the whole list also shows that connect ran no command.
  std::vector<std::vector<std::string>> want{ctl({"daemon-reload"}),
                                             ctl({"enable", "--quiet", "OrvikRenderer.service"})};
  EXPECT_EQ(runner.commands(), want);
  EXPECT_FALSE(mgr.create_service(sample_config(), &err));
  EXPECT_EQ(err, kServiceErrorExists);
  EXPECT_TRUE(mgr.update_service(sample_config("/new/path"), &err));
  EXPECT_NE(read_text(mgr.unit_path("OrvikRenderer")).find("ExecStart=\"/new/path\""), std::string::npos);
  EXPECT_EQ(mgr.install_summary("OrvikRenderer"),
            "Automatic, runs as root, unit file " + dir.path() + "/units/OrvikRenderer.service");
}

TEST_F(SystemdFixture, FailedSystemctlIsAnError) {
  failing_exit = 4;
  uint32_t err = 0;
  EXPECT_FALSE(mgr.create_service(sample_config(), &err));
  // systemctl's exit code itself becomes the error number.
  EXPECT_EQ(err, 4u);
}

TEST_F(SystemdFixture, ActiveStateMapsToServiceStates) {
  struct Case {
    const char* active;
    bool known;
    ServiceState state;
  } cases[] = {
      {"active", true, ServiceState::Running},          {"reloading", true, ServiceState::Running},
      {"activating", true, ServiceState::StartPending}, {"deactivating", true, ServiceState::StopPending},
      {"inactive", true, ServiceState::Stopped},        {"failed", true, ServiceState::Stopped},
      {"", false, ServiceState::Stopped},
  };
  // Empty output means the state is unknown: the query must return false, and the state variable
  // is not checked in that case.
  for (const auto& c : cases) {
    active_state = c.active;
    ServiceState state = ServiceState::Stopped;
    EXPECT_EQ(mgr.query_state("OrvikRenderer", &state), c.known) << c.active;
    if (c.known) {
      EXPECT_EQ(state, c.state) << c.active;
    }
  }
  EXPECT_EQ(runner.commands().back(), ctl({"show", "--property=ActiveState", "--value", "OrvikRenderer.service"}));
}

TEST_F(SystemdFixture, StartTypeIsTheUnitsEnablement) {
  uint32_t err = 0;
  ServiceStartType type;
  EXPECT_FALSE(mgr.query_start_type("OrvikServer", &type));  // no unit
  ServiceConfig c = sample_config();
  c.name = "OrvikServer";
  ASSERT_TRUE(mgr.create_service(c, &err));
  // A separate runner keeps the commands of the create above out of the list compared at the end,
  // and it can answer is-enabled with text.
  RecordingCommandRunner enabled{[](const std::vector<std::string>& argv) {
    CommandResult r;
    r.exit_code = argv.size() > 1 && argv[1] == "is-enabled" ? 1 : 0;  // is-enabled exits 1 when disabled
    r.output = "disabled\n";
    return r;
  }};
  // These options name the same unit folder, so m finds the unit that mgr wrote.
  SystemdOptions o = options();
  o.runner = &enabled;
  SystemdServiceManager m(o);
  // Must succeed although is-enabled exits with 1: the printed word decides, not the exit code.
  ASSERT_TRUE(m.query_start_type("OrvikServer", &type));
  EXPECT_EQ(type, ServiceStartType::Disabled);
  ASSERT_TRUE(m.set_start_type("OrvikServer", ServiceStartType::Automatic, &err));
  ASSERT_TRUE(m.set_start_type("OrvikServer", ServiceStartType::Disabled, &err));
  std::vector<std::vector<std::string>> want{ctl({"is-enabled", "OrvikServer.service"}),
                                             ctl({"enable", "--quiet", "OrvikServer.service"}),
                                             ctl({"disable", "--quiet", "OrvikServer.service"})};
  EXPECT_EQ(enabled.commands(), want);
}

TEST_F(SystemdFixture, StartLeavesTheArgumentsForThatStartOnly) {
  uint32_t err = 0;
  EXPECT_FALSE(mgr.start_service("OrvikRenderer", {}, &err));
  EXPECT_EQ(err, kServiceErrorDoesNotExist);
  ASSERT_TRUE(mgr.create_service(sample_config(), &err));
  runner.clear();
  ASSERT_TRUE(mgr.start_service("OrvikRenderer", {"noboot"}, &err));
  EXPECT_EQ(runner.commands().back(), ctl({"start", "--no-block", "OrvikRenderer.service"}));
  // The arguments wait in a file in the runtime folder, and taking them uses the file up, so a
  // later start cannot see old ones.
  EXPECT_EQ(read_text(dir.path() + "/run/OrvikRenderer.start-args"), "noboot\n");
  EXPECT_EQ(mgr.take_start_arguments("OrvikRenderer"), std::vector<std::string>{"noboot"});
  EXPECT_TRUE(mgr.take_start_arguments("OrvikRenderer").empty());

  active_state = "active";
  runner.clear();
  EXPECT_FALSE(mgr.start_service("OrvikRenderer", {}, &err));
  EXPECT_EQ(err, kServiceErrorAlreadyRunning);
  // The second word of each command is the systemctl verb. Querying the state is fine here, but a
  // start must not be requested.
  for (const auto& cmd : runner.commands()) EXPECT_NE(cmd[1], "start");
}

TEST_F(SystemdFixture, StopOnlyWhenActive) {
  uint32_t err = 0;
  // No unit was created in this test: stop_service goes by the reported ActiveState and not by the
  // unit file.
  EXPECT_FALSE(mgr.stop_service("OrvikRenderer", &err));
  EXPECT_EQ(err, kServiceErrorNotActive);
  active_state = "active";
  ASSERT_TRUE(mgr.stop_service("OrvikRenderer", &err));
  EXPECT_EQ(runner.commands().back(), ctl({"stop", "--no-block", "OrvikRenderer.service"}));
}

TEST_F(SystemdFixture, DeleteDisablesRemovesAndReloads) {
  uint32_t err = 0;
  ASSERT_TRUE(mgr.create_service(sample_config(), &err));
  runner.clear();
  ASSERT_TRUE(mgr.delete_service("OrvikRenderer", &err));
  EXPECT_FALSE(fs::exists(mgr.unit_path("OrvikRenderer")));
  // The unit is disabled while its file still exists, because systemctl reads the [Install]
  // section to find the links to remove. The reload then makes systemd drop the unit, and
  // reset-failed clears a remembered failure.
  std::vector<std::vector<std::string>> want{ctl({"disable", "--quiet", "OrvikRenderer.service"}),
                                             ctl({"daemon-reload"}),
                                             ctl({"reset-failed", "OrvikRenderer.service"})};
  EXPECT_EQ(runner.commands(), want);
  EXPECT_FALSE(mgr.delete_service("OrvikRenderer", &err));
  EXPECT_EQ(err, kServiceErrorDoesNotExist);
}

TEST_F(SystemdFixture, HelperRunsInATransientUnitOfItsOwn) {
  unsetenv("ORVIK_SERVICE_MANAGER");
  // The helper's command line carries ProgramData along when it is set, so the expected list has
  // to follow the environment the test runs in.
  const char* pd = std::getenv("ProgramData");
  std::string program_data = pd ? pd : "";
  uint32_t err = 0;
  ASSERT_TRUE(mgr.start_helper({"/opt/orvik/OrvikRenderer", "--restart-service-after", "42"}, &err));
  std::vector<std::string> want{"/usr/bin/systemd-run", "--no-block", "--collect", "--quiet",
                                "--description=/opt/orvik/OrvikRenderer --restart-service-after 42"};
  if (!program_data.empty()) want.push_back("--setenv=ProgramData=" + program_data);
  // The "--" ends systemd-run's own options. Without it --restart-service-after would be read as
  // one of them.
  for (const char* a : {"--", "/opt/orvik/OrvikRenderer", "--restart-service-after", "42"}) want.push_back(a);
  EXPECT_EQ(runner.commands().back(), want);
}

TEST_F(SystemdFixture, StopSignalMeansShutdownWhileTheSystemStops) {
  runner.set_reply([](const std::vector<std::string>&) {
    CommandResult r;
    // is-system-running exits with a failure code for any state but "running", so the manager has
    // to go by the printed word even when the command seems to have failed.
    r.exit_code = 1;
    r.output = "stopping\n";
    return r;
  });
  EXPECT_EQ(mgr.control_for_stop_signal("OrvikRenderer"), kServiceControlShutdown);
  EXPECT_EQ(runner.commands().back(), ctl({"is-system-running"}));
  runner.set_reply([](const std::vector<std::string>&) {
    CommandResult r;
    r.exit_code = 0;
    r.output = "running\n";
    return r;
  });
  EXPECT_EQ(mgr.control_for_stop_signal("OrvikRenderer"), kServiceControlStop);
}

TEST(ServiceStates, NamesRoundTrip) {
  for (ServiceState s : {ServiceState::Stopped, ServiceState::StartPending, ServiceState::StopPending,
                         ServiceState::Running}) {
    ServiceState back;
    ASSERT_TRUE(service_state_parse(service_state_name(s), &back));
    EXPECT_EQ(back, s);
  }
  ServiceState back;
  // The names are upper case and matching is exact, so lower-case text is refused.
  EXPECT_FALSE(service_state_parse("running", &back));
}

TEST_F(SimulatedFixture, HelperStartsInAFolderAreJournaledAndRunThere) {
  SimulatedOptions o = options();
  std::vector<std::string> folders;
  o.helper_in = [&](const std::vector<std::string>&, const std::string& folder, uint32_t*) {
    folders.push_back(folder);
    return true;
  };
  SimulatedServiceManager m(o);
  uint32_t err = 0;
  ASSERT_TRUE(m.start_helper_in({"/opt/orvik/orvikupdate", "--size", "5"}, "/var/lib/x/run", &err));
  EXPECT_EQ(folders, std::vector<std::string>{"/var/lib/x/run"});
  // The folder is added to the journal line after " in ", which sets it apart from a start without
  // a folder.
  EXPECT_EQ(m.journal("helpers"),
            std::vector<std::string>{"helper /opt/orvik/orvikupdate --size 5 in /var/lib/x/run"});

  // The default start runs the helper in that folder.
  SimulatedOptions real;
  real.root = dir.path() + "/sm2";
  SimulatedServiceManager started(real);
  const std::string where = dir.path() + "/where";
  // The file names are relative, so the result turns up at the expected place only if the shell
  // really runs in that folder. The rename keeps the loop below from reading half a line.
  ASSERT_TRUE(started.start_helper_in({"/bin/sh", "-c", "pwd > where.t && mv where.t where"}, dir.path(), &err));
  std::string text;
  // Up to 1000 tries of 10 ms give the detached helper about 10 seconds.
  for (int i = 0; i < 1000 && text.empty(); ++i) {
    std::ifstream f(where);
    std::getline(f, text);
    if (text.empty()) sleep_ms(10);
  }
  EXPECT_EQ(text, dir.path());
  // A missing folder has to be reported to the caller at once, although the helper is detached and
  // nobody waits for it.
  EXPECT_FALSE(started.start_helper_in({"/bin/true"}, dir.path() + "/missing", &err));
  EXPECT_EQ(err, static_cast<uint32_t>(ENOENT));
}

TEST_F(SystemdFixture, HelperInAFolderGetsItsWorkingDirectory) {
  unsetenv("ORVIK_SERVICE_MANAGER");
  uint32_t err = 0;
  ASSERT_TRUE(mgr.start_helper_in({"/opt/orvik/orvikupdate", "--size", "5"}, "/var/lib/x/run", &err));
  const std::vector<std::string> cmd = runner.commands().back();
  const auto at = std::find(cmd.begin(), cmd.end(), "--working-directory=/var/lib/x/run");
  ASSERT_NE(at, cmd.end());
  // After the "--" the option would be handed to the helper as an argument instead of setting its
  // folder.
  EXPECT_LT(at, std::find(cmd.begin(), cmd.end(), "--"));
  EXPECT_EQ(std::vector<std::string>(cmd.end() - 3, cmd.end()),
            (std::vector<std::string>{"/opt/orvik/orvikupdate", "--size", "5"}));
}

}  // namespace
}  // namespace platform
