/*
 * Checks the network layer in three ways. The route parser, the adapter kinds and FakeNetwork run
 * on fixed inputs; some SystemNetwork tests read the machine as it stands, so they compare two
 * views of it instead of fixed values. Checks that need a changed interface, route or hosts file
 * run in a forked child with its own network namespace. An assertion recorded in the child would
 * be lost, so those bodies return the problem as text, empty for a pass, which the parent reads
 * from a pipe and reports.
 */
#include "platform/net.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/netns_test_support.h"

namespace platform {
namespace {

TEST(ProcNetRoute, ParsesDefaultAndLinkRoutes) {
  const std::string text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth1\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // not up
      "broken line\n"
      "eth2\tzz000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
  // Four of the six lines after the header survive: "broken line" lacks the columns and "zz000000"
  // is not hexadecimal. The eth1 route is kept although it is down, because parsing does not
  // filter by flags.
  std::vector<RouteEntry> routes = parse_proc_net_route(text);
  ASSERT_EQ(routes.size(), 4u);

  EXPECT_EQ(routes[0].iface, "eth0");
  // The kernel prints the network-order word as one hex number, so on a little-endian machine
  // 0101A8C0 holds the bytes C0 A8 01 01, and in host order that is 0xC0A80101.
  EXPECT_EQ(routes[0].gateway, 0xC0A80101u);  // 192.168.1.1
  // 0003 is RTF_UP (1) plus RTF_GATEWAY (2).
  EXPECT_EQ(routes[0].flags, unsigned(RTF_UP | RTF_GATEWAY));
  EXPECT_TRUE(is_default_route(routes[0]));

  EXPECT_EQ(routes[1].destination, 0xC0A80100u);  // 192.168.1.0/24
  EXPECT_EQ(routes[1].mask, 0xFFFFFF00u);
  EXPECT_FALSE(is_default_route(routes[1]));

  EXPECT_TRUE(is_default_route(routes[2]));  // on-link default route
  // Destination and mask are zero as in a default route, but flags 0002 lack RTF_UP, so it does
  // not count.
  EXPECT_FALSE(is_default_route(routes[3]));
}

TEST(ProcNetRoute, EmptyOrHeaderOnly) {
  EXPECT_TRUE(parse_proc_net_route("").empty());
  EXPECT_TRUE(parse_proc_net_route("Iface\tDestination\tGateway\n").empty());
}

TEST(AdapterKindTest, FromArpTypeTable) {
  struct Case {
    int type;
    bool wireless;
    bool loopback_flag;
    AdapterKind kind;
  };
  // The two flags outrank the ARPHRD type: ARPHRD_ETHER alone is ethernet, with wireless set it is
  // wireless, and with the loopback flag it is loopback. Types without a kind of their own, PPP
  // and -1 among them, end as other.
  const Case cases[] = {
      {ARPHRD_ETHER, false, false, AdapterKind::ethernet},
      {ARPHRD_ETHER, true, false, AdapterKind::wireless},
      {ARPHRD_IEEE80211_RADIOTAP, false, false, AdapterKind::wireless},
      {ARPHRD_LOOPBACK, false, false, AdapterKind::loopback},
      {ARPHRD_ETHER, false, true, AdapterKind::loopback},
      {ARPHRD_NONE, false, false, AdapterKind::tunnel},
      {ARPHRD_SIT, false, false, AdapterKind::tunnel},
      {ARPHRD_IPGRE, false, false, AdapterKind::tunnel},
      {ARPHRD_TUNNEL, false, false, AdapterKind::tunnel},
      {ARPHRD_PPP, false, false, AdapterKind::other},
      {-1, false, false, AdapterKind::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(adapter_kind_from(c.type, c.wireless, c.loopback_flag), c.kind);
  }
}

TEST(ErrnoText, IsTheSystemText) {
  EXPECT_EQ(errno_text(ECONNREFUSED), "Connection refused");
  // A number that is no known errno must still give some text, so messages built from it are not
  // blank.
  EXPECT_FALSE(errno_text(123456).empty());
}

TEST(SystemNetworkTest, ListsLoopbackAsAnUpLoopbackAdapter) {
  SystemNetwork net;
  std::vector<NetworkAdapter> adapters;
  ASSERT_TRUE(net.list_adapters(adapters));
  const NetworkAdapter* lo = nullptr;
  for (const NetworkAdapter& a : adapters)
    if (a.name == "lo") lo = &a;
  // Fatal, since the lines below dereference lo. The pointer leads into adapters and holds only
  // while that vector is unchanged.
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->kind, AdapterKind::loopback);
  EXPECT_TRUE(lo->up);
  ASSERT_FALSE(lo->addresses.empty());
  EXPECT_EQ(lo->addresses[0].address, "127.0.0.1");
  EXPECT_EQ(lo->addresses[0].netmask, "255.0.0.0");
  EXPECT_TRUE(lo->addresses[0].preferred);
  // Strictly less, so a duplicate index fails as well as a wrong order.
  for (size_t i = 1; i < adapters.size(); ++i) EXPECT_LT(adapters[i - 1].index, adapters[i].index);
}

TEST(SystemNetworkTest, InternetProbeIsInjectable) {
  int calls = 0;
  // Answers true on the first call and false on the second, so a cached result would show; the
  // count of 2 proves one probe call per question.
  SystemNetwork net([&] {
    ++calls;
    return calls == 1;
  });
  EXPECT_TRUE(net.internet_connected());
  EXPECT_FALSE(net.internet_connected());
  EXPECT_EQ(calls, 2);
  // The default probe agrees with the routing table.
  bool has_default = false;
  std::vector<NetworkAdapter> adapters;
  SystemNetwork real;
  ASSERT_TRUE(real.list_adapters(adapters));
  // Whether this machine has a default route is unknown, so both sides are asked and only their
  // agreement is checked.
  EXPECT_EQ(real.internet_connected(), default_route_exists());
  for (const NetworkAdapter& a : adapters) has_default = has_default || !a.gateways.empty();
  EXPECT_EQ(has_default, default_route_exists());
}

// The result points into the given vector, so it must be looked up again after list_adapters
// refills that vector. Null when no name matches.
const NetworkAdapter* find_adapter(const std::vector<NetworkAdapter>& adapters, const char* name) {
  for (const NetworkAdapter& a : adapters)
    if (a.name == name) return &a;
  return nullptr;
}

// Runs inside a fresh network namespace that holds only a loopback device that
// is down: brings it up and gives it a default route, and checks what the
// provider sees. Returns what went wrong, empty when all held.
std::string check_in_private_namespace() {
  SystemNetwork net;
  std::vector<NetworkAdapter> adapters;
  if (!net.list_adapters(adapters)) return "adapters unreadable";
  const NetworkAdapter* lo = find_adapter(adapters, "lo");
  if (!lo) return "no lo";
  if (lo->up) return "lo up before it was brought up";
  if (default_route_exists()) return "default route in a fresh namespace";

  // Atomic because the callback runs on the watch's own thread. Declared before the watch, so on
  // an early return the watch is destroyed first, and that waits for running callbacks before the
  // counter goes away.
  std::atomic<int> changes{0};
  // The watch has to exist before lo is brought up, or the change could pass unnoticed.
  auto watch = net.watch_changes([&] { ++changes; });
  if (!watch) return "no change watch";

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first because SIOCSIFFLAGS sets the whole word; adding IFF_UP to
  // them keeps the others.
  if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) return "SIOCGIFFLAGS failed";
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &req) != 0) return "SIOCSIFFLAGS failed";
  // Polls up to 200 times 10 ms, about two seconds, and stops at the first notification.
  for (int i = 0; i < 200 && changes.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (changes.load() == 0) return "no change notification after lo came up";

  if (!net.list_adapters(adapters)) return "adapters unreadable after the change";
  lo = find_adapter(adapters, "lo");
  if (!lo || !lo->up) return "lo not up";
  // No step here assigns this address: the kernel gives it to lo when the device comes up.
  if (lo->addresses.empty() || lo->addresses[0].address != "127.0.0.1") return "lo without 127.0.0.1";

  // An on-link default route: it has no next hop and shows as 0.0.0.0.
  rtentry route{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  dst->sin_family = AF_INET;
  mask->sin_family = AF_INET;
  route.rt_flags = RTF_UP;
  char dev[] = "lo";
  route.rt_dev = dev;
  if (ioctl(fd, SIOCADDRT, &route) != 0) return std::string("SIOCADDRT failed: ") + std::strerror(errno);
  close(fd);
  if (!default_route_exists()) return "default route not seen";
  if (!net.internet_connected()) return "default probe does not see the default route";
  net.list_adapters(adapters);
  lo = find_adapter(adapters, "lo");
  if (!lo || lo->gateways != std::vector<std::string>{"0.0.0.0"}) return "lo gateways wrong";
  watch.reset();
  return {};
}

// run_isolated would not serve here: it brings loopback up before the body runs, and this body
// requires lo to start down.
TEST(SystemNetworkTest, SeesChangesInAPrivateNamespace) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // Unsharing after the fork moves only the child into the new namespace. Exit code 77 tells the
    // parent to skip, apart from 0 for a pass and 1 for a problem.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    std::string problem = check_in_private_namespace();
    ssize_t w = write(pipe_fds[1], problem.data(), problem.size());
    (void)w;
    // _exit leaves out the exit handlers and static destructors that the child inherited from the
    // test program.
    _exit(problem.empty() ? 0 : 1);
  }
  // While the parent holds a write end, read never reports end of file and the loop below would
  // hang.
  close(pipe_fds[1]);
  std::string problem;
  char buf[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) problem.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // Waited for only after the pipe is drained, so a child with a long message cannot block on a
  // full pipe while the parent waits for it.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission to make a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << problem;
}

TEST(FakeNetworkTest, ScriptsAdaptersInternetAndNotifications) {
  FakeNetwork net;
  std::vector<NetworkAdapter> out;
  // Nothing scripted yet: an empty list is still a successful read, unlike the scripted failure
  // below, which also has to clear out.
  EXPECT_TRUE(net.list_adapters(out));
  EXPECT_TRUE(out.empty());
  NetworkAdapter eth;
  eth.name = "eth0";
  eth.up = true;
  net.set_adapters({eth});
  ASSERT_TRUE(net.list_adapters(out));
  EXPECT_EQ(out.at(0).name, "eth0");
  net.set_adapters_fail(true);
  EXPECT_FALSE(net.list_adapters(out));
  EXPECT_TRUE(out.empty());
  // The failed read counts too: one empty, one with eth0, one failing.
  EXPECT_EQ(net.adapter_reads(), 3);

  EXPECT_FALSE(net.internet_connected());
  net.set_internet(true);
  EXPECT_TRUE(net.internet_connected());

  int fired = 0;
  {
    auto watch = net.watch_changes([&] { ++fired; });
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(net.watches_live(), 1);
    net.fire_change();
    EXPECT_EQ(fired, 1);
  }
  EXPECT_EQ(net.watches_live(), 0);
  net.fire_change();
  EXPECT_EQ(fired, 1);

  net.set_watch_available(false);
  EXPECT_EQ(net.watch_changes([] {}), nullptr);
  // The refused watch is not counted, so only the one from the block above remains.
  EXPECT_EQ(net.watches_started(), 1);
}

TEST(LoopbackFreePort, IsBindableOnLoopback) {
  const int port = loopback_free_port();
  // Port 0 must be ruled out here, because binding to it picks any free port and the bind below
  // would prove nothing.
  ASSERT_GT(port, 0);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  close(fd);
}

// The resolver of a private namespace: this hosts file, and a name server on
// the namespace's own loopback that nobody serves, so that a name or address
// the file does not hold fails at once and no query leaves the machine.
const char kHostsFile[] =
    "127.0.0.1 localhost\n"
    "192.0.2.10 multi.test\n"
    "192.0.2.11 multi.test other.test\n"
    "2001:db8::5 multi.test v6only.test\n";

// Puts the text in a temporary file and bind-mounts that file over an existing path. Call it only
// once the mounts are private, as private_resolver arranges; otherwise the system's own file would
// be covered. Returns empty on success.
std::string bind_file(const char* text, const char* over) {
  char path[] = "/tmp/orvik-resolver-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
  const ssize_t w = write(fd, text, std::strlen(text));
  close(fd);
  const bool bound = w == static_cast<ssize_t>(std::strlen(text)) && mount(path, over, nullptr, MS_BIND, nullptr) == 0;
  // Saved before unlink, which may overwrite errno.
  const int err = errno;
  unlink(path);  // the mount keeps the file
  return bound ? std::string() : std::string("bind over ") + over + ": " + std::strerror(err);
}

std::string private_resolver() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  // A new mount namespace can still share mount events with the one it was copied from. Making the
  // whole tree private first keeps the bind mounts below from spreading back to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  std::string problem = bind_file(kHostsFile, "/etc/hosts");
  // One attempt of one second bounds the wait for names the hosts file lacks.
  if (problem.empty()) problem = bind_file("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", "/etc/resolv.conf");
  return problem;
}

std::vector<std::string> dotted(const std::vector<uint32_t>& addresses) {
  std::vector<std::string> out;
  for (uint32_t a : addresses) {
    std::string text;
    int port = -1;
    // An address that cannot be turned into text becomes "?", so the comparison fails instead of
    // missing an entry unnoticed.
    if (!tcp_address_text(tcp_address_ipv4(a, 0), &text, &port)) text = "?";
    out.push_back(text);
  }
  // The expected lists must therefore stand in text order as well.
  std::sort(out.begin(), out.end());  // the resolver may order them by its own rules
  return out;
}

std::string resolver_answers() {
  const std::string problem = private_resolver();
  if (!problem.empty()) return problem;
  using Texts = std::vector<std::string>;

  // Every IPv4 answer of a name, numeric forms as they stand, nothing for a
  // name with IPv6 answers only or none.
  struct V4Case {
    const char* host;
    bool found;
    Texts addresses;
  } v4_cases[] = {
      {"multi.test", true, {"192.0.2.10", "192.0.2.11"}},
      {"other.test", true, {"192.0.2.11"}},
      {"localhost", true, {"127.0.0.1"}},
      {"192.0.2.7", true, {"192.0.2.7"}},
      {"127.1", true, {"127.0.0.1"}},
      {"v6only.test", false, {}},
      {"missing.test", false, {}},
      {"", false, {}},
  };
  for (const V4Case& c : v4_cases) {
    // Starts with stale entries, so a lookup that finds nothing must also empty the vector, and
    // one that succeeds must replace its content.
    std::vector<uint32_t> found = {1, 2, 3};
    const bool ok = resolve_host_ipv4(c.host, &found);
    if (ok != c.found) return std::string("resolve_host_ipv4 of '") + c.host + "': " + (ok ? "found" : "not found");
    if (dotted(found) != c.addresses) return std::string("resolve_host_ipv4 of '") + c.host + "': other addresses";
  }

  // Both families, each answer once, port 0.
  struct AnyCase {
    const char* host;
    Texts addresses;
  } any_cases[] = {
      {"multi.test", {"192.0.2.10", "192.0.2.11", "2001:db8::5"}},
      {"v6only.test", {"2001:db8::5"}},
      {"missing.test", {}},
  };
  for (const AnyCase& c : any_cases) {
    std::vector<TcpAddress> found(2);
    const bool ok = resolve_host_addresses(c.host, &found);
    // Success is expected exactly when the case lists at least one address.
    if (ok != !c.addresses.empty()) return std::string("resolve_host_addresses of ") + c.host;
    Texts texts;
    for (const TcpAddress& a : found) {
      std::string text;
      int port = -1;
      if (!tcp_address_text(a, &text, &port) || port != 0) return std::string("an answer for ") + c.host + " without text or port 0";
      texts.push_back(text);
    }
    std::sort(texts.begin(), texts.end());
    if (texts != c.addresses) return std::string("resolve_host_addresses of ") + c.host + ": other addresses";
  }

  // Names of numeric addresses: the hosts file's first name; none for an
  // address it does not hold or a text that is no address.
  struct NameCase {
    const char* address;
    const char* name;
  } name_cases[] = {
      {"192.0.2.11", "multi.test"}, {"2001:db8::5", "multi.test"}, {"192.0.2.99", ""},
      {"multi.test", ""},           {"", ""},                      {"192.0.2.11 ", ""},
  };
  for (const NameCase& c : name_cases)
    if (resolve_address_name(c.address) != c.name)
      return std::string("resolve_address_name of '") + c.address + "': '" + resolve_address_name(c.address) + "'";
  return {};
}

// The mount namespace is entered in run_isolated's child and ends with it, so the replaced hosts
// file is not seen by the other tests.
TEST(Resolver, AnswersFromTheHostsFile) { netns_test::run_isolated(resolver_answers); }

std::string route_sources() {
  const std::string problem = netns_test::add_loopback_address(1, "192.0.2.1");
  if (!problem.empty()) return problem;
  // The namespace routes loopback, 192.0.2.0/24 (the extra address) and the
  // multicast range, and has no default route.
  struct Case {
    const char* remote;
    int port;
    const char* local;  // nullptr: no route
  } cases[] = {
      {"127.0.0.1", 53, "127.0.0.1"}, {"192.0.2.50", 53, "192.0.2.1"}, {"8.8.8.8", 53, nullptr},
      {"localhost", 53, nullptr},     {"127.0.0.1", 70000, nullptr},  {"", 53, nullptr},
  };
  for (const Case& c : cases) {
    // A marker value, to prove that a failed call leaves the output as it was.
    std::string local = "untouched";
    const bool ok = route_local_ipv4(c.remote, c.port, &local);
    if (ok != (c.local != nullptr)) return std::string("route_local_ipv4 to '") + c.remote + "': " + (ok ? local : "none");
    if (ok && local != c.local) return std::string("route_local_ipv4 to ") + c.remote + ": " + local;
    if (!ok && local != "untouched") return std::string("route_local_ipv4 to ") + c.remote + " wrote " + local;
  }
  return {};
}

TEST(Resolver, LocalAddressTheRoutesPick) { netns_test::run_isolated(route_sources); }

}  // namespace
}  // namespace platform
