#include "renderer/engine/engine_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "renderer/foundation/config.h"
#include "renderer/foundation/settings_file.h"
#include "renderer/upnp/upnp_device.h"

namespace {

// ---- what the hooks and the event callback record ----

std::mutex g_rec_lock;  // guards everything below
std::condition_variable g_rec_cv;
std::vector<uint32_t> g_sleeps;
std::vector<uint32_t> g_died_during_sleep;
std::vector<std::string> g_log_lines;
std::vector<uint32_t> g_events;
std::function<void(size_t sleeps)> g_on_sleep;
std::atomic<uint64_t> g_clock_offset{0};

uint64_t fake_clock() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count()) +
         g_clock_offset.load();
}

void record_sleep(uint32_t ms) {
  EngineStatus s;
  engine_status(&s);  // the host lock is free while the worker waits
  std::function<void(size_t)> hook;
  size_t n;
  {
    std::lock_guard<std::mutex> g(g_rec_lock);
    g_sleeps.push_back(ms);
    g_died_during_sleep.push_back(s.error);
    n = g_sleeps.size();
    hook = g_on_sleep;
  }
  if (hook) hook(n);
  g_rec_cv.notify_all();
}

void record_log_line(const std::string& line) {
  std::lock_guard<std::mutex> g(g_rec_lock);
  g_log_lines.push_back(line);
  g_rec_cv.notify_all();
}

void record_event(uint32_t bits, void* data) {
  EXPECT_EQ(data, reinterpret_cast<void*>(0x5eed));
  std::lock_guard<std::mutex> g(g_rec_lock);
  g_events.push_back(bits);
  g_rec_cv.notify_all();
}

template <class Pred>
bool wait_until(Pred pred, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The media server of the test knows every track except ...ff.
const char kMediaPrefix[] = "http://127.0.0.1:9790/media/";
int g_lookup_calls = 0;
std::string fake_lookup(const std::string& url) {
  ++g_lookup_calls;
  std::string id = url.substr(sizeof kMediaPrefix - 1, 16);
  return id == "00000000000000ff" ? "" : "file:///music/" + id + "%20b.flac";
}

// One journal line of the fake child: its pid and what it did.
struct JournalLine {
  int pid;
  std::string text;
};

class EngineHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-engine-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ProgramData", dir_.c_str(), 1);
    journal_ = dir_ + "/journal";
    mode_file_ = dir_ + "/mode";
    set_mode("ready");
    hooks_.child_command = {"/usr/bin/python3", ORVIK_SOURCE_DIR "/renderer/engine/testdata/fake_engine_child.py",
                            journal_, mode_file_};
    hooks_.monotonic_ms = fake_clock;
    hooks_.restart_sleep = record_sleep;
    hooks_.log_line = record_log_line;
    hooks_.reply_timeout_ms = 3000;
    hooks_.kill_after_ms = 600;
    engine_host_set_hooks(hooks_);
    {
      std::lock_guard<std::mutex> g(g_rec_lock);
      g_sleeps.clear();
      g_died_during_sleep.clear();
      g_log_lines.clear();
      g_events.clear();
      g_on_sleep = nullptr;
    }
    g_clock_offset = 0;
    engine_host_set_local_lookup(nullptr);
    engine_set_current("", "", 0);  // no child yet: only the stored tracks are emptied
    config_.settingsPath = dir_ + "/OrvikRenderer.ini";
    config_.outputDevice = "Test DAC";
  }

  void TearDown() override {
    engine_host_stop();
    {
      std::lock_guard<std::mutex> g(g_rec_lock);
      g_on_sleep = nullptr;
    }
    engine_host_set_hooks({});
    std::filesystem::remove_all(dir_);
  }

  void set_mode(const std::string& mode) {
    std::ofstream(mode_file_ + ".tmp") << mode << "\n";
    std::filesystem::rename(mode_file_ + ".tmp", mode_file_);
  }

  bool start() { return engine_host_start(config_, record_event, reinterpret_cast<void*>(0x5eed)); }

  std::vector<JournalLine> journal() const {
    std::vector<JournalLine> out;
    std::ifstream f(journal_);
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream ss(line);
      JournalLine j{};
      ss >> j.pid;
      std::getline(ss, j.text);
      if (!j.text.empty() && j.text[0] == ' ') j.text.erase(0, 1);
      out.push_back(j);
    }
    return out;
  }

  std::vector<std::string> journal_of(int pid) const {
    std::vector<std::string> out;
    for (auto& j : journal())
      if (j.pid == pid) out.push_back(j.text);
    return out;
  }

  // Pids in order of their first line.
  std::vector<int> children() const {
    std::vector<int> pids;
    for (auto& j : journal())
      if (j.text.rfind("start ", 0) == 0) pids.push_back(j.pid);
    return pids;
  }

  int count_of(int pid, const std::string& text) const {
    int n = 0;
    for (auto& t : journal_of(pid)) n += t == text;
    return n;
  }

  std::string dir_, journal_, mode_file_;
  EngineHostHooks hooks_;
  Config config_;
};

TEST_F(EngineHostTest, NoChildGivesTheFixedAnswersAtOnce) {
  EXPECT_EQ(engine_play(), -1);
  EXPECT_EQ(engine_pause(), -1);
  EXPECT_EQ(engine_stop(), 0);
  EXPECT_EQ(engine_next(), 0);
  EXPECT_EQ(engine_seek_ms(1000), -2);
  EXPECT_EQ(engine_skip_to_next(), 0);
  EXPECT_EQ(engine_set_eq(true), -2);
  EXPECT_EQ(engine_apply_settings_live(), -2);
  EXPECT_FALSE(engine_device_caps_known());

  static const EngineHostVolume volume{renderer_volume_get, renderer_volume_set, renderer_mute_set};
  engine_host_set_volume_port(&volume);
  engine_set_current("http://a/1.flac", "audio/flac", 1000);
  engine_set_next("http://a/2.flac", "", 0);
  EngineStatus s;
  s.positionMs = 99;
  engine_status(&s);
  EXPECT_EQ(s.state, 0u);
  EXPECT_EQ(s.positionMs, 0u);
  EXPECT_EQ(s.nextQueued, 1u);
  EXPECT_EQ(s.volume, 100u);  // from the hardware volume
  EXPECT_EQ(engine_current_uri(), "http://a/1.flac");

  char buf[8] = "xxxxxxx";
  engine_current_uri(buf, 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');
  engine_current_uri(buf, sizeof buf);
  EXPECT_STREQ(buf, "http://");
  engine_current_uri(nullptr, 10);  // nothing happens

  engine_set_current("http://a/3.flac", "", 0);  // empties the next track
  engine_status(&s);
  EXPECT_EQ(s.nextQueued, 0u);

  bool ran = false;
  engine_host_stop([&] { ran = true; });  // never started: the action runs at once
  EXPECT_TRUE(ran);
}

TEST_F(EngineHostTest, StartReportReadyAndLogLinesRelayedUnchanged) {
  ASSERT_TRUE(start());
  EngineStartReport r = engine_host_start_report();
  EXPECT_TRUE(r.received);
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.totalMb, 8192u);
  EXPECT_EQ(r.usableMb, 902u);
  EXPECT_EQ(r.streamMb, 225u);
  EXPECT_EQ(r.outputMb, 451u);
  EXPECT_TRUE(r.reduced);
  EXPECT_FALSE(r.stillShort);
  EXPECT_EQ(r.failureText, "");
  EXPECT_EQ(engine_host_device_key(), "Test DAC");

  ASSERT_EQ(children().size(), 1u);
  int pid = children()[0];
  bool ran = false;
  engine_host_stop([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(count_of(pid, "12"), 1);                    // the shutdown request
  EXPECT_EQ(platform::process_wait_pid(pid, 0), -1);    // ended and reaped
  EXPECT_FALSE(engine_host_start_report().ready);

  std::unique_lock<std::mutex> g(g_rec_lock);
  g_rec_cv.wait_for(g, std::chrono::seconds(10), [] { return g_log_lines.size() >= 2; });
  ASSERT_EQ(g_log_lines.size(), 2u);
  EXPECT_EQ(g_log_lines[0], "[2025-01-02 03:04:05.678] engine_main:42 fake child up");  // "\r\n" dropped
  EXPECT_EQ(g_log_lines[1], "last words");  // the unterminated end is a line of its own
  EXPECT_TRUE(g_events.empty());  // a start sends no event
}

TEST_F(EngineHostTest, StartReportFailureIsKeptAndNotRestarted) {
  struct Case {
    const char* mode;
    const char* text;
  };
  const Case cases[] = {
      {"fail:no DAC here", "no DAC here"},
      {"fail:", "The audio engine could not start - see the log."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    set_mode(c.mode);
    size_t before = children().size();
    EXPECT_FALSE(start());
    EngineStartReport r = engine_host_start_report();
    EXPECT_TRUE(r.received);
    EXPECT_FALSE(r.ready);
    EXPECT_EQ(r.failureText, c.text);
    EXPECT_EQ(r.totalMb, 8192u);
    ASSERT_EQ(children().size(), before + 1);
    // The child ends by itself (exit code 1); its end is expected: no restart.
    EXPECT_EQ(platform::process_wait_pid(children().back(), 5000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EngineStatus s;
    engine_status(&s);
    EXPECT_EQ(s.error, 0u);
    EXPECT_EQ(engine_play(), -1);
    std::lock_guard<std::mutex> g(g_rec_lock);
    EXPECT_TRUE(g_sleeps.empty());
  }
}

TEST_F(EngineHostTest, ChildWithoutReportIsRestartedWithBackoff) {
  set_mode("exit2");
  {
    std::lock_guard<std::mutex> g(g_rec_lock);
    g_on_sleep = [this](size_t) { set_mode("ready"); };
  }
  EXPECT_FALSE(start());
  ASSERT_TRUE(wait_until([&] { return children().size() == 2 && engine_play() == 0; }));
  std::lock_guard<std::mutex> g(g_rec_lock);
  ASSERT_EQ(g_sleeps.size(), 1u);
  EXPECT_EQ(g_sleeps[0], 2000u);          // ended within a minute of its launch
  EXPECT_EQ(g_died_during_sleep[0], 1u);  // the status shows the error until the restart succeeds
}

TEST_F(EngineHostTest, ChildThatNeverReportsIsKilledAndRestarted) {
  hooks_.start_report_timeout_ms = 300;
  engine_host_set_hooks(hooks_);
  set_mode("silent");
  {
    std::lock_guard<std::mutex> g(g_rec_lock);
    g_on_sleep = [this](size_t) { set_mode("ready"); };
  }
  EXPECT_FALSE(start());
  const int silent = children().at(0);
  ASSERT_TRUE(wait_until([&] { return children().size() == 2 && engine_play() == 0; }));
  EXPECT_NE(kill(silent, 0), 0);  // ended, not left behind
}

// Ctrl+C while the child is still starting: the stop does not wait out the
// start-report time-out, and the child does not outlive it.
TEST_F(EngineHostTest, StopDuringStartUpEndsAtOnce) {
  hooks_.start_report_timeout_ms = 30000;
  engine_host_set_hooks(hooks_);
  set_mode("silent");
  bool started = true;
  std::thread starter([&] { started = start(); });
  ASSERT_TRUE(wait_until([&] { return children().size() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  engine_host_stop();
  auto took = std::chrono::steady_clock::now() - t0;
  starter.join();
  EXPECT_FALSE(started);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(kill(children().at(0), 0), 0);
  std::lock_guard<std::mutex> g(g_rec_lock);
  EXPECT_TRUE(g_sleeps.empty());  // a stop, not a crash: no restart
}

TEST_F(EngineHostTest, ChildThatEndsRightAfterReadyIsRestarted) {
  // Whether the launch sees the report before the end or both at once, the
  // child is not taken as running and the restart worker brings up the next.
  set_mode("brief");
  {
    std::lock_guard<std::mutex> g(g_rec_lock);
    g_on_sleep = [this](size_t) { set_mode("ready"); };
  }
  start();
  ASSERT_TRUE(wait_until([&] { return children().size() == 2 && engine_play() == 0; }));
  std::lock_guard<std::mutex> g(g_rec_lock);
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{2000}));
}

TEST_F(EngineHostTest, RestartBackoffReplaysTracksWithoutPlay) {
  ASSERT_TRUE(start());
  engine_set_current("http://a/1.flac", "audio/flac", 245000);
  engine_set_next("http://a/2.flac", "", 0);

  // Crash the running child (kind 200) and wait until the next one has had
  // the tracks sent again.
  auto crash_and_wait = [&] {
    size_t before = children().size();
    EXPECT_FALSE(engine_request(200, {}, nullptr, nullptr));
    EXPECT_TRUE(wait_until([&] {
      auto pids = children();
      return pids.size() == before + 1 && count_of(pids.back(), "2 http://a/2.flac||0") == 1;
    }));
  };
  for (int i = 0; i < 5; ++i) crash_and_wait();  // each within a minute of its launch
  g_clock_offset += 120000;                      // this child ran for two minutes
  crash_and_wait();
  {
    std::lock_guard<std::mutex> g(g_rec_lock);
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{2000, 5000, 15000, 30000, 30000, 500}));
    for (uint32_t died : g_died_during_sleep) EXPECT_EQ(died, 1u);
  }

  // Every new child got the current and the next track, in that order, and no play.
  auto pids = children();
  ASSERT_EQ(pids.size(), 7u);
  for (size_t i = 1; i < pids.size(); ++i) {
    auto lines = journal_of(pids[i]);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "1 http://a/1.flac|audio/flac|245000");
    EXPECT_EQ(lines[2], "2 http://a/2.flac||0");
    EXPECT_EQ(count_of(pids[i], "3"), 0);
  }
  EngineStatus s;
  engine_status(&s);
  EXPECT_EQ(s.error, 0u);

  // Every end and every relaunch told the transport (value 1).
  {
    std::lock_guard<std::mutex> g(g_rec_lock);
    EXPECT_GE(g_events.size(), 12u);
    for (uint32_t e : g_events) EXPECT_EQ(e, 1u);
  }

  // A settings restart sets the back-off back to its start.
  ASSERT_TRUE(engine_host_restart(false));
  ASSERT_EQ(children().size(), 8u);
  crash_and_wait();
  std::lock_guard<std::mutex> g(g_rec_lock);
  ASSERT_EQ(g_sleeps.size(), 7u);
  EXPECT_EQ(g_sleeps.back(), 2000u);
}

TEST_F(EngineHostTest, StopKillsChildThatIgnoresTheEndOfItsPipe) {
  set_mode("deaf");
  hooks_.reply_timeout_ms = 300;  // it never answers the shutdown request
  engine_host_set_hooks(hooks_);
  ASSERT_TRUE(start());
  int pid = children().at(0);
  bool ran = false;
  auto t0 = std::chrono::steady_clock::now();
  engine_host_stop([&] { ran = true; });
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(ran);
  EXPECT_EQ(platform::process_wait_pid(pid, 0), -1);  // killed and reaped
  EXPECT_GE(took, std::chrono::milliseconds(600));   // it had its bounded wait first
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(count_of(pid, "eof ignored"), 1);         // it saw the end of the request pipe
  std::lock_guard<std::mutex> g(g_rec_lock);
  EXPECT_TRUE(g_sleeps.empty());  // an expected end: no restart
}

// A stopped child (SIGSTOP) is hung: found by a request that times out, or by
// the silence watch when nobody asks anything. Either way it is killed before
// it could carry out what it was asked, restarted and replayed, and the status
// shows the error meanwhile.
TEST_F(EngineHostTest, AHungChildIsKilledRestartedAndReplayed) {
  enum class Found { by_request, by_silence };
  for (Found found : {Found::by_request, Found::by_silence}) {
    SCOPED_TRACE(found == Found::by_request ? "by a request" : "by silence");
    hooks_.reply_timeout_ms = 300;
    hooks_.silence_limit_ms = found == Found::by_request ? 60000 : 1200;
    engine_host_set_hooks(hooks_);
    std::atomic<uint32_t> error_while_down{0};
    {
      std::lock_guard<std::mutex> g(g_rec_lock);
      g_sleeps.clear();
      g_on_sleep = [&](size_t) {
        EngineStatus s;
        engine_status(&s);
        error_while_down = s.error;
      };
    }
    ASSERT_TRUE(start());
    const size_t before = children().size();
    const int pid = children().back();
    engine_set_current("http://a/1.flac", "audio/flac", 245000);
    EngineStatus s;
    engine_status(&s);
    ASSERT_EQ(s.state, 2u);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);

    auto t0 = std::chrono::steady_clock::now();
    if (found == Found::by_request) {
      EXPECT_EQ(engine_play(), -1);
    }
    ASSERT_TRUE(wait_until([&] {
      auto pids = children();
      return pids.size() == before + 1 && count_of(pids.back(), "1 http://a/1.flac|audio/flac|245000") == 1;
    }));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(took.count(), found == Found::by_request ? 3000 : 4000);
    EXPECT_EQ(error_while_down.load(), 1u);

    // The old child is gone and never saw the request it did not answer.
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(count_of(pid, "3"), 0);
    // The new one answers, and its answers are its own.
    EXPECT_EQ(engine_play(), 0);
    EXPECT_EQ(engine_current_uri(), "http://a/1.flac");
    engine_host_stop();
  }
}

TEST_F(EngineHostTest, StatusCacheCarriesThePositionForward) {
  ASSERT_TRUE(start());
  int pid = children().at(0);
  engine_set_current("http://a/1.flac", "audio/flac", 5000);  // the fake then plays at 1000 of 5000 ms
  EngineStatus s;
  engine_status(&s);
  EXPECT_EQ(s.state, 2u);
  EXPECT_STREQ(s.codec, "FLAC");
  uint32_t first = s.positionMs;
  EXPECT_GE(first, 1000u);
  g_clock_offset += 3000;
  engine_status(&s);
  EXPECT_GE(s.positionMs, first + 3000);
  EXPECT_LT(s.positionMs, first + 3500);
  g_clock_offset += 10000;
  engine_status(&s);
  EXPECT_EQ(s.positionMs, 5000u);  // never past the duration
  EXPECT_EQ(count_of(pid, "10"), 1);

  EXPECT_EQ(engine_seek_ms(2000), 0);  // a state-changing request drops the cache
  engine_status(&s);
  EXPECT_EQ(count_of(pid, "10"), 2);
  EXPECT_EQ(engine_current_uri(), "http://a/1.flac");
  EXPECT_EQ(engine_current_uri(), "http://a/1.flac");
  EXPECT_EQ(count_of(pid, "11"), 1);  // served from the URI cache the second time
}

TEST_F(EngineHostTest, AnUnknownDurationIsAskedForAgainAtABoundedRate) {
  auto set_duration = [this](uint32_t ms) {
    std::ofstream(mode_file_ + ".duration.tmp") << ms << "\n";
    std::filesystem::rename(mode_file_ + ".duration.tmp", mode_file_ + ".duration");
  };
  set_duration(0);
  ASSERT_TRUE(start());
  int pid = children().at(0);
  engine_set_current("http://a/1.flac", "audio/flac", 0);
  EngineStatus s;
  engine_status(&s);
  EXPECT_EQ(s.durationMs, 0u);
  for (int i = 0; i < 20; ++i) engine_status(&s);  // the same instant: served from the cache
  EXPECT_EQ(count_of(pid, "10"), 1);
  g_clock_offset += 300;
  engine_status(&s);
  EXPECT_EQ(count_of(pid, "10"), 2);
  EXPECT_EQ(s.durationMs, 0u);

  set_duration(70000);  // the engine has read the stream head
  g_clock_offset += 300;
  engine_status(&s);
  EXPECT_EQ(s.durationMs, 70000u);
  EXPECT_EQ(count_of(pid, "10"), 3);
  g_clock_offset += 3000;
  engine_status(&s);
  EXPECT_EQ(count_of(pid, "10"), 3);  // a known duration stays cached
  EXPECT_EQ(s.durationMs, 70000u);
}

TEST_F(EngineHostTest, GaplessChangeMovesTheNextTrack) {
  ASSERT_TRUE(start());
  engine_set_current("http://a/1.flac", "", 0);
  engine_set_next("http://a/2.flac", "", 0);
  EXPECT_EQ(engine_next(), 1);  // the child played the next track now
  engine_set_next("http://a/3.flac", "", 0);
  {
    std::lock_guard<std::mutex> g(g_rec_lock);
    g_events.clear();
  }
  EXPECT_TRUE(engine_request(201, {}, nullptr, nullptr));  // the child sends event 2
  {
    std::unique_lock<std::mutex> g(g_rec_lock);
    ASSERT_TRUE(g_rec_cv.wait_for(g, std::chrono::seconds(5), [] { return !g_events.empty(); }));
    EXPECT_EQ(g_events[0], 2u);
  }
  engine_host_stop();
  EXPECT_EQ(engine_current_uri(), "http://a/3.flac");  // the host's own copy now
  EngineStatus s;
  engine_status(&s);
  EXPECT_EQ(s.nextQueued, 0u);
}

TEST_F(EngineHostTest, LocalFileOfAMediaServerTrack) {
  engine_host_set_local_lookup(fake_lookup);
  g_lookup_calls = 0;
  ASSERT_TRUE(start());
  int pid = children().at(0);
  // The cache lives as long as the process: a fresh id for every run.
  static int run = 0;
  char id[17];
  snprintf(id, sizeof id, "%016x", 0x1000 + ++run);
  const std::string url = kMediaPrefix + std::string(id) + ".flac";
  const std::string file = "file:///music/" + std::string(id) + "%20b.flac";
  engine_set_current(url, "audio/flac", 0);
  engine_set_current(url, "audio/flac", 0);
  EXPECT_EQ(g_lookup_calls, 1);  // the second time from the cache
  EXPECT_EQ(count_of(pid, "1 " + file + "|audio/flac|0"), 2);
  EXPECT_EQ(engine_current_uri(), url);  // the child holds the file address
  EXPECT_EQ(local_play_source_url(file), url);
  EXPECT_EQ(local_play_source_url("file:///other.flac"), "file:///other.flac");
  EXPECT_EQ(local_play_url("HTTP" + url.substr(4)), "");
  EXPECT_EQ(g_lookup_calls, 1);
  engine_set_current("http://127.0.0.1:9790/media/00000000000000ff.flac", "", 0);  // no local file
  EXPECT_EQ(count_of(pid, "1 http://127.0.0.1:9790/media/00000000000000ff.flac||0"), 1);
}

TEST_F(EngineHostTest, SettingsRestartTakesTheNewDeviceAndDeletesTheProbeCache) {
  Config saved;
  saved.outputDevice = "wdmks:Other DAC";
  ASSERT_TRUE(config_save(saved, config_.settingsPath));
  std::string probe = dir_ + "/OrvikRenderer.probe";
  std::ofstream(probe) << "cache";
  ASSERT_TRUE(start());
  int first = children().at(0);
  std::vector<std::string> order;
  bool ok = engine_host_restart(true, [&] {
    order.push_back(std::filesystem::exists(probe) ? "probe still there" : "probe deleted");
    order.push_back(platform::process_wait_pid(first, 0) == -1 ? "old child gone" : "old child running");
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(order, (std::vector<std::string>{"probe deleted", "old child gone"}));
  EXPECT_EQ(engine_host_device_key(), "wdmks:Other DAC");
  EXPECT_EQ(children().size(), 2u);
  EXPECT_EQ(engine_play(), 0);
  std::lock_guard<std::mutex> g(g_rec_lock);
  EXPECT_EQ(g_events, (std::vector<uint32_t>{1}));
}

TEST(EngineLogSplit, Lines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string rest;
  };
  const Case cases[] = {
      {"one line", {"a b c\n"}, {"a b c"}, ""},
      {"CR LF loses only the CR", {"x\r\r\n"}, {"x\r"}, ""},
      {"line across chunks", {"ab", "c\nd"}, {"abc"}, "d"},
      {"empty lines kept", {"\n\n"}, {"", ""}, ""},
      {"no line end", {"partial"}, {}, "partial"},
      {"CR alone is text", {"a\rb\n"}, {"a\rb"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pending;
    std::vector<std::string> lines;
    for (const std::string& chunk : c.chunks)
      for (std::string& l : engine_log_split(pending, chunk)) lines.push_back(l);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(pending, c.rest);
  }
  std::string pending;
  auto lines = engine_log_split(pending, std::string(70000, 'z'));
  ASSERT_EQ(lines.size(), 1u);  // an endless piece is handed out, not hoarded
  EXPECT_EQ(lines[0].size(), 70000u);
  EXPECT_TRUE(pending.empty());
}

}  // namespace
