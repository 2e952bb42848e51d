/*
 * Checks two decisions about who may talk to this machine: which peer addresses count as local,
 * and which names a Host header may carry. Adapter lists come from a fake network and each moment
 * is passed in as t0 plus an offset, so the filter tests never sleep. The last test works on a
 * real settings file below a temporary folder, and its steps build on each other: no file, first
 * content, changed content, removed file, oversized file.
 */
#include "common/local_peers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/net.h"

namespace netpolicy {
namespace {

TEST(LocalPeers, WhichAddressesAreLocal) {
  // 192.168.7.0/24 on an up adapter; 10.9.0.0/16 on a down one.
  platform::FakeNetwork net;
  platform::NetworkAdapter up;
  up.name = "eth0";
  up.up = true;
  up.addresses = {{"192.168.7.20", true, "255.255.255.0"}};
  platform::NetworkAdapter down;
  down.name = "eth1";
  down.up = false;
  down.addresses = {{"10.9.0.1", true, "255.255.0.0"}};
  net.set_adapters({up, down});
  const std::vector<Ipv4Net> nets = up_adapter_networks(net);
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"192.168.7.1", true},
      {"192.168.7.255", true},
      {"192.168.8.1", false},
      {"10.9.0.5", false},  // the adapter is down
      {"8.8.8.8", false},
      {"::1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.7.9", true},
      {"::ffff:192.168.9.9", false},
      {"::ffff:127.0.0.1", true},
      {"", false},
      {"not an address", false},
      {"192.168.7", false},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_is_local(c.address, nets), c.local) << c.address;
}

TEST(LocalPeers, AddressWithoutMaskStandsAlone) {
  platform::FakeNetwork net;
  platform::NetworkAdapter a;
  a.up = true;
  // With an empty mask the address is a network of one: .5 matches itself and its neighbour .6
  // stays outside.
  a.addresses = {{"172.20.1.5", true, ""}};
  net.set_adapters({a});
  const auto nets = up_adapter_networks(net);
  EXPECT_TRUE(peer_is_local("172.20.1.5", nets));
  EXPECT_FALSE(peer_is_local("172.20.1.6", nets));
}

TEST(LocalPeers, FilterSeesAnAdapterThatCameUp) {
  platform::FakeNetwork net;
  net.set_adapters({});
  LocalPeerFilter filter(net);
  const auto t0 = LocalPeerFilter::Clock::now();
  // This first call reads the empty adapter list at t0, and the age of that reading decides what
  // the two later calls see.
  EXPECT_FALSE(filter.allowed("192.168.3.4", t0));
  platform::NetworkAdapter a;
  a.up = true;
  a.addresses = {{"192.168.3.1", true, "255.255.255.0"}};
  net.set_adapters({a});
  // Within the second after a read the list is not read again.
  EXPECT_FALSE(filter.allowed("192.168.3.4", t0 + std::chrono::milliseconds(200)));
  EXPECT_TRUE(filter.allowed("192.168.3.4", t0 + std::chrono::milliseconds(1500)));
}

TEST(LocalPeers, RefusalsAreLoggedOnceAMinutePerAddress) {
  platform::FakeNetwork net;
  LocalPeerFilter filter(net);
  const auto t0 = LocalPeerFilter::Clock::now();
  EXPECT_TRUE(filter.warn_due("8.8.8.8", t0));
  EXPECT_FALSE(filter.warn_due("8.8.8.8", t0 + std::chrono::seconds(30)));
  // Each address has its own minute, so a second address is due at 30 seconds although the first
  // one is still held back. At 61 seconds the first is due again.
  EXPECT_TRUE(filter.warn_due("8.8.4.4", t0 + std::chrono::seconds(30)));
  EXPECT_TRUE(filter.warn_due("8.8.8.8", t0 + std::chrono::seconds(61)));
  // A flood of fresh addresses keeps the table bounded and stops logging.
  int logged = 0;
  for (int i = 0; i < 5000; ++i)
    logged += filter.warn_due("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                              t0 + std::chrono::seconds(62));
  // The size of the table is left open here: some of the fresh addresses must be logged and some
  // must not.
  EXPECT_LT(logged, 5000);
  EXPECT_GT(logged, 0);
}

TEST(HostHeader, OnlyThisMachineMayBeNamed) {
  const std::vector<std::string> own = {"player", "player.local"};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"192.168.1.20", true},
      {"192.168.1.20:8300", true},
      {"127.0.0.1:9400", true},
      {"[::1]:8300", true},
      {"[fe80::1]", true},
      {"localhost", true},
      {"LOCALHOST:80", true},
      {"localhost.", true},
      {"player", true},
      {"Player.Local:8300", true},
      {"player.attacker.example", false},
      {"attacker.example", false},
      {"evil.example:8300", false},
      {"localhost.evil.example", false},
      {"", false},
      {"192.168.1.20:80x", false},
      {"[::1", false},
      {"[::1]x", false},
      {"a b", false},
      {"player\r\nX: 1", false},
  };
  // Literal addresses pass without being listed, while names must match as a whole and in any
  // letter case. That is why "localhost." passes and "localhost.evil.example" fails. Whatever
  // follows an address must be a port made of digits, so "80x" and the "x" after a closing bracket
  // are refused.
  for (const Case& c : cases) EXPECT_EQ(host_header_allowed(c.host, own), c.allowed) << c.host;
}

// The names of "allowed-hosts.conf" in the data folder count as this machine's.
TEST(HostHeader, NamesAllowedInTheSettingFile) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and is copied
  // to root only after the call.
  char tmpl[] = "/tmp/orvik-hosts-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // Has to come before the first lookup of the path, so that the settings file is sought in the
  // temporary folder.
  setenv("ProgramData", root.c_str(), 1);
  // An ofstream creates a file but not its folder.
  std::filesystem::create_directories(root + "/Orvik Audio");
  EXPECT_EQ(allowed_hosts_path(), root + "/Orvik Audio/allowed-hosts.conf");
  EXPECT_FALSE(host_header_allowed("musicpc.lan:9400"));

  auto write = [&](const std::string& text) {
    // A new size or time each write, as an editor's save would give.
    static int round = 0;
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the next check reads it. The counter is static and grows with each write, which adds
    // one more blank line each time.
    std::ofstream(allowed_hosts_path(), std::ios::binary | std::ios::trunc) << text << std::string(++round, '\n');
  };
  write("# names the router gives this PC\n  MusicPC.lan \r\nmusicpc.fritz.box\n\nnot a name\n[::1]\nbad/name\n");
  // Names come back trimmed, in lower case and in file order. The comment, the blank lines, the
  // name with spaces, the bracketed address and the name with a slash are dropped.
  EXPECT_EQ(allowed_host_names(), (std::vector<std::string>{"musicpc.lan", "musicpc.fritz.box"}));
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"musicpc.lan:9400", true},
      {"MUSICPC.FRITZ.BOX", true},
      {"musicpc.lan.evil.example", false},
      {"evil.musicpc.lan", false},
      {"not a name", false},
      {"10.0.0.5:80", true},
  };
  for (const Case& c : cases) EXPECT_EQ(host_header_allowed(c.host), c.allowed) << c.host;

  // A change is read again; a removed file allows nothing more.
  write("other.lan\n");
  EXPECT_FALSE(host_header_allowed("musicpc.lan"));
  EXPECT_TRUE(host_header_allowed("other.lan"));
  std::filesystem::remove(allowed_hosts_path());
  EXPECT_FALSE(host_header_allowed("other.lan"));
  // A file of junk does not take more than its bound.
  std::string many;
  // All 5000 names are valid and different, so the count of 256 can only come from the bound.
  for (int i = 0; i < 5000; ++i) many += "host" + std::to_string(i) + ".lan\n";
  write(many);
  EXPECT_EQ(allowed_host_names().size(), 256u);
  std::filesystem::remove_all(root);
  // Later tests in this process must not look into the folder just deleted.
  unsetenv("ProgramData");
}

}  // namespace
}  // namespace netpolicy
