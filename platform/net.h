#pragma once
// Network adapters, change notifications and the internet-connectivity probe.
//
// The real provider reads adapters with getifaddrs and /sys/class/net, address
// states from an rtnetlink dump, gateways from /proc/net/route, and watches for
// changes on an rtnetlink socket. FakeNetwork lets tests script all of it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tcp_socket.h"

namespace platform {

enum class AdapterKind { ethernet, wireless, loopback, tunnel, other };

struct AdapterAddress {
  std::string address;    // dotted IPv4
  bool preferred = true;  // false while tentative (duplicate detection), deprecated or failed
  std::string netmask;    // dotted IPv4; empty when not known
};

struct NetworkAdapter {
  std::string name;  // interface name, e.g. "eth0"
  unsigned index = 0;
  AdapterKind kind = AdapterKind::other;
  bool up = false;                         // operationally up
  std::vector<AdapterAddress> addresses;   // IPv4 unicast addresses, kernel order
  std::vector<std::string> gateways;       // dotted IPv4 default gateways through this adapter
};

// Change notifications keep coming while this lives; destroying it cancels them
// and waits until no callback runs any more.
class NetworkChangeWatch {
 public:
  virtual ~NetworkChangeWatch() = default;
};

class NetworkProvider {
 public:
  virtual ~NetworkProvider() = default;
  // Adapters in interface-index order; false (and an empty list) when they
  // could not be read.
  virtual bool list_adapters(std::vector<NetworkAdapter>& out) = 0;
  // Whether the machine can reach the internet over IPv4.
  virtual bool internet_connected() = 0;
  // Calls on_change, on a thread of its own, after interface, address or route
  // changes. Null when notifications cannot be set up.
  virtual std::unique_ptr<NetworkChangeWatch> watch_changes(std::function<void()> on_change) = 0;
};

// The machine's own network. The internet probe defaults to "a default route
// exists" (there is no connectivity service to ask).
class SystemNetwork : public NetworkProvider {
 public:
  explicit SystemNetwork(std::function<bool()> internet_probe = {});
  bool list_adapters(std::vector<NetworkAdapter>& out) override;
  bool internet_connected() override;
  std::unique_ptr<NetworkChangeWatch> watch_changes(std::function<void()> on_change) override;

 private:
  std::function<bool()> internet_probe_;
};

// The process-wide SystemNetwork with the default probe.
NetworkProvider& system_network();

// Scripted network for tests. Every member is safe to call from any thread.
class FakeNetwork : public NetworkProvider {
 public:
  void set_adapters(std::vector<NetworkAdapter> adapters);
  void set_adapters_fail(bool fail);        // list_adapters answers false
  void set_internet(bool connected);
  void set_watch_available(bool available);  // watch_changes answers null when false
  // Runs the callback of every live watch, on the calling thread. A callback
  // must not destroy a watch of this network.
  void fire_change();

  int adapter_reads() const;    // list_adapters calls so far
  int internet_probes() const;  // internet_connected calls so far
  int watches_started() const;
  int watches_live() const;

  bool list_adapters(std::vector<NetworkAdapter>& out) override;
  bool internet_connected() override;
  std::unique_ptr<NetworkChangeWatch> watch_changes(std::function<void()> on_change) override;

 private:
  class Watch;
  friend class Watch;
  std::mutex fire_lock_;     // held while callbacks run, so none runs after its watch is gone
  mutable std::mutex lock_;  // guards every member below
  std::vector<NetworkAdapter> adapters_;
  bool adapters_fail_ = false;
  bool internet_ = false;
  bool watch_available_ = true;
  int adapter_reads_ = 0;
  int internet_probes_ = 0;
  int watches_started_ = 0;
  std::vector<std::pair<int, std::function<void()>>> watches_;  // id, callback
  int next_watch_id_ = 1;
};

// One line of /proc/net/route, numbers in host order.
struct RouteEntry {
  std::string iface;
  uint32_t destination = 0;
  uint32_t gateway = 0;
  uint32_t mask = 0;
  unsigned flags = 0;  // RTF_* bits
};

// Parses /proc/net/route (header line skipped, malformed lines dropped).
std::vector<RouteEntry> parse_proc_net_route(const std::string& text);
// An up route to 0.0.0.0/0.
bool is_default_route(const RouteEntry& route);
// The probe SystemNetwork uses when none is given.
bool default_route_exists();

// Kind of an interface from its ARPHRD type (/sys/class/net/<name>/type),
// whether it has wireless extensions and whether it carries IFF_LOOPBACK.
AdapterKind adapter_kind_from(int arphrd_type, bool wireless, bool loopback_flag);

// strerror text of an errno value (thread-safe).
std::string errno_text(int err);

// The machine's host name without any domain part; empty when it cannot be read.
std::string host_name();

// A TCP port of 127.0.0.1 that was free a moment ago (bound to port 0, read
// back, closed); 0 when none could be had. Another program may take it before
// the caller's user binds it.
int loopback_free_port();

// ---- the resolver ----
// Each gives the resolver's answers in its order (the hosts file and DNS as
// the system is set up; a numeric host in any form the resolver reads, such
// as "127.1", stands for itself). The calls wait as long as the resolver does.

// Every IPv4 address of a host, in network byte order; false, with none, when
// it has none or the host cannot be resolved.
bool resolve_host_ipv4(const std::string& host, std::vector<uint32_t>* addresses);

// Every address of either family of a host, each once per answer, as socket
// addresses with port 0; false, with none, when it cannot be resolved.
bool resolve_host_addresses(const std::string& host, std::vector<TcpAddress>* addresses);

// The name the resolver gives for a numeric IPv4 or IPv6 address (reverse
// DNS, the hosts file); empty when it has none, or for any other text.
std::string resolve_address_name(const std::string& address);

// The local IPv4 address (dotted) that the routing table picks for traffic
// to a dotted IPv4 remote address and port, asked of a datagram socket
// connected there, which sends nothing; false when no route leads there.
bool route_local_ipv4(const std::string& remote, int port, std::string* local);

}  // namespace platform
