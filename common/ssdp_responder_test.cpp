#include "common/ssdp_responder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ssdp_test_support.h"
#include "platform/netns_test_support.h"

namespace {

using namespace ssdp_test;
using platform::UdpSocket;

TEST(SsdpTiming, WaitIsTheTimeLeftUntilTheNextAnnouncement) {
  struct Case {
    bool playing;
    int64_t elapsed;
    int64_t wait;
  };
  const Case cases[] = {
      {false, 0, 43200}, {false, 43199, 1}, {false, 43200, 1}, {false, 90000, 1},
      {true, 0, 85800},  {true, 43200, 42600}, {true, 85799, 1}, {true, 86000, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_wait_seconds(c.playing, c.elapsed), c.wait) << c.playing << " " << c.elapsed;
}

TEST(SsdpTiming, WhenToAnnounceAgain) {
  struct Case {
    bool playing;
    int64_t elapsed;
    SsdpAnnounce due;
  };
  const Case cases[] = {
      {false, 0, SsdpAnnounce::not_yet},
      {false, 43199, SsdpAnnounce::not_yet},
      {false, 43200, SsdpAnnounce::due},
      {false, 85800, SsdpAnnounce::due},
      {true, 43200, SsdpAnnounce::not_yet},  // quiet while playing
      {true, 85799, SsdpAnnounce::not_yet},
      {true, 85800, SsdpAnnounce::due_while_playing},  // 600 s before the announcements expire
      {true, 100000, SsdpAnnounce::due_while_playing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ssdp_announce_due(c.playing, c.elapsed), c.due) << c.playing << " " << c.elapsed;
}

// ---- The responder on the wire, each case in a network namespace of its own ----

const char* kUdn = "uuid:7e57e57e-0000-4000-8000-0000000000a1";
const char* kUdn2 = "uuid:7e57e57e-0000-4000-8000-0000000000b2";

SsdpAnnouncement player() {
  return {kUdn, "urn:schemas-upnp-org:device:MediaRenderer:1", "/renderer/description.xml",
          {"urn:schemas-upnp-org:service:AVTransport:1"}};
}

SsdpAnnouncement library() {
  return {kUdn2, "urn:schemas-upnp-org:device:MediaServer:1", "/description.xml",
          {"urn:schemas-upnp-org:service:ContentDirectory:1"}};
}

// The two goodbye rules the programs use.
SsdpGoodbye once_then_thread() { return {1, 0, 0, false, true}; }
SsdpGoodbye twice_reported() { return {2, 100, 250, true, false}; }

SsdpResponderSetup setup_for(const std::string& host, SsdpGoodbye goodbye,
                             std::vector<SsdpAnnouncement> list = {player()}) {
  SsdpResponderSetup s;
  s.host = host;
  s.http_port = 8300;
  s.announcements = std::move(list);
  s.server = "Linux UPnP/1.0 Test/1";
  s.log_channel = "ssdp";
  s.texts.bind_failed = "bind failed";
  s.texts.join_failed_retry = " - retrying";
  s.texts.join_any_failed = "join failed";
  s.texts.multicast_if_failed = "no outbound interface ";
  s.texts.listening = [](const std::string& h, int, const std::vector<SsdpAnnouncement>& l) {
    return "listening for " + std::to_string(l.size()) + " on " + h;
  };
  s.goodbye = goodbye;
  return s;
}

// Runs the responder on a thread; stops and joins it when it goes out of scope.
class Running {
 public:
  Running(SsdpResponder& r, SsdpResponderSetup s) : r_(r), t_([&r, s]() mutable { r.run(std::move(s)); }) {}
  ~Running() { stop(); }
  void stop() {
    if (!t_.joinable()) return;
    r_.byebye();
    t_.join();
  }

 private:
  SsdpResponder& r_;
  std::thread t_;
};

// Waits up to 3 s for the responder to serve.
bool serving_soon(const SsdpResponder& r) {
  for (int i = 0; i < 300 && !r.serving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return r.serving();
}

// Two devices: both announced, both answer ssdp:all with their own LOCATION;
// a host that is not an IPv4 address is joined on any interface and stays in
// LOCATION as given; an empty host is the LAN address.
std::string two_devices() {
  LogLines log;
  UdpSocket listener, ask;
  NETNS_CHECK(listen_to_group(listener));
  NETNS_CHECK(asker(ask));
  {
    SsdpResponder r;
    Running run(r, setup_for("media-pc", once_then_thread(), {player(), library()}));
    auto alive = notifies(listener, 6, 3000);
    NETNS_CHECK(alive.size() == 6);
    NETNS_CHECK(values(alive, "NT") ==
                (std::vector<std::string>{"upnp:rootdevice", kUdn, "urn:schemas-upnp-org:device:MediaRenderer:1",
                                          "upnp:rootdevice", kUdn2, "urn:schemas-upnp-org:device:MediaServer:1"}));
    NETNS_CHECK(http_header_value(alive[0], "LOCATION") == "http://media-pc:8300/renderer/description.xml");
    NETNS_CHECK(http_header_value(alive[5], "LOCATION") == "http://media-pc:8300/description.xml");
    NETNS_CHECK(log.has("[INFO] [ssdp] joined the SSDP multicast group on media-pc\n"));
    NETNS_CHECK(!log.has("no outbound interface"));
    NETNS_CHECK(log.has("[INFO] [ssdp] listening for 2 on media-pc\n"));

    send_to_group(ask, search("ST: ssdp:all"));
    auto all = receive(ask, 7, 500);
    NETNS_CHECK(all.size() == 6);
    NETNS_CHECK(http_header_value(all[3], "USN") == std::string(kUdn2) + "::upnp:rootdevice");
    NETNS_CHECK(http_header_value(all[3], "LOCATION") == "http://media-pc:8300/description.xml");
    NETNS_CHECK(http_header_value(all[3], "SERVER") == "Linux UPnP/1.0 Test/1");
    send_to_group(ask, search("ST: urn:schemas-upnp-org:service:ContentDirectory:1"));
    auto one = receive(ask, 2, 500);
    NETNS_CHECK(one.size() == 1 && http_header_value(one[0], "USN") ==
                                       std::string(kUdn2) + "::urn:schemas-upnp-org:service:ContentDirectory:1");
  }
  {
    SsdpResponder r;
    Running run(r, setup_for("", once_then_thread()));
    auto alive = notifies(listener, 3, 3000, kSsdpAlive);
    NETNS_CHECK(alive.size() == 3);
    // The namespace has no route out: the LAN address falls back to loopback.
    NETNS_CHECK(http_header_value(alive[0], "LOCATION") == "http://127.0.0.1:8300/renderer/description.xml");
  }
  return {};
}

TEST(SsdpResponderWire, AnnouncesAndAnswersForEveryDevice) { netns_test::run_isolated(two_devices); }

// A stop before the responder serves: nothing on the wire, no socket set up,
// whichever goodbye rule the program has.
std::string stopped_early() {
  enum class When { before_run, while_waiting_for_ready, ready_says_no };
  struct Case {
    When when;
    SsdpGoodbye goodbye;
  };
  const Case cases[] = {
      {When::before_run, once_then_thread()},      {When::before_run, twice_reported()},
      {When::while_waiting_for_ready, once_then_thread()}, {When::while_waiting_for_ready, twice_reported()},
      {When::ready_says_no, once_then_thread()},   {When::ready_says_no, twice_reported()},
  };
  UdpSocket listener;
  NETNS_CHECK(listen_to_group(listener));
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    LogLines log;
    SsdpResponder r;
    SsdpResponderSetup s = setup_for("127.0.0.1", c.goodbye);
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false, released = false;
    if (c.when == When::ready_says_no) s.ready = [] { return false; };
    if (c.when == When::while_waiting_for_ready)
      s.ready = [&] {
        std::unique_lock<std::mutex> lock(m);
        waiting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return true;  // the HTTP port came free, but the program is stopping
      };
    if (c.when == When::before_run) r.byebye();
    std::thread t([&] { r.run(s); });
    if (c.when == When::while_waiting_for_ready) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return waiting; });
      r.byebye();
      released = true;
      cv.notify_all();
    }
    t.join();
    r.byebye();
    r.reannounce(true);
    if (!receive(listener, 1, 300).empty()) return "case " + std::to_string(n) + ": something was sent";
    if (log.has("[ssdp]")) return "case " + std::to_string(n) + ": set up anyway: " + log.all();
    if (r.serving()) return "case " + std::to_string(n) + ": serving";
  }
  return {};
}

TEST(SsdpResponderWire, AStopBeforeItServesAnnouncesNothing) { netns_test::run_isolated(stopped_early); }

// Both goodbye rules: how many byebye sets go out, who sends them, the
// report, and that the thread ends at once and closes its socket.
std::string goodbyes() {
  struct Case {
    SsdpGoodbye goodbye;
    size_t byebyes;  // on the wire in all
    const char* report;
  };
  const Case cases[] = {
      {once_then_thread(), 6, nullptr},  // one from the stop, one from the thread
      {twice_reported(), 6, "[INFO] [ssdp] said goodbye on the network: 6 of 6 messages sent\n"},
  };
  UdpSocket listener;
  NETNS_CHECK(listen_to_group(listener));
  for (const Case& c : cases) {
    LogLines log;
    SsdpResponder r;
    std::thread t([&] { r.run(setup_for("127.0.0.1", c.goodbye)); });
    NETNS_CHECK(serving_soon(r));
    NETNS_CHECK(notifies(listener, 3, 3000).size() == 3);
    const auto start = std::chrono::steady_clock::now();
    r.byebye();
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread was woken: it ends without a datagram or a time-out.
    t.join();
    NETNS_CHECK(!r.serving());
    r.byebye();
    r.reannounce(false);
    auto bye = notifies(listener, 100, 400);
    NETNS_CHECK(bye.size() == c.byebyes);
    for (const auto& m : bye) {
      NETNS_CHECK(http_header_value(m, "NTS") == "ssdp:byebye");
      NETNS_CHECK(m.find("LOCATION") == std::string::npos);
    }
    // Whole sets in target order, never interleaved.
    NETNS_CHECK(values(bye, "NT") == (std::vector<std::string>{"upnp:rootdevice", kUdn,
                                                               "urn:schemas-upnp-org:device:MediaRenderer:1",
                                                               "upnp:rootdevice", kUdn,
                                                               "urn:schemas-upnp-org:device:MediaRenderer:1"}));
    if (c.report) {
      NETNS_CHECK(log.count("said goodbye on the network") == 1);
      NETNS_CHECK(log.has(c.report));
      // The gap and the linger are waited out before byebye returns.
      NETNS_CHECK(took >= std::chrono::milliseconds(350));
    } else {
      NETNS_CHECK(!log.has("said goodbye"));
    }
  }
  return {};
}

TEST(SsdpResponderWire, GoodbyeFollowsTheProgramsRule) { netns_test::run_isolated(goodbyes); }

// Failed goodbye sends are counted and their error numbers reported.
std::string failed_goodbye() {
  LogLines log;
  SsdpResponder r;
  std::thread t([&] { r.run(setup_for("127.0.0.1", twice_reported())); });
  NETNS_CHECK(serving_soon(r));
  NETNS_CHECK(netns_test::set_loopback_up(false).empty());
  r.byebye();
  t.join();
  NETNS_CHECK(log.has("[INFO] [ssdp] said goodbye on the network: 0 of 6 messages sent, errors: 101 101 101 101 "
                      "101 101\n"));
  return {};
}

TEST(SsdpResponderWire, FailedGoodbyeSendsAreReported) { netns_test::run_isolated(failed_goodbye); }

}  // namespace
