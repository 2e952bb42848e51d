/*
 * Checks how the System tab's choices reach "page-link.conf" and "audio-core.txt", which ports
 * come out of the INI files, and how the media server's service is switched on and off. The table
 * tests write or save a file in the test's data folder and compare the result, row by row. The
 * switch tests run against a simulated service manager handed over through server_switch_env_set.
 * Its launch and stop callbacks answer through report(), and the switch polls for the state
 * reported there.
 */
#include "system/service/other_programs.h"

#include <atomic>

#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "system/service/testing/data_folder.h"

namespace systemsvc {
namespace {

using PageLink = testing::DataFolderTest;

// The value is matched exactly, case included. The "name\r\nlink=ip" row shows that a value with a
// line break is refused as a whole, so a choice cannot add a second link line to the file.
TEST_F(PageLink, SaveTable) {
  struct Case {
    const char* value;
    bool ok;
    const char* message;
  } cases[] = {
      {"ip", true, "Saved."},
      {"name", true, "Saved."},
      {"IP", false, "choose IP address or Computer name"},
      {"", false, "choose IP address or Computer name"},
      {"name\r\nlink=ip", false, "choose IP address or Computer name"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(page_link_save(c.value, message), c.ok) << c.value;
    EXPECT_EQ(message, c.message);
    // The file is compared only after an accepted save; what a refused one leaves in it is not
    // checked here.
    if (c.ok) {
      EXPECT_EQ(read("page-link.conf"), std::string("link=") + c.value + "\r\n");
    }
  }
}

// The link line may follow other lines and may lack its line break. "link=nam" is 8 bytes, one
// short of the 9 in "link=name", so it falls back to "ip".
TEST_F(PageLink, ReadTable) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"link=name\r\n", "name"},
      {"# chosen on the System tab\nlink=name", "name"},
      {"link=ip\r\n", "ip"},
      {"", "ip"},
      {"link=nam", "ip"},
  };
  EXPECT_EQ(page_link_read(), "ip");  // no file
  for (const auto& c : cases) {
    write("page-link.conf", c.text);
    EXPECT_EQ(page_link_read(), c.want) << c.text;
  }
}

using AudioCore = testing::DataFolderTest;

// The signature here carries a ";audio=2" tail, while kSignature is only the part before the
// semicolon. SaveTable expects that shorter part in the saved file, so the two constants must
// change together.
const char kLayout[] =
    "{\n  \"pinning\": true,\n  \"cpu\": {\n    \"meets_minimum\": true,\n"
    "    \"signature\": \"0.0.1,1.0.1,2.1.1,3.1.1;audio=2\"\n  }\n}\n";
const char kSignature[] = "0.0.1,1.0.1,2.1.1,3.1.1";

// Without "cpu-layout.json" there is no signature to store beside the choice, so even "auto" is
// refused.
TEST_F(AudioCore, NothingBeforeTheRendererWroteItsLayout) {
  std::string message;
  EXPECT_FALSE(audio_core_save("auto", message));
  EXPECT_EQ(message, "the Renderer has not written its core layout yet");
}

// Two kinds of refusal are kept apart: text that is no valid choice ("0003", "3a", "-1") and a
// number that is not a candidate (0, 1, 7). An accepted number is written in plain form, so "03"
// is stored as "cpu=3".
TEST_F(AudioCore, SaveTable) {
  write("cpu-layout.json", kLayout);
  struct Case {
    const char* choice;
    bool ok;
    const char* cpu_line;  // what the file then holds
    const char* message;
  } cases[] = {
      {"auto", true, "cpu=auto", "Saved. Used when the Renderer and the Media Server next start (restart the PC)."},
      {"3", true, "cpu=3", "Saved. Used when the Renderer and the Media Server next start (restart the PC)."},
      {"03", true, "cpu=3", "Saved. Used when the Renderer and the Media Server next start (restart the PC)."},
      {"0", false, nullptr,
       "CPU 0 cannot be chosen: it does not exist, or it is on core 0, which stays with Windows"},
      {"1", false, nullptr,  // the sibling of CPU 0
       "CPU 1 cannot be chosen: it does not exist, or it is on core 0, which stays with Windows"},
      {"7", false, nullptr,
       "CPU 7 cannot be chosen: it does not exist, or it is on core 0, which stays with Windows"},
      {"0003", false, nullptr, "choose Automatic or a CPU"},
      {"3a", false, nullptr, "choose Automatic or a CPU"},
      {"", false, nullptr, "choose Automatic or a CPU"},
      {"-1", false, nullptr, "choose Automatic or a CPU"},
  };
  for (const auto& c : cases) {
    // Each case starts without the file. Otherwise the one saved for "03" would still be there
    // when "0" is checked for leaving none.
    std::remove(path("audio-core.txt").c_str());
    std::string message;
    EXPECT_EQ(audio_core_save(c.choice, message), c.ok) << c.choice;
    EXPECT_EQ(message, c.message) << c.choice;
    if (c.cpu_line) {
      EXPECT_EQ(read("audio-core.txt"), std::string(c.cpu_line) + "\r\nsignature=" + kSignature + "\r\n");
    } else {
      EXPECT_FALSE(exists("audio-core.txt")) << c.choice;
    }
  }
}

// The two lines may come in either order and end in LF or CR LF. A matching signature is not
// enough: CPU 1 is still refused, because a saved choice is checked against the candidates again
// when it is read.
TEST_F(AudioCore, ReadTable) {
  struct Case {
    const char* text;
    const char* signature;
    int want;
  } cases[] = {
      {"cpu=3\r\nsignature=0.0.1,1.0.1,2.1.1,3.1.1\r\n", kSignature, 3},
      {"signature=0.0.1,1.0.1,2.1.1,3.1.1\ncpu=2\n", kSignature, 2},
      {"cpu=auto\r\nsignature=0.0.1,1.0.1,2.1.1,3.1.1\r\n", kSignature, -1},
      {"cpu=3\r\nsignature=0.0.1,1.0.1,2.1.1\r\n", kSignature, -1},  // the layout changed
      {"cpu=1\r\nsignature=0.0.1,1.0.1,2.1.1,3.1.1\r\n", kSignature, -1},  // not a candidate
      {"cpu=3\r\ncpu=2\r\nsignature=0.0.1,1.0.1,2.1.1,3.1.1\r\n", kSignature, 2},  // the later line wins
      {"cpu=0003\r\nsignature=0.0.1,1.0.1,2.1.1,3.1.1\r\n", kSignature, -1},
      {"cpu=3\r\nsignature=\r\n", "", -1},
  };
  EXPECT_EQ(audio_core_read(kSignature), -1);  // no file
  for (const auto& c : cases) {
    write("audio-core.txt", c.text);
    EXPECT_EQ(audio_core_read(c.signature), c.want) << c.text;
  }
}

using Ports = testing::DataFolderTest;

// The limits are 1 and 65535: 65535 is taken, while 0, 70000 and "abc" give the default 8300. The
// key is found with or without a section line above it, and with spaces round the equals sign.
TEST_F(Ports, HttpPortTable) {
  struct Case {
    const char* ini;
    int renderer;
  } cases[] = {
      {"[UPnP]\nhttpPort=8400\n", 8400}, {"httpPort=0\n", 8300},    {"httpPort=70000\n", 8300},
      {"httpPort=abc\n", 8300},          {"httpPort = 65535\n", 65535}, {"", 8300},
  };
  EXPECT_EQ(renderer_http_port(), 8300);
  EXPECT_EQ(server_http_port(), 9400);
  for (const auto& c : cases) {
    write("Orvik Renderer/OrvikRenderer.ini", c.ini);
    EXPECT_EQ(renderer_http_port(), c.renderer) << c.ini;
  }
  write("Orvik Server/OrvikServer.ini", "httpPort=9500\n");
  EXPECT_EQ(server_http_port(), 9500);
}

// The media server's service on the simulated manager; a launched "process"
// reports RUNNING at once unless told to hang, and STOPPED when asked to stop.
class ServerSwitch : public testing::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    platform::SimulatedOptions o;
    o.root = root_ + "/service-manager";
    // Running is reported from inside the launch call, so the switch can find the state without
    // waiting for a real process. With hang_start_ set the launch still succeeds, but no state
    // follows.
    o.launch = [this](const std::vector<std::string>&, const std::vector<std::string>&) {
      ++launches_;
      if (!hang_start_) report(platform::ServiceState::Running);
      return 424242;
    };
    // True means that the request was delivered, not that the service stopped. With hang_stop_ set
    // the switch therefore waits until its time is up.
    o.signal_stop = [this](int) {
      if (!hang_stop_) report(platform::ServiceState::Stopped);
      return true;
    };
    o.alive = [](int) { return true; };
    manager_ = std::make_unique<platform::SimulatedServiceManager>(o);
    ServerSwitchEnv env;
    env.manager = manager_.get();
    // Short, so that the hang tests end quickly. Their expected "after 0 s" depends on it, as 300
    // ms is less than one whole second.
    env.wait_ms = 300;
    env.poll_ms = 10;
    server_switch_env_set(env);
  }
  // The default environment goes back in before manager_ is destroyed with the fixture, since
  // ServerSwitchEnv holds only a raw pointer to it.
  void TearDown() override {
    server_switch_env_set(ServerSwitchEnv{});
    DataFolderTest::TearDown();
  }
  // Speaks for the service process. The callbacks answer through it, and tests call it directly to
  // put the service into a state without a launch.
  void report(platform::ServiceState state) {
    platform::ServiceStatus s;
    s.state = state;
    s.controls_accepted = platform::kServiceAcceptStop;
    manager_->report_status(kServerServiceName, s);
  }
  // Two separate facts make the server installed: the entry in "installed.ini" and the service
  // itself. ListedButNoService writes only the first.
  void install_server() {
    write("installed.ini", "[Installed]\nserver=0.4.12\n");
    platform::ServiceConfig c;
    c.name = kServerServiceName;
    c.binary_path = "/usr/bin/true";
    ASSERT_TRUE(manager_->create_service(c, nullptr));
  }
  // Starts from Boot, which no test expects, so a failed query cannot pass for Automatic or
  // Disabled.
  platform::ServiceStartType start_type() {
    platform::ServiceStartType t = platform::ServiceStartType::Boot;
    EXPECT_TRUE(manager_->query_start_type(kServerServiceName, &t));
    return t;
  }

  std::unique_ptr<platform::SimulatedServiceManager> manager_;
  std::atomic<int> launches_{0};
  bool hang_start_ = false;
  bool hang_stop_ = false;
};

TEST_F(ServerSwitch, NotInstalled) {
  std::string message;
  EXPECT_FALSE(media_server_switch(false, message));
  EXPECT_EQ(message, "the Media Server is not installed on this PC");
  EXPECT_TRUE(server_service_enabled());  // no service: not disabled
}

// Listed as installed, but the service cannot be reached: said in words, both ways.
TEST_F(ServerSwitch, ListedButNoService) {
  write("installed.ini", "[Installed]\nserver=0.4.12\n");
  platform::SimulatedOptions unusable;
  // /dev/null is a device, so a folder below it fails with ENOTDIR, which is the error 20 that the
  // second case expects.
  unusable.root = "/dev/null/service-manager";  // a folder that cannot be made
  platform::SimulatedServiceManager cannot_open(unusable);
  struct Case {
    const char* name;
    platform::ServiceManager* manager;
    std::string message;
  } cases[] = {
      {"no such service", manager_.get(), "the Media Server is not installed as a service"},
      {"manager cannot be opened", &cannot_open,
       "the Media Server's service could not be opened (error 20: " + platform::error_text(20) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSwitchEnv env;
    env.manager = c.manager;
    server_switch_env_set(env);
    for (bool on : {true, false}) {
      std::string message;
      EXPECT_FALSE(media_server_switch(on, message));
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST_F(ServerSwitch, OffDisablesAndStopsOnStartsAgain) {
  install_server();
  // Running is reported without a launch, so launches_ is still 0 here and the first On brings it
  // to exactly 1.
  report(platform::ServiceState::Running);
  std::string message;
  ASSERT_TRUE(media_server_switch(false, message)) << message;
  EXPECT_EQ(message, "The Media Server is off. Its settings and library are kept.");
  EXPECT_EQ(start_type(), platform::ServiceStartType::Disabled);
  EXPECT_FALSE(server_service_enabled());
  // Off again while stopped is fine.
  ASSERT_TRUE(media_server_switch(false, message)) << message;

  ASSERT_TRUE(media_server_switch(true, message)) << message;
  EXPECT_EQ(message, "The Media Server is on.");
  EXPECT_EQ(start_type(), platform::ServiceStartType::Automatic);
  EXPECT_TRUE(server_service_enabled());
  EXPECT_EQ(launches_.load(), 1);
  // On while running: nothing more to start.
  ASSERT_TRUE(media_server_switch(true, message)) << message;
  EXPECT_EQ(launches_.load(), 1);
}

// The start type is changed before the wait, so it stands even when the switch returns false:
// Automatic after the hung start, Disabled after the hung stop.
TEST_F(ServerSwitch, NotReachingTheStateInTimeIsAFailure) {
  install_server();
  hang_start_ = true;
  std::string message;
  EXPECT_FALSE(media_server_switch(true, message));
  EXPECT_EQ(message, "The Media Server is on, but it was not running after 0 s - see its log, or restart the computer.");
  EXPECT_EQ(start_type(), platform::ServiceStartType::Automatic);

  // The service comes up late, which gives the Off below something running to stop.
  report(platform::ServiceState::Running);
  hang_stop_ = true;
  EXPECT_FALSE(media_server_switch(false, message));
  EXPECT_EQ(message, "The Media Server is off from the next start, but it had not stopped after 0 s.");
  EXPECT_EQ(start_type(), platform::ServiceStartType::Disabled);
}

TEST_F(ServerSwitch, AServiceThatCannotStartIsReported) {
  install_server();
  std::string first;
  ASSERT_TRUE(media_server_switch(false, first));
  // A disabled service refuses to start; the switch makes it Automatic first,
  // so the launch failing is what it reports.
  platform::SimulatedOptions o;
  // The same root lets this second manager find the service that the first one created; only the
  // callbacks differ.
  o.root = root_ + "/service-manager";
  // A negative result is a failed launch carrying the error number, so -2 becomes "error 2" in the
  // message.
  o.launch = [](const std::vector<std::string>&, const std::vector<std::string>&) { return -2; };
  o.alive = [](int) { return false; };
  platform::SimulatedServiceManager failing(o);
  ServerSwitchEnv env;
  env.manager = &failing;
  env.wait_ms = 100;
  env.poll_ms = 10;
  server_switch_env_set(env);
  std::string message;
  EXPECT_FALSE(media_server_switch(true, message));
  EXPECT_EQ(message, "The Media Server is on, but could not be started now (error 2) - it starts with the computer.");
}

}  // namespace
}  // namespace systemsvc
