#pragma once
// What the stream reader's files share: the module record and its log macro,
// the wakes and the end of a stream, one network stream's transfer state, the
// HTTP client (stream_http.cpp: sockets, TLS, response heads, the request's
// range, name resolution) and the local-file source (stream_file.cpp). Only
// the stream reader's own files include this.

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "renderer/engine/stream_reader.h"
#include "renderer/engine/wake_event.h"

namespace stream_internal {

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
  std::atomic<bool> loopback_open{false};  // net_set_loopback_open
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

extern NetModule g;

#define NET_LOG(n, fmt, ...)                                                          \
  do {                                                                                \
    if (stream_internal::g.level >= (n)) ENGINE_LOG(fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// ---- wakes and the end of a stream (stream_reader.cpp) ----

void wake_decode_and_control();
// Ends the stream with a code when it is still the current one (caller holds the lock).
bool finish_locked(uint32_t generation, uint32_t code);
void finish(uint32_t generation, uint32_t code);
bool generation_is(uint32_t generation);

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

// Stores bytes received for the stream (caller holds the lock and checked the
// generation); returns true when the control thread is to be woken.
bool store_body(Transfer* t, const uint8_t* data, uint64_t n);

// ---- the HTTP client (stream_http.cpp) ----

bool is_dotted_ipv4(const char* host);
void set_socket_timeouts(int fd, uint32_t ms);
// Connects in rounds of 200 ms (10 s in all). Returns the socket, or
// -NET_NO_CONNECTION, -NET_TIMED_OUT, or -1 when the watched generation changed.
int net_connect(uint32_t address, uint16_t port, const uint32_t* watch_generation);
// Gives up the reader's socket: forgets it in the record (when it is still the
// record's) and closes it.
void release_socket(int fd);
bool net_send_all(int fd, SSL* ssl, const char* data, size_t n);

enum RecvEnd { RECV_CLOSED, RECV_TIMED_OUT, RECV_ERROR };
// > 0 bytes received; 0 with *end set otherwise.
size_t net_recv(int fd, SSL* ssl, uint8_t* buf, size_t n, RecvEnd* end);
uint32_t code_for(RecvEnd end);
const char* reason_text(RecvEnd end);

// Switches the context's certificate check (tls_lock held).
void tls_apply_verify(bool on);
void tls_make_context();
void tls_free_context();
bool tls_available();
// The handshake on a connected socket (SNI and the host check from host); null
// when it failed (logged).
SSL* tls_handshake(int fd, const char* host);

enum HeadResult { HEAD_OK, HEAD_ENDED, HEAD_TOO_LONG };
// Reads until "\r\n\r\n" into buf (at most 4095 bytes); the head length goes to
// *head_len and the bytes behind the blank line to *pending.
HeadResult read_head(int fd, SSL* ssl, char* buf, uint32_t* head_len, std::vector<uint8_t>* pending,
                     RecvEnd* end);
// The first and last byte of a request's own "Range: bytes=" line.
void request_range(const std::string& request, uint64_t* first, uint64_t* last);
bool head_is_chunked(const char* head);
// The TLS host: the request's "Host:" value, without a port.
std::string tls_host_of(const char* request, size_t len);
// The host's IPv4 addresses in network order, the resolver's order: a dotted
// address as it is, a name through the resolver (every answer, so that each
// can be checked). False when it cannot be resolved.
bool resolve_ipv4(const char* host, std::vector<uint32_t>* addresses);

// ---- the local-file source (stream_file.cpp) ----

// The reader thread's body for one local file: the head is already in the
// record; copies count bytes from first into Buffer1.
void serve_file(int fd, uint32_t generation, uint64_t first, uint64_t count);

}  // namespace stream_internal
