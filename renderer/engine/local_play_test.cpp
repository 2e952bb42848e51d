#include "renderer/engine/local_play.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "renderer/engine/engine_host.h"

namespace fs = std::filesystem;

namespace {

// A media server on 127.0.0.1 that answers the path requests from a table.
class FakeMediaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvik-local-play-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "track.flac") << "fLaC";
    server_.Get(R"(/media/([0-9a-fA-F]{16})/path)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::string id = req.matches[1];
      if (id == "00000000000000aa") {
        res.set_content("file://" + (dir_ / "track.flac").string() + "\r\n", "text/plain");
      } else if (id == "00000000000000bb") {
        res.set_content("file://" + (dir_ / "missing.flac").string(), "text/plain");
      } else if (id == "00000000000000cc") {
        res.set_content("file://" + (dir_ / "folder").string(), "text/plain");
      } else if (id == "00000000000000ff") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a server that hangs
        res.set_content("file://" + (dir_ / "track.flac").string(), "text/plain");
      } else if (id == "00000000000000dd") {
        res.set_content("C:\\Music\\a.flac", "text/plain");
      } else {
        res.status = 404;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the listen loop runs would be missed and the join would hang.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    log_path_ = (dir_ / "log.txt").string();
    fflush(stderr);
    saved_stderr_ = dup(STDERR_FILENO);
    FILE* f = fopen(log_path_.c_str(), "wb");
    dup2(fileno(f), STDERR_FILENO);
    fclose(f);
    log_configure(false, true);
  }
  void TearDown() override {
    log_configure(false, false);
    fflush(stderr);
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    engine_host_set_local_lookup(nullptr);
    server_.stop();
    if (thread_.joinable()) thread_.join();
    fs::remove_all(dir_);
  }

  std::string url(const std::string& id, const std::string& tail = ".flac") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/media/" + id + tail;
  }
  std::string log() {
    fflush(stderr);
    std::ifstream f(log_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::string log_path_;
  int saved_stderr_ = -1;
};

}  // namespace

TEST_F(FakeMediaServer, ServerTrackOnThisPcPlaysFromItsFileAndIsCached) {
  local_play_install();
  std::string u = url("00000000000000aa");
  std::string file = "file://" + (dir_ / "track.flac").string();
  EXPECT_EQ(file, local_play_url(u));
  EXPECT_EQ(1, requests_.load());
  EXPECT_NE(std::string::npos, log().find("local file for " + u + ": " + file)) << log();
  size_t lines = log().size();
  EXPECT_EQ(file, local_play_url(u));
  EXPECT_EQ(1, requests_.load()) << "the second answer comes from the cache";
  EXPECT_EQ(lines, log().size()) << "and logs nothing";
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
  for (const Case& c : cases) {
    std::string u = url(c.id);
    EXPECT_EQ("", local_play_lookup(u)) << c.id;
    EXPECT_NE(std::string::npos, log().find("local file for " + u + " not found - " + c.why + "; playing over HTTP"))
        << c.id << "\n" << log();
  }
  // A server that does not answer in time does not hold the track up.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ("", local_play_lookup(url("00000000000000ff")));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1200));
  EXPECT_NE(std::string::npos, log().find("local file for " + url("00000000000000ff") + " not found - no answer from the server"))
      << log();
  server_.stop();
  thread_.join();
  std::string u = url("00000000000000aa");
  EXPECT_EQ("", local_play_lookup(u));
  EXPECT_NE(std::string::npos, log().find("local file for " + u + " not found - no answer from the server (")) << log();
}

TEST_F(FakeMediaServer, OnlyTheServersOwnTrackUrlsAreAskedFor) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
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
  EXPECT_EQ(std::string::npos, log().find("local file for")) << log();
}

TEST(LocalPlay, MediaIdsAndHosts) {
  std::string id;
  EXPECT_TRUE(media_id_from_path("/media/0123456789ABCdef.m4a", &id));
  EXPECT_EQ("0123456789ABCdef", id);
  EXPECT_FALSE(media_id_from_path("/media/0123456789abcdef.", &id));
  EXPECT_FALSE(media_id_from_path("/other/0123456789abcdef.flac", &id));
  EXPECT_TRUE(host_is_this_pc("localhost"));
  EXPECT_TRUE(host_is_this_pc("127.1.2.3"));
  EXPECT_FALSE(host_is_this_pc("LOCALHOST"));
  EXPECT_TRUE(host_is_this_pc_of("192.168.1.20", {"10.0.0.5", "192.168.1.20"}));
  EXPECT_FALSE(host_is_this_pc_of("192.168.1.21", {"10.0.0.5", "192.168.1.20"}));
  EXPECT_EQ("/music/a b.flac", local_file_url_path("file:///music/a%20b.flac"));
  EXPECT_EQ("", local_file_url_path("file:///music/a%00b.flac"));
  EXPECT_EQ("", local_file_url_path("http://x/a.flac"));
}
