/*
 * Turns an announcement into NOTIFY and search-answer texts, reads header lines out of a datagram,
 * and decides whether a sender is local, within its answer budget and due for a log line. The
 * target lists feed the message builders, which derive the USN from the same target they announce.
 * The text functions keep no state; the search log, the budget and the local-sender check each
 * keep their own and take the time from the caller. They hold no lock, so calls on one object must
 * not overlap.
 */
#include "common/ssdp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace {

constexpr auto kSearchLogGap = std::chrono::seconds(60);
// Past this many keys the ones older than the gap are dropped: such a key
// behaves exactly like a missing one, and requesters that vary their address
// cannot make the table grow without end.
constexpr size_t kSearchLogPruneAt = 4096;

bool prefix_ci(const std::string& line, const std::string& name) {
  // Room for the name and its colon, which also keeps the index in the last check inside the line.
  // "ST" matches "st: x" but not "STX: y".
  if (line.size() < name.size() + 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, and datagram bytes can be above
    // 0x7F.
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return line[name.size()] == ':';
}

}  // namespace

std::vector<std::string> ssdp_device_targets(const SsdpAnnouncement& a) {
  return {"upnp:rootdevice", a.udn, a.device_type};
}

std::vector<std::string> ssdp_all_targets(const SsdpAnnouncement& a) {
  std::vector<std::string> t = ssdp_device_targets(a);
  t.insert(t.end(), a.service_types.begin(), a.service_types.end());
  return t;
}

std::vector<std::string> ssdp_search_targets(const SsdpAnnouncement& a, const std::string& st) {
  if (st == "ssdp:all") return ssdp_device_targets(a);
  for (const std::string& t : ssdp_all_targets(a))
    if (t == st) return {t};
  return {};
}

std::string ssdp_usn(const SsdpAnnouncement& a, const std::string& target) {
  if (target == a.udn) return a.udn;
  return a.udn + "::" + target;
}

std::string ssdp_location(const std::string& host, int http_port, const SsdpAnnouncement& a) {
  return "http://" + host + ":" + std::to_string(http_port) + a.description_path;
}

std::string http_header_value(const std::string& text, const std::string& name) {
  size_t start = 0;
  // After a final newline start equals the size; that last empty line matches nothing and the loop
  // then breaks.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, end - start);
    // A CR ends the line wherever it stands, so a value never carries one
    // into a log line.
    line.resize(std::min(line.size(), line.find('\r')));
    if (prefix_ci(line, name)) {
      // For "ST:  a" v starts at 3, passes two spaces and leaves "a". A tab is not skipped and
      // stays in the value.
      size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return {};
}

// compare cuts the range to the text's length, so a datagram shorter than 8 bytes is simply
// unequal.
bool ssdp_is_search(const std::string& datagram) { return datagram.compare(0, 8, "M-SEARCH") == 0; }

std::string ssdp_notify_message(const std::string& location, const SsdpAnnouncement& a,
                                const std::string& target, const std::string& nts,
                                const std::string& server) {
  std::string m = "NOTIFY * HTTP/1.1\r\n";
  m += "HOST: " + std::string(kSsdpGroup) + ":" + std::to_string(kSsdpPort) + "\r\n";
  m += "CACHE-CONTROL: max-age=" + std::to_string(kSsdpMaxAge) + "\r\n";
  m += "NT: " + target + "\r\n";
  m += "NTS: " + nts + "\r\n";
  m += "USN: " + ssdp_usn(a, target) + "\r\n";
  m += "SERVER: " + server + "\r\n";
  if (nts == kSsdpAlive) m += "LOCATION: " + location + "\r\n";
  m += "\r\n";
  return m;
}

std::string ssdp_search_answer(const std::string& location, const SsdpAnnouncement& a,
                               const std::string& target, const std::string& server) {
  std::string m = "HTTP/1.1 200 OK\r\n";
  m += "CACHE-CONTROL: max-age=" + std::to_string(kSsdpMaxAge) + "\r\n";
  m += "EXT:\r\n";
  m += "LOCATION: " + location + "\r\n";
  m += "SERVER: " + server + "\r\n";
  m += "ST: " + target + "\r\n";
  m += "USN: " + ssdp_usn(a, target) + "\r\n";
  m += "\r\n";
  return m;
}

std::vector<std::string> ssdp_notify_set(const std::string& host, int http_port,
                                         const std::vector<SsdpAnnouncement>& announcements,
                                         const std::string& nts, const std::string& server) {
  std::vector<std::string> set;
  for (const SsdpAnnouncement& a : announcements) {
    std::string location = ssdp_location(host, http_port, a);
    // Service types are left out, so each announcement adds three messages: two announcements give
    // six.
    for (const std::string& t : ssdp_device_targets(a)) set.push_back(ssdp_notify_message(location, a, t, nts, server));
  }
  return set;
}

bool SsdpSearchLog::due(const std::string& key, Clock::time_point now) {
  auto it = last_.find(key);
  // A refusal leaves the stored time alone, so a key that keeps coming is still logged again:
  // calls at 0, 30 and 61 s give true, false, true.
  if (it != last_.end() && now - it->second <= kSearchLogGap) return false;
  if (it != last_.end()) {
    it->second = now;
    return true;
  }
  // The sweep walks the whole table, so it runs only for a new key at the limit; known keys
  // returned above.
  if (last_.size() >= kSearchLogPruneAt) {
    for (auto i = last_.begin(); i != last_.end();) {
      if (now - i->second > kSearchLogGap) i = last_.erase(i);
      else ++i;
    }
    // A flood of fresh keys is not logged line by line, nor kept.
    if (last_.size() >= kSearchLogPruneAt) return false;
  }
  last_.emplace(key, now);
  return true;
}

double SsdpAnswerBudget::refilled(const Bucket& b, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - b.at).count();
  // Capped at kBurst, and a time before b.at adds nothing: 2 tokens after half a second become 4,
  // after ten seconds 8.
  return std::min(kBurst, b.tokens + std::max(0.0, seconds) * kPerSecond);
}

bool SsdpAnswerBudget::take(uint32_t sender, Clock::time_point now) {
  if ((sender >> 24) == 127) return true;
  auto it = buckets_.find(sender);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kSenders) {
      for (auto i = buckets_.begin(); i != buckets_.end();) {
        // Dropping a full bucket loses nothing, because a sender that returns starts with kBurst
        // again.
        if (refilled(i->second, now) >= kBurst) i = buckets_.erase(i);
        else ++i;
      }
      if (buckets_.size() >= kSenders) return false;
    }
    it = buckets_.emplace(sender, Bucket{kBurst, now}).first;
  }
  Bucket& b = it->second;
  // Tokens and time move together, even when the answer is refused; otherwise the same interval
  // would be credited twice. Fractions are kept, so an empty bucket allows one answer after 0.25
  // s.
  b.tokens = refilled(b, now);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

namespace {

bool dotted(const std::string& text, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

}  // namespace

std::vector<SsdpSubnet> ssdp_local_subnets(platform::NetworkProvider& network) {
  // Loopback whatever the list says, and "this host" (0.0.0.0, the source of a
  // datagram sent on lo before it has an address chosen): answers to either
  // stay on this machine.
  std::vector<SsdpSubnet> out = {{0x7F000000u, 0xFF000000u}, {0, 0xFFFFFFFFu}};
  std::vector<platform::NetworkAdapter> adapters;
  // When the adapters cannot be listed, only the two built-in entries count as local.
  if (!network.list_adapters(adapters)) return out;
  for (const platform::NetworkAdapter& adapter : adapters)
    for (const platform::AdapterAddress& a : adapter.addresses) {
      SsdpSubnet net;
      // An address whose mask is not known stands for itself alone.
      if (!dotted(a.address, net.address)) continue;
      if (!dotted(a.netmask, net.mask)) net.mask = 0xFFFFFFFFu;
      out.push_back(net);
    }
  return out;
}

bool ssdp_sender_on_subnets(uint32_t sender, const std::vector<SsdpSubnet>& subnets) {
  for (const SsdpSubnet& n : subnets)
    if (((sender ^ n.address) & n.mask) == 0) return true;
  return false;
}

bool SsdpLocalSenders::allowed(uint32_t sender, Clock::time_point now) {
  // read_ forces the first read; the default read_at_ is the clock's epoch, which may lie less
  // than kRefresh back. Between reads an adapter change goes unseen.
  if (!read_ || now - read_at_ > kRefresh) {
    subnets_ = ssdp_local_subnets(network_);
    read_at_ = now;
    read_ = true;
  }
  return ssdp_sender_on_subnets(sender, subnets_);
}
