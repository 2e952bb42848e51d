#include "platform/tcp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/net.h"

namespace {

using namespace platform;

// A listener on a port that was free a moment ago (another test may take it
// between: a few tries).
int listen_somewhere(int* port) {
  for (int i = 0; i < 20; ++i) {
    const int p = loopback_free_port();
    int err = 0;
    const int fd = p > 0 ? tcp_listen(p, 8, &err) : -1;
    if (fd >= 0) {
      *port = p;
      return fd;
    }
  }
  return -1;
}

// A connected pair over loopback: [0] the connecting end, [1] the accepted one.
struct Pair {
  Pair() {
    listener = listen_somewhere(&port);
    TcpAddress a;
    if (listener < 0 || !tcp_address_parse("127.0.0.1", port, &a)) return;
    bool connected = false;
    int err = 0;
    client = tcp_connect_start(a, &connected, &err);
    if (client < 0) return;
    if (!connected && (!tcp_wait_writable(client, 2000) || tcp_connect_error(client) != 0)) return;
    server = tcp_accept(listener, &peer, &err);
  }
  ~Pair() {
    tcp_close(client);
    tcp_close(server);
    tcp_close(listener);
  }
  int listener = -1, port = 0, client = -1, server = -1;
  std::string peer;
};

TEST(TcpSocket, AddressForms) {
  struct Case {
    const char* host;
    int port;
    bool ok;
  } cases[] = {
      {"127.0.0.1", 80, true},   {"::1", 80, true},          {"[::1]", 65535, true},
      {"127.0.0.1", 0, false},   {"127.0.0.1", 65536, false}, {"localhost", 80, false},
      {"", 80, false},           {"1.2.3", 80, false},        {"[::1", 80, false},
      {"127.0.0.1 ", 80, false},
  };
  for (const Case& c : cases) {
    TcpAddress a;
    EXPECT_EQ(tcp_address_parse(c.host, c.port, &a), c.ok) << c.host << " " << c.port;
    if (c.ok) {
      EXPECT_GT(a.length, 0u);
    }
  }
}

TEST(TcpSocket, ListenRefusesBadPortsAndATakenPort) {
  int err = 0;
  EXPECT_EQ(tcp_listen(0, 8, &err), -1);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(tcp_listen(70000, 8, &err), -1);
  int port = 0;
  const int fd = listen_somewhere(&port);
  ASSERT_GE(fd, 0);
  // No SO_REUSEPORT: a second listener on the same port fails.
  err = 0;
  EXPECT_EQ(tcp_listen(port, 8, &err), -1);
  EXPECT_EQ(err, EADDRINUSE);
  tcp_close(fd);
  // SO_REUSEADDR: the port can be listened on again at once.
  const int again = tcp_listen(port, 8, &err);
  EXPECT_GE(again, 0);
  tcp_close(again);
}

// A socket as an HTTP server library makes it: its own options first, then the
// hook, then bind and listen on every IPv4 address. The bind's errno, 0 when
// it listens.
int library_listen(int port, bool library_reuseport, int* fd_out) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int yes = 1;
  if (library_reuseport) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  if (!tcp_listener_options_set(fd)) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  *fd_out = fd;
  return 0;
}

int option(int fd, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return getsockopt(fd, SOL_SOCKET, name, &v, &len) == 0 ? v : -1;
}

TEST(TcpSocket, LibraryListenersKeepATakenPortTaken) {
  // Whether the library had set SO_REUSEPORT itself, and who holds the port:
  // another listener made the same way, or one of tcp_listen.
  struct Case {
    bool library_reuseport;
    bool holder_from_tcp_listen;
  } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.library_reuseport ? "SO_REUSEPORT first" : "no SO_REUSEPORT") +
                 (c.holder_from_tcp_listen ? ", held by tcp_listen" : ", held by a library listener"));
    int port = 0;
    int holder = -1;
    if (c.holder_from_tcp_listen) {
      holder = listen_somewhere(&port);
    } else {
      for (int i = 0; i < 20 && holder < 0; ++i) {
        port = loopback_free_port();
        if (port > 0 && library_listen(port, c.library_reuseport, &holder) != 0) holder = -1;
      }
    }
    ASSERT_GE(holder, 0);
    if (!c.holder_from_tcp_listen) {
      EXPECT_EQ(option(holder, SO_REUSEADDR), 1);
      EXPECT_EQ(option(holder, SO_REUSEPORT), 0);
    }
    int second = -1;
    EXPECT_EQ(library_listen(port, c.library_reuseport, &second), EADDRINUSE);
    if (second >= 0) ::close(second);
    // Free again: bound at once, connections of the last run lingering or not.
    ::close(holder);
    int again = -1;
    EXPECT_EQ(library_listen(port, c.library_reuseport, &again), 0);
    if (again >= 0) ::close(again);
  }
  int err = 0;
  EXPECT_FALSE(tcp_listener_options_set(-1, &err));
  EXPECT_EQ(err, EBADF);
}

TEST(TcpSocket, AcceptNamesThePeerAndDataFlowsBothWays) {
  Pair p;
  ASSERT_GE(p.server, 0);
  EXPECT_EQ(p.peer, "127.0.0.1");
  EXPECT_EQ(tcp_local_address(p.server), "127.0.0.1");
  ASSERT_TRUE(tcp_send_all(p.client, "hello", 5));
  ASSERT_TRUE(tcp_wait_readable(p.server, 2000));
  char buf[16] = {};
  int err = 0;
  EXPECT_EQ(tcp_receive(p.server, buf, sizeof buf, &err), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // After a shutdown the other end reads the end of the stream.
  tcp_shutdown_write(p.server);
  ASSERT_TRUE(tcp_wait_readable(p.client, 2000));
  EXPECT_EQ(tcp_receive(p.client, buf, sizeof buf, &err), 0);
}

TEST(TcpSocket, ReceiveTimeoutAndEmptyWaits) {
  Pair p;
  ASSERT_GE(p.server, 0);
  EXPECT_FALSE(tcp_wait_readable(p.server, 0));
  EXPECT_TRUE(tcp_wait_writable(p.server, 0));
  ASSERT_TRUE(tcp_receive_timeout_set(p.server, 30));
  char buf[4];
  int err = 0;
  EXPECT_EQ(tcp_receive(p.server, buf, sizeof buf, &err), -1);
  EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << err;
}

TEST(TcpSocket, SendToAClosedPeerFailsWithoutASignal) {
  Pair p;
  ASSERT_GE(p.server, 0);
  tcp_close(p.server);
  p.server = -1;
  // The first send may still be taken by the kernel; the reset then fails the next.
  std::string block(65536, 'x');
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) failed = !tcp_send_all(p.client, block.data(), block.size());
  EXPECT_TRUE(failed);
  int err = 0;
  EXPECT_EQ(tcp_send(p.client, "x", 1, &err), -1);
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
}

// What a server learns of a client that reads, stops reading or goes away.
TEST(TcpSocket, PeerGoneAcknowledgedBytesAndShutdownOfBoth) {
  {
    Pair p;
    ASSERT_GE(p.server, 0);
    EXPECT_FALSE(tcp_peer_gone(p.server));
    int err = 0;
    ASSERT_EQ(tcp_send(p.client, "GET", 3, &err), 3);
    ASSERT_TRUE(tcp_wait_readable(p.server, 2000));
    EXPECT_FALSE(tcp_peer_gone(p.server)) << "bytes waiting are no hang-up";
    unsigned long long acked = 0;
    ASSERT_TRUE(tcp_bytes_acknowledged(p.server, &acked));
    EXPECT_EQ(acked, 0u);
    const std::string block(100000, 'x');
    ASSERT_TRUE(tcp_send_all(p.server, block.data(), block.size()));
    std::string got;
    char buf[65536];
    while (got.size() < block.size() && tcp_wait_readable(p.client, 5000)) {
      const long n = tcp_receive(p.client, buf, sizeof buf, &err);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(got.size(), block.size());
    for (int i = 0; i < 500 && acked < block.size(); ++i) {
      ASSERT_TRUE(tcp_bytes_acknowledged(p.server, &acked));
      if (acked < block.size()) {
        ASSERT_FALSE(tcp_wait_readable(p.server, 10));
      }
    }
    EXPECT_EQ(acked, block.size());
    tcp_close(p.client);
    p.client = -1;
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = tcp_peer_gone(p.server);
      if (!gone) tcp_wait_readable(p.server, 10);
    }
    EXPECT_TRUE(gone);
  }
  {
    // A send blocked on a client that does not read ends when another
    // thread shuts the socket.
    Pair p;
    ASSERT_GE(p.server, 0);
    const std::string block(64 << 20, 'y');
    std::atomic<int> sent{-1};
    std::thread sender([&] { sent = tcp_send_all(p.server, block.data(), block.size()) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tcp_shutdown_both(p.server);
    sender.join();
    EXPECT_EQ(sent.load(), 0);
    int err = 0;
    EXPECT_EQ(tcp_send(p.server, "z", 1, &err), -1);
    EXPECT_TRUE(tcp_peer_gone(p.server));
  }
}

TEST(TcpSocket, ConnectToAClosedPortReportsTheRefusal) {
  int port = 0;
  const int fd = listen_somewhere(&port);
  ASSERT_GE(fd, 0);
  tcp_close(fd);
  TcpAddress a;
  ASSERT_TRUE(tcp_address_parse("127.0.0.1", port, &a));
  bool connected = false;
  int err = 0;
  const int c = tcp_connect_start(a, &connected, &err);
  if (c < 0) {
    EXPECT_EQ(err, ECONNREFUSED);
    return;
  }
  EXPECT_FALSE(connected);
  TcpWait w;
  w.fd = c;
  w.want_write = true;
  EXPECT_EQ(tcp_poll(&w, 1, 2000, &err), 1);
  EXPECT_TRUE(w.writable || w.broken);
  EXPECT_EQ(tcp_connect_error(c), ECONNREFUSED);
  tcp_close(c);
  EXPECT_EQ(tcp_connect_start(TcpAddress{}, &connected, &err), -1);
  EXPECT_EQ(err, EINVAL);
}

TEST(TcpSocket, WakePairWakesAPoll) {
  int wake[2] = {-1, -1};
  ASSERT_TRUE(tcp_wake_pair(wake, nullptr));
  Pair p;
  ASSERT_GE(p.server, 0);
  TcpWait items[2];
  items[0].fd = wake[0];
  items[0].want_read = true;
  items[1].fd = p.server;
  items[1].want_read = true;
  int err = 0;
  EXPECT_EQ(tcp_poll(items, 2, 0, &err), 0);
  EXPECT_FALSE(items[0].readable);
  ASSERT_EQ(tcp_send(wake[1], "w", 1, &err), 1);
  EXPECT_EQ(tcp_poll(items, 2, 2000, &err), 1);
  EXPECT_TRUE(items[0].readable);
  EXPECT_FALSE(items[1].readable);
  char drain[8];
  EXPECT_EQ(tcp_receive(wake[0], drain, sizeof drain, &err), 1);
  EXPECT_EQ(tcp_receive(wake[0], drain, sizeof drain, &err), -1);  // non-blocking: empty now
  EXPECT_EQ(err, EAGAIN);
  tcp_close(wake[0]);
  tcp_close(wake[1]);
}

}  // namespace
