// The stream reader's HTTP client: the connection (in rounds, so that a close
// ends the wait), sends and receives over a socket or TLS, the TLS context and
// handshake, the response head, the request's own range and name resolution.
// The buffering and resume around it live in stream_reader.cpp.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/net.h"
#include "platform/tcp_socket.h"
#include "renderer/engine/stream_reader_internal.h"

namespace stream_internal {

bool is_dotted_ipv4(const char* host) {
  in_addr a{};
  return inet_pton(AF_INET, host, &a) == 1;
}

// ---- sockets -------------------------------------------------------------

void set_socket_timeouts(int fd, uint32_t ms) { platform::tcp_timeouts_set(fd, ms, ms); }

// Connects in rounds of 200 ms (10 s in all). Returns the socket, or
// -NET_NO_CONNECTION, -NET_TIMED_OUT, or -1 when the watched generation changed.
int net_connect(uint32_t address, uint16_t port, const uint32_t* watch_generation) {
  bool ready = false;
  int err = 0;
  const int fd = platform::tcp_connect_start(platform::tcp_address_ipv4(address, port), &ready, &err);
  if (fd < 0) return -static_cast<int>(NET_NO_CONNECTION);
  uint32_t rounds = g.connect_ms.load() / 200;
  if (rounds == 0) rounds = 1;
  for (uint32_t i = 0; !ready && i < rounds; ++i) {
    platform::TcpWait wait;
    wait.fd = fd;
    wait.want_write = true;
    const int r = platform::tcp_poll(&wait, 1, 200, &err);
    if (r > 0) {
      if (platform::tcp_connect_error(fd) != 0) {
        platform::tcp_close(fd);
        return -static_cast<int>(NET_NO_CONNECTION);
      }
      ready = true;
      break;
    }
    if (r < 0 && err != EINTR) {
      platform::tcp_close(fd);
      return -static_cast<int>(NET_NO_CONNECTION);
    }
    if (watch_generation && !generation_is(*watch_generation)) {
      platform::tcp_close(fd);
      return -1;
    }
  }
  if (!ready) {
    platform::tcp_close(fd);
    return -static_cast<int>(NET_TIMED_OUT);
  }
  platform::tcp_nonblocking_set(fd, false);
  set_socket_timeouts(fd, g.receive_ms.load());
  platform::tcp_nodelay_set(fd);
  return fd;
}

// Gives up the reader's socket: forgets it in the record (when it is still the
// record's) and closes it. The reader closes its own sockets so that a socket
// number is never reused while the reader may still use it.
void release_socket(int fd) {
  if (fd < 0) return;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    if (g.stream.socket == fd) g.stream.socket = -1;
  }
  platform::tcp_close(fd);
}

bool net_send_all(int fd, SSL* ssl, const char* data, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    if (ssl) {
      int r = SSL_write(ssl, data + sent, static_cast<int>(n - sent));
      if (r <= 0) return false;
      sent += static_cast<size_t>(r);
    } else {
      int err = 0;
      const long r = platform::tcp_send(fd, data + sent, n - sent, &err);
      if (r < 0 && err == EINTR) continue;
      if (r <= 0) return false;
      sent += static_cast<size_t>(r);
    }
  }
  return true;
}

// > 0 bytes received; 0 with *end set otherwise.
size_t net_recv(int fd, SSL* ssl, uint8_t* buf, size_t n, RecvEnd* end) {
  for (;;) {
    if (ssl) {
      ERR_clear_error();
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      if (r > 0) return static_cast<size_t>(r);
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_ZERO_RETURN) {
        *end = RECV_CLOSED;
      } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        *end = RECV_TIMED_OUT;
      } else if (e == SSL_ERROR_SYSCALL) {
        if (errno == EINTR) continue;
        *end = (errno == EAGAIN || errno == EWOULDBLOCK) ? RECV_TIMED_OUT : (errno == 0 ? RECV_CLOSED : RECV_ERROR);
      } else {
        *end = RECV_ERROR;
      }
      return 0;
    }
    int err = 0;
    const long r = platform::tcp_receive(fd, buf, n, &err);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      *end = RECV_CLOSED;
      return 0;
    }
    if (err == EINTR) continue;
    *end = (err == EAGAIN || err == EWOULDBLOCK) ? RECV_TIMED_OUT : RECV_ERROR;
    return 0;
  }
}

uint32_t code_for(RecvEnd end) { return end == RECV_TIMED_OUT ? NET_TIMED_OUT : NET_NETWORK_ERROR; }

const char* reason_text(RecvEnd end) {
  switch (end) {
    case RECV_TIMED_OUT: return "no data for the time limit";
    case RECV_ERROR: return "error";
    default: return "closed by the server";
  }
}

// ---- TLS -----------------------------------------------------------------

// Switches the context's certificate check (tls_lock held).
void tls_apply_verify(bool on) {
  if (!g.tls) return;
  if (on) {
    if (!g.tls_roots_loaded) {
      // The system CA bundle (SSL_CERT_FILE / SSL_CERT_DIR override it).
      SSL_CTX_set_default_verify_paths(g.tls);
      g.tls_roots_loaded = true;
      int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(g.tls)));
      NET_LOG(2, "HTTPS: %d certificates loaded from the system CA bundle", count);
    }
    SSL_CTX_set_verify(g.tls, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(g.tls, SSL_VERIFY_NONE, nullptr);
    NET_LOG(2, "HTTPS: server certificates are NOT being checked (turned off on the setup page)");
  }
}

void tls_make_context() {
  std::lock_guard<std::mutex> hold(g.tls_lock);
  g.tls_roots_loaded = false;
  g.tls = SSL_CTX_new(TLS_client_method());
  if (!g.tls || SSL_CTX_set_min_proto_version(g.tls, TLS1_2_VERSION) != 1) {
    if (g.tls) SSL_CTX_free(g.tls);
    g.tls = nullptr;
    NET_LOG(1, "HTTPS unavailable: could not set up TLS");
    return;
  }
  // Servers that close without close_notify are common; a short body is caught
  // by its length instead.
  SSL_CTX_set_options(g.tls, SSL_OP_IGNORE_UNEXPECTED_EOF);
  tls_apply_verify(g.tls_verify.load());
}

void tls_free_context() {
  std::lock_guard<std::mutex> hold(g.tls_lock);
  if (g.tls) SSL_CTX_free(g.tls);
  g.tls = nullptr;
}

bool tls_available() {
  std::lock_guard<std::mutex> hold(g.tls_lock);
  return g.tls != nullptr;
}

SSL* tls_handshake(int fd, const char* host) {
  SSL* ssl = nullptr;
  bool verify;
  {
    std::lock_guard<std::mutex> hold(g.tls_lock);
    if (!g.tls) return nullptr;
    ssl = SSL_new(g.tls);
    verify = g.tls_verify.load();
  }
  if (!ssl) return nullptr;
  SSL_set_fd(ssl, fd);
  bool ip = is_dotted_ipv4(host);
  if (*host && !ip) SSL_set_tlsext_host_name(ssl, host);
  if (verify && *host) {
    if (ip)
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
    else
      SSL_set1_host(ssl, host);
  }
  set_socket_timeouts(fd, g.connect_ms.load());
  ERR_clear_error();
  if (SSL_connect(ssl) == 1) {
    set_socket_timeouts(fd, g.receive_ms.load());
    return ssl;
  }
  long result = SSL_get_verify_result(ssl);
  if (verify && result != X509_V_OK) {
    NET_LOG(1, "HTTPS: %s's certificate was rejected: %s", host, X509_verify_cert_error_string(result));
  } else {
    char text[256];
    unsigned long e = ERR_get_error();
    if (e)
      ERR_error_string_n(e, text, sizeof text);
    else
      snprintf(text, sizeof text, "%s", errno ? strerror(errno) : "connection closed");
    NET_LOG(1, "HTTPS: handshake with %s failed: %s", host, text);
  }
  SSL_free(ssl);
  return nullptr;
}

// ---- heads ---------------------------------------------------------------

// Reads until "\r\n\r\n" into buf (at most 4095 bytes); the head length goes to
// *head_len and the bytes behind the blank line to *pending.
HeadResult read_head(int fd, SSL* ssl, char* buf, uint32_t* head_len, std::vector<uint8_t>* pending,
                     RecvEnd* end) {
  size_t len = 0;
  for (;;) {
    if (len >= kNetHeadBytes - 1) return HEAD_TOO_LONG;
    size_t r = net_recv(fd, ssl, reinterpret_cast<uint8_t*>(buf) + len, kNetHeadBytes - 1 - len, end);
    if (r == 0) return HEAD_ENDED;
    size_t from = len >= 3 ? len - 3 : 0;
    len += r;
    buf[len] = '\0';
    const char* blank = strstr(buf + from, "\r\n\r\n");
    if (blank) {
      size_t at = static_cast<size_t>(blank - buf);
      *head_len = static_cast<uint32_t>(at);
      pending->assign(reinterpret_cast<uint8_t*>(buf) + at + 4, reinterpret_cast<uint8_t*>(buf) + len);
      buf[at] = '\0';
      return HEAD_OK;
    }
  }
}

// The first and last byte of a request's own "Range: bytes=" line.
void request_range(const std::string& request, uint64_t* first, uint64_t* last) {
  *first = *last = 0;
  size_t at = request.find("\r\nRange: bytes=");
  if (at == std::string::npos) return;
  const char* p = request.c_str() + at + 15;
  char* after = nullptr;
  *first = strtoull(p, &after, 10);
  if (after && *after == '-' && after[1] >= '0' && after[1] <= '9') *last = strtoull(after + 1, nullptr, 10);
}

bool head_is_chunked(const char* head) {
  char value[128];
  return header_value(head, "Transfer-Encoding", value, sizeof value) && stristr(value, "chunked");
}

// The TLS host: the request's "Host:" value, without a port.
std::string tls_host_of(const char* request, size_t len) {
  std::string text(request, len);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    if (starts_with_ci(text.c_str() + pos, "Host:")) {
      std::string v = text.substr(pos + 5, eol - pos - 5);
      size_t b = v.find_first_not_of(" \t");
      v = b == std::string::npos ? std::string() : v.substr(b);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      if (v.size() > 255) v.resize(255);
      if (v.find(']') == std::string::npos) {
        size_t colon = v.find(':');
        if (colon != std::string::npos) v.resize(colon);
      }
      return v;
    }
    pos = eol + 2;
  }
  return std::string();
}

// The host's IPv4 addresses in network order, the resolver's order: a dotted
// address as it is, a name through the resolver (every answer, so that each
// can be checked). False when it cannot be resolved.
bool resolve_ipv4(const char* host, std::vector<uint32_t>* addresses) {
  addresses->clear();
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) {
    addresses->push_back(a.s_addr);
    return true;
  }
  return platform::resolve_host_ipv4(host, addresses);
}

}  // namespace stream_internal
