#pragma once
// Test support for the SSDP responder on the wire: a control point's sockets
// (a group listener on port 1900 and an asker on a port of its own), searches
// and their answers, and the log lines the process writes. Used inside the
// private network namespaces of platform/netns_test_support.h. Header only.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/ssdp.h"
#include "platform/udp_socket.h"

namespace ssdp_test {

inline constexpr uint32_t kLoopback = 0x7F000001u;

inline platform::Ipv4Endpoint group() {
  uint32_t g = 0;
  platform::ipv4_parse(kSsdpGroup, g);
  return {g, static_cast<uint16_t>(kSsdpPort)};
}

// A member of the group on port 1900 (shared with the responder); false when it cannot be made.
inline bool listen_to_group(platform::UdpSocket& s) {
  return s.open() == 0 && s.bind(static_cast<uint16_t>(kSsdpPort), true) == 0 &&
         s.join_group(group().address, kLoopback) == 0;
}

// A control point's socket on a free port of `address` (any when 0).
inline bool asker(platform::UdpSocket& s, uint32_t address = 0) {
  return s.open() == 0 && s.bind(0, false, address) == 0;
}

// Datagrams that arrive within wait_ms in all, stopping early once `count` came.
inline std::vector<std::string> receive(platform::UdpSocket& s, size_t count, int wait_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(wait_ms);
  std::vector<std::string> got;
  char buf[8192];
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    platform::UdpReceived r = s.receive(buf, sizeof buf, static_cast<int>(left));
    if (r.what != platform::UdpWait::datagram) break;
    got.emplace_back(buf, r.length);
  }
  return got;
}

// Only the NOTIFY messages among what arrives (of one NTS when nts is given),
// stopping early once `count` came.
inline std::vector<std::string> notifies(platform::UdpSocket& s, size_t count, int wait_ms, const char* nts = nullptr) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(wait_ms);
  std::vector<std::string> out;
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    std::vector<std::string> one = receive(s, 1, static_cast<int>(left));
    if (one.empty()) break;
    if (one[0].rfind("NOTIFY", 0) != 0) continue;
    if (nts && http_header_value(one[0], "NTS") != nts) continue;
    out.push_back(one[0]);
  }
  return out;
}

inline void send_to_group(platform::UdpSocket& s, const std::string& text) { s.send_to(group(), text); }

inline std::string search(const std::string& st_line, const std::string& mx_line = "MX: 3\r\n") {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n" + mx_line + st_line +
         "\r\n";
}

inline std::vector<std::string> values(const std::vector<std::string>& messages, const std::string& header) {
  std::vector<std::string> v;
  for (const auto& m : messages) v.push_back(http_header_value(m, header));
  return v;
}

// Every log line the process writes while one lives ("[LEVEL] [channel] text\n").
class LogLines {
 public:
  LogLines() {
    std::lock_guard<std::mutex> lock(mutex());
    text().clear();
    log_set_sink(&LogLines::sink);
    log_configure(false, true);
  }
  ~LogLines() {
    log_configure(false, false);
    log_set_sink(nullptr);
  }
  std::string all() const {
    std::lock_guard<std::mutex> lock(mutex());
    return text();
  }
  bool has(const std::string& piece) const { return all().find(piece) != std::string::npos; }
  size_t count(const std::string& piece) const {
    const std::string t = all();
    size_t n = 0;
    for (size_t at = t.find(piece); at != std::string::npos; at = t.find(piece, at + piece.size())) ++n;
    return n;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& text() {
    static std::string t;
    return t;
  }
  static void sink(int level, const std::string& channel, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex());
    text() += "[" + std::string(log_level_text(level)) + "] [" + channel + "] " + message + "\n";
  }
};

}  // namespace ssdp_test
