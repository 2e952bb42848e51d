#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/gena_port.h"
#include "common/xml_text.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/gena.h"
#include "renderer/upnp/player_state.h"
#include "renderer/upnp/transport_test_support.h"
#include "renderer/upnp/upnp_device.h"

namespace {

using namespace upnp_test;

const bool kEnvironment = (register_environment(), true);

std::atomic<int64_t> g_now{1700000000};
int64_t test_clock() { return g_now.load(); }

const GenaPeer kLocalPeer{"127.0.0.1", GenaSubnet{0x7F000001u, 0xFF000000u}};

// Subscribers on loopback, each address within its share of the table.
GenaPeer loopback_peer(int i) {
  return GenaPeer{"127.0.0." + std::to_string(2 + static_cast<size_t>(i) / kGenaSubscriptionsPerPeerMax),
                  GenaSubnet{0x7F000001u, 0xFF000000u}};
}

std::string last_change_of(const std::string& body) { return xml_unescape(xml_element_text(body, "LastChange")); }

class GenaDelivery : public testing::Test {
 protected:
  void SetUp() override {
    gena_subscriptions_clear();
    g_now = 1700000000;
    gena_set_clock(test_clock);
    fake_engine().reset();
    player_store_clear(player_store());
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().status.volume = 35;
  }
  void TearDown() override {
    gena_subscriptions_clear();
    gena_set_clock(nullptr);
  }
  std::string subscribe(const std::string& service, const std::string& callback, const std::string& agent = "",
                        const GenaPeer& from = kLocalPeer) {
    GenaHeaders h{{"callback", "<" + callback + ">"}, {"nt", "upnp:event"}};
    if (!agent.empty()) h["user-agent"] = agent;
    GenaReply r;
    gena_route_request(r, cfg, "SUBSCRIBE", service, h, from);
    EXPECT_EQ(r.status, 200);
    return r.headers["SID"];
  }
  Subscription sub(const std::string& sid) { return gena_subscriptions_copy()[sid]; }
  Config cfg;
};

// ---------------------------------------------------------------------------
// Bodies.

TEST(GenaBodies, RenderingControlInBothModes) {
  const SoapArgs values{{"Mute", "0"}, {"Volume", "35"}};
  EXPECT_EQ(gena_last_change_xml("RenderingControl", values, true),
            "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>"
            "&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/RCS/&quot;&gt;&lt;InstanceID val=&quot;0&quot;&gt;"
            "&lt;Mute channel=&quot;Master&quot; val=&quot;0&quot;/&gt;&lt;Volume channel=&quot;Master&quot; "
            "val=&quot;35&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>");
  EXPECT_EQ(last_change_of(gena_last_change_xml("RenderingControl", values, false)),
            "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\"><Mute val=\"0\"/>"
            "<Volume val=\"35\"/></InstanceID></Event>");
}

TEST(GenaBodies, AvTransportStandardAddsStatusAndSpeed) {
  const SoapArgs values{{"TransportState", "PLAYING"}};
  EXPECT_EQ(last_change_of(gena_last_change_xml("AVTransport", values, true)),
            "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\"><TransportState "
            "val=\"PLAYING\"/><TransportStatus val=\"OK\"/><TransportPlaySpeed val=\"1\"/></InstanceID></Event>");
  EXPECT_EQ(last_change_of(gena_last_change_xml("AVTransport", values, false)),
            "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\"><TransportState "
            "val=\"PLAYING\"/></InstanceID></Event>");
}

TEST(GenaBodies, ValuesAreEscapedTwice) {
  std::string body = gena_last_change_xml("AVTransport", {{"AVTransportURI", "a&b"}}, false);
  EXPECT_NE(body.find("val=&quot;a&amp;amp;b&quot;"), std::string::npos) << body;
  EXPECT_NE(last_change_of(body).find("val=\"a&amp;b\""), std::string::npos);
  EXPECT_EQ(gena_propertyset_xml({{"TransportState", "Playing"}, {"Id", "a&b"}}),
            "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><Id>a&amp;b"
            "</Id></e:property><e:property><TransportState>Playing</TransportState></e:property></e:propertyset>");
}

TEST(GenaBodies, ServiceValues) {
  Config cfg;
  EXPECT_TRUE(gena_service_values(cfg, "AVTransport").has_value());
  EXPECT_TRUE(gena_service_values(cfg, "RenderingControl").has_value());
  EXPECT_FALSE(gena_service_values(cfg, "ConnectionManager").has_value());
  EXPECT_FALSE(gena_service_values(cfg, "Foo").has_value());
  EXPECT_FALSE(gena_service_values(cfg, "Playlist").has_value());  // OpenHome off
}

// ---------------------------------------------------------------------------
// Delivery to a subscriber on 127.0.0.1.

TEST_F(GenaDelivery, InitialEventAfterTheSubscribeAndThenChanges) {
  Subscriber cp;
  std::string sid = subscribe("AVTransport", cp.url("/cb"), "Linux UPnP/1.0 GUPnP/1.6");
  EXPECT_EQ(cp.count(), 0u);  // standard eventing: the reply goes first
  ASSERT_TRUE(cp.wait_for(1));
  ReceivedRequest first = cp.received()[0];
  EXPECT_EQ(first.head.rfind("NOTIFY /cb HTTP/1.1\r\n", 0), 0u) << first.head;
  EXPECT_EQ(first.header("NT"), "upnp:event");
  EXPECT_EQ(first.header("NTS"), "upnp:propchange");
  EXPECT_EQ(first.header("SEQ"), "0");
  EXPECT_EQ(first.header("SID"), sid);
  EXPECT_EQ(first.header("Content-Type"), "text/xml; charset=\"utf-8\"");
  std::string event = last_change_of(first.body);
  EXPECT_NE(event.find("<TransportState val=\"STOPPED\"/>"), std::string::npos) << event;
  EXPECT_NE(event.find("<TransportStatus val=\"OK\"/><TransportPlaySpeed val=\"1\"/></InstanceID>"), std::string::npos);

  // Two identical AVTransport bodies are both sent, with consecutive SEQ.
  gena_notify_changes(cfg, 1);
  gena_notify_changes(cfg, 1);
  ASSERT_TRUE(cp.wait_for(3));
  auto all = cp.received();
  EXPECT_EQ(all[1].header("SEQ"), "1");
  EXPECT_EQ(all[2].header("SEQ"), "2");
  EXPECT_EQ(all[1].body, all[2].body);
  EXPECT_EQ(gena_wait_drained(1000), 0u);
  EXPECT_EQ(sub(sid).seq, 3u);
}

TEST_F(GenaDelivery, ChangeWithin200msGoesBeforeTheInitialEvent) {
  Subscriber cp;
  fake_engine().set_state(ENGINE_STATE_PLAYING);
  subscribe("AVTransport", cp.url());
  gena_notify_changes(cfg, 1);
  ASSERT_TRUE(cp.wait_for(1));
  fake_engine().set_state(ENGINE_STATE_STOPPED);
  ASSERT_TRUE(cp.wait_for(2));
  auto all = cp.received();
  EXPECT_EQ(all[0].header("SEQ"), "0");
  EXPECT_NE(last_change_of(all[0].body).find("val=\"PLAYING\""), std::string::npos);
  EXPECT_EQ(all[1].header("SEQ"), "1");
  EXPECT_NE(last_change_of(all[1].body).find("val=\"STOPPED\""), std::string::npos);
}

TEST_F(GenaDelivery, JplayGetsItsInitialEventBeforeTheReply) {
  Subscriber cp;
  std::string sid = subscribe("AVTransport", cp.url("/Event"));
  ASSERT_EQ(cp.count(), 1u);  // sent (and answered) before gena_route_request returned
  auto first = cp.received()[0];
  EXPECT_EQ(first.header("SEQ"), "0");
  std::string event = last_change_of(first.body);
  EXPECT_EQ(event.find("TransportStatus"), std::string::npos);
  EXPECT_EQ(event.find("TransportPlaySpeed"), std::string::npos);
  Subscription s = sub(sid);
  EXPECT_FALSE(s.senderBusy);
  EXPECT_EQ(s.seq, 1u);
  EXPECT_EQ(s.lastBody, first.body);
  gena_notify_changes(cfg, 1);
  ASSERT_TRUE(cp.wait_for(2));
  EXPECT_EQ(cp.received()[1].header("SEQ"), "1");
}

TEST_F(GenaDelivery, JplayQueueWaitsForTheInitialEvent) {
  // The initial NOTIFY hangs; a change queued meanwhile waits behind it.
  Subscriber slow(false);
  std::thread subscriber_thread([&] { subscribe("AVTransport", slow.url("/Event")); });
  ASSERT_TRUE(slow.wait_accepted(1));
  auto table = gena_subscriptions_copy();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.begin()->second.senderBusy);
  gena_notify_changes(cfg, 1);  // queued behind the initial event, not sent
  EXPECT_EQ(gena_subscriptions_copy().begin()->second.pendingBodies.size(), 1u);
  slow.release_held();  // the initial NOTIFY fails; the queued change follows at once
  subscriber_thread.join();
  ASSERT_TRUE(slow.wait_for(1));
  auto got = slow.received();
  EXPECT_EQ(got[0].header("SEQ"), "1");
  EXPECT_FALSE(gena_subscriptions_copy().begin()->second.senderBusy);
}

TEST_F(GenaDelivery, RenderingControlGetsVolumeEvents) {
  Subscriber cp;
  subscribe("RenderingControl", cp.url());
  ASSERT_TRUE(cp.wait_for(1));
  gena_notify_changes(cfg, 4);
  gena_notify_changes(cfg, 1);  // mask 1 reaches RenderingControl too
  gena_notify_changes(cfg, 2);  // OpenHome only: nothing
  ASSERT_TRUE(cp.wait_for(3));
  EXPECT_EQ(gena_wait_drained(1000), 0u);
  auto all = cp.received();
  EXPECT_EQ(all.size(), 3u);
  for (const auto& r : all)
    EXPECT_EQ(last_change_of(r.body),
              "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"><InstanceID val=\"0\"><Mute channel=\"Master\" "
              "val=\"0\"/><Volume channel=\"Master\" val=\"35\"/></InstanceID></Event>");
}

TEST_F(GenaDelivery, QueueKeepsTheNewest16AndSendsThemInOrder) {
  Subscriber cp(false);
  std::string sid = subscribe("ConnectionManager", cp.url());  // no initial event
  gena_queue_event(sid, "b0");
  ASSERT_TRUE(cp.wait_accepted(1));  // b0 is on its way and not answered
  for (int i = 1; i < 20; ++i) gena_queue_event(sid, "b" + std::to_string(i));
  Subscription s = sub(sid);
  ASSERT_EQ(s.pendingBodies.size(), 16u);
  EXPECT_EQ(s.pendingBodies.front(), "b4");
  EXPECT_EQ(s.pendingBodies.back(), "b19");
  EXPECT_EQ(gena_wait_drained(0), 1u);

  LogCapture log;
  cp.release_held();
  ASSERT_TRUE(cp.wait_for(16));
  EXPECT_EQ(gena_wait_drained(2000), 0u);
  auto all = cp.received();
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(all[i].body, "b" + std::to_string(i + 4));
    EXPECT_EQ(all[i].header("SEQ"), std::to_string(i + 1));  // SEQ 0 went to the failed b0
  }
  std::string text = log.text();
  EXPECT_EQ(count_of(text, "NOTIFY failed for SID=" + sid + " seq=0: "), 1u) << text;
  EXPECT_EQ(count_of(text, "NOTIFY to SID=" + sid + " answered again after 1 failed"), 1u) << text;
}

TEST_F(GenaDelivery, UnreachableSubscriberIsCountedThenDroppedOnceExpired) {
  const std::string url = "http://127.0.0.1:" + std::to_string(free_port()) + "/cb";
  std::string sid = subscribe("ConnectionManager", url);
  LogCapture log;
  gena_queue_event(sid, "x");
  EXPECT_EQ(gena_wait_drained(3000), 0u);
  gena_queue_event(sid, "y");
  EXPECT_EQ(gena_wait_drained(3000), 0u);
  Subscription s = sub(sid);
  EXPECT_EQ(s.failures, 2);
  EXPECT_EQ(s.seq, 2u);  // SEQ rises with every attempt

  g_now += 1801;  // expired and unreachable: dropped after the next failure
  gena_queue_event(sid, "z");
  EXPECT_EQ(gena_wait_drained(3000), 0u);
  EXPECT_TRUE(gena_subscriptions_copy().empty());
  std::string text = log.text();
  EXPECT_EQ(count_of(text, "[WARN] [gena] NOTIFY failed for SID=" + sid), 1u) << text;
  EXPECT_NE(text.find("(further failures to it are counted, not logged)"), std::string::npos);
  EXPECT_NE(text.find("[INFO] [gena] dropping expired, unreachable subscription SID=" + sid + " (3 NOTIFY(s) failed)"),
            std::string::npos);
}

TEST_F(GenaDelivery, ExpiredButAnsweringKeepsReceiving) {
  Subscriber cp;
  std::string sid = subscribe("ConnectionManager", cp.url());
  g_now += 100000;
  gena_queue_event(sid, "x");
  ASSERT_TRUE(cp.wait_for(1));
  EXPECT_EQ(gena_wait_drained(1000), 0u);
  EXPECT_EQ(gena_subscriptions_copy().count(sid), 1u);
}

TEST_F(GenaDelivery, UnparsableCallbackIsNeverCountedAsFailing) {
  std::string sid = subscribe("ConnectionManager", "https://127.0.0.1/cb");
  LogCapture log;
  gena_queue_event(sid, "x");
  gena_queue_event(sid, "y");
  EXPECT_EQ(gena_wait_drained(2000), 0u);
  Subscription s = sub(sid);
  EXPECT_EQ(s.seq, 0u);
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(count_of(log.text(), "GENA NOTIFY: could not parse callback URL https://127.0.0.1/cb"), 2u);
}

TEST_F(GenaDelivery, WaitDrainedGivesUpAfterItsLimit) {
  Subscriber cp(false);
  std::string sid = subscribe("ConnectionManager", cp.url());
  gena_queue_event(sid, "x");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(gena_wait_drained(300), 1u);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(waited.count(), 300);
  EXPECT_LT(waited.count(), 2000);
  cp.release_held();
  EXPECT_EQ(gena_wait_drained(3000), 0u);
}

TEST_F(GenaDelivery, RemovedSubscriptionStopsItsSender) {
  Subscriber cp(false);
  std::string sid = subscribe("ConnectionManager", cp.url());
  gena_queue_event(sid, "a");
  ASSERT_TRUE(cp.wait_accepted(1));
  gena_queue_event(sid, "b");
  GenaReply r;
  gena_route_request(r, cfg, "UNSUBSCRIBE", "", {{"sid", sid}}, kLocalPeer);
  EXPECT_EQ(r.status, 200);
  cp.release_held();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cp.count(), 0u);  // "b" was never sent
}

// ---------------------------------------------------------------------------
// The event port, end to end.

std::string tcp_exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = 0; i < 100 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
    close(fd);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

int event_port() {
  static int port = [] {
    Config cfg;
    cfg.eventPort = free_port();
    std::thread(gena_listener_thread, cfg).detach();
    return cfg.eventPort;
  }();
  return port;
}

TEST_F(GenaDelivery, EventPortServesSubscribe) {
  const int port = event_port();
  std::string reply = tcp_exchange(port,
                               "SUBSCRIBE /renderer/ConnectionManager HTTP/1.1\r\nHOST: 127.0.0.1\r\n"
                               "CALLBACK: <http://127.0.0.1:9/cb>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
  auto table = gena_subscriptions_copy();
  ASSERT_EQ(table.size(), 1u);
  const std::string& sid = table.begin()->first;
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nSID: " + sid +
                       "\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(table.begin()->second.service, "ConnectionManager");

  EXPECT_EQ(tcp_exchange(port, "UNSUBSCRIBE /renderer/ConnectionManager HTTP/1.1\r\nSID: " + sid + "\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(gena_subscriptions_copy().empty());
}

TEST_F(GenaDelivery, EventPortRefusals) {
  const int port = event_port();
  EXPECT_EQ(tcp_exchange(port, "subscribe /renderer/AVTransport HTTP/1.1\r\nCALLBACK: <http://127.0.0.1:9/>\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(tcp_exchange(port, "GET /renderer/AVTransport HTTP/1.1\r\n\r\n").substr(0, 13), "HTTP/1.1 405 ");
  // A callback to a host off the subscriber's network.
  EXPECT_EQ(tcp_exchange(port, "SUBSCRIBE /renderer/AVTransport HTTP/1.1\r\nCALLBACK: <http://10.9.9.9/cb>\r\n\r\n"),
            "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // A header carrying a stray line break.
  EXPECT_EQ(tcp_exchange(port, "SUBSCRIBE /renderer/AVTransport HTTP/1.1\r\nUSER-AGENT: a\rb\r\n"
                           "CALLBACK: <http://127.0.0.1:9/cb>\r\n\r\n")
                .substr(0, 13),
            "HTTP/1.1 412 ");
  // An endless head is read up to the cap and answered as it stands.
  // (Exactly one byte over the cap, so that every byte sent has been read.)
  std::string huge = "SUBSCRIBE /renderer/ConnectionManager HTTP/1.1\r\nX-Pad: ";
  huge += std::string(16385 - huge.size(), 'a');
  EXPECT_EQ(tcp_exchange(port, huge).substr(0, 13), "HTTP/1.1 412 ");
  EXPECT_TRUE(gena_subscriptions_copy().empty());
}

size_t process_threads() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(GenaDelivery, EventsGoOutThroughABoundedPoolOfSenders) {
  Subscriber slow(false);  // holds every NOTIFY unanswered
  const size_t before = process_threads();
  for (int i = 0; i < 200; ++i) subscribe("AVTransport", slow.url("/cb" + std::to_string(i)), "", loopback_peer(i));
  ASSERT_TRUE(slow.wait_accepted(static_cast<int>(kGenaSenderThreads)));
  gena_notify_changes(cfg, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The senders, the thread that holds the initial events, and nothing per subscription.
  EXPECT_LE(process_threads(), before + kGenaSenderThreads + 2);
  EXPECT_LE(gena_sender_threads(), kGenaSenderThreads);
  EXPECT_LE(slow.accepted(), static_cast<int>(kGenaSenderThreads) + 1);
  slow.release_held();
  EXPECT_EQ(gena_wait_drained(20000), 0u);
  // Every subscription got its events in the end.
  EXPECT_GE(slow.count(), 200u);
}

// A connection to the event port from a loopback source address of its own.
int connect_from(int port, const char* source) {
  int fd = -1;
  // The listener may still be starting.
  for (int i = 0; i < 100; ++i) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

bool wait_open_connections(size_t n) {
  for (int waited = 0; gena_open_connections() != n && waited < 3000; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return gena_open_connections() == n;
}

const std::string kCmSubscribe =
    "SUBSCRIBE /renderer/ConnectionManager HTTP/1.1\r\nCALLBACK: <http://127.0.0.1:9/cb>\r\n\r\n";

TEST_F(GenaDelivery, EventPortServesAtMost64ConnectionsAtOnce) {
  const int port = event_port();
  // Eight addresses, each with its full share: every connection is taken.
  std::vector<int> idle;
  for (size_t i = 0; i < kGenaConnectionsMax; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i / kGenaConnectionsPerPeerMax);
    idle.push_back(connect_from(port, source.c_str()));
  }
  ASSERT_TRUE(wait_open_connections(kGenaConnectionsMax));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tcp_exchange(port, kCmSubscribe), "");  // closed at once, unanswered
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(gena_subscriptions_copy().empty());
  for (int fd : idle) close(fd);
  ASSERT_TRUE(wait_open_connections(0));
  EXPECT_EQ(tcp_exchange(port, kCmSubscribe).substr(0, 13), "HTTP/1.1 200 ");
}

TEST_F(GenaDelivery, OneAddressHoldsOnlyItsShareOfTheEventPort) {
  const int port = event_port();
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) idle.push_back(connect_from(port, "127.0.0.2"));
  ASSERT_TRUE(wait_open_connections(kGenaConnectionsPerPeerMax));
  // Another control point is still served at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tcp_exchange(port, kCmSubscribe).substr(0, 13), "HTTP/1.1 200 ");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (int fd : idle) close(fd);
  EXPECT_TRUE(wait_open_connections(0));
}

// A callback that takes connections and never answers them: the kernel
// completes the connects, nobody reads.
class DeadCallback {
 public:
  DeadCallback() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 1024);
  }
  ~DeadCallback() { close(fd_); }
  std::string url(int i) const { return "http://127.0.0.1:" + std::to_string(port_) + "/dead" + std::to_string(i); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(GenaDelivery, DeadCallbacksDelayOnlyTheirOwnEvents) {
  DeadCallback dead;
  for (int i = 0; i < 200; ++i) subscribe("AVTransport", dead.url(i), "", loopback_peer(i));
  Subscriber live;
  subscribe("AVTransport", live.url());
  gena_notify_changes(cfg, 1);
  // Its initial event and the change, long before a single dead NOTIFY has
  // timed out (each holds its exchange for 5 s).
  EXPECT_TRUE(live.wait_for(2, 4000));
  gena_subscriptions_clear();
}

TEST_F(GenaDelivery, EventPortHeadHasAWholeDeadline) {
  const int port = event_port();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The listener may still be starting.
  for (int i = 0; i < 100 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
    close(fd);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto start = std::chrono::steady_clock::now();
  std::string line = "SUBSCRIBE /renderer/AVTransport HTTP/1.1\r\n";
  bool closed = false;
  // A header line every 500 ms: each would reset a time-out per read.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(9)) {
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) closed = true;
    line = "X-Trickle: 1\r\n";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) > 0) {
      char c;
      closed = recv(fd, &c, 1, 0) <= 0;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(took, std::chrono::milliseconds(kGenaHeadDeadlineMs + 1500));
}

}  // namespace
