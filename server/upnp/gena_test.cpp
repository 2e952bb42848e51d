// The media server's GENA on its own core: callback checks, renewal and
// UNSUBSCRIBE, the reply text and property sets, ordered delivery to a
// loopback subscriber, each address's share of the table and of the event
// port, and dead callbacks that delay only their own events.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/gena_port.h"
#include "common/gena_subscription.h"
#include "common/net.h"
#include "server/upnp/gena.h"

namespace {

// Lets a test write header pairs in braces, which convert to GenaHeaders on return. The handlers
// are called below the HTTP parsing, so the names are given in lower case here.
GenaHeaders headers(std::initializer_list<std::pair<const std::string, std::string>> list) { return list; }

TEST(ServerGena, CallbackMustLeadBackToTheSubscriber) {
  gena_clear_subscriptions();
  const ServerGenaPeer peer{"192.168.1.20", GenaSubnet{0xC0A8010Au, 0xFFFFFF00u}};
  struct Case {
    const char* callback;
    int status;
  } cases[] = {
      {"<http://192.168.1.20:5000/cb>", 200},
      {"<http://192.168.1.77:5000/cb>", 200},  // same subnet
      {"<http://10.1.2.3/cb>", 412},
      {"<http://169.254.169.254/latest>", 412},
      {"<http://example.com/cb>", 412},
      {"<>", 412},
      {"http://192.168.1.20/cb", 412},
      {"<http://192.168.1.20/c\rb>", 412},
      {"<ftp://192.168.1.20/cb>", 412},
      {"<http://192.168.1.20:99999999/cb>", 412},
      {"<http://192.168.1.20:0/cb>", 412},
  };
  for (const Case& c : cases) {
    ServerGenaReply r = gena_handle_subscribe("ContentDirectory", headers({{"callback", c.callback}}), peer);
    EXPECT_EQ(r.status, c.status) << c.callback;
    if (r.status == 200) {
      EXPECT_EQ(r.headers["TIMEOUT"], "Second-1800");
      // rfind with position 0 can match only at the start, so 0 means the SID begins with "uuid:".
      EXPECT_EQ(r.headers["SID"].rfind("uuid:", 0), 0u);
      // The action must be set, but it is left uncalled, so this test starts no initial event
      // towards the addresses in the table.
      EXPECT_TRUE(static_cast<bool>(r.action));
    }
  }
  // Only the first two of the eleven cases are accepted, so this also proves that a refused
  // SUBSCRIBE leaves no entry behind.
  EXPECT_EQ(gena_subscriber_count(), 2u);
  EXPECT_EQ(gena_handle_request("GET", "ContentDirectory", {}, peer).status, 405);
  // Method names are matched with their case: "subscribe" gets the same 405 as an unsupported
  // method.
  EXPECT_EQ(gena_handle_request("subscribe", "ContentDirectory", {}, peer).status, 405);
  EXPECT_EQ(gena_handle_subscribe("Other", headers({{"callback", "<http://192.168.1.20/>"}}), peer).status, 412);
  EXPECT_EQ(gena_event_path_service("/event/ContentDirectory"), "ContentDirectory");
  // The path has to match as a whole. A trailing slash already yields the empty string that stands
  // for no service.
  EXPECT_EQ(gena_event_path_service("/event/ContentDirectory/"), "");
  gena_clear_subscriptions();
}

TEST(ServerGena, RenewUnsubscribeAndPruneExpired) {
  gena_clear_subscriptions();
  // Static, because gena_set_clock takes a plain function pointer: the lambda may not capture, but
  // it can still name a static. Atomic, so that the clock can be read from another thread while
  // the test moves it.
  static std::atomic<int64_t> now{1000000};
  gena_set_clock([] { return now.load(); });
  const ServerGenaPeer peer{"127.0.0.1", std::nullopt};
  ServerGenaReply r = gena_handle_subscribe("ConnectionManager", headers({{"callback", "<http://127.0.0.1:9/>"}}), peer);
  ASSERT_EQ(r.status, 200);
  const std::string sid = r.headers["SID"];
  // A SID without a CALLBACK is a renewal. The subscription was made for ConnectionManager and is
  // renewed here under ContentDirectory, so the SID alone decides which one is meant.
  EXPECT_EQ(gena_handle_subscribe("ContentDirectory", headers({{"sid", sid}}), peer).status, 200);
  EXPECT_EQ(gena_handle_subscribe("ContentDirectory", headers({{"sid", "uuid:nope"}}), peer).status, 412);
  // The clock counts seconds and stood still until now, so the subscription ends at 1000000 + 1800
  // = 1001800. At 1001799 nothing may be removed yet; two seconds later, at 1001801, the sweep
  // must remove exactly this one.
  now += 1799;
  EXPECT_EQ(gena_prune_expired(), 0u);
  now += 2;
  EXPECT_EQ(gena_prune_expired(), 1u);
  r = gena_handle_subscribe("ContentDirectory", headers({{"callback", "<http://127.0.0.1:9/>"}}), peer);
  // The first UNSUBSCRIBE removes the entry, so the same SID is unknown on the second call and
  // gets 412.
  EXPECT_EQ(gena_handle_unsubscribe(headers({{"sid", r.headers["SID"]}})).status, 200);
  EXPECT_EQ(gena_handle_unsubscribe(headers({{"sid", r.headers["SID"]}})).status, 412);
  EXPECT_EQ(gena_handle_unsubscribe({}).status, 412);
  // Takes out this test's frozen clock, which would otherwise stay installed for the tests that
  // run after it in the same process.
  gena_set_clock(nullptr);
}

TEST(ServerGena, ReplyTextAndPropertySet) {
  ServerGenaReply r;
  r.headers["SID"] = "uuid:x";
  r.headers["TIMEOUT"] = "Second-1800";
  const std::string t = gena_event_reply_text(r);
  // The DATE value changes from run to run, so the reply is checked in two pieces: everything up
  // to the date, then everything from the SERVER line on.
  EXPECT_EQ(t.rfind("HTTP/1.1 200 OK\r\nDATE: ", 0), 0u);
  // The order SID before TIMEOUT is fixed because the headers sit in a std::map, which iterates by
  // key.
  EXPECT_NE(t.find("\r\nSERVER: Windows/10.0 UPnP/1.0 Keldon/0.4.12\r\nSID: uuid:x\r\nTIMEOUT: Second-1800\r\n"
                   "Content-Length: 0\r\nConnection: close\r\n\r\n"),
            std::string::npos)
      << t;
  const std::string body = gena_propertyset("ContentDirectory");
  EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset", 0), 0u);
  // Searching with the closing propertyset tag included pins ContainerUpdateIDs as the last
  // property and its value as empty.
  EXPECT_NE(body.find("<e:property><ContainerUpdateIDs></ContainerUpdateIDs></e:property></e:propertyset>"),
            std::string::npos);
}

// A callback server on loopback that records each NOTIFY it gets.
TEST(ServerGena, InitialAndLibraryEventsReachTheSubscriberInOrder) {
  gena_clear_subscriptions();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back for the
  // callback URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  listen(fd, 8);
  // Filled by the receiver thread without a lock. The test reads it only after join, which makes
  // the writes visible.
  std::vector<std::string> got;
  std::thread receiver([&] {
    // Exactly two NOTIFYs are expected: the initial event and the one for the library change.
    for (int i = 0; i < 2; ++i) {
      int c = accept(fd, nullptr, nullptr);
      std::string req;
      char buf[4096];
      for (;;) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t head = req.find("\r\n\r\n");
        // The request can arrive in several reads. The closing tag marks its end; waiting for the
        // peer to close instead would stall, since the sender keeps the connection open for the
        // status line.
        if (head != std::string::npos && req.find("</e:propertyset>") != std::string::npos) break;
      }
      got.push_back(req);
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      socket_close(c);
    }
  });
  const std::string url = "<http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/cb>";
  ServerGenaReply r = gena_handle_subscribe("ContentDirectory", headers({{"callback", url}}),
                                            ServerGenaPeer{"127.0.0.1", std::nullopt});
  ASSERT_EQ(r.status, 200);
  // The test plays the part of the connection code here: it runs the action after the reply, which
  // brings the initial event ahead of the library change.
  r.action();
  gena_library_changed();
  receiver.join();
  socket_close(fd);
  // The receiver is finished once it has answered, but the sender may still be reading that
  // answer. SEQ is updated after the outcome, so the check below needs the queue drained first.
  EXPECT_EQ(gena_wait_drained(5000), 0u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("SEQ: 0\r\n"), std::string::npos);
  EXPECT_NE(got[1].find("SEQ: 1\r\n"), std::string::npos);
  EXPECT_NE(got[0].find("NOTIFY /cb HTTP/1.1"), std::string::npos);
  EXPECT_NE(got[0].find("NTS: upnp:propchange"), std::string::npos);
  // Numbers 0 and 1 were used, so the stored value is the next one, 2. A dropped subscription
  // gives 0 through value_or and fails too.
  EXPECT_EQ(gena_subscription_seq(r.headers["SID"]).value_or(0), 2u);
  gena_clear_subscriptions();
}

// Every control point shares the table: one address that keeps subscribing
// gets 503 once it holds its share, and everyone else is still served.
TEST(ServerGena, EachSubscriberAddressHoldsOnlyItsShare) {
  gena_clear_subscriptions();
  static std::atomic<int64_t> now{1700000000};
  gena_set_clock([] { return now.load(); });
  const GenaSubnet loopback{0x7F000001u, 0xFF000000u};
  const ServerGenaPeer greedy{"127.0.0.2", loopback}, other{"127.0.0.3", loopback};
  size_t accepted = 0, refused = 0;
  // Each attempt names a different callback path, so every one asks for a new subscription. Those
  // beyond the share must get 503 and nothing else.
  for (int i = 0; i < 300; ++i) {
    const int status =
        gena_handle_subscribe("ContentDirectory", headers({{"callback", "<http://127.0.0.2:9/cb" + std::to_string(i) + ">"}}),
                              greedy)
            .status;
    if (status == 200) {
      ++accepted;
    } else {
      EXPECT_EQ(status, 503);
      ++refused;
    }
  }
  EXPECT_EQ(accepted, kGenaSubscriptionsPerPeerMax);
  EXPECT_EQ(refused, 300 - kGenaSubscriptionsPerPeerMax);
  // This peer is in the same subnet as the greedy one and is still accepted, so the share is
  // counted by address and not by subnet.
  ServerGenaReply r = gena_handle_subscribe("ContentDirectory", headers({{"callback", "<http://127.0.0.3:9/>"}}), other);
  EXPECT_EQ(r.status, 200);
  // Renewals are not new subscriptions.
  EXPECT_EQ(gena_handle_subscribe("ContentDirectory", headers({{"sid", r.headers["SID"]}}), other).status, 200);
  // Once its subscriptions ran out, the address has its share again.
  now += kGenaTimeoutSec + 1;
  // Nothing here calls gena_prune_expired, so SUBSCRIBE itself has to stop counting entries whose
  // time ran out.
  EXPECT_EQ(gena_handle_subscribe("ContentDirectory", headers({{"callback", "<http://127.0.0.2:9/>"}}), greedy).status,
            200);
  gena_set_clock(nullptr);
  gena_clear_subscriptions();
}

// A loopback callback that takes connections and never answers them.
struct DeadCallback {
  DeadCallback() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // accept is never called: the kernel completes connections into this backlog, so a sender can
    // connect and send but gets no status line. The backlog is large so that a couple of hundred
    // senders fit.
    listen(fd, 1024);
  }
  ~DeadCallback() { close(fd); }
  int fd = -1;
  int port = 0;
};

// A callback that answers every NOTIFY and counts them.
struct LiveCallback {
  LiveCallback() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 64);
    // Started last, when the socket is already listening, because the thread uses fd at once.
    thread = std::thread([this] {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("</e:propertyset>") == std::string::npos) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        socket_close(c);
        // Counted after the answer is sent and the socket closed, so wait_for sees only finished
        // exchanges.
        ++received;
      }
    });
  }
  ~LiveCallback() {
    // shutdown wakes the thread blocked in accept, which then fails and ends the loop. fd is
    // closed only after join, so its number cannot be reused while the thread still holds it.
    shutdown(fd, SHUT_RDWR);
    thread.join();
    close(fd);
  }
  // Polls every 5 ms and reads the counter once more at the end. Only the requested sleeps are
  // added up, so the real wait can be somewhat longer than timeout_ms.
  bool wait_for(int n, int timeout_ms) {
    for (int waited = 0; received.load() < n && waited < timeout_ms; waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return received.load() >= n;
  }
  int fd = -1;
  int port = 0;
  std::atomic<int> received{0};
  std::thread thread;
};

TEST(ServerGena, DeadCallbacksDelayOnlyTheirOwnEvents) {
  gena_clear_subscriptions();
  const GenaSubnet loopback{0x7F000001u, 0xFF000000u};
  DeadCallback dead;
  for (int i = 0; i < 200; ++i) {
    const ServerGenaPeer peer{"127.0.0." + std::to_string(2 + i / 30), loopback};
    const std::string cb = "<http://127.0.0.1:" + std::to_string(dead.port) + "/dead" + std::to_string(i) + ">";
    ASSERT_EQ(gena_handle_subscribe("ContentDirectory", headers({{"callback", cb}}), peer).status, 200);
  }
  LiveCallback live;
  const std::string cb = "<http://127.0.0.1:" + std::to_string(live.port) + "/cb>";
  ASSERT_EQ(gena_handle_subscribe("ContentDirectory", headers({{"callback", cb}}), ServerGenaPeer{"127.0.0.1", loopback})
                .status,
            200);
  // The actions returned by SUBSCRIBE were not run, so the event queued here is the first one for
  // each of the 201 subscribers.
  gena_library_changed();
  // Long before a single dead NOTIFY has run out of time (5 s each).
  EXPECT_TRUE(live.wait_for(1, 4000));
  gena_clear_subscriptions();
}

// Binds to port 0 to learn a free port number, then closes the socket so that the listener can
// bind that number itself.
int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The static initialiser runs once, so the first caller starts the listener and later tests share
// it. The thread is detached and gets its own copy of the settings, as nothing ever joins it.
int server_event_port() {
  static int port = [] {
    ServerSettings settings;
    settings.eventPort = free_tcp_port();
    std::thread(gena_event_listener, settings).detach();
    return settings.eventPort;
  }();
  return port;
}

// The listener binds on its own thread; on a loaded machine that can take a while.
int connect_event_port(const char* source) {
  // Up to 1000 tries, 10 ms apart, so about ten seconds in all. Each try uses a fresh socket.
  for (int i = 0; i < 1000; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server_event_port()));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string event_port_exchange(const std::string& request) {
  int fd = connect_event_port("127.0.0.1");
  send_all(fd, request);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  char buf[4096];
  // Collects the reply until the server closes the connection, or until one recv has waited five
  // seconds without data.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

TEST(ServerGena, OneAddressHoldsOnlyItsShareOfTheEventPort) {
  gena_clear_subscriptions();
  std::vector<int> idle;
  // These connections send nothing, so the server keeps each one it admits open, waiting for a
  // request head. 70 is meant to exceed the share of one address.
  for (int i = 0; i < 70; ++i) idle.push_back(connect_event_port("127.0.0.2"));
  for (int waited = 0; gena_open_connections() < kGenaConnectionsPerPeerMax && waited < 3000; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gena_open_connections(), kGenaConnectionsPerPeerMax);
  EXPECT_EQ(event_port_exchange("SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nCALLBACK: <http://127.0.0.1:9/>\r\n\r\n")
                .substr(0, 13),
            "HTTP/1.1 200 ");
  for (int fd : idle) close(fd);
  gena_clear_subscriptions();
}

// The initial event's delay is not spent holding the subscriber's connection
// share: a control point that subscribes many times in a row is served each time.
TEST(ServerGena, SubscribesInQuickSuccessionAreAllServed) {
  gena_clear_subscriptions();
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(event_port_exchange("SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nCALLBACK: <http://127.0.0.1:9/" +
                                  std::to_string(i) + ">\r\n\r\n")
                  .substr(0, 13),
              "HTTP/1.1 200 ")
        << i;
  gena_clear_subscriptions();
}

TEST(ServerGena, EventPortHeadHasAFiveSecondDeadline) {
  int fd = connect_event_port("127.0.0.1");
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  std::string line = "SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\n";
  bool closed = false;
  // A header line every 500 ms: each would reset a time-out per read.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(12)) {
    // No blank line is ever sent, so the head never ends. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; without it SIGPIPE would end the test process.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) closed = true;
    line = "X-Trickle: 1\r\n";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) > 0) {
      char c;
      // A byte received is not a close; only 0 or an error ends the loop. The poll above also sets
      // the pace of one line every 500 ms.
      closed = recv(fd, &c, 1, 0) <= 0;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_TRUE(closed);
  // The 1500 ms on top of the deadline leave room for the 500 ms poll step and a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(kGenaHeadDeadlineMs + 1500));
}

}  // namespace
