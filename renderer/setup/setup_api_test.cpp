// The setup API over HTTP: the front's server with the setup routes on a
// loopback port, a settings file in a temporary folder, no audio engine.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "platform/net.h"
#include "renderer/engine/engine_host.h"
#include "renderer/foundation/settings_file.h"
#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_http.h"
#include "renderer/setup/setup_page.h"
#include "renderer/setup/setup_test_support.h"
#include "renderer/upnp/http_front.h"

// Declared outside the unnamed namespace; inside it they would be new functions local to this
// file, with no definition to link to.
void status_changed();
void setup_events_close_all();

namespace {

namespace fs = std::filesystem;

// Atomic because the server's threads change and read these while the test thread does the same.
// SetUp puts both back before each test.
std::atomic<int> restarts{0};
std::atomic<bool> restart_result{true};
// Takes the place of the real program restart: it counts the call and reports whatever result the
// test has chosen, so the test process itself goes on running.
bool fake_restart() {
  ++restarts;
  return restart_result.load();
}

// A listing with irregular entries. The first has every field the tests look for, with dsd:1. The
// second has a zero and an empty item in its bits and ends in CR LF. The third has empty lists and
// declares dsd:0, which must override a saved "dop".
const char* kListing =
    "Output devices:\n"
    "  1 - USB DAC Pro [WDM-KS] {bits:16,24,32}{rates:44100,48000,96000}{backend:waveRT}{dop:64,128}{dsd:1}{vol:none,0}\n"
    "  2 - USB DAC Pro [WASAPI] {bits:0,24,,32}{rates:44100}\r\n"
    "  3 - Other [WASAPI] {bits:}{rates:}{dsd:0}\n";
// Leaves the error text untouched, since an empty error is what marks a listing as successful.
bool fake_listing(bool, std::string& out, std::string&) {
  out = kListing;
  return true;
}

std::string enc(const std::string& s) { return httplib::detail::encode_query_param(s); }

// Binary mode keeps CR LF as written, so contents can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the real routes behind a real HTTP server for each test, with the restart, the device
// listing and the engine child replaced for the whole suite. Tests send forms with post() and
// get(), then judge the result by the answer, the settings file on disk and the restart counter.
class SetupApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setup_test::data_root();
    EngineHostHooks hooks;
    // The engine child is a shell that exits at once with code 3, so an engine start cannot
    // succeed. That is why the tests below expect engineOk to be false wherever a start is
    // attempted. The short timeouts keep those failures quick.
    hooks.child_command = {"/bin/sh", "-c", "exit 3"};
    hooks.start_report_timeout_ms = 300;
    hooks.reply_timeout_ms = 300;
    hooks.kill_after_ms = 300;
    engine_host_set_hooks(hooks);
    restart_self_set(fake_restart);
    device_listing_set_runner(fake_listing);
    setup_bind_dac_watch();  // as the page's start does
  }

  void SetUp() override {
    // The counter gives each test its own folder, so files left by one test cannot affect the
    // next.
    dir_ = fs::path(setup_test::data_root()) / ("api-" + std::to_string(counter_++));
    fs::create_directories(dir_ / "home");
    // HOME decides which folder the EQ file chooser may show, so it is moved into the test's
    // folder before any request is made.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    running_.friendlyName = "Test Renderer";
    running_.udn = "uuid:running";
    running_.httpPort = 8300;
    running_.settingsPath = (dir_ / "OrvikRenderer.ini").string();
    running_.logFile = (dir_ / "r.log").string();
    // The saved name differs from the running one, which lets tests tell the two sources apart.
    // There is no udn here, so a save has to bring it in from the running settings.
    write_ini("[UPnP]\nfriendlyName=Saved Name\nhttpPort=8300\neventPort=8301\n[Audio]\noutputDevice=default\n");
    http_front_configure(server_);
    setup_routes_register_all(server_, running_, "10.1.2.3");
    // The system picks the port, so the real port is not the 8300 in running_. Restart addresses
    // in the answers must show 8300, which proves they are built from the settings and not from
    // the connection.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so port_ is known by then. The loop after it
    // holds the test back until the server is really accepting requests.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    restarts = 0;
    restart_result = true;
    restart_self_set(fake_restart);  // as in a new process: no restart under way
  }
  // Event streams are ended first because their handlers stay inside the server for as long as a
  // stream is open. The thread must be joined before the fixture goes: destroying a joinable
  // std::thread ends the program.
  void TearDown() override {
    setup_events_close_all();
    server_.stop();
    thread_.join();
  }

  // The temporary stream truncates the file and closes at the end of the statement, so the next
  // request already sees the complete text.
  void write_ini(const std::string& text) { std::ofstream(running_.settingsPath) << text; }
  Config saved() const { return config_load_file(running_.settingsPath); }
  // Every call makes its own client, which lets several test threads send requests at the same
  // time without sharing a connection.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }
  // With guard set, sends the X-Setup header that the changing routes demand; without it the
  // request looks like one from elsewhere.
  httplib::Result post(const std::string& path, const std::string& body, bool guard = true) {
    httplib::Headers h;
    if (guard) h.emplace("X-Setup", "1");
    return client().Post(path.c_str(), h, body, "application/x-www-form-urlencoded");
  }
  httplib::Result get(const std::string& path, bool guard = false) {
    httplib::Headers h;
    if (guard) h.emplace("X-Setup", "1");
    return client().Get(path.c_str(), h);
  }

  static inline int counter_ = 0;
  fs::path dir_;
  // The routes keep a reference to this object, so a test can change a path here and the next
  // request uses it. It is declared before server_ and is therefore destroyed after it.
  Config running_;
  httpserver::BoundedServer server_;
  int port_ = 0;
  std::thread thread_;
};

// One guarded route and the exact refusal it must give. The body differs between routes: some
// report under "message", the EQ file routes under "error".
struct GuardCase {
  const char* method;
  const char* path;
  const char* body;
};

TEST_F(SetupApi, GuardedRoutesRefuseWithoutTheHeader) {
  const GuardCase cases[] = {
      {"POST", "/renderer/api/settings", "{\"ok\":false,\"message\":\"forbidden\"}"},
      {"POST", "/renderer/api/eq-enabled", "{\"ok\":false,\"message\":\"forbidden\"}"},
      {"POST", "/renderer/api/upsample-enabled", "{\"ok\":false,\"message\":\"forbidden\"}"},
      {"POST", "/renderer/api/regenerate-udn", "{\"ok\":false,\"message\":\"forbidden\"}"},
      {"POST", "/renderer/api/probe", "{\"ok\":false,\"message\":\"forbidden\"}"},
      {"POST", "/renderer/api/restart", "{\"ok\":false,\"message\":\"forbidden\"}"},
      {"POST", "/renderer/api/log/clear", "{\"ok\":false,\"message\":\"Refused: not from the setup page\"}"},
      {"POST", "/renderer/api/eq/file", "{\"ok\":false,\"error\":\"forbidden\"}"},
      {"GET", "/renderer/api/eq/files", "{\"ok\":false,\"error\":\"forbidden\"}"},
      {"GET", "/renderer/api/eq/file?path=/x.txt", "{\"ok\":false,\"error\":\"forbidden\"}"},
  };
  const std::string before = read_file(running_.settingsPath);
  for (const GuardCase& c : cases) {
    // Only the value "1" opens a route. The empty string stands for sending no header at all, as
    // the line below leaves it out.
    for (const char* value : {"", "true", "01", "yes"}) {
      httplib::Headers h;
      if (*value) h.emplace("X-Setup", value);
      auto r = std::string(c.method) == "GET" ? client().Get(c.path, h)
                                                : client().Post(c.path, h, "on=1", "application/x-www-form-urlencoded");
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->status, 403) << c.path << " X-Setup=" << value;
      EXPECT_EQ(r->body, c.body) << c.path;
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    }
  }
  // A refusal must come before any work: the file is unchanged byte for byte and no restart was
  // asked for.
  EXPECT_EQ(read_file(running_.settingsPath), before);
  EXPECT_EQ(restarts.load(), 0);

  // A foreign Host (a DNS-rebinding page) is refused as the missing header is.
  for (const GuardCase& c : cases) {
    // These requests carry the right header, so the Host alone causes the refusal. One name merely
    // begins with "localhost", which shows that the whole name is compared, and a port does not
    // make a foreign name acceptable.
    for (const char* host : {"attacker.example", "attacker.example:8300", "localhost.attacker.example", "", "a b"}) {
      httplib::Headers h{{"X-Setup", "1"}, {"Host", host}};
      auto r = std::string(c.method) == "GET" ? client().Get(c.path, h)
                                                : client().Post(c.path, h, "on=1", "application/x-www-form-urlencoded");
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->status, 403) << c.path << " Host=" << host;
      // A read is refused before its route, saying which name and where it can be allowed.
      if (std::string(c.method) == "GET")
        EXPECT_EQ(r->body.rfind("{\"ok\":false,\"error\":\"This page was asked for by the name ", 0), 0u) << r->body;
      else
        EXPECT_EQ(r->body, c.body) << c.path;
    }
  }
  EXPECT_EQ(read_file(running_.settingsPath), before);
  EXPECT_EQ(restarts.load(), 0);
  const std::string own = platform::host_name();
  // Accepted names are loopback addresses, localhost in any case, the page host given at
  // registration and this computer's name, alone or with ".local". A port after the name does not
  // matter.
  for (std::string host : {std::string("127.0.0.1:8300"), std::string("[::1]:8300"), std::string("LocalHost"),
                           std::string("10.1.2.3"), own, own + ".local:8300"}) {
    if (host.empty()) continue;
    httplib::Headers h{{"X-Setup", "1"}, {"Host", host}};
    auto r = client().Post("/renderer/api/eq-enabled", h, "on=0", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "Host=" << host << ": " << r->body;
  }

  // HTTP header names have no case, so the lower-case spelling must pass the guard too.
  httplib::Headers lower{{"x-setup", "1"}};
  auto r = client().Post("/renderer/api/upsample-enabled", lower, "on=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(saved().upsample);
}

TEST_F(SetupApi, PageAndOpenRoutes) {
  for (const char* path : {"/", "/setup", "/renderer/setup"}) {
    auto r = get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->body, setup_page_html());
  }
  auto s = get("/renderer/api/status?t=123");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(s->get_header_value("Content-Type"), "application/json; charset=utf-8");
  JsonValue doc;
  ASSERT_TRUE(json_parse(s->body, doc)) << s->body;
  // The number of members is pinned together with the first and the last one, so a field added to
  // the status document has to be counted here as well.
  ASSERT_EQ(doc.members.size(), 39u);
  EXPECT_EQ(doc.members.front().name, "name");
  // Where the page finds the System tab (ORVIK_SYSTEM_PORT, else 80).
  const JsonValue* port = nullptr;
  for (const auto& m : doc.members)
    if (m.name == "systemPort") port = &m.value;
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->number, getenv("ORVIK_SYSTEM_PORT") ? std::atof(getenv("ORVIK_SYSTEM_PORT")) : 80.0);
  EXPECT_EQ(doc.members.back().name, "devicesGen");
  EXPECT_EQ(json_get_string(doc, "state"), "STOPPED");
  EXPECT_NE(s->body.find("\"upsSpeedLo\":[0,0,0,0,0,0]"), std::string::npos);
  // The document has to stay on one line, since a line break would split the data field of a
  // server-sent event.
  EXPECT_EQ(s->body.find('\n'), std::string::npos);
}

TEST_F(SetupApi, SettingsDocumentReadsTheFileAfresh) {
  auto r = get("/renderer/api/settings");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"defaultName\":\"Test Renderer\""), std::string::npos);
  EXPECT_NE(r->body.find("\"settings\":{\"friendlyName\":\"Saved Name\""), std::string::npos) << r->body;
  // The file is rewritten without a name while the server runs. The answer must follow at once
  // with an empty friendlyName, which shows that nothing is kept from the earlier request.
  write_ini("[UPnP]\nhttpPort=8300\neventPort=8301\n");
  r = get("/renderer/api/settings");
  EXPECT_NE(r->body.find("\"settings\":{\"friendlyName\":\"\""), std::string::npos);
}

TEST_F(SetupApi, LiveSaveWritesTheFileAndKeepsTheIdentity) {
  // Decoded, the band reads peak,1000,-3,0.7071,1: type, frequency, gain, Q and on. Neither field
  // needs a restart, so the save counts as live, and an engine that is not running is no failure.
  auto r = post("/renderer/api/settings", "eqBandsL=peak%2C1000%2C-3%2C0.7071%2C1&idleTimeoutSec=5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "{\"ok\":true,\"live\":true,\"engineOk\":true,\"message\":\"Saved - the audio engine is not running: "
            "applies when it starts.\",\"restartUrl\":\"http://10.1.2.3:8300/renderer/setup\"}");
  const Config c = saved();
  // The file had no udn before. The save writes the running one into it, so the renderer keeps its
  // identity at the next start.
  EXPECT_EQ(c.udn, "uuid:running");
  EXPECT_EQ(c.idleTimeoutSec, 5);
  ASSERT_EQ(c.eqLeft.bands.size(), 1u);
  EXPECT_EQ(c.eqLeft.bands.at(1).gain, -3);
  EXPECT_EQ(restarts.load(), 0);
}

TEST_F(SetupApi, ValidationErrorsAnswer400AndWriteNothing) {
  const std::string before = read_file(running_.settingsPath);
  // Three faults in one form: 5 is below the lowest latency of 20, ::1 is not IPv4, and the new
  // HTTP port 8301 equals the event port already in the file. The last is reported under
  // eventPort, though the form never sent that field. The errors appear sorted by key because they
  // are kept in a std::map.
  auto r = post("/renderer/api/settings", "latencyMs=5&bindIp=%3A%3A1&httpPort=8301");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body,
            "{\"ok\":false,\"message\":\"Some settings are not valid.\",\"errors\":{\"bindIp\":\"must be an IPv4 "
            "address, or empty\",\"eventPort\":\"must differ from the HTTP port\",\"latencyMs\":\"must be between 20 "
            "and 1000\"}}");
  EXPECT_EQ(read_file(running_.settingsPath), before);
}

TEST_F(SetupApi, EngineAndProgramRestartClasses) {
  // Latency concerns the audio engine alone, so the program is not restarted. The save itself
  // succeeds with status 200 even though the engine start fails.
  auto r = post("/renderer/api/settings", "latencyMs=120");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find("{\"ok\":true,\"engineOnly\":true,\"engineOk\":false,\"engineError\":"), 0u) << r->body;
  EXPECT_EQ(restarts.load(), 0);

  // One field that needs a program restart decides for the whole form, even with an engine field
  // beside it. The address in the answer uses the new bindIp and port, because that is where the
  // page will be found afterwards.
  r = post("/renderer/api/settings", "friendlyName=Kitchen&latencyMs=140&bindIp=192.168.5.6&httpPort=8400");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"restartUrl\":\"http://192.168.5.6:8400/renderer/setup\"}");
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(saved().friendlyName, "Kitchen");

  // A restart that cannot start a new instance is reported as failed (in a
  // process where the restart above has not happened).
  restart_self_set(fake_restart);
  restart_result = false;
  r = post("/renderer/api/settings", "friendlyName=Hall");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("\"ok\":false"), std::string::npos);
}

// Two saves that each need a program restart, close together: one restart
// starts one new instance; the other request, and every change after it, is
// answered as already restarting and changes nothing.
TEST_F(SetupApi, OneProgramRestartAtATime) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<int> statuses(4);
  std::vector<std::string> bodies(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto r = post("/renderer/api/settings", "friendlyName=Room" + std::to_string(i));
      if (r) statuses[size_t(i)] = r->status, bodies[size_t(i)] = r->body;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(restarts.load(), 1);
  int started = -1;
  // Exactly one request may be answered with 200. The other three must get 409, whichever order
  // the threads arrive in.
  for (int i = 0; i < 4; ++i) {
    if (statuses[size_t(i)] == 200) {
      EXPECT_EQ(started, -1) << "two restarts answered as started";
      started = i;
      continue;
    }
    EXPECT_EQ(statuses[size_t(i)], 409) << bodies[size_t(i)];
    EXPECT_EQ(bodies[size_t(i)].find("{\"ok\":false,\"restarting\":true,\"message\":\"The renderer is already "
                                     "restarting"),
              0u)
        << bodies[size_t(i)];
  }
  ASSERT_GE(started, 0);
  // The name in the file is that of the request that started the restart, so the refused ones
  // wrote nothing, not even before their refusal.
  EXPECT_EQ(saved().friendlyName, "Room" + std::to_string(started));

  const std::string before = read_file(running_.settingsPath);
  for (const char* path : {"/renderer/api/settings", "/renderer/api/regenerate-udn", "/renderer/api/eq-enabled",
                           "/renderer/api/upsample-enabled", "/renderer/api/restart", "/renderer/api/probe"}) {
    auto r = post(path, "friendlyName=Late&on=1");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 409) << path << ": " << r->body;
    EXPECT_NE(r->body.find("\"restarting\":true"), std::string::npos) << path;
  }
  EXPECT_EQ(read_file(running_.settingsPath), before);
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(SetupApi, LargeFormsAreReadUpToTheCap) {
  std::string bands;
  // Each band ends with an encoded semicolon, so the list has an empty piece after the last band.
  // It must not count as a band: 20 are expected, not 21.
  for (int i = 1; i <= 20; ++i) bands += "peak%2C" + std::to_string(100 * i) + "%2C-1.5%2C2.5%2C1%3B";
  std::string body = "eqChannels=separate&eqBandsL=" + bands + "&eqBandsR=" + bands + "&friendlyName=" +
                     std::string(40, 'n') + "&pad=" + std::string(20000, 'x');
  ASSERT_GT(body.size(), 8192u);
  auto r = post("/renderer/api/settings", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(saved().eqRight.bands.size(), 20u);

  const std::string before = read_file(running_.settingsPath);
  // The padding alone is as long as the cap, so the field names in front of it push the body over.
  // The answer is 413 and the file stays as it was.
  r = post("/renderer/api/settings", "friendlyName=x&pad=" + std::string(kSettingsBodyMax, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_NE(r->body.find("\"ok\":false,\"message\":\"the request is larger than"), std::string::npos);
  EXPECT_EQ(read_file(running_.settingsPath), before);
}

TEST_F(SetupApi, ConcurrentSavesKeepEachOthersChanges) {
  // Each form changes a different key, so a save that wrote back an outdated copy of the file
  // would undo another one's change. None of the fields may need a program restart, or the saves
  // after it would be answered with 409.
  const char* forms[] = {"idleTimeoutSec=7", "streamingBufferSec=9", "eqPreamp=-4.5", "upsampleBits=16",
                         "tlsVerify=0", "upsamplePace=0", "eqEnabled=1", "upsampleGain=-1"};
  std::vector<std::thread> threads;
  for (const char* f : forms) threads.emplace_back([this, f] { post("/renderer/api/settings", f); });
  for (auto& t : threads) t.join();
  const Config c = saved();
  EXPECT_EQ(c.idleTimeoutSec, 7);
  EXPECT_EQ(c.streamingBufferSec, 9);
  EXPECT_EQ(c.eqPreamp, -4.5);
  EXPECT_EQ(c.upsampleBits, 16);
  EXPECT_FALSE(c.tlsVerify);
  EXPECT_EQ(c.upsamplePace, 0);
  EXPECT_TRUE(c.eqEnabled);
  EXPECT_EQ(c.upsampleGain, -1);
}

TEST_F(SetupApi, SwitchesAnswerWithTheEngineNote) {
  auto r = post("/renderer/api/eq-enabled", "on=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"message\":\"EQ on. The audio engine is not running: applies when it starts.\"}");
  EXPECT_TRUE(saved().eqEnabled);
  // Only the EQ call sends "1". The value "true" reads as off, so the upsampler is switched off
  // here and the answer says so.
  r = post("/renderer/api/upsample-enabled", "on=true");
  EXPECT_EQ(r->body,
            "{\"ok\":true,\"message\":\"Orvik Upsampler off. The audio engine is not running: applies when it "
            "starts.\"}");
  EXPECT_FALSE(saved().upsample);
}

TEST_F(SetupApi, RegenerateUdnWritesANewIdentity) {
  auto r = post("/renderer/api/regenerate-udn", "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  JsonValue doc;
  ASSERT_TRUE(json_parse(r->body, doc));
  const std::string udn = json_get_string(doc, "udn");
  EXPECT_EQ(udn.rfind("uuid:", 0), 0u);
  EXPECT_EQ(saved().udn, udn);
  EXPECT_EQ(json_get_string(doc, "restartUrl"), "http://10.1.2.3:8300/renderer/setup");
  EXPECT_EQ(restarts.load(), 1);

  restart_self_set(fake_restart);  // as in a new process: no restart under way
  // The folder does not exist, so the write fails. The answer must name the path and no restart
  // may follow: the counter stays at 1 from the call above.
  running_.settingsPath = (dir_ / "missing" / "OrvikRenderer.ini").string();
  r = post("/renderer/api/regenerate-udn", "");
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"ok\":false,\"message\":\"Could not write " + running_.settingsPath + "\"}");
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(SetupApi, ProbeRescansAndTakesTheDeclaredDsdByExactName) {
  // The saved values contradict the listing: USB DAC Pro is saved as pcm but listed with dsd:1,
  // Other is saved as dop but listed with dsd:0. USB DAC is not listed at all and has to keep its
  // pcm, although its name begins another one.
  write_ini("[UPnP]\nhttpPort=8300\neventPort=8301\n[Audio]\noutputDevice=wdmks:USB DAC Pro\n"
            "[DAC USB DAC Pro]\ndsd=pcm\n[DAC USB DAC]\ndsd=pcm\n[DAC Other]\ndsd=dop\n");
  auto r = post("/renderer/api/probe", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body.find("{\"ok\":true,\"engineOk\":false,\"engineError\":"), 0u) << r->body;
  const Config c = saved();
  EXPECT_TRUE(c.dacs.at("USB DAC Pro").dsd);
  EXPECT_FALSE(c.dacs.at("USB DAC").dsd) << "a prefix of another DAC's name is not that DAC";
  EXPECT_FALSE(c.dacs.at("Other").dsd);

  auto d = get("/renderer/api/devices");
  ASSERT_TRUE(d);
  // The listing's backend field, waveRT, comes out as "mode", while "backend" is taken from the
  // tag in square brackets. The Known flags say that the field was present.
  EXPECT_NE(d->body.find("{\"index\":1,\"name\":\"USB DAC Pro\",\"backend\":\"wdmks\",\"bits\":\"16,24,32\","
                         "\"rates\":\"44100,48000,96000\",\"mode\":\"waveRT\",\"dopKnown\":true,\"dop\":\"64,128\","
                         "\"volKnown\":true,\"vol\":\"none,0\",\"dsd\":1}"),
            std::string::npos)
      << d->body;
  // From the bits "0,24,,32" the zero and the empty item are dropped.
  EXPECT_NE(d->body.find("\"name\":\"USB DAC Pro\",\"backend\":\"wasapi\",\"bits\":\"24,32\""), std::string::npos);
}

TEST_F(SetupApi, ChoosingADacTakesItsDeclaredDsd) {
  // Choosing a DAC takes its DSD setting from the latest scan, so one is run before the save.
  device_scan(running_, true, true);
  write_ini("[UPnP]\nhttpPort=8300\neventPort=8301\n[Audio]\noutputDevice=default\n[DAC USB DAC Pro]\ndsd=pcm\n"
            "[DAC Unknown DAC]\ndsd=dop\n[DAC Other]\nenableDoP=1\n");
  auto r = post("/renderer/api/settings", "outputDevice=wdmks%3AUSB%20DAC%20Pro");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  Config c = saved();
  EXPECT_EQ(c.outputDevice, "wdmks:USB DAC Pro");
  EXPECT_TRUE(c.dsd);
  EXPECT_TRUE(c.dacs.at("USB DAC Pro").dsd);

  // A DAC the scan does not know keeps what was saved for it.
  r = post("/renderer/api/settings", "outputDevice=Unknown%20DAC");
  c = saved();
  EXPECT_TRUE(c.dacs.at("Unknown DAC").dsd);

  // The legacy key is written again as "dsd", with the declaration of the scan.
  dsd_setting_write(running_, false);
  const std::string text = read_file(running_.settingsPath);
  EXPECT_EQ(text.find("enableDoP"), std::string::npos) << text;
  // The old key said 1, but the scan lists this DAC with dsd:0, and the scan wins.
  EXPECT_FALSE(saved().dacs.at("Other").dsd);
}

TEST_F(SetupApi, EventStreamSendsOnChangeAndKeepsFourStreams) {
  // One open event stream as the client sees it. Its own thread appends to text while the test
  // reads it, hence the mutex. The ended flag is set once the request has returned.
  struct Stream {
    std::thread thread;
    std::mutex m;
    std::string text;
    std::atomic<bool> ended{false};
  };
  auto open = [this](Stream& s) {
    s.thread = std::thread([this, &s] {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(30, 0);
      // This call blocks for as long as the server keeps the stream open. Returning true asks for
      // more data.
      c.Get("/renderer/api/events", [&](const char* data, size_t n) {
        std::lock_guard<std::mutex> lock(s.m);
        s.text.append(data, n);
        return true;
      });
      s.ended = true;
    });
  };
  auto text = [](Stream& s) {
    std::lock_guard<std::mutex> lock(s.m);
    return s.text;
  };
  // Polls for up to 200 × 25 ms = 5 seconds, then asks once more, so the result is the state at
  // the end of the wait.
  auto wait_for = [](auto pred) {
    for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return pred();
  };
  Stream streams[5];
  for (size_t i = 0; i < 4; ++i) {
    open(streams[i]);
    // Waiting for each stream to be counted fixes their order, so that streams[0] is certainly the
    // oldest when the fifth one arrives.
    ASSERT_TRUE(wait_for([&] { return setup_event_clients() == i + 1; }));
  }
  ASSERT_TRUE(wait_for([&] { return text(streams[0]).find("\n\n") != std::string::npos; }));
  EXPECT_EQ(text(streams[0]).rfind("retry: 3000\ndata: {\"name\":\"Test Renderer\"", 0), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The search begins at the blank line that ends the first event, so it finds a data field only
  // if a second event was sent.
  EXPECT_EQ(text(streams[0]).find("data:", text(streams[0]).find("\n\n")), std::string::npos) << "nothing until a change";

  status_changed();
  ASSERT_TRUE(wait_for([&] { return text(streams[1]).find("\n\ndata: {") != std::string::npos; }));
  // Starting at 5 passes over the retry line that opens the stream; it must not be repeated with
  // later events.
  EXPECT_EQ(text(streams[1]).find("retry:", 5), std::string::npos);

  open(streams[4]);
  ASSERT_TRUE(wait_for([&] { return streams[0].ended.load(); })) << "the oldest stream ends";
  EXPECT_FALSE(streams[1].ended.load());
  // Ends the remaining streams, since their threads could not be joined while their requests are
  // still waiting for data.
  setup_events_close_all();
  for (Stream& s : streams) s.thread.join();
}

TEST_F(SetupApi, EqFilesStayInsideTheAllowedFolders) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home / "EQ" / "sub");
  // The names cover the listing's rules. The ending counts in either case, names that start with a
  // dot are left out, and so are files over kEqFileMax, while one of exactly that size stays. "eq
  // 2" comes before "EQ 10" because digits compare as numbers.
  std::ofstream(home / "EQ" / "b.TXT") << "Filter 1: ON PK Fc 100 Hz Gain -1 dB Q 1\n";
  std::ofstream(home / "EQ" / "a.txt") << "x";
  std::ofstream(home / "EQ" / ".txt") << "x";
  std::ofstream(home / "EQ" / ".h.txt") << "x";
  std::ofstream(home / "EQ" / "EQ 10.txt") << "x";
  std::ofstream(home / "EQ" / "eq 2.txt") << "x";
  std::ofstream(home / "EQ" / "big.txt") << std::string(300000, 'x');
  std::ofstream(home / "EQ" / "exact.txt") << std::string(kEqFileMax, 'y');
  std::ofstream(home / "EQ" / "over.txt") << std::string(kEqFileMax + 1, 'y');
  // Both links lie inside the allowed home folder but lead out of it. Paths are judged after links
  // are resolved, so neither may be listed or opened.
  fs::create_symlink("/etc/hostname", home / "EQ" / "link.txt");
  fs::create_symlink("/etc", home / "etc-link");

  auto drives = get("/renderer/api/eq/files?path=", true);
  ASSERT_TRUE(drives);
  EXPECT_EQ(drives->body.find("{\"path\":\"\",\"parent\":null,\"drives\":[{\"path\":"), 0u) << drives->body;
  EXPECT_NE(drives->body.find(fs::canonical(home).string()), std::string::npos);

  auto list = get("/renderer/api/eq/files?path=" + enc((home / "EQ").string() + "/"), true);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  EXPECT_NE(list->body.find("\"parent\":" + setup_json_quote(fs::canonical(home).string())), std::string::npos);
  EXPECT_NE(list->body.find("\"dirs\":[\"sub\"],\"files\":[\"a.txt\",\"b.TXT\",\"eq 2.txt\",\"EQ 10.txt\",\"exact.txt\"]"),
            std::string::npos)
      << list->body;

  // The parent of home lies outside the allowed folders even though it is reached through one, and
  // "EQ" is refused because it is not absolute. The error repeats the path as it was sent, not as
  // it was resolved.
  for (const std::string& bad : std::vector<std::string>{"/etc", "/", (home / "..").string(), (home / "etc-link").string(), std::string("EQ")}) {
    auto r = get("/renderer/api/eq/files?path=" + enc(bad), true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << bad;
    EXPECT_EQ(r->body, "{\"ok\":false,\"error\":" + setup_json_quote("can't open " + bad) + "}");
  }

  // A successful read returns the bare file contents, a refused one a JSON error. Only the size
  // limit has its own message; a link, a folder and a missing file share one.
  struct ReadCase {
    std::string path;
    int status;
    std::string body;
  } reads[] = {
      {(home / "EQ" / "exact.txt").string(), 200, std::string(kEqFileMax, 'y')},
      {(home / "EQ" / "over.txt").string(), 404, "{\"ok\":false,\"error\":\"the file is too large for a filter file\"}"},
      {(home / "EQ" / "link.txt").string(), 404, "{\"ok\":false,\"error\":\"not a .txt file on this PC\"}"},
      {"/etc/passwd", 404, "{\"ok\":false,\"error\":\"not a .txt file on this PC\"}"},
      {(home / "EQ" / "sub").string(), 404, "{\"ok\":false,\"error\":\"not a .txt file on this PC\"}"},
      {(home / "EQ" / "none.txt").string(), 404, "{\"ok\":false,\"error\":\"not a .txt file on this PC\"}"},
  };
  for (const ReadCase& c : reads) {
    auto r = get("/renderer/api/eq/file?path=" + enc(c.path), true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }

  const std::string folder = enc((home / "EQ" / "sub").string());
  const std::string text = "Filter Settings file\r\n\r\nFilter 1: ON PK Fc 63 Hz Gain -5 dB Q 4\r\n" + std::string(60000, ' ');
  // The same export three times: an existing file is never overwritten, and the next free number
  // goes into the name. The CR LF line ends and the long run of blanks must arrive unchanged.
  for (const char* want : {"Orvik-Sorvane-EQ-Left.txt", "Orvik-Sorvane-EQ-Left (2).txt", "Orvik-Sorvane-EQ-Left (3).txt"}) {
    auto r = post("/renderer/api/eq/file",
                  "path=" + folder + "&chan=Left&text=" + httplib::detail::encode_query_param(text));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string("{\"ok\":true,\"name\":\"") + want + "\"}");
    EXPECT_EQ(read_file((home / "EQ" / "sub" / want).string()), text);
  }
  // Refused exports. The channel must match in case, so "left" is unknown, while an empty or
  // absent one is accepted and the request fails on its text or folder instead. The last path is
  // inside an allowed folder but is a file, which gives a different message from a folder outside.
  struct ExportCase {
    std::string form;
    std::string error;
  } exports[] = {
      {"path=" + folder + "&chan=left&text=x", "unknown channel"},
      {"path=" + folder + "&chan=&text=", "nothing to write"},
      {"path=%2Fetc&chan=&text=x", "not a folder on this PC"},
      {"path=" + enc((home / "etc-link").string()) + "&text=x", "not a folder on this PC"},
      {"path=" + enc((home / "EQ" / "a.txt").string()) + "&text=x", "can't open the folder"},
  };
  for (const ExportCase& c : exports) {
    auto r = post("/renderer/api/eq/file", c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.form;
    EXPECT_EQ(r->body, "{\"ok\":false,\"error\":" + setup_json_quote(c.error) + "}") << c.form;
  }
  EXPECT_FALSE(fs::exists("/etc/Orvik-Sorvane-EQ.txt"));
}

TEST_F(SetupApi, LogViewShowsTheTailAndClearEmptiesIt) {
  {
    std::ofstream log(running_.logFile);
    // The long middle line makes the file larger than the tail that is shown. The tail therefore
    // begins inside that line, and the cut piece is dropped, which leaves only the last line.
    log << "first line\n" << std::string(299000, 'a') << "\nlast line\n";
  }
  auto r = get("/renderer/api/log");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, "last line\n");

  // Clearing cuts the file behind standard error.
  fflush(stderr);
  // Standard error is pointed at the log for the duration of the request, as clearing works on the
  // file behind that descriptor. The copy made here brings the original back afterwards.
  const int saved_fd = dup(STDERR_FILENO);
  FILE* f = fopen(running_.logFile.c_str(), "a");
  dup2(fileno(f), STDERR_FILENO);
  r = post("/renderer/api/log/clear", "");
  fflush(stderr);
  dup2(saved_fd, STDERR_FILENO);
  close(saved_fd);
  fclose(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_EQ(fs::file_size(running_.logFile), 0u);

  // With no log file set, the routes fall back to the default path. That file is removed first, so
  // viewing reports it as absent and clearing fails.
  running_.logFile.clear();
  std::remove(default_log_path().c_str());
  r = get("/renderer/api/log");
  EXPECT_EQ(r->body, "There is no log file (" + default_log_path() + ").");
  r = post("/renderer/api/log/clear", "");
  EXPECT_EQ(r->body, "{\"ok\":false,\"message\":\"Could not clear the log file.\"}");
}

TEST(ReadFileTail, WholeLinesOnly) {
  const std::string path = setup_test::data_root() + "/tail.txt";
  std::ofstream(path) << "short\nlog\n";
  EXPECT_EQ(read_file_tail(path, 262144), "short\nlog\n");
  // Without a line break there is no place to cut cleanly, so the last 262144 bytes are returned
  // as they are and not an empty text.
  std::ofstream(path) << std::string(300000, 'z');
  EXPECT_EQ(read_file_tail(path, 262144), std::string(262144, 'z'));
  EXPECT_EQ(read_file_tail(path + ".none", 10), "");
}

}  // namespace
