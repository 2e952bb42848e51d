/*
 * Checks the SSDP building blocks without a socket or a thread: which targets an announcement
 * answers for, the exact text of the messages, how an incoming search is parsed, and the limits on
 * logging and answering. The message tests build one sample announcement and pass it through the
 * target, USN, location and message functions. The log, budget and sender tests keep state between
 * calls and are handed the time as an argument, so minutes pass without waiting. The adapter tests
 * read a fake network in place of this machine's own.
 */
#include "common/ssdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/gena_message.h"

namespace {

// The expected messages below spell out the server and the UDN again as literals, and the notify
// set test does so for the device type, so a change here has to be made there too.
const char* kServer = "Windows/10.0 UPnP/1.0 Tavrin/0.8.1.2";
const char* kUdn = "uuid:0a1b2c3d-0000-4000-8000-000000000001";
const char* kDevice = "urn:schemas-upnp-org:device:MediaRenderer:1";

// The order of the service types matters: the target tests look them up by position after the
// three device targets.
SsdpAnnouncement renderer() {
  SsdpAnnouncement a;
  a.udn = kUdn;
  a.device_type = kDevice;
  a.description_path = "/renderer/description.xml";
  a.service_types = {"urn:schemas-upnp-org:service:AVTransport:1",
                     "urn:schemas-upnp-org:service:RenderingControl:1",
                     "urn:schemas-upnp-org:service:ConnectionManager:1"};
  return a;
}

using Targets = std::vector<std::string>;

// Device targets come first, in the order root device, UDN, device type, then the service types in
// the order they were listed. So index 3 is the first service and index 5 the third. The size is
// asserted because the lines after it index into the list.
TEST(SsdpTargets, DeviceAndAllTargets) {
  SsdpAnnouncement a = renderer();
  EXPECT_EQ(ssdp_device_targets(a), (Targets{"upnp:rootdevice", kUdn, kDevice}));
  Targets all = ssdp_all_targets(a);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3], "urn:schemas-upnp-org:service:AVTransport:1");
  EXPECT_EQ(all[5], "urn:schemas-upnp-org:service:ConnectionManager:1");
}

TEST(SsdpTargets, WhatEachSearchTargetIsAnsweredFor) {
  SsdpAnnouncement a = renderer();
  struct Case {
    std::string st;
    Targets answered;
  };
  // The search target is compared whole and with its case, so one trailing space or a lower-case
  // service name gives an empty list, which means no answer. An unknown device type and an empty
  // target end the same way.
  const Case cases[] = {
      {"ssdp:all", {"upnp:rootdevice", kUdn, kDevice}},  // never the service types
      {"upnp:rootdevice", {"upnp:rootdevice"}},
      {kUdn, {kUdn}},
      {kDevice, {kDevice}},
      {"urn:schemas-upnp-org:service:AVTransport:1", {"urn:schemas-upnp-org:service:AVTransport:1"}},
      {"urn:schemas-upnp-org:service:RenderingControl:1", {"urn:schemas-upnp-org:service:RenderingControl:1"}},
      {"urn:schemas-upnp-org:service:ConnectionManager:1", {"urn:schemas-upnp-org:service:ConnectionManager:1"}},
      {"SSDP:ALL", {}},
      {"ssdp:all ", {}},
      {"urn:schemas-upnp-org:service:avtransport:1", {}},
      {"urn:schemas-upnp-org:device:MediaServer:1", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_search_targets(a, c.st), c.answered) << c.st;
}

// The USN is the UDN, then "::" and the target. When the target is the UDN itself it stands alone,
// since otherwise it would appear twice.
TEST(SsdpUsn, UdnAloneOnlyForTheUdn) {
  SsdpAnnouncement a = renderer();
  EXPECT_EQ(ssdp_usn(a, kUdn), kUdn);
  EXPECT_EQ(ssdp_usn(a, "upnp:rootdevice"), std::string(kUdn) + "::upnp:rootdevice");
  EXPECT_EQ(ssdp_usn(a, "urn:schemas-upnp-org:service:AVTransport:1"),
            std::string(kUdn) + "::urn:schemas-upnp-org:service:AVTransport:1");
}

TEST(SsdpHeaderValue, Table) {
  // The header name is matched without regard to case, and the first match wins: "st" in lower
  // case is found for "ST", and the later "ST: second" is ignored.
  const std::string search =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
      "st:   ssdp:all  \r\nST: second\r\n\r\n";
  EXPECT_EQ(http_header_value(search, "ST"), "ssdp:all  ");  // leading spaces go, trailing stay
  EXPECT_EQ(http_header_value(search, "mx"), "2");
  EXPECT_EQ(http_header_value(search, "Man"), "\"ssdp:discover\"");
  EXPECT_EQ(http_header_value(search, "USER-AGENT"), "");
  EXPECT_EQ(http_header_value("M-SEARCH * HTTP/1.1\nSt:\tx\n", "ST"), "\tx");  // only spaces are dropped
  // The name must be followed directly by the colon, so a longer name that starts with the same
  // letters is no match.
  EXPECT_EQ(http_header_value("M-SEARCH * HTTP/1.1\r\nSTX: y\r\n", "ST"), "");
  EXPECT_EQ(http_header_value("ST: last line without end", "ST"), "last line without end");
  // An empty value and a missing header both give an empty string, so a caller cannot tell them
  // apart.
  EXPECT_EQ(http_header_value("ST:", "ST"), "");
  // A lone CR ends the value just as a full line end does, so text after it cannot become part of
  // the search target.
  EXPECT_EQ(http_header_value("M-SEARCH * HTTP/1.1\r\nST: a\rLOCATION: b\r\n", "ST"), "a");
  EXPECT_EQ(http_header_value("ST", "ST"), "");
}

// Only the first eight characters decide, and their case counts. The bare method passes, so a true
// result says nothing about the rest of the datagram.
TEST(SsdpIsSearch, OnlyTheExactMethodAtTheStart) {
  EXPECT_TRUE(ssdp_is_search("M-SEARCH * HTTP/1.1\r\n"));
  EXPECT_TRUE(ssdp_is_search("M-SEARCH"));
  EXPECT_FALSE(ssdp_is_search("m-search * HTTP/1.1\r\n"));
  EXPECT_FALSE(ssdp_is_search(" M-SEARCH * HTTP/1.1\r\n"));
  EXPECT_FALSE(ssdp_is_search("M-SEARC"));
  EXPECT_FALSE(ssdp_is_search("NOTIFY * HTTP/1.1\r\n"));
}

// The whole text is compared, which pins the header order, the CRLF line ends and the closing
// blank line.
TEST(SsdpMessages, NotifyAliveAndByebye) {
  SsdpAnnouncement a = renderer();
  std::string location = ssdp_location("192.168.1.20", 8300, a);
  EXPECT_EQ(location, "http://192.168.1.20:8300/renderer/description.xml");
  EXPECT_EQ(ssdp_notify_message(location, a, "upnp:rootdevice", kSsdpAlive, kServer),
            "NOTIFY * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "CACHE-CONTROL: max-age=86400\r\n"
            "NT: upnp:rootdevice\r\n"
            "NTS: ssdp:alive\r\n"
            "USN: uuid:0a1b2c3d-0000-4000-8000-000000000001::upnp:rootdevice\r\n"
            "SERVER: Windows/10.0 UPnP/1.0 Tavrin/0.8.1.2\r\n"
            "LOCATION: http://192.168.1.20:8300/renderer/description.xml\r\n"
            "\r\n");
  // The location is passed in here as well, but a byebye leaves that header out. The target is the
  // UDN, so NT and USN are equal.
  EXPECT_EQ(ssdp_notify_message(location, a, kUdn, kSsdpByebye, kServer),
            "NOTIFY * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "CACHE-CONTROL: max-age=86400\r\n"
            "NT: uuid:0a1b2c3d-0000-4000-8000-000000000001\r\n"
            "NTS: ssdp:byebye\r\n"
            "USN: uuid:0a1b2c3d-0000-4000-8000-000000000001\r\n"
            "SERVER: Windows/10.0 UPnP/1.0 Tavrin/0.8.1.2\r\n"
            "\r\n");
}

// An answer names its target in ST, where a NOTIFY uses NT, and it has no HOST or NTS line. EXT is
// sent with an empty value and no space after the colon.
TEST(SsdpMessages, SearchAnswer) {
  SsdpAnnouncement a = renderer();
  std::string location = ssdp_location("10.0.0.5", 8300, a);
  EXPECT_EQ(ssdp_search_answer(location, a, "urn:schemas-upnp-org:service:AVTransport:1", kServer),
            "HTTP/1.1 200 OK\r\n"
            "CACHE-CONTROL: max-age=86400\r\n"
            "EXT:\r\n"
            "LOCATION: http://10.0.0.5:8300/renderer/description.xml\r\n"
            "SERVER: Windows/10.0 UPnP/1.0 Tavrin/0.8.1.2\r\n"
            "ST: urn:schemas-upnp-org:service:AVTransport:1\r\n"
            "USN: uuid:0a1b2c3d-0000-4000-8000-000000000001::urn:schemas-upnp-org:service:AVTransport:1\r\n"
            "\r\n");
}

// Two announcements with three device targets each make six messages, the first announcement's set
// before the second's. Index 4 is therefore the second announcement's UDN message.
TEST(SsdpMessages, NotifySetIsTheDeviceTargetsOfEachAnnouncement) {
  SsdpAnnouncement a = renderer();
  SsdpAnnouncement b = renderer();
  b.udn = "uuid:other";
  auto set = ssdp_notify_set("10.0.0.5", 8300, {a, b}, kSsdpAlive, kServer);
  ASSERT_EQ(set.size(), 6u);
  const char* nts[] = {"NT: upnp:rootdevice\r\n", "NT: uuid:0a1b2c3d-0000-4000-8000-000000000001\r\n",
                       "NT: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(set[i].find(nts[i]), std::string::npos) << i;
    EXPECT_NE(set[i].find("LOCATION: "), std::string::npos) << i;
  }
  EXPECT_NE(set[4].find("NT: uuid:other\r\n"), std::string::npos);
  for (const auto& m : ssdp_notify_set("10.0.0.5", 8300, {a}, kSsdpByebye, kServer))
    EXPECT_EQ(m.find("LOCATION"), std::string::npos);
}

// A key is due again only when more than 60 s have passed since it was last logged: refused at 60
// s, allowed at 61 s. That moves the mark to 61, so 100 is too early (39 s) and 122 is due (61 s).
TEST(SsdpSearchLog, OncePerKeyAMinute) {
  SsdpSearchLog log;
  auto t0 = SsdpSearchLog::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(log.due("10.0.0.9 ssdp:all", t0));
  EXPECT_FALSE(log.due("10.0.0.9 ssdp:all", t0 + std::chrono::seconds(30)));
  EXPECT_TRUE(log.due("10.0.0.9 upnp:rootdevice", t0 + std::chrono::seconds(30)));
  EXPECT_FALSE(log.due("10.0.0.9 ssdp:all", t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(log.due("10.0.0.9 ssdp:all", t0 + std::chrono::seconds(61)));
  // Measured from the last time it was logged, not from the last search.
  EXPECT_FALSE(log.due("10.0.0.9 ssdp:all", t0 + std::chrono::seconds(100)));
  EXPECT_TRUE(log.due("10.0.0.9 ssdp:all", t0 + std::chrono::seconds(122)));
}

// All 5000 keys carry the same time, so 61 s later every one in the table is stale. The next new
// key clears them out and is the only one left.
TEST(SsdpSearchLog, StaleKeysAreDroppedWhenTheTableIsLarge) {
  SsdpSearchLog log;
  auto t0 = SsdpSearchLog::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 5000; ++i) log.due("10.0." + std::to_string(i) + " ssdp:all", t0);
  size_t before = log.size();
  EXPECT_GE(before, 4096u);
  EXPECT_TRUE(log.due("fresh", t0 + std::chrono::seconds(61)));
  EXPECT_EQ(log.size(), 1u);
  // A fresh key still counts within its minute.
  EXPECT_FALSE(log.due("fresh", t0 + std::chrono::seconds(62)));
}

TEST(SsdpAnswerBudget, AFewAnswersASecondForEachSender) {
  // The bucket holds eight answers and gains one every 250 ms. Emptied at t0, it has 0.8 after 200
  // ms, which is refused, and 1.04 after 260 ms, which pays for one answer. The 0.04 left over
  // grows to only 0.08 by 270 ms.
  SsdpAnswerBudget budget;
  using std::chrono::milliseconds;
  const auto t0 = SsdpAnswerBudget::Clock::time_point{} + std::chrono::hours(1);
  const uint32_t a = 0x0A140007, b = 0x0A140008;  // 10.20.0.7, 10.20.0.8
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(budget.take(a, t0)) << i;
  EXPECT_FALSE(budget.take(a, t0));
  EXPECT_FALSE(budget.take(a, t0 + milliseconds(200)));
  // Another sender has a budget of its own.
  EXPECT_TRUE(budget.take(b, t0));
  // Four a second come back, and never more than the burst.
  EXPECT_TRUE(budget.take(a, t0 + milliseconds(260)));
  EXPECT_FALSE(budget.take(a, t0 + milliseconds(270)));
  // Time stands still at 60 s, so the loop ends when the bucket is empty. A minute at four a
  // second would be 240 answers, but the bucket stops filling at eight.
  int later = 0;
  while (budget.take(a, t0 + std::chrono::seconds(60))) ++later;
  EXPECT_EQ(later, 8);
  // This machine's own loopback senders are not counted.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.take(0x7F000001, t0));
}

TEST(SsdpAnswerBudget, TheSenderTableIsBounded) {
  SsdpAnswerBudget budget;
  const auto t0 = SsdpAnswerBudget::Clock::time_point{} + std::chrono::hours(1);
  // Each sender takes one of its eight answers, so no bucket is full and no entry may be dropped
  // yet.
  for (uint32_t i = 0; i < SsdpAnswerBudget::kSenders; ++i) ASSERT_TRUE(budget.take(0x0A000000 + i, t0));
  // Every sender is still in its first seconds: a new one finds no room.
  EXPECT_FALSE(budget.take(0x0B000001, t0));
  // The refused sender was not added to the table.
  EXPECT_EQ(budget.size(), SsdpAnswerBudget::kSenders);
  // Once their buckets are full again they make room.
  EXPECT_TRUE(budget.take(0x0B000001, t0 + std::chrono::seconds(5)));
  // One answer comes back in 250 ms, so after 5 s every old bucket is full and forgetting it loses
  // nothing. Only the newcomer remains.
  EXPECT_EQ(budget.size(), 1u);
}

TEST(SsdpLocalSenders, OnlySendersOnAnAdapterNetworkOrLoopback) {
  platform::FakeNetwork network;
  platform::NetworkAdapter eth;
  eth.name = "eth0";
  eth.addresses = {{"192.168.1.20", true, "255.255.255.0"}, {"10.4.0.9", true, ""}};
  platform::NetworkAdapter wlan;
  wlan.name = "wlan0";
  wlan.addresses = {{"172.16.8.1", true, "255.255.240.0"}};
  network.set_adapters({eth, wlan});
  const std::vector<SsdpSubnet> subnets = ssdp_local_subnets(network);
  struct Case {
    const char* sender;
    bool allowed;
  };
  const Case cases[] = {
      {"192.168.1.20", true}, {"192.168.1.254", true}, {"192.168.2.1", false}, {"127.0.0.1", true},
      {"127.8.9.10", true},   {"172.16.15.255", true}, {"172.16.16.0", false}, {"10.4.0.9", true},
      {"10.4.0.10", false},   {"8.8.8.8", false},      {"0.0.0.0", true},     {"255.255.255.255", false},
  };
  for (const Case& c : cases) {
    uint32_t a = 0;
    ASSERT_TRUE(ipv4_parse(c.sender, a));
    EXPECT_EQ(ssdp_sender_on_subnets(a, subnets), c.allowed) << c.sender;
  }
  // Loopback still answers when the adapters cannot be read.
  network.set_adapters_fail(true);
  EXPECT_TRUE(ssdp_sender_on_subnets(0x7F000001u, ssdp_local_subnets(network)));
  EXPECT_FALSE(ssdp_sender_on_subnets(0xC0A80114u, ssdp_local_subnets(network)));
}

TEST(SsdpLocalSenders, TheAdapterListIsReadAgainEveryFewSeconds) {
  platform::FakeNetwork network;
  SsdpLocalSenders senders(network);
  auto t0 = SsdpLocalSenders::Clock::time_point{} + std::chrono::hours(1);
  const uint32_t lan_host = 0xC0A80105u;  // 192.168.1.5
  // This first call reads the adapter list, which is still empty, and that result is kept.
  EXPECT_FALSE(senders.allowed(lan_host, t0));
  platform::NetworkAdapter eth;
  eth.addresses = {{"192.168.1.20", true, "255.255.255.0"}};
  network.set_adapters({eth});
  // These calls span 99 ms, so they still use the empty list although the adapter is there now,
  // and the read count stays at one.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(senders.allowed(lan_host, t0 + std::chrono::milliseconds(i)));
  EXPECT_EQ(network.adapter_reads(), 1);
  EXPECT_TRUE(senders.allowed(lan_host, t0 + std::chrono::seconds(3)));
  EXPECT_EQ(network.adapter_reads(), 2);
}

}  // namespace
