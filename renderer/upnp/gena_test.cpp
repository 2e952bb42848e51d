/*
 * Drives the subscription code through gena_route_request and checks the reply, a copy of the
 * table and the captured log after each step. The fixture empties the shared table and installs a
 * settable clock before its tests, so expiry is reached by moving g_now instead of waiting. Its
 * helpers build the request headers, and the peer handed along stands for the address a request
 * came from. The file tests write a subscriptions file by hand, load it with gena_start and
 * compare it with what gena_save_subscriptions writes back.
 */
#include "renderer/upnp/gena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "renderer/foundation/config.h"
#include "renderer/upnp/transport_test_support.h"
#include "renderer/upnp/upnp_device.h"

namespace {

using namespace upnp_test;

// The comma expression runs register_environment() during static initialisation, before any test
// starts; true only gives the constant a value.
const bool kEnvironment = (register_environment(), true);

// Atomic, so that a read from another thread while a test moves the time is no data race.
std::atomic<int64_t> g_now{1700000000};
int64_t test_clock() { return g_now.load(); }

const GenaPeer kLocalPeer{"127.0.0.1", GenaSubnet{0x7F000001u, 0xFF000000u}};

GenaPeer peer(const std::string& address) {
  uint32_t a = 0;
  ipv4_parse(address, a);
  return GenaPeer{address, GenaSubnet{a, 0xFFFFFF00u}};
}

class Gena : public testing::Test {
 protected:
  // The time goes back to its start value here, since a test may have moved g_now far ahead.
  void SetUp() override {
    gena_subscriptions_clear();
    g_now = 1700000000;
    gena_set_clock(test_clock);
  }
  // The table outlives the fixture, so it is emptied again for tests that run without one.
  void TearDown() override {
    gena_subscriptions_clear();
    gena_set_clock(nullptr);
  }
  // An empty callback or agent leaves its header out, so a test can tell a missing header from a
  // bad one.
  GenaReply subscribe(const std::string& service, const std::string& callback, const GenaPeer& from = kLocalPeer,
                      const std::string& agent = "", const std::string& sid = "") {
    GenaHeaders h;
    if (!callback.empty()) h["callback"] = callback;
    if (!agent.empty()) h["user-agent"] = agent;
    // A renewal carries the SID here. An empty one is sent only when sid_header_present is set.
    if (!sid.empty() || sid_header_present) h["sid"] = sid;
    h["nt"] = "upnp:event";
    // The requested 300 seconds have no say: the tests expect 1800 in the reply whatever is asked
    // for here.
    h["timeout"] = "Second-300";
    GenaReply r;
    return gena_route_request(r, cfg, "SUBSCRIBE", service, h, from);
  }
  // with_header separates a missing SID header from an empty one. The path is AVTransport even for
  // subscriptions made on another service, so a success shows that the SID alone picks the entry.
  GenaReply unsubscribe(const std::string& sid, bool with_header = true) {
    GenaHeaders h;
    if (with_header) h["sid"] = sid;
    GenaReply r;
    return gena_route_request(r, cfg, "UNSUBSCRIBE", "AVTransport", h, kLocalPeer);
  }
  Config cfg;
  // Set by a test that needs the SID header present but empty.
  bool sid_header_present = false;
};

// Method names are matched with their case, so "subscribe" and "Unsubscribe" fare no better than
// GET. The callback is a valid one, which leaves the method as the only ground for refusal.
TEST_F(Gena, OtherMethodsAre405) {
  for (const char* method : {"subscribe", "GET", "NOTIFY", "Unsubscribe", ""}) {
    GenaReply r;
    gena_route_request(r, cfg, method, "AVTransport", {{"callback", "<http://127.0.0.1:1/>"}}, kLocalPeer);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_TRUE(r.headers.empty());
  }
  EXPECT_TRUE(gena_subscriptions_copy().empty());
}

TEST_F(Gena, NewSubscription) {
  LogCapture log;
  GenaReply r = subscribe("ConnectionManager", "<http://127.0.0.1:49152/cb>", kLocalPeer, "Linux UPnP/1.0 GUPnP/1.6");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers["TIMEOUT"], "Second-1800");
  const std::string sid = r.headers["SID"];
  EXPECT_EQ(sid.rfind("uuid:", 0), 0u);
  // "uuid:" has 5 characters and a UUID in text form 36, which makes 41.
  EXPECT_EQ(sid.size(), 41u);
  auto table = gena_subscriptions_copy();
  // Checked before the lookup below, because operator[] on a missing SID would insert an empty
  // entry and hide the failure.
  ASSERT_EQ(table.count(sid), 1u);
  const Subscription& s = table[sid];
  EXPECT_EQ(s.callbackUrl, "http://127.0.0.1:49152/cb");
  EXPECT_EQ(s.service, "ConnectionManager");
  // ConnectionManager sends no initial event, so number 0 is still unused and no sender is busy.
  EXPECT_EQ(s.seq, 0u);
  // The expiry is an absolute second: the clock at the request plus the granted 1800.
  EXPECT_EQ(s.expiry, 1700000000 + 1800);
  EXPECT_EQ(s.failures, 0);
  EXPECT_TRUE(s.standardEventing);
  EXPECT_FALSE(s.senderBusy);
  EXPECT_EQ(s.userAgent, "Linux UPnP/1.0 GUPnP/1.6");
  EXPECT_NE(log.text().find("[INFO] [gena] SUBSCRIBE accepted: ConnectionManager SID=" + sid +
                            " callback=http://127.0.0.1:49152/cb user-agent=\"Linux UPnP/1.0 GUPnP/1.6\" eventing=standard"),
            std::string::npos);
}

TEST_F(Gena, CallbackForms) {
  struct Case {
    const char* callback;
    int status;
    const char* url;
  };
  // Of several bracketed URLs the first one is taken. Missing or empty brackets, control
  // characters inside the URL and a port that is no number from 1 to 65535 are all refused with
  // 412.
  const Case cases[] = {
      {"<http://127.0.0.1:1/a><http://127.0.0.1:1/b>", 200, "http://127.0.0.1:1/a"},
      {"<>", 412, ""},
      {"http://127.0.0.1:1/a", 412, ""},
      {"", 412, ""},
      {"<http://127.0.0.1:1/a\rX>", 412, ""},
      {"<http://127.0.0.1:1/a\tX>", 412, ""},
      {"<http://127.0.0.1:1/a\x01>", 412, ""},
      {"<http://127.0.0.1:99999999/a>", 412, ""},
      {"<http://127.0.0.1:0/a>", 412, ""},
      {"<http://127.0.0.1:port/a>", 412, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table, so the size checks below count this case alone.
    gena_subscriptions_clear();
    GenaReply r = subscribe("ConnectionManager", c.callback);
    EXPECT_EQ(r.status, c.status) << c.callback;
    auto table = gena_subscriptions_copy();
    if (c.status == 200) {
      ASSERT_EQ(table.size(), 1u);
      EXPECT_EQ(table.begin()->second.callbackUrl, c.url);
    } else {
      EXPECT_TRUE(table.empty()) << c.callback;
      EXPECT_TRUE(r.headers.empty());
    }
  }
}

// Subscribers on loopback, each address within its share of the table.
GenaPeer loopback_peer(size_t i) {
  return GenaPeer{"127.0.0." + std::to_string(2 + i / kGenaSubscriptionsPerPeerMax), GenaSubnet{0x7F000001u, 0xFF000000u}};
}

// Fills the table in two batches 100 seconds apart, so that ten entries expire before the rest,
// then looks at who is let in while it is full and after those ten have run out.
TEST_F(Gena, SubscriptionsAreCappedAndExpiredOnesMakeRoom) {
  const int64_t t0 = g_now;
  // A different path per index keeps the subscriptions from replacing one another, and the shared
  // host keeps them from being dropped by a takeover.
  auto callback = [](size_t i) { return "<http://127.0.0.1:1/cb" + std::to_string(i) + ">"; };
  for (size_t i = 0; i < 10; ++i) ASSERT_EQ(subscribe("ConnectionManager", callback(i), loopback_peer(i)).status, 200);
  g_now = t0 + 100;
  for (size_t i = 10; i < kGenaSubscriptionsMax; ++i)
    ASSERT_EQ(subscribe("ConnectionManager", callback(i), loopback_peer(i)).status, 200);
  ASSERT_EQ(gena_subscriptions_copy().size(), kGenaSubscriptionsMax);
  GenaReply full = subscribe("ConnectionManager", callback(1000));
  EXPECT_EQ(full.status, 503);
  EXPECT_TRUE(full.headers.empty());
  // A renewal and a new subscription of the same callback still pass.
  std::string some_sid;
  // Picks a SID of the second batch. Renewed at the same clock value it keeps its expiry, and the
  // ten early entries stay as they were.
  for (const auto& [sid, sub] : gena_subscriptions_copy())
    if (sub.expiry == t0 + 100 + kGenaTimeoutSec) some_sid = sid;
  EXPECT_EQ(subscribe("ConnectionManager", "", kLocalPeer, "", some_sid).status, 200);
  // Index 20 is already in the table: the old entry goes as the new one comes, so the count does
  // not grow.
  EXPECT_EQ(subscribe("ConnectionManager", callback(20)).status, 200);

  // The first ten have expired: the one that expired first makes room.
  g_now = t0 + kGenaTimeoutSec + 50;
  // The clock is at t0 + 1850: the first ten ended at t0 + 1800, the others last until t0 + 1900.
  auto before = gena_subscriptions_copy();
  int64_t oldest = INT64_MAX;
  for (const auto& [sid, sub] : before) oldest = std::min(oldest, sub.expiry);
  EXPECT_EQ(subscribe("ConnectionManager", callback(1001)).status, 200);
  auto after = gena_subscriptions_copy();
  EXPECT_EQ(after.size(), kGenaSubscriptionsMax);
  size_t expired_left = 0;
  for (const auto& [sid, sub] : after)
    if (sub.expiry <= g_now) ++expired_left;
  // Only one expired entry gives way for one newcomer, 10 - 1 = 9; the others are not swept out
  // with it.
  EXPECT_EQ(expired_left, 9u);
  for (const auto& [sid, sub] : after) EXPECT_GT(sub.expiry, oldest - 1);
}

// One address cannot fill the table for the others, not even with callbacks
// on another control point's host (which that one's takeover keeps).
TEST_F(Gena, EachSubscriberAddressHoldsOnlyItsShare) {
  const GenaPeer greedy{"127.0.0.2", GenaSubnet{0x7F000001u, 0xFF000000u}};
  size_t accepted = 0;
  for (int i = 0; i < 300; ++i) {
    GenaReply r = subscribe("ConnectionManager", "<http://127.0.0.1:1/cb" + std::to_string(i) + ">", greedy);
    if (r.status == 200) ++accepted;
    else EXPECT_EQ(r.status, 503);
  }
  EXPECT_EQ(accepted, kGenaSubscriptionsPerPeerMax);
  // Entries are counted by the address that subscribed, not by the callback host; otherwise this
  // one would be refused, as its host is the one used above.
  EXPECT_EQ(subscribe("ConnectionManager", "<http://127.0.0.1:1/mine>").status, 200);
  // Expired subscriptions are no longer held against the address.
  g_now += kGenaTimeoutSec + 1;
  EXPECT_EQ(subscribe("ConnectionManager", "<http://127.0.0.1:1/again>", greedy).status, 200);
}

// An empty SID must not be taken for a renewal. If it were, the second request would get 412 as an
// unknown SID does, in spite of its good callback.
TEST_F(Gena, EmptySidHeaderIsANewSubscription) {
  sid_header_present = true;
  EXPECT_EQ(subscribe("ConnectionManager", "").status, 412);
  EXPECT_EQ(subscribe("ConnectionManager", "<http://127.0.0.1:1/>").status, 200);
  EXPECT_EQ(gena_subscriptions_copy().size(), 1u);
}

TEST_F(Gena, Renewal) {
  std::string sid = subscribe("ConnectionManager", "<http://127.0.0.1:1/>").headers["SID"];
  g_now += 1000;
  // A renewal looks at nothing but the SID, also on another path.
  GenaReply r = subscribe("Other", "", kLocalPeer, "", sid);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["SID"], sid);
  EXPECT_EQ(r.headers["TIMEOUT"], "Second-1800");
  auto table = gena_subscriptions_copy();
  // The new term counts from the renewal, 1700001000, and is not added to the old expiry.
  EXPECT_EQ(table[sid].expiry, 1700001000 + 1800);
  // The service stays the one first subscribed to, although the renewal was sent to "Other".
  EXPECT_EQ(table[sid].service, "ConnectionManager");

  // An unknown SID is refused even with a usable callback: it does not fall back to a new
  // subscription.
  GenaReply unknown = subscribe("ConnectionManager", "<http://127.0.0.1:1/>", kLocalPeer, "", "uuid:nope");
  EXPECT_EQ(unknown.status, 412);
  EXPECT_TRUE(unknown.headers.empty());
  EXPECT_EQ(gena_subscriptions_copy().size(), 1u);
}

// A callback may name the subscriber itself or a neighbour in its subnet. Loopback is refused for
// a LAN peer, although kLocalPeer may use it, and so is a host name in place of an address.
TEST_F(Gena, CallbackMustLeadBackToTheSubscribersNetwork) {
  LogCapture log;
  const GenaPeer lan = peer("192.168.1.50");
  EXPECT_EQ(subscribe("ConnectionManager", "<http://10.1.1.1:80/cb>", lan).status, 412);
  EXPECT_EQ(subscribe("ConnectionManager", "<http://127.0.0.1:80/cb>", lan).status, 412);
  EXPECT_EQ(subscribe("ConnectionManager", "<http://intranet.example/cb>", lan).status, 412);
  EXPECT_TRUE(gena_subscriptions_copy().empty());
  EXPECT_EQ(subscribe("ConnectionManager", "<http://192.168.1.50:49152/cb>", lan).status, 200);
  EXPECT_EQ(subscribe("ConnectionManager", "<http://192.168.1.77:49152/cb>", lan).status, 200);
  EXPECT_NE(log.text().find("[WARN] [gena] SUBSCRIBE from 192.168.1.50 refused: callback host 10.1.1.1 is neither the "
                            "subscriber nor on its network"),
            std::string::npos);
}

// A subscription with a callback on another host drops those of the previous host, whatever their
// service or port: three on port 1 and one on port 2 make the 4 in the log line.
TEST_F(Gena, NewControllerTakesOver) {
  const GenaPeer a = peer("10.0.0.5");
  subscribe("ConnectionManager", "<http://10.0.0.5:1/a>", a);
  subscribe("ConnectionManager", "<http://10.0.0.5:1/b>", a);
  subscribe("Foo", "<http://10.0.0.5:1/c>", a);
  // Another control point on the same host (another port) removes nothing.
  subscribe("ConnectionManager", "<http://10.0.0.5:2/d>", a);
  EXPECT_EQ(gena_subscriptions_copy().size(), 4u);

  // Capturing starts only now, so the text holds nothing from the four subscriptions above.
  LogCapture log;
  const GenaPeer b = peer("10.0.0.6");
  subscribe("ConnectionManager", "<http://10.0.0.6:1/x>", b);
  std::string text = log.text();
  auto table = gena_subscriptions_copy();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->second.callbackUrl, "http://10.0.0.6:1/x");
  // One line covers the whole takeover, not one line per dropped entry.
  EXPECT_EQ(count_of(text, "new controller "), 1u);
  EXPECT_NE(text.find("[INFO] [gena] new controller 10.0.0.6 takes over: dropped 4 subscription(s) of 10.0.0.5"),
            std::string::npos);
}

TEST_F(Gena, HttpsCallbackIsAcceptedAndTakesOverEverything) {
  subscribe("ConnectionManager", "<http://127.0.0.1:1/a>");
  GenaReply r = subscribe("AVTransport", "<https://127.0.0.1/cb>");
  EXPECT_EQ(r.status, 200);
  auto table = gena_subscriptions_copy();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->second.callbackUrl, "https://127.0.0.1/cb");
  EXPECT_TRUE(table.begin()->second.standardEventing);
}

// Service and callback together identify a repeated subscription. The repeat gets a new SID and
// the old one stops being valid, while the entry for Foo with the same callback remains, which
// gives 2.
TEST_F(Gena, SameServiceAndCallbackIsReplaced) {
  std::string first = subscribe("ConnectionManager", "<http://127.0.0.1:1/a>").headers["SID"];
  subscribe("Foo", "<http://127.0.0.1:1/a>");  // another service stays
  LogCapture log;
  std::string second = subscribe("ConnectionManager", "<http://127.0.0.1:1/a>").headers["SID"];
  std::string text = log.text();
  auto table = gena_subscriptions_copy();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.count(first), 0u);
  EXPECT_EQ(table.count(second), 1u);
  EXPECT_EQ(count_of(text, "SUBSCRIBE replaces "), 1u);
  EXPECT_NE(text.find("SUBSCRIBE replaces ConnectionManager SID=" + first + " (same callback http://127.0.0.1:1/a)"),
            std::string::npos);
}

// Two things select the compatible mode: the name in the user agent, in any case and at any place,
// or an http callback whose path is exactly /Event, where case does count.
TEST_F(Gena, EventingMode) {
  EXPECT_TRUE(gena_is_jplay_agent("MyApp JPLAY/7.1", "http://h/cb"));
  EXPECT_TRUE(gena_is_jplay_agent("jplay", ""));
  EXPECT_TRUE(gena_is_jplay_agent("", "http://h:5/Event"));
  EXPECT_FALSE(gena_is_jplay_agent("", "http://h:5/event"));
  EXPECT_FALSE(gena_is_jplay_agent("", "http://h:5/Event/x"));
  EXPECT_FALSE(gena_is_jplay_agent("", "https://h:5/Event"));
  EXPECT_TRUE(gena_is_standard_agent("BubbleUPnP", "http://h/cb"));

  LogCapture log;
  // No user agent is sent here, so the callback path alone decides the mode.
  std::string sid = subscribe("ConnectionManager", "<http://127.0.0.1:1/Event>").headers["SID"];
  auto table = gena_subscriptions_copy();
  EXPECT_FALSE(table[sid].standardEventing);
  // ConnectionManager has no values: no event, and the queue's hold ended.
  EXPECT_FALSE(table[sid].senderBusy);
  EXPECT_EQ(gena_wait_drained(0), 0u);
  EXPECT_NE(log.text().find("eventing=JPLAY-compatible"), std::string::npos);
}

// The service is the run of letters, digits and underscores after "/renderer/", wherever that part
// stands in the path. A slash or question mark ends it, and a path without a name gives an empty
// string.
TEST_F(Gena, PathService) {
  EXPECT_EQ(gena_path_service("/renderer/Foo"), "Foo");
  EXPECT_EQ(gena_path_service("/x/renderer/AVTransport/more"), "AVTransport");
  EXPECT_EQ(gena_path_service("/renderer/Rendering_Control1?x"), "Rendering_Control1");
  EXPECT_EQ(gena_path_service("/other"), "");
  EXPECT_EQ(gena_path_service("/renderer/"), "");
}

TEST_F(Gena, Unsubscribe) {
  std::string sid = subscribe("ConnectionManager", "<http://127.0.0.1:1/a>").headers["SID"];
  // A missing, an empty and an unknown SID all get 412 and leave the existing entry alone.
  EXPECT_EQ(unsubscribe("", false).status, 412);
  EXPECT_EQ(unsubscribe("").status, 412);
  EXPECT_EQ(unsubscribe("uuid:other").status, 412);
  EXPECT_EQ(gena_subscriptions_copy().size(), 1u);
  LogCapture log;
  GenaReply r = unsubscribe(sid);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(gena_subscriptions_copy().empty());
  EXPECT_NE(log.text().find("UNSUBSCRIBE: SID=" + sid), std::string::npos);
}

// The answer follows from the service names in the table: Playlist counts, AVTransport does not.
TEST_F(Gena, OpenHomeSubscriber) {
  EXPECT_FALSE(gena_has_openhome_subscriber());
  subscribe("AVTransport", "<https://127.0.0.1/cb>");
  EXPECT_FALSE(gena_has_openhome_subscriber());
  subscribe("Playlist", "<https://127.0.0.1/cb2>");
  EXPECT_TRUE(gena_has_openhome_subscriber());  // whether OpenHome is on or not
  g_now += 100000;                              // expired ones count too
  EXPECT_TRUE(gena_has_openhome_subscriber());
}

// Only the extension changes. The folder is kept with either kind of slash, and a bare file name
// stays bare.
TEST(GenaFile, Path) {
  Config cfg;
  cfg.settingsPath = "/etc/orvik/OrvikRenderer.ini";
  EXPECT_EQ(gena_subscriptions_path(cfg), "/etc/orvik/OrvikRenderer.subscriptions");
  cfg.settingsPath = "C:\\Orvik\\OrvikRenderer.ini";
  EXPECT_EQ(gena_subscriptions_path(cfg), "C:\\Orvik\\OrvikRenderer.subscriptions");
  cfg.settingsPath = "OrvikRenderer.ini";
  EXPECT_EQ(gena_subscriptions_path(cfg), "OrvikRenderer.subscriptions");
}

TEST(GenaFile, SaveBeforeStartWritesNothing) {
  // In this style the child process runs the test binary anew and executes just this test, so no
  // earlier gena_start in the parent can count as a start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = UpnpEventsEnvironment::dir() + "/before-start";
  std::filesystem::create_directories(dir);
  // The child moves into an empty folder, where a file saved under a relative path would show up.
  // The parent's working directory is not touched, and the exit code carries the result back.
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir);
        gena_save_subscriptions();
        const bool nothing_written = std::filesystem::is_empty(dir);
        // This child ends without the environment's tear-down: tidy up its folder.
        std::filesystem::current_path("/");
        std::error_code ec;
        std::filesystem::remove_all(UpnpEventsEnvironment::dir(), ec);
        std::exit(nothing_written ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Gena, FileRoundTrip) {
  const std::string dir = UpnpEventsEnvironment::dir() + "/roundtrip";
  std::filesystem::create_directories(dir);
  cfg.settingsPath = dir + "/OrvikRenderer.ini";
  const std::string path = dir + "/OrvikRenderer.subscriptions";
  const int64_t now = 1700000000;
  {
    // Binary mode keeps the line ends exactly as written on every platform. The inner block closes
    // the stream, so the file is complete before gena_start reads it.
    std::ofstream out(path, std::ios::binary);
    // Fields are SID, callback, service, standard eventing (1 or 0), expiry, sequence number and
    // user agent, split by tabs. Entries a, b, h and m are kept. An expiry equal to the present
    // second is already too late (c). An empty user agent is fine (b), but its tab must be there
    // (g), and a bare line feed also ends a line (h).
    out << "uuid:a\thttp://10.0.0.5:1/a\tConnectionManager\t1\t" << now + 100 << "\t7\tBubbleUPnP/3\r\n"
        << "uuid:b\thttp://10.0.0.5:1/b\tFoo\t0\t" << now + 1500 << "\t3\t\r\n"
        << "uuid:c\thttp://10.0.0.7:1/c\tConnectionManager\t1\t" << now << "\t1\texpires this second\r\n"
        << "uuid:d\thttp://10.0.0.7:1/d\tConnectionManager\t1\t" << now - 1 << "\t1\texpired\r\n"
        << "\thttp://10.0.0.7:1/e\tConnectionManager\t1\t" << now + 100 << "\t1\tno sid\r\n"
        << "uuid:f\t\tConnectionManager\t1\t" << now + 100 << "\t1\tno callback\r\n"
        << "uuid:g\thttp://10.0.0.7:1/g\tConnectionManager\t1\t" << now + 100 << "\t1\r\n"
        << "uuid:h\thttp://10.0.0.8:1/h\tConnectionManager\t1\t" << now + 100 << "\t9\tApp With Blanks\n"
        // Forged: what the writer never makes is dropped, however it would be read.
        << "uuid:i\thttp://10.0.0.8:1/i\tConnectionManager\ttrue\t" << now + 100 << "\t9\t\r\n"
        << "uuid:j\thttp://10.0.0.8:1/j\x01\tConnectionManager\t1\t" << now + 100 << "\t9\t\r\n"
        << "uuid:k\thttp://10.0.0.8:1/k\tConnectionManager\t1\t" << now + 100 << "junk\t9\t\r\n"
        << "uuid:l\thttp://10.0.0.8:1/l\tConnectionManager\t1\t" << now + 100 << "\t9\tApp\tWith\tTabs\r\n"
        // Far in the future: kept for no longer than a new subscription.
        << "uuid:m\thttp://10.0.0.8:1/m\tConnectionManager\t1\t" << now + 99999999 << "\t9\tLater\r\n";
  }
  {
    LogCapture log;
    gena_start(cfg);
    EXPECT_NE(log.text().find("[INFO] [gena] 4 subscription(s) kept from before the restart: "
                              "10.0.0.5 \"BubbleUPnP/3\" (2), 10.0.0.8 \"App With Blanks\" (2)"),
              std::string::npos)
        << log.text();
  }
  auto table = gena_subscriptions_copy();
  ASSERT_EQ(table.size(), 4u);
  // The stored expiry, 99999999 seconds ahead, is cut down to now + 1800.
  EXPECT_EQ(table["uuid:m"].expiry, now + kGenaTimeoutSec);
  EXPECT_TRUE(table["uuid:a"].standardEventing);
  EXPECT_EQ(table["uuid:a"].seq, 7u);
  EXPECT_EQ(table["uuid:a"].userAgent, "BubbleUPnP/3");
  EXPECT_FALSE(table["uuid:b"].standardEventing);
  EXPECT_FALSE(table["uuid:b"].senderBusy);
  EXPECT_EQ(table["uuid:b"].userAgent, "");
  EXPECT_EQ(table["uuid:h"].userAgent, "App With Blanks");
  // The file is neither deleted nor rewritten at start.
  EXPECT_TRUE(std::filesystem::exists(path));

  g_now = now + 200;  // uuid:a and uuid:h have expired meanwhile
  // Takes no path: it writes to the file belonging to the settings given to gena_start.
  gena_save_subscriptions();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Lines come out in SID order, and an empty user agent keeps its tab so that the line can be
  // read again. Entry m is written with its shortened expiry, not the one first in the file.
  EXPECT_EQ(text.str(), "uuid:b\thttp://10.0.0.5:1/b\tFoo\t0\t" + std::to_string(now + 1500) + "\t3\t\r\n" +
                            "uuid:m\thttp://10.0.0.8:1/m\tConnectionManager\t1\t" + std::to_string(now + 1800) +
                            "\t9\tLater\r\n");
  // Nothing but the file itself is left (no temporary file).
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename(), "OrvikRenderer.subscriptions");
}

// All 2000 lines are valid and name one callback host, so only the size of the whole table limits
// how many are restored.
TEST_F(Gena, ALongFileFillsTheTableNoFurther) {
  const std::string dir = UpnpEventsEnvironment::dir() + "/long";
  std::filesystem::create_directories(dir);
  cfg.settingsPath = dir + "/OrvikRenderer.ini";
  {
    std::ofstream out(dir + "/OrvikRenderer.subscriptions", std::ios::binary);
    for (int i = 0; i < 2000; ++i)
      out << "uuid:" << i << "\thttp://10.0.0.5:1/" << i << "\tConnectionManager\t1\t" << g_now + 100 << "\t1\t\r\n";
  }
  gena_start(cfg);
  EXPECT_EQ(gena_subscriptions_copy().size(), kGenaSubscriptionsMax);
}

// A missing file, here even a missing folder, is a normal start: nothing is restored and no line
// about kept subscriptions is logged.
TEST_F(Gena, MissingFileRestoresNothing) {
  cfg.settingsPath = UpnpEventsEnvironment::dir() + "/none/OrvikRenderer.ini";
  LogCapture log;
  gena_start(cfg);
  EXPECT_TRUE(gena_subscriptions_copy().empty());
  EXPECT_EQ(log.text().find("kept from before"), std::string::npos);
}

}  // namespace
