#pragma once
// Who may talk to the programs' TCP ports, and which Host headers a
// state-changing setup request may carry.
//
// The programs serve a home network: a peer is local when it is loopback, an
// IPv6 link-local address, or an IPv4 address inside the network of an up
// adapter of this machine. Everything else is refused at accept. A setup
// request that changes state must also name this machine in its Host header
// (an IP literal, "localhost" or the machine's own name), so that a page on a
// foreign domain that rebinds its name to this machine cannot drive the API.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
class NetworkProvider;
}

namespace netpolicy {

struct Ipv4Net {
  uint32_t address = 0;  // host order
  uint32_t mask = 0;     // host order
};

// The IPv4 networks of the up adapters; an address without a known mask
// stands for itself alone.
std::vector<Ipv4Net> up_adapter_networks(platform::NetworkProvider& network);

// address: numeric IPv4 or IPv6 text as getnameinfo writes it (an IPv6
// address may carry a "%zone"). IPv4-mapped IPv6 addresses count as IPv4.
bool peer_is_local(const std::string& address, const std::vector<Ipv4Net>& networks);

// peer_is_local with the adapter list read again at most every 2 s (and at
// once when an address is not found, at most once a second), and a log
// throttle. Safe from any thread.
class LocalPeerFilter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LocalPeerFilter(platform::NetworkProvider& network) : network_(network) {}

  bool allowed(const std::string& address) { return allowed(address, Clock::now()); }
  bool allowed(const std::string& address, Clock::time_point now);

  // True when a refusal of this address should be logged now: once a minute
  // per address, and the table of addresses stays bounded.
  bool warn_due(const std::string& address) { return warn_due(address, Clock::now()); }
  bool warn_due(const std::string& address, Clock::time_point now);

 private:
  static constexpr size_t kWarnAddressesMax = 1024;
  platform::NetworkProvider& network_;
  std::mutex lock_;  // guards everything below
  std::vector<Ipv4Net> networks_;
  Clock::time_point read_at_{};
  bool read_ = false;
  std::map<std::string, Clock::time_point> warned_;
};

// The process-wide filter over the machine's own network.
LocalPeerFilter& local_peer_filter();

// The host part of a Host header value: "[v6]" loses its brackets, a ":port"
// suffix is dropped, a trailing dot is dropped; lower-cased. Empty when the
// value is malformed.
std::string host_header_name(const std::string& host_header);

// True when the Host header names this machine: an IPv4 or IPv6 literal,
// "localhost", or exactly one of own_names (without regard to case). No
// suffix matching: "player.attacker.example" is not "player".
bool host_header_allowed(const std::string& host_header, const std::vector<std::string>& own_names);

// host_header_allowed with this machine's host name (as platform::host_name
// reads it, plus "<name>.local") and the names of allowed_hosts_path().
bool host_header_allowed(const std::string& host_header);

// The setting all three programs read for more names this machine answers
// to (a home router's "musicpc.lan", say): "allowed-hosts.conf" in the
// suite's data folder, one name a line; blank lines and lines beginning with
// "#" are skipped, and a line that is not a host name is ignored.
std::string allowed_hosts_path();
// Its names, lower-cased, read again whenever the file changes (at most 64 KiB
// and 256 names are taken).
std::vector<std::string> allowed_host_names();

}  // namespace netpolicy
