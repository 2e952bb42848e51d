#pragma once
// HTTP GET over libcurl (loaded on the first fetch) for covers and web-service lookups. Cover addresses
// come from outside: they must be http or https, carry no user name and lead
// only to public addresses; the address that was checked is the one connected
// to, and every redirect is checked the same way. A lookup's own address is
// configured (it may be a local mirror); its redirects are followed only to
// https and under the same public-address rule.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace curlapi {
class Library;
}

namespace library {

struct WebReply {
  uint32_t status = 0;
  std::string body;
  std::string content_type;
  std::string error;
};

// What the checked fetch uses of the world; tests replace them.
struct WebFetchEnv {
  // Resolves a host name to its addresses (empty when it cannot be resolved).
  std::function<std::vector<sockaddr_storage>(const std::string& host)> resolve;
  std::function<bool(const sockaddr*)> is_public;
  // The libcurl every fetch goes through: the process's unless a test points
  // it at another (it must outlive the fetches).
  const curlapi::Library* curl = nullptr;
};
WebFetchEnv& web_fetch_env();  // the process's, with the real resolver
void web_fetch_env_reset();

struct WebFetchOptions {
  uint32_t timeout_ms = 20000;
  uint64_t cap = 8388608;
  std::vector<std::string> headers;
  bool follow_redirects = true;
  std::string* location = nullptr;
  // "host:port:address" entries that pin the connection to checked addresses.
  std::vector<std::string> resolve_pins;
  std::vector<sockaddr_storage> allowed_peers;  // when set, no other peer is connected to
};

WebReply web_fetch(const std::string& url, const WebFetchOptions& options);
// A lookup: the configured address as it is, redirects checked (above).
WebReply web_get(const std::string& url, uint32_t timeout_ms, uint64_t cap, const std::vector<std::string>& headers);
bool cover_fetch_url(const std::string& url, WebReply& reply, std::string& error);

bool url_check_public(const std::string& url, std::string& error);
// Resolves and checks the host; gives the checked addresses.
bool host_check_public(const std::string& url, std::string& error, std::vector<sockaddr_storage>* checked = nullptr);
bool address_is_public(const sockaddr* address);
std::string url_resolve(const std::string& base, const std::string& location);
std::string url_encode(const std::string& text);

extern const char* const kWebUserAgent;
// Process-wide: the User-Agent of every fetch (kWebUserAgent until set) and a
// PEM file whose certificates are trusted beside the system store (empty: none).
void web_fetch_configure(const std::string& user_agent, const std::string& ca_file);
std::string web_fetch_user_agent();
constexpr uint64_t kCoverCap = 26214400;
constexpr int kMaxRedirects = 10;

}  // namespace library
