#include "renderer/engine/local_play.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "renderer/engine/engine_host.h"

namespace fs = std::filesystem;

namespace {

// A media server on 127.0.0.1 that answers the path requests from a table.
class FakeMediaServer : public ::testing::Test {
 protected:
  // The order matters: the port is known only after the bind, the settings file needs the port,
  // and the log is redirected last, once the server is up, so that the file starts with the test's
  // own messages.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvik-local-play-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "folder");
    // Beside the music folder, with a name that begins like it.
    elsewhere_ = dir_.string() + "-elsewhere";
    fs::create_directories(elsewhere_);
    std::ofstream(dir_ / "track.flac") << "fLaC";
    std::ofstream(elsewhere_ / "other.flac") << "fLaC";
    // The route takes exactly 16 hexadecimal digits, so a request with a malformed id gets the
    // library's 404 and is not counted in requests_. The id chooses which kind of answer the
    // lookup has to deal with.
    server_.Get(R"(/media/([0-9a-fA-F]{16})/path)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::string id = req.matches[1];
      if (id == "00000000000000aa") {
        // The line end is part of the check: the lookup has to trim the answer, or the path would
        // end in "\r\n" and name no file.
        res.set_content("file://" + (dir_ / "track.flac").string() + "\r\n", "text/plain");
      } else if (id == "00000000000000bb") {
        res.set_content("file://" + (dir_ / "missing.flac").string(), "text/plain");
      } else if (id == "00000000000000cc") {
        // A folder exists but cannot be played; the lookup reports it with the same words as a
        // missing file.
        res.set_content("file://" + (dir_ / "folder").string(), "text/plain");
      } else if (id == "00000000000000ff") {
        // Longer than both the lookup's 250 ms limit and the 1200 ms the test allows, so a lookup
        // that waited for this answer would fail the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a server that hangs
        res.set_content("file://" + (dir_ / "track.flac").string(), "text/plain");
      } else if (id == "00000000000000dd") {
        res.set_content("C:\\Music\\a.flac", "text/plain");
      } else if (id == "00000000000000ab") {
        // This file exists, so the answer passes the check for a missing file and is turned down
        // by the music folder check alone.
        res.set_content("file://" + (elsewhere_ / "other.flac").string(), "text/plain");
      } else {
        res.status = 404;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The media server's settings: this port, and the temporary folder as
    // its music folder.
    setenv("ProgramData", (dir_ / "data").c_str(), 1);
    write_server_ini(port_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the listen loop runs would be missed and the join would hang.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    log_path_ = (dir_ / "log.txt").string();
    // What stderr still holds is flushed first, or it would land in the log file. The saved
    // descriptor lets TearDown put the real stderr back; after dup2 the FILE is no longer needed,
    // because descriptor 2 keeps the file open.
    fflush(stderr);
    saved_stderr_ = dup(STDERR_FILENO);
    FILE* f = fopen(log_path_.c_str(), "wb");
    dup2(fileno(f), STDERR_FILENO);
    fclose(f);
    log_configure(false, true);
  }
  // Logging stops before stderr is restored. The lookup is taken out of the engine host so that
  // later tests don't inherit it, and the server is stopped before the join, which would otherwise
  // wait for the listen loop. The join is conditional because a test may have stopped and joined
  // the server itself.
  void TearDown() override {
    log_configure(false, false);
    fflush(stderr);
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    engine_host_set_local_lookup(nullptr);
    server_.stop();
    if (thread_.joinable()) thread_.join();
    fs::remove_all(dir_);
    fs::remove_all(elsewhere_);
  }

  // Writes the file anew, so a test can call it again to change the port in mid-run; the lookup
  // reads the settings on every call and sees the change at once. The music folder is the whole of
  // dir_, which leaves elsewhere_ outside.
  void write_server_ini(int port) {
    fs::create_directories(dir_ / "data" / "Orvik Audio" / "Orvik Server");
    std::ofstream(dir_ / "data" / "Orvik Audio" / "Orvik Server" / "OrvikServer.ini")
        << "[UPnP]\nhttpPort=" << port << "\n[Library]\nfolder=" << dir_.string() << "\n";
  }
  std::string url(const std::string& id, const std::string& tail = ".flac") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/media/" + id + tail;
  }
  // Returns everything logged since SetUp, not just the newest lines. A search can thus match an
  // earlier message, which is why the tests search for text that contains the track's own URL.
  std::string log() {
    fflush(stderr);
    std::ifstream f(log_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  fs::path elsewhere_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the server's handler threads count while the test thread reads.
  std::atomic<int> requests_{0};
  std::string log_path_;
  int saved_stderr_ = -1;
};

}  // namespace

TEST_F(FakeMediaServer, ServerTrackOnThisPcPlaysFromItsFileAndIsCached) {
  local_play_install();
  std::string u = url("00000000000000aa");
  std::string file = "file://" + (dir_ / "track.flac").string();
  // Goes through the engine host, which asks the installed lookup and keeps the answer. The other
  // fixture tests call local_play_lookup directly, so no cached answer can hide a request or a
  // warning.
  EXPECT_EQ(file, local_play_url(u));
  EXPECT_EQ(1, requests_.load());
  EXPECT_NE(std::string::npos, log().find("local file for " + u + ": " + file)) << log();
  // A size in bytes, in spite of the name: an unchanged size after the second call shows that
  // nothing was logged.
  size_t lines = log().size();
  EXPECT_EQ(file, local_play_url(u));
  EXPECT_EQ(1, requests_.load()) << "the second answer comes from the cache";
  EXPECT_EQ(lines, log().size()) << "and logs nothing";
  // The way back: from the file's address the engine host finds the track URL it was asked for.
  EXPECT_EQ(u, local_play_source_url(file));
}

TEST_F(FakeMediaServer, EveryFailurePlaysOverHttp) {
  struct Case {
    const char* id;
    std::string why;
  };
  const Case cases[] = {
      {"00000000000000bb", "the file is not there: file://" + (dir_ / "missing.flac").string()},
      {"00000000000000cc", "the file is not there: file://" + (dir_ / "folder").string()},
      {"00000000000000dd", "the server's answer is not a file:/// address"},
      {"00000000000000ee", "the server answered 404"},
  };
  // Each id gives a different URL, so the warning found for one case cannot come from another.
  for (const Case& c : cases) {
    std::string u = url(c.id);
    EXPECT_EQ("", local_play_lookup(u)) << c.id;
    EXPECT_NE(std::string::npos, log().find("local file for " + u + " not found - " + c.why + "; playing over HTTP"))
        << c.id << "\n" << log();
  }
  // A server that does not answer in time does not hold the track up.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ("", local_play_lookup(url("00000000000000ff")));
  // The limit lies between the lookup's 250 ms and the server's 1500 ms, with room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1200));
  EXPECT_NE(std::string::npos, log().find("local file for " + url("00000000000000ff") + " not found - no answer from the server"))
      << log();
  // With the server gone the settings still name its port, so the lookup passes its port check and
  // fails at the connection. The opening bracket in the expected text shows that the reason for
  // the failure is logged as well.
  server_.stop();
  thread_.join();
  std::string u = url("00000000000000aa");
  EXPECT_EQ("", local_play_lookup(u));
  EXPECT_NE(std::string::npos, log().find("local file for " + u + " not found - no answer from the server (")) << log();
}

TEST_F(FakeMediaServer, OnlyTheServersOwnTrackUrlsAreAskedFor) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // Each URL has to be dropped before a request is made. The path needs "/media/", 16 digits, a
  // dot at index 23 and letters or digits after it: with 15 digits the dot falls among the digits,
  // with 17 a digit stands where the dot belongs, and "?" or "-" spoils the extension. The scheme
  // is compared with its case.
  const std::string refused[] = {
      "HTTP://127.0.0.1:" + std::to_string(port_) + "/media/00000000000000aa.flac",
      "https://127.0.0.1:" + std::to_string(port_) + "/media/00000000000000aa.flac",
      url("00000000000000aa", ".flac?x=1"),
      url("0000000000000aa"),   // 15 digits
      url("000000000000000aa"),  // 17 digits
      url("00000000000000aa", ""),
      url("00000000000000aa", ".fl-c"),
      url("00000000000000ag"),
      "http://192.0.2.1:9400/media/00000000000000aa.flac",  // not this PC
  };
  for (const std::string& u : refused) EXPECT_EQ("", local_play_lookup(u)) << u;
  EXPECT_EQ(0, requests_.load());
  // The counter misses requests whose id does not fit the route. Such a request would be answered
  // with 404 and logged as a warning, so an empty log covers them too.
  EXPECT_EQ(std::string::npos, log().find("local file for")) << log();
}

TEST(LocalPlay, MediaIdsAndHosts) {
  std::string id;
  EXPECT_TRUE(media_id_from_path("/media/0123456789ABCdef.m4a", &id));
  EXPECT_EQ("0123456789ABCdef", id);
  // 24 characters, one short of the least length: the dot is there but no extension follows. The
  // id is handed back with its letters' case unchanged, as the check above shows.
  EXPECT_FALSE(media_id_from_path("/media/0123456789abcdef.", &id));
  EXPECT_FALSE(media_id_from_path("/other/0123456789abcdef.flac", &id));
  EXPECT_TRUE(host_is_this_pc("localhost"));
  EXPECT_TRUE(host_is_this_pc("127.1.2.3"));
  EXPECT_FALSE(host_is_this_pc("LOCALHOST"));
  EXPECT_TRUE(host_is_this_pc_of("192.168.1.20", {"10.0.0.5", "192.168.1.20"}));
  EXPECT_FALSE(host_is_this_pc_of("192.168.1.21", {"10.0.0.5", "192.168.1.20"}));
  EXPECT_EQ("/music/a b.flac", local_file_url_path("file:///music/a%20b.flac"));
  // "%00" decodes to a NUL byte, at which a C string would end; the address is refused rather than
  // cut to "/music/a".
  EXPECT_EQ("", local_file_url_path("file:///music/a%00b.flac"));
  EXPECT_EQ("", local_file_url_path("http://x/a.flac"));
}

// The lookup asks only the media server: a track URL of another port of this
// PC is played as it stands, with no request that would tell, through the
// log, whether a service listens there.
TEST_F(FakeMediaServer, OnlyTheMediaServersPortIsAsked) {
  // The neighbouring port goes into the settings while the server still listens on port_. At 65535
  // the step goes down, because 65536 would be passed over as no port and leave the default in
  // force.
  write_server_ini(port_ == 65535 ? port_ - 1 : port_ + 1);
  EXPECT_EQ("", local_play_lookup(url("00000000000000aa")));
  EXPECT_EQ(0, requests_.load());
  EXPECT_EQ(std::string::npos, log().find("local file for")) << log();
}

// Whatever answers on the media server's port, only a file of its music
// folders is read from the disk, and the answer is not logged.
TEST_F(FakeMediaServer, AnAnswerOutsideTheMusicFoldersIsNotTaken) {
  const std::string u = url("00000000000000ab");
  EXPECT_EQ("", local_play_lookup(u));
  EXPECT_NE(std::string::npos,
            log().find("local file for " + u +
                       " not found - the server's answer is no file of its music folders; playing over HTTP"))
      << log();
  // The path must be missing from the whole log. The track URL holds only the id, so the file name
  // could come from nowhere but the answer.
  EXPECT_EQ(std::string::npos, log().find("other.flac")) << log();
}

TEST(LocalPlay, MediaServerSettingsAreReadAsTheServerReadsThem) {
  const fs::path dir = fs::temp_directory_path() / ("orvik-server-ini-" + std::to_string(getpid()));
  const fs::path folder = dir / "Orvik Audio" / "Orvik Server";
  fs::create_directories(folder);
  setenv("ProgramData", dir.c_str(), 1);
  // Fixes the path under ProgramData, which the cases below rely on: a file written elsewhere
  // would make each of them yield the defaults.
  EXPECT_EQ(local_media_server_ini_path(), (folder / "OrvikServer.ini").string());
  struct Case {
    const char* text;  // nullptr: no file
    int port;
    std::vector<std::string> folders;
  };
  // 70000 has five digits but exceeds 65535, and "9x" is not all digits; both leave the 9500 read
  // before them. In the last case the byte order mark must not become part of the first key, and
  // an empty folder value adds no entry.
  const Case cases[] = {
      {nullptr, 9400, {}},
      {"", 9400, {}},
      {"[UPnP]\nhttpPort=9500\n[Library]\nfolder=/music\nfolder = /more music \n", 9500, {"/music", "/more music"}},
      {"httpPort=9500\nhttpPort=9600\n", 9600, {}},               // a later line wins
      {"httpPort=9500\nhttpPort=70000\nhttpPort=9x\n", 9500, {}},  // bad values are passed over
      {"\xEF\xBB\xBFhttpPort=9501\r\n# folder=/not\nfolder=\n", 9501, {}},
  };
  for (const Case& c : cases) {
    // Removed before each case, so that the case without a file doesn't read the one before it.
    fs::remove(folder / "OrvikServer.ini");
    if (c.text) std::ofstream(folder / "OrvikServer.ini") << c.text;
    const LocalMediaServer server = local_media_server();
    EXPECT_EQ(server.httpPort, c.port) << (c.text ? c.text : "(no file)");
    EXPECT_EQ(server.folders, c.folders) << (c.text ? c.text : "(no file)");
  }
  fs::remove_all(dir);
}

// A control point's file:/// URL plays only as a regular file whose real path
// lies inside a music folder, however the URL is written.
TEST(LocalPlay, LocalFilesOnlyInsideTheMusicFolders) {
  const fs::path dir = fs::temp_directory_path() / ("orvik-local-files-" + std::to_string(getpid()));
  const fs::path music = dir / "music", outside = dir / "outside";
  fs::create_directories(music / "sub");
  fs::create_directories(outside / "album");
  fs::create_directories(dir / "music2");
  for (const fs::path& f : {music / "a b.flac", music / "sub" / "b.flac", outside / "secret", outside / "album" / "c.flac",
                            dir / "music2" / "x.flac"})
    std::ofstream(f) << "fLaC";
  // Two links out of the music folder and one within it show that the resolved target decides, not
  // where the link lies. The last link leads to the music folder itself and serves as a configured
  // folder below.
  fs::create_symlink(music / "a b.flac", music / "link-in.flac");
  fs::create_symlink(outside / "secret", music / "link-out.flac");
  fs::create_directory_symlink(outside / "album", music / "album-link");
  fs::create_directory_symlink(music, dir / "music-link");
  // A FIFO exists inside the folder but is no regular file; opening one to read could block until
  // something writes to it.
  ASSERT_EQ(mkfifo((music / "fifo.flac").c_str(), 0600), 0);

  const std::string m = "file://" + music.string();
  struct Case {
    std::string url;
    bool offered;
  };
  const Case cases[] = {
      {m + "/a%20b.flac", true},
      {m + "/a b.flac", true},
      {m + "/sub/b.flac", true},
      {m + "/sub/../a%20b.flac", true},
      {m + "/link-in.flac", true},
      {"FILE://localhost" + music.string() + "/sub/b.flac", true},
      {m + "/sub/b.flac?x#y", true},
      {m + "/link-out.flac", false},                   // a link that leads out
      {m + "/album-link/c.flac", false},               // through a linked folder outside
      {m + "/../outside/secret", false},
      {"file://" + outside.string() + "/secret", false},
      {"file://" + dir.string() + "/music2/x.flac", false},  // a folder whose name begins the same
      {m, false},                                      // the folder itself
      {m + "/sub", false},
      {m + "/fifo.flac", false},
      {m + "/missing.flac", false},
      {"file:///etc/shadow", false},
      {"file:///etc/passwd", false},
      {"file:///dev/zero", false},
      {"file://otherhost" + music.string() + "/a%20b.flac", false},
      {m + "/a%00b.flac", false},
      {"http://h" + music.string() + "/a%20b.flac", false},
  };
  // The same results are expected for three spellings of the folder: plain, with a trailing slash
  // after a folder that doesn't exist, and through a link. Both sides are resolved before they are
  // compared, and a folder that cannot be resolved is skipped without ending the search.
  for (const std::vector<std::string>& folders :
       {std::vector<std::string>{music.string()}, std::vector<std::string>{"/nowhere", music.string() + "/"},
        std::vector<std::string>{(dir / "music-link").string()}}) {
    for (const Case& c : cases) EXPECT_EQ(local_file_offered_in(c.url, folders), c.offered) << c.url << " in " << folders.back();
  }
  // With no folders nothing is offered, which is also the outcome when the settings file is
  // missing.
  EXPECT_FALSE(local_file_offered_in(m + "/a%20b.flac", {}));
  EXPECT_TRUE(local_file_offered_in("file:///etc/passwd", {"/etc"}));  // the folders decide, not the path's look

  // The media server's settings give the folders.
  setenv("ProgramData", (dir / "data").c_str(), 1);
  fs::create_directories(dir / "data" / "Orvik Audio" / "Orvik Server");
  std::ofstream(dir / "data" / "Orvik Audio" / "Orvik Server" / "OrvikServer.ini") << "[Library]\nfolder=" << music.string() << "\n";
  EXPECT_TRUE(local_file_offered(m + "/sub/b.flac"));
  EXPECT_FALSE(local_file_offered("file://" + outside.string() + "/secret"));
  fs::remove_all(dir);
}

TEST(LocalPlay, LoopbackOnlyForTheMediaServersOwnTracks) {
  const std::string id = "/media/0123456789abcdef.flac";
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9400" + id, true},
      {"http://localhost:9400" + id, true},
      {"http://127.1.2.3:9400/media/0123456789ABCDEF.m4a", true},
      {"http://127.0.0.1:9401" + id, false},  // another port
      {"http://127.0.0.1" + id, false},       // port 80
      {"http://127.0.0.1:9400" + id + "?x=1", false},
      {"http://127.0.0.1:9400/media/0123456789abcdef/path", false},
      {"http://127.0.0.1:9400/admin", false},
      {"https://127.0.0.1:9400" + id, false},
      {"HTTP://127.0.0.1:9400" + id, false},
      {"http://0.0.0.0:9400" + id, false},
      {"http://2130706433:9400" + id, false},
      {"http://0x7f.1:9400" + id, false},
      {"http://127.1:9400" + id, false},
      {"http://127.0.0.1.example:9400" + id, false},
      {"http://LOCALHOST:9400" + id, false},
      {"http://[::1]:9400" + id, false},
      {"http://127.0.0.1:9400x" + id, false},
  };
  // The port is passed in, so neither the settings file nor ProgramData affects the result.
  for (const Case& c : cases) EXPECT_EQ(local_play_loopback_allowed_for(c.url, 9400), c.allowed) << c.url;
  EXPECT_FALSE(host_is_this_pc_of("127.0.0.1.example", {}));
}
