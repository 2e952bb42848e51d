// The setup API over HTTP: guards, the open routes, the validation table,
// what a save applies, the folder browser, the log view and update waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/http_server.h"
#include "common/json.h"
#include "platform/volumes.h"
#include "server/library/index.h"
#include "server/setup/setup_api.h"
#include "server/upnp/content_directory.h"

namespace fs = std::filesystem;

namespace {

// Removes a test's temporary folder when the process ends.
struct RemovedAtExit {
  // Its own copy, so the folder can still be removed after the static string in data_root() has
  // been destroyed.
  std::string path;
  ~RemovedAtExit() {
    // With an error code remove_all reports a failure instead of throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Atomic because a restart may be run off the test's thread: the tests poll this count after the
// answer has arrived.
std::atomic<int> g_restarts{0};
void fake_restart() { ++g_restarts; }

// Makes the folder on the first call and returns the same one after that. "ProgramData" points at
// it, which is how a test can plant the "Orvik Audio/updating.json" that the update routes read.
const std::string& data_root() {
  static const std::string root = [] {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/orvik-server-setup-XXXXXX";
    std::string path = mkdtemp(name);
    setenv("ProgramData", path.c_str(), 1);
    // Each test runs as a process of its own: left behind, these folders pile up in /tmp.
    static const RemovedAtExit removed{path};
    return path;
  }();
  return root;
}

// Percent-encodes a form or query value, so that line breaks, "|", "&" and even NUL bytes reach
// the server as part of the value.
std::string enc(const std::string& s) { return httplib::detail::encode_query_param(s); }

// Reads in binary so that before and after comparisons are exact to the byte. A file that can't be
// opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bad JSON marks the test as failed but does not stop it, as a fatal assertion can't be used in a
// function that returns a value.
JsonValue parse(const std::string& text) {
  JsonValue v;
  EXPECT_TRUE(json_parse(text, v)) << text;
  return v;
}

// Returns the first member with this name, or null. The pointer leads into o, so o must live as
// long as the result is used.
const JsonValue* member(const JsonValue& o, const std::string& name) {
  for (const JsonMember& m : o.members)
    if (m.name == name) return &m.value;
  return nullptr;
}

// Runs the real routes on a loopback server, with a folder and a settings file for each test. The
// running settings and the saved file differ on purpose ("uuid:running" against "uuid:saved"), so
// a check can tell which of them an answer or a save was built from.
class ServerSetupApi : public ::testing::Test {
 protected:
  // The environment variable is set before any server starts, and the fake restart is in place
  // before any request could ask for a real one.
  static void SetUpTestSuite() {
    data_root();
    setup_restart_set(fake_restart);
  }

  void SetUp() override {
    // The counter keeps tests apart when several run in one process and share data_root().
    dir_ = fs::path(data_root()) / ("api-" + std::to_string(counter_++));
    music_ = dir_ / "Music";
    fs::create_directories(music_ / "Rips");
    fs::create_directories(dir_ / "MusicOld");
    running_.friendlyName = "Test Server";
    running_.udn = "uuid:running";
    running_.httpPort = 9400;
    running_.eventPort = 9401;
    running_.iniPath = (dir_ / "OrvikServer.ini").string();
    running_.folders = {music_.string()};
    write_ini("[UPnP]\nhttpPort=9400\neventPort=9401\nudn=uuid:saved\n[Library]\nfolder=" + music_.string() + "\n");
    // These switches belong to the process and not to the fixture; a save in an earlier test may
    // have changed them, so each test sets them again.
    server::cds_set_tag_views(true);
    server::cds_set_local_files(false);
    server::cds_set_enabled_tags({"composer"});
    setup_register_routes(server_, running_);
    // Binding first makes the port known before the thread starts; port_ is not written again
    // while the server runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop() is called, hence the thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_restarts = 0;
    setup_restart_set(fake_restart);  // no restart under way
  }
  // stop() makes the listening call return, so the join can finish. The join has to come before
  // the members are destroyed: destroying a thread that is still joinable ends the process.
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next line runs. Any earlier content is replaced.
  void write_ini(const std::string& text) { std::ofstream(running_.iniPath) << text; }
  // Loads the file anew on each call, so checks see what was really written and not what running_
  // holds.
  ServerSettings saved() const { return settings_load_file(running_.iniPath); }
  // A new client for each request lets the concurrent tests send from several threads without
  // sharing a connection.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }
  // The default header passes the guard; pass {} to send none. The result tests false when no
  // answer came, so check it before using "->".
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers h = {{"X-Setup", "1"}}) {
    return client().Post(path.c_str(), h, body, "application/x-www-form-urlencoded");
  }
  httplib::Result get(const std::string& path, httplib::Headers h = {}) { return client().Get(path.c_str(), h); }

  static inline int counter_ = 0;
  fs::path dir_, music_;
  // The routes keep a reference to this. It is declared before server_, so it is destroyed after
  // it.
  ServerSettings running_;
  httpserver::BoundedServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ServerSetupApi, GuardedRoutesRefuseWithoutTheHeaderOrWithAForeignHost) {
  // Taken before the refused requests; the same text at the end proves that none of them saved
  // anything.
  const std::string before = read_file(running_.iniPath);
  struct Route {
    const char* method;
    const char* path;
  };
  const Route routes[] = {{"POST", "/api/settings"},   {"POST", "/api/rescan"},
                          {"POST", "/api/new-identity"}, {"POST", "/api/restart"},
                          {"GET", "/api/folders"},       {"POST", "/api/update-action/install"}};
  // No header, a wrong value, and the right value with a Host that is not this machine. The last
  // one shows that "X-Setup: 1" alone is not enough.
  const httplib::Headers refused[] = {{}, {{"X-Setup", "0"}}, {{"X-Setup", "1"}, {"Host", "music.attacker.example"}}};
  for (const Route& r : routes) {
    for (const httplib::Headers& h : refused) {
      // The body is a valid change that would need a restart, so a request that slipped past the
      // guard would show in the settings file or in g_restarts.
      auto res = std::string(r.method) == "GET" ? get(r.path, h) : post(r.path, "httpPort=9999", h);
      ASSERT_TRUE(res) << r.path;
      EXPECT_EQ(res->status, 403) << r.path;
      // A read under a foreign Host is refused before its route, naming the name.
      if (std::string(r.method) == "GET" && h.count("Host"))
        EXPECT_NE(res->body.find("\"music.attacker.example\\\""), std::string::npos) << res->body;
      else
        EXPECT_EQ(res->body, "{\"ok\":false,\"error\":\"forbidden\"}") << r.path;
    }
  }
  EXPECT_EQ(read_file(running_.iniPath), before);
  EXPECT_EQ(g_restarts.load(), 0);
  // Checked apart from the table because this route refuses with a message of its own.
  auto clear = post("/api/log/clear", "", {});
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->status, 403);
  EXPECT_EQ(clear->body, "{\"ok\":false,\"error\":\"Refused: not from the setup page.\"}");
}

TEST_F(ServerSetupApi, PageImagesAndOpenRoutes) {
  auto root = get("/"), setup = get("/setup");
  ASSERT_TRUE(root && setup);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, setup->body);
  EXPECT_EQ(setup->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(setup->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(setup->body.find("Orvik Sorvane Media Server"), std::string::npos);
  // Paths match exactly: a trailing slash is another path.
  EXPECT_EQ(get("/setup/")->status, 404);
  for (const char* size : {"335", "240", "120", "48"}) {
    auto icon = get(std::string("/images/Orvik-icon-") + size + ".png");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
    // A PNG file starts with one non-text byte followed by the letters "PNG".
    EXPECT_EQ(icon->body.substr(1, 3), "PNG");
    EXPECT_FALSE(icon->has_header("Cache-Control"));
  }
  EXPECT_EQ(get("/images/LogoOrvik.jpg")->get_header_value("Content-Type"), "image/jpeg");

  auto status = get("/api/status");
  EXPECT_EQ(status->get_header_value("Access-Control-Allow-Origin"), "*");
  const JsonValue st = parse(status->body);
  // Both the number and the order of the members are fixed here, so adding a status field means
  // changing this count, and the first and last names must stay in place.
  ASSERT_EQ(st.members.size(), 20u);
  EXPECT_EQ(st.members[0].name, "instance");
  EXPECT_EQ(st.members[0].value.string, setup_instance_id());
  EXPECT_EQ(st.members.back().name, "tagResults");
  // A second request must give the same id, as the id may change only with a new process.
  EXPECT_EQ(parse(get("/api/status")->body).members[0].value.string, setup_instance_id());

  auto settings = get("/api/settings");
  // With "*" a page from another origin may read the status; without the header the browser keeps
  // the settings from it.
  EXPECT_FALSE(settings->has_header("Access-Control-Allow-Origin"));
  const JsonValue doc = parse(settings->body);
  EXPECT_EQ(member(doc, "version")->string, "0.4.12");
  EXPECT_EQ(member(doc, "name")->string, "Test Server");
  // The file says "uuid:saved", so this shows that the document reports the identity in use.
  EXPECT_EQ(member(doc, "udn")->string, "uuid:running");
  EXPECT_EQ(member(doc, "optionalTags")->items.size(), 20u);
  EXPECT_EQ(member(doc, "folders")->items.at(0).string, music_.string());
  // Holds only while ORVIK_SYSTEM_PORT is not set in the environment of the test.
  EXPECT_EQ(member(doc, "systemPort")->number, 80);
  EXPECT_EQ(get("/api/plugins")->body, "{\"plugins\":[]}");
}

// One form body and the exact messages it must produce, by field name.
struct ValidationCase {
  const char* name;
  std::string body;
  std::map<std::string, std::string> errors;  // empty: the save is good
};

TEST_F(ServerSetupApi, ValidationTable) {
  const std::string m = music_.string();
  // Fields missing from a body keep their saved value: "eventPort=9400" alone fails because the
  // file already has httpPort=9400. Strings with a NUL are built with an explicit length
  // ("Living\0Room" is 6 + 1 + 4 = 11 bytes), as they would otherwise end at the NUL. "\x85" and
  // "b" are separate literals because the hex escape would otherwise take in the b.
  const std::vector<ValidationCase> cases = {
      {"port below 1024", "httpPort=80", {{"httpPort", "use a port from 1024 to 65535"}}},
      {"port above 65535", "eventPort=70000", {{"eventPort", "use a port from 1024 to 65535"}}},
      {"port text", "httpPort=abc", {{"httpPort", "use a port from 1024 to 65535"}}},
      {"same ports", "httpPort=9500&eventPort=9500", {{"eventPort", "must differ from the HTTP port"}}},
      {"port equal to the saved other", "eventPort=9400", {{"eventPort", "must differ from the HTTP port"}}},
      {"bad address", "bindIp=" + enc("192.168.1"), {{"bindIp", "not an IPv4 address"}}},
      {"address with a line break", "bindIp=" + enc("10.0.0.1\r\nx=1"), {{"bindIp", "not an IPv4 address"}}},
      {"name with a line break", "friendlyName=" + enc("Good\nlogFile=/etc/x"), {{"friendlyName", "must be one line"}}},
      {"name with a carriage return", "friendlyName=" + enc("a\rb"), {{"friendlyName", "must be one line"}}},
      {"name with a NUL", "friendlyName=" + enc(std::string("Living\0Room", 11)),
       {{"friendlyName", "must not contain control characters"}}},
      {"name with an escape sequence", "friendlyName=" + enc("a\x1b]0;evil\x07"),
       {{"friendlyName", "must not contain control characters"}}},
      {"name with a tab inside", "friendlyName=" + enc("a\tb"), {{"friendlyName", "must not contain control characters"}}},
      {"name with DEL", "friendlyName=" + enc("a\x7f"), {{"friendlyName", "must not contain control characters"}}},
      {"name with a C1 control", "friendlyName=" + enc("a\xc2\x85" "b"),
       {{"friendlyName", "must not contain control characters"}}},
      {"name in other scripts", "friendlyName=" + enc("Caf\xc3\xa9\xc2\xa0\xe2\x80\x93 \xe9\x9f\xb3\xe6\xa5\xbd"), {}},
      {"folder with a control character", "folders=" + enc(m + "\x01"), {{"folders", m + "\x01 (has a control character)"}}},
      {"folder with a NUL", "folders=" + enc(m + std::string("\0x", 2)),
       {{"folders", m + std::string("\0x", 2) + " (has a control character)"}}},
      {"tag folder with a control character", "tagFolders=" + enc("artist-album|server|" + m + "/Rips\x1b"),
       {{"tagFolders", m + "/Rips\x1b (has a control character)"}}},
      {"log level", "logLevel=3", {{"logLevel", "0, 1 or 2"}}},
      {"folders", "folders=" + enc(m + "\nmusic\n/no/such/folder"),
       {{"folders", "music (not a local path), /no/such/folder (not found)"}}},
      {"folder with a carriage return", "folders=" + enc(m + "\rudn=x"), {{"folders", m + "\rudn=x (has a line break)"}}},
      {"tag folder outside", "tagFolders=" + enc("artist-album|server|" + (dir_ / "MusicOld").string()),
       {{"tagFolders", (dir_ / "MusicOld").string() + " (not inside a music folder)"}}},
      {"tag folder missing", "tagFolders=" + enc("artist-album|write|" + m + "/Nope"),
       {{"tagFolders", m + "/Nope (not found)"}}},
      {"several fields, in name order", "logLevel=9&httpPort=1&bindIp=x",
       {{"bindIp", "not an IPv4 address"}, {"httpPort", "use a port from 1024 to 65535"}, {"logLevel", "0, 1 or 2"}}},
      {"good ports", "httpPort=9400abc&eventPort=9401", {}},
      {"unknown layouts are dropped", "tagFolders=" + enc("weird|server|" + m + "\nno bars"), {}},
  };
  for (const ValidationCase& c : cases) {
    setup_restart_set(fake_restart);  // a good case may have asked for one
    // Read again for each case, because the good cases before it did change the file.
    const std::string before = read_file(running_.iniPath);
    auto res = post("/api/settings", c.body);
    ASSERT_TRUE(res) << c.name;
    const JsonValue doc = parse(res->body);
    if (c.errors.empty()) {
      EXPECT_EQ(res->status, 200) << c.name << ": " << res->body;
      continue;
    }
    EXPECT_EQ(res->status, 400) << c.name;
    // The default is true, so an answer without "ok" fails as well.
    EXPECT_FALSE(json_get_bool(doc, "ok", true)) << c.name;
    const JsonValue* errors = member(doc, "errors");
    ASSERT_TRUE(errors) << c.name << ": " << res->body;
    // The map is sorted by name while the answer keeps its own order, so this also checks the
    // order: "logLevel=9&httpPort=1&bindIp=x" must answer bindIp, httpPort, logLevel.
    std::vector<std::pair<std::string, std::string>> got, want(c.errors.begin(), c.errors.end());
    for (const JsonMember& e : errors->members) got.emplace_back(e.name, e.value.string);
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(read_file(running_.iniPath), before) << c.name << ": nothing is saved";
  }
}

// Folders are told apart by where they are, not by how they are written: the
// first way stays, the others are left out without a message.
TEST_F(ServerSetupApi, FoldersWrittenTwoWaysAreOneFolder) {
  const std::string m = music_.string();
  fs::create_directory_symlink(music_, dir_ / "Link");
  const std::string other = (dir_ / "MusicOld").string();
  // Six lines for two folders: the plain path, a trailing slash, a way through "..", a symbolic
  // link and a repeat all lead to Music, so only the first of them and MusicOld remain.
  auto res = post("/api/settings", "folders=" + enc(m + "\n" + m + "/\n" + other + "/../Music\n" +
                                                    (dir_ / "Link").string() + "\n" + other + "\n" + m));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true,\"rescan\":true}");
  EXPECT_EQ(saved().folders, (std::vector<std::string>{m, other}));
  EXPECT_EQ(setup_live_folders(), saved().folders);

  // The same rule for tag folders. The later lines name another layout, but the folder alone
  // decides, so the first line wins with its layout.
  res = post("/api/settings",
             "tagFolders=" + enc("artist-album|server|" + m + "/Rips\nfile-name|write|" + m + "/./Rips\n" + "file-name|write|" +
                                 m + "/Rips/"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  ASSERT_EQ(saved().tagFolders.size(), 1u);
  EXPECT_EQ(saved().tagFolders[0].folder, m + "/Rips");
  EXPECT_EQ(saved().tagFolders[0].layout, "artist-album");
}

TEST_F(ServerSetupApi, TagFoldersInsideMusicFolders) {
  const std::vector<std::string> music = {"/srv/Music"};
  EXPECT_TRUE(tag_folder_inside("/srv/Music/Rips", music));
  // The music folder itself counts as inside, and a trailing slash makes no difference.
  EXPECT_TRUE(tag_folder_inside("/srv/Music/", music));
  // "/srv/MusicOld" starts with the text "/srv/Music", so a plain prefix test would wrongly accept
  // it; the match must end at a folder boundary.
  EXPECT_FALSE(tag_folder_inside("/srv/MusicOld", music));
  EXPECT_FALSE(tag_folder_inside("/srv/music/Rips", music)) << "case tells folders apart here";
  // The root already ends in a slash; adding another before comparing would make it match nothing.
  EXPECT_TRUE(tag_folder_inside("/srv/MusicOld", {"/"}));
  EXPECT_TRUE(tag_folder_inside("/srv/Music/Rips", {"/srv/Music/"}));
}

TEST_F(ServerSetupApi, TagsOnKeepsKnownKeysOnce) {
  // Spaces around a key are trimmed, "bogus" is unknown and dropped, and the second "conductor" is
  // a repeat. What is left keeps the order sent.
  auto res = post("/api/settings", "tagsOn=" + enc(" conductor , bogus,conductor,work"));
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(saved().tagsOn, (std::vector<std::string>{"conductor", "work"}));
  EXPECT_EQ(server::cds_enabled_tags_list(), (std::vector<std::string>{"conductor", "work"}));
}

TEST_F(ServerSetupApi, LiveChangesApplyWithoutARestart) {
  // Noted before the save, to see the library announce the change.
  const uint32_t id = library::library_update_id();
  auto res = post("/api/settings", "tagViews=0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true,\"rescan\":false}");
  EXPECT_FALSE(server::cds_tag_views_enabled());
  EXPECT_FALSE(saved().tagViews);
  // The id may rise only after the answer, so this waits up to 200 times 10 ms, or 2 seconds.
  for (int i = 0; i < 200 && library::library_update_id() == id; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one step: a single save must not announce itself twice.
  EXPECT_EQ(library::library_update_id(), id + 1);
  EXPECT_EQ(g_restarts.load(), 0);

  const std::string second = (dir_ / "MusicOld").string();
  res = post("/api/settings", "folders=" + enc(music_.string() + "\n" + second + "\n" + second));
  EXPECT_EQ(res->body, "{\"ok\":true,\"rescan\":true}");
  EXPECT_EQ(setup_live_folders(), (std::vector<std::string>{music_.string(), second}));
  EXPECT_EQ(saved().folders, setup_live_folders());
  // A save starts from the file and not from the running settings, which would have written
  // "uuid:running" here.
  EXPECT_EQ(saved().udn, "uuid:saved") << "the saved identity is kept";
  EXPECT_EQ(g_restarts.load(), 0);
}

TEST_F(ServerSetupApi, RestartSettingsAnswerTheNewAddress) {
  auto res = post("/api/settings", "httpPort=9500");
  ASSERT_TRUE(res);
  // The host is the one the client asked for, the port is the new one.
  EXPECT_EQ(res->body, "{\"ok\":true,\"restartUrl\":\"http://127.0.0.1:9500/setup\"}");
  EXPECT_EQ(saved().httpPort, 9500);
  // Each step below stands for the instance the one before started.
  setup_restart_set(fake_restart);
  res = post("/api/settings", "bindIp=10.1.2.3&logToFile=1");
  // A new bind address replaces the host. The port is still 9500, from the save before, although
  // running_ says 9400.
  EXPECT_EQ(res->body, "{\"ok\":true,\"restartUrl\":\"http://10.1.2.3:9500/setup\"}");
  EXPECT_EQ(saved().logFile, default_log_path());
  // The restart follows the answer, so the count is polled for up to 2 seconds instead of being
  // read at once.
  for (int i = 0; i < 200 && g_restarts.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_restarts.load(), 2);

  setup_restart_set(fake_restart);
  res = post("/api/new-identity", "");
  const JsonValue doc = parse(res->body);
  const std::string udn = member(doc, "udn")->string;
  // rfind with position 0 only looks at the start, so this means "begins with uuid:".
  EXPECT_EQ(udn.rfind("uuid:", 0), 0u);
  EXPECT_EQ(saved().udn, udn);
  EXPECT_EQ(member(doc, "restartUrl")->string, "http://127.0.0.1:9400/setup");
  setup_restart_set(fake_restart);
  res = post("/api/restart", "");
  EXPECT_EQ(res->body, "{\"ok\":true,\"restartUrl\":\"http://127.0.0.1:9400/setup\"}");
  for (int i = 0; i < 200 && g_restarts.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One restart for each of the four steps: port, address, identity and the plain restart.
  EXPECT_EQ(g_restarts.load(), 4);
}

// Saves that each need a restart, close together: one restart starts one new
// instance; every other change, until that instance serves, is answered as
// already restarting and changes nothing, as the new instance has read the
// settings file already.
TEST_F(ServerSetupApi, OneRestartAtATime) {
  std::vector<std::thread> savers;
  // Sized before the threads start, so that each thread writes only its own element and no lock is
  // needed.
  std::vector<int> statuses(4);
  std::vector<std::string> bodies(4);
  for (int i = 0; i < 4; ++i)
    savers.emplace_back([&, i] {
      auto res = post("/api/settings", "friendlyName=Room" + std::to_string(i));
      // A request without an answer leaves status 0, which is neither 200 nor 409 and so fails
      // below.
      if (res) statuses[size_t(i)] = res->status, bodies[size_t(i)] = res->body;
    });
  for (std::thread& t : savers) t.join();
  // The index of the one saver that got 200; -1 until it is found.
  int started = -1;
  for (int i = 0; i < 4; ++i) {
    if (statuses[size_t(i)] == 200) {
      EXPECT_EQ(started, -1) << "two restarts answered as started";
      started = i;
      continue;
    }
    EXPECT_EQ(statuses[size_t(i)], 409) << bodies[size_t(i)];
    EXPECT_EQ(bodies[size_t(i)],
              "{\"ok\":false,\"restarting\":true,\"error\":\"The media server is already restarting: nothing was "
              "changed. Try again once it is back.\",\"restartUrl\":\"http://127.0.0.1:9400/setup\"}");
  }
  ASSERT_GE(started, 0);
  // Any of the four may win, but the name on disk must belong to the one that was told so.
  EXPECT_EQ(saved().friendlyName, "Room" + std::to_string(started));
  for (int i = 0; i < 200 && g_restarts.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const std::string before = read_file(running_.iniPath);
  // The second body would normally apply without a restart; it is refused as well while one is
  // under way.
  for (const char* body : {"friendlyName=Late", "tagViews=0", "httpPort=9600"}) {
    auto res = post("/api/settings", body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 409) << body << ": " << res->body;
  }
  for (const char* path : {"/api/new-identity", "/api/restart"}) {
    auto res = post(path, "");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 409) << path << ": " << res->body;
    EXPECT_NE(res->body.find("\"restarting\":true"), std::string::npos) << path;
  }
  EXPECT_TRUE(server::cds_tag_views_enabled()) << "nothing is applied either";
  EXPECT_EQ(read_file(running_.iniPath), before);
  // Leaves time for an unwanted second restart to show in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(g_restarts.load(), 1);
}

// Each save reads the file, changes its own fields and writes the whole back. If two could
// overlap, the later write would undo the other's field. Neither field needs a restart, so all
// eight must get 200 and none 409.
TEST_F(ServerSetupApi, ConcurrentSavesKeepEachOthersChanges) {
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i)
    savers.emplace_back([this, i] {
      const std::string body = (i % 2) ? "localFiles=1" : "tagsOn=conductor";
      auto res = post("/api/settings", body);
      EXPECT_TRUE(res && res->status == 200);
    });
  for (std::thread& t : savers) t.join();
  EXPECT_TRUE(saved().localFiles);
  EXPECT_EQ(saved().tagsOn, std::vector<std::string>{"conductor"});
}

TEST_F(ServerSetupApi, FolderBrowser) {
  const fs::path root = dir_ / "Browse";
  // Created out of order to show the sorting: numbers compare by value, so "Disc 2" comes before
  // "Disc 10". The hidden folder, the file and the symbolic link must not be listed.
  for (const char* d : {"Disc 10", "Disc 2", "Disc 1", ".hidden", "plain"}) fs::create_directories(root / d);
  std::ofstream(root / "file.flac") << "x";
  fs::create_directory_symlink(root / "plain", root / "link");
  const httplib::Headers h = {{"X-Setup", "1"}};
  // The trailing slashes must be gone from the "path" in the answer.
  auto res = get("/api/folders?path=" + enc(root.string() + "//"), h);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"path\":" + json_escape(root.string()) + ",\"parent\":" + json_escape(dir_.string()) +
                           ",\"dirs\":[\"Disc 1\",\"Disc 2\",\"Disc 10\",\"plain\"]}");
  // The root has an empty parent, unlike the drive list below, whose parent is null. The text
  // compared is 23 characters long.
  EXPECT_EQ(get("/api/folders?path=%2F", h)->body.substr(0, 23), "{\"path\":\"/\",\"parent\":\"\"");
  EXPECT_NE(get("/api/folders?path=" + enc("/tmp"), h)->body.find("\"parent\":\"/\""), std::string::npos);
  // A relative path, a missing folder and a file all get the same answer.
  for (const std::string& bad : std::vector<std::string>{"Music", "/no/such/folder", (root / "file.flac").string()}) {
    auto r = get("/api/folders?path=" + enc(bad), h);
    EXPECT_EQ(r->status, 404) << bad;
    EXPECT_EQ(r->body, "{\"ok\":false,\"error\":" + json_escape("can't open " + bad) + "}");
  }
  // Cut at the NUL this would name a folder that exists, so the 404 shows that the whole value is
  // judged.
  auto nul = get("/api/folders?path=" + enc(root.string()) + "%00x", h);
  EXPECT_EQ(nul->status, 404);

  const fs::path big = dir_ / "Big";
  // Five more than the limit, so the list must stop at 2000 and set "truncated".
  for (size_t i = 0; i < kFolderListMax + 5; ++i) fs::create_directories(big / ("d" + std::to_string(i)));
  const JsonValue doc = parse(get("/api/folders?path=" + enc(big.string()), h)->body);
  EXPECT_EQ(member(doc, "dirs")->items.size(), kFolderListMax);
  EXPECT_TRUE(json_get_bool(doc, "truncated", false));

  const JsonValue drives = parse(get("/api/folders", h)->body);
  EXPECT_EQ(drives.members.at(0).name, "path");
  EXPECT_EQ(member(drives, "parent")->type, JSON_NULL);
  // Which drives exist depends on the machine, so only the presence of the list is checked.
  ASSERT_TRUE(member(drives, "drives"));
}

TEST_F(ServerSetupApi, LogViewShowsWholeLinesOfTheTail) {
  running_.logFile.clear();
  auto none = get("/api/log");
  EXPECT_EQ(none->body, "There is no log file (" + default_log_path() + ").");
  const fs::path log = dir_ / "big.log";
  std::string text;
  for (int i = 0; text.size() < 1000000; ++i) text += "line " + std::to_string(i) + " of the log\n";
  std::ofstream(log) << text;
  const std::string tail = log_tail_read(log.string(), 262144);
  EXPECT_LE(tail.size(), 262144u);
  // The cut usually falls inside a line, and that partial line is dropped. The longest line here
  // has 22 bytes, so fewer than 40 can be missing.
  EXPECT_GT(tail.size(), 262144u - 40);
  EXPECT_EQ(tail.rfind("line ", 0), 0u);
  // The tail must match the end of the file byte for byte.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  std::ofstream(dir_ / "small.log") << "one\ntwo";
  // A file below the limit comes back whole: its first line is not dropped, and neither is the
  // unfinished last one.
  EXPECT_EQ(log_tail_read((dir_ / "small.log").string(), 262144), "one\ntwo");
  EXPECT_EQ(log_tail_read((dir_ / "missing.log").string(), 262144), "");
}

TEST_F(ServerSetupApi, UpdateWaitIsBoundedAndCleansTheText) {
  // Short enough that the held waits run out within the test, yet longer than the 1000 ms allowed
  // below for an immediate answer.
  update_wait_set_limit_ms(1500);
  std::vector<std::thread> waits;
  std::atomic<int> ok{0}, busy{0};
  // Four waits at once from one address: two are held until the time is up and answer with an
  // empty text, two are turned away with 503.
  for (size_t i = 0; i < kUpdateWaitPerClient + 2; ++i)
    waits.emplace_back([&] {
      auto r = get("/api/update-wait");
      if (r && r->status == 200 && r->body == "{\"updating\":\"\"}") ++ok;
      if (r && r->status == 503) ++busy;
    });
  for (std::thread& t : waits) t.join();
  EXPECT_EQ(ok.load(), static_cast<int>(kUpdateWaitPerClient));
  EXPECT_EQ(busy.load(), 2) << "one address holds at most its share of the waits";

  const fs::path suite = fs::path(data_root()) / "Orvik Audio";
  fs::create_directories(suite);
  std::ofstream(suite / "updating.json") << "{\"suite\":\"1.2 \\\"beta\\\" \\\\ \\n\"}";
  const auto t0 = std::chrono::steady_clock::now();
  auto r = get("/api/update-wait");
  // An update already under way is answered at once, well before the limit of 1500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(r->body, "{\"updating\":\"1.2 beta  \"}");
  // The status route, in contrast, gives the text unchanged. The parsed document is a temporary,
  // but it lives until the end of this statement.
  EXPECT_EQ(member(parse(get("/api/update-status")->body), "updating")->string, "1.2 \"beta\" \\ \n");
  // The file and the limit are shared by the whole process, so both are put back for later tests.
  fs::remove(suite / "updating.json");
  update_wait_set_limit_ms(300000);

  auto later = post("/api/update-action/later", "");
  EXPECT_EQ(later->body, "{\"ok\":true,\"message\":\"hidden until the next check\"}");
  auto install = post("/api/update-action/install", "force=1");
  EXPECT_EQ(install->body, "{\"ok\":false,\"message\":\"updates are installed on the System tab\"}");
}

// An update wait whose page was closed or reloaded gives its slot back
// within seconds, not when its wait would have ended.
TEST_F(ServerSetupApi, AbandonedUpdateWaitsGiveTheirSlotsBack) {
  // Far longer than the 30 seconds allowed below, so a slot that comes back in time can't have
  // come from a wait running out.
  update_wait_set_limit_ms(120000);
  // Puts the limit back however the test ends.
  struct Restore {
    ~Restore() { update_wait_set_limit_ms(300000); }
  } restore;
  const fs::path suite = fs::path(data_root()) / "Orvik Audio";
  fs::create_directories(suite);
  // A file left here would have every wait answered at once, and none would be held.
  fs::remove(suite / "updating.json");
  // A wait from an address: its socket, and the status line when one came
  // within the time (empty while it is held).
  auto ask = [&](const char* from, int ms, std::string* status) {
    // A plain socket, because the test must choose the address it calls from and drop the
    // connection while the request is still held.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd;
    // The same structure now becomes the server's address.
    a.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd;
    const std::string req = "GET /api/update-wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    status->clear();
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    // No data within ms leaves status empty, which the callers read as "held".
    if (poll(&p, 1, ms) > 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) status->assign(buf, static_cast<size_t>(n));
      // Keeps the status line only. Without a line break find gives npos, and min then leaves the
      // text as it is.
      status->resize(std::min(status->find("\r\n"), status->size()));
    }
    return fd;
  };
  struct Round {
    const char* what;
    std::vector<const char*> from;  // the waits that are then abandoned
    const char* next;               // a new page's wait
  } rounds[] = {
      {"two reloads of one page", {"127.0.0.1", "127.0.0.1"}, "127.0.0.1"},
      {"three addresses, three waits each",
       {"127.0.0.30", "127.0.0.30", "127.0.0.30", "127.0.0.31", "127.0.0.31", "127.0.0.31", "127.0.0.32",
        "127.0.0.32", "127.0.0.32"},
       "127.0.0.33"},
  };
  for (const Round& r : rounds) {
    std::vector<int> open;
    std::string status;
    size_t held = 0;
    for (const char* from : r.from) {
      open.push_back(ask(from, 300, &status));
      held += status.empty();
    }
    // The first round holds min(2, 6) = 2. In the second each address gets 2 of its 3 waits, and 3
    // times 2 is also the total of 6.
    EXPECT_EQ(held, std::min(r.from.size(), kUpdateWaitMax)) << r.what;
    open.push_back(ask(r.next, 1000, &status));
    EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable") << r.what << ": all taken";
    for (int fd : open) close(fd);
    // Within a few seconds a new wait is held again.
    bool admitted = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!admitted && std::chrono::steady_clock::now() < until) {
      // Each try opens a new wait. A refused one is closed and tried again; a held one proves that
      // a slot came back.
      const int fd = ask(r.next, 1500, &status);
      admitted = status.empty();
      close(fd);
      if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(admitted) << r.what << ": " << status;
    // Its slot comes back too before the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
}

TEST(Volumes, MountTableAndKinds) {
  // Four backslash-escaped characters stand for a space in a mount table, written as octal 040;
  // the doubled backslash is for C++.
  const std::vector<platform::MountEntry> m = platform::mounts_parse(
      "/dev/sda1 / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "/dev/sdb1 /media/me/My\\040Disk vfat rw 0 0\n"
      "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
      "nas:/music /mnt/nas nfs4 rw 0 0\n"
      "garbage\n");
  // Eight lines, of which "garbage" lacks the fields of an entry and is left out.
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[4].mount_point, "/media/me/My Disk");
  using K = platform::VolumeKind;
  // In the order of the table above. The system file systems and the network share are skipped;
  // only the disk, the stick and the disc get a kind of their own.
  const K want[] = {K::LocalDisk, K::Skip, K::Skip, K::Skip, K::Removable, K::Optical, K::Skip};
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(platform::volume_kind(m[i]), want[i]) << m[i].mount_point;
}

}  // namespace
