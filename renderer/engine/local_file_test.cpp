/*
 * Tests local files both as URLs and as streams. The first test feeds file_url_to_path a table of
 * URLs; the others use a fixture that writes a 300000-byte file, starts the network layer on a
 * small buffer and shuts it down afterwards. A stream test opens the URL, waits until the head is
 * held, lets the bytes flow and drains them, in that order. The stream record is shared with the
 * reader, so the fixture's helpers touch it only under Buffer1.lock.
 */
#include "renderer/engine/local_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "renderer/engine/engine_test_support.h"
#include "renderer/engine/stream_reader.h"

namespace {

using engine_test::body_of;
using engine_test::LogCapture;
using engine_test::TempDir;
using engine_test::wait_until;

TEST(FileUrl, PathsAndRefusals) {
  // Dot segments are decoded but not resolved: "/srv/%2e%2E/x" comes out as "/srv/../x".
  struct Case {
    const char* url;
    const char* path;  // null: refused
  } cases[] = {
      {"file:///home/u/Music/a%20b.flac", "/home/u/Music/a b.flac"},
      {"FILE://LocalHost/srv/x.wav", "/srv/x.wav"},
      {"file:/srv/x.wav", "/srv/x.wav"},
      {"file:///srv/%C3%A9t%C3%A9.flac?x=1#y", "/srv/\xC3\xA9t\xC3\xA9.flac"},
      {"file:///srv/100%.flac", "/srv/100%.flac"},
      {"file:///srv/%2e%2E/x", "/srv/../x"},
      {"file:///C:/Music/x.flac", nullptr},
      {"file:///c|/Music/x.flac", nullptr},
      {"file://nas/share/x.flac", nullptr},
      {"file:relative/x.flac", nullptr},
      {"file:///srv/a%00b.flac", nullptr},
      {"file:///srv/%FF%FE.flac", nullptr},
      {"http://h/x.flac", nullptr},
  };
  for (const Case& c : cases) {
    std::string path;
    const char* reason = nullptr;
    bool ok = file_url_to_path(c.url, &path, &reason);
    if (c.path) {
      EXPECT_TRUE(ok) << c.url << ": " << (reason ? reason : "");
      EXPECT_EQ(path, c.path) << c.url;
    } else {
      EXPECT_FALSE(ok) << c.url;
      EXPECT_NE(reason, nullptr) << c.url;
    }
  }
}

class LocalFileStream : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ProgramData", dir_.path().c_str(), 1);
    ASSERT_EQ(net_init(2, 1 << 16), 1);  // a small Buffer1: the reader must wait for room
    file_ = dir_.path() + "/a track.bin";
    // Far more than the 1 << 16 given to net_init, so a whole-file stream gets through only while
    // drain keeps taking bytes.
    body_ = body_of(300000);
    std::ofstream(file_, std::ios::binary) << body_;
    url_ = "file://" + std::string(dir_.path()) + "/a%20track.bin";
  }
  void TearDown() override { EXPECT_TRUE(net_shutdown()); }

  uint32_t state() {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    return net_stream().state;
  }
  std::string head() {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    return std::string(net_stream().head, net_stream().head_len);
  }
  // Plays the consumer that approves the head. Waiting for NET_ENDED as well lets a stream that
  // ends early fail at once instead of running into the timeout.
  bool accept_when_held() {
    if (!wait_until([&] { return state() == NET_HEAD_HELD || state() == NET_ENDED; })) return false;
    {
      std::lock_guard<RingLock> hold(Buffer1.lock);
      // Checked again because the lock was free between the wait and this point. The field is read
      // directly, as state() would take the same lock a second time.
      if (net_stream().state != NET_HEAD_HELD) return false;
      net_stream().state = NET_FLOWING;
    }
    net_wake_reader();
    return true;
  }
  std::string drain() {
    std::string got;
    uint8_t buf[3000];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      bool ended = false;
      uint64_t n = net_take(buf, sizeof buf, &ended);
      // Appended before ended is looked at, so bytes that arrive together with the end are kept.
      got.append(reinterpret_cast<char*>(buf), n);
      if (ended) return got;
      // Nothing there yet but not the end either: the reader is behind. The deadline is checked
      // only here, so a stream that keeps delivering is not cut off.
      if (n == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "stream did not end";
          return got;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  TempDir dir_;
  LogCapture log_;
  std::string file_, body_, url_;
};

// The made-up heads of a local file: whole, a range, beyond the end.
TEST_F(LocalFileStream, HeadsAndBytes) {
  // A last of 0 means up to the end of the file. A last beyond the end is clipped: 299999 to
  // 400000 yields one byte. A first equal to the size, 300000, has no byte to give and must answer
  // 416 with an empty body.
  struct Case {
    uint64_t first, last;
    int status;
    const char* line;
    size_t from, count;
  } cases[] = {
      {0, 0, 200, "Content-Length: 300000", 0, 300000},
      {10, 0, 206, "Content-Range: bytes 10-299999/300000", 10, 299990},
      {1000, 1999, 206, "Content-Range: bytes 1000-1999/300000", 1000, 1000},
      {299999, 400000, 206, "Content-Length: 1", 299999, 1},
      {300000, 0, 416, "Content-Range: bytes */300000", 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(open_stream(url_.c_str(), c.first, c.last)) << c.first;
    ASSERT_TRUE(accept_when_held()) << c.first;
    EXPECT_EQ(status_code(head().c_str()), c.status) << c.first;
    EXPECT_NE(head().find(c.line), std::string::npos) << head();
    EXPECT_EQ(head().find("\r\n\r\n"), std::string::npos);
    std::string got = drain();
    EXPECT_TRUE(got == body_.substr(c.from, c.count)) << c.first << ": " << got.size() << " bytes";
    EXPECT_EQ(state(), NET_ENDED);
    {
      std::lock_guard<RingLock> hold(Buffer1.lock);
      EXPECT_EQ(net_stream().code, NET_COMPLETE);
    }
  }
  EXPECT_TRUE(log_.contains("end of local file (300000 bytes)")) << log_.text();
}

TEST_F(LocalFileStream, UnusableUrlsAreRefusedWithAReason) {
  struct Case {
    std::string url;
    const char* line;
  } cases[] = {
      {"file:///C:/Music/x.flac", "a drive letter is no path on this system"},
      {"file://nas/share/x.flac", "another host"},
      {"file:///srv/a%00b.flac", "an escaped zero byte"},
      {"file://" + dir_.path() + "/missing.flac", ": not found"},
      {"file://" + dir_.path(), "is not a regular file"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(open_stream(c.url.c_str(), 0, 0)) << c.url;
    EXPECT_TRUE(log_.contains(c.line)) << c.url << log_.text();
  }
}

// A file that shrinks after the open ends normally where it now ends.
TEST_F(LocalFileStream, ShrunkFileEndsAtItsNewEnd) {
  ASSERT_TRUE(open_stream(url_.c_str(), 0, 0));
  // Cut after the open but before accept_when_held lets the bytes flow, so the reader meets the
  // new end while streaming.
  ASSERT_EQ(truncate(file_.c_str(), 120000), 0);
  ASSERT_TRUE(accept_when_held());
  std::string got = drain();
  EXPECT_TRUE(got == body_.substr(0, 120000)) << got.size();
}

// A FIFO in a track's place has no writer: the open must refuse it at once,
// or the engine (and STOP, and the next track) waits for good.
TEST_F(LocalFileStream, FifoIsRefusedWithoutBlocking) {
  const std::string fifo = dir_.path() + "/a fifo.flac";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string url = "file://" + dir_.path() + "/a%20fifo.flac";
  // -1 stands for "not returned yet". ranged is set last, so once it is 0 or more both calls have
  // come back.
  std::atomic<int> opened{-1}, ranged{-1};
  std::thread opener([&] {
    opened = open_stream(url.c_str(), 0, 0) ? 1 : 0;
    uint8_t buf[16];
    ranged = local_read_range(url.c_str(), 0, sizeof buf, buf) ? 1 : 0;
  });
  bool done = wait_until([&] { return ranged.load() >= 0; });
  if (!done) {
    ADD_FAILURE() << "the open blocked on the FIFO";
    // Release the blocked opens: a reader and writer on our side lets each end.
    for (int i = 0; i < 2 && ranged.load() < 0; ++i) {
      // On Linux, opening a FIFO for reading and writing does not block and supplies the writer a
      // blocked open waits for. Up to two rounds, one for each call in the thread; without them
      // join would hang.
      int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (fd >= 0) ::close(fd);
    }
  }
  opener.join();
  EXPECT_EQ(opened.load(), 0);
  EXPECT_EQ(ranged.load(), 0);
  EXPECT_TRUE(log_.contains("a fifo.flac is not a regular file")) << log_.text();
}

TEST_F(LocalFileStream, RangeReadsForTheMp4Index) {
  uint8_t buf[100];
  ASSERT_TRUE(local_read_range(url_.c_str(), 1234, sizeof buf, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sizeof buf), body_.substr(1234, sizeof buf));
  // 299950 + 100 passes the end at 300000 by 50 bytes, and a partial read counts as failure.
  EXPECT_FALSE(local_read_range(url_.c_str(), 299950, sizeof buf, buf));
  EXPECT_FALSE(local_read_range("file:///C:/x", 0, 1, buf));
}

}  // namespace
