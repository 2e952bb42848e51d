/*
 * Checks the renderer's service definition, the order of its stop work and its behaviour in a
 * console. The fixture joins the real definition and the real renderer_stop_work to fake steps
 * that write to one shared list, a simulated service manager that keeps a journal, and an
 * exit_process that records its code and returns. The two fixture tests then compare the list of
 * calls with the order wanted, and the journal with the states that should have been reported. The
 * last test goes through the process-wide functions instead, with ORVIK_SERVICE unset.
 */
#include "renderer/foundation/renderer_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using platform::ServiceState;

// The values are spelled out as literals, so a changed name, hint or delay has to be changed here
// as well before the test passes.
TEST(RendererService, Names) {
  ServiceDefinition s = renderer_service_definition();
  EXPECT_EQ(s.name, "OrvikRenderer");
  EXPECT_EQ(s.display_name, "Orvik Sorvane Network Renderer");
  EXPECT_EQ(s.description,
            "Orvik Sorvane Network Renderer. Plays music sent by control points such as JPLAY or mConnect, from "
            "servers such as MinimServer, Tidal and Qobuz. Set up at http://<this PC>:8300/renderer/setup");
  EXPECT_EQ(s.firewall_rule, "Orvik Renderer");
  EXPECT_TRUE(s.accept_preshutdown);
  EXPECT_EQ(s.stop_hint_ms, 30000u);
  EXPECT_EQ(s.restart_failed_hint_ms, 8000u);
  EXPECT_EQ(s.stop_timeout_ms, 60000u);
  EXPECT_EQ(s.restart_delays_ms, (std::vector<uint32_t>{2000, 2000, 5000}));
  EXPECT_EQ(s.failure_reset_s, 86400u);
}

// The renderer's stop with fake neighbours, on the simulated service manager.
struct RendererStopFixture : ::testing::Test {
  std::string root;
  std::string old_program_data;
  bool had_program_data = false;
  std::unique_ptr<platform::SimulatedServiceManager> mgr;
  platform::RecordingCommandRunner firewall;
  std::mutex mutex;  // guards calls
  std::vector<std::string> calls;
  // The helper in SetUp reads this when it is called, so a test can set it to false after SetUp
  // has run.
  bool helper_works = true;

  void SetUp() override {
    char tmpl[] = "/tmp/orvik-renderer-service-XXXXXX";
    root = mkdtemp(tmpl);
    const char* old = std::getenv("ProgramData");
    had_program_data = old != nullptr;
    // Copied before the setenv below, which may overwrite or free the text that getenv returned.
    if (old) old_program_data = old;
    setenv("ProgramData", root.c_str(), 1);
    platform::SimulatedOptions o;
    o.root = root + "/service-manager";
    // Takes the place of the restart helper. The error is set to 2 in both cases; the returned
    // bool alone tells whether the helper started.
    o.helper = [this](const std::vector<std::string>&, uint32_t* error) {
      *error = 2;
      return helper_works;
    };
    mgr = std::make_unique<platform::SimulatedServiceManager>(o);
  }
  void TearDown() override {
    // The tests share one process environment, so a variable left at 1 would make a later console
    // test look like a service start.
    unsetenv("ORVIK_SERVICE");
    if (had_program_data)
      setenv("ProgramData", old_program_data.c_str(), 1);
    else
      unsetenv("ProgramData");
    fs::remove_all(root);
  }

  // Locked because the stop work need not run on the thread that runs the test.
  void call(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(what);
  }
  std::string state() {
    ServiceState s = ServiceState::Stopped;
    mgr->query_state("OrvikRenderer", &s);
    return platform::service_state_name(s);
  }

  RendererStopSteps fakes() {
    RendererStopSteps s;
    // Notes the service state on entry, then runs the step between its two entries. A
    // transport_stop listed between "begins" and "ends" therefore proves that it ran during the
    // engine stop and not after it.
    s.engine_host_stop = [this](const std::function<void()>& step) {
      call(std::string("engine_host_stop begins while ") + state() + (step ? "" : ", no step"));
      if (step) step();
      call("engine_host_stop ends");
    };
    s.transport_stop = [this](int grace_ms) { call("transport_stop " + std::to_string(grace_ms)); };
    s.gena_save_subscriptions = [this] { call("gena_save_subscriptions"); };
    s.ssdp_byebye = [this] { call("ssdp_byebye"); };
    s.playlist_save = [this] { call("playlist_save"); };
    return s;
  }

  ServiceEnv env() {
    ServiceEnv e;
    e.manager = mgr.get();
    e.firewall = &firewall;
    e.program_path = "/opt/orvik/OrvikRenderer";
    e.print = [](const std::string&) {};
    // Returns instead of ending the process, so the test lives on to compare the lists. The state
    // is noted too, which shows whether STOPPED was reported before the exit.
    e.exit_process = [this](int code) { call("exit " + std::to_string(code) + " after " + state()); };
    e.set_signal_handler = [](platform::ConsoleControlHandler) {};
    return e;
  }

  // Runs the service with a body that reports RUNNING and then sends `controls`.
  void run_service(ServiceHost& host, const std::vector<uint32_t>& controls) {
    // The service must exist in the manager before dispatch, and ORVIK_SERVICE=1 is what makes
    // dispatch take this process for one started by the manager.
    uint32_t err = 0;
    mgr->create_service(host.service_config(), &err);
    setenv("ORVIK_SERVICE", "1", 1);
    ASSERT_TRUE(host.dispatch([&] {
      host.report_running();
      for (uint32_t c : controls) EXPECT_EQ(host.control(c), platform::kServiceNoError);
      return 0;
    }));
  }

  // Keeps the journal lines that begin with "report " and drops those 7 characters, so other
  // journal entries do not disturb the comparison.
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& line : mgr->journal("OrvikRenderer"))
      if (line.rfind("report ", 0) == 0) out.push_back(line.substr(7));
    return out;
  }
};

TEST_F(RendererStopFixture, StopStepsRunInOrderOnce) {
  ServiceHost host(renderer_service_definition(), renderer_stop_work(fakes()), env());
  // Two stops in quick succession, and the system going down as well: one sequence.
  run_service(host, {platform::kServiceControlStop, platform::kServiceControlStop,
                     platform::kServiceControlPreshutdown, platform::kServiceControlShutdown});
  std::vector<std::string> want{
      "playlist_save",
      "engine_host_stop begins while STOP_PENDING",
      "transport_stop 3000",
      "engine_host_stop ends",
      "gena_save_subscriptions",
      "ssdp_byebye",
      "exit 0 after STOPPED",
  };
  EXPECT_EQ(calls, want);
  // controls=261 is 1 + 4 + 256, the three accepted controls added up. The four controls sent give
  // a single STOP_PENDING, whose hint is the definition's stop_hint_ms.
  std::vector<std::string> reported{
      "START_PENDING controls=0 exit=0 specific=0 checkpoint=1 hint=30000",
      "RUNNING controls=261 exit=0 specific=0 checkpoint=0 hint=0",  // STOP, SHUTDOWN, PRESHUTDOWN
      "STOP_PENDING controls=0 exit=0 specific=0 checkpoint=2 hint=30000",
      "STOPPED controls=0 exit=0 specific=0 checkpoint=0 hint=0",
  };
  EXPECT_EQ(reports(), reported);
}

// With no helper the order differs from a normal stop: the goodbye comes before the engine stop,
// which gets no step. STOPPED is not reported, so the exit with 1 happens in STOP_PENDING, with
// restart_failed_hint_ms as the hint.
TEST_F(RendererStopFixture, RestartWithoutAHelperSaysGoodbyeStopsTheEngineAndExitsWith1) {
  helper_works = false;
  ServiceHost host(renderer_service_definition(), renderer_stop_work(fakes()), env());
  uint32_t err = 0;
  mgr->create_service(host.service_config(), &err);
  setenv("ORVIK_SERVICE", "1", 1);
  ASSERT_TRUE(host.dispatch([&] {
    host.report_running();
    host.restart_for_settings();
    // Reached here because the fake exit_process returns.
    return 0;
  }));
  std::vector<std::string> want{
      "playlist_save",
      "ssdp_byebye",
      "engine_host_stop begins while STOP_PENDING, no step",
      "engine_host_stop ends",
      "exit 1 after STOP_PENDING",
  };
  EXPECT_EQ(calls, want);
  EXPECT_EQ(reports().back(), "STOP_PENDING controls=0 exit=0 specific=0 checkpoint=2 hint=8000");
}

TEST(RendererServiceProcess, ConsoleRunIsNotAService) {
  char tmpl[] = "/tmp/orvik-renderer-console-XXXXXX";
  std::string root = mkdtemp(tmpl);
  const char* old = std::getenv("ProgramData");
  std::string old_program_data = old ? old : "";
  setenv("ProgramData", root.c_str(), 1);
  unsetenv("ORVIK_SERVICE");
  bool ran = false;
  EXPECT_FALSE(service_dispatch([&] {
    ran = true;
    return 0;
  }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(running_as_service());
  EXPECT_FALSE(started_noboot());
  service_report_running();  // nothing to report to in a console
  service_report_stopping();
  EXPECT_EQ(service_exit_code(), 0);

  // No firewall is changed here: the exact commands are recorded.
  firewall_command_recorder().clear();
  EXPECT_TRUE(firewall_rule_add());
  // The delete comes first because netsh adds a second rule of the same name rather than replacing
  // the first.
  std::vector<std::vector<std::string>> want{
      {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Orvik Renderer"},
      {"netsh", "advfirewall", "firewall", "add", "rule", "name=Orvik Renderer", "dir=in", "action=allow",
       "program=" + platform::executable_path(), "enable=yes", "profile=any", "remoteip=localsubnet"},
  };
  EXPECT_EQ(firewall_command_recorder().commands(), want);
  if (old)
    setenv("ProgramData", old_program_data.c_str(), 1);
  else
    unsetenv("ProgramData");
  fs::remove_all(root);
}

}  // namespace
