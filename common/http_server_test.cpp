#include "common/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/low_priority_queue.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kBodyMax = 1000;

std::string resource() {
  std::string r;
  for (int i = 0; i < 4000; ++i) r += static_cast<char>('a' + i % 26);
  return r;
}

// A bounded server on a free loopback port with two workers: a resource of
// 4000 bytes on GET /r, and POST /echo answering the size of its body.
class TestServer {
 public:
  explicit TestServer(httpserver::ServerLimits limits = {}) {
    httpserver::PoolSizes sizes;
    sizes.base_workers = 2;
    sizes.max_workers = 2;
    server_.new_task_queue = [sizes] { return new httpserver::LowPriorityQueue(sizes); };
    server_.set_limits(limits);
    server_.set_payload_max_length(kBodyMax);
    server_.set_read_timeout(2, 0);
    server_.Get("/r",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(resource(), "text/plain"); });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("size=" + std::to_string(req.body.size()), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  httpserver::BoundedServer& server() { return server_; }

 private:
  httpserver::BoundedServer server_;
  int port_ = 0;
  std::thread thread_;
};

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Everything the server sends until it closes, or until the time is up.
std::string read_all(int fd, std::chrono::milliseconds limit = 3000ms) {
  std::string out;
  const auto until = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

std::string exchange(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  send_text(fd, request);
  std::string answer = read_all(fd);
  close(fd);
  return answer;
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string chunked(const std::string& body, size_t chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    std::string part = body.substr(at, chunk);
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string ranges(size_t n, const std::string& each) {
  std::string out = "bytes=";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + each;
  return out;
}

TEST(HttpServer, HostileHeadsAndBodies) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;  // the first answer's status line starts with this
    size_t answers;      // status lines in all that came back
    std::string body_has;
  };
  const std::string close = "Connection: close\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::string get = "GET /r HTTP/1.1\r\nHost: x\r\n";
  const std::string multi_range = "bytes=0-9,100-109";
  const std::vector<Case> cases = {
      {"chunked body within the limit",
       post + close + "Transfer-Encoding: chunked\r\n\r\n" + chunked(std::string(900, 'x'), 100), "HTTP/1.1 200", 1,
       "size=900"},
      {"chunked body over the limit",
       post + close + "Transfer-Encoding: chunked\r\n\r\n" + chunked(std::string(200000, 'x'), 4000), "HTTP/1.1 413", 1,
       ""},
      {"chunked body over the limit in tiny chunks",
       post + close + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunked(std::string(5000, 'x'), 1), "HTTP/1.1 413", 1, ""},
      {"length over the limit", post + close + "Content-Length: 300000000\r\n\r\n" + std::string(5000, 'x'),
       "HTTP/1.1 413", 1, ""},
      {"two lengths that differ", post + close + "Content-Length: 3\r\nContent-Length: 30\r\n\r\nabc", "HTTP/1.1 400",
       1, ""},
      {"a coding other than chunked",
       post + close + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked("GET /r HTTP/1.1\r\n\r\n", 8),
       "HTTP/1.1 400", 1, ""},
      {"post without length or chunks has no body", post + close + "\r\n", "HTTP/1.1 200", 1, "size=0"},
      {"head beyond its limit", get + "X-Pad: " + std::string(20000, 'p') + "\r\n\r\n", "HTTP/1.1 431", 1, ""},
      {"a body on a GET is never read as the next request",
       get + "Content-Length: 40\r\n\r\nGET /r HTTP/1.1\r\nHost: x\r\n\r\n............", "HTTP/1.1 200", 1, ""},
      {"two pipelined requests get two answers", get + "\r\n" + get + close + "\r\n", "HTTP/1.1 200", 2, ""},
      {"two ranges apart are answered in parts", get + close + "Range: " + multi_range + "\r\n\r\n", "HTTP/1.1 206", 1,
       "Content-Range: bytes 100-109/4000"},
      {"17 ranges get the whole body", get + close + "Range: " + ranges(17, "0-0") + "\r\n\r\n", "HTTP/1.1 200", 1,
       resource()},
      {"overlapping ranges get the whole body", get + close + "Range: bytes=0-99,50-149\r\n\r\n", "HTTP/1.1 200", 1,
       resource()},
      {"1500 open ranges get the whole body", get + close + "Range: " + ranges(1500, "0-") + "\r\n\r\n", "HTTP/1.1 200",
       1, resource()},
      {"suffix and open ranges together get the whole body", get + close + "Range: bytes=-10,3990-\r\n\r\n",
       "HTTP/1.1 200", 1, resource()},
  };
  TestServer server;
  for (const Case& c : cases) {
    std::string answer = exchange(server.port(), c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << "\n" << answer.substr(0, 300);
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), c.answers) << c.name;
    if (!c.body_has.empty()) {
      EXPECT_NE(answer.find(c.body_has), std::string::npos) << c.name;
    }
    // Never more than the resource and its head per answer, whatever the ranges asked.
    EXPECT_LT(answer.size(), c.answers * (resource().size() + 600)) << c.name;
  }
}

TEST(HttpServer, IdleAndTricklingConnectionsLeaveTheWorkersFree) {
  httpserver::ServerLimits limits;
  limits.head_deadline = 1500ms;
  TestServer server(limits);
  // Far more connections than the two workers: idle ones and ones that send
  // a header line now and then.
  std::vector<int> idle, trickling;
  for (int i = 0; i < 20; ++i) idle.push_back(connect_to(server.port()));
  for (int i = 0; i < 20; ++i) {
    int fd = connect_to(server.port());
    send_text(fd, "GET /r HTTP/1.1\r\nHost: x\r\n");
    trickling.push_back(fd);
  }
  // And ones whose head is whole but whose small body trickles.
  std::vector<int> slow_bodies;
  for (int i = 0; i < 20; ++i) {
    int fd = connect_to(server.port());
    send_text(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\nsome");
    slow_bodies.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  for (int fd : trickling) send_text(fd, "X-More: 1\r\n");
  for (int fd : slow_bodies) send_text(fd, "more");

  const auto start = Clock::now();
  std::string answer = exchange(server.port(), "GET /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto took = Clock::now() - start;
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_LT(took, 1000ms);  // well before any of the others is closed

  // The whole head has a deadline: a trickle of header lines does not extend it.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(400ms);
    for (int fd : trickling) send_text(fd, "X-More: 1\r\n");
  }
  for (int fd : trickling) {
    std::string rest = read_all(fd, 1500ms);
    EXPECT_EQ(rest.rfind("HTTP/1.1 408", 0), 0u) << rest;
    close(fd);
  }
  for (int fd : slow_bodies) {
    std::string rest = read_all(fd, 1500ms);
    EXPECT_EQ(rest.rfind("HTTP/1.1 408", 0), 0u) << rest;
    close(fd);
  }
  for (int fd : idle) {
    EXPECT_TRUE(closed_by_peer(fd, 1500ms));
    close(fd);
  }
}

TEST(HttpServer, NewConnectionsPushOutTheLongestWaiting) {
  httpserver::ServerLimits limits;
  limits.connections_max = 8;
  TestServer server(limits);
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(connect_to(server.port()));
    std::this_thread::sleep_for(5ms);
  }
  std::string answer = exchange(server.port(), "GET /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(closed_by_peer(idle.front(), 1000ms));  // the first to come waited longest
  EXPECT_LE(server.server().open_connections(), 8u);
  for (int fd : idle) close(fd);
}

TEST(HttpServer, KeptAliveConnectionsServeSeveralRequests) {
  TestServer server;
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (int i = 0; i < 12; ++i) {
    auto res = client.Post("/echo", std::string(static_cast<size_t>(i * 10), 'b'), "text/plain");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, "size=" + std::to_string(i * 10));
  }
}

TEST(HttpServer, RequestsSentInTinyPiecesAreServedOnceWhole) {
  TestServer server;
  const std::string requests[] = {
      "GET /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "POST /echo HTTP/1.1\r\nConnection: close\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'l'),
      "POST /echo HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(std::string(100, 'c'), 7),
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1a;x=y\r\n" + std::string(26, 'd') +
          "\r\n0\r\nX-Sum: " + std::string(30, '1') + "\r\nX-More: 2\r\n\r\n",
  };
  for (const std::string& request : requests) {
    int fd = connect_to(server.port());
    for (size_t at = 0; at < request.size(); at += 3) {
      send_text(fd, request.substr(at, 3));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    std::string answer = read_all(fd);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << request.substr(0, 40) << "\n" << answer.substr(0, 200);
  }
}

// The end of a chunked body may lie far before the end of what one receive
// brought: a pipelined request or a trailer after it.
TEST(HttpServer, ChunkedBodiesWithMoreBytesBehindThemAreServed) {
  TestServer server;
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* body_size;
  } cases[] = {
      {"pipelined request", post + chunked(std::string(20, 'c'), 8) + next, "size=20"},
      {"short trailer", post + "5\r\nhello\r\n0\r\nX-A: b\r\n\r\n", "size=5"},
      {"long trailer", post + "5;ext=1\r\nhello\r\n0\r\nX-Checksum: " + std::string(40, 'f') + "\r\nX-B: 0\r\n\r\n",
       "size=5"},
      {"trailer and pipelined request", post + "A\r\n0123456789\r\n0\r\nX-Checksum: " + std::string(40, '0') +
                                            "\r\n\r\n" + next,
       "size=10"},
  };
  for (const Case& c : cases) {
    int fd = connect_to(server.port());
    send_text(fd, c.request);  // one send: one segment on loopback
    const std::string answer = read_all(fd, 4000ms);  // the head deadline (5 s) would end it later
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.name << "\n" << answer;
    EXPECT_NE(answer.find(c.body_size), std::string::npos) << c.name << "\n" << answer;
    // The body's end is not known before the chunks are read, and the
    // library may read past it: the connection closes after the answer, and
    // says so.
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name << "\n" << answer;
  }
}

TEST(HttpServer, AnAnswerMayOutlastTheRequestDeadline) {
  httpserver::ServerLimits limits;
  limits.request_deadline = 200ms;
  TestServer server(limits);
  // A long answer written bit by bit, as a media file is streamed.
  server.server().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(10 * 1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(60ms);
      const std::string piece(1000, static_cast<char>('0' + offset / 1000));
      return sink.write(piece.data(), piece.size());
    });
  });
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 10000u);
}

// A connection that asks and reads nothing, with a small receive buffer.
int stalled_get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return fd;
}

TEST(HttpServer, AnswersNotReadInTimeGiveTheirWorkerBack) {
  httpserver::ServerLimits limits;
  limits.answer_deadline = 300ms;
  TestServer server(limits);
  server.server().set_write_timeout(60, 0);  // the per-write wait alone would hold the workers
  const std::string big(16 << 20, 'b');
  std::atomic<int> answered{0};
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    httpserver::after_answer([&] { answered.fetch_add(1); });
    res.set_content(big, "application/octet-stream");
  });
  // A stream lifts the bound of the whole answer for itself.
  server.server().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    httpserver::answer_write_bounds(5s, 0ms);
    res.set_content_provider(6 * 1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(100ms);
      const std::string piece(1000, static_cast<char>('0' + offset / 1000));
      return sink.write(piece.data(), piece.size());
    });
  });
  // Both workers are taken by clients that read nothing.
  const int a = stalled_get(server.port(), "/big");
  const int b = stalled_get(server.port(), "/big");
  const std::string answer = exchange(server.port(), "GET /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  for (int i = 0; i < 300 && answered.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered.load(), 2);  // the hook runs for an answer given up on too
  close(a);
  close(b);

  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), 6000u);
}

TEST(HttpServer, RequestLineRoutes) {
  struct Case {
    const char* head;
    bool ok;
    const char* method;
    const char* path;
  } cases[] = {
      {"GET /media/0123.flac HTTP/1.1\r\nHost: x\r\n\r\n", true, "GET", "/media/0123.flac"},
      {"HEAD /art/1.jpg?size=2 HTTP/1.1\r\n\r\n", true, "HEAD", "/art/1.jpg"},
      {"GET /%6Dedia/%61 HTTP/1.1\r\n\r\n", true, "GET", "/media/a"},
      {"GET /%u006Dedia/x HTTP/1.1\r\n\r\n", true, "GET", "/media/x"},
      {"GET /a%2 HTTP/1.1\r\n\r\n", true, "GET", "/a%2"},
      {"GET /a+b%zz HTTP/1.1\r\n\r\n", true, "GET", "/a+b%zz"},
      {"GET /plugins/x/%3Fq?x=%2F HTTP/1.1\r\n\r\n", true, "GET", "/plugins/x/?q"},
      {"GET /no-version\r\n\r\n", false, "", ""},
      {" /x HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET /x HTTP/1.1", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string method, path;
    EXPECT_EQ(httpserver::request_line_route(c.head, method, path), c.ok) << c.head;
    if (!c.ok) continue;
    EXPECT_EQ(method, c.method) << c.head;
    EXPECT_EQ(path, c.path) << c.head;
  }
}

// Requests that hold their worker for long run in their lane: with every
// worker of the task queue and of the lane held, the lane's next request is
// refused at once and the other routes are still served.
TEST(HttpServer, LanesKeepTheTaskQueuesWorkersForTheOtherRoutes) {
  httpserver::ServerLimits limits;
  limits.lanes.push_back({[](std::string_view, std::string_view path) { return path.substr(0, 6) == "/slow/"; },
                          httpserver::PoolSizes{1, 3, 1, 3000ms}});
  TestServer server(limits);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> holding{0};
  server.server().Get(R"(/slow/.*)", [&](const httplib::Request&, httplib::Response& res) {
    holding.fetch_add(1);
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, 60s, [&] { return release; });
    res.set_content("late", "text/plain");
  });
  std::vector<int> held;
  // Three on the lane's workers (one percent-encoded, the way a client may
  // try to reach the task queue instead), one in its queue.
  for (const char* path : {"/slow/a", "/%73low/b", "/slow/c", "/slow/d"}) held.push_back(stalled_get(server.port(), path));
  for (int i = 0; i < 1000 && holding.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(holding.load(), 3);
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) ADD_FAILURE() << read_all(fd, 100ms);
  }
  std::this_thread::sleep_for(50ms);
  const std::string refused = exchange(server.port(), "GET /slow/e HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused.substr(0, 100);
  EXPECT_NE(refused.find("Retry-After: 5\r\n"), std::string::npos);
  // Both workers of the task queue are free: two at once, and one that
  // arrives behind a slow request on a kept-alive connection.
  for (int i = 0; i < 2; ++i) {
    const std::string answer = exchange(server.port(), "GET /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 100);
  }
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (int fd : held) close(fd);
  // A pipelined pair crossing lanes: each request runs where it belongs
  // (asked again while the lane's workers are still finishing the held ones).
  std::string both;
  for (const auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    both = exchange(server.port(),
                    "GET /slow/f HTTP/1.1\r\nHost: x\r\n\r\nGET /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (both.rfind("HTTP/1.1 503 ", 0) != 0) break;
  }
  EXPECT_EQ(count_of(both, "HTTP/1.1 200 OK\r\n"), 2u) << both.substr(0, 300);
  EXPECT_NE(both.find("late"), std::string::npos);
}

// What a handler learns of its client while it works: that it went away,
// that another thread took the answer back, that it never read.
TEST(HttpServer, AHandlerWatchesItsClient) {
  TestServer server;
  server.server().set_write_timeout(60, 0);
  std::atomic<int> gone_seen{0};
  server.server().Get("/poll", [&](const httplib::Request&, httplib::Response& res) {
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until && !httpserver::client_gone()) std::this_thread::sleep_for(20ms);
    if (httpserver::client_gone()) gone_seen.fetch_add(1);
    res.set_content("over", "text/plain");
  });
  std::mutex m;
  std::shared_ptr<httpserver::AnswerWatch> watch;
  const std::string big(32 << 20, 'w');
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(m);
    watch = httpserver::current_answer();
    res.set_content(big, "application/octet-stream");
  });
  server.server().Get("/first", [&](const httplib::Request&, httplib::Response& res) {
    httpserver::answer_first_read_bound(300ms, 512 * 1024);
    res.set_content(big, "application/octet-stream");
  });
  EXPECT_FALSE(httpserver::client_gone()) << "outside a handler";
  EXPECT_EQ(httpserver::current_answer(), nullptr);

  // A client that asks and goes: the handler sees it (bytes it sent before
  // going are no reason to keep waiting).
  for (const char* extra : {"", "GET /r HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    const int fd = connect_to(server.port());
    send_text(fd, std::string("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n") + extra);
    std::this_thread::sleep_for(100ms);
    const int before = gone_seen.load();
    close(fd);
    for (int i = 0; i < 3000 && gone_seen.load() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gone_seen.load(), before + 1) << extra;
  }

  // Taken back from another thread: the blocked answer ends at once.
  const int stalled = stalled_get(server.port(), "/big");
  std::shared_ptr<httpserver::AnswerWatch> w;
  for (int i = 0; i < 1000 && !w; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> lock(m);
    w = watch;
  }
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->client_gone());
  EXPECT_TRUE(w->client_reading()) << "no first-read bound: reading";
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(Clock::now() - w->last_progress(), 150ms) << "the stalled client takes nothing";
  w->take_back();
  std::string rest = read_all(stalled, 20000ms);
  EXPECT_LT(rest.size(), big.size());
  close(stalled);
  // Once the request is over the watch reaches nothing.
  for (int i = 0; i < 1000 && !w->client_gone(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(w->client_gone());
  w->take_back();

  // Under a first-read bound a client that never reads loses its answer
  // soon; one that reads its first bytes and then pauses longer than the
  // bound keeps it.
  const int never = stalled_get(server.port(), "/first");
  std::this_thread::sleep_for(3s);
  const std::string cut = read_all(never, 30000ms);
  EXPECT_LT(cut.size(), big.size()) << "never read: closed";
  close(never);
  const int reader = connect_to(server.port());
  send_text(reader, "GET /first HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[65536];
  bool paused = false;
  for (;;) {
    pollfd p{reader, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = recv(reader, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (!paused && got.size() > 2 * 1024 * 1024) {
      paused = true;
      std::this_thread::sleep_for(1500ms);
    }
  }
  close(reader);
  EXPECT_GT(got.size(), big.size()) << "read, paused and read on: whole";
}

// A request line longer than the library takes is answered 414 and closed
// at once, whatever the client's keep-alive wish.
TEST(HttpServer, ARequestLineTooLongIsRefusedAndClosedAtOnce) {
  TestServer server;
  server.server().set_keep_alive_timeout(60);
  const std::string path = "/r?" + std::string(CPPHTTPLIB_REQUEST_URI_MAX_LENGTH, 'p');
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    const int fd = connect_to(server.port());
    send_text(fd, "GET " + path + " " + version + "\r\nHost: x\r\n\r\n");
    const std::string answer = read_all(fd, 30000ms);
    close(fd);
    EXPECT_EQ(answer, "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") << version;
  }
  // Sent in pieces, and as the second request of a connection.
  const int fd = connect_to(server.port());
  send_text(fd, "GET /r HTTP/1.1\r\nHost: x\r\n\r\nGET " + path.substr(0, 5000));
  std::this_thread::sleep_for(100ms);
  send_text(fd, path.substr(5000) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string both = read_all(fd, 30000ms);
  close(fd);
  EXPECT_EQ(both.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(both.find("HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 100),
            std::string::npos)
      << both.substr(0, 200);
  // The longest line the library takes is still served.
  const std::string longest = "GET /r?" + std::string(CPPHTTPLIB_REQUEST_URI_MAX_LENGTH - 18, 'q') + " HTTP/1.1\r\n";
  ASSERT_EQ(longest.size(), static_cast<size_t>(CPPHTTPLIB_REQUEST_URI_MAX_LENGTH));
  const std::string ok = exchange(server.port(), longest + "Host: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok.substr(0, 100);
}

TEST(HttpServer, RangesAnswerable) {
  using R = httplib::Ranges;
  EXPECT_TRUE(httpserver::ranges_answerable(R{}));
  EXPECT_TRUE(httpserver::ranges_answerable(R{{0, -1}}));
  EXPECT_TRUE(httpserver::ranges_answerable(R{{-1, 10}}));
  EXPECT_TRUE(httpserver::ranges_answerable(R{{20, 29}, {0, 9}}));
  EXPECT_FALSE(httpserver::ranges_answerable(R{{0, 9}, {9, 20}}));
  EXPECT_FALSE(httpserver::ranges_answerable(R{{0, 9}, {20, -1}}));
  EXPECT_FALSE(httpserver::ranges_answerable(R{{0, 9}, {-1, 5}}));
  R many;
  for (ssize_t i = 0; i < 17; ++i) many.emplace_back(i * 10, i * 10 + 1);
  EXPECT_FALSE(httpserver::ranges_answerable(many));
  many.pop_back();
  EXPECT_TRUE(httpserver::ranges_answerable(many));
}

// What one receive brings once the socket is readable.
std::string one_receive(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
  std::string buf(256 * 1024, '\0');
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

TEST(HttpServer, AnAnswerLeavesWithItsHeadInOneSend) {
  TestServer server;
  server.server().Get("/provided", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(3000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) std::this_thread::sleep_for(100ms);  // the head waits for it
      const std::string piece(1000, static_cast<char>('0' + offset / 1000));
      return sink.write(piece.data(), piece.size());
    });
  });
  // A small answer, kept alive: head and body come in one segment, and the
  // next request on the connection is served the same way.
  int fd = connect_to(server.port());
  for (int round = 0; round < 3; ++round) {
    send_text(fd, "GET /r HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = one_receive(fd, 3000ms);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, resource().size()) << round;
  }
  close(fd);
  // A head without body (HEAD) and an answer written piece by piece still go out whole.
  const std::string head = exchange(server.port(), "HEAD /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << head;
  fd = connect_to(server.port());
  send_text(fd, "GET /provided HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string first = one_receive(fd, 3000ms);
  EXPECT_NE(first.find("\r\n\r\n" + std::string(1000, '0')), std::string::npos) << first.substr(0, 200);
  const std::string provided = first + read_all(fd);
  close(fd);
  EXPECT_EQ(provided.size() - provided.find("\r\n\r\n") - 4, 3000u) << provided.substr(0, 200);
  EXPECT_NE(provided.find(std::string(1000, '2')), std::string::npos);
}

TEST(HttpServer, AChunkedAnswersHeadIsNotHeldForItsFirstChunk) {
  TestServer server;
  std::atomic<bool> head_seen{false};
  // An event stream: its first chunk waits until the client has the head.
  server.server().Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 300 && !head_seen.load(); ++i) std::this_thread::sleep_for(10ms);
      const std::string event = head_seen.load() ? "data: after\n\n" : "data: late\n\n";
      sink.write(event.data(), event.size());
      sink.done();
      return true;
    });
  });
  int fd = connect_to(server.port());
  send_text(fd, "GET /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string first = one_receive(fd, 2000ms);
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  head_seen.store(true);
  const std::string rest = first + read_all(fd);
  close(fd);
  EXPECT_NE(rest.find("data: after"), std::string::npos) << rest;
}

TEST(HttpServer, HeadEndAndBodyFrame) {
  EXPECT_EQ(httpserver::request_head_end("GET / HTTP/1.1\r\nA: b\r\n"), 0u);
  EXPECT_EQ(httpserver::request_head_end("GET / HTTP/1.1\r\n\r\nrest"), 18u);
  EXPECT_EQ(httpserver::request_head_end("GET / HTTP/1.1\nA: b\n\r\n"), 22u);
  EXPECT_EQ(httpserver::request_head_end("GET / HTTP/1.1\n\n"), 0u);  // the library wants CR LF there
  auto frame = httpserver::request_body_frame("POST / HTTP/1.1\r\ncontent-length:  12 \r\n\r\n");
  EXPECT_TRUE(frame.valid && frame.has_length && !frame.chunked);
  EXPECT_EQ(frame.length, 12u);
  frame = httpserver::request_body_frame("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n");
  EXPECT_TRUE(frame.chunked);
  frame = httpserver::request_body_frame("POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n");
  EXPECT_FALSE(frame.valid);
}

}  // namespace
