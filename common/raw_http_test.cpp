/*
 * Checks the reply parser and the request builder on fixed strings, then http_request_raw against
 * a throwaway server on the loopback address. OneShotServer listens from its constructor on, takes
 * at most one connection on its own thread, records the request and lets a behaviour chosen by the
 * test answer it. The thread writes the recorded request and the accepted flag without a lock, so
 * a test must call finish() before it looks at them. The timing tests use bounds below the
 * server's own limits, which shows that the client's time-out ended the exchange.
 */
#include "common/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/net.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Serves one connection on 127.0.0.1 at a free port: reads the request
// (head and Content-Length body), then hands the connection to a behaviour.
class OneShotServer {
 public:
  using Behaviour = std::function<void(int client)>;

  // accept_window_ms: how long to wait for the client to connect at all.
  explicit OneShotServer(Behaviour behave, int accept_window_ms = 1000)
      : behave_(std::move(behave)), accept_window_ms_(accept_window_ms) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one; getsockname below reads back which.
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening starts before the constructor returns, so a client can connect at once, even if
    // the thread has not reached accept yet.
    listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor body, when all members are initialised, including request_ and
    // accepted_, which are declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() { finish(); }

  int port() const { return port_; }
  // Waits for the connection to be done with; then request() and accepted() hold.
  void finish() {
    // The join comes before the close because serve() still uses the listening socket. It also
    // makes the thread's writes visible to the test. A second call, such as the one from the
    // destructor, finds nothing left to do.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
  }
  const std::string& request() const { return request_; }
  bool accepted() const { return accepted_; }

 private:
  void serve() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, accept_window_ms_) <= 0) return;  // nobody came
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    accepted_ = true;
    // The request is read before answering, since closing a socket with unread data can reset the
    // connection and cost the client its reply.
    read_request(client);
    // An empty behaviour closes the connection without an answer.
    if (behave_) behave_(client);
    close(client);
  }

  void read_request(int client) {
    auto start = Clock::now();
    char buf[4096];
    // Gives up after about two seconds, so a client that sends an incomplete request cannot hang
    // the test in finish().
    while (elapsed_ms(start) < 2000) {
      auto end = request_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        auto cl = request_.find("Content-Length: ");
        // The position must lie before the blank line, so the same words inside a body are not
        // taken for the header. The 16 skips "Content-Length: ", and stoul stops at the CR.
        if (cl != std::string::npos && cl < end) length = std::stoul(request_.substr(cl + 16));
        // The 4 is the blank line's CR LF CR LF. With a body of "hello" the request is complete 9
        // bytes after the position in end.
        if (request_.size() >= end + 4 + length) return;
      }
      pollfd p{client, POLLIN, 0};
      // Waiting at most 100 ms at a time brings the loop back to its time limit even when nothing
      // arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      request_.append(buf, static_cast<size_t>(n));
    }
  }

  Behaviour behave_;
  int accept_window_ms_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
  bool accepted_ = false;
};

// Sends the whole text, ignoring a client that went away.
void send_text(int client, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test program.
    ssize_t n = send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Blocks until the client closes its end (or a safety limit passes).
void wait_for_client_close(int client) {
  auto start = Clock::now();
  char buf[256];
  while (elapsed_ms(start) < 3000) {
    pollfd p{client, POLLIN, 0};
    // A quiet client is the expected case here, so an empty poll just leads to the next look at
    // the limit.
    if (poll(&p, 1, 50) <= 0) continue;
    if (recv(client, buf, sizeof buf, 0) <= 0) return;
  }
}

OneShotServer::Behaviour answer(std::string text) {
  // The text is captured by value because the behaviour runs on the server thread after answer()
  // has returned.
  return [text](int client) { send_text(client, text); };
}

}  // namespace

TEST(RawHttpParse, RepliesTable) {
  struct Case {
    const char* label;
    std::string received;
    int status;
    bool ok;
    std::string error;
    std::string body;
  };
  // The 27 bytes in the cut-off row are 15 for the status line, 2 for CR LF and 10 for
  // "Content-Ty". The rows with a complete head show that any positive status counts as ok, while
  // a missing or zero one is an error.
  const Case cases[] = {
      {"404 with headers", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\n", 404, true,
       "", ""},
      {"500 counts as a reply", "HTTP/1.1 500 Internal Server Error\r\n\r\noops", 500, true, "",
       "oops"},
      {"nothing arrived", "", 0, false,
       "sent, but no reply within 250 ms or the connection was closed", ""},
      {"head cut off", "HTTP/1.1 200 OK\r\nContent-Ty", 0, false,
       "sent, but the reply was incomplete (27 bytes)", ""},
      {"fewer than four bytes", "HTT", 0, false, "sent, but the reply was incomplete (3 bytes)", ""},
      {"chunked body kept as sent",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, true, "",
       "5\r\nhello\r\n0\r\n\r\n"},
      {"body not checked against Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, true, "", "abc"},
      {"status read like atoi", "HTTP/1.1 200OK\r\n\r\n", 200, true, "", ""},
      {"line feeds without CR", "HTTP/1.1 204 No Content\nX-A: b\r\n\r\n", 204, true, "", ""},
      {"status line without blank", "HTTP/1.1\r\nA: b\r\n\r\n", 0, false,
       "sent, but the reply has no status code", ""},
      {"status zero", "HTTP/1.1 0 Nothing\r\n\r\n", 0, false,
       "sent, but the reply has no status code", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The 250 appears only in the text for the row where nothing arrived; the parser itself does
    // not wait.
    RawHttpReply r = raw_http_parse_reply(c.received, 250);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(RawHttpParse, HeaderLines) {
  RawHttpReply r = raw_http_parse_reply(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type:   text/plain\r\n"
      "SID: uuid:first\r\n"
      "SID: uuid:second\r\n"
      "content-length: 0\r\n"
      "X-Blank:   \r\n"
      "X-Colon: a: b\r\n"
      "no colon here\r\n"
      "\r\n",
      250);
  ASSERT_TRUE(r.ok);
  // Comparing the whole map also proves that the status line and the line without a colon add no
  // entry. Leading blanks are stripped from Content-Type but kept in X-Blank, which has nothing
  // else, and "content-length" keeps its lower case.
  std::map<std::string, std::string> expected = {
      {"Content-Type", "text/plain"}, {"SID", "uuid:second"}, {"content-length", "0"},
      {"X-Blank", "   "},             {"X-Colon", "a: b"},
  };
  EXPECT_EQ(r.headers, expected);
}

TEST(RawHttpRequest, TextHasHostPortHeadersInOrderAndLength) {
  // Content-Length is sent even for a GET without a body, and the port is written even when it is
  // 80.
  EXPECT_EQ(raw_http_request_text("192.168.1.5", 80, "GET", "/media/0123456789abcdef/path", {}, ""),
            "GET /media/0123456789abcdef/path HTTP/1.1\r\n"
            "Host: 192.168.1.5:80\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // The headers are passed as SID, NT, Content-Type but come out sorted by name, since the map
  // orders them. The length of 4 counts the bytes of "<e/>".
  EXPECT_EQ(raw_http_request_text("h", 8301, "NOTIFY", "/cb?x=1",
                                  {{"SID", "uuid:1"}, {"NT", "upnp:event"}, {"Content-Type", "text/xml"}},
                                  "<e/>"),
            "NOTIFY /cb?x=1 HTTP/1.1\r\n"
            "Host: h:8301\r\n"
            "Content-Type: text/xml\r\n"
            "NT: upnp:event\r\n"
            "SID: uuid:1\r\n"
            "Content-Length: 4\r\n"
            "Connection: close\r\n\r\n"
            "<e/>");
}

TEST(RawHttp, StatusHeadersAndBodyFromALocalServer) {
  OneShotServer server(answer(
      "HTTP/1.1 200 OK\r\nContent-Type:   text/plain\r\nSID: a\r\nSID: b\r\n\r\nfile:///music/a.flac"));
  RawHttpReply r = http_request_raw("127.0.0.1", server.port(), "NOTIFY", "/cb/1?x=y",
                                    {{"SID", "uuid:1"}, {"NT", "upnp:event"}}, "hello", 2000);
  // Joins the server thread, so that request() below is complete and read without a race.
  server.finish();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "file:///music/a.flac");
  EXPECT_EQ(r.headers.at("Content-Type"), "text/plain");
  // The server sent SID twice, and the later value replaced the earlier one.
  EXPECT_EQ(r.headers.at("SID"), "b");
  EXPECT_EQ(server.request(),
            "NOTIFY /cb/1?x=y HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
            "NT: upnp:event\r\n"
            "SID: uuid:1\r\n"
            "Content-Length: 5\r\n"
            "Connection: close\r\n\r\n"
            "hello");
}

TEST(RawHttp, NotFoundIsAReply) {
  OneShotServer server(answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  RawHttpReply r = http_request_raw("127.0.0.1", server.port(), "GET", "/media/x/path", {}, "", 2000);
  // An error status is still an answer: ok says that a status was read, not that the request
  // succeeded.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error, "");
  server.finish();
  EXPECT_NE(server.request().find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(RawHttp, ChunkedAnswerIsNotDecoded) {
  OneShotServer server(
      answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"));
  RawHttpReply r = http_request_raw("127.0.0.1", server.port(), "GET", "/", {}, "", 2000);
  EXPECT_TRUE(r.ok);
  // The chunk sizes and the closing zero chunk stay in the body, so a caller sees the raw framing.
  EXPECT_EQ(r.body, "4\r\nabcd\r\n0\r\n\r\n");
}

TEST(RawHttp, PeerClosesWithoutAnswer) {
  // With no behaviour the server reads the request and closes, so the client receives an end of
  // stream and no bytes. The error text is the same as for a time-out.
  OneShotServer server(nullptr);
  RawHttpReply r = http_request_raw("127.0.0.1", server.port(), "GET", "/", {}, "", 250);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "sent, but no reply within 250 ms or the connection was closed");
}

TEST(RawHttp, PeerSendsPartOfTheHeadAndCloses) {
  OneShotServer server(answer("HTTP/1.1 200 OK\r\nContent-Ty"));
  RawHttpReply r = http_request_raw("127.0.0.1", server.port(), "GET", "/", {}, "", 2000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "sent, but the reply was incomplete (27 bytes)");
}

TEST(RawHttp, ConnectFailureCarriesTheConnectText) {
  int port = 0;
  {
    // An accept window of 0 lets the server thread finish at once. Leaving the block then closes
    // the listener, which frees a port number the system had just handed out.
    OneShotServer server(nullptr, 0);
    port = server.port();
  }  // nothing listens there any more
  RawHttpReply r = http_request_raw("127.0.0.1", port, "GET", "/", {}, "", 500);
  EXPECT_FALSE(r.ok);
  // Shows that the reason from the socket layer is passed on instead of the general "could not
  // connect".
  EXPECT_EQ(r.error, "connection refused");
}

TEST(RawHttp, PortOutsideSixteenBitsIsRefused) {
  // The values lie on both sides of the valid range, with 0 and 65536 directly next to it. No
  // server is needed because the check comes before the connection.
  for (int port : {0, -1, 65536, 70000}) {
    RawHttpReply r = http_request_raw("127.0.0.1", port, "GET", "/", {}, "", 250);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "invalid port " + std::to_string(port));
  }
}

TEST(RawHttp, ServerThatNeverAnswersIsBoundedByTheTimeOut) {
  OneShotServer server(wait_for_client_close);
  auto start = Clock::now();
  RawHttpReply r = http_request_raw("127.0.0.1", server.port(), "GET", "/", {}, "", 200);
  long took = elapsed_ms(start);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "sent, but no reply within 200 ms or the connection was closed");
  // The lower bound shows that the client really waited; it sits below 200 to leave some slack.
  // The upper bound is under the 3000 ms after which the server would give up by itself.
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 2000);
}

TEST(RawHttp, TricklingServerIsBoundedAsAWhole) {
  // One byte every 20 ms keeps every single receive short; only a bound on the
  // whole exchange ends this.
  OneShotServer server([](int client) {
    // The blank line that ends the head is never sent, so the result must be an incomplete reply
    // however many bytes arrive.
    send_text(client, "HTTP/1.1 200 OK\r\n");
    auto start = Clock::now();
    while (elapsed_ms(start) < 3000) {
      if (send(client, "X", 1, MSG_NOSIGNAL) <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto start = Clock::now();
  RawHttpReply r = http_request_raw("127.0.0.1", server.port(), "GET", "/", {}, "", 300);
  long took = elapsed_ms(start);
  EXPECT_FALSE(r.ok);
  // Only the start of the text is compared, because the byte count in it depends on timing.
  EXPECT_EQ(r.error.rfind("sent, but the reply was incomplete (", 0), 0u) << r.error;
  EXPECT_LT(took, 2000);
}

TEST(RawHttp, FullAnswerFromAServerThatKeepsTheConnectionIsTaken) {
  OneShotServer server([](int client) {
    send_text(client, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    wait_for_client_close(client);
  });
  // The client does not use Content-Length to stop reading, so this call lasts until its 200 ms
  // are over and then parses the complete reply it already holds.
  RawHttpReply r = http_request_raw("127.0.0.1", server.port(), "GET", "/", {}, "", 200);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "ok");
}

TEST(RawHttp, ReplyUpToTheLimitIsKeptOneByteMoreIsRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  for (size_t extra : {size_t{0}, size_t{1}, size_t{1024 * 1024}}) {
    SCOPED_TRACE(extra);
    // The head is 19 bytes, so with extra 0 the body has 1048557 and the reply is exactly 1048576
    // bytes. An extra of 1 is the smallest reply that must be refused; the last case is about
    // twice the limit.
    std::string reply = head + std::string(raw_http_reply_limit - head.size() + extra, 'b');
    OneShotServer server(answer(reply));
    // In the refused cases the client closes while the server may still be sending, which
    // send_text takes as its end.
    RawHttpReply r = http_request_raw("127.0.0.1", server.port(), "GET", "/", {}, "", 5000);
    if (extra == 0) {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.body.size(), raw_http_reply_limit - head.size());
    } else {
      EXPECT_FALSE(r.ok);
      // The refusal is a fresh reply, so neither the status nor the body already received shows up
      // in it.
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(r.error, "sent, but the reply was larger than 1048576 bytes");
    }
  }
}

TEST(RawHttp, LineBreaksInRequestPartsAreRefusedBeforeConnecting) {
  struct Case {
    const char* label;
    std::string method, path;
    std::map<std::string, std::string> headers;
    std::string error;
    // Declared last with a default, so that only the row testing the host has to name one.
    std::string host = "127.0.0.1";
  };
  const Case cases[] = {
      {"host", "GET", "/", {}, "refused: the host contains CR or LF", "127.0.0.1\r\nX: y"},
      {"path CR LF", "GET", "/x HTTP/1.1\r\nEvil: 1\r\n", {}, "refused: the path contains CR or LF"},
      {"path LF", "GET", "/x\n", {}, "refused: the path contains CR or LF"},
      {"header value", "NOTIFY", "/", {{"SID", "uuid:1\r\nX: y"}},
       "refused: the value of header SID contains CR or LF"},
      {"header value CR only", "NOTIFY", "/", {{"SEQ", "1\r"}},
       "refused: the value of header SEQ contains CR or LF"},
      {"header name", "NOTIFY", "/", {{"X\r\nY", "1"}}, "refused: a header name contains CR or LF"},
      {"method", "GET /\r\n", "/", {}, "refused: the method contains CR or LF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A client that connected would already sit in the accept queue when the
    // call returns, so a short accept window is enough to see it.
    OneShotServer server(nullptr, 50);
    RawHttpReply r = http_request_raw(c.host, server.port(), c.method, c.path, c.headers, "", 500);
    // Waits out the accept window; before that, accepted() could be false merely because the
    // thread had not looked yet.
    server.finish();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(server.accepted());
  }
}
