// The stream reader's buffering: the module record, the reader thread, one
// network stream's body into Buffer1 across connections (de-chunked, resumed
// with a Range request where it broke off), and the calls the engine control
// and decode threads make. The HTTP client it uses is stream_http.cpp; local
// files come from stream_file.cpp.

#include "renderer/engine/stream_reader.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/pipe.h"
#include "platform/tcp_socket.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/engine_control.h"
#include "renderer/engine/engine_control_url.h"
#include "renderer/engine/local_play.h"
#include "renderer/engine/stream_reader_internal.h"

// Brings one stream at a time into Buffer1 and hands its bytes out through net_take. An open
// closes the old stream, connects, fills in g.stream as NET_OPENED and sets open_event; the reader
// thread then takes the socket, sends the request, reads the head and pumps the body. When the
// ring is full the reader waits on room_event until net_take has freed enough. Closing raises the
// generation, and the reader compares it with its own copy under the lock before it touches the
// record, so work for an old stream is dropped. net_init has to run first, and net_shutdown ends
// the thread.
RingBuffer Buffer1;

namespace stream_internal {

// g.stream has no lock of its own: Buffer1.lock covers it, so the stream's state and the ring's
// positions change together. The TLS context has tls_lock.
NetModule g;

// ---- wakes ---------------------------------------------------------------

void wake_decode_and_control() {
  dec_wake();
  engine_wake();
}

// Ends the stream with a code when it is still the current one (caller holds the lock).
bool finish_locked(uint32_t generation, uint32_t code) {
  NetStream& s = g.stream;
  // A stream that is already idle or ended keeps its code, so the first ending wins and a late one
  // changes nothing.
  if (s.generation != generation || s.state <= NET_ENDED) return false;
  s.state = NET_ENDED;
  s.code = code;
  return true;
}

// The wakes come after the lock is released and are sent even when the generation was stale and
// nothing changed.
void finish(uint32_t generation, uint32_t code) {
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    finish_locked(generation, code);
  }
  wake_decode_and_control();
}

bool generation_is(uint32_t generation) {
  std::lock_guard<RingLock> hold(Buffer1.lock);
  return g.stream.generation == generation;
}

// The caller holds Buffer1.lock and has checked the generation. The result says whether the engine
// control is to be woken, which callers do after unlocking. The counts grow by what the ring took,
// not by n.
bool store_body(Transfer* t, const uint8_t* data, uint64_t n) {
  NetStream& s = g.stream;
  uint64_t placed = ring_write_bytes(&Buffer1, data, n);
  s.bytes_stored += placed;
  t->body += placed;
  t->on_connection += placed;
  bool wake = false;
  uint64_t unread = ring_used_bytes(&Buffer1);
  // Enough is buffered to start: with start_bytes 1000, 900 unread bytes stay NET_FLOWING and 1100
  // make it NET_READY. A stream shorter than that goes straight to NET_ENDED through finish.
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

}  // namespace stream_internal

using namespace stream_internal;

namespace {

// ---- the reader ------------------------------------------------------------

void free_tls(Transfer* t) {
  // SSL_free does not close the socket set with SSL_set_fd; release_socket does that separately.
  // The null makes a second call harmless.
  if (t->ssl) SSL_free(t->ssl);
  t->ssl = nullptr;
}

// Takes the body framing of a new answer and de-chunks the bytes that came with its head.
void begin_body(Transfer* t, const char* head, std::vector<uint8_t>&& pending) {
  t->chunked = head_is_chunked(head);
  t->chunks = ChunkedBody{};
  t->pending = std::move(pending);
  t->pending_at = 0;
  // Only the count for this connection starts again. body goes on across resumes, because the
  // resume offset and the length check are worked out from it.
  t->on_connection = 0;
  // Decoded in place and cut to the payload. The decoder's position stays in chunks, so a chunk
  // split between the head's bytes and the next receive goes on correctly.
  if (t->chunked && !t->pending.empty()) t->pending.resize(chunked_decode(&t->chunks, t->pending.data(), t->pending.size()));
}

// Without chunks or a known length this stays false, and only the closing of the connection ends
// the body.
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
  // The TLS object goes before its socket. With fd at -1, a return before the new connection
  // leaves the reader thread nothing to release twice.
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
    // A net_close during the connect could not see this socket, as it was not in the record yet,
    // so it is closed here.
    if (g.stream.generation != t->generation) {
      platform::tcp_close(fd);
      return false;
    }
    // Once recorded, net_close can shut this socket down and so end a blocked receive. From here
    // on a failed return leaves t->fd for the reader thread to release.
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
    // Lines are kept with their line ends and the blank line is left out, because the new Range
    // line brings it along.
    if (!starts_with_ci(line.c_str(), "Range:")) request += line;
    pos = eol + 2;
  }
  char range[96];
  // A last_byte of 0 means an open end: offset 600 gives "bytes=600-", and with last_byte 999
  // "bytes=600-999".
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
  // Only a 206 that starts exactly at the offset may be joined to what is buffered. For offset
  // 600, "bytes 600-999/1000" passes; "bytes 0-999/1000" or a plain 200 would repeat data already
  // stored.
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

// The body loop of one network stream, across resumes.
void pump_body(Transfer* t) {
  NetStream& s = g.stream;
  // Each pass decides under the lock what to do, then waits or receives without it, since both can
  // block for long.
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
          // Stores as much as fits: with 3000 bytes pending and 1000 free, 1000 go in, pending_at
          // becomes 1000 and the loop waits for room before it takes the rest.
          if (n) wake_control = store_body(t, t->pending.data() + t->pending_at, n);
          t->pending_at += static_cast<size_t>(n);
          took_pending = true;
          if (t->pending_at < t->pending.size()) wait_room = true;
        } else if (free == 0) {
          wait_room = true;
        } else {
          want = static_cast<size_t>(std::min<uint64_t>(free, kReceiveBytes));
          // Never asks for more than the body still has: expected 1000 and body 900 give at most
          // 100. The inner min keeps the unsigned subtraction from wrapping when body is past
          // expected.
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
    // Checked before receiving, because a server that keeps the connection open would otherwise
    // hold the reader until the time limit.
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
        // Decoding can leave 0 bytes when the piece held only chunk framing; nothing is stored
        // then and the loop receives again.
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
    // net_close ends a blocked receive by shutting the socket down. That must not be taken for a
    // lost connection and resumed.
    if (!generation_is(t->generation)) return;
    // Resumes only when this connection brought some body bytes. Each new attempt therefore needs
    // progress, and a server that accepts and closes at once cannot keep the reader reconnecting.
    if (body_known_short(*t) && t->on_connection > 0) {
      // body counts from the start of the request's own range: 400 bytes received of a request
      // from byte 200 resume at byte 600.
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
    // Neither a length nor chunks said where the body ends, so an orderly close counts as its end.
    NET_LOG(2, "end of stream (%" PRIu64 " bytes)", t->body);
    finish(t->generation, NET_COMPLETE);
    return;
  }
}

// Returns without freeing anything; net_reader_thread frees the TLS object and the socket,
// whichever way this ends.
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
  // Chunked framing takes precedence over a Content-Length. For other statuses the length stays
  // unknown, and the body runs until the connection closes.
  if ((status == 200 || status == 206) && !t->chunked) {
    char value[32];
    // The digit check matters because strtoull also accepts a minus sign and would turn "-1" into
    // a huge length.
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
      // open_event can be seen after its stream was closed or already taken. The state and the
      // taken flag decide, so one descriptor is served once.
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
    // t.fd may by now be the socket of a resume and not the one taken above. The TLS object is
    // freed first, while its socket is still open.
    free_tls(&t);
    release_socket(t.fd);
  }
  g.reader_ended.set();
}

}  // namespace

// Hands out the record without locking; fields shared with the reader have to be used under
// Buffer1.lock.
NetStream& net_stream() { return g.stream; }

namespace {

// The request's host resolved, every answer checked against the loopback
// rule; the first answer is the address to connect to, so that the address
// checked is the one used (a second look-up could answer otherwise). Nothing
// is connected for a refused one: the log then reads the same whether a
// service listens there or not.
bool resolve_checked(const char* url, const StreamRequest& rq, uint32_t* address) {
  std::vector<uint32_t> found;
  if (!resolve_ipv4(rq.host.c_str(), &found)) {
    NET_LOG(1, "unable to resolve host: %s", rq.host.c_str());
    return false;
  }
  if (!g.loopback_open.load()) {
    for (uint32_t a : found) {
      if (!ipv4_is_loopback_or_unspecified(a)) continue;
      // The exception depends on the URL and not on the address, so once it is granted the
      // remaining answers need no check.
      if (local_play_loopback_allowed(url)) break;
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);
      NET_LOG(1,
              "not connecting to %s: it leads to this PC itself (%u.%u.%u.%u), which a track may reach only as one "
              "of the media server's own tracks",
              rq.host.c_str(), b[0], b[1], b[2], b[3]);
      return false;
    }
  }
  *address = found.front();
  return true;
}

}  // namespace

// Takes effect at the next look-up. A running stream is not checked again, since a resume uses the
// address stored at its open.
void net_set_loopback_open(bool open) { g.loopback_open = open; }

// Connects nothing. The address comes out in network order but the port in host order, while
// net_open wants both in network order.
bool net_resolve_url(const char* url, uint32_t* address, uint16_t* port) {
  StreamRequest rq;
  if (stream_request_make(url, 0, 0, &rq) != REQUEST_OK) return false;
  if (!resolve_checked(url, rq, address)) return false;
  *port = rq.port;
  return true;
}

// Read at each connect and handshake, so a connection already made keeps its receive limit.
// net_connect counts in rounds of 200 ms: 500 gives two rounds, and anything under 200 gives one.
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
  // A failure here does not fail net_init: plain HTTP and files still work, and net_open refuses
  // https streams.
  tls_make_context();
  g.open_event.reset();
  g.room_event.reset();
  g.reader_ended.reset();
  g.running = true;
  g.reader = std::thread(net_reader_thread);
  return 1;
}

// A connection takes its check mode from the context when its TLS object is made, so handshakes
// already begun keep the old one. Without a context the stored flag is used when one is made.
void net_set_tls_verify(bool on) {
  g.tls_verify = on;
  std::lock_guard<std::mutex> hold(g.tls_lock);
  tls_apply_verify(on);
}

// True only when a socket was closed; a file does not count. Unread bytes stay in Buffer1 until
// the next successful open resets it.
bool net_close() {
  bool closed = false;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    NetStream& s = g.stream;
    ++s.generation;
    if (s.socket >= 0) {
      // shutdown wakes a reader blocked in a receive; the reader closes what it took.
      platform::tcp_shutdown_both(s.socket);
      if (!s.socket_taken) platform::tcp_close(s.socket);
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
  // A reader waiting for room would otherwise sleep on; woken, it finds the generation changed and
  // leaves.
  g.room_event.set();
  return closed;
}

bool net_shutdown() {
  net_close();
  if (!g.reader.joinable()) return true;
  g.running = false;
  // The reader may be waiting on either event, so both are set after running is cleared.
  g.open_event.set();
  g.room_event.set();
  bool ended = g.reader_ended.wait(kShutdownWaitMs);
  if (ended) {
    g.reader.join();
  } else {
    // A reader that has not ended in time may still use the ring and the TLS context, so neither
    // is freed on this path.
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
  // Blocks the caller until connected or given up, and without the lock. No generation is watched,
  // so a net_close from another thread does not cut it short.
  int fd = net_connect(address, port, nullptr);
  std::lock_guard<RingLock> hold(Buffer1.lock);
  NetStream& s = g.stream;
  if (fd < 0) {
    s.state = NET_ENDED;
    // net_connect returns its failure codes negated, so this turns the result back into a NET_
    // code.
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
  uint32_t address = 0;
  if (!resolve_checked(url, rq, &address)) return false;
  if (first_byte || last_byte)
    NET_LOG(2, "opening %s from byte %" PRIu64, url_for_log(url).c_str(), first_byte);
  else
    NET_LOG(2, "opening %s", url_for_log(url).c_str());
  net_open(address, htons(rq.port), rq.https, rq.text.data(), rq.text.size(), kNetStartBytes, true);
  bool failed = false;
  bool under_way;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    if (g.stream.state == NET_ENDED) {
      // A failed open goes back to idle, so it is reported by the return value and not left behind
      // as an ended stream. True means connected; the answer has not necessarily been read.
      g.stream.state = NET_IDLE;
      failed = true;
    }
    under_way = g.stream.state > NET_ENDED;
  }
  if (failed) NET_LOG(1, "unable to connect to %s:%u", rq.host.c_str(), static_cast<unsigned>(rq.port));
  return under_way;
}

// These bytes are handed out by net_take ahead of the ring. It has to come after the open, because
// opening and closing both clear the prefix.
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
    // Test and target share one lock hold, so the reader cannot store the missing bytes in between
    // and leave the caller without a wake. Only ring bytes count, not the prefix.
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

// May return less than n. 0 with ended false means that more is still to come; ended is set only
// once prefix and ring are empty and the stream is idle or over.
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
      // The prefix goes first and the ring fills the rest: 42 prefix bytes left and n 100 give 42
      // plus up to 58 from the ring.
      uint64_t p = std::min<uint64_t>(prefix_left, n);
      if (p) memcpy(to, s.prefix + s.prefix_consumed, static_cast<size_t>(p));
      s.prefix_consumed += static_cast<uint32_t>(p);
      got = p + ring_read_bytes(&Buffer1, to + p, n - p);
      // Wakes the reader once per full ring, when the threshold is free: for an 8 MiB ring not
      // before 2 MiB, or less if the reader's cap is lower.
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
    // The search needs one unbroken run of memory, so nothing is done when the unread bytes wrap
    // around the ring's end or number 16 or fewer.
    if (unread <= 16 || unread != ring_readable_run(&Buffer1)) return;
    found = flac_find_frame_header(Buffer1.read, static_cast<size_t>(unread), channels);
    // Skips the partial frame before the header, so the decoder starts on a frame boundary.
    // Without a match the read position stays as it is.
    if (found >= 0) ring_advance_read(&Buffer1, static_cast<uint64_t>(found));
  }
  if (found >= 0)
    NET_LOG(2, "seek: first whole FLAC frame found %u bytes in", static_cast<unsigned>(found));
  else
    NET_LOG(1, "seek: no FLAC frame header found in the first %u bytes - leaving it to the decoder",
            static_cast<unsigned>(unread));
}
