/*
 * Swaps the engine and the transport's outputs for function tables that work on process-wide
 * singletons: a test scripts the engine, runs the real code, then reads what was recorded. The
 * global environment installs both tables before the first test, and they stay installed. Each
 * singleton has its own mutex because the transport thread may use it while a test runs. The
 * subscriber is separate from the tables: it has real sockets and its own server thread, for code
 * that sends HTTP.
 */
#pragma once
// Test doubles for the transport services: a scripted engine behind
// EnginePorts, recording TransportPorts, a temporary ProgramData, a log
// capture and a small HTTP server on 127.0.0.1 that plays a GENA subscriber.
// Header-only; included by the *_test.cpp files of this folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/engine_ports.h"
#include "renderer/upnp/player_state.h"
#include "renderer/upnp/transport.h"

namespace upnp_test {

// ---------------------------------------------------------------------------
// Scripted engine. One per process (the ports are plain functions).

struct FakeEngine {
  std::mutex mutex;  // guards every member
  EngineStatus status{};
  // The result fields are what the matching port function returns. Only play looks at its value: 0
  // lets the state move to STARTING, anything else leaves it alone.
  int playResult = 0;
  int pauseResult = 0;
  int nextResult = 0;
  int skipResult = 0;
  int seekResult = 0;
  // After a successful play the status reads TRANSITIONING until the fake
  // clock has moved on this far (or for ever), then PLAYING.
  uint64_t startingForMs = 0;
  bool startingForever = false;
  // Fake-clock time at which STARTING turns into PLAYING, set by a successful fake_play. It stays
  // 0 when a test writes STARTING itself.
  uint64_t startingUntil = 0;
  std::string currentUri;
  std::string blockReason;
  uint64_t nowMs = 1000000;  // fake monotonic clock; sleep moves it on
  // One entry per recorded call, in order, with arguments in the text, such as "seek 30" or
  // "set_next uri|type|1000".
  std::vector<std::string> calls;

  // The fake clock is left as it is, so time never runs backwards between tests.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    status = EngineStatus{};
    playResult = pauseResult = nextResult = skipResult = seekResult = 0;
    startingForMs = 0;
    startingForever = false;
    startingUntil = 0;
    currentUri.clear();
    blockReason.clear();
    calls.clear();
  }
  // Empties the list as it hands it over, so the next take shows only later calls.
  std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  void set_current_uri(const std::string& uri) {
    std::lock_guard<std::mutex> lock(mutex);
    currentUri = uri;
  }
  void set_state(uint32_t state) {
    std::lock_guard<std::mutex> lock(mutex);
    status.state = state;
  }
};

// Deliberately never freed: the detached transport thread may still read the engine while static
// objects are destroyed at exit.
inline FakeEngine& fake_engine() {
  static FakeEngine& e = *new FakeEngine;
  return e;
}

inline void fake_status(EngineStatus* out) {
  FakeEngine& e = fake_engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  // The move to PLAYING happens when the status is read, and is stored. With startingForMs 300, a
  // play at 1000000 reads STARTING up to 1000299 and PLAYING from 1000300. With 0 the first read
  // after play already gives PLAYING.
  if (e.status.state == ENGINE_STATE_STARTING && !e.startingForever && e.nowMs >= e.startingUntil)
    e.status.state = ENGINE_STATE_PLAYING;
  *out = e.status;
}

// Records and returns, nothing more: after a successful pause the status is unchanged, and a test
// that needs PAUSED sets it with set_state.
inline int fake_call(const std::string& what, int result) {
  FakeEngine& e = fake_engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  e.calls.push_back(what);
  return result;
}

// A failing play is recorded too, but keeps the state it found.
inline int fake_play() {
  FakeEngine& e = fake_engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  e.calls.push_back("play");
  if (e.playResult == 0) {
    e.status.state = ENGINE_STATE_STARTING;
    e.startingUntil = e.nowMs + e.startingForMs;
  }
  return e.playResult;
}
inline int fake_pause() { return fake_call("pause", fake_engine().pauseResult); }
inline int fake_stop() {
  FakeEngine& e = fake_engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  e.calls.push_back("stop");
  e.status.state = ENGINE_STATE_STOPPED;
  return 0;
}
inline int fake_next() { return fake_call("next", fake_engine().nextResult); }
inline int fake_skip() { return fake_call("skip_to_next", fake_engine().skipResult); }
inline int fake_seek(uint32_t word) { return fake_call("seek " + std::to_string(word), fake_engine().seekResult); }
inline void fake_set_current(const std::string& uri, const std::string& type, uint32_t ms) {
  fake_call("set_current " + uri + "|" + type + "|" + std::to_string(ms), 0);
}
inline void fake_set_next(const std::string& uri, const std::string& type, uint32_t ms) {
  fake_call("set_next " + uri + "|" + type + "|" + std::to_string(ms), 0);
}
inline void fake_current_uri(char* buffer, size_t size) {
  FakeEngine& e = fake_engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  // Cuts a long URI to size - 1 characters and still terminates it.
  snprintf(buffer, size, "%s", e.currentUri.c_str());
}
inline std::string fake_block_reason() {
  FakeEngine& e = fake_engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.blockReason;
}
inline uint64_t fake_now() {
  FakeEngine& e = fake_engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.nowMs;
}
// Moves the clock instead of blocking, so a loop that sleeps and checks fake_now gets through its
// whole time limit at once.
inline void fake_sleep(uint64_t ms) {
  FakeEngine& e = fake_engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  e.nowMs += ms;
}

inline const EnginePorts& fake_engine_ports() {
  // Positional, in the member order of EnginePorts. Several entries share the signature int(), so
  // a swapped pair would compile and script the wrong call.
  static const EnginePorts ports{fake_status, fake_play,        fake_pause,       fake_stop,
                                 fake_next,   fake_skip,        fake_seek,        fake_set_current,
                                 fake_set_next, fake_current_uri, fake_block_reason, fake_now,
                                 fake_sleep};
  return ports;
}

// ---------------------------------------------------------------------------
// Recording transport ports.

struct TransportRecord {
  std::mutex mutex;  // guards every member
  // Notified after a status change or a GENA mask, the two things the wait functions look at;
  // additions to the other lists wake nobody.
  std::condition_variable changed;
  std::vector<uint32_t> genaMasks;
  std::vector<bool> ssdpPlaying;
  std::vector<bool> playingEvents;
  int statusChanges = 0;
  std::vector<uint32_t> drainLimits;

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    genaMasks.clear();
    ssdpPlaying.clear();
    playingEvents.clear();
    statusChanges = 0;
    drainLimits.clear();
  }
  // Waits until at least n passes (status changes) were seen.
  bool wait_passes(int n, int timeout_ms = 2000) {
    // transport_pass reports its status change before it notifies GENA, so the mask of the pass
    // just counted may not be recorded yet. Use wait_masks when the test reads masks.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return statusChanges >= n; });
  }
  // Waits until at least n GENA notifications were asked for.
  bool wait_masks(size_t n, int timeout_ms = 2000) {
    // A pass whose mask is 0 adds no entry, so waiting for one here ends in false at the timeout.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return genaMasks.size() >= n; });
  }
};

inline TransportRecord& transport_record() {
  static TransportRecord& r = *new TransportRecord;
  return r;
}

inline void rec_ssdp(bool playing) {
  TransportRecord& r = transport_record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.ssdpPlaying.push_back(playing);
}
inline void rec_playing_events(bool playing) {
  TransportRecord& r = transport_record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.playingEvents.push_back(playing);
}
inline void rec_status_changed() {
  TransportRecord& r = transport_record();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.statusChanges;
  }
  // Notified after the lock is dropped, so the woken test can take the mutex straight away.
  r.changed.notify_all();
}
inline void rec_gena_notify(const Config&, uint32_t mask) {
  TransportRecord& r = transport_record();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.genaMasks.push_back(mask);
  }
  r.changed.notify_all();
}
// Keeps the limit for the test and returns at once, so transport_stop does not slow the run.
inline uint32_t rec_wait_drained(uint32_t limit_ms) {
  TransportRecord& r = transport_record();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.drainLimits.push_back(limit_ms);
  return 0;
}

inline const TransportPorts& recording_transport_ports() {
  // Order of the TransportPorts members; the first two have the same type, so the compiler would
  // not notice an exchange.
  static const TransportPorts ports{rec_ssdp, rec_playing_events, rec_status_changed, rec_gena_notify,
                                    rec_wait_drained};
  return ports;
}

// ---------------------------------------------------------------------------
// Process-wide set-up for this test program: a temporary ProgramData, the
// fake engine and recording transport ports (the transport thread, once
// started by a test, keeps running until the program ends).

class UpnpEventsEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/upnp-events-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    setenv("ProgramData", dir, 1);
    // Both tables are function-local statics, so the stored pointers stay valid for the transport
    // thread after the tests end.
    engine_ports_set(&fake_engine_ports());
    transport_ports_set(&recording_transport_ports());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  static const std::string& dir() { return dir_; }

 private:
  // Inline so that the header can define it for several test files; empty until SetUp has run.
  static inline std::string dir_;
};

inline void register_environment() {
  static bool registered = [] {
    // gtest takes ownership and deletes the environment. The static of an inline function is one
    // per program, so calls from several test files still register it once.
    testing::AddGlobalTestEnvironment(new UpnpEventsEnvironment);
    return true;
  }();
  (void)registered;
}

// ---------------------------------------------------------------------------
// The media server on this PC as its settings file in the test ProgramData
// describes it: port 9400 and one music folder "<ProgramData>/music" that
// holds "a.flac", with "<ProgramData>/private/secret.flac" beside it.
// Returns the music folder.
inline std::string media_server_with_music() {
  namespace fs = std::filesystem;
  const fs::path data = UpnpEventsEnvironment::dir();
  setenv("ProgramData", data.c_str(), 1);  // another test may have pointed it elsewhere
  fs::create_directories(data / "music");
  fs::create_directories(data / "private");
  fs::create_directories(data / "Orvik Audio" / "Orvik Server");
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // function returns. Calling again just rewrites them.
  std::ofstream(data / "music" / "a.flac") << "fLaC";
  std::ofstream(data / "private" / "secret.flac") << "fLaC";
  std::ofstream(data / "Orvik Audio" / "Orvik Server" / "OrvikServer.ini")
      << "[UPnP]\nhttpPort=9400\n[Library]\nfolder=" << (data / "music").string() << "\n";
  return (data / "music").string();
}

// ---------------------------------------------------------------------------
// Log capture: logging on for the lifetime of the object, standard error read
// back with text().

class LogCapture {
 public:
  // gtest allows one stderr capture at a time, so two LogCapture objects must not overlap.
  LogCapture() {
    log_configure(false, true);
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    // Without a call to text() the capture is still open, and stderr would stay redirected for the
    // following tests.
    if (!taken_) testing::internal::GetCapturedStderr();
    log_configure(false, false);
  }
  // Ends the capture and switches logging off, so call it once, after the last action whose log
  // lines matter.
  std::string text() {
    taken_ = true;
    std::string t = testing::internal::GetCapturedStderr();
    log_configure(false, false);
    return t;
  }

 private:
  bool taken_ = false;
};

// Overlapping matches count, because the search resumes one character on: "aa" is found twice in
// "aaa".
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// A GENA subscriber on 127.0.0.1: records each request (head and body) and
// answers 200, or holds the connection open without answering.

struct ReceivedRequest {
  // Request line and headers, without the blank line that ends them.
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    std::string lower_head;
    for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line, so the request line or
    // text inside a value cannot match. Names compare in lower case, and the positions hold in the
    // original head, so the value keeps its case: "SID: uuid:Ab" gives "uuid:Ab" for "sid".
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ":";
    size_t pos = lower_head.find(key);
    if (pos == std::string::npos) return "";
    size_t start = pos + key.size();
    while (start < head.size() && head[start] == ' ') ++start;
    size_t end = head.find("\r\n", start);
    // The last header has no line break after it; end is then npos and substr simply runs to the
    // end of the head.
    return head.substr(start, end - start);
  }
};

// One server thread accepts, reads and answers one connection at a time; tests look at it through
// atomics and the locked list of requests.
class Subscriber {
 public:
  explicit Subscriber(bool answer = true) : answer_(answer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname then reads back.
    a.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    // Started last: the socket already listens, and the members declared after thread_ exist by
    // the time the constructor body runs.
    thread_ = std::thread([this] { run(); });
  }
  ~Subscriber() {
    stop_ = true;
    // Join before closing: the server thread owns held_ and polls fd_ until it has seen stop_.
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/cb") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Applies to connections accepted from now on; those already held stay open until release_held
  // or the destructor.
  void set_answer(bool answer) { answer_ = answer; }
  // Connections accepted so far, answered or held.
  int accepted() const { return accepted_; }
  // Works for held connections too, which never reach received_ and so are invisible to wait_for.
  bool wait_accepted(int n, int timeout_ms = 3000) {
    for (int waited = 0; accepted_ < n && waited < timeout_ms; waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return accepted_ >= n;
  }
  // Closes the held connections (their requests fail) and answers from now on.
  void release_held() {
    // A handshake: the server thread clears the flag only after it has closed the held connections
    // and set answer_, so both are done when this returns.
    release_ = true;
    while (release_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  bool wait_for(size_t n, int timeout_ms = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= n; });
  }
  std::vector<ReceivedRequest> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }

 private:
  void run() {
    while (!stop_) {
      if (release_) {
        for (int c : held_) close(c);
        held_.clear();
        answer_ = true;
        release_ = false;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 5 ms limit is what lets an idle server notice stop_ and release_.
      if (poll(&p, 1, 5) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      if (!answer_) {
        held_.push_back(c);  // never answered; closed at the end
        continue;
      }
      ReceivedRequest r = read_request(c);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before the reply is sent, so a client that has its 200 can count on the request
        // being in received().
        received_.push_back(r);
      }
      cv_.notify_all();
      static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // sizeof minus 1 leaves out the terminating zero; MSG_NOSIGNAL turns a peer that has gone
      // into an error instead of a SIGPIPE that would end the test program.
      send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      close(c);
    }
  }
  static ReceivedRequest read_request(int c) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      // Two seconds of silence end the read, and what has arrived so far is returned.
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        // Searches all the data so far, since the blank line may be split over two reads.
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          ReceivedRequest tmp{data.substr(0, head_end), ""};
          // Without a Content-Length header this is atol of an empty string, 0, and the request is
          // complete at the blank line.
          want = static_cast<size_t>(std::atol(tmp.header("Content-Length").c_str()));
        }
      }
      // The 4 is the blank line itself: a head of 100 bytes and a length of 50 are complete at 154
      // bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
    }
    // With no end of headers seen, everything goes into head. Otherwise the body may be shorter
    // than announced if the sender stopped early.
    if (head_end == std::string::npos) return {data, ""};
    return {data.substr(0, head_end), data.substr(head_end + 4)};
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test thread sets these flags while the server thread reads them.
  std::atomic<bool> answer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> release_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // only the server thread touches it until the end
  std::thread thread_;
  std::mutex mutex_;  // guards received_
  std::condition_variable cv_;
  std::vector<ReceivedRequest> received_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket never listened, so connecting to the port is refused as long as nobody else takes
  // it.
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace upnp_test
