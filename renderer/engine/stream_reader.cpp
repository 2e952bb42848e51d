#include "renderer/engine/stream_reader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "renderer/engine/local_file.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/engine_control.h"
#include "renderer/engine/wake_event.h"

RingBuffer Buffer1;

namespace {

constexpr uint64_t kDefaultBufferBytes = uint64_t{512} << 20;
constexpr size_t kReceiveBytes = 65536;
constexpr uint64_t kNetworkRefillMax = uint64_t{1} << 20;
constexpr uint32_t kShutdownWaitMs = 15000;

struct NetModule {
  NetStream stream;  // guarded by Buffer1.lock
  int level = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> tls_verify{true};
  std::atomic<uint32_t> connect_ms{10000};
  std::atomic<uint32_t> receive_ms{30000};
  // The TLS context; tls_lock guards its settings against SSL_new on the reader.
  std::mutex tls_lock;
  SSL_CTX* tls = nullptr;
  bool tls_roots_loaded = false;
  std::thread reader;
  WakeEvent open_event;
  WakeEvent room_event;
  WakeEvent reader_ended;
  uint8_t receive_buffer[kReceiveBytes];
};

NetModule g;

#define NET_LOG(n, fmt, ...)                                      \
  do {                                                            \
    if (g.level >= (n)) ENGINE_LOG(fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

bool is_dotted_ipv4(const char* host) {
  in_addr a{};
  return inet_pton(AF_INET, host, &a) == 1;
}

// ---- wakes ---------------------------------------------------------------

void wake_decode_and_control() {
  dec_wake();
  engine_wake();
}

// Ends the stream with a code when it is still the current one (caller holds the lock).
bool finish_locked(uint32_t generation, uint32_t code) {
  NetStream& s = g.stream;
  if (s.generation != generation || s.state <= NET_ENDED) return false;
  s.state = NET_ENDED;
  s.code = code;
  return true;
}

void finish(uint32_t generation, uint32_t code) {
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    finish_locked(generation, code);
  }
  wake_decode_and_control();
}

// ---- sockets -------------------------------------------------------------

void set_socket_timeouts(int fd, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool generation_is(uint32_t generation) {
  std::lock_guard<RingLock> hold(Buffer1.lock);
  return g.stream.generation == generation;
}

// Connects in rounds of 200 ms (10 s in all). Returns the socket, or
// -NET_NO_CONNECTION, -NET_TIMED_OUT, or -1 when the watched generation changed.
int net_connect(uint32_t address, uint16_t port, const uint32_t* watch_generation) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -static_cast<int>(NET_NO_CONNECTION);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = port;
  bool ready = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (!ready && errno != EINPROGRESS) {
    close(fd);
    return -static_cast<int>(NET_NO_CONNECTION);
  }
  uint32_t rounds = g.connect_ms.load() / 200;
  if (rounds == 0) rounds = 1;
  for (uint32_t i = 0; !ready && i < rounds; ++i) {
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, 200);
    if (r > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        return -static_cast<int>(NET_NO_CONNECTION);
      }
      ready = true;
      break;
    }
    if (r < 0 && errno != EINTR) {
      close(fd);
      return -static_cast<int>(NET_NO_CONNECTION);
    }
    if (watch_generation && !generation_is(*watch_generation)) {
      close(fd);
      return -1;
    }
  }
  if (!ready) {
    close(fd);
    return -static_cast<int>(NET_TIMED_OUT);
  }
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_socket_timeouts(fd, g.receive_ms.load());
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
  close(fd);
}

bool net_send_all(int fd, SSL* ssl, const char* data, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    if (ssl) {
      int r = SSL_write(ssl, data + sent, static_cast<int>(n - sent));
      if (r <= 0) return false;
      sent += static_cast<size_t>(r);
    } else {
      ssize_t r = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      sent += static_cast<size_t>(r);
    }
  }
  return true;
}

enum RecvEnd { RECV_CLOSED, RECV_TIMED_OUT, RECV_ERROR };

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
    ssize_t r = recv(fd, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      *end = RECV_CLOSED;
      return 0;
    }
    if (errno == EINTR) continue;
    *end = (errno == EAGAIN || errno == EWOULDBLOCK) ? RECV_TIMED_OUT : RECV_ERROR;
    return 0;
  }
}

uint32_t code_for(RecvEnd end) { return end == RECV_TIMED_OUT ? NET_TIMED_OUT : NET_NETWORK_ERROR; }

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

enum HeadResult { HEAD_OK, HEAD_ENDED, HEAD_TOO_LONG };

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

// ---- the reader ------------------------------------------------------------

// What one network stream needs across its connections.
struct Transfer {
  uint32_t generation = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  std::string host;
  std::string request;
  uint32_t address = 0;  // network order
  uint16_t port = 0;     // network order
  bool https = false;
  uint64_t first_byte = 0;
  uint64_t last_byte = 0;
  bool length_known = false;  // the first answer gave a Content-Length
  uint64_t expected = 0;      // that length
  bool chunked = false;    // this connection's body is chunked
  ChunkedBody chunks;
  uint64_t body = 0;       // body bytes stored since the open
  uint64_t on_connection = 0;  // body bytes that came on this connection
  std::vector<uint8_t> pending;  // body bytes that must go in before any new one
  size_t pending_at = 0;
};

void free_tls(Transfer* t) {
  if (t->ssl) SSL_free(t->ssl);
  t->ssl = nullptr;
}

// Stores bytes received for the stream (caller holds the lock and checked the
// generation); returns true when the control thread is to be woken.
bool store_body(Transfer* t, const uint8_t* data, uint64_t n) {
  NetStream& s = g.stream;
  uint64_t placed = ring_write_bytes(&Buffer1, data, n);
  s.bytes_stored += placed;
  t->body += placed;
  t->on_connection += placed;
  bool wake = false;
  uint64_t unread = ring_used_bytes(&Buffer1);
  if (s.state == NET_FLOWING && unread >= s.start_bytes) {
    s.state = NET_READY;
    wake = true;
  }
  if (s.wake_target && unread >= s.wake_target) {
    s.wake_target = 0;
    wake = true;
  }
  return wake;
}

// Takes the body framing of a new answer and de-chunks the bytes that came with its head.
void begin_body(Transfer* t, const char* head, std::vector<uint8_t>&& pending) {
  t->chunked = head_is_chunked(head);
  t->chunks = ChunkedBody{};
  t->pending = std::move(pending);
  t->pending_at = 0;
  t->on_connection = 0;
  if (t->chunked && !t->pending.empty()) t->pending.resize(chunked_decode(&t->chunks, t->pending.data(), t->pending.size()));
}

bool body_complete(const Transfer& t) {
  if (t.chunked) return t.chunks.phase == ChunkedBody::DONE;
  return t.length_known && t.body >= t.expected;
}

bool body_known_short(const Transfer& t) {
  if (t.chunked) return t.chunks.phase != ChunkedBody::DONE;
  return t.length_known && t.body < t.expected;
}

// Opens the stream again from where the body stopped.
bool resume_stream(Transfer* t, uint64_t offset) {
  free_tls(t);
  release_socket(t->fd);
  t->fd = -1;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    if (g.stream.generation != t->generation) return false;
  }
  int fd = net_connect(t->address, t->port, &t->generation);
  if (fd == -1) return false;  // the stream was closed meanwhile
  if (fd < 0) {
    NET_LOG(1, "resume: could not connect again");
    return false;
  }
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    if (g.stream.generation != t->generation) {
      close(fd);
      return false;
    }
    g.stream.socket = fd;
    g.stream.socket_taken = true;
  }
  t->fd = fd;
  if (t->https) {
    t->ssl = tls_handshake(fd, t->host.c_str());
    if (!t->ssl) return false;
  }
  // The first request without its Range lines, then the new range.
  std::string request;
  size_t pos = 0;
  while (pos < t->request.size()) {
    size_t eol = t->request.find("\r\n", pos);
    if (eol == std::string::npos || eol == pos) break;  // the blank line
    std::string line = t->request.substr(pos, eol + 2 - pos);
    if (!starts_with_ci(line.c_str(), "Range:")) request += line;
    pos = eol + 2;
  }
  char range[96];
  if (t->last_byte)
    snprintf(range, sizeof range, "Range: bytes=%" PRIu64 "-%" PRIu64 "\r\n\r\n", offset, t->last_byte);
  else
    snprintf(range, sizeof range, "Range: bytes=%" PRIu64 "-\r\n\r\n", offset);
  request += range;
  if (!net_send_all(fd, t->ssl, request.data(), request.size())) {
    NET_LOG(1, "resume: could not send the request");
    return false;
  }
  char head[kNetHeadBytes];
  uint32_t head_len = 0;
  std::vector<uint8_t> pending;
  RecvEnd end = RECV_CLOSED;
  HeadResult got = read_head(fd, t->ssl, head, &head_len, &pending, &end);
  if (got != HEAD_OK) {
    if (got == HEAD_TOO_LONG)
      NET_LOG(1, "resume: response headers too long");
    else
      NET_LOG(1, "resume: no response");
    return false;
  }
  int status = status_code(head);
  char value[128];
  bool at_offset = false;
  if (status == 206 && header_value(head, "Content-Range", value, sizeof value) &&
      strncmp(value, "bytes ", 6) == 0 && value[6] >= '0' && value[6] <= '9') {
    char* after = nullptr;
    uint64_t from = strtoull(value + 6, &after, 10);
    at_offset = from == offset && after && *after == '-';
  }
  if (!at_offset) {
    NET_LOG(1, "resume: the server answered %d and not the bytes from %" PRIu64, status, offset);
    return false;
  }
  begin_body(t, head, std::move(pending));
  return true;
}

const char* reason_text(RecvEnd end) {
  switch (end) {
    case RECV_TIMED_OUT: return "no data for the time limit";
    case RECV_ERROR: return "error";
    default: return "closed by the server";
  }
}

// The body loop of one network stream, across resumes.
void pump_body(Transfer* t) {
  NetStream& s = g.stream;
  for (;;) {
    bool wake_control = false;
    bool wait_room = false;
    bool took_pending = false;
    size_t want = 0;
    {
      std::lock_guard<RingLock> hold(Buffer1.lock);
      if (s.generation != t->generation) return;
      if (s.state == NET_HEAD_HELD) {
        wait_room = true;
      } else {
        uint64_t free = ring_free_bytes(&Buffer1);
        if (t->pending_at < t->pending.size()) {
          // Bytes held back from a head go in before anything newer is read.
          uint64_t n = std::min<uint64_t>(free, t->pending.size() - t->pending_at);
          if (n) wake_control = store_body(t, t->pending.data() + t->pending_at, n);
          t->pending_at += static_cast<size_t>(n);
          took_pending = true;
          if (t->pending_at < t->pending.size()) wait_room = true;
        } else if (free == 0) {
          wait_room = true;
        } else {
          want = static_cast<size_t>(std::min<uint64_t>(free, kReceiveBytes));
          if (!t->chunked && t->length_known)
            want = static_cast<size_t>(std::min<uint64_t>(want, t->expected - std::min(t->expected, t->body)));
        }
        if (wait_room) {
          s.buffer_full = true;
          s.refill_threshold = std::min<uint64_t>(Buffer1.size / 4, kNetworkRefillMax);
        } else {
          s.buffer_full = false;
        }
      }
    }
    if (wake_control) engine_wake();
    dec_wake();
    if (wait_room) {
      g.room_event.wait();
      continue;
    }
    if (took_pending) continue;
    if (body_complete(*t)) {
      NET_LOG(2, "end of stream (%" PRIu64 " bytes)", t->body);
      finish(t->generation, NET_COMPLETE);
      return;
    }
    if (want == 0) continue;
    RecvEnd end = RECV_CLOSED;
    size_t n = net_recv(t->fd, t->ssl, g.receive_buffer, want, &end);
    if (n > 0) {
      if (t->chunked) {
        n = chunked_decode(&t->chunks, g.receive_buffer, n);
        if (t->chunks.phase == ChunkedBody::BAD) {
          NET_LOG(1, "the server's chunked body is malformed - stream ended");
          finish(t->generation, NET_NETWORK_ERROR);
          return;
        }
      }
      bool wake = false;
      {
        std::lock_guard<RingLock> hold(Buffer1.lock);
        if (s.generation != t->generation) return;
        if (n) wake = store_body(t, g.receive_buffer, n);
      }
      if (wake) engine_wake();
      dec_wake();
      continue;
    }
    if (!generation_is(t->generation)) return;
    if (body_known_short(*t) && t->on_connection > 0) {
      uint64_t offset = t->body + t->first_byte;
      if (t->chunked)
        NET_LOG(1, "the connection ended after %" PRIu64 " bytes of a chunked body (%s) - opening it again from byte %" PRIu64,
                t->body, reason_text(end), offset);
      else
        NET_LOG(1, "the connection ended after %" PRIu64 " of %" PRIu64 " bytes (%s) - opening it again from byte %" PRIu64,
                t->body, t->expected, reason_text(end), offset);
      if (resume_stream(t, offset)) {
        NET_LOG(2, "resumed from byte %" PRIu64, offset);
        continue;
      }
      finish(t->generation, NET_NETWORK_ERROR);
      return;
    }
    if (end != RECV_CLOSED) {
      finish(t->generation, code_for(end));
      return;
    }
    if (body_known_short(*t)) {
      // Closed early with nothing new on this connection: the data is not all
      // there, so the stream does not end as complete.
      NET_LOG(1, "the connection ended after %" PRIu64 " bytes, short of the whole body", t->body);
      finish(t->generation, NET_NETWORK_ERROR);
      return;
    }
    NET_LOG(2, "end of stream (%" PRIu64 " bytes)", t->body);
    finish(t->generation, NET_COMPLETE);
    return;
  }
}

void serve(Transfer* t) {
  if (t->https) {
    t->ssl = tls_handshake(t->fd, t->host.c_str());
    if (!t->ssl) {
      finish(t->generation, NET_NO_CONNECTION);
      return;
    }
  }
  if (!net_send_all(t->fd, t->ssl, t->request.data(), t->request.size())) {
    NET_LOG(1, "could not send the request");
    finish(t->generation, NET_NETWORK_ERROR);
    return;
  }
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    if (g.stream.generation != t->generation) return;
    g.stream.state = NET_READING_HEAD;
  }
  char head[kNetHeadBytes];
  uint32_t head_len = 0;
  std::vector<uint8_t> pending;
  RecvEnd end = RECV_CLOSED;
  HeadResult got = read_head(t->fd, t->ssl, head, &head_len, &pending, &end);
  if (got != HEAD_OK) {
    if (got == HEAD_TOO_LONG) {
      NET_LOG(1, "response headers too long");
      finish(t->generation, NET_NETWORK_ERROR);
    } else {
      finish(t->generation, code_for(end));
    }
    return;
  }
  int status = status_code(head);
  begin_body(t, head, std::move(pending));
  if ((status == 200 || status == 206) && !t->chunked) {
    char value[32];
    if (header_value(head, "Content-Length", value, sizeof value) && value[0] >= '0' && value[0] <= '9') {
      t->expected = strtoull(value, nullptr, 10);
      t->length_known = true;
    }
  }
  request_range(t->request, &t->first_byte, &t->last_byte);
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    NetStream& s = g.stream;
    if (s.generation != t->generation) return;
    memcpy(s.head, head, head_len);
    s.head[head_len] = '\0';
    s.head_len = head_len;
    s.state = s.hold_head ? NET_HEAD_HELD : NET_FLOWING;
  }
  engine_wake();
  pump_body(t);
}

constexpr size_t kFileReadBytes = 262144;
constexpr uint64_t kFileRefillMax = uint64_t{64} << 20;
uint8_t g_file_buffer[kFileReadBytes];

// The reader thread's body for one local file: the head is already in the
// record; copies count bytes from first into Buffer1.
void serve_file(int fd, uint32_t generation, uint64_t first, uint64_t count) {
  NetStream& s = g.stream;
  Transfer t;
  t.generation = generation;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    if (s.generation != generation) return;
    s.state = s.hold_head ? NET_HEAD_HELD : NET_FLOWING;
  }
  engine_wake();
  uint64_t at = first;
  for (;;) {
    size_t want = 0;
    bool wait_room = false;
    {
      std::lock_guard<RingLock> hold(Buffer1.lock);
      if (s.generation != generation) return;
      if (s.state == NET_HEAD_HELD) {
        wait_room = true;
      } else if (count == 0) {
        // (logged below, outside the lock)
      } else {
        uint64_t free = ring_free_bytes(&Buffer1);
        want = size_t(std::min<uint64_t>(std::min<uint64_t>(free, kFileReadBytes), count));
        wait_room = want == 0;
      }
      if (wait_room && s.state != NET_HEAD_HELD) {
        s.buffer_full = true;
        s.refill_threshold = std::min<uint64_t>(Buffer1.size / 4, kFileRefillMax);
      } else {
        s.buffer_full = false;
      }
    }
    if (wait_room) {
      g.room_event.wait();
      continue;
    }
    if (count == 0) {
      NET_LOG(2, "end of local file (%" PRIu64 " bytes)", t.body);
      finish(generation, NET_COMPLETE);
      return;
    }
    long r = platform::file_read_some_at(fd, at, g_file_buffer, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      NET_LOG(1, "local file: read failed (error %d: %s)", errno, strerror(errno));
      finish(generation, NET_LOCAL_FAILURE);
      return;
    }
    if (r == 0) {  // the file shrank: what it still holds is the whole stream
      count = 0;
      continue;
    }
    bool wake = false;
    {
      std::lock_guard<RingLock> hold(Buffer1.lock);
      if (s.generation != generation) return;
      wake = store_body(&t, g_file_buffer, uint64_t(r));
    }
    at += uint64_t(r);
    count -= uint64_t(r);
    if (wake) engine_wake();
    dec_wake();
  }
}

void net_reader_thread() {
  while (g.running.load()) {
    g.open_event.wait();
    if (!g.running.load()) break;
    Transfer t;
    int file = -1;
    uint64_t file_first = 0, file_count = 0;
    {
      std::lock_guard<RingLock> hold(Buffer1.lock);
      NetStream& s = g.stream;
      if (s.state == NET_OPENED && s.file >= 0 && !s.file_taken) {
        s.file_taken = true;
        file = s.file;
        file_first = s.file_first;
        file_count = s.file_count;
        t.generation = s.generation;
      }
    }
    if (file >= 0) {
      serve_file(file, t.generation, file_first, file_count);
      platform::fd_close(&file);
      continue;
    }
    {
      std::lock_guard<RingLock> hold(Buffer1.lock);
      NetStream& s = g.stream;
      if (s.state != NET_OPENED || s.socket < 0 || s.socket_taken) continue;
      t.generation = s.generation;
      t.fd = s.socket;
      s.socket_taken = true;
      t.host = s.tls_host;
      t.address = s.address;
      t.port = s.port;
      t.https = s.https;
      t.request = std::move(s.request);
      s.request.clear();
    }
    serve(&t);
    free_tls(&t);
    release_socket(t.fd);
  }
  g.reader_ended.set();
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

}  // namespace

NetStream& net_stream() { return g.stream; }

void net_set_time_limits(uint32_t connect_ms, uint32_t receive_ms) {
  g.connect_ms = connect_ms;
  g.receive_ms = receive_ms;
}

int net_init(int log_level, uint64_t buffer_bytes) {
  g.level = log_level;
  if (buffer_bytes == 0) buffer_bytes = kDefaultBufferBytes;
  uint64_t started = tick_ms();
  ring_init(&Buffer1, buffer_bytes);
  if (!Buffer1.base) {
    NET_LOG(1, "unable to allocate Buffer1 (%" PRIu64 " MB)", buffer_bytes >> 20);
    return 0;
  }
  NET_LOG(2, "Buffer1: %" PRIu64 " MB, allocated in %u ms", Buffer1.size >> 20, static_cast<unsigned>(tick_ms() - started));
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    g.stream.state = NET_IDLE;
    g.stream.code = NET_COMPLETE;
    g.stream.socket = -1;
  }
  tls_make_context();
  g.open_event.reset();
  g.room_event.reset();
  g.reader_ended.reset();
  g.running = true;
  g.reader = std::thread(net_reader_thread);
  return 1;
}

void net_set_tls_verify(bool on) {
  g.tls_verify = on;
  std::lock_guard<std::mutex> hold(g.tls_lock);
  tls_apply_verify(on);
}

bool net_close() {
  bool closed = false;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    NetStream& s = g.stream;
    ++s.generation;
    if (s.socket >= 0) {
      // shutdown wakes a reader blocked in a receive; the reader closes what it took.
      shutdown(s.socket, SHUT_RDWR);
      if (!s.socket_taken) close(s.socket);
      s.socket = -1;
      closed = true;
    }
    if (s.file >= 0) {
      if (!s.file_taken) platform::fd_close(&s.file);
      s.file = -1;
    }
    s.request.clear();
    s.prefix_len = s.prefix_consumed = 0;
    s.state = NET_IDLE;
    s.wake_target = 0;
  }
  g.room_event.set();
  return closed;
}

bool net_shutdown() {
  net_close();
  if (!g.reader.joinable()) return true;
  g.running = false;
  g.open_event.set();
  g.room_event.set();
  bool ended = g.reader_ended.wait(kShutdownWaitMs);
  if (ended) {
    g.reader.join();
  } else {
    g.reader.detach();
    return false;
  }
  tls_free_context();
  ring_free(&Buffer1);
  return true;
}

void net_open(uint32_t address, uint16_t port, bool https, const char* request, size_t request_len,
              uint32_t start_bytes, bool hold_head) {
  net_close();
  if (https && !tls_available()) {
    NET_LOG(1, "https stream, but TLS is not available");
    std::lock_guard<RingLock> hold(Buffer1.lock);
    g.stream.state = NET_ENDED;
    g.stream.code = NET_NO_CONNECTION;
    return;
  }
  std::string host = tls_host_of(request, request_len);
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&address);
  NET_LOG(2, "connecting to %u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], static_cast<unsigned>(ntohs(port)));
  int fd = net_connect(address, port, nullptr);
  std::lock_guard<RingLock> hold(Buffer1.lock);
  NetStream& s = g.stream;
  if (fd < 0) {
    s.state = NET_ENDED;
    s.code = static_cast<uint32_t>(-fd);
    return;
  }
  Buffer1.read = Buffer1.write = Buffer1.history_start = Buffer1.base;
  s.prefix_len = s.prefix_consumed = 0;
  ++s.generation;
  s.socket = fd;
  s.socket_taken = false;
  s.address = address;
  s.port = port;
  s.https = https;
  snprintf(s.tls_host, sizeof s.tls_host, "%s", host.c_str());
  s.request.assign(request, request_len);
  s.state = NET_OPENED;
  s.code = NET_COMPLETE;
  s.hold_head = hold_head;
  s.start_bytes = start_bytes;
  s.bytes_stored = 0;
  s.wake_target = 0;
  s.buffer_full = false;
  s.head[0] = '\0';
  s.head_len = 0;
  request_range(s.request, &s.first_byte, &s.last_byte);
  g.open_event.set();
}

bool open_stream(const char* url, uint64_t first_byte, uint64_t last_byte) {
  if (is_file_url(url)) return net_open_file(url, first_byte, last_byte, kNetStartBytes, true);
  StreamRequest rq;
  int made = stream_request_make(url, first_byte, last_byte, &rq);
  if (made == REQUEST_MALFORMED) {
    NET_LOG(1, "unsupported or malformed URL: %s", url_for_log(url).c_str());
    return false;
  }
  if (made == REQUEST_TOO_LONG) {
    NET_LOG(1, "request too long for: %s", url_for_log(url).c_str());
    return false;
  }
  in_addr address{};
  if (inet_pton(AF_INET, rq.host.c_str(), &address) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(rq.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
      NET_LOG(1, "unable to resolve host: %s", rq.host.c_str());
      return false;
    }
    address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  if (first_byte || last_byte)
    NET_LOG(2, "opening %s from byte %" PRIu64, url_for_log(url).c_str(), first_byte);
  else
    NET_LOG(2, "opening %s", url_for_log(url).c_str());
  net_open(address.s_addr, htons(rq.port), rq.https, rq.text.data(), rq.text.size(), kNetStartBytes, true);
  bool failed = false;
  bool under_way;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    if (g.stream.state == NET_ENDED) {
      g.stream.state = NET_IDLE;
      failed = true;
    }
    under_way = g.stream.state > NET_ENDED;
  }
  if (failed) NET_LOG(1, "unable to connect to %s:%u", rq.host.c_str(), static_cast<unsigned>(rq.port));
  return under_way;
}

bool net_open_file(const char* url, uint64_t first_byte, uint64_t last_byte, uint32_t start_bytes, bool hold_head) {
  net_close();
  std::string path;
  const char* reason = nullptr;
  if (!file_url_to_path(url, &path, &reason)) {
    NET_LOG(1, "local file: not a usable path (%s): %s", reason, url_for_log(url).c_str());
    return false;
  }
  int fd = platform::file_open_regular(path);
  if (fd < 0) {
    int e = errno;
    if (e == ENODEV) {
      NET_LOG(1, "local file: %s is not a regular file", path.c_str());
      return false;
    }
    NET_LOG(1, "local file: cannot open %s (error %d%s)", path.c_str(), e,
            e == ENOENT || e == ENOTDIR ? ": not found"
            : e == EACCES || e == EPERM ? ": access denied - the account the renderer runs under cannot read this folder"
                                        : "");
    return false;
  }
  uint64_t size = 0;
  if (!platform::file_size_of(fd, &size)) {
    NET_LOG(1, "local file: cannot read the size of %s", path.c_str());
    platform::fd_close(&fd);
    return false;
  }
  platform::file_advise_sequential(fd);
  char head[256];
  uint64_t count = 0;
  if (first_byte == 0 && last_byte == 0) {
    snprintf(head, sizeof head, "HTTP/1.0 200 OK\r\nContent-Length: %" PRIu64 "\r\n", size);
    count = size;
  } else if (first_byte < size) {
    uint64_t last = last_byte && last_byte < size ? last_byte : size - 1;
    if (last < first_byte) last = first_byte;
    count = last - first_byte + 1;
    snprintf(head, sizeof head,
             "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64
             "\r\nContent-Length: %" PRIu64 "\r\n",
             first_byte, last, size, count);
  } else {
    snprintf(head, sizeof head, "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */%" PRIu64 "\r\n", size);
  }
  // The head is kept without its blank line, as for a network answer.
  size_t head_len = strlen(head);
  while (head_len && (head[head_len - 1] == '\n' || head[head_len - 1] == '\r')) head[--head_len] = '\0';
  if (first_byte || last_byte)
    NET_LOG(2, "local file %s from byte %" PRIu64 " (%" PRIu64 " bytes)", path.c_str(), first_byte, count);
  else
    NET_LOG(2, "local file %s (%" PRIu64 " bytes)", path.c_str(), size);
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    NetStream& s = g.stream;
    Buffer1.read = Buffer1.write = Buffer1.history_start = Buffer1.base;
    s.prefix_len = s.prefix_consumed = 0;
    ++s.generation;
    s.file = fd;
    s.file_taken = false;
    s.file_first = first_byte;
    s.file_count = count;
    s.request.clear();
    s.state = NET_OPENED;
    s.code = NET_COMPLETE;
    s.hold_head = hold_head;
    s.start_bytes = start_bytes;
    s.bytes_stored = 0;
    s.wake_target = 0;
    s.buffer_full = false;
    memcpy(s.head, head, head_len + 1);
    s.head_len = uint32_t(head_len);
    s.first_byte = first_byte;
    s.last_byte = last_byte;
  }
  g.open_event.set();
  return true;
}

bool net_set_prefix(const uint8_t* bytes, size_t len) {
  if (len > kNetPrefixBytes) return false;
  std::lock_guard<RingLock> hold(Buffer1.lock);
  if (len) memcpy(g.stream.prefix, bytes, len);
  g.stream.prefix_len = static_cast<uint32_t>(len);
  g.stream.prefix_consumed = 0;
  return true;
}

void net_wake_reader() { g.room_event.set(); }

void net_wake_when(uint64_t bytes) {
  bool now = false;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    if (ring_used_bytes(&Buffer1) < bytes) {
      g.stream.wake_target = bytes;
    } else {
      g.stream.wake_target = 0;
      now = true;
    }
  }
  if (now) engine_wake();
}

void net_finish(uint32_t generation, uint32_t code) { finish(generation, code); }

uint64_t net_take(uint8_t* to, uint64_t n, bool* ended) {
  *ended = false;
  uint64_t got = 0;
  bool wake = false;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    NetStream& s = g.stream;
    uint64_t prefix_left = s.prefix_len - s.prefix_consumed;
    uint64_t available = prefix_left + ring_used_bytes(&Buffer1);
    if (available) {
      uint64_t p = std::min<uint64_t>(prefix_left, n);
      if (p) memcpy(to, s.prefix + s.prefix_consumed, static_cast<size_t>(p));
      s.prefix_consumed += static_cast<uint32_t>(p);
      got = p + ring_read_bytes(&Buffer1, to + p, n - p);
      if (got && s.buffer_full && ring_free_bytes(&Buffer1) >= s.refill_threshold) {
        s.buffer_full = false;
        wake = true;
      }
    } else if (s.state <= NET_ENDED) {
      *ended = true;
    }
  }
  if (wake) net_wake_reader();
  return got;
}

void align_flac_stream(unsigned channels) {
  long found = -1;
  uint64_t unread = 0;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    unread = ring_used_bytes(&Buffer1);
    if (unread <= 16 || unread != ring_readable_run(&Buffer1)) return;
    found = flac_find_frame_header(Buffer1.read, static_cast<size_t>(unread), channels);
    if (found >= 0) ring_advance_read(&Buffer1, static_cast<uint64_t>(found));
  }
  if (found >= 0)
    NET_LOG(2, "seek: first whole FLAC frame found %u bytes in", static_cast<unsigned>(found));
  else
    NET_LOG(1, "seek: no FLAC frame header found in the first %u bytes - leaving it to the decoder",
            static_cast<unsigned>(unread));
}
