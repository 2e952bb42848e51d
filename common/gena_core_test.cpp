// The GENA core both devices share: callback checks under each program's
// scheme rule, the table's bounds and sweeps, SEQ across its wrap, counted
// delivery failures, and one event-port request served end to end.

#include "common/gena_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/net.h"
#include "platform/tcp_socket.h"

namespace {

// The core reads time through test_clock, so a test passes a whole subscription lifetime by adding
// to g_now instead of waiting. It is atomic because the core may read the clock on its delivery
// thread while a test moves it.
std::atomic<int64_t> g_now{1700000000};
int64_t test_clock() { return g_now.load(); }

std::mutex g_log_lock;
std::vector<std::string> g_log;  // guarded by g_log_lock
// Takes the lock because a line can come from the delivery thread while a test is counting. The
// line is kept as "[channel] message", so a searched piece may lie in either part.
void capture(int, const std::string& channel, const std::string& message) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  g_log.push_back("[" + channel + "] " + message);
}
// Counts lines, not occurrences: a line that holds the piece twice adds one.
size_t logged(const std::string& piece) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  size_t n = 0;
  for (const std::string& line : g_log) n += line.find(piece) != std::string::npos;
  return n;
}

const GenaPeer kLoopback{"127.0.0.1", GenaSubnet{0x7F000001u, 0xFF000000u}};

GenaPeer loopback_peer(size_t i) {
  const std::string address = "127.0.1." + std::to_string(1 + i % 250);
  uint32_t a = 0;
  ipv4_parse(address, a);
  return GenaPeer{address, GenaSubnet{a, 0xFF000000u}};
}

// Every test works on the same core, so what one test leaves in the clock, the log or the table
// would show in the next. SetUp resets the first two and TearDown empties the table.
class GenaCoreTest : public testing::Test {
 protected:
  void SetUp() override {
    g_now = 1700000000;
    core.set_clock(test_clock);
    {
      // capture takes this same non-recursive mutex, so the scope releases it before the sink is
      // installed.
      std::lock_guard<std::mutex> hold(g_log_lock);
      g_log.clear();
    }
    log_set_sink(capture);
    log_configure(false, true);
  }
  void TearDown() override {
    core.clear();
    log_configure(false, false);
    log_set_sink(nullptr);
  }
  // Goes the way of a real SUBSCRIBE: the callback check first, then the table. An empty result
  // means that either of the two refused, and the tests read it as "refused". The returned SID is
  // also the key of the entry in the table.
  std::string subscribe(const std::string& callback, const GenaPeer& from = kLoopback) {
    GenaCallback cb;
    if (core.check_callback({{"callback", "<" + callback + ">"}}, from, cb) != 0) return "";
    Subscription sub;
    sub.callbackUrl = cb.url;
    sub.service = "Test";
    const std::string sid = "uuid:" + gena_new_sid();
    return core.add(sid, std::move(sub), from).status == 200 ? sid : "";
  }
  // One for the process like a program's own core: its delivery thread may
  // still finish a NOTIFY after a test.
  static GenaCore& shared() {
    // Allocated and never deleted, so no destructor runs at process exit while the delivery thread
    // is still using the core.
    static GenaCore& c = *new GenaCore(GenaCoreOptions{});
    return c;
  }
  GenaCore& core = shared();
};

// A loopback callback answering every NOTIFY; keeps each request's SEQ.
class Callback {
 public:
  // The thread starts in the constructor body rather than in an initialiser, because run() uses
  // lock_ and seqs_, which are declared after thread_ and so are built later.
  Callback() {
    // A port that was free when asked for can be taken before the listen, so another one is tried,
    // up to 20 times.
    for (int i = 0; i < 20 && listener_ < 0; ++i) {
      port_ = platform::loopback_free_port();
      listener_ = platform::tcp_listen(port_, 64, nullptr);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Callback() {
    platform::tcp_shutdown_write(listener_);
    stop_ = true;
    // Joined before the close, because run() keeps polling listener_ until it sees stop_. When
    // idle it sees it after at most one 50 ms wait.
    thread_.join();
    platform::tcp_close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cb"; }
  std::vector<std::string> seqs() {
    std::lock_guard<std::mutex> hold(lock_);
    return seqs_;
  }

 private:
  // Serves one connection at a time on one thread, so seqs_ holds the numbers in the order the
  // connections were accepted.
  void run() {
    while (!stop_) {
      if (!platform::tcp_wait_readable(listener_, 50)) continue;
      const int c = platform::tcp_accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      platform::tcp_receive_timeout_set(c, 2000);
      std::string request;
      char buf[4096];
      // Reads until the closing tag of the property set and does not look at Content-Length. The
      // tag is tested before each receive, since one more receive after a complete body could
      // block until the timeout.
      for (long n; request.find("</e:propertyset>") == std::string::npos &&
                   (n = platform::tcp_receive(c, buf, sizeof buf, nullptr)) > 0;)
        request.append(buf, static_cast<size_t>(n));
      const size_t at = request.find("SEQ: ");
      {
        std::lock_guard<std::mutex> hold(lock_);
        // The value starts 5 characters after the match and ends before the CR: with "SEQ: 12" at
        // 100 the CR is at 107, and 107 - 100 - 5 gives 2 characters. It is stored before the 200
        // goes out, so a sender that has its answer can rely on the number being in seqs().
        seqs_.push_back(at == std::string::npos ? "?" : request.substr(at + 5, request.find('\r', at) - at - 5));
      }
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      platform::tcp_send_all(c, ok.data(), ok.size());
      platform::tcp_close(c);
    }
  }
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;  // guards seqs_
  std::vector<std::string> seqs_;
};

// Ends with the tag that Callback::run waits for; a body without it would hold run() until its
// receive gave up.
const char kBody[] = "<e:propertyset></e:propertyset>";

TEST_F(GenaCoreTest, CallbackChecksUnderEachSchemeRule) {
  static GenaCore& renderer_like = *new GenaCore([] {
    GenaCoreOptions o;
    o.other_schemes_taken = true;
    return o;
  }());
  struct Case {
    const char* header;
    int strict;  // http:// only
    int lenient;  // other schemes taken, never contacted
  } cases[] = {
      {"<http://127.0.0.1:5000/cb>", 0, 0},
      {"<http://127.0.0.1/cb>", 0, 0},
      {"<https://127.0.0.1/cb>", 412, 0},
      {"<ftp://10.9.9.9/cb>", 412, 0},
      {"<http://10.9.9.9/cb>", 412, 412},  // neither the subscriber nor its network
      {"<http://example.com/cb>", 412, 412},
      {"<http://127.0.0.1:0/cb>", 412, 412},
      {"<http://127.0.0.1:65536/cb>", 412, 412},
      {"http://127.0.0.1/cb", 412, 412},
      {"<>", 412, 412},
      {"<http://127.0.0.1/c\tb>", 412, 412},
  };
  for (const Case& c : cases) {
    GenaCallback cb;
    EXPECT_EQ(core.check_callback({{"callback", c.header}}, kLoopback, cb), c.strict) << c.header;
    EXPECT_EQ(renderer_like.check_callback({{"callback", c.header}}, kLoopback, cb), c.lenient) << c.header;
  }
  GenaCallback cb;
  EXPECT_EQ(core.check_callback({}, kLoopback, cb), 412);
  ASSERT_EQ(core.check_callback({{"callback", "<http://127.0.0.1:81/a/b>"}}, kLoopback, cb), 0);
  EXPECT_EQ(cb.host, "127.0.0.1");
  EXPECT_EQ(cb.port, 81);
  EXPECT_EQ(cb.path, "/a/b");
  ASSERT_EQ(renderer_like.check_callback({{"callback", "<https://127.0.0.1/x>"}}, kLoopback, cb), 0);
  EXPECT_EQ(cb.url, "https://127.0.0.1/x");
  EXPECT_EQ(cb.host, "");
}

TEST_F(GenaCoreTest, RenewAndUnsubscribeAnswers) {
  const std::string sid = subscribe("http://127.0.0.1:9/");
  ASSERT_FALSE(sid.empty());
  // Moves the clock so that a renewal counted from now differs from one that kept the first
  // expiry: the new one must be 1700001000 plus kGenaTimeoutSec.
  g_now += 1000;
  GenaAnswer renewed = core.renew(sid);
  EXPECT_EQ(renewed.status, 200);
  EXPECT_EQ(renewed.headers["SID"], sid);
  EXPECT_EQ(renewed.headers["TIMEOUT"], "Second-1800");
  EXPECT_EQ(core.copy().at(sid).expiry, g_now + kGenaTimeoutSec);
  // An empty, a blank and a line-breaking SID are treated like any unknown one, and the refusal
  // carries no headers, so the given text is not echoed back.
  for (const char* unknown : {"uuid:nope", "", " ", "uuid:\r\n"}) {
    GenaAnswer a = core.renew(unknown);
    EXPECT_EQ(a.status, 412) << unknown;
    EXPECT_TRUE(a.headers.empty());
    EXPECT_EQ(core.unsubscribe({{"sid", unknown}}).status, 412) << unknown;
  }
  EXPECT_EQ(core.unsubscribe({}).status, 412);
  EXPECT_EQ(core.unsubscribe({{"sid", sid}}).status, 200);
  // The first UNSUBSCRIBE removed the entry, so repeating it or renewing afterwards meets an
  // unknown SID.
  EXPECT_EQ(core.unsubscribe({{"sid", sid}}).status, 412);
  EXPECT_EQ(core.renew(sid).status, 412);
}

// Refused SUBSCRIBEs cost the log one line a minute per address, whether the
// address holds its share or the whole table is taken.
TEST_F(GenaCoreTest, TableBoundsAndTheirLogLines) {
  const GenaPeer greedy = loopback_peer(0);
  for (size_t i = 0; i < kGenaSubscriptionsPerPeerMax; ++i)
    ASSERT_FALSE(subscribe("http://127.0.0.1:9/g" + std::to_string(i), greedy).empty());
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(subscribe("http://127.0.0.1:9/more", greedy).empty());
  EXPECT_EQ(logged("refused: it holds 32 subscriptions already"), 1u);

  // Fills the rest of the table without reaching any address's own share: i / 30 puts at most 30
  // entries on one address, below the 32 allowed. Index 32 goes to peer 2 and index 255 to peer 9,
  // so the greedy peer 0 is not used again.
  for (size_t i = kGenaSubscriptionsPerPeerMax; i < kGenaSubscriptionsMax; ++i)
    ASSERT_FALSE(subscribe("http://127.0.0.1:9/f" + std::to_string(i), loopback_peer(1 + i / 30)).empty()) << i;
  EXPECT_EQ(core.size(), kGenaSubscriptionsMax);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(subscribe("http://127.0.0.1:9/full").empty());
  EXPECT_EQ(logged("256 subscriptions are held and none has expired"), 1u);
  // 61 seconds take the clock past the one-minute limit on log lines, so the next refusal is
  // logged again.
  g_now += 61;
  EXPECT_TRUE(subscribe("http://127.0.0.1:9/full").empty());
  EXPECT_EQ(logged("256 subscriptions are held and none has expired"), 2u);

  // A subscription lasts through its expiry second; after it, it makes room.
  g_now = 1700000000 + kGenaTimeoutSec;
  EXPECT_TRUE(subscribe("http://127.0.0.1:9/late").empty());
  g_now += 1;
  EXPECT_FALSE(subscribe("http://127.0.0.1:9/late").empty());
  // All 256 old entries expired in the same second, yet the size is unchanged: add dropped just
  // one of them to make room for the new one.
  EXPECT_EQ(core.size(), kGenaSubscriptionsMax);
}

TEST_F(GenaCoreTest, TheProgramsOwnStepRunsBeforeTheBounds) {
  const GenaPeer from = loopback_peer(3);
  for (size_t i = 0; i < kGenaSubscriptionsPerPeerMax; ++i)
    ASSERT_FALSE(subscribe("http://127.0.0.1:9/s" + std::to_string(i), from).empty());
  // A step that drops one of the address's subscriptions frees its share.
  Subscription sub;
  sub.callbackUrl = "http://127.0.0.1:9/new";
  const GenaAnswer a = core.add("uuid:replacement", sub, from, [](std::map<std::string, Subscription>& table) {
    // Any entry will do, as all 32 belong to this address. With 31 left the new one fits; had the
    // bound been checked first, the answer would have been a refusal.
    table.erase(table.begin());
  });
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.at("SID"), "uuid:replacement");
  const Subscription kept = core.copy().at("uuid:replacement");
  // sub was passed without a subscriber or an expiry, so both values were filled in by add.
  EXPECT_EQ(kept.subscriber, from.address);
  EXPECT_EQ(kept.expiry, g_now + kGenaTimeoutSec);
}

TEST_F(GenaCoreTest, SweepsLeaveBusySendersAlone) {
  const std::string idle = subscribe("http://127.0.0.1:9/idle");
  const std::string busy = subscribe("http://127.0.0.1:9/busy");
  {
    // The table reference is used only while core.lock() is held, and the scope ends before the
    // core is called again. The flag is set by hand to stand for a delivery in progress.
    std::lock_guard<std::mutex> hold(core.lock());
    core.table_locked().at(busy).senderBusy = true;
  }
  g_now += kGenaTimeoutSec;
  EXPECT_EQ(core.prune_expired(), 0u);
  g_now += 1;
  // Both entries are past their expiry by now, but only the idle one goes; the busy one has to
  // stay for its sender.
  EXPECT_EQ(core.prune_expired(), 1u);
  EXPECT_EQ(core.copy().count(busy), 1u);
  EXPECT_EQ(core.copy().count(idle), 0u);
}

TEST_F(GenaCoreTest, SeqRisesInOrderAndSkipsZeroWhenItWraps) {
  Callback cp;
  const std::string sid = subscribe(cp.url());
  ASSERT_FALSE(sid.empty());
  core.queue_event(sid, kBody);
  // Waits until the first event is out, so the delivery thread is not using the old number while
  // the test overwrites seq.
  ASSERT_EQ(core.wait_drained(3000), 0u);
  {
    std::lock_guard<std::mutex> hold(core.lock());
    core.table_locked().at(sid).seq = UINT32_MAX - 1;
  }
  // Four events from 4294967294 on: that number, 4294967295, then 1 and 2. Zero is left out at the
  // wrap because it marks the initial event of a subscription. The next number is then 3.
  for (int i = 0; i < 4; ++i) core.queue_event(sid, kBody);
  ASSERT_EQ(core.wait_drained(3000), 0u);
  EXPECT_EQ(cp.seqs(), (std::vector<std::string>{"0", "4294967294", "4294967295", "1", "2"}));
  EXPECT_EQ(core.seq(sid).value_or(0), 3u);
}

TEST_F(GenaCoreTest, FailuresAreCountedWithOneLineEach) {
  // The port is free and nobody listens on it, so each connection attempt fails.
  const std::string url = "http://127.0.0.1:" + std::to_string(platform::loopback_free_port()) + "/gone";
  const std::string sid = subscribe(url);
  ASSERT_FALSE(sid.empty());
  for (int i = 0; i < 5; ++i) {
    core.queue_event(sid, kBody);
    // Waiting after each event makes it a failed delivery of its own, so five rounds must give
    // exactly five failures.
    ASSERT_EQ(core.wait_drained(3000), 0u);
  }
  EXPECT_EQ(core.copy().at(sid).failures, 5);
  // The number moves on even when a delivery fails, so a subscriber can notice the gap.
  EXPECT_EQ(core.seq(sid).value_or(0), 5u);
  EXPECT_EQ(logged("NOTIFY failed for SID=" + sid), 1u);
  // Expired and still unreachable: the next failure drops it.
  g_now += kGenaTimeoutSec + 1;
  // The entry is past its expiry but stays until this delivery fails too; 5 earlier failures and
  // this one make the 6 in the log line.
  core.queue_event(sid, kBody);
  ASSERT_EQ(core.wait_drained(3000), 0u);
  EXPECT_EQ(core.size(), 0u);
  EXPECT_EQ(logged("dropping expired, unreachable subscription SID=" + sid + " (6 NOTIFY(s) failed)"), 1u);
}

// One request through serve_connection over loopback: the reply arrives and
// the stream ends before the program's after-work runs.
TEST_F(GenaCoreTest, ServesOneRequestAndRefusesSmuggledLineBreaks) {
  // A CR inside a header line refuses SUBSCRIBE and UNSUBSCRIBE with 412 before any routing, while
  // a GET with the same flaw is still routed. reply_starts is compared with the whole reply.
  struct Case {
    std::string request;
    std::string reply_starts;
    bool routed;
  } cases[] = {
      {"SUBSCRIBE /ev HTTP/1.1\r\nCALLBACK: <http://127.0.0.1:9/>\r\n\r\n", "routed SUBSCRIBE", true},
      {"SUBSCRIBE /ev HTTP/1.1\r\nCALLBACK: <http://127.0.0.1:9/>\rX: y\r\n\r\n", "refused 412", false},
      {"UNSUBSCRIBE /ev HTTP/1.1\r\nSID: uuid:a\rb\r\n\r\n", "refused 412", false},
      {"GET /ev HTTP/1.1\r\nX: a\rb\r\n\r\n", "routed GET", true},
  };
  for (const Case& c : cases) {
    int port = 0, listener = -1;
    // The port is assigned inside the call so that the client below connects to the one that was
    // finally opened.
    for (int i = 0; i < 20 && listener < 0; ++i) listener = platform::tcp_listen(port = platform::loopback_free_port(), 4, nullptr);
    ASSERT_GE(listener, 0);
    platform::TcpAddress to;
    ASSERT_TRUE(platform::tcp_address_parse("127.0.0.1", port, &to));
    bool connected = false;
    const int client = platform::tcp_connect_start(to, &connected, nullptr);
    ASSERT_TRUE(connected || platform::tcp_wait_writable(client, 2000));
    std::string peer;
    // No second thread is needed: the connection waits in the listener's queue until this accept,
    // and the short request is sent before serve_connection starts to read.
    const int served = platform::tcp_accept(listener, &peer, nullptr);
    ASSERT_GE(served, 0);
    ASSERT_TRUE(platform::tcp_send_all(client, c.request.data(), c.request.size()));

    std::atomic<bool> routed{false}, after{false};
    std::string seen_subnet;
    core.serve_connection(
        served, peer,
        [&](const std::string& method, const std::string&, const GenaHeaders&, const GenaPeer& who) {
          routed = true;
          seen_subnet = who.subnet ? "yes" : "no";
          // The after-work captures a local by reference. It is checked right after
          // serve_connection returns, so it must have run by then.
          return GenaOutcome{"routed " + method, [&] { after = true; }};
        },
        [](int status) { return "refused " + std::to_string(status); });
    EXPECT_EQ(routed.load(), c.routed) << c.request;
    EXPECT_EQ(after.load(), c.routed);
    if (c.routed) {
      EXPECT_EQ(seen_subnet, "yes");  // loopback is a local interface
    }
    std::string got;
    char buf[256];
    platform::tcp_receive_timeout_set(client, 2000);
    for (long n; (n = platform::tcp_receive(client, buf, sizeof buf, nullptr)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, c.reply_starts) << c.request;
    // Only the client and the listener are closed here; served was handed over to
    // serve_connection.
    platform::tcp_close(client);
    platform::tcp_close(listener);
  }
}

}  // namespace
