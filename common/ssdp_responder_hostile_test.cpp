// The responder against what a hostile or broken control point sends:
// malformed and oversize datagrams, every kind of MX, floods from one and from
// many senders, and senders that are not on a network of this machine.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/ssdp_responder.h"
#include "common/ssdp_test_support.h"
#include "platform/net.h"
#include "platform/netns_test_support.h"

namespace {

using namespace ssdp_test;
using platform::UdpSocket;

const char* kUdn = "uuid:7e57e57e-0000-4000-8000-0000000000c3";
const char* kDevice = "urn:schemas-upnp-org:device:MediaServer:1";

// A service type: ssdp:all never answers it, so its answer stands out.
const char* kService = "urn:schemas-upnp-org:service:ContentDirectory:1";
SsdpResponderSetup setup(platform::NetworkProvider* network = nullptr) {
  SsdpResponderSetup s;
  s.host = "127.0.0.1";
  s.http_port = 9400;
  s.announcements = {{kUdn, kDevice, "/description.xml", {kService}}};
  s.server = "Linux UPnP/1.0 Test/1";
  s.goodbye = {1, 0, 0, false, true};
  s.network = network;
  return s;
}

class Running {
 public:
  // Returns once the responder serves (or after 3 s).
  Running(SsdpResponder& r, SsdpResponderSetup s) : r_(r), t_([&r, s]() mutable { r.run(std::move(s)); }) {
    for (int i = 0; i < 300 && !r.serving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Running() {
    r_.byebye();
    t_.join();
  }

 private:
  SsdpResponder& r_;
  std::thread t_;
};

const std::string kMarker = search("ST: " + std::string(kService));

// Sends the marker search and waits for its answer: once it is in, every
// datagram sent before it from this socket has been handled. Returns what
// came before the marker's answer; *lost when the answer never came.
std::vector<std::string> until_marker(UdpSocket& ask, bool* lost) {
  send_to_group(ask, kMarker);
  std::vector<std::string> before;
  *lost = true;
  for (;;) {
    std::vector<std::string> one = receive(ask, 1, 3000);
    if (one.empty()) return before;
    if (http_header_value(one[0], "ST") == kService) {
      *lost = false;
      return before;
    }
    before.push_back(one[0]);
  }
}

#define BYTES(literal) std::string(literal, sizeof(literal) - 1)

std::string padded_search(size_t total) {
  const std::string head = "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

std::string malformed_and_oversize() {
  struct Case {
    const char* name;
    std::string datagram;
    size_t answers;
  };
  const Case cases[] = {
      {"MX 0", search("ST: ssdp:all", "MX: 0\r\n"), 3},
      {"MX huge", search("ST: ssdp:all", "MX: 99999999999999999999999\r\n"), 3},
      {"MX negative", search("ST: ssdp:all", "MX: -5\r\n"), 3},
      {"MX garbage", search("ST: ssdp:all", "MX: five\r\n"), 3},
      {"MX twice", search("ST: ssdp:all", "MX: 1\r\nMX: 120\r\n"), 3},
      {"no MX", search("ST: ssdp:all", ""), 3},
      {"no MAN", "M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n", 1},
      {"largest read", padded_search(kSsdpDatagramMax), 3},
      {"one byte too long", padded_search(kSsdpDatagramMax + 1), 0},
      {"near the UDP limit", padded_search(65000), 0},
      {"empty", "", 0},
      {"method alone", "M-SEARCH", 0},
      {"a NOTIFY", "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n", 0},
      {"binary", BYTES("M-SEARCH\0\xff\xfe\r\nST\0: ssdp:all\r\n"), 0},
      {"NUL in ST", BYTES("M-SEARCH * HTTP/1.1\r\nST: ssdp:all\0x\r\n\r\n"), 0},
      {"CR ends ST", "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\rjunk\r\n\r\n", 3},
      {"long ST", search("ST: " + std::string(4000, 's')), 0},
      {"no line ends", "M-SEARCH ST: ssdp:all", 0},
  };
  LogLines log;
  SsdpResponder r;
  Running run(r, setup());
  UdpSocket ask;
  NETNS_CHECK(asker(ask, kLoopback));
  for (const Case& c : cases) {
    send_to_group(ask, c.datagram);
    bool lost = false;
    std::vector<std::string> got = until_marker(ask, &lost);
    if (lost) return std::string(c.name) + ": the responder stopped answering";
    if (got.size() != c.answers)
      return std::string(c.name) + ": " + std::to_string(got.size()) + " answers, not " + std::to_string(c.answers);
    for (const std::string& m : got)
      if (m.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return std::string(c.name) + ": not an answer";
  }
  NETNS_CHECK(log.has("for " + std::string(4000, 's') + "\n"));  // one line: the datagram bounds it
  return {};
}

TEST(SsdpResponderHostile, MalformedOversizeAndAnyMx) { netns_test::run_isolated(malformed_and_oversize); }

// Floods: the same search from one sender is answered each time and logged
// once; fresh targets fill the search log only up to its bound; many senders
// are each answered and logged once.
std::string floods() {
  LogLines log;
  SsdpResponder r;
  Running run(r, setup());
  UdpSocket ask;
  NETNS_CHECK(asker(ask, kLoopback));
  bool lost = false;

  for (int i = 0; i < 10; ++i) send_to_group(ask, search("ST: ssdp:all"));
  NETNS_CHECK(until_marker(ask, &lost).size() == 30 && !lost);
  NETNS_CHECK(log.count("for ssdp:all - answered\n") == 1);

  // Batches small enough for the responder's receive queue, each handled
  // before the next is sent, so none is dropped on the way.
  constexpr int kFresh = 6000;
  for (int i = 0; i < kFresh;) {
    for (int j = 0; j < 100 && i < kFresh; ++j, ++i)
      send_to_group(ask, search("ST: urn:x-flood:" + std::to_string(i)));
    NETNS_CHECK(until_marker(ask, &lost).empty() && !lost);
  }
  // 4096 keys at most; the two logged before (ssdp:all, the marker) count too.
  NETNS_CHECK(log.count("for urn:x-flood:") == 4096 - 2);

  for (int i = 0; i < 20; ++i) {
    UdpSocket other;
    const uint32_t address = 0x7F000100u + static_cast<uint32_t>(i);  // 127.0.1.i
    NETNS_CHECK(asker(other, address));
    send_to_group(other, search("ST: " + std::string(kDevice)));
    send_to_group(other, search("ST: " + std::string(kDevice)));
    NETNS_CHECK(receive(other, 2, 2000).size() == 2);
  }
  // The table is full: new senders are answered but no longer logged.
  NETNS_CHECK(log.count("for " + std::string(kDevice)) == 0);
  return {};
}

TEST(SsdpResponderHostile, FloodsFromOneAndManySenders) { netns_test::run_isolated(floods); }

// This machine as the tests below see it: one adapter on 10.20.0.0/24.
void on_lan(platform::FakeNetwork& network) {
  platform::NetworkAdapter eth;
  eth.name = "eth0";
  eth.up = true;
  eth.addresses = {{"10.20.0.1", true, "255.255.255.0"}};
  network.set_adapters({eth});
}

// Senders off this machine's networks get no answer and one log line a
// minute; a sender on an adapter's network and loopback are answered.
std::string off_subnet() {
  NETNS_CHECK(netns_test::add_loopback_address(1, "10.99.0.2").empty());
  NETNS_CHECK(netns_test::add_loopback_address(2, "10.20.0.7").empty());
  platform::FakeNetwork network;
  on_lan(network);

  LogLines log;
  SsdpResponder r;
  Running run(r, setup(&network));
  UdpSocket foreign, neighbour, local;
  uint32_t foreign_address = 0, neighbour_address = 0;
  platform::ipv4_parse("10.99.0.2", foreign_address);
  platform::ipv4_parse("10.20.0.7", neighbour_address);
  NETNS_CHECK(asker(foreign, foreign_address));
  NETNS_CHECK(asker(neighbour, neighbour_address));
  NETNS_CHECK(asker(local, kLoopback));
  bool lost = false;

  for (int i = 0; i < 50; ++i) send_to_group(foreign, search("ST: ssdp:all"));
  NETNS_CHECK(until_marker(local, &lost).empty() && !lost);
  NETNS_CHECK(receive(foreign, 1, 200).empty());
  NETNS_CHECK(log.count("[INFO] [ssdp] search from 10.99.0.2:" + std::to_string(foreign.local_port()) +
                        " for ssdp:all - ignored (not on a network of this machine)\n") == 1);

  send_to_group(neighbour, search("ST: ssdp:all"));
  NETNS_CHECK(receive(neighbour, 3, 2000).size() == 3);
  NETNS_CHECK(log.has("search from 10.20.0.7:" + std::to_string(neighbour.local_port()) + " for ssdp:all - answered\n"));
  return {};
}

TEST(SsdpResponderHostile, SendersOffThisMachinesNetworksAreIgnored) { netns_test::run_isolated(off_subnet); }

// A sender on the LAN (maybe a forged address: the answers go to whoever has
// it) gets a few answered searches a second, not one answer set per search;
// its neighbour is answered all the same.
std::string answer_budget() {
  NETNS_CHECK(netns_test::add_loopback_address(1, "10.20.0.7").empty());
  NETNS_CHECK(netns_test::add_loopback_address(2, "10.20.0.8").empty());
  platform::FakeNetwork network;
  on_lan(network);

  LogLines log;
  SsdpResponder r;
  Running run(r, setup(&network));
  UdpSocket victim, neighbour;
  uint32_t victim_address = 0, neighbour_address = 0;
  platform::ipv4_parse("10.20.0.7", victim_address);
  platform::ipv4_parse("10.20.0.8", neighbour_address);
  NETNS_CHECK(asker(victim, victim_address));
  NETNS_CHECK(asker(neighbour, neighbour_address));

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) send_to_group(victim, search("ST: ssdp:all"));
  std::vector<std::string> got = receive(victim, 200, 1500);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 3 answers a search: the burst of 8 searches and what refilled meanwhile.
  const size_t most = 3 * static_cast<size_t>(SsdpAnswerBudget::kBurst + SsdpAnswerBudget::kPerSecond * seconds + 1);
  if (got.size() < 24 || got.size() > most)
    return std::to_string(got.size()) + " answers to 40 searches, expected 24 to " + std::to_string(most);
  NETNS_CHECK(log.has("search from 10.20.0.7:" + std::to_string(victim.local_port()) +
                      " for ssdp:all - not answered (too many searches from this address)\n"));

  send_to_group(neighbour, search("ST: ssdp:all"));
  NETNS_CHECK(receive(neighbour, 3, 2000).size() == 3);
  // A second later the first sender is answered again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  send_to_group(victim, search("ST: ssdp:all"));
  NETNS_CHECK(receive(victim, 3, 2000).size() == 3);
  return {};
}

TEST(SsdpResponderHostile, EachLanSenderGetsAFewAnsweredSearchesASecond) { netns_test::run_isolated(answer_budget); }

}  // namespace
