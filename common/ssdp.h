#pragma once
// SSDP message building blocks of the responder both devices run
// (common/ssdp_responder): targets, USN, LOCATION, NOTIFY and M-SEARCH
// answers, the header reader, the search-log throttle and the local-subnet
// check of senders. Everything here is pure text work; the responder owns the
// socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/net.h"

// What SSDP announces for one root device.
struct SsdpAnnouncement {
  std::string udn;
  std::string device_type;
  std::string description_path;
  std::vector<std::string> service_types;
};

inline constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr int kSsdpPort = 1900;
constexpr int kSsdpMaxAge = 86400;
// Largest datagram read as a search; a longer one is not a search.
constexpr size_t kSsdpDatagramMax = 4095;
inline constexpr const char* kSsdpAlive = "ssdp:alive";
inline constexpr const char* kSsdpByebye = "ssdp:byebye";

// "upnp:rootdevice", the UDN, the device type: what NOTIFY announces.
std::vector<std::string> ssdp_device_targets(const SsdpAnnouncement& a);
// The device targets followed by the service types.
std::vector<std::string> ssdp_all_targets(const SsdpAnnouncement& a);
// The targets a search with this ST is answered for: the device targets for
// exactly "ssdp:all" (never the service types), else the first target equal
// to ST (case-sensitive), else none.
std::vector<std::string> ssdp_search_targets(const SsdpAnnouncement& a, const std::string& st);
// The UDN alone for the UDN itself, else UDN + "::" + target.
std::string ssdp_usn(const SsdpAnnouncement& a, const std::string& target);
// "http://" + host + ":" + port + description path.
std::string ssdp_location(const std::string& host, int http_port, const SsdpAnnouncement& a);

// The value of the first "Name:" line (name in any ASCII case) of a request
// text, leading spaces removed, trailing characters kept up to the end of
// the line (a CR ends it too); "" when absent.
std::string http_header_value(const std::string& text, const std::string& name);

// True when the datagram begins with exactly "M-SEARCH".
bool ssdp_is_search(const std::string& datagram);

// One NOTIFY for one target; LOCATION only when nts is "ssdp:alive".
std::string ssdp_notify_message(const std::string& location, const SsdpAnnouncement& a,
                                const std::string& target, const std::string& nts,
                                const std::string& server);
// One unicast M-SEARCH answer for one target.
std::string ssdp_search_answer(const std::string& location, const SsdpAnnouncement& a,
                               const std::string& target, const std::string& server);
// The NOTIFY set: one message per device target of each announcement, in order.
std::vector<std::string> ssdp_notify_set(const std::string& host, int http_port,
                                         const std::vector<SsdpAnnouncement>& announcements,
                                         const std::string& nts, const std::string& server);

// Keeps the search log to one line per requester and target a minute.
class SsdpSearchLog {
 public:
  using Clock = std::chrono::steady_clock;
  // True (and the key's time noted) when the key was never logged or was
  // last logged more than 60 s before now.
  bool due(const std::string& key, Clock::time_point now);
  size_t size() const { return last_.size(); }

 private:
  std::map<std::string, Clock::time_point> last_;
};

// How many searches each sender has answered: a forged sender address on a
// network of this machine must not turn the answers (several times the bytes
// of the search) on a neighbour without bound. Each sender has a bucket of
// kBurst answers that refills at kPerSecond; loopback senders are this machine
// itself and are not counted. The table keeps at most kSenders senders: full
// buckets are dropped to make room, and a new sender that still finds no room
// is not answered.
class SsdpAnswerBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kBurst = 8;
  static constexpr double kPerSecond = 4;
  static constexpr size_t kSenders = 4096;
  // True (and one answer counted) when the sender (host order) may be answered now.
  bool take(uint32_t sender, Clock::time_point now);
  size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = kBurst;
    Clock::time_point at{};
  };
  static double refilled(const Bucket& b, Clock::time_point now);
  std::unordered_map<uint32_t, Bucket> buckets_;
};

// M-SEARCH is answered only for senders on one of this machine's networks, so
// that a forged sender address cannot turn the answers on a host elsewhere.
struct SsdpSubnet {
  uint32_t address = 0;  // host order
  uint32_t mask = 0;     // host order
};
// Loopback (127.0.0.0/8), 0.0.0.0 and the network of every IPv4 address of every
// adapter; an address without a known mask counts as a network of its own.
std::vector<SsdpSubnet> ssdp_local_subnets(platform::NetworkProvider& network);
// sender in host order.
bool ssdp_sender_on_subnets(uint32_t sender, const std::vector<SsdpSubnet>& subnets);

// The same check with the adapter list read again at most every 2 s, so that
// a flood of searches does not read the adapters for each one.
class SsdpLocalSenders {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SsdpLocalSenders(platform::NetworkProvider& network) : network_(network) {}
  bool allowed(uint32_t sender, Clock::time_point now);

 private:
  static constexpr std::chrono::seconds kRefresh{2};
  platform::NetworkProvider& network_;
  std::vector<SsdpSubnet> subnets_;
  Clock::time_point read_at_{};
  bool read_ = false;
};
