#include "platform/ready_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/tcp_socket.h"

namespace {

using namespace platform;

// A listener on loopback and connections to it, each with its accepted end.
struct Connections {
  explicit Connections(size_t count) {
    for (int i = 0; i < 20 && listener < 0; ++i) {
      port = loopback_free_port();
      int err = 0;
      listener = port > 0 ? tcp_listen(port, 256, &err) : -1;
    }
    TcpAddress to;
    if (listener < 0 || !tcp_address_parse("127.0.0.1", port, &to)) return;
    for (size_t i = 0; i < count; ++i) {
      bool connected = false;
      int err = 0;
      const int c = tcp_connect_start(to, &connected, &err);
      if (c < 0) return;
      clients.push_back(c);
      if (!connected && (!tcp_wait_writable(c, 5000) || tcp_connect_error(c) != 0)) return;
      const int s = tcp_accept(listener, nullptr, &err);
      if (s < 0) return;
      servers.push_back(s);
    }
  }
  ~Connections() {
    for (int fd : clients) tcp_close(fd);
    for (int fd : servers) tcp_close(fd);
    tcp_close(listener);
  }
  int listener = -1, port = 0;
  std::vector<int> clients, servers;
};

// The tags one wait gives, sorted (their order is the system's).
std::vector<uint64_t> ready_now(ReadyWait& w, int timeout_ms, size_t capacity = 256) {
  std::vector<uint64_t> tags(capacity);
  int err = 0;
  const int n = w.wait(tags.data(), tags.size(), timeout_ms, &err);
  EXPECT_GE(n, 0) << "error " << err;
  tags.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::sort(tags.begin(), tags.end());
  return tags;
}

using Tags = std::vector<uint64_t>;

TEST(ReadyWait, GivesTheTagsOfWhatIsReady) {
  Connections c(2);
  ASSERT_EQ(c.servers.size(), 2u);
  ReadyWait w;
  ASSERT_TRUE(w.valid());
  ReadyWake wake;
  ASSERT_GE(wake.fd(), 0);
  constexpr uint64_t kListener = 0, kWake = 1;
  const uint64_t first = reinterpret_cast<uintptr_t>(&c);  // tags may be pointers
  const uint64_t second = 0xFFFFFFFFFFFFFFF0ull;
  ASSERT_TRUE(w.add(c.listener, ReadyFor::reading, kListener));
  ASSERT_TRUE(w.add(wake.fd(), ReadyFor::reading, kWake));
  ASSERT_TRUE(w.add(c.servers[0], ReadyFor::reading_or_peer_closed, first));
  ASSERT_TRUE(w.add(c.servers[1], ReadyFor::reading, second));
  EXPECT_EQ(ready_now(w, 0), Tags{});

  // Bytes, a wake from another thread and a connection waiting, each by its tag;
  // what stays ready is given again until it is taken.
  ASSERT_TRUE(tcp_send_all(c.clients[0], "GET", 3));
  EXPECT_EQ(ready_now(w, 5000), Tags{first});
  std::thread([&] { wake.signal(); }).join();
  wake.signal();  // twice: cleared once all the same
  EXPECT_EQ(ready_now(w, 5000), (Tags{kWake, first}));
  EXPECT_EQ(ready_now(w, 0), (Tags{kWake, first}));
  wake.clear();
  char buf[8];
  int err = 0;
  ASSERT_EQ(tcp_receive(c.servers[0], buf, sizeof buf, &err), 3);
  EXPECT_EQ(ready_now(w, 0), Tags{});

  TcpAddress to;
  ASSERT_TRUE(tcp_address_parse("127.0.0.1", c.port, &to));
  bool connected = false;
  const int third = tcp_connect_start(to, &connected, &err);
  ASSERT_GE(third, 0);
  EXPECT_EQ(ready_now(w, 5000), Tags{kListener});

  // A peer that closes makes its end ready; at most `capacity` tags at a time.
  tcp_shutdown_write(c.clients[0]);
  tcp_shutdown_write(c.clients[1]);
  Tags all;
  for (int i = 0; i < 500 && all.size() < 3; ++i) all = ready_now(w, 10);
  EXPECT_EQ(all, (Tags{kListener, first, second}));
  EXPECT_EQ(ready_now(w, 0, 2).size(), 2u);

  // Waited for nothing: not given while readable, given once broken.
  ASSERT_TRUE(w.change(c.servers[0], ReadyFor::nothing, first));
  ASSERT_TRUE(w.change(c.servers[1], ReadyFor::reading, second + 1));
  w.remove(c.listener);
  EXPECT_EQ(ready_now(w, 0), Tags{second + 1});
  tcp_shutdown_both(c.servers[0]);
  EXPECT_EQ(ready_now(w, 5000), (Tags{first, second + 1}));
  tcp_close(third);
}

TEST(ReadyWait, RefusalsAndAWakeBeforeTheWait) {
  ReadyWait w;
  ASSERT_TRUE(w.valid());
  ReadyWake wake;
  wake.signal();  // before anything waits on it
  int err = 0;
  ASSERT_TRUE(w.add(wake.fd(), ReadyFor::reading, 7, &err));
  EXPECT_FALSE(w.add(wake.fd(), ReadyFor::reading, 8, &err));
  EXPECT_EQ(err, EEXIST);
  EXPECT_FALSE(w.add(-1, ReadyFor::reading, 9, &err));
  EXPECT_EQ(err, EBADF);
  EXPECT_FALSE(w.change(-1, ReadyFor::reading, 9, &err));
  EXPECT_EQ(err, EBADF);
  EXPECT_EQ(ready_now(w, 5000), Tags{7});
  wake.clear();
  wake.clear();  // nothing to clear: no wait, no error
  EXPECT_EQ(ready_now(w, 0), Tags{});
  w.remove(-1);  // nothing watched: nothing happens
}

// However many connections are watched, every ready one is given, once each.
TEST(ReadyWait, ManyConnectionsAtOnce) {
  constexpr size_t kCount = 200;
  Connections c(kCount);
  ASSERT_EQ(c.servers.size(), kCount);
  ReadyWait w;
  for (size_t i = 0; i < kCount; ++i) ASSERT_TRUE(w.add(c.servers[i], ReadyFor::reading_or_peer_closed, 1000 + i));
  for (size_t i = 0; i < kCount; i += 2) ASSERT_TRUE(tcp_send_all(c.clients[i], "x", 1));
  std::set<uint64_t> seen;
  for (int round = 0; round < 500 && seen.size() < kCount / 2; ++round)
    for (uint64_t tag : ready_now(w, 10, 64)) seen.insert(tag);
  std::set<uint64_t> expected;
  for (size_t i = 0; i < kCount; i += 2) expected.insert(1000 + i);
  EXPECT_EQ(seen, expected);
}

}  // namespace
