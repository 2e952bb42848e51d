/*
 * Checks the socket functions against real kernel sockets on loopback, so the expected results are
 * the system's own errno values, flags and byte counts. Most tests start from a listener on a port
 * that was just free or from a connected pair, act on one end, and look at the effect on the other
 * end or read the option back from the kernel. Waits mostly carry a limit, so a lost byte ends as
 * a failed expectation rather than a hang. A test that closes one end of a pair itself sets that
 * field to -1, because the pair closes what it still holds when it goes out of scope.
 */
#include "platform/tcp_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace {

using namespace platform;

// A listener on a port that was free a moment ago (another test may take it
// between: a few tries).
int listen_somewhere(int* port) {
  // A port that was free when probed can be taken before the bind, so a failed try starts over
  // with a newly probed port. A probe that gives no port (0 or less) counts as a failed try too.
  for (int i = 0; i < 20; ++i) {
    const int p = loopback_free_port();
    int err = 0;
    const int fd = p > 0 ? tcp_listen(p, 8, &err) : -1;
    if (fd >= 0) {
      *port = p;
      return fd;
    }
  }
  // After twenty failures *port keeps the caller's value; callers check the descriptor before they
  // use the port.
  return -1;
}

// A connected pair over loopback: [0] the connecting end, [1] the accepted one.
struct Pair {
  // Gives up quietly at the first step that fails and leaves the later fields at -1. Since server
  // is filled last, a test that finds server >= 0 knows that the listener and the client are good
  // as well.
  Pair() {
    listener = listen_somewhere(&port);
    TcpAddress a;
    if (listener < 0 || !tcp_address_parse("127.0.0.1", port, &a)) return;
    bool connected = false;
    int err = 0;
    client = tcp_connect_start(a, &connected, &err);
    if (client < 0) return;
    // Writable alone does not mean connected, since a refused connect also wakes the wait; the
    // socket's error number decides. A connect that finished at once skips both steps.
    if (!connected && (!tcp_wait_writable(client, 2000) || tcp_connect_error(client) != 0)) return;
    // The kernel completes the handshake from the listener's backlog, so one thread can connect
    // first and accept afterwards. In the other order the accept would wait for a client that had
    // not started yet.
    server = tcp_accept(listener, &peer, &err);
  }
  // Negative descriptors are skipped, which covers both a half-built pair and an end the test
  // closed itself. Without the -1 a second close could hit a descriptor number that had been given
  // out again.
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
  // Both edges of the port range are covered, 65535 accepted and 65536 refused, along with near
  // misses such as an unclosed bracket, three numbers instead of four and a trailing space.
  for (const Case& c : cases) {
    TcpAddress a;
    EXPECT_EQ(tcp_address_parse(c.host, c.port, &a), c.ok) << c.host << " " << c.port;
    if (c.ok) {
      // A length of 0 marks an address that holds nothing, so a successful parse must leave more
      // than that.
      EXPECT_GT(a.length, 0u);
    }
  }
}

TEST(TcpSocket, ListenRefusesBadPortsAndATakenPort) {
  int err = 0;
  EXPECT_EQ(tcp_listen(0, 8, &err), -1);
  EXPECT_EQ(err, EINVAL);
  // Cut to 16 bits, 70000 would become 4464, a usable port, so the range has to be checked on the
  // int before any conversion.
  EXPECT_EQ(tcp_listen(70000, 8, &err), -1);
  int port = 0;
  const int fd = listen_somewhere(&port);
  ASSERT_GE(fd, 0);
  // No SO_REUSEPORT: a second listener on the same port fails.
  err = 0;
  // SO_REUSEADDR does not help here: on Linux it lets a bind pass lingering connections but not a
  // socket that is still listening.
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
  // Made with plain system calls, because the hook under test has to run between socket() and
  // bind().
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int yes = 1;
  // Set before the hook runs, so that the hook has something to clear; a hook that merely left the
  // option alone would pass without this.
  if (library_reuseport) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  if (!tcp_listener_options_set(fd)) {
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return err;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The || stops at the first call that fails, so errno belongs to that call, be it bind or
  // listen.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  *fd_out = fd;
  return 0;
}

// The value of a SOL_SOCKET option, or -1 when it cannot be read, which differs from the 0 and 1
// the tests expect.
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
    // Were SO_REUSEPORT still set on both sockets, this bind would succeed and the two would share
    // the port. The refusal must come whether the holder was made the library's way or by
    // tcp_listen.
    EXPECT_EQ(library_listen(port, c.library_reuseport, &second), EADDRINUSE);
    // Runs just when the expectation above failed; a second listener left open would also spoil
    // the rebind below.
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
  // Waiting first keeps the test bounded: if the bytes were lost, a receive on a blocking socket
  // could hang, while this fails after 2 s.
  ASSERT_TRUE(tcp_wait_readable(p.server, 2000));
  char buf[16] = {};
  int err = 0;
  EXPECT_EQ(tcp_receive(p.server, buf, sizeof buf, &err), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // After a shutdown the other end reads the end of the stream.
  tcp_shutdown_write(p.server);
  // The client end is non-blocking, so a receive before the end of the stream arrived would give
  // EAGAIN instead of 0. The end of the stream makes a socket readable just as data does.
  ASSERT_TRUE(tcp_wait_readable(p.client, 2000));
  EXPECT_EQ(tcp_receive(p.client, buf, sizeof buf, &err), 0);
}

TEST(TcpSocket, ReceiveTimeoutAndEmptyWaits) {
  Pair p;
  ASSERT_GE(p.server, 0);
  // A limit of 0 looks without waiting. On a fresh connection there is nothing to read and the
  // send buffer is empty, so the two directions answer differently.
  EXPECT_FALSE(tcp_wait_readable(p.server, 0));
  EXPECT_TRUE(tcp_wait_writable(p.server, 0));
  ASSERT_TRUE(tcp_receive_timeout_set(p.server, 30));
  char buf[4];
  int err = 0;
  // An expired receive time-out is reported with the same error number as an empty non-blocking
  // socket, and as -1 rather than the 0 of a closed peer.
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
  // Reaching the expectations at all is part of the test: by default SIGPIPE would end the whole
  // process at the first send on the broken connection.
  for (int i = 0; i < 50 && !failed; ++i) failed = !tcp_send_all(p.client, block.data(), block.size());
  EXPECT_TRUE(failed);
  int err = 0;
  EXPECT_EQ(tcp_send(p.client, "x", 1, &err), -1);
  // The system reports a reset as ECONNRESET once and later sends as EPIPE, so which one shows
  // here depends on which call met the reset.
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
    // The three bytes travelled from the client. The count covers what this end sent, which is
    // nothing so far.
    EXPECT_EQ(acked, 0u);
    const std::string block(100000, 'x');
    ASSERT_TRUE(tcp_send_all(p.server, block.data(), block.size()));
    std::string got;
    char buf[65536];
    // A stream has no message borders, so the block may arrive in several pieces; the loop
    // collects them until all 100000 bytes are there or 5 s pass without any.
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
    // The server has not read the three bytes of the request, so the hang-up must be noticed
    // although data is still waiting in front of it.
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
    // 64 MiB (67108864 bytes), chosen well above what the two socket buffers hold, so the send
    // cannot finish while the client does not read.
    const std::string block(64 << 20, 'y');
    // -1 while the send is still running, then 1 when it sent the whole block or 0 when it failed.
    std::atomic<int> sent{-1};
    std::thread sender([&] { sent = tcp_send_all(p.server, block.data(), block.size()) ? 1 : 0; });
    // Gives the sender time to fill the buffers and block.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A shutdown, not a close: the descriptor stays valid while the other thread is inside a send
    // on it, so its number cannot be reused under that thread.
    tcp_shutdown_both(p.server);
    sender.join();
    EXPECT_EQ(sent.load(), 0);
    int err = 0;
    EXPECT_EQ(tcp_send(p.server, "z", 1, &err), -1);
    // The client is still open here; after a shutdown of both directions the socket's own receive
    // side is at its end, and that counts as gone too.
    EXPECT_TRUE(tcp_peer_gone(p.server));
  }
}

TEST(TcpSocket, ConnectToAClosedPortReportsTheRefusal) {
  int port = 0;
  const int fd = listen_somewhere(&port);
  ASSERT_GE(fd, 0);
  // The port was just ours and now has no listener, so the system answers a connect with a refusal
  // instead of silence.
  tcp_close(fd);
  TcpAddress a;
  ASSERT_TRUE(tcp_address_parse("127.0.0.1", port, &a));
  bool connected = false;
  int err = 0;
  const int c = tcp_connect_start(a, &connected, &err);
  // On loopback the refusal may come back within the connect call itself or later through the
  // poll; both are right, and the error number is the same.
  if (c < 0) {
    EXPECT_EQ(err, ECONNREFUSED);
    return;
  }
  EXPECT_FALSE(connected);
  TcpWait w;
  w.fd = c;
  w.want_write = true;
  EXPECT_EQ(tcp_poll(&w, 1, 2000, &err), 1);
  // A failed connect ends the wait as well. Which flag it raises is left open, since the reason is
  // asked for separately.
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
  // With a limit of 0 this takes the state before the wake byte, to show that the later result
  // comes from that byte.
  EXPECT_EQ(tcp_poll(items, 2, 0, &err), 0);
  EXPECT_FALSE(items[0].readable);
  ASSERT_EQ(tcp_send(wake[1], "w", 1, &err), 1);
  // The result counts ready sockets, not bytes or events: one of the two entries, the wake end.
  EXPECT_EQ(tcp_poll(items, 2, 2000, &err), 1);
  EXPECT_TRUE(items[0].readable);
  EXPECT_FALSE(items[1].readable);
  char drain[8];
  // The wake byte must be read out, because a poll reports a socket as readable for as long as
  // data waits in it; left there, it would end the next poll at once.
  EXPECT_EQ(tcp_receive(wake[0], drain, sizeof drain, &err), 1);
  EXPECT_EQ(tcp_receive(wake[0], drain, sizeof drain, &err), -1);  // non-blocking: empty now
  EXPECT_EQ(err, EAGAIN);
  tcp_close(wake[0]);
  tcp_close(wake[1]);
}


bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
// Close-on-exec is a flag of the descriptor (F_GETFD), while O_NONBLOCK belongs to the open socket
// (F_GETFL), hence two different queries.
bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

long long timeout_ms_of(int fd, int name) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, name, &tv, &len) != 0) return -1;
  // The kernel hands back seconds and microseconds: 1500 ms returns as 1 s and 500000 us, and 1 *
  // 1000 + 500 gives 1500 again. No bound reads as 0.
  return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

TEST(TcpSocket, OptionsReadBackAsSet) {
  Pair p;
  ASSERT_GE(p.client, 0);
  // Time-outs in steps: a negative one leaves its direction alone, 0 lifts the bound.
  struct Step {
    // The steps build on each other, as they run on one socket: the second passes -1 for receive
    // and expects the 1500 that the first one set. Reordering them changes the expected values.
    long long receive, send;
    long long want_receive, want_send;
  } steps[] = {
      {1500, 240, 1500, 240}, {-1, 0, 1500, 0}, {0, -1, 0, 0}, {60, 60, 60, 60}, {-1, -1, 60, 60},
      {86400000, 120, 86400000, 120},
  };
  // (Multiples of 60 ms: the system keeps time-outs in its own ticks.)
  for (const Step& st : steps) {
    SCOPED_TRACE("receive " + std::to_string(st.receive) + ", send " + std::to_string(st.send));
    EXPECT_TRUE(tcp_timeouts_set(p.client, st.receive, st.send));
    EXPECT_EQ(timeout_ms_of(p.client, SO_RCVTIMEO), st.want_receive);
    EXPECT_EQ(timeout_ms_of(p.client, SO_SNDTIMEO), st.want_send);
  }

  ASSERT_TRUE(nonblocking(p.client));  // as tcp_connect_start made it
  EXPECT_TRUE(tcp_nonblocking_set(p.client, false));
  EXPECT_FALSE(nonblocking(p.client));
  EXPECT_TRUE(tcp_nonblocking_set(p.client, true));
  EXPECT_TRUE(nonblocking(p.client));
  EXPECT_TRUE(close_on_exec(p.client));

  int no_delay = -1;
  socklen_t len = sizeof no_delay;
  ASSERT_EQ(getsockopt(p.server, IPPROTO_TCP, TCP_NODELAY, &no_delay, &len), 0);
  // Shows that the option starts out off, so the later reading proves that the call switched it
  // on.
  EXPECT_EQ(no_delay, 0);
  EXPECT_TRUE(tcp_nodelay_set(p.server));
  ASSERT_EQ(getsockopt(p.server, IPPROTO_TCP, TCP_NODELAY, &no_delay, &len), 0);
  EXPECT_NE(no_delay, 0);

  // A listener listens again with a longer backlog.
  int err = 0;
  EXPECT_TRUE(tcp_backlog_set(p.listener, 1024, &err));

  EXPECT_FALSE(tcp_timeouts_set(-1, 10, 10));
  EXPECT_TRUE(tcp_timeouts_set(-1, -1, -1));  // nothing asked, nothing failed
  EXPECT_FALSE(tcp_nonblocking_set(-1, true));
  EXPECT_FALSE(tcp_nodelay_set(-1));
  EXPECT_FALSE(tcp_backlog_set(-1, 8, &err));
  EXPECT_EQ(err, EBADF);
}

// What a non-blocking accept gives, and the two ends' addresses as text.
TEST(TcpSocket, NonblockingAcceptAndEndpointTexts) {
  int port = 0;
  const int listener = listen_somewhere(&port);
  ASSERT_GE(listener, 0);
  // The queue is still empty at the first accept, which on a blocking listener would wait for
  // ever.
  ASSERT_TRUE(tcp_nonblocking_set(listener, true));
  TcpAddress peer;
  int err = 0;
  EXPECT_EQ(tcp_accept_nonblocking(listener, &peer, &err), -1);
  EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << err;

  TcpAddress to;
  ASSERT_TRUE(tcp_address_parse("127.0.0.1", port, &to));
  bool connected = false;
  const int client = tcp_connect_start(to, &connected, &err);
  ASSERT_GE(client, 0);
  // A listener becomes readable when a finished connection waits in its queue, so the client need
  // not be waited for separately.
  ASSERT_TRUE(tcp_wait_readable(listener, 5000));
  const int server = tcp_accept_nonblocking(listener, &peer, &err);
  ASSERT_GE(server, 0);
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so this shows
  // that the mode was asked for with the accept.
  EXPECT_TRUE(nonblocking(server));
  EXPECT_TRUE(close_on_exec(server));

  TcpAddress client_end;
  ASSERT_TRUE(tcp_local_endpoint(client, &client_end));
  std::string host, client_host;
  int peer_port = 0, client_port = 0;
  ASSERT_TRUE(tcp_address_text(peer, &host, &peer_port));
  ASSERT_TRUE(tcp_address_text(client_end, &client_host, &client_port));
  EXPECT_EQ(host, "127.0.0.1");
  // The server's view of its peer and the client's view of itself name the same end, so the port
  // the system picked for the client must match.
  EXPECT_EQ(peer_port, client_port);
  EXPECT_GT(peer_port, 0);

  TcpAddress server_peer, server_end;
  ASSERT_TRUE(tcp_peer_endpoint(server, &server_peer));
  ASSERT_TRUE(tcp_local_endpoint(server, &server_end));
  std::string text;
  int n = 0;
  ASSERT_TRUE(tcp_address_text(server_peer, &text, &n));
  EXPECT_EQ(text, "127.0.0.1");
  EXPECT_EQ(n, client_port);
  ASSERT_TRUE(tcp_address_text(server_end, &text, &n));
  EXPECT_EQ(text, "127.0.0.1");
  // An accepted socket keeps the listener's port as its local one.
  EXPECT_EQ(n, port);

  // Texts of parsed and built addresses; none of an empty one, which leaves
  // the outputs alone.
  struct Case {
    // The first address, 0xC0000201, reads byte by byte as 192, 0, 2, 1. It goes through htonl,
    // and the port through htons, since the function takes both in network order.
    TcpAddress address;
    const char* host;
    int port;
  } cases[] = {
      {tcp_address_ipv4(htonl(0xC0000201), htons(8080)), "192.0.2.1", 8080},
      {tcp_address_ipv4(htonl(INADDR_LOOPBACK), htons(65535)), "127.0.0.1", 65535},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(tcp_address_text(c.address, &text, &n));
    EXPECT_EQ(text, c.host);
    EXPECT_EQ(n, c.port);
  }
  // The brackets are accepted on the way in but do not come back in the text.
  ASSERT_TRUE(tcp_address_parse("[::1]", 443, &to));
  ASSERT_TRUE(tcp_address_text(to, &text, &n));
  EXPECT_EQ(text, "::1");
  EXPECT_EQ(n, 443);
  // Marker values, so that a failed call that still wrote to its outputs would be seen.
  text = "kept";
  n = 7;
  EXPECT_FALSE(tcp_address_text(TcpAddress{}, &text, &n));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(n, 7);
  EXPECT_FALSE(tcp_peer_endpoint(-1, &peer));

  tcp_close(client);
  tcp_close(server);
  tcp_close(listener);
}

// Gathered sends: the parts leave in order as one stream; a full socket takes
// part of them and says how much; more parts than one call takes wait for the next.
TEST(TcpSocket, GatheredSendsReportWhatWasTaken) {
  Pair p;
  ASSERT_GE(p.server, 0);
  // Reads up to count bytes and no further, so that whatever follows stays in the socket for the
  // next call. A silence of 5 s, a closed peer or an error returns what came so far, and the
  // caller's comparison then fails.
  auto receive_exactly = [&](size_t count) {
    std::string got;
    char buf[65536];
    int err = 0;
    while (got.size() < count && tcp_wait_readable(p.server, 5000)) {
      const long n = tcp_receive(p.server, buf, std::min(sizeof buf, count - got.size()), &err);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };

  const TcpPart three[] = {{"HTTP/1.1 200 OK\r\n", 17}, {"", 0}, {"body", 4}};
  int err = 0;
  // 17 + 0 + 4 = 21 bytes: an empty part in the middle adds nothing and must not cut off the parts
  // after it.
  EXPECT_EQ(tcp_send_parts(p.client, three, 3, &err), 21);
  EXPECT_EQ(receive_exactly(21), "HTTP/1.1 200 OK\r\nbody");

  std::vector<TcpPart> many;
  std::string expected;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  // Makes 100 parts of one letter, 36 more than a call takes. The expected text covers the first
  // 64, which is the alphabet twice and then a to l.
  for (size_t i = 0; i < kTcpPartsMax + 36; ++i) {
    many.push_back(TcpPart{kLetters + i % 26, 1});
    if (i < kTcpPartsMax) expected += kLetters[i % 26];
  }
  EXPECT_EQ(tcp_send_parts(p.client, many.data(), many.size(), &err), static_cast<long>(kTcpPartsMax));
  EXPECT_EQ(receive_exactly(kTcpPartsMax), expected);

  // Nobody reads: the non-blocking socket fills, a send takes less than it was
  // given, and then nothing (EAGAIN) until the peer reads.
  const std::string block(1 << 20, 'x');
  const TcpPart big[] = {{block.data(), block.size()}, {block.data(), block.size()}, {block.data(), block.size()}};
  // Three parts of 1048576 bytes, 3145728 in all. The bytes are the same throughout, so a short
  // send need not be resumed at its exact place for the comparison below to hold.
  const long total = static_cast<long>(3 * block.size());
  bool partial = false;
  size_t sent = 0;
  // The limit keeps the loop finite should the socket go on taking data; normally the break on the
  // first refused send ends it.
  for (int i = 0; i < 256; ++i) {
    const long n = tcp_send_parts(p.client, big, 3, &err);
    if (n < 0) break;
    partial = partial || n < total;
    sent += static_cast<size_t>(n);
  }
  EXPECT_TRUE(partial) << "no send took less than it was given, " << sent << " bytes in all";
  EXPECT_EQ(tcp_send_parts(p.client, big, 3, &err), -1);
  EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << err;

  // The same from a blocking socket that must not wait: a full socket takes nothing.
  ASSERT_TRUE(tcp_nonblocking_set(p.client, false));
  EXPECT_EQ(tcp_send_nowait(p.client, "y", 1, &err), -1);
  EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << err;
  // Exactly as many bytes arrive as the sends reported. The y read afterwards follows them
  // directly, so neither surplus bytes nor the refused y had been queued.
  EXPECT_EQ(receive_exactly(sent), std::string(sent, 'x'));
  EXPECT_EQ(tcp_send_nowait(p.client, "y", 1, &err), 1);
  EXPECT_EQ(receive_exactly(1), "y");

  tcp_close(p.server);
  p.server = -1;
  bool failed = false;
  // The client is blocking by now, so a full buffer cannot be the reason for the failure; the
  // closed peer is.
  for (int i = 0; i < 50 && !failed; ++i) failed = tcp_send_parts(p.client, big, 1, &err) < 0;
  EXPECT_TRUE(failed);
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
}

// Empty on purpose: a signal that is ignored does not interrupt a wait, while one with a handler
// does.
extern "C" void ignore_signal(int) {}

// A connect with a time-out: connected (and blocking), refused, or no answer
// in time, however often signals cut the wait short.
TEST(TcpSocket, ConnectWithinATimeLimit) {
  {
    Pair p;  // for its listener
    ASSERT_GE(p.listener, 0);
    TcpAddress to;
    // The pair's own connection has already been accepted, so its listener has room for another
    // one, which connects without being accepted.
    ASSERT_TRUE(tcp_address_parse("127.0.0.1", p.port, &to));
    int err = 0;
    const int fd = tcp_socket_open(to, &err);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(nonblocking(fd));
    EXPECT_TRUE(close_on_exec(fd));
    // Starts as true so that the call has to clear it; an untouched flag would fail the check.
    bool timed_out = true;
    EXPECT_TRUE(tcp_connect_within(fd, to, 5000, &timed_out, &err));
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(nonblocking(fd)) << "blocking again once connected";
    EXPECT_TRUE(tcp_send_all(fd, "hi", 2));
    tcp_close(fd);
  }
  {
    int port = 0;
    const int closed = listen_somewhere(&port);
    ASSERT_GE(closed, 0);
    tcp_close(closed);
    TcpAddress to;
    ASSERT_TRUE(tcp_address_parse("127.0.0.1", port, &to));
    int err = 0;
    const int fd = tcp_socket_open(to, &err);
    ASSERT_GE(fd, 0);
    bool timed_out = true;
    EXPECT_FALSE(tcp_connect_within(fd, to, 5000, &timed_out, &err));
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(err, ECONNREFUSED);
    tcp_close(fd);
  }
  {
    // A listener nobody accepts from: once its queue is full the system drops
    // further handshakes, and a connect hears nothing back.
    int port = 0;
    int listener = -1;
    for (int i = 0; i < 20 && listener < 0; ++i) {
      port = loopback_free_port();
      int err = 0;
      // A backlog of 0 keeps the queue as short as the system allows. Some connects may still get
      // in, which is why the loop below makes several attempts.
      listener = port > 0 ? tcp_listen(port, 0, &err) : -1;
    }
    ASSERT_GE(listener, 0);
    TcpAddress to;
    ASSERT_TRUE(tcp_address_parse("127.0.0.1", port, &to));

    struct sigaction quiet {};
    quiet.sa_handler = ignore_signal;  // no SA_RESTART: each signal cuts a wait short
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);
    // The signals go to this very thread, the one that waits in the connect; sent to the process,
    // they could land on another thread and interrupt nothing.
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
      while (!done.load()) {
        // One signal about every 20 ms cuts into a 300 ms wait some fifteen times. A wait that
        // began anew with its full limit after each one would not end while they keep coming.
        pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });

    std::vector<int> held;
    bool timed_out = false;
    int err = 0;
    constexpr int kLimitMs = 300;
    std::chrono::steady_clock::duration waited{};
    for (int i = 0; i < 32 && !timed_out; ++i) {
      const int fd = tcp_socket_open(to, &err);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
      const auto start = std::chrono::steady_clock::now();
      err = 0;
      const bool connected = tcp_connect_within(fd, to, kLimitMs, &timed_out, &err);
      // Overwritten by each attempt, so after the loop it holds the time of the last one, which is
      // the one that timed out.
      waited = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(connected || timed_out) << "error " << err;
    }
    // The interrupter must have ended before the old handler comes back: the default action of
    // SIGUSR1 ends the process.
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_TRUE(timed_out) << "a full queue never left a connect unanswered";
    // The conversion to milliseconds drops the fraction, hence the 1 ms of slack. A wait ended by
    // the first signal would show some 20 ms instead.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), kLimitMs - 1)
        << "signals must not end the wait early";
    for (int fd : held) tcp_close(fd);
    tcp_close(listener);
  }
  int err = 0;
  EXPECT_EQ(tcp_socket_open(TcpAddress{}, &err), -1);
  EXPECT_EQ(err, EINVAL);
}

TEST(TcpSocket, LibrarySocketIsMadeAsAsked) {
  struct Case {
    int family, type;
    bool nonblocking, cloexec;
  } cases[] = {
      {AF_INET, SOCK_STREAM, false, false},
      {AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, false, true},
      {AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, true, true},
  };
  // The flags are compared in both directions: the first row asks for neither and must get
  // neither, so nothing is added to what the library asked for.
  for (const Case& c : cases) {
    int err = 0;
    const int fd = tcp_library_socket(c.family, c.type, IPPROTO_TCP, &err);
    if (fd < 0 && c.family == AF_INET6 && err == EAFNOSUPPORT) continue;  // a system without IPv6
    ASSERT_GE(fd, 0) << err;
    int domain = -1;
    socklen_t len = sizeof domain;
    // SO_DOMAIN gives the family the kernel made the socket with, which shows that the argument
    // was passed on.
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
    EXPECT_EQ(domain, c.family);
    EXPECT_EQ(nonblocking(fd), c.nonblocking);
    EXPECT_EQ(close_on_exec(fd), c.cloexec);
    tcp_close(fd);
  }
  int err = 0;
  EXPECT_EQ(tcp_library_socket(-1, SOCK_STREAM, 0, &err), -1);
  EXPECT_EQ(err, EAFNOSUPPORT);
}

}  // namespace
