#include "server/library/web_fetch.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/curl_api.h"
#include "platform/net.h"
#include "platform/tcp_socket.h"

namespace library {

const char* const kWebUserAgent = "Orvik-Audio-Server/0.4.12 ( https://orvik.audio/server )";

namespace {

std::mutex config_mutex;
std::string config_agent;    // guarded by config_mutex
std::string config_ca_file;  // guarded by config_mutex

// Adds the configured PEM's certificates to the store curl built from the
// system's trust anchors (CURLOPT_CAINFO would replace them).
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* arg) {
  const auto* ca_file = static_cast<const std::string*>(arg);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, ca_file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// The libcurl table, or nullptr with the reason in error.
const curlapi::Functions* curl_table(std::string& error) {
  const curlapi::Library* lib = web_fetch_env().curl;
  return (lib ? *lib : curlapi::process_library()).get(&error);
}

std::vector<sockaddr_storage> system_resolve(const std::string& host) {
  std::vector<sockaddr_storage> out;
  std::vector<platform::TcpAddress> found;
  platform::resolve_host_addresses(host, &found);
  for (const platform::TcpAddress& a : found) {
    sockaddr_storage s{};
    std::memcpy(&s, a.bytes, std::min<size_t>(a.length, sizeof s));
    out.push_back(s);
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct Body {
  std::string* out;
  uint64_t cap;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t len = size * n;
  if (b->out->size() + len > b->cap) {
    b->too_large = true;
    return 0;
  }
  b->out->append(data, len);
  return len;
}

bool same_address(const sockaddr* a, const sockaddr_storage& b) {
  if (a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET)
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(&b)->sin_addr, 4) == 0;
  if (a->sa_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, 16) == 0;
  return false;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto* allowed = static_cast<const std::vector<sockaddr_storage>*>(user);
  for (const sockaddr_storage& a : *allowed)
    if (same_address(&address->addr, a))
      return platform::tcp_library_socket(address->family, address->socktype, address->protocol);
  return CURL_SOCKET_BAD;  // not an address that was checked
}

std::string address_text(const sockaddr_storage& s) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, buf, sizeof buf);
  return s.ss_family == AF_INET6 ? "[" + std::string(buf) + "]" : std::string(buf);
}

bool ipv4_public(const unsigned char* a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 198 && (a[1] & 0xFE) == 18) return false;
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return false;
  return true;
}

// Parses a dotted IPv4 literal.
bool ipv4_literal(const std::string& host, unsigned char out[4]) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  std::memcpy(out, &a, 4);
  return true;
}

WebFetchEnv default_env() {
  WebFetchEnv e;
  e.resolve = system_resolve;
  e.is_public = address_is_public;
  return e;
}

// Splits scheme://[user@]host[:port]/rest; false for anything else.
bool split_url(const curlapi::Functions& f, const std::string& url, std::string& scheme, std::string& host, int& port,
               bool& user) {
  CURLU* u = f.url();
  if (!u) return false;
  bool ok = f.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  if (ok && f.url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = lower_ascii(part);
    f.free(part);
  } else {
    ok = false;
  }
  if (ok && f.url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    f.free(part);
  } else {
    ok = false;
  }
  user = false;
  if (ok && f.url_get(u, CURLUPART_USER, &part, 0) == CURLUE_OK) {
    user = part[0] != '\0';
    f.free(part);
  }
  if (ok && f.url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    port = std::atoi(part);
    f.free(part);
  } else {
    ok = false;
  }
  f.url_cleanup(u);
  if (host.size() > 255) return false;
  return ok;
}

}  // namespace

WebFetchEnv& web_fetch_env() {
  static WebFetchEnv env = default_env();
  return env;
}

void web_fetch_env_reset() { web_fetch_env() = default_env(); }

WebReply web_fetch(const std::string& url, const WebFetchOptions& o) {
  WebReply r;
  const curlapi::Functions* cf = curl_table(r.error);
  if (!cf) return r;
  const curlapi::Functions& f = *cf;
  std::string scheme, host;
  int port = 0;
  bool user = false;
  if (!split_url(f, url, scheme, host, port, user) || (scheme != "http" && scheme != "https")) {
    r.error = "bad URL";
    return r;
  }
  CURL* c = f.easy_init();
  if (!c) {
    r.error = "curl_easy_init failed (0)";
    return r;
  }
  Body body{&r.body, o.cap};
  curl_slist* headers = nullptr;
  for (const std::string& h : o.headers) headers = f.slist_append(headers, h.c_str());
  curl_slist* pins = nullptr;
  for (const std::string& p : o.resolve_pins) pins = f.slist_append(pins, p.c_str());

  f.easy_setopt(c, CURLOPT_URL, url.c_str());
  std::string agent, ca_file;
  {
    std::lock_guard<std::mutex> lock(config_mutex);
    agent = config_agent.empty() ? kWebUserAgent : config_agent;
    ca_file = config_ca_file;
  }
  f.easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  if (!ca_file.empty()) {
    f.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    f.easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ca_file);
  }
  f.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects that libcurl follows itself go to https only (the checked
  // fetches follow them by hand).
  f.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  f.easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  f.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  f.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout_ms));
  f.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.timeout_ms));
  f.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  f.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  f.easy_setopt(c, CURLOPT_WRITEDATA, &body);
  f.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  f.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (headers) f.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (pins) f.easy_setopt(c, CURLOPT_RESOLVE, pins);
  if (!o.allowed_peers.empty()) {
    // A proxy would resolve the name itself: checked fetches connect directly.
    f.easy_setopt(c, CURLOPT_NOPROXY, "*");
    f.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    f.easy_setopt(c, CURLOPT_OPENSOCKETDATA, &o.allowed_peers);
  }
  const CURLcode rc = f.easy_perform(c);
  long status = 0;
  f.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) {
    r.status = static_cast<uint32_t>(status);
    char* type = nullptr;
    if (f.easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type && std::strlen(type) < 256)
      r.content_type = type;
    if (o.location && status >= 300 && status <= 399) {
      curl_header* h = nullptr;
      if (f.easy_header(c, "Location", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && std::strlen(h->value) < 4096)
        *o.location = h->value;
    }
  } else if (body.too_large) {
    r.error = "answer too large";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    r.error = "timed out";
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST) {
    r.error = "no internet (name not found)";
  } else if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    r.error = "the certificate of " + host + " is not trusted";
  } else if (rc == CURLE_SSL_CACERT_BADFILE) {
    r.error = "the trusted certificates file (webCaFile) can't be read";
  } else if (rc == CURLE_COULDNT_CONNECT) {
    r.error = "could not connect to " + host + " (" + std::to_string(static_cast<int>(rc)) + ")";
  } else if (rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE) {
    r.error = "read failed";
  } else {
    r.error = "request failed (" + std::to_string(static_cast<int>(rc)) + ")";
  }
  if (!r.error.empty()) {
    r.status = 0;
    r.body.clear();
  }
  f.slist_free_all(headers);
  f.slist_free_all(pins);
  f.easy_cleanup(c);
  return r;
}

void web_fetch_configure(const std::string& user_agent, const std::string& ca_file) {
  std::lock_guard<std::mutex> lock(config_mutex);
  config_agent = user_agent;
  config_ca_file = ca_file;
}

std::string web_fetch_user_agent() {
  std::lock_guard<std::mutex> lock(config_mutex);
  return config_agent.empty() ? kWebUserAgent : config_agent;
}

bool url_check_public(const std::string& url, std::string& error) {
  const std::string u = lower_ascii(url);
  size_t start;
  if (u.rfind("http://", 0) == 0)
    start = 7;
  else if (u.rfind("https://", 0) == 0)
    start = 8;
  else {
    error = "only http and https addresses";
    return false;
  }
  const size_t end = u.find_first_of(":/?#", start);
  const std::string host = u.substr(start, end == std::string::npos ? std::string::npos : end - start);
  unsigned char a[4];
  if (host.empty() || host == "localhost" || host.find('.') == std::string::npos || host[0] == '[' ||
      (ipv4_literal(host, a) && !ipv4_public(a))) {
    error = "not a public address";
    return false;
  }
  return true;
}

bool host_check_public(const std::string& url, std::string& error, std::vector<sockaddr_storage>* checked) {
  const curlapi::Functions* f = curl_table(error);
  if (!f) return false;
  std::string scheme, host;
  int port = 0;
  bool user = false;
  if (!split_url(*f, url, scheme, host, port, user) || host.empty()) {
    error = "bad address";
    return false;
  }
  if (user || url.find('@') != std::string::npos) {
    error = "addresses with a user name are refused";
    return false;
  }
  const WebFetchEnv& env = web_fetch_env();
  const std::vector<sockaddr_storage> addrs = env.resolve(host);
  if (addrs.empty()) {
    error = "no internet (name " + host + " not found)";
    return false;
  }
  for (const sockaddr_storage& a : addrs)
    if (!env.is_public(reinterpret_cast<const sockaddr*>(&a))) {
      error = host + " is on this PC or the local network";
      return false;
    }
  if (checked) *checked = addrs;
  return true;
}

bool address_is_public(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    return ipv4_public(a);
  }
  if (address->sa_family != AF_INET6) return false;
  const unsigned char* a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
  static const unsigned char kZero[12] = {};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  // ::, ::1 and every IPv4-compatible or -mapped form reach the IPv4 space
  // without its checks: none of them is public.
  if (std::memcmp(a, kZero, 12) == 0 || std::memcmp(a, kMapped, 12) == 0) return false;
  if (a[0] == 0xFF) return false;                            // ff00::/8
  if ((a[0] & 0xFE) == 0xFC) return false;                   // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;   // fe80::/10
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return false;   // fec0::/10
  if (a[0] == 0x20 && a[1] == 0x02) return false;            // 2002::/16 (6to4)
  if (std::memcmp(a, kNat64, 12) == 0) return ipv4_public(a + 12);
  return true;
}

namespace {

// A GET whose redirects are followed here, one by one: every target must be
// a public address (and https, when asked), the first address too when
// check_first; a checked address is the one connected to. False with the
// reason when a step was refused; else the last answer is in reply.
bool fetch_checked(const std::string& url, const WebFetchOptions& base, bool check_first, bool https_only,
                   WebReply& reply, std::string& error) {
  const curlapi::Functions* f = curl_table(error);
  if (!f) return false;
  std::string current = url;
  for (int redirects = 0;;) {
    WebFetchOptions o = base;
    o.follow_redirects = false;
    std::string location;
    o.location = &location;
    if (check_first || redirects > 0) {
      std::vector<sockaddr_storage> checked;
      std::string why;
      if (!host_check_public(current, why, &checked)) {
        error = redirects == 0 ? why : "redirected to a refused address (" + why + ")";
        return false;
      }
      std::string scheme, host;
      int port = 0;
      bool user = false;
      split_url(*f, current, scheme, host, port, user);
      std::string pin = host + ":" + std::to_string(port) + ":";
      for (size_t i = 0; i < checked.size(); ++i) pin += (i ? "," : "") + address_text(checked[i]);
      o.resolve_pins.push_back(pin);
      o.allowed_peers = checked;
    }
    reply = web_fetch(current, o);
    if (reply.status < 300 || reply.status > 399 || location.empty()) return true;
    if (redirects >= kMaxRedirects) {
      error = "too many redirects";
      return false;
    }
    current = url_resolve(current, location);
    ++redirects;
    std::string why;
    if (https_only && lower_ascii(current).rfind("https://", 0) != 0) {
      error = "redirected to a refused address (only https addresses are followed)";
      return false;
    }
    if (!url_check_public(current, why)) {
      error = "redirected to a refused address (" + why + ")";
      return false;
    }
  }
}

}  // namespace

bool cover_fetch_url(const std::string& url, WebReply& reply, std::string& error) {
  if (!url_check_public(url, error)) return false;
  WebFetchOptions o;
  o.timeout_ms = 20000;
  o.cap = kCoverCap;
  if (!fetch_checked(url, o, true, false, reply, error)) return false;
  if (reply.status >= 200 && reply.status <= 299 && reply.content_type.rfind("image/", 0) == 0) return true;
  if (!reply.error.empty())
    error = reply.error;
  else if (reply.status < 200 || reply.status > 299)
    error = "no image there (" + std::to_string(reply.status) + ")";
  else
    error = "not an image";
  return false;
}

WebReply web_get(const std::string& url, uint32_t timeout_ms, uint64_t cap, const std::vector<std::string>& headers) {
  WebFetchOptions o;
  o.timeout_ms = timeout_ms;
  o.cap = cap;
  o.headers = headers;
  // The configured address may be a mirror on the local network; where it
  // sends us is another matter.
  WebReply reply;
  std::string error;
  if (!fetch_checked(url, o, false, true, reply, error)) {
    reply = WebReply{};
    reply.error = error;
  }
  return reply;
}

std::string url_resolve(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return location;
  if (location.rfind("//", 0) == 0) return base.substr(0, scheme_end + 1) + location;
  const size_t origin_end = base.find_first_of("/?#", scheme_end + 3);
  const std::string origin = base.substr(0, origin_end);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path;
  if (origin_end != std::string::npos) {
    const size_t q = base.find_first_of("?#", origin_end);
    path = base.substr(origin_end, q == std::string::npos ? std::string::npos : q - origin_end);
  }
  if (path.empty() || path[0] != '/') path = "/";
  path = path.substr(0, path.rfind('/') + 1);
  return origin + path + location;
}

std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace library
