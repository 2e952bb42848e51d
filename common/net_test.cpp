/*
 * Exercises the TCP helpers, URL splitting and address answers with loopback sockets, a scratch
 * data folder and the machine's own host name. Listener supplies a listening port for the connect
 * and transfer tests, and closed_port uses it to obtain a number that refuses. The page-link cases
 * run in a fixture that points the ProgramData environment variable at a temporary folder and
 * restores it afterwards; that variable belongs to the whole process.
 */
#include "common/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/net.h"

namespace {

namespace fs = std::filesystem;

// A listening socket on 127.0.0.1 at a free port.
struct Listener {
  Socket fd = invalid_socket;
  unsigned port = 0;
  explicit Listener(int backlog = 8) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address still has port 0 here, which asks the kernel to choose a free one;
    // getsockname can therefore tell the number only after bind.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, backlog);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { socket_close(fd); }
};

// A port on 127.0.0.1 where nothing listens.
unsigned closed_port() {
  // The port is copied into the return value before l's destructor closes the socket, so the
  // number outlives the listener.
  Listener l;
  return l.port;  // closed again when l goes
}

class NetDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setenv below may invalidate the pointer getenv returns, so the text is copied. had_old_
    // tells an unset variable from one set to empty text.
    const char* old = std::getenv("ProgramData");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    // The process id separates parallel runs of the test program, the test name separates tests
    // within one run.
    dir_ = fs::temp_directory_path() /
           ("orvik-net-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "Orvik Audio");
    setenv("ProgramData", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_old_)
      setenv("ProgramData", old_.c_str(), 1);
    else
      unsetenv("ProgramData");
    fs::remove_all(dir_);
  }
  void write_page_link(const std::string& content) {
    // Binary mode keeps the CR LF and the missing line ends of the cases byte for byte. The
    // temporary stream closes at the end of the statement, so the file is complete before it is
    // read.
    std::ofstream(dir_ / "Orvik Audio" / "page-link.conf", std::ios::binary) << content;
  }
  fs::path dir_;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace

TEST(Net, SocketStartAndStopAreNoOps) {
  EXPECT_EQ(winsock_start(), 0);
  EXPECT_EQ(winsock_stop(), 0);
  socket_close(invalid_socket);  // must not touch descriptor -1
}

TEST(Net, UrlParseHttpTable) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  };
  // Where ok is false, host, port and path are fillers; the loop compares with the sentinels
  // instead.
  const Case cases[] = {
      {"http://192.168.1.5:9400/media/x/path", true, "192.168.1.5", 9400, "/media/x/path"},
      {"http://192.168.1.5/media/x/path", true, "192.168.1.5", 80, "/media/x/path"},
      {"http://192.168.1.5:9400", true, "192.168.1.5", 9400, "/"},
      {"http://host", true, "host", 80, "/"},
      {"http://host/a?b=c/d:e", true, "host", 80, "/a?b=c/d:e"},
      {"http://host:/x", true, "host", 0, "/x"},          // no digits: 0, like atoi
      {"http://host:12ab/x", true, "host", 12, "/x"},     // leading digits only
      {"http://host:99999/x", true, "host", 99999, "/x"}, // no range check
      {"http://:9400/x", false, "", 0, ""},
      {"http:///x", false, "", 0, ""},
      {"http://", false, "", 0, ""},
      {"https://host/x", false, "", 0, ""},
      {"HTTP://host/x", false, "", 0, ""},
      {"host/x", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // No successful row expects these values, so an output written before the URL is rejected
    // would show.
    std::string host = "untouched", path = "untouched";
    int port = -7;
    ASSERT_EQ(url_parse_http(c.url, host, port, path), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(path, c.path);
    } else {
      EXPECT_EQ(host, "untouched");
      EXPECT_EQ(port, -7);
      EXPECT_EQ(path, "untouched");
    }
  }
}

TEST_F(NetDataFolder, LinkHostNameFollowsPageLinkFile) {
  // An empty fallback makes a missing name recognisable. Without a name, the by_name rows would
  // have nothing to expect.
  std::string name = host_name_or("");
  if (name.empty()) GTEST_SKIP() << "this machine has no host name";
  struct Case {
    const char* label;
    const char* content;  // nullptr: no file
    bool by_name;
  };
  const Case cases[] = {
      {"no file", nullptr, false},
      {"name with CR LF", "link=name\r\n", true},
      {"name without line end", "link=name", true},
      {"ip", "link=ip\r\n", false},
      {"blank in front", " link=name\r\n", false},
      {"upper case", "LINK=NAME\r\n", false},
      {"name on a later line", "# page links\nlink=ip\nlink=name\n", true},
      {"a later ip line does not clear", "link=name\nlink=ip\n", true},
      {"empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(dir_ / "Orvik Audio" / "page-link.conf");
    // A null content leaves the file absent, while the "empty file" row creates one of zero bytes.
    if (c.content) write_page_link(c.content);
    EXPECT_EQ(link_host_name("192.168.1.5"), c.by_name ? name : "192.168.1.5");
  }
}

TEST(Net, HostNameOrFallsBackOnlyWithoutAName) {
  std::string name = platform::host_name();
  EXPECT_EQ(host_name_or("fallback"), name.empty() ? "fallback" : name);
  EXPECT_EQ(name.find('.'), std::string::npos);
}

TEST(Net, LanAddressIsDottedIpv4) {
  std::string a = lan_address();
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, a.c_str(), &parsed), 1) << a;
}

TEST(Net, TcpConnectRefusedOnClosedPort) {
  Socket s = tcp_connect("127.0.0.1", closed_port(), 1000);
  EXPECT_EQ(s, invalid_socket);
  EXPECT_EQ(socket_error_text(), "connection refused");
}

TEST(Net, TcpConnectLookupFailureThenSuccessClearsText) {
  // A numeric IPv6 address cannot give an IPv4 result; no name server is asked.
  EXPECT_EQ(tcp_connect("::1", 80, 250), invalid_socket);
  EXPECT_EQ(socket_error_text(), "address lookup failed");

  Listener l;
  Socket s = tcp_connect("127.0.0.1", l.port, 1000);
  ASSERT_NE(s, invalid_socket);
  // The failed lookup left its text on this thread, so empty text here shows that a success clears
  // it.
  EXPECT_EQ(socket_error_text(), "");
  socket_close(s);
}

TEST(Net, TcpConnectRefusesPortsOutsideSixteenBits) {
  // Left to the resolver, 70000 would quietly become port 4464.
  EXPECT_EQ(tcp_connect("127.0.0.1", 70000, 250), invalid_socket);
  EXPECT_EQ(socket_error_text(), "invalid port 70000");
  EXPECT_EQ(tcp_connect("127.0.0.1", 0, 250), invalid_socket);
  EXPECT_EQ(socket_error_text(), "invalid port 0");
}

TEST(Net, TcpConnectErrorTextIsPerThread) {
  EXPECT_EQ(tcp_connect("::1", 80, 250), invalid_socket);
  std::string other_thread_text = "unset";
  // The new thread has made no connection attempt of its own. join orders its write before the
  // read below.
  std::thread([&] { other_thread_text = socket_error_text(); }).join();
  EXPECT_EQ(other_thread_text, "");
  EXPECT_EQ(socket_error_text(), "address lookup failed");
}

TEST(Net, TcpConnectTimesOutWhenNobodyAnswers) {
  // A full accept queue makes the kernel drop further connection requests,
  // which looks like a peer that never answers.
  Listener l(0);
  // With a backlog of 0, this unaccepted connection fills the queue; it has to stay open until the
  // second attempt is over.
  Socket filler = tcp_connect("127.0.0.1", l.port, 1000);
  ASSERT_NE(filler, invalid_socket);
  Socket s = tcp_connect("127.0.0.1", l.port, 250);
  if (s != invalid_socket) {
    socket_close(s);
    socket_close(filler);
    GTEST_SKIP() << "this kernel accepted past the backlog";
  }
  EXPECT_EQ(socket_error_text(), "no answer within 250 ms");
  socket_close(filler);
}

TEST(Net, SendAllAndRecvAllOverALoopbackConnection) {
  Listener l;
  Socket client = tcp_connect("127.0.0.1", l.port, 2000);
  ASSERT_NE(client, invalid_socket);
  // The kernel completes the handshake while the connection is queued, so tcp_connect could return
  // before this accept and one thread can do both.
  Socket server = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);

  EXPECT_TRUE(send_all(client, ""));
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The data may exceed what the socket buffers hold. Sending on this thread could block for good,
  // because recv_all would not have started yet.
  std::thread sender([&] {
    EXPECT_TRUE(send_all(client, big));
    // Closing just the sending half tells the server's recv_all that the data has ended, while
    // client can still receive below.
    shutdown(client, SHUT_WR);
  });
  EXPECT_EQ(recv_all(server, 2000), big);
  sender.join();

  // The receive time-out ends recv_all when the peer stays silent; nothing arrived.
  EXPECT_EQ(recv_all(client, 50), "");

  socket_close(server);
  // The peer is gone: sending fails instead of raising SIGPIPE.
  std::string chunk(65536, 'y');
  bool all_sent = true;
  // The first sends may succeed, because the peer's refusal comes back after them. The loop allows
  // 64 chunks of 65536 bytes, 4 MiB, for the failure to appear.
  for (int i = 0; i < 64 && all_sent; ++i) all_sent = send_all(client, chunk);
  EXPECT_FALSE(all_sent);
  socket_close(client);
}
