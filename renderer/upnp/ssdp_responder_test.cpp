#include "renderer/upnp/ssdp_responder.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/ssdp.h"
#include "common/ssdp_test_support.h"
#include "platform/netns_test_support.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/front_test_support.h"

namespace {

using front_test::LogCapture;
using namespace ssdp_test;
using platform::UdpSocket;

// ---- The responder on the wire, inside a network namespace of its own ----

const char* kUdn = "uuid:7e57e57e-0000-4000-8000-000000000042";

std::vector<SsdpAnnouncement> announcements() {
  SsdpAnnouncement a;
  a.udn = kUdn;
  a.device_type = "urn:schemas-upnp-org:device:MediaRenderer:1";
  a.description_path = "/renderer/description.xml";
  a.service_types = {"urn:schemas-upnp-org:service:AVTransport:1",
                     "urn:schemas-upnp-org:service:RenderingControl:1",
                     "urn:schemas-upnp-org:service:ConnectionManager:1"};
  return {a};
}

// The whole life of one responder: start, searches, quiet while playing,
// goodbye. Returns "" or the first thing that went wrong.
std::string responder_life() {
  LogCapture log;
  UdpSocket listener, asker;
  NETNS_CHECK(listen_to_group(listener));
  NETNS_CHECK(ssdp_test::asker(asker));

  Config config;
  config.bindIp = "127.0.0.1";
  config.httpPort = 8300;
  const auto list = announcements();
  std::thread responder([&] { ssdp_responder_thread(config, list); });
  // A failed check returns early: stop the thread so that it can be joined.
  struct Stopper {
    std::thread& t;
    UdpSocket& wake;
    ~Stopper() {
      if (!t.joinable()) return;
      ssdp_byebye();
      send_to_group(wake, search("ST: ssdp:all"));
      t.join();
    }
  } stopper{responder, asker};

  // Start: three alive messages in target order, each with LOCATION last.
  auto alive = receive(listener, 3, 3000);
  NETNS_CHECK(alive.size() == 3);
  NETNS_CHECK(values(alive, "NT") == (std::vector<std::string>{"upnp:rootdevice", kUdn,
                                                         "urn:schemas-upnp-org:device:MediaRenderer:1"}));
  for (const auto& m : alive) {
    NETNS_CHECK(http_header_value(m, "NTS") == "ssdp:alive");
    NETNS_CHECK(m.find("LOCATION: http://127.0.0.1:8300/renderer/description.xml\r\n\r\n") != std::string::npos);
  }
  NETNS_CHECK(log.has("[INFO] [ssdp] joined the SSDP multicast group on 127.0.0.1\n"));
  NETNS_CHECK(log.has("[INFO] [ssdp] SSDP responder listening on 239.255.255.250:1900 for 1 device(s), advertising LAN IP "
                "127.0.0.1\n"));

  // ssdp:all: the device targets, never the service types.
  send_to_group(asker, search("ST: ssdp:all"));
  auto all = receive(asker, 4, 400);
  NETNS_CHECK(all.size() == 3);
  NETNS_CHECK(values(all, "ST") == (std::vector<std::string>{"upnp:rootdevice", kUdn,
                                                       "urn:schemas-upnp-org:device:MediaRenderer:1"}));
  NETNS_CHECK(all[0].rfind("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=86400\r\nEXT:\r\n", 0) == 0);
  NETNS_CHECK(log.has("for ssdp:all - answered\n"));

  // One service type, the UDN, the root device; header name in any case.
  send_to_group(asker, search("st: urn:schemas-upnp-org:service:AVTransport:1"));
  auto one = receive(asker, 2, 400);
  NETNS_CHECK(one.size() == 1);
  NETNS_CHECK(http_header_value(one[0], "USN") == std::string(kUdn) + "::urn:schemas-upnp-org:service:AVTransport:1");
  send_to_group(asker, search("ST: " + std::string(kUdn)));
  auto udn = receive(asker, 2, 400);
  NETNS_CHECK(udn.size() == 1 && http_header_value(udn[0], "USN") == kUdn);

  // No answer: other letter case, no ST, a method in lower case or after a blank.
  send_to_group(asker, search("ST: SSDP:ALL"));
  send_to_group(asker, "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n");
  send_to_group(asker, "m-search * HTTP/1.1\r\nST: ssdp:all\r\n\r\n");
  send_to_group(asker, " M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n");
  // Searches are handled in arrival order: the first answer is the marker's
  // when none of those above was answered.
  send_to_group(asker, search("ST: " + std::string(kUdn)));
  auto marker = receive(asker, 1, 2000);
  NETNS_CHECK(marker.size() == 1 && http_header_value(marker[0], "ST") == kUdn);
  NETNS_CHECK(log.has(" for ?\n"));

  // Quiet while playing: logged as dropped once a minute, never answered.
  ssdp_set_playing(true);
  send_to_group(asker, search("ST: upnp:rootdevice"));
  send_to_group(asker, search("ST: upnp:rootdevice"));
  NETNS_CHECK(receive(asker, 1, 300).empty());
  {
    std::string text = log.text();
    size_t first = text.find("for upnp:rootdevice - dropped (playing)\n");
    NETNS_CHECK(first != std::string::npos);
    NETNS_CHECK(text.find("for upnp:rootdevice - dropped (playing)\n", first + 1) == std::string::npos);
  }
  ssdp_set_playing(false);
  send_to_group(asker, search("ST: upnp:rootdevice"));
  NETNS_CHECK(receive(asker, 2, 400).size() == 1);

  // A name change: goodbye first, then alive again.
  receive(listener, 100, 100);  // drain the searches the listener saw
  ssdp_reannounce(true);
  auto again = receive(listener, 6, 2000);
  NETNS_CHECK(again.size() == 6);
  NETNS_CHECK(values(again, "NTS") == (std::vector<std::string>{"ssdp:byebye", "ssdp:byebye", "ssdp:byebye", "ssdp:alive",
                                                          "ssdp:alive", "ssdp:alive"}));
  NETNS_CHECK(again[0].find("LOCATION") == std::string::npos);

  // Goodbye once; afterwards no alive goes out, reannounce included. The
  // thread is woken by the goodbye, answers no search that came meanwhile and
  // ends with one last goodbye set.
  ssdp_byebye();
  ssdp_byebye();
  ssdp_reannounce(false);
  send_to_group(asker, search("ST: ssdp:all"));
  responder.join();
  NETNS_CHECK(receive(asker, 1, 200).empty());
  std::vector<std::string> notifies;
  for (const auto& m : receive(listener, 20, 300))
    if (m.rfind("NOTIFY", 0) == 0) notifies.push_back(m);
  NETNS_CHECK(notifies.size() == 6);
  for (const auto& m : notifies) {
    NETNS_CHECK(http_header_value(m, "NTS") == "ssdp:byebye");
    NETNS_CHECK(m.find("LOCATION") == std::string::npos);
  }
  // Sets never interleave: two whole goodbye sets in target order.
  NETNS_CHECK(values(notifies, "NT") == (std::vector<std::string>{"upnp:rootdevice", kUdn,
                                                            "urn:schemas-upnp-org:device:MediaRenderer:1",
                                                            "upnp:rootdevice", kUdn,
                                                            "urn:schemas-upnp-org:device:MediaRenderer:1"}));
  return {};
}

// Port 1900 held exclusively by someone else: the error is logged and nothing is ever sent.
std::string responder_port_taken() {
  LogCapture log;
  UdpSocket holder;
  NETNS_CHECK(holder.open() == 0 && holder.bind(static_cast<uint16_t>(kSsdpPort), false) == 0);
  NETNS_CHECK(holder.join_group(group().address, kLoopback) == 0);
  Config config;
  config.bindIp = "127.0.0.1";
  ssdp_responder_thread(config, announcements());  // returns at once
  NETNS_CHECK(log.has("[ERROR] [ssdp] could not bind SSDP socket to port 1900 (already in use by another UPnP responder?)\n"));
  ssdp_reannounce(true);
  ssdp_byebye();
  NETNS_CHECK(receive(holder, 1, 300).empty());
  return {};
}

TEST(SsdpResponder, AnnouncesAnswersStaysQuietWhilePlayingAndSaysGoodbye) {
  netns_test::run_isolated(responder_life);
}

TEST(SsdpResponder, TakenPortIsLoggedAndNothingIsSent) {
  netns_test::run_isolated(responder_port_taken);
}

}  // namespace
