/*
 * Gathers the machine's network state from the kernel: getifaddrs, an rtnetlink address dump,
 * sysfs and /proc/net/route are merged into one adapter list, joined by interface name and index.
 * SystemNetwork serves that list live, while FakeNetwork answers the same calls from values set
 * beforehand and counts the calls. Change notices carry no detail: a NetlinkWatch thread, or
 * fire_change() on its caller's thread, runs a callback, and the listener then reads the state
 * again. Destroying the watch object ends the subscription, after waiting for a callback that is
 * still running. The free functions near the end resolve names and use short-lived sockets to ask
 * the kernel for a free port or a local address.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/file_text.h"
#include "platform/text.h"

namespace platform {

namespace {

// The file's text; "" when it cannot be read.
std::string read_small_file(const std::string& path) {
  // An empty result is a usable answer for the callers here: no routes, hardware type -1, or an
  // operstate that defers to the interface flags.
  std::string text;
  read_text_file(path, text);
  return text;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string dotted(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = network_order;
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return {};
  return text;
}

// IFA_F_* flags of every IPv4 address, keyed by interface index and address
// (network order). getifaddrs does not report them. Empty when the dump fails,
// and then every address counts as preferred.
std::map<std::pair<unsigned, uint32_t>, uint32_t> ipv4_address_flags() {
  std::map<std::pair<unsigned, uint32_t>, uint32_t> flags;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return flags;
  timeval tv{1, 0};  // a dump of the local kernel never takes long; never hang on it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  // The header takes 16 bytes and the body 8 with no padding between them, so the struct's size of
  // 24 is the message length the kernel expects.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    close(fd);
    return flags;
  }

  std::vector<char> buffer(32768);
  bool done = false;
  // A dump can span several datagrams with several messages in each, so reading goes on until the
  // kernel sends NLMSG_DONE. A receive timeout or error also ends it, and the entries gathered so
  // far are returned.
  while (!done) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
      if (ifa->ifa_family != AF_INET) continue;
      // The header field has room for only 8 flag bits. When the message carries an IFA_FLAGS
      // attribute, its 32-bit value replaces this one below.
      uint32_t addr_flags = ifa->ifa_flags;
      uint32_t local = 0, address = 0;
      bool have_local = false, have_address = false;
      int attr_len = static_cast<int>(IFA_PAYLOAD(h));
      // Attributes are collected first and the key is chosen after the loop, so the order in which
      // the kernel sends them does not matter.
      for (auto* a = IFA_RTA(ifa); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
        if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) >= 4) {
          std::memcpy(&local, RTA_DATA(a), 4);
          have_local = true;
        } else if (a->rta_type == IFA_ADDRESS && RTA_PAYLOAD(a) >= 4) {
          std::memcpy(&address, RTA_DATA(a), 4);
          have_address = true;
        } else if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= 4) {
          std::memcpy(&addr_flags, RTA_DATA(a), 4);
        }
      }
      // getifaddrs reports the local address; IFA_ADDRESS is the peer on point-to-point links.
      if (have_local || have_address)
        flags[{ifa->ifa_index, have_local ? local : address}] = addr_flags;
    }
  }
  close(fd);
  return flags;
}

// Owns the rtnetlink socket and the thread that turns its messages into callbacks.
class NetlinkWatch : public NetworkChangeWatch {
 public:
  // Takes ownership of both descriptors. The thread starts in the constructor body, when the
  // descriptors and the callback it reads are already in place.
  NetlinkWatch(int netlink_fd, int stop_fd, std::function<void()> on_change)
      : netlink_fd_(netlink_fd), stop_fd_(stop_fd), on_change_(std::move(on_change)) {
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the write wakes poll(), join() waits for the thread and a running callback,
  // and only then are the descriptors closed, so the thread never polls a closed or reused number.
  // It must not run from inside on_change, because the thread cannot join itself.
  ~NetlinkWatch() override {
    uint64_t one = 1;
    ssize_t r = write(stop_fd_, &one, sizeof one);
    (void)r;
    thread_.join();
    close(netlink_fd_);
    close(stop_fd_);
  }

 private:
  void run() {
    std::vector<char> buffer(16384);
    for (;;) {
      pollfd fds[2] = {{netlink_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal is tested before the netlink socket, so a change that arrives together
      // with it is not reported.
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      // One callback for a burst of messages: the listener re-reads the whole state anyway.
      bool any = false;
      // Drains the socket until a read would block. The messages are not parsed; receiving one is
      // enough to report a change.
      for (;;) {
        ssize_t n = recv(netlink_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          any = true;
          continue;
        }
        // ENOBUFS: messages were lost; something changed all the same.
        if (n < 0 && errno == ENOBUFS) {
          any = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      // Runs on the watch thread, so the callback has to guard whatever it shares with other
      // threads. Messages that arrive meanwhile stay queued and cause another round.
      if (any && on_change_) on_change_();
    }
  }

  int netlink_fd_;
  int stop_fd_;
  std::function<void()> on_change_;
  std::thread thread_;
};

}  // namespace

std::vector<RouteEntry> parse_proc_net_route(const std::string& text) {
  std::vector<RouteEntry> routes;
  std::istringstream in(text);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    // The first line is dropped without a look at its content, so text passed in without the
    // column titles would lose its first route.
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask))
      continue;
    // The whole field must be a hexadecimal number of at most 32 bits: "12G" fails on the leftover
    // G and "1FFFFFFFF" fails on range.
    auto hex = [](const std::string& s, uint32_t& out) {
      char* end = nullptr;
      errno = 0;
      unsigned long v = std::strtoul(s.c_str(), &end, 16);
      if (errno != 0 || end == s.c_str() || *end != '\0' || v > 0xFFFFFFFFul) return false;
      out = static_cast<uint32_t>(v);
      return true;
    };
    RouteEntry r;
    r.iface = iface;
    uint32_t flag_bits = 0;
    // The kernel prints the addresses as the raw network-order words in hex.
    uint32_t dst = 0, gw = 0, msk = 0;
    if (!hex(destination, dst) || !hex(gateway, gw) || !hex(mask, msk) || !hex(flags, flag_bits))
      continue;
    r.destination = ntohl(dst);
    r.gateway = ntohl(gw);
    r.mask = ntohl(msk);
    r.flags = flag_bits;
    routes.push_back(r);
  }
  return routes;
}

bool is_default_route(const RouteEntry& route) {
  return route.destination == 0 && route.mask == 0 && (route.flags & RTF_UP) != 0;
}

// The table lists IPv4 routes only, and nothing is sent: true means that a way out is configured,
// not that a remote host answers.
bool default_route_exists() {
  for (const RouteEntry& r : parse_proc_net_route(read_small_file("/proc/net/route")))
    if (is_default_route(r)) return true;
  return false;
}

// Loopback is decided first, whatever the hardware type. Wi-Fi interfaces commonly report the
// Ethernet type, so the wireless hint separates the two. An unreadable type arrives as -1 and ends
// as other.
AdapterKind adapter_kind_from(int arphrd_type, bool wireless, bool loopback_flag) {
  if (loopback_flag || arphrd_type == ARPHRD_LOOPBACK) return AdapterKind::loopback;
  switch (arphrd_type) {
    case ARPHRD_ETHER:
      return wireless ? AdapterKind::wireless : AdapterKind::ethernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return AdapterKind::wireless;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE, missing from glibc's list
    case ARPHRD_NONE:  // layer-3 tun devices and WireGuard
      return AdapterKind::tunnel;
    default:
      return AdapterKind::other;
  }
}

std::string errno_text(int err) {
  char buf[256] = {};
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

std::string host_name() {
  char buf[256] = {};
  // One byte is held back because a truncated name may come without a terminator; the zeroed last
  // byte then ends the string.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  // The DNS host name is the first label; a domain configured into the
  // kernel host name is not part of it.
  auto dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// An empty probe selects default_route_exists, so internet_probe_ can be called without a check.
SystemNetwork::SystemNetwork(std::function<bool()> internet_probe)
    : internet_probe_(internet_probe ? std::move(internet_probe) : default_route_exists) {}

// On failure out is left empty; on success it is replaced only at the end. The first pass groups
// the getifaddrs entries by interface name, and the second adds kind, state, address flags and
// gateways from the other sources.
bool SystemNetwork::list_adapters(std::vector<NetworkAdapter>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;

  std::vector<NetworkAdapter> adapters;
  // Holds positions in adapters rather than pointers, because the vector may move its elements as
  // it grows. The same position selects the entry in raw_addresses.
  std::map<std::string, size_t> by_name;
  std::map<std::string, unsigned> if_flags;
  // Address and netmask in network order, parallel to adapters.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> raw_addresses;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    std::string name = i->ifa_name;
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      NetworkAdapter a;
      a.name = name;
      // This is 0 if the interface has vanished since the listing. Its addresses then find no
      // entry in the flag map, and the adapter sorts to the front.
      a.index = if_nametoindex(name.c_str());
      it = by_name.emplace(name, adapters.size()).first;
      adapters.push_back(a);
      raw_addresses.emplace_back();
    }
    if_flags[name] |= i->ifa_flags;
    // Only IPv4 addresses are recorded, but the interface has already been added above, so one
    // without any is still listed.
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      uint32_t addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      uint32_t mask = i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET
                          ? reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr
                          : 0;
      raw_addresses[it->second].emplace_back(addr, mask);
    }
  }
  freeifaddrs(list);

  auto address_flags = ipv4_address_flags();
  std::vector<RouteEntry> routes = parse_proc_net_route(read_small_file("/proc/net/route"));

  for (size_t n = 0; n < adapters.size(); ++n) {
    NetworkAdapter& a = adapters[n];
    const std::string sys = "/sys/class/net/" + a.name;
    unsigned flags = if_flags[a.name];
    int type = -1;
    std::string type_text = trim(read_small_file(sys + "/type"));
    if (!type_text.empty()) type = std::atoi(type_text.c_str());
    bool wireless = path_exists(sys + "/wireless") || path_exists(sys + "/phy80211");
    a.kind = adapter_kind_from(type, wireless, (flags & IFF_LOOPBACK) != 0);

    // Drivers that do not report an operational state leave it "unknown"
    // (loopback, many virtual devices); then the running flag tells.
    std::string oper = trim(read_small_file(sys + "/operstate"));
    // "down" stays down whatever the flags say. A loopback device that reports "unknown" counts as
    // up when both IFF_UP and IFF_RUNNING are set.
    a.up = oper == "up" ||
           ((oper == "unknown" || oper.empty()) && (flags & IFF_UP) && (flags & IFF_RUNNING));

    for (const auto& [addr, mask] : raw_addresses[n]) {
      AdapterAddress entry;
      entry.address = dotted(addr);
      if (mask != 0) entry.netmask = dotted(mask);
      // Both sides of the lookup use the raw network-order address. An address without an entry
      // keeps the default value of preferred.
      auto f = address_flags.find({a.index, addr});
      // An address is not preferred while duplicate detection is pending, after it has failed, or
      // once the address is deprecated.
      if (f != address_flags.end())
        entry.preferred = (f->second & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED)) == 0;
      a.addresses.push_back(entry);
    }
    for (const RouteEntry& r : routes) {
      if (r.iface != a.name || !is_default_route(r)) continue;
      // A point-to-point default route has no next hop but still makes the
      // link the way out; it is listed as 0.0.0.0.
      std::string gw = (r.flags & RTF_GATEWAY) ? dotted(htonl(r.gateway)) : "0.0.0.0";
      // Two default routes through the same gateway, for example with different metrics, give one
      // entry. Gateways keep the order of the route table.
      if (std::find(a.gateways.begin(), a.gateways.end(), gw) == a.gateways.end())
        a.gateways.push_back(gw);
    }
  }
  std::stable_sort(adapters.begin(), adapters.end(),
                   [](const NetworkAdapter& x, const NetworkAdapter& y) { return x.index < y.index; });
  out = std::move(adapters);
  return true;
}

bool SystemNetwork::internet_connected() { return internet_probe_(); }

// Returns null when a descriptor cannot be set up. Changes after the bind are queued in the
// socket, so a caller that subscribes first and reads the adapters next does not miss one in
// between. The callback may run before this function returns.
std::unique_ptr<NetworkChangeWatch> SystemNetwork::watch_changes(std::function<void()> on_change) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Routes stand in for the connectivity hint: a default route coming or going
  // changes what the internet probe answers.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return nullptr;
  }
  // Lets the watch's destructor wake a poll() that has no timeout. From here on both descriptors
  // belong to the watch, so earlier exits close what they opened.
  int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<NetlinkWatch>(fd, stop, std::move(on_change));
}

// Built on first use with the default-route probe and shared by all callers; C++ makes that first
// construction thread-safe.
NetworkProvider& system_network() {
  static SystemNetwork instance;
  return instance;
}

// ---- FakeNetwork ----

class FakeNetwork::Watch : public NetworkChangeWatch {
 public:
  // Keeps a reference to the network, so the FakeNetwork must outlive its watches.
  Watch(FakeNetwork& owner, int id) : owner_(owner), id_(id) {}
  ~Watch() override {
    // Taking fire_lock_ first waits for a fire_change() in progress, so the callback cannot run
    // once the destructor has returned. It also means a callback must not destroy a watch on the
    // same network. The order, fire_lock_ before lock_, matches fire_change().
    std::lock_guard<std::mutex> firing(owner_.fire_lock_);
    std::lock_guard<std::mutex> lock(owner_.lock_);
    auto& w = owner_.watches_;
    w.erase(std::remove_if(w.begin(), w.end(), [this](const auto& e) { return e.first == id_; }),
            w.end());
  }

 private:
  FakeNetwork& owner_;
  int id_;
};

// Changes only what the next list_adapters() returns; watchers hear of it when fire_change() is
// called.
void FakeNetwork::set_adapters(std::vector<NetworkAdapter> adapters) {
  std::lock_guard<std::mutex> lock(lock_);
  adapters_ = std::move(adapters);
}

void FakeNetwork::set_adapters_fail(bool fail) {
  std::lock_guard<std::mutex> lock(lock_);
  adapters_fail_ = fail;
}

void FakeNetwork::set_internet(bool connected) {
  std::lock_guard<std::mutex> lock(lock_);
  internet_ = connected;
}

// Affects later watch_changes() calls only; watches that already exist stay registered.
void FakeNetwork::set_watch_available(bool available) {
  std::lock_guard<std::mutex> lock(lock_);
  watch_available_ = available;
}

// Runs the callbacks on the calling thread and returns when they are done. fire_lock_ is held
// throughout, so a callback must not call fire_change() again.
void FakeNetwork::fire_change() {
  std::lock_guard<std::mutex> firing(fire_lock_);
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The callbacks are copied so that they run without lock_ and can call list_adapters() or
    // internet_connected() without a deadlock. A watch added by a callback is first called in the
    // next round.
    for (const auto& w : watches_) callbacks.push_back(w.second);
  }
  for (auto& cb : callbacks)
    if (cb) cb();
}

int FakeNetwork::adapter_reads() const {
  std::lock_guard<std::mutex> lock(lock_);
  return adapter_reads_;
}

int FakeNetwork::internet_probes() const {
  std::lock_guard<std::mutex> lock(lock_);
  return internet_probes_;
}

// A running total that does not fall when a watch is destroyed; watches_live() gives the current
// number.
int FakeNetwork::watches_started() const {
  std::lock_guard<std::mutex> lock(lock_);
  return watches_started_;
}

int FakeNetwork::watches_live() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(watches_.size());
}

bool FakeNetwork::list_adapters(std::vector<NetworkAdapter>& out) {
  std::lock_guard<std::mutex> lock(lock_);
  // Counted before the failure check, so failed reads are included.
  ++adapter_reads_;
  if (adapters_fail_) {
    out.clear();
    return false;
  }
  out = adapters_;
  return true;
}

bool FakeNetwork::internet_connected() {
  std::lock_guard<std::mutex> lock(lock_);
  ++internet_probes_;
  return internet_;
}

std::unique_ptr<NetworkChangeWatch> FakeNetwork::watch_changes(std::function<void()> on_change) {
  std::lock_guard<std::mutex> lock(lock_);
  // A refused watch is neither counted nor given an id.
  if (!watch_available_) return nullptr;
  ++watches_started_;
  int id = next_watch_id_++;
  watches_.emplace_back(id, std::move(on_change));
  return std::make_unique<Watch>(*this, id);
}

// Returns 0 on failure. The port is not reserved: closing the socket gives it back, so the caller
// should bind it soon.
int loopback_free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick a free port during bind; getsockname then reads back which one
  // it chose.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

}  // namespace platform

namespace platform {

namespace {

// The resolver's answers for a stream to host, family AF_INET or AF_UNSPEC;
// null when there are none. Freed by the holder.
using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The stream hint keeps the resolver from repeating each address once per socket type. A failed
// lookup gives a null list, which callers walk as an empty one.
AddressList resolve(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) found = nullptr;
  return AddressList(found, freeaddrinfo);
}

}  // namespace

// Addresses are stored in network order, in the order the resolver gave them. False means the list
// is empty, whether the lookup failed or found nothing.
bool resolve_host_ipv4(const std::string& host, std::vector<uint32_t>* addresses) {
  addresses->clear();
  const AddressList found = resolve(host, AF_INET);
  for (const addrinfo* i = found.get(); i; i = i->ai_next)
    if (i->ai_family == AF_INET) addresses->push_back(reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr.s_addr);
  return !addresses->empty();
}

bool resolve_host_addresses(const std::string& host, std::vector<TcpAddress>* addresses) {
  addresses->clear();
  const AddressList found = resolve(host, AF_UNSPEC);
  for (const addrinfo* i = found.get(); i; i = i->ai_next) {
    TcpAddress a;
    // The length is capped at the room in bytes before the copy. The copy is needed because the
    // resolver's list is freed on return. No service was passed to the lookup, so the caller has
    // to supply the port.
    a.length = static_cast<unsigned>(std::min<size_t>(i->ai_addrlen, sizeof a.bytes));
    std::memcpy(a.bytes, i->ai_addr, a.length);
    addresses->push_back(a);
  }
  return !addresses->empty();
}

// Accepts a numeric IPv4 or IPv6 address and gives an empty string for other text. Both typed
// pointers view the same zeroed storage, and len records which form was parsed.
std::string resolve_address_name(const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return {};
  }
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD turns a missing name into an error; without it the numeric address would come back
  // as if it were a name.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) return {};
  return host;
}

// The remote must be a dotted IPv4 address, since host names are not resolved here. *local is
// written only on success.
bool route_local_ipv4(const std::string& remote, int port, std::string* local) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // The range is tested on the original int, because the cast above would turn 65536 into port 0.
  if (port < 0 || port > 65535 || inet_pton(AF_INET, remote.c_str(), &to.sin_addr) != 1) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A datagram connect sends nothing: the kernel only picks the route and,
  // with it, the local address.
  bool found = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char text[INET_ADDRSTRLEN] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len) == 0 &&
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) {
      *local = text;
      found = true;
    }
  }
  close(fd);
  return found;
}

}  // namespace platform
