// The media server's SSDP on the wire, each case in a network namespace of
// its own (a fresh process, so the process-wide responder is new each time).

#include "server/upnp/ssdp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/ssdp_test_support.h"
#include "platform/netns_test_support.h"
#include "server/upnp/gena.h"

namespace {

using namespace ssdp_test;
using platform::UdpSocket;

const char* kUdn = "uuid:7e57e57e-0000-4000-8000-0000000000d4";
const char* kMediaServer = "urn:schemas-upnp-org:device:MediaServer:1";
const char* kCds = "urn:schemas-upnp-org:service:ContentDirectory:1";

ServerSettings settings() {
  ServerSettings s;
  s.httpPort = 9400;
  return s;
}

// Polls every 10 ms for up to about 3 s. The state is read once more at the end, because the loop
// also stops when the tries run out.
bool serving_soon() {
  for (int i = 0; i < 300 && !ssdp_server_serving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ssdp_server_serving();
}

// Follows one responder from start to goodbye. The returned text describes a failure; an empty one
// means the case passed.
std::string server_life() {
  LogLines log;
  UdpSocket listener, ask;
  // The listener joins the group before the server thread starts, or it could miss the first alive
  // messages.
  NETNS_CHECK(listen_to_group(listener));
  NETNS_CHECK(asker(ask));
  NETNS_CHECK(!ssdp_server_serving());
  std::thread t([] { ssdp_server_thread(settings(), "127.0.0.1", server_ssdp_announcement(kUdn)); });
  NETNS_CHECK(serving_soon());
  NETNS_CHECK(log.has("[INFO] [ssdp] joined the SSDP multicast group on 127.0.0.1\n"));
  NETNS_CHECK(log.has("[INFO] [ssdp] SSDP responder listening on 239.255.255.250:1900, advertising "
                      "http://127.0.0.1:9400/description.xml\n"));

  // The two service types are not among the alive messages expected here, though searches for them
  // are answered below.
  auto alive = notifies(listener, 3, 3000);
  NETNS_CHECK(values(alive, "NT") == (std::vector<std::string>{"upnp:rootdevice", kUdn, kMediaServer}));
  NETNS_CHECK(http_header_value(alive[0], "SERVER") == kServerUpnpServer);
  // The blank line right after it makes LOCATION the last header.
  NETNS_CHECK(alive[2].find("LOCATION: http://127.0.0.1:9400/description.xml\r\n\r\n") != std::string::npos);

  struct Case {
    std::string st_line;
    std::vector<std::string> sts;
  };
  const Case cases[] = {
      {"ST: ssdp:all", {"upnp:rootdevice", kUdn, kMediaServer}},
      {"st: " + std::string(kCds), {kCds}},
      {"ST: urn:schemas-upnp-org:service:ConnectionManager:1", {"urn:schemas-upnp-org:service:ConnectionManager:1"}},
      {"ST: " + std::string(kUdn), {kUdn}},
  };
  for (const Case& c : cases) {
    send_to_group(ask, search(c.st_line, "MX: 5\r\n"));
    // Asks for one message more than expected, so a surplus answer is noticed. The 500 ms wait is
    // far below the MX of 5 seconds, so answers delayed across that span would fail.
    auto got = receive(ask, c.sts.size() + 1, 500);
    if (values(got, "ST") != c.sts) return c.st_line + ": wrong answers";
    for (const auto& m : got)
      if (http_header_value(m, "SERVER") != kServerUpnpServer) return c.st_line + ": wrong SERVER";
  }

  // Goodbye: two sets from the stop, reported; the thread ends at once and adds none.
  receive(listener, 100, 100);  // drain the searches the listener saw
  // Two sets of three messages give the six counted below. The second call, after the thread has
  // ended, must add neither messages nor another log line.
  ssdp_server_byebye();
  t.join();
  NETNS_CHECK(!ssdp_server_serving());
  ssdp_server_byebye();
  auto bye = notifies(listener, 100, 400);
  NETNS_CHECK(bye.size() == 6);
  for (const auto& m : bye) NETNS_CHECK(http_header_value(m, "NTS") == "ssdp:byebye");
  NETNS_CHECK(log.count("said goodbye on the network") == 1);
  NETNS_CHECK(log.has("[INFO] [ssdp] said goodbye on the network: 6 of 6 messages sent\n"));
  return {};
}

TEST(ServerSsdp, AnnouncesAnswersAndSaysGoodbyeTwiceWithAReport) { netns_test::run_isolated(server_life); }

// A stop that comes before the responder's thread starts leaves the network
// untouched: no alive set, no goodbye, no line.
std::string server_stopped_first() {
  // Runs the thread body directly, so it has to return by itself for the case to finish. The ready
  // function answers true, which leaves the earlier stop as the reason for the silence.
  LogLines log;
  UdpSocket listener;
  NETNS_CHECK(listen_to_group(listener));
  ssdp_server_byebye();
  ssdp_server_thread(settings(), "127.0.0.1", server_ssdp_announcement(kUdn), [] { return true; });
  NETNS_CHECK(notifies(listener, 1, 300).empty());
  NETNS_CHECK(!log.has("[ssdp]"));
  NETNS_CHECK(!ssdp_server_serving());
  return {};
}

TEST(ServerSsdp, AStopBeforeItServesSendsNothing) { netns_test::run_isolated(server_stopped_first); }

// Holds port 1900 itself, so the responder's bind must fail and the thread body returns without
// serving.
std::string server_port_taken() {
  LogLines log;
  UdpSocket holder;
  NETNS_CHECK(holder.open() == 0 && holder.bind(static_cast<uint16_t>(kSsdpPort), false) == 0);
  // Joining the group lets the holder hear anything sent to it, which gives the later check for
  // silence its meaning.
  NETNS_CHECK(holder.join_group(group().address, kLoopback) == 0);
  ssdp_server_thread(settings(), "127.0.0.1", server_ssdp_announcement(kUdn));  // returns at once
  NETNS_CHECK(log.has("[ERROR] [ssdp] could not bind SSDP socket to port 1900\n"));
  NETNS_CHECK(!ssdp_server_serving());
  // A goodbye with no bound socket must neither send nor log anything.
  ssdp_server_byebye();
  NETNS_CHECK(receive(holder, 1, 300).empty());
  NETNS_CHECK(!log.has("said goodbye"));
  return {};
}

TEST(ServerSsdp, TakenPortIsLoggedAndNothingIsSent) { netns_test::run_isolated(server_port_taken); }

}  // namespace
