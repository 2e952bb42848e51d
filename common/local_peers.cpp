/*
 * Decides which peer addresses count as local and which Host header values name this machine.
 * LocalPeerFilter caches the adapter networks, tests each address against them with peer_is_local,
 * and rations the log lines for refusals. For headers, host_header_name first reduces the value to
 * a bare lower-case name, which host_header_allowed compares with IP literals, localhost and the
 * known names. Those names come from the host name and from a settings file whose contents are
 * cached until it changes. Each of the two caches has its own mutex.
 */
#include "common/local_peers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"

namespace netpolicy {
namespace {

// Converts to host order so that addresses and masks can be combined as plain integers. `out` is
// left untouched on failure.
bool dotted(const std::string& text, uint32_t& out) {
  in_addr a{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a signed char yields
  // for bytes from 0x80 up.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool on_networks(uint32_t a, const std::vector<Ipv4Net>& networks) {
  if ((a & 0xFF000000u) == 0x7F000000u) return true;
  // The XOR keeps the bits that differ and the mask drops the host part. With mask 0xFFFFFF00,
  // final bytes 20 and 77 differ by 89, which is masked away; a difference in the third byte
  // remains and refuses the match.
  for (const Ipv4Net& n : networks)
    if (((a ^ n.address) & n.mask) == 0) return true;
  return false;
}

}  // namespace

std::vector<Ipv4Net> up_adapter_networks(platform::NetworkProvider& network) {
  std::vector<Ipv4Net> out;
  std::vector<platform::NetworkAdapter> adapters;
  if (!network.list_adapters(adapters)) return out;
  for (const platform::NetworkAdapter& adapter : adapters) {
    // A loopback adapter is kept even when it is not marked as up.
    if (!adapter.up && adapter.kind != platform::AdapterKind::loopback) continue;
    for (const platform::AdapterAddress& a : adapter.addresses) {
      Ipv4Net net;
      // Text that is not dotted IPv4, an IPv6 address for instance, adds no network.
      if (!dotted(a.address, net.address)) continue;
      if (!dotted(a.netmask, net.mask)) net.mask = 0xFFFFFFFFu;
      out.push_back(net);
    }
  }
  return out;
}

bool peer_is_local(const std::string& address, const std::vector<Ipv4Net>& networks) {
  uint32_t v4 = 0;
  if (dotted(address, v4)) return on_networks(v4, networks);
  std::string text = address;
  const size_t zone = text.find('%');
  // inet_pton does not accept a zone suffix, so everything from the percent sign on is cut first.
  if (zone != std::string::npos) text.resize(zone);
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  const uint8_t* b = a.s6_addr;
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(b, b + 16, kLoopback)) return true;
  // The prefix ends two bits into the second byte; 0xC0 keeps just those bits, so 0x80 to 0xBF all
  // match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(b, b + 12, kMapped)) {
    // Joins the last four bytes, most significant first, into the host order that Ipv4Net uses.
    // Widening first keeps the shift by 24 out of the sign bit of int.
    const uint32_t mapped = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    return on_networks(mapped, networks);
  }
  return false;
}

bool LocalPeerFilter::allowed(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  // read_ forces the first read, because a default read_at_ could lie within 2 s of a steady clock
  // that started recently.
  if (!read_ || now - read_at_ > std::chrono::seconds(2)) {
    networks_ = up_adapter_networks(network_);
    read_at_ = now;
    read_ = true;
  }
  if (peer_is_local(address, networks_)) return true;
  // An adapter that came up since the last read: look again, but not for
  // every refused connection of a flood.
  if (now - read_at_ >= std::chrono::seconds(1)) {
    // Reached only with a list between 1 and 2 s old. If the list was read at the top of this
    // call, the age is 0 and no second read happens.
    networks_ = up_adapter_networks(network_);
    read_at_ = now;
    return peer_is_local(address, networks_);
  }
  return false;
}

bool LocalPeerFilter::warn_due(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = warned_.find(address);
  if (it != warned_.end()) {
    // The minute runs from the last warning that was granted; refusals in between do not extend
    // it.
    if (now - it->second < std::chrono::minutes(1)) return false;
    it->second = now;
    return true;
  }
  // Expired entries are cleared only when a new address meets a full table, so the full scan is
  // not made on every call.
  if (warned_.size() >= kWarnAddressesMax) {
    for (auto i = warned_.begin(); i != warned_.end();)
      i = now - i->second >= std::chrono::minutes(1) ? warned_.erase(i) : std::next(i);
    // Still full: a flood of fresh addresses is logged no more than the table holds.
    if (warned_.size() >= kWarnAddressesMax) return false;
  }
  warned_.emplace(address, now);
  return true;
}

LocalPeerFilter& local_peer_filter() {
  // Never destroyed: listener threads may still ask while the process exits.
  static LocalPeerFilter* filter = new LocalPeerFilter(platform::system_network());
  return *filter;
}

std::string host_header_name(const std::string& host_header) {
  std::string h = host_header;
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.pop_back();
  size_t start = 0;
  while (start < h.size() && (h[start] == ' ' || h[start] == '\t')) ++start;
  h = h.substr(start);
  if (h.empty()) return {};
  // Brackets are handled before the search for a port, since an IPv6 address contains colons
  // itself.
  if (h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string::npos) return {};
    const std::string rest = h.substr(close + 1);
    // Only a colon and digits may follow the bracket, so "[::1]:80" gives "::1" while "[::1]x" is
    // malformed.
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) return {};
    return lower(h.substr(1, close - 1));
  }
  const size_t colon = h.find(':');
  if (colon != std::string::npos) {
    // Everything after the first colon must be digits. An IPv6 address without brackets fails here
    // because of its further colons.
    if (h.find_first_not_of("0123456789", colon + 1) != std::string::npos) return {};
    h.resize(colon);
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  for (char c : h)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return {};
  return lower(h);
}

bool host_header_allowed(const std::string& host_header, const std::vector<std::string>& own_names) {
  const std::string name = host_header_name(host_header);
  if (name.empty()) return false;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, name.c_str(), &a4) == 1) return true;
  // The brackets are already gone, so only a zone has to be removed before the IPv6 test.
  std::string v6 = name;
  const size_t zone = v6.find('%');
  if (zone != std::string::npos) v6.resize(zone);
  if (inet_pton(AF_INET6, v6.c_str(), &a6) == 1) return true;
  if (name == "localhost") return true;
  for (const std::string& own : own_names)
    if (!own.empty() && lower(own) == name) return true;
  return false;
}

std::string allowed_hosts_path() { return platform::path_join(platform::suite_data_dir(), "allowed-hosts.conf"); }

std::vector<std::string> allowed_host_names() {
  constexpr size_t kFileMax = 64 * 1024;
  constexpr size_t kNamesMax = 256;
  static std::mutex lock;
  static std::string read_path;
  static uint64_t read_size = 0, read_mtime = 0;
  static bool read_any = false;
  static std::vector<std::string> names;
  const std::string path = allowed_hosts_path();
  platform::DirItem now;
  const bool exists = platform::path_stat(path, now) && now.is_file;
  std::lock_guard<std::mutex> guard(lock);
  // A change is recognised by a different path, size or modification time; otherwise the file is
  // not opened.
  if (read_any && path == read_path && now.size == read_size && now.mtime == read_mtime) return names;
  read_any = true;
  read_path = path;
  read_size = exists ? now.size : 0;
  read_mtime = exists ? now.mtime : 0;
  // Cleared before the existence test, so deleting the file also removes its names.
  names.clear();
  if (!exists) return names;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  size_t taken = 0;
  while (names.size() < kNamesMax && taken < kFileMax && std::getline(in, line)) {
    // The extra 1 counts the newline that getline removed.
    taken += line.size() + 1;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const size_t last = line.find_last_not_of(" \t\r");
    // `last` is inclusive, hence the + 1: for "  nas \r" first is 2 and last is 4, giving three
    // characters.
    const std::string name = host_header_name(line.substr(first, last - first + 1));
    // A bracketed IPv6 literal keeps its colons and is left out; host_header_allowed accepts such
    // literals without a list.
    if (!name.empty() && name.find(':') == std::string::npos) names.push_back(name);
  }
  // Returns a copy made while the lock is held, so callers may add to it without changing the
  // cache.
  return names;
}

bool host_header_allowed(const std::string& host_header) {
  std::vector<std::string> names = allowed_host_names();
  const std::string own = platform::host_name();
  // Without this test an unknown host name would put a bare ".local" on the list.
  if (!own.empty()) {
    names.push_back(own);
    names.push_back(own + ".local");
  }
  return host_header_allowed(host_header, names);
}

}  // namespace netpolicy
