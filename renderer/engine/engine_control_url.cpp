/*
 * Parses URL text and classifies hosts from their spelling alone, with no name look-up. For a
 * track, the text is decoded level by level, the host of the last URL found replaces the one
 * before, and that host is then tested against the local rules. A separate check takes a bare host
 * and accepts only loopback and unspecified literals, so it is much narrower than the local test.
 * No state is kept between calls.
 */
#include "renderer/engine/engine_control_url.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace {

std::string host_of_last_url(const std::string& text) {
  std::string t = text;
  for (char& ch : t) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  size_t start = std::string::npos;
  for (const char* scheme : {"http://", "https://"}) {
    // The later match of the two schemes wins, so a URL carried in another's query string hides
    // the outer one.
    size_t at = t.rfind(scheme);
    if (at != std::string::npos && (start == std::string::npos || at > start)) start = at;
  }
  if (start == std::string::npos) return std::string();
  size_t sep = t.find("://", start);
  if (sep == std::string::npos) return std::string();
  size_t a = sep + 3;
  // The '&' ends the host too, since an embedded URL may be followed by further query parameters
  // of the outer one.
  size_t e = t.find_first_of("/?#&", a);
  std::string authority = t.substr(a, e == std::string::npos ? std::string::npos : e - a);
  size_t at_sign = authority.rfind('@');
  if (at_sign != std::string::npos) authority = authority.substr(at_sign + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  size_t colon = authority.find(':');
  // A single colon separates a port; two or more mean an IPv6 address without brackets, which is
  // returned whole.
  if (colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos) return authority.substr(0, colon);
  return authority;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one level only: "%252F" becomes "%2F", not "/". A '%' without two hex digits after it is
// copied as it stands.
std::string percent_decode(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size() && hex_value(t[i + 1]) >= 0 && hex_value(t[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(t[i + 1]) * 16 + hex_value(t[i + 2]));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
}

}  // namespace

std::string track_url_host(const char* url) {
  if (!url) return std::string();
  std::string current = url;
  std::string host = host_of_last_url(current);
  for (int level = 0; level < 3; ++level) {
    std::string decoded = percent_decode(current);
    if (decoded == current) break;
    current = decoded;
    std::string inner = host_of_last_url(current);
    // A level that shows no URL keeps the host found so far.
    if (!inner.empty()) host = inner;
  }
  return host;
}

bool track_host_is_local(const std::string& h) {
  if (h.empty() || h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    // The bytes are in network order, so b[0] is the first octet. The mask 0xF0 keeps 172.16 to
    // 172.31: 31 & 0xF0 is 16, 32 & 0xF0 is 32.
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (memcmp(v6.s6_addr, loopback, 16) == 0) return true;
    if ((v6.s6_addr[0] & 0xFE) == 0xFC) return true;                              // fc00::/7
    if (v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80) return true;     // fe80::/10
    // Must not fall through: an IPv6 literal usually has no dot and would pass the last rule as a
    // local name.
    return false;
  }
  if (h.size() > 6 && h.compare(h.size() - 6, 6, ".local") == 0) return true;
  return h.find('.') == std::string::npos;
}

bool track_is_streaming(const char* url) {
  if (!url) return false;
  std::string host = track_url_host(url);
  return !host.empty() && !track_host_is_local(host);
}

bool ipv4_is_loopback_or_unspecified(uint32_t address) {
  const uint8_t first = reinterpret_cast<const uint8_t*>(&address)[0];
  return first == 127 || first == 0;
}

bool host_is_loopback_literal(const std::string& host) {
  std::string h;
  for (char ch : host) h += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  // A trailing dot names the same host.
  if (h.size() > 1 && h.back() == '.') h.pop_back();
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) return true;
  in_addr v4{};
  // inet_aton reads every numeric form getaddrinfo takes for IPv4.
  if (inet_aton(h.c_str(), &v4) == 1) return ipv4_is_loopback_or_unspecified(v4.s_addr);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  static const uint8_t zeros[16] = {};
  const uint8_t* b = v6.s6_addr;
  if (memcmp(b, zeros, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(b, mapped, 12) == 0) return b[12] == 127 || b[12] == 0;
  return false;
}
