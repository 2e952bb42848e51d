// Plug-ins: plugin.ini, the supervisor with a stand-in plug-in (start, token,
// restart, give-up), the proxy and the callbacks over HTTP.
#include "server/setup/plugins.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/http_server.h"
#include "common/json.h"
#include "server/upnp/http_front.h"

namespace fs = std::filesystem;

namespace {

// Removes a test's temporary folder when the process ends.
struct RemovedAtExit {
  std::string path;
  ~RemovedAtExit() {
    // The error_code overload keeps a failed removal from throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

fs::path temp_root() {
  // Made by the first call and shared by the later ones, so callers add a subfolder of their own.
  // The remover keeps its own copy of the path, since it is constructed before root is finished
  // and therefore destroyed after it.
  static const fs::path root = [] {
    // A writable array, because mkdtemp replaces the six X in place.
    char name[] = "/tmp/orvik-plugins-XXXXXX";
    fs::path path(mkdtemp(name));
    // Each test runs as a process of its own: left behind, these folders pile up in /tmp.
    static const RemovedAtExit removed{path.string()};
    return path;
  }();
  return root;
}

// Replaces an existing file and creates missing parent folders. The stream is a temporary, so the
// text is flushed and the file closed before the call returns and a plug-in can read it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string. The polling helpers depend on that, since they look for
// files a plug-in may not have written yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls every 20 ms on the steady clock, so a change of the system time does not matter. The
// condition is tried once more after the deadline, which catches one that came true during the
// last sleep. The wait can overrun ms by as long as ready() itself takes.
bool wait_for(const std::function<bool()>& ready, int ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

JsonValue parse(const std::string& text) {
  JsonValue v;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // return. After bad JSON the test goes on with whatever the parser left in v.
  EXPECT_TRUE(json_parse(text, v)) << text;
  return v;
}

// The result points into o, so o must outlive it: a named value, or a temporary used within the
// same full expression. Null means the member is absent, which the tests use to show that a header
// was not forwarded.
const JsonValue* member(const JsonValue& o, const std::string& name) {
  for (const JsonMember& m : o.members)
    if (m.name == name) return &m.value;
  return nullptr;
}

// Reads the log in the plug-in's data folder, one JSON object per line and oldest first. The tests
// take the number of lines as the number of starts; before the first run the list is empty.
std::vector<JsonValue> runs_of(const fs::path& data, const std::string& id) {
  std::vector<JsonValue> runs;
  std::istringstream lines(read_file(data / "Plugins" / id / "runs.jsonl"));
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) runs.push_back(parse(line));
  return runs;
}

// One request as written, from the given source address; the whole answer.
std::string raw_exchange(const char* source, int port, const std::string& request) {
  // Binding before connecting sets the client address the server sees. The port stays 0, so the
  // kernel picks a free one.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::string answer;
  // A failure at any step gives an empty answer. Reading goes on until the server closes the
  // connection, so a request should carry "Connection: close" unless the server is expected to
  // close by itself. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// ---- plugin.ini ----

struct IniCase {
  // Printed when a check fails, to tell the table's rows apart.
  const char* what;
  const char* ini;
  bool make_program;
  bool accepted;
  // This and button are compared only for accepted rows; refused ones leave them empty.
  const char* name;
  const char* button;
};

TEST(PluginIni, ReadsTheKeysAndRefusesBadIdsAndPrograms) {
  // The rows with a bad id do have their program, so the id alone must get them refused. The two
  // long ids sit on either side of the limit: 40 characters pass, 41 do not.
  const IniCase cases[] = {
      {"plain", "id=tagger\nname=Tagger\nversion=1.2\nbutton=Open\ndescription=Tags things\nexe=run\n", true, true,
       "Tagger", "Open"},
      {"bom and crlf", "\xEF\xBB\xBFid=tagger\r\nname=Tagger\r\nbutton=Open\r\nexe=run\r\n", true, true, "Tagger",
       "Open"},
      {"defaults: button is the name, name the id", "id=a_b-9\nexe=run\n", true, true, "a_b-9", "a_b-9"},
      {"button from the name", "id=x\nname=Named\nexe=run\n", true, true, "Named", "Named"},
      {"comments, sections, lines without =, last key wins",
       "# c\n; c\n[Plugin]\nnoequals\nid=first\nid=x\n  name = Spaced  \nexe=run\n", true, true, "Spaced", "Spaced"},
      {"keys are case-sensitive", "ID=x\nid=y\nExe=other\nexe=run\n", true, true, "y", "y"},
      {"id of 41 characters", "id=abcdefghijabcdefghijabcdefghijabcdefghijk\nexe=run\n", true, false, "", ""},
      {"id of 40 characters", "id=abcdefghijabcdefghijabcdefghijabcdefghij\nexe=run\n", true, true,
       "abcdefghijabcdefghijabcdefghijabcdefghij", "abcdefghijabcdefghijabcdefghijabcdefghij"},
      {"upper-case id", "id=Tagger\nexe=run\n", true, false, "", ""},
      {"id with a dot", "id=tag.ger\nexe=run\n", true, false, "", ""},
      {"no id", "exe=run\n", true, false, "", ""},
      {"exe with a backslash", "id=x\nexe=bin\\run\n", true, false, "", ""},
      {"exe with a slash", "id=x\nexe=../run\n", true, false, "", ""},
      {"exe with a colon", "id=x\nexe=c:run\n", true, false, "", ""},
      {"exe of two dots", "id=x\nexe=..\n", true, false, "", ""},
      {"no exe", "id=x\n", true, false, "", ""},
      {"program missing", "id=x\nexe=run\n", false, false, "", ""},
  };
  int n = 0;
  for (const IniCase& c : cases) {
    // A fresh folder per row: a "run" left by an earlier row would otherwise make the "program
    // missing" row pass as usable.
    const fs::path folder = temp_root() / "ini" / std::to_string(n++);
    write_file(folder / "plugin.ini", c.ini);
    // Written without an execute bit and still accepted: reading the ini asks only that the
    // program exists. Whether it can be run shows at its start, as with "noexec" below.
    if (c.make_program) write_file(folder / "run", "#!/bin/sh\n");
    auto plugin = plugins::plugin_read_ini(folder.string(), "/data");
    // Stops the whole test on a mismatch, so the lines below do not dereference a null plug-in
    // that should have been accepted.
    ASSERT_EQ(plugin != nullptr, c.accepted) << c.what;
    if (!plugin) continue;
    EXPECT_EQ(plugin->name, c.name) << c.what;
    EXPECT_EQ(plugin->button, c.button) << c.what;
    EXPECT_EQ(plugin->program, (folder / "run").string()) << c.what;
    // The data folder follows the id, not the folder's name: the third row lives in "ini/2" but
    // gets "/data/Plugins/a_b-9".
    EXPECT_EQ(plugin->data_folder, "/data/Plugins/" + plugin->id) << c.what;
    EXPECT_EQ(plugin->state, "starting") << c.what;
  }
  // A folder that does not exist is refused like one without a usable ini.
  EXPECT_EQ(plugins::plugin_read_ini((temp_root() / "ini" / "none").string(), "/data"), nullptr);
}

TEST(PluginText, TokenUpstreamPathLocationAndStartingPage) {
  const std::string a = plugins::plugin_token_make(), b = plugins::plugin_token_make();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 32 hexadecimal digits are practically never equal, so a match would mean that the
  // token is not drawn anew on each call.
  EXPECT_NE(a, b);

  struct PathCase {
    const char* target;
    const char* path;
    const char* upstream;
  };
  // The rest must keep its raw encoding while the prefix is cut. In the last row the id is written
  // "%78", two characters longer than "x", so cutting by the length of "/plugins/x" would leave a
  // wrong path; "/a%20b?z=1" is expected.
  const PathCase paths[] = {
      {"/plugins/x/", "/plugins/x/", "/"},
      {"/plugins/x/a/b?q=1+2&r=%2F", "/plugins/x/a/b", "/a/b?q=1+2&r=%2F"},
      {"/plugins/x/a%20b", "/plugins/x/a b", "/a%20b"},
      {"/plugins/%78/a%20b?z=1", "/plugins/x/a b", "/a%20b?z=1"},  // an encoded id
  };
  for (const PathCase& p : paths) EXPECT_EQ(plugins::plugin_upstream_path(p.target, p.path, "x"), p.upstream);
  // A path of the plug-in's own gets the prefix back, or the browser would ask the server's own
  // pages for it. A full URL stays as it is.
  EXPECT_EQ(plugins::plugin_location("/inner", "x"), "/plugins/x/inner");
  EXPECT_EQ(plugins::plugin_location("http://example.invalid/a", "x"), "http://example.invalid/a");
  // The name comes from plugin.ini and goes into HTML, so the markup characters and quotes in it
  // must come out as entities.
  EXPECT_EQ(plugins::plugin_starting_page("<b>Evil</b> & \"co\""),
            "<!doctype html><meta charset=utf-8><meta http-equiv=refresh content=3><p style=\"font-family:sans-serif\">"
            "&lt;b&gt;Evil&lt;/b&gt; &amp; &quot;co&quot; is starting&hellip;</p>");
}

// ---- the supervisor, the proxy and the callbacks with the stand-in ----

class PluginHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new fixture object is made for each test; the static counter keeps their folders apart
    // when several tests run in one process.
    dir_ = temp_root() / ("host-" + std::to_string(counter_++));
    plugins_dir_ = dir_ / "Plugins";
    data_ = dir_ / "data";
    // Only the data folder is created here. "Plugins" appears with the first add_plugin, and
    // NoPluginsFolder relies on it being absent.
    fs::create_directories(data_);
  }
  void TearDown() override {
    // The routes point into the host: no request may run once it is gone.
    if (server_) {
      // Makes listen_after_bind return, so that the join can finish. Destroying thread_ while it
      // is still joinable would terminate the process.
      server_->stop();
      thread_.join();
    }
    // Must be done here and not be left to the fixture's destructor: members are destroyed in
    // reverse order, so mutex_ and folders_, which the host's callbacks use, would be gone before
    // the host.
    host_.reset();  // kills the plug-ins
  }

  // A plug-in folder with the stand-in as its program.
  void add_plugin(const std::string& folder, const std::string& ini, const std::string& mode = "serve") {
    const fs::path f = plugins_dir_ / folder;
    write_file(f / "plugin.ini", ini);
    write_file(f / "mode", mode);
    // Throws when the target exists, so a folder name can be used only once in a test.
    fs::copy_file(fs::path(ORVIK_SOURCE_DIR) / "tests/system/plugin_standin.py", f / "standin.py");
    // The ini names the script itself as the program, so it needs the execute bit; the other
    // permission bits are kept.
    fs::permissions(f / "standin.py", fs::perms::owner_all, fs::perm_options::add);
  }

  // The order counts: the port must be known to construct the host, which hands it to the
  // plug-ins; the routes must be in place before the server listens; and it must be listening
  // before a plug-in runs that may call back.
  void start(plugins::Timings timings = fast()) {
    plugins::Callbacks callbacks;
    // Both callbacks run on a server thread while the test reads the same fields, hence the mutex
    // and the copies.
    callbacks.folders = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return folders_;
    };
    callbacks.rescan = [this](const std::vector<std::string>& folders) {
      std::lock_guard<std::mutex> lock(mutex_);
      rescans_.push_back(folders);
    };
    server_ = std::make_unique<httpserver::BoundedServer>();
    server_->set_payload_max_length(kServerPayloadMax);
    // Binding apart from listening gives the port number while no request can be handled yet.
    port_ = server_->bind_to_any_port("0.0.0.0");
    host_ = std::make_unique<plugins::Host>(plugins_dir_.string(), data_.string(), port_, timings, callbacks);
    host_->register_routes(*server_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    host_->start();
  }

  // Shortens the waits so that giving up takes little time: the four pauses between five quick
  // runs add up to 0.4 s instead of 12 s. A run still has to end within 3 s to count as quick. The
  // fields not set here keep their defaults, such as 20 s for the first byte.
  static plugins::Timings fast() {
    plugins::Timings t;
    t.quick_run_ms = 3000;
    t.pause_after_quick_ms = 100;
    t.pause_after_long_ms = 100;
    t.proxy_read_timeout_s = 2;
    return t;
  }

  // An unknown id gives an empty string. Going through current() matters: the state is guarded by
  // the host's lock and must not be read from the plug-in directly.
  std::string state_of(const std::string& id) {
    std::string state;
    if (auto p = host_->find(id)) host_->current(*p, nullptr, nullptr, &state);
    return state;
  }
  std::string token_of(const std::string& id) {
    std::string token;
    if (auto p = host_->find(id)) host_->current(*p, nullptr, &token, nullptr);
    return token;
  }
  // Running and answering on its port.
  bool serving(const std::string& id) {
    // Asks the plug-in on its own port, so no proxy slot is taken. It is stricter than the running
    // flag, which may be set before the program listens. A port that has just changed only yields
    // false, and the callers poll.
    auto p = host_->find(id);
    if (!p || !p->running) return false;
    int port = 0;
    host_->current(*p, &port, nullptr, nullptr);
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1, 0);
    auto r = c.Get("/echo");
    return r && r->status == 200;
  }

  httplib::Client client(const char* host = "127.0.0.1") const {
    httplib::Client c(host, port_);
    c.set_read_timeout(20, 0);
    // Sends the path as the test wrote it, so that "?x=1+2&y=%2F" can be followed unchanged
    // through the proxy.
    c.set_url_encode(false);
    return c;
  }

  static inline int counter_ = 0;
  fs::path dir_, plugins_dir_, data_;
  std::unique_ptr<httpserver::BoundedServer> server_;
  std::unique_ptr<plugins::Host> host_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;  // guards folders_ and rescans_
  // The quote and the three control bytes are there to show the escaping in the JSON of the
  // folders callback.
  std::vector<std::string> folders_ = {"/music/a \"quoted\"", std::string("/music/ctl\x01\x1f\x7f")};
  std::vector<std::vector<std::string>> rescans_;
};

TEST_F(PluginHost, StartsWithTheTokenInTheEnvironmentAndListsThePlugins) {
  // Same id as "a-first" and created before it, yet the expected list holds only the other one:
  // the order of creation must not decide which duplicate wins.
  add_plugin("b-second", "id=std\nname=Second copy\nexe=standin.py\n");
  add_plugin("a-first", "id=std\nname=Stand <in>\nversion=0.9\ndescription=A \"test\"\nexe=standin.py\n");
  // A valid ini in a folder whose name starts with a dot; it must be passed over.
  add_plugin(".hidden", "id=hidden\nexe=standin.py\n");
  add_plugin("broken", "id=Broken\nexe=standin.py\n");
  start();
  ASSERT_TRUE(wait_for([&] { return serving("std"); }));
  EXPECT_EQ(host_->find("hidden"), nullptr);
  // No button key was given, so the name appears as the button. The angle brackets stay as they
  // are in JSON, while the quotes are escaped.
  EXPECT_EQ(host_->list_json(),
            "{\"plugins\":[{\"id\":\"std\",\"name\":\"Stand <in>\",\"version\":\"0.9\",\"button\":\"Stand <in>\","
            "\"description\":\"A \\\"test\\\"\",\"state\":\"running\"}]}");

  const std::vector<JsonValue> runs = runs_of(data_, "std");
  // One run also shows that the duplicate was not started: it would have logged to the same data
  // folder.
  ASSERT_EQ(runs.size(), 1u);
  int port = 0;
  std::string token;
  host_->current(*host_->find("std"), &port, &token, nullptr);
  EXPECT_EQ(member(runs[0], "token")->string, token);
  EXPECT_EQ(token.size(), 32u);
  std::vector<std::string> argv;
  for (const JsonValue& v : member(runs[0], "argv")->items) argv.push_back(v.string);
  const std::vector<std::string> expected = {"--port",        std::to_string(port),
                                             "--server-port", std::to_string(port_),
                                             "--data",        (data_ / "Plugins" / "std").string()};
  // Compares the whole list, so an extra argument fails too.
  EXPECT_EQ(argv, expected);  // no token on the command line
  EXPECT_EQ(member(runs[0], "cwd")->string, (plugins_dir_ / "a-first").string());
}

TEST_F(PluginHost, ProxyForwardsRequestsAndAnswers) {
  add_plugin("p", "id=std\nname=Stand\nexe=standin.py\n");
  start();
  ASSERT_TRUE(wait_for([&] { return serving("std"); }));
  auto c = client();
  // Read only now, because the token is empty while no run is going on.
  const std::string token = token_of("std");

  // The slash matters to a browser: without it, relative links on the page would resolve beside
  // the plug-in's folder and not in it. The redirect is expected before the id is looked up, so an
  // unknown one gets it as well and meets its 404 only with the slash.
  auto redirect = c.Get("/plugins/std");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->get_header_value("Location"), "/plugins/std/");
  EXPECT_EQ(c.Get("/plugins/nothing")->status, 302);
  auto unknown = c.Get("/plugins/nothing/");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "No such plugin.");
  EXPECT_EQ(c.Get("/plugins/STD/")->status, 404);

  auto root = c.Get("/plugins/std/");
  EXPECT_EQ(root->status, 404);  // the stand-in has no "/"
  // The body tells this 404 from the server's own, which reads "No such plugin.".
  EXPECT_EQ(root->body, "not here");

  // Mixes headers that must pass with ones that must not. The forged token has to be replaced by
  // the real one, not sent along beside it or in its place.
  httplib::Headers headers = {{"X-Setup", "1"},       {"Accept", "text/html"},      {"Accept-Language", "fi"},
                              {"Cookie", "secret=1"}, {"X-Plugin-Token", "forged"}, {"X-Other", "no"}};
  auto echo = c.Get("/plugins/std/echo/a%20b?x=1+2&y=%2F", headers);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->get_header_value("Content-Type"), "application/json");
  const JsonValue e = parse(echo->body);
  EXPECT_EQ(member(e, "path")->string, "/echo/a%20b?x=1+2&y=%2F");
  // Points into e, which therefore has to stay a named value.
  const JsonValue* h = member(e, "headers");
  EXPECT_EQ(member(*h, "X-Plugin-Token")->string, token);
  EXPECT_EQ(member(*h, "X-Setup")->string, "1");
  EXPECT_EQ(member(*h, "Accept")->string, "text/html");
  EXPECT_EQ(member(*h, "Accept-Language")->string, "fi");
  EXPECT_EQ(member(*h, "Cookie"), nullptr);
  EXPECT_EQ(member(*h, "X-Other"), nullptr);

  // X-Setup is not vouched for under a foreign host name.
  auto foreign = c.Get("/plugins/std/echo", {{"X-Setup", "1"}, {"Host", "music.attacker.example"}});
  EXPECT_EQ(member(*member(parse(foreign->body), "headers"), "X-Setup"), nullptr);

  // Written by hand so that it carries no Content-Type; the plug-in must then see
  // application/octet-stream.
  const std::string posted = raw_exchange(
      "127.0.0.1", port_,
      "POST /plugins/std/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  ASSERT_NE(posted.find("\r\n\r\n"), std::string::npos) << posted;
  // The 4 skips the blank line that ends the head.
  const JsonValue p = parse(posted.substr(posted.find("\r\n\r\n") + 4));
  EXPECT_EQ(member(p, "method")->string, "POST");
  EXPECT_EQ(member(p, "body_length")->number, 3);
  EXPECT_EQ(member(*member(p, "headers"), "Content-Type")->string, "application/octet-stream");
  auto typed = c.Post("/plugins/std/echo", std::string("a=1"), "application/x-www-form-urlencoded");
  EXPECT_EQ(member(*member(parse(typed->body), "headers"), "Content-Type")->string,
            "application/x-www-form-urlencoded");
  // A multipart form (which the HTTP server parses itself) arrives whole.
  const httplib::MultipartFormDataItems form = {{"title", "A \"B\"", "", ""},
                                                {"cover", std::string("\x01PNG\r\n\0bytes", 12), "c.png", "image/png"}};
  auto multipart = c.Post("/plugins/std/echo", form);
  ASSERT_TRUE(multipart);
  const JsonValue m = parse(multipart->body);
  const std::string type = member(*member(m, "headers"), "Content-Type")->string;
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  // 30 is the length of "multipart/form-data; boundary=". The boundary is taken from what the
  // plug-in received, so the proxy may choose one of its own.
  const std::string boundary = type.substr(30);
  // The body must match byte for byte. The cover is 12 bytes long with a NUL as its seventh; the
  // explicit length keeps the NUL and the five bytes after it. Only the part that came with a type
  // has a Content-Type line.
  EXPECT_EQ(
      member(m, "body")->string,
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nA \"B\"\r\n--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"cover\"; filename=\"c.png\"\r\nContent-Type: image/png\r\n\r\n" +
          std::string("\x01PNG\r\n\0bytes", 12) + "\r\n--" + boundary + "--\r\n");
  // The same path answers GET and POST, so these 404s show that other methods are not passed on.
  EXPECT_EQ(c.Put("/plugins/std/echo", std::string("x"), "text/plain")->status, 404);
  EXPECT_EQ(c.Delete("/plugins/std/echo")->status, 404);

  auto local = c.Get("/plugins/std/redirect-local");
  EXPECT_EQ(local->status, 302);
  EXPECT_EQ(local->get_header_value("Location"), "/plugins/std/inner/page");
  EXPECT_EQ(c.Get("/plugins/std/redirect-away")->get_header_value("Location"), "http://example.invalid/away");

  auto copied = c.Get("/plugins/std/headers");
  // The status and a few headers come through. Set-Cookie must not: a browser keeps cookies by
  // host, so one set by a plug-in would also go to the server's other pages.
  EXPECT_EQ(copied->status, 201);
  EXPECT_EQ(copied->body, "made");
  EXPECT_EQ(copied->get_header_value("Cache-Control"), "max-age=5");
  EXPECT_EQ(copied->get_header_value("Content-Disposition"), "attachment; filename=\"a.txt\"");
  EXPECT_EQ(copied->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(copied->has_header("Set-Cookie"));
  EXPECT_FALSE(copied->has_header("X-Other"));

  // Bounds: an answer above the cap is not passed on, a body above the
  // front's limit is not forwarded.
  auto big = c.Get("/plugins/std/big?n=1000000");
  EXPECT_EQ(big->body.size(), 1000000u);
  // Asks for 16777217 bytes, one more than the limit.
  auto huge = c.Get(("/plugins/std/big?n=" + std::to_string(plugins::kProxyAnswerMax + 1)).c_str());
  EXPECT_EQ(huge->status, 502);
  EXPECT_EQ(huge->body, "Stand sent an answer larger than 16 MiB.");
  // Declares one byte too many but sends only three, so the refusal has to come from the declared
  // length; waiting for the body would get nowhere.
  const std::string oversize = raw_exchange(
      "127.0.0.1", port_,
      "POST /plugins/std/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
          std::to_string(plugins::kProxyBodyMax + 1) + "\r\n\r\nxyz");
  EXPECT_EQ(oversize.compare(0, 12, "HTTP/1.1 413"), 0) << oversize;
  EXPECT_NE(oversize.find("The request is too large for a plugin."), std::string::npos);
  // Chunked, so that only the reading finds it too large.
  size_t sent = 0;
  auto chunked = c.Post(
      "/plugins/std/echo", httplib::Headers{},
      [&](size_t, httplib::DataSink& sink) {
        const std::string piece(1 << 20, 'y');
        // Sixteen pieces of 1 MiB equal the limit and do not exceed it, so a seventeenth is sent
        // before the body ends, 17 MiB in all.
        if (sent > plugins::kProxyBodyMax) {
          sink.done();
          return true;
        }
        sent += piece.size();
        return sink.write(piece.data(), piece.size());
      },
      "text/plain");
  // The server may answer and close while the client is still writing, which can leave no response
  // to read. The status is checked only when there is one.
  if (chunked) {
    EXPECT_EQ(chunked->status, 413);
  }
  EXPECT_TRUE(serving("std"));
  // Each path above, refusals included, must have given its slot back.
  EXPECT_EQ(host_->proxies_held(), 0u);
}

TEST_F(PluginHost, CallbacksNeedTheCurrentTokenFromLoopback) {
  add_plugin("p", "id=std\nexe=standin.py\n");
  start();
  ASSERT_TRUE(wait_for([&] { return serving("std"); }));
  auto c = client();
  const std::string token = token_of("std");

  // The plug-in's own calls back, with its token.
  auto folders = c.Get("/plugins/std/call/folders");
  // The script makes the callback itself and reports the status and body it got, which covers the
  // whole way from the token in its environment to the server's check.
  const JsonValue f = parse(folders->body);
  EXPECT_EQ(member(f, "status")->number, 200);
  // The last byte, 7f, is escaped too, although JSON demands that only below 20 hexadecimal.
  EXPECT_EQ(member(f, "body")->string,
            "{\"folders\":[\"/music/a \\\"quoted\\\"\",\"/music/ctl\\u0001\\u001f\\u007f\"]}");
  auto rescan = c.Get("/plugins/std/call/rescan");
  EXPECT_EQ(member(parse(rescan->body), "body")->string, "{\"ok\":true}");
  {
    // The inner scope releases the mutex before the next rescan, whose callback takes it on a
    // server thread and would otherwise wait for this test.
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(rescans_.size(), 1u);
    EXPECT_EQ(rescans_[0], folders_);
  }
  auto direct = c.Get("/pluginapi/folders", {{"X-Plugin-Token", token}});
  EXPECT_EQ(direct->status, 200);
  EXPECT_EQ(direct->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto ok = c.Post("/pluginapi/rescan", httplib::Headers{{"X-Plugin-Token", token}}, "", "");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");

  // Besides missing and wrong tokens, the list has the right one a digit short (31) and a digit
  // long (33), so that a comparison of prefixes would be noticed.
  const httplib::Headers refused[] = {{},
                                      {{"X-Plugin-Token", ""}},
                                      {{"X-Plugin-Token", "0123456789abcdef0123456789abcdef"}},
                                      {{"X-Plugin-Token", token.substr(0, 31)}},
                                      {{"X-Plugin-Token", token + "0"}}};
  for (const httplib::Headers& h : refused) {
    auto g = c.Get("/pluginapi/folders", h);
    EXPECT_EQ(g->status, 403);
    EXPECT_EQ(g->body, "");
    EXPECT_EQ(c.Post("/pluginapi/rescan", h, "", "")->status, 403);
  }
  // Another address of this machine is not 127.0.0.1.
  const std::string asked =
      "GET /pluginapi/folders HTTP/1.1\r\nHost: x\r\nX-Plugin-Token: " + token + "\r\nConnection: close\r\n\r\n";
  // The control: the same bytes with the same token succeed, so the refusal on the next line can
  // come only from the source address.
  EXPECT_EQ(raw_exchange("127.0.0.1", port_, asked).compare(0, 15, "HTTP/1.1 200 OK"), 0);
  EXPECT_EQ(raw_exchange("127.0.0.2", port_, asked).compare(0, 22, "HTTP/1.1 403 Forbidden"), 0);
  std::lock_guard<std::mutex> lock(mutex_);
  // One rescan came from the script and one from the direct POST; the five refused ones must not
  // have reached the callback.
  EXPECT_EQ(rescans_.size(), 2u);
}

TEST_F(PluginHost, RestartGivesANewPortAndTokenAndTheOldTokenIsRefused) {
  add_plugin("p", "id=std\nexe=standin.py\n");
  start();
  ASSERT_TRUE(wait_for([&] { return serving("std"); }));
  const std::string old_token = token_of("std");
  ASSERT_EQ(client().Get("/pluginapi/folders", {{"X-Plugin-Token", old_token}})->status, 200);
  std::vector<JsonValue> runs = runs_of(data_, "std");
  ASSERT_EQ(runs.size(), 1u);
  const int pid = static_cast<int>(member(runs[0], "pid")->number);
  // Needed before the kill: pid 0 would signal the test's own process group, and -1 every process
  // it may signal.
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  // Waits for both: the second log line proves a new run, and serving() that it has come as far as
  // answering.
  ASSERT_TRUE(wait_for([&] { return runs_of(data_, "std").size() == 2 && serving("std"); }));
  runs = runs_of(data_, "std");
  EXPECT_NE(member(runs[1], "token")->string, old_token);
  EXPECT_EQ(member(runs[1], "token")->string, token_of("std"));
  // The token must end with its run, even though the plug-in is running again under the same id.
  EXPECT_EQ(client().Get("/pluginapi/folders", {{"X-Plugin-Token", old_token}})->status, 403);
  EXPECT_EQ(client().Get("/pluginapi/folders", {{"X-Plugin-Token", token_of("std")}})->status, 200);
}

TEST_F(PluginHost, OneThatEndsAtOnceIsGivenUpAfterFiveQuickRuns) {
  add_plugin("p", "id=quitter\nname=<script>alert(1)</script>\nexe=standin.py\n", "exit");
  // The ini names itself as the program. It exists, so the plug-in is accepted, but it is not
  // executable and the start fails with error 13, permission denied.
  add_plugin("q", "id=noexec\nexe=plugin.ini\n");
  start();
  const std::string gave_up = "failed: it keeps ending at start-up (see the log)";
  ASSERT_TRUE(wait_for([&] { return state_of("quitter") == gave_up; }, 30000)) << state_of("quitter");
  // Equals kQuickFailuresMax: the fifth quick end is the last, and no sixth start follows.
  EXPECT_EQ(runs_of(data_, "quitter").size(), 5u);
  // Four times the 100 ms pause, long enough for another start to show in the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(runs_of(data_, "quitter").size(), 5u);  // not started again
  EXPECT_EQ(state_of("noexec"),
            "failed: could not start " + (plugins_dir_ / "q" / "plugin.ini").string() + " (error 13)");

  auto page = client().Get("/plugins/quitter/");
  ASSERT_TRUE(page);
  // A plug-in that was given up gets the same "is starting" page as one on its way up; the reason
  // stands only in the list's state.
  EXPECT_EQ(page->status, 503);
  EXPECT_EQ(page->get_header_value("Retry-After"), "3");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;script&gt;alert(1)&lt;/script&gt; is starting&hellip;"), std::string::npos);
  EXPECT_NE(host_->list_json().find(gave_up), std::string::npos);
}

// The helpers a plug-in leaves running in sessions of their own (as daemons
// do) are out of reach of its process group: they must still end with the run
// that started them, and not before.
std::vector<int> escaped_of(const fs::path& data, const std::string& id) {
  // In the order the helpers were started, so the first entry belongs to the first run. Reading
  // stops at the end of the text or at something that is not a number.
  std::vector<int> pids;
  std::istringstream lines(read_file(data / "Plugins" / id / "escaped.txt"));
  int pid = 0;
  while (lines >> pid) pids.push_back(pid);
  return pids;
}

// Running, not a zombie, and still the stand-in (not a process that got the id since).
bool standin_alive(int pid) {
  // A process that is gone or a zombie has no command line to read, so the name is not found
  // there.
  if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("standin.py") == std::string::npos) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain some, so the last one is
  // searched for. The state letter follows after a space: in "123 (python3) S" the parenthesis is
  // at 12 and the letter at 14.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

TEST_F(PluginHost, WhatARunLeftInASessionOfItsOwnEndsWithTheRun) {
  add_plugin("q", "id=leaver\nexe=standin.py\n", "escape-exit");
  add_plugin("s", "id=keeper\nexe=standin.py\n", "escape");
  start();
  const std::string gave_up = "failed: it keeps ending at start-up (see the log)";
  ASSERT_TRUE(wait_for([&] { return state_of("leaver") == gave_up; }, 60000)) << state_of("leaver");
  ASSERT_TRUE(wait_for([&] { return serving("keeper") && escaped_of(data_, "keeper").size() == 1; }));
  const std::vector<int> left = escaped_of(data_, "leaver");
  // One helper for each of the five quick runs.
  EXPECT_EQ(left.size(), 5u);
  // Polled, because a killed process may take a moment to disappear.
  for (int pid : left) EXPECT_TRUE(wait_for([&] { return !standin_alive(pid); })) << "helper " << pid;
  // The other plug-in's run goes on, and so does its helper.
  const int kept = escaped_of(data_, "keeper")[0];
  // Cleaning up after one plug-in must leave alone the helpers of another whose run is still
  // going.
  EXPECT_TRUE(standin_alive(kept));

  // Its run ends: the helper ends with it; the next run has its own.
  std::vector<JsonValue> runs = runs_of(data_, "keeper");
  // With more than one run, the first entry's process would have ended already and the kill below
  // would miss the current one.
  ASSERT_EQ(runs.size(), 1u);
  kill(static_cast<int>(member(runs[0], "pid")->number), SIGKILL);
  ASSERT_TRUE(wait_for([&] { return serving("keeper") && escaped_of(data_, "keeper").size() == 2; }));
  EXPECT_TRUE(wait_for([&] { return !standin_alive(kept); }));
  const int second = escaped_of(data_, "keeper")[1];
  EXPECT_TRUE(standin_alive(second));

  // The server stops: nothing of any run is left.
  host_->stop();
  EXPECT_TRUE(wait_for([&] { return !standin_alive(second); }));
  for (int pid : escaped_of(data_, "leaver")) kill(pid, SIGKILL);  // a failed run leaves nothing behind
  for (int pid : escaped_of(data_, "keeper")) kill(pid, SIGKILL);
}

TEST_F(PluginHost, OneThatNeverAnswersHoldsABoundedNumberOfWorkers) {
  add_plugin("p", "id=mute\nname=Mute\nexe=standin.py\n", "mute");
  plugins::Timings timings = fast();
  // Also kept below the default 20 s for the first byte, so that the read time-out comes first and
  // gives 502 with "(Read)", and below the client's own 20 s, so that the client is still there to
  // receive it.
  timings.proxy_read_timeout_s = 8;  // the waits overlap however slow the machine is
  start(timings);
  // Running and accepting connections (it never answers them).
  ASSERT_TRUE(wait_for([&] {
    // serving() cannot be used, since it waits for an HTTP answer; a completed connection has to
    // do.
    auto p = host_->find("mute");
    if (!p || !p->running) return false;
    int port = 0;
    host_->current(*p, &port, nullptr, nullptr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return open;
  }));
  std::vector<std::thread> threads;
  std::atomic<int> timed_out{0}, busy{0};
  std::mutex texts_lock;
  std::vector<std::string> texts;
  // Runs on several threads: the counters are atomic, and the lock covers only the texts. A
  // request without a response is not counted, so it would show in the totals below.
  auto ask = [&] {
    auto r = client().Get("/plugins/mute/slow");
    if (!r) return;
    if (r->status == 502) ++timed_out;
    if (r->status == 503) ++busy;
    std::lock_guard<std::mutex> lock(texts_lock);
    texts.push_back(r->body);
  };
  // As many waits as one client may have; then the next ones are told to come
  // back at once, and the other routes still answer.
  for (size_t i = 0; i < plugins::kProxyPerClient; ++i) threads.emplace_back(ask);
  // The 7 s stay below the 8 s read time-out, after which the first slots would be freed again.
  EXPECT_TRUE(wait_for([&] { return host_->proxies_held() == plugins::kProxyPerClient; }, 7000));
  // One after the other on the test's own thread, while the four slots of this address are taken;
  // each must return without a wait.
  for (int i = 0; i < 3; ++i) ask();
  EXPECT_EQ(busy.load(), 3);
  // Even a refusal is an answer: it shows that the waiting requests have not used up the workers
  // of the other routes.
  EXPECT_EQ(client().Get("/pluginapi/folders")->status, 403);
  // After the joins the texts can be read without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(timed_out.load(), static_cast<int>(plugins::kProxyPerClient));
  bool said_why = false;
  // The texts include the answers to the busy requests, so it is enough that one matches.
  for (const std::string& t : texts) said_why = said_why || t == "Mute did not answer (Read).";
  EXPECT_TRUE(said_why);
  EXPECT_EQ(host_->proxies_held(), 0u);
}

// A raw GET below the plug-in's prefix from a source address of loopback;
// the socket stays open until the test closes it.
int plugin_get(int port, const char* from, const std::string& path) {
  // The caller owns the socket and closes it, also when binding or connecting failed and it is
  // returned unconnected.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd;
  // The struct that held the source address is reused for the destination, which is possible only
  // once bind is done.
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// The status line of what came on the socket within the time; empty when nothing did.
std::string status_within(int fd, int ms) {
  // Empty stands for a time-out and for a connection closed without data. With ms 0 it only looks
  // at what has already arrived. The bytes read are consumed, so a second call does not see the
  // same answer again.
  pollfd p{fd, POLLIN, 0};
  char buf[512];
  if (poll(&p, 1, ms) <= 0) return "";
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  std::string got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  return got.substr(0, got.find("\r\n"));
}

// Goes by a completed connection, because the plug-in in this mode does not answer requests.
bool mute_running(plugins::Host& host) {
  auto p = host.find("mute");
  if (!p || !p->running) return false;
  int port = 0;
  host.current(*p, &port, nullptr, nullptr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return open;
}

// Requests for a plug-in that never answers, from a few addresses: each
// address holds its share, which leaves room for others; and a request
// whose browser went away gives its slot back at once.
TEST_F(PluginHost, RequestsForAPluginThatHangsLeaveRoomAndLetGoWhenTheirClientGoes) {
  add_plugin("p", "id=mute\nname=Mute\nexe=standin.py\n", "mute");
  plugins::Timings timings = fast();
  // Both limits are far beyond the test's length, so the slots freed at the end can only come from
  // the clients leaving and not from a time-out.
  timings.proxy_read_timeout_s = 120;
  timings.proxy_first_byte_timeout_s = 120;
  start(timings);
  ASSERT_TRUE(wait_for([&] { return mute_running(*host_); }));
  // Two addresses with 4 slots each take 8 of the 16, so a third one's request cannot be refused
  // for the total.
  static_assert(2 * plugins::kProxyPerClient < plugins::kProxyMax, "two addresses leave room");
  std::vector<int> open;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (size_t i = 0; i < plugins::kProxyPerClient; ++i) open.push_back(plugin_get(port_, from, "/plugins/mute/slow"));
    // The slots must be taken before the extra request goes out; otherwise it could get one of
    // them and a request meant to wait would be refused.
    ASSERT_TRUE(wait_for([&] { return host_->proxies_held() == open.size(); })) << from;
    const int over = plugin_get(port_, from, "/plugins/mute/slow");
    EXPECT_EQ(status_within(over, 10000), "HTTP/1.1 503 Service Unavailable") << from << ": beyond its share";
    close(over);
  }
  open.push_back(plugin_get(port_, "127.0.0.4", "/plugins/mute/slow"));
  // Eight held for the first two addresses and one for the third, 9 in all.
  EXPECT_TRUE(wait_for([&] { return host_->proxies_held() == 2 * plugins::kProxyPerClient + 1; }))
      << "a third address is passed on";
  // A look without waiting: none of the nine has had an answer, so they are being held and were
  // not refused.
  for (int fd : open) EXPECT_EQ(status_within(fd, 0), "");
  for (int fd : open) close(fd);
  // The 20 s are far below the 120 s of both limits, and the sockets were closed just before.
  EXPECT_TRUE(wait_for([&] { return host_->proxies_held() == 0; }, 20000)) << host_->proxies_held();
}

// A plug-in that takes connections and never sends an answer head is given
// up on after the first-byte deadline, well before the read time-out.
TEST_F(PluginHost, APluginThatSendsNoAnswerHeadInTimeIsGivenUpOn) {
  add_plugin("p", "id=mute\nname=Mute\nexe=standin.py\n", "mute");
  plugins::Timings timings = fast();
  timings.proxy_read_timeout_s = 120;
  // With 1 s here and 120 s for the read, only the first-byte deadline can end the request in
  // time. It has a status of its own, 504, where the read time-out gives 502.
  timings.proxy_first_byte_timeout_s = 1;
  start(timings);
  ASSERT_TRUE(wait_for([&] { return mute_running(*host_); }));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client().Get("/plugins/mute/slow");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body, "Mute did not answer within 1 s.");
  // A generous bound for a slow machine, yet half the read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(host_->proxies_held(), 0u);
}

TEST_F(PluginHost, NoPluginsFolder) {
  // No add_plugin came before, so the folder does not exist; the host must start all the same,
  // with an empty list.
  start();
  EXPECT_EQ(host_->list_json(), "{\"plugins\":[]}");
  EXPECT_EQ(client().Get("/plugins/x/")->status, 404);
}

}  // namespace
