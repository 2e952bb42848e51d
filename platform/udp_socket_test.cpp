#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/netns_test_support.h"

namespace {

using platform::Ipv4Endpoint;
using platform::UdpReceived;
using platform::UdpSocket;
using platform::UdpWait;

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint32_t kGroup = 0xEFFFFFFAu;  // 239.255.255.250

TEST(Ipv4Text, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t address;
  };
  const Case cases[] = {
      {"127.0.0.1", true, kLoopback}, {"239.255.255.250", true, kGroup}, {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFFu}, {"", false, 0}, {"localhost", false, 0},
      {"256.0.0.1", false, 0}, {"1.2.3", false, 0}, {"::1", false, 0}, {"1.2.3.4 ", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t got = 12345;
    EXPECT_EQ(platform::ipv4_parse(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.address) << c.text;
      EXPECT_EQ(platform::ipv4_text(got), c.text);
    }
  }
}

// A socket bound to a free port of 127.0.0.1.
void bind_loopback(UdpSocket& s) {
  ASSERT_EQ(s.open(), 0);
  ASSERT_EQ(s.bind(0, false, kLoopback), 0);
  ASSERT_NE(s.local_port(), 0);
}

TEST(UdpSocket, SendsAndReceivesOnLoopbackWithTheSender) {
  UdpSocket a, b;
  bind_loopback(a);
  bind_loopback(b);
  ASSERT_EQ(a.send_to({kLoopback, b.local_port()}, std::string("hello")), 0);
  char buf[64];
  UdpReceived r = b.receive(buf, sizeof buf, 5000);
  ASSERT_EQ(r.what, UdpWait::datagram);
  EXPECT_EQ(std::string(buf, r.length), "hello");
  EXPECT_EQ(r.from.address, kLoopback);
  EXPECT_EQ(r.from.port, a.local_port());
  // An empty datagram is a datagram of length 0.
  ASSERT_EQ(a.send_to({kLoopback, b.local_port()}, std::string()), 0);
  r = b.receive(buf, sizeof buf, 5000);
  EXPECT_EQ(r.what, UdpWait::datagram);
  EXPECT_EQ(r.length, 0u);
}

TEST(UdpSocket, ALongDatagramGivesItsRealLengthAndOnlyTheBufferIsFilled) {
  UdpSocket a, b;
  bind_loopback(a);
  bind_loopback(b);
  const std::string big(9000, 'x');
  ASSERT_EQ(a.send_to({kLoopback, b.local_port()}, big), 0);
  char buf[101];
  buf[100] = '!';
  UdpReceived r = b.receive(buf, 100, 5000);
  ASSERT_EQ(r.what, UdpWait::datagram);
  EXPECT_EQ(r.length, 9000u);
  EXPECT_EQ(buf[99], 'x');
  EXPECT_EQ(buf[100], '!');
  // The rest of it is gone: the next receive waits for a new datagram.
  EXPECT_EQ(b.receive(buf, 100, 50).what, UdpWait::timeout);
}

TEST(UdpSocket, ReceiveTimesOut) {
  UdpSocket s;
  bind_loopback(s);
  char buf[16];
  EXPECT_EQ(s.receive(buf, sizeof buf, 30).what, UdpWait::timeout);
  EXPECT_EQ(s.receive(buf, sizeof buf, 0).what, UdpWait::timeout);
  EXPECT_EQ(s.receive(buf, sizeof buf, -5).what, UdpWait::timeout);
}

TEST(UdpSocket, WakeEndsAWaitingReceiveAndEveryOneAfterUntilReopened) {
  UdpSocket s, peer;
  bind_loopback(s);
  bind_loopback(peer);
  UdpReceived r;
  std::thread receiver([&] {
    char buf[16];
    r = s.receive(buf, sizeof buf, 600000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.wake();
  receiver.join();
  EXPECT_EQ(r.what, UdpWait::woken);
  // Woken wins over waiting datagrams: a flood cannot hold a stop back.
  ASSERT_EQ(peer.send_to({kLoopback, s.local_port()}, std::string("late")), 0);
  char buf[16];
  EXPECT_EQ(s.receive(buf, sizeof buf, 1000).what, UdpWait::woken);
  // A new socket starts awake.
  bind_loopback(s);
  ASSERT_EQ(peer.send_to({kLoopback, s.local_port()}, std::string("new")), 0);
  EXPECT_EQ(s.receive(buf, sizeof buf, 5000).what, UdpWait::datagram);
}

TEST(UdpSocket, AddressReuseDecidesWhetherAPortCanBeSharedPlainly) {
  UdpSocket first, second, third;
  ASSERT_EQ(first.open(), 0);
  ASSERT_EQ(first.bind(0, true, kLoopback), 0);
  const uint16_t port = first.local_port();
  ASSERT_EQ(second.open(), 0);
  EXPECT_EQ(second.bind(port, true, kLoopback), 0);
  ASSERT_EQ(third.open(), 0);
  EXPECT_EQ(third.bind(port, false, kLoopback), EADDRINUSE);
}

TEST(UdpSocket, ClosedOrNeverOpenedSocketsReportBadDescriptor) {
  UdpSocket s;
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(s.bind(0, true), EBADF);
  EXPECT_EQ(s.join_group(kGroup, 0), EBADF);
  EXPECT_EQ(s.set_multicast_ttl(2), EBADF);
  EXPECT_EQ(s.send_to({kLoopback, 9}, std::string("x")), EBADF);
  char buf[4];
  UdpReceived r = s.receive(buf, sizeof buf, 10);
  EXPECT_EQ(r.what, UdpWait::error);
  EXPECT_EQ(r.error, EBADF);
  s.wake();  // nothing to wake: no effect, no fault
  bind_loopback(s);
  EXPECT_TRUE(s.is_open());
  s.close();
  s.close();
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(s.local_port(), 0);
  EXPECT_EQ(s.send_to({kLoopback, 9}, std::string("x")), EBADF);
}

// ---- Multicast, inside a network namespace of its own ----

// What one member of the group receives from a sender with the given loop setting.
std::string multicast_life() {
  UdpSocket member, sender;
  NETNS_CHECK(member.open() == 0);
  NETNS_CHECK(member.bind(0, true) == 0);
  const uint16_t port = member.local_port();
  NETNS_CHECK(member.join_group(kGroup, kLoopback) == 0);
  // Joining twice on one interface is refused; on an address this host lacks too.
  NETNS_CHECK(member.join_group(kGroup, kLoopback) == EADDRINUSE);
  NETNS_CHECK(member.join_group(kGroup, 0x0A636302u) != 0);  // 10.99.99.2
  NETNS_CHECK(sender.open() == 0);
  NETNS_CHECK(sender.bind(0, false, kLoopback) == 0);
  NETNS_CHECK(sender.set_multicast_interface(kLoopback) == 0);
  NETNS_CHECK(sender.set_multicast_interface(0x0A636302u) != 0);
  NETNS_CHECK(sender.set_multicast_ttl(1) == 0);
  NETNS_CHECK(sender.set_multicast_ttl(4) == 0);

  char buf[64];
  NETNS_CHECK(sender.set_multicast_loop(true) == 0);
  NETNS_CHECK(sender.send_to({kGroup, port}, std::string("one")) == 0);
  UdpReceived r = member.receive(buf, sizeof buf, 3000);
  NETNS_CHECK(r.what == UdpWait::datagram && std::string(buf, r.length) == "one");
  NETNS_CHECK(r.from.address == kLoopback && r.from.port == sender.local_port());

  // (On lo itself a datagram comes back whatever the loop setting says.)
  NETNS_CHECK(sender.set_multicast_loop(false) == 0);
  NETNS_CHECK(sender.set_multicast_loop(true) == 0);

  // After leaving, the member hears the group no more (but still its own port).
  NETNS_CHECK(member.leave_group(kGroup, kLoopback) == 0);
  NETNS_CHECK(member.leave_group(kGroup, kLoopback) != 0);
  NETNS_CHECK(sender.send_to({kGroup, port}, std::string("three")) == 0);
  NETNS_CHECK(member.receive(buf, sizeof buf, 200).what == UdpWait::timeout);
  NETNS_CHECK(sender.send_to({kLoopback, port}, std::string("four")) == 0);
  r = member.receive(buf, sizeof buf, 3000);
  NETNS_CHECK(r.what == UdpWait::datagram && std::string(buf, r.length) == "four");

  // No route for the group: the send fails with the system's reason.
  UdpSocket plain;
  NETNS_CHECK(plain.open() == 0);
  NETNS_CHECK(netns_test::drop_multicast_route().empty());
  NETNS_CHECK(plain.send_to({kGroup, port}, std::string("five")) == ENETUNREACH);
  return {};
}

TEST(UdpSocket, MulticastMembershipInterfaceTtlAndLoop) { netns_test::run_isolated(multicast_life); }

}  // namespace
