#include "common/http_server.h"

#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/low_priority_queue.h"
#include "platform/ready_wait.h"
#include "platform/tcp_socket.h"

namespace httpserver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRecvChunk = 4096;
constexpr int kListenBacklog = 1024;
// Wait tags of the two descriptors that are not connections.
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = 1;

// Set by a worker's stream when a chunked body passed the payload limit;
// turns cpp-httplib's 400 for the failed read into 413.
thread_local bool t_body_overflow = false;

int ms_until(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 3600000 ? 3600000 : static_cast<int>(left);
}

// One wait for a socket to be readable (or broken): the poll's count, -1
// with *error_number set.
int wait_readable(int fd, int timeout_ms, int* error_number, bool* readable) {
  platform::TcpWait wait;
  wait.fd = fd;
  wait.want_read = true;
  const int r = platform::tcp_poll(&wait, 1, timeout_ms, error_number);
  *readable = wait.readable;
  return r;
}

// Closes after an answer while the client may still be sending a body it was
// refused: the write side is shut and what arrives is read and dropped for a
// moment, so the client reads the answer instead of a reset.
void linger_close(int fd) {
  platform::tcp_shutdown_write(fd);
  const auto until = Clock::now() + std::chrono::seconds(2);
  size_t drained = 0;
  char chunk[kRecvChunk];
  while (drained < 8 * 1024 * 1024) {
    int err = 0;
    bool readable = false;
    const int r = wait_readable(fd, ms_until(until), &err, &readable);
    if (r < 0 && err == EINTR) continue;
    if (r <= 0) break;
    const long n = platform::tcp_receive(fd, chunk, sizeof chunk, &err);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

// Reads what arrives within a millisecond; false when nothing did.
bool wait_briefly(int fd, std::string& pending) {
  int err = 0;
  bool readable = false;
  if (wait_readable(fd, 1, &err, &readable) <= 0 || !readable) return false;
  char chunk[kRecvChunk];
  const long n = platform::tcp_receive(fd, chunk, sizeof chunk, &err);
  if (n <= 0) return false;  // the waiting thread sees the close or the error
  pending.append(chunk, static_cast<size_t>(n));
  return true;
}

// Best effort: a client that stops reading misses the answer, never a thread.
void send_now(int fd, const char* text) { (void)platform::tcp_send_nowait(fd, text, strlen(text)); }

bool name_is(const std::string& line, size_t colon, const char* name) {
  return colon == strlen(name) && strncasecmp(line.data(), name, colon) == 0;
}

std::string value_after(const std::string& line, size_t colon) {
  size_t b = colon + 1;
  while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
  size_t e = line.size();
  while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  return line.substr(b, e - b);
}

size_t descriptor_share(size_t wanted) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return wanted;
  return std::min(wanted, std::max<size_t>(16, static_cast<size_t>(r.rlim_cur) / 2));
}

}  // namespace

bool ranges_answerable(const httplib::Ranges& ranges) {
  if (ranges.size() <= 1) return true;
  if (ranges.size() > kRangesMax) return false;
  std::vector<std::pair<ssize_t, ssize_t>> sorted;
  for (const auto& [first, last] : ranges) {
    // A suffix or open range overlaps others on some resources: not worth the guess.
    if (first < 0 || last < 0 || last < first) return false;
    sorted.emplace_back(first, last);
  }
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].first <= sorted[i - 1].second) return false;
  return true;
}

size_t request_head_end(const std::string& buffer) {
  size_t first_lf = buffer.find('\n');
  if (first_lf == std::string::npos) return 0;
  size_t blank = buffer.find("\n\r\n", first_lf);
  return blank == std::string::npos ? 0 : blank + 3;
}

BodyFrame request_body_frame(const std::string& head) {
  BodyFrame frame;
  bool te_seen = false;
  size_t at = head.find('\n');
  if (at == std::string::npos) return frame;
  ++at;
  while (at < head.size()) {
    size_t lf = head.find('\n', at);
    if (lf == std::string::npos) break;
    std::string line = head.substr(at, lf + 1 - at);
    at = lf + 1;
    if (line == "\r\n") break;
    // cpp-httplib skips lines that do not end with CR LF.
    if (line.size() < 2 || line[line.size() - 2] != '\r') continue;
    line.resize(line.size() - 2);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (name_is(line, colon, "Transfer-Encoding")) {
      // Any coding but plain "chunked" leaves the body's end unknown: such a
      // request is refused rather than its body read as the next request.
      if (!te_seen) frame.chunked = strcasecmp(value_after(line, colon).c_str(), "chunked") == 0;
      if (!frame.chunked) frame.valid = false;
      te_seen = true;
    } else if (name_is(line, colon, "Content-Length")) {
      uint64_t length = std::strtoull(value_after(line, colon).c_str(), nullptr, 10);
      if (frame.has_length && length != frame.length) frame.valid = false;
      frame.has_length = true;
      frame.length = length;
    }
  }
  return frame;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path decoded as cpp-httplib decodes it for its routes: "%XX" and
// "%uXXXX" (written as UTF-8); "+" stays.
std::string path_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 5 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
      int v = 0;
      bool ok = true;
      for (size_t k = 2; k < 6 && ok; ++k) {
        const int h = hex_value(s[i + k]);
        ok = h >= 0;
        v = v * 16 + h;
      }
      if (ok) {
        if (v < 0x80) {
          out += static_cast<char>(v);
        } else if (v < 0x800) {
          out += static_cast<char>(0xC0 | (v >> 6));
          out += static_cast<char>(0x80 | (v & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (v >> 12));
          out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (v & 0x3F));
        }
        i += 5;
        continue;
      }
    }
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

bool request_line_route(const std::string& head, std::string& method, std::string& path) {
  const size_t lf = head.find('\n');
  if (lf == std::string::npos) return false;
  const std::string_view line(head.data(), lf);
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  method.assign(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  path = path_decoded(target);
  return true;
}

namespace {

// The first bytes of a body are waited for with the head, so that a client
// that trickles a small body (every SOAP request) holds no worker either.
constexpr size_t kBodyPrefetch = 64 * 1024;

// Whether a chunked body's last chunk ("0", maybe an extension, CR LF) shows
// in the bytes from `from` on (a line of it may begin at the head's end). A
// false find only hands the request on early.
bool last_chunk_seen(const std::string& pending, size_t head_end, size_t from) {
  for (size_t p = pending.find('0', from); p != std::string::npos; p = pending.find('0', p + 1)) {
    if (p != head_end && pending[p - 1] != '\n') continue;
    size_t q = p;
    while (q < pending.size() && pending[q] == '0') ++q;
    if (q < pending.size() && (pending[q] == '\r' || pending[q] == ';')) return true;
  }
  return false;
}

enum class Readiness { more, ready, head_too_large, target_too_long };

// cpp-httplib answers a longer request line with 414 itself, but keeps the
// connection open as for any answer (an HTTP/1.0 client then waits for the
// keep-alive time-out): such requests are answered here and closed.
constexpr size_t kRequestLineMax = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH;

// Asked once the whole head is here (the answer goes out as the connection
// closes: bytes of the request not read yet would reset it).
bool request_line_too_long(const std::string& pending, size_t head_end) {
  const size_t lf = pending.find('\n');
  return lf != std::string::npos && lf < head_end && lf + 1 > kRequestLineMax;
}

// What the waiting thread knows of a request that is coming in, so that each
// receive looks only at the bytes it added.
struct RequestScan {
  size_t scanned = 0;   // bytes searched for the head's end
  size_t head_end = 0;  // 0 until found
  BodyFrame frame;
  size_t body_scanned = 0;  // bytes searched for a last chunk
  bool ready = false;       // found whole once: later looks do not search again
};

Readiness request_readiness_scan(const std::string& pending, RequestScan& scan, size_t head_max, size_t body_max) {
  if (scan.head_end == 0) {
    const size_t p = pending.find("\n\r\n", scan.scanned >= 2 ? scan.scanned - 2 : 0);
    if (p == std::string::npos) {
      scan.scanned = pending.size();
      return pending.size() > head_max ? Readiness::head_too_large : Readiness::more;
    }
    scan.head_end = p + 3;
    if (request_line_too_long(pending, scan.head_end)) return Readiness::target_too_long;
    if (scan.head_end > head_max) return Readiness::head_too_large;
    scan.frame = request_body_frame(pending.substr(0, scan.head_end));
    scan.body_scanned = scan.head_end;
  }
  // Asked again for a head already found (the waiting thread hands on what
  // its read found): the same answer.
  if (request_line_too_long(pending, scan.head_end)) return Readiness::target_too_long;
  if (scan.head_end > head_max) return Readiness::head_too_large;
  const BodyFrame& f = scan.frame;
  if (!f.valid) return Readiness::ready;
  const size_t have = pending.size() - scan.head_end;
  if (f.chunked) {
    if (have >= kBodyPrefetch) return Readiness::ready;
    // A few bytes back: a last-chunk line may straddle two receives.
    const size_t from = std::max(scan.head_end, scan.body_scanned >= 32 ? scan.body_scanned - 32 : 0);
    scan.body_scanned = pending.size();
    return last_chunk_seen(pending, scan.head_end, from) ? Readiness::ready : Readiness::more;
  }
  if (f.has_length && f.length <= body_max)
    return have >= std::min<uint64_t>(f.length, kBodyPrefetch) ? Readiness::ready : Readiness::more;
  return Readiness::ready;
}

Readiness request_readiness(const std::string& pending, RequestScan& scan, size_t head_max, size_t body_max) {
  // The scan starts where the last one ended: a last chunk found then may
  // already lie behind that point (a pipelined request or a trailer after it).
  if (scan.ready) return Readiness::ready;
  const Readiness r = request_readiness_scan(pending, scan, head_max, body_max);
  scan.ready = r == Readiness::ready;
  return r;
}

// One end of a connection as text, looked up once for all its requests.
struct EndAddress {
  bool known = false;
  std::string ip;
  int port = 0;

  // lookup: platform::tcp_peer_endpoint or tcp_local_endpoint.
  template <class Lookup>
  void get(int fd, Lookup lookup, std::string& out_ip, int& out_port) {
    if (!known) {
      platform::TcpAddress addr;
      if (!lookup(fd, &addr)) return;
      platform::tcp_address_text(addr, &ip, &port);
      known = true;
    }
    out_ip = ip;
    out_port = port;
  }
};

struct EndAddresses {
  EndAddress remote, local;
};

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

AnswerWatch::AnswerWatch(int fd) : fd_(fd), progress_ns_(steady_now_ns()) {}

bool AnswerWatch::client_gone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ < 0 || platform::tcp_peer_gone(fd_);
}

void AnswerWatch::take_back() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) platform::tcp_shutdown_both(fd_);
}

AnswerWatch::Clock::time_point AnswerWatch::last_progress() const {
  return Clock::time_point(std::chrono::nanoseconds(progress_ns_.load(std::memory_order_relaxed)));
}

bool AnswerWatch::client_reading() const { return reading_.load(std::memory_order_relaxed); }

// The server's side of a watch.
class AnswerWatchAccess {
 public:
  static void progress(AnswerWatch& w) { w.progress_ns_.store(steady_now_ns(), std::memory_order_relaxed); }
  static void reading(AnswerWatch& w, bool on) { w.reading_.store(on, std::memory_order_relaxed); }
  // Before the connection is closed or handed on: the watch lets go of it.
  static void finish(AnswerWatch& w) {
    std::lock_guard<std::mutex> lock(w.mutex_);
    w.fd_ = -1;
  }
};

struct BoundedServer::Connection {
  int fd = -1;
  std::string pending;  // read from the socket, not yet handled
  RequestScan scan;     // of pending
  size_t served = 0;    // requests answered on it
  uint64_t wait_id = 0;
  bool kept_alive = false;
  EndAddresses ends;
};

struct BoundedServer::Core {
  platform::ReadyWake wake_signal;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  std::atomic<size_t> open{0};
  std::mutex mutex;                   // guards returned
  std::vector<Connection*> returned;  // kept alive, back from the workers

  void wake() { wake_signal.signal(); }
  void close_connection(Connection* c) {
    platform::tcp_close(c->fd);
    delete c;
    open.fetch_sub(1);
  }
};

namespace {

// Passes a chunked body on without its trailer fields: Debian's cpp-httplib
// (0.11) takes nothing but an empty line after the last chunk and answers a
// trailer with 400, while HTTP/1.1 lets a server drop the fields. Framing it
// cannot follow is passed on as it came, for the library to refuse.
class TrailerSkipper {
 public:
  // Consumes all n bytes of in; returns how many went to out (at most n).
  size_t pass(const char* in, size_t n, char* out) {
    size_t w = 0;
    for (size_t i = 0; i < n;) {
      const char c = in[i];
      switch (state_) {
        case State::size_line:
          out[w++] = c;
          ++i;
          if (c == '\n') {
            if (!digits_) {
              state_ = State::as_is;
            } else if (size_ == 0) {
              state_ = State::trailer_start;
            } else {
              state_ = State::data;
            }
            digits_ = 0;
            in_extension_ = false;
          } else if (!in_extension_ && std::isxdigit(static_cast<unsigned char>(c))) {
            if (++digits_ > 15) state_ = State::as_is;
            size_ = size_ * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                           ? c - '0'
                                                           : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
          } else if (c != '\r') {
            in_extension_ = true;
          }
          break;
        case State::data: {
          const size_t take = static_cast<size_t>(std::min<uint64_t>(size_, n - i));
          memcpy(out + w, in + i, take);
          w += take;
          i += take;
          size_ -= take;
          if (size_ == 0) state_ = State::data_end;
          break;
        }
        case State::data_end:
          out[w++] = c;
          ++i;
          if (c == '\n') state_ = State::size_line;
          break;
        case State::trailer_start:
          // The empty line ends the body; any other line is a field to drop.
          state_ = c == '\r' || c == '\n' ? State::as_is : State::trailer_field;
          break;
        case State::trailer_field:
          ++i;
          if (c == '\n') state_ = State::trailer_start;
          break;
        case State::as_is:
          memcpy(out + w, in + i, n - i);
          w += n - i;
          i = n;
          break;
      }
    }
    return w;
  }

 private:
  enum class State { size_line, data, data_end, trailer_start, trailer_field, as_is };
  State state_ = State::size_line;
  uint64_t size_ = 0;
  int digits_ = 0;
  bool in_extension_ = false;
};

// The stream one request is handled on: the bytes the waiting thread already
// read come first, then the socket. Reads stop at the end of the request's
// body as its head frames it, so the next request stays for the next round.
class RequestStream : public httplib::Stream {
 public:
  // chunked_from: where a chunked body begins (its trailer is dropped); 0
  // when the body is not chunked.
  RequestStream(int fd, std::string& pending, EndAddresses& ends, size_t window, size_t chunked_from,
                bool overflow_at_end, time_t read_timeout_ms, time_t write_timeout_ms, Clock::time_point deadline,
                std::chrono::milliseconds answer_limit, AnswerWatch& watch)
      : watch_(watch),
        fd_(fd),
        pending_(pending),
        ends_(ends),
        window_(window),
        chunked_from_(chunked_from),
        overflow_at_end_(overflow_at_end),
        read_timeout_ms_(static_cast<int>(read_timeout_ms)),
        write_timeout_ms_(static_cast<int>(write_timeout_ms)),
        deadline_(deadline),
        answer_limit_(answer_limit) {}

  bool is_readable() const override { return pos_ < pending_.size() || wait(false, read_timeout_ms_); }
  bool is_writable() const override { return wait(true, write_timeout_ms_); }

  void set_write_bounds(std::chrono::milliseconds per_write, std::chrono::milliseconds whole) {
    write_timeout_ms_ = static_cast<int>(std::min<int64_t>(per_write.count(), 3600000));
    answer_limit_ = whole;
    if (answer_started_) answer_deadline_ = answer_start_ + answer_limit_;
  }

  void set_first_read_bound(std::chrono::milliseconds per_write, uint64_t bytes) {
    first_read_ms_ = static_cast<int>(std::clamp<int64_t>(per_write.count(), 1, 3600000));
    first_read_bytes_ = bytes;
    AnswerWatchAccess::reading(watch_, bytes == 0);
    if (bytes > 0) acked_base_ = acknowledged();
  }

  ssize_t read(char* ptr, size_t size) override {
    for (;;) {
      if (pos_ >= window_) {
        if (!overflow_at_end_) return 0;
        t_body_overflow = true;
        return -1;
      }
      if (pos_ == pending_.size()) {
        if (!wait(false, read_timeout_ms_)) return -1;
        char chunk[kRecvChunk];
        int err = 0;
        const long n = platform::tcp_receive(fd_, chunk, sizeof chunk, &err);
        if (n <= 0) return n == 0 ? 0 : -1;
        pending_.append(chunk, static_cast<size_t>(n));
      }
      size_t n = std::min({size, pending_.size() - pos_, window_ - pos_});
      if (chunked_from_ == 0 || pos_ < chunked_from_) {
        if (chunked_from_ != 0) n = std::min(n, chunked_from_ - pos_);  // the head as it is
        memcpy(ptr, pending_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
      }
      const size_t out = trailer_skipper_.pass(pending_.data() + pos_, n, ptr);
      pos_ += n;
      if (out > 0) return static_cast<ssize_t>(out);
    }
  }

  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
    if (!answer_started_) {
      answer_started_ = true;
      answer_start_ = Clock::now();
      answer_deadline_ = answer_start_ + answer_limit_;
      // The library writes an answer's head on its own, then the body: held
      // back, the head leaves with the body's first bytes in one segment,
      // which halves the packets and the client's wake-ups of a small
      // answer. Not before the request is read whole (an interim "100
      // Continue" goes out at once), nor for a chunked answer, whose next
      // bytes may wait for events.
      if (pos_ >= window_ && !chunked_head(ptr, size)) {
        held_.assign(ptr, size);
        return static_cast<ssize_t>(size);
      }
    }
    platform::TcpPart parts[2];
    size_t count = 0;
    if (!held_.empty()) parts[count++] = platform::TcpPart{held_.data(), held_.size()};
    parts[count++] = platform::TcpPart{ptr, size};
    const bool sent = send_parts(parts, count);
    held_.clear();
    return sent ? static_cast<ssize_t>(size) : -1;
  }

  // Sends a head still held back (an answer without body); false when that fails.
  bool flush() {
    if (held_.empty()) return true;
    platform::TcpPart part{held_.data(), held_.size()};
    const bool sent = send_parts(&part, 1);
    held_.clear();
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ends_.remote.get(fd_, platform::tcp_peer_endpoint, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ends_.local.get(fd_, platform::tcp_local_endpoint, ip, port);
  }
  socket_t socket() const override { return fd_; }

  size_t consumed() const { return pos_; }

 private:
  // Until the socket can be read (or written) or is broken.
  bool wait(bool for_writing, int timeout_ms) const {
    for (;;) {
      // The request's deadline bounds reading it; an answer (a long media
      // file too) may take as long as the client keeps reading it.
      int left = for_writing ? timeout_ms : std::min(timeout_ms, ms_until(deadline_));
      // A client that reads too slowly loses its answer, not a worker.
      if (for_writing && answer_started_ && answer_limit_.count() > 0) left = std::min(left, ms_until(answer_deadline_));
      // One that has not read the first bytes yet waits less for each write.
      if (for_writing && first_read_bytes_ > 0 && !watch_.client_reading()) left = std::min(left, first_read_ms_);
      platform::TcpWait wait;
      wait.fd = fd_;
      wait.want_read = !for_writing;
      wait.want_write = for_writing;
      int err = 0;
      const int r = platform::tcp_poll(&wait, 1, left, &err);
      if (r < 0 && err == EINTR) continue;
      return r > 0 && (wait.readable || wait.writable || wait.broken);
    }
  }

  static bool chunked_head(const char* ptr, size_t size) {
    static constexpr std::string_view kField = "\r\nTransfer-Encoding: chunked\r\n";
    const std::string_view head(ptr, size);
    return std::search(head.begin(), head.end(), kField.begin(), kField.end(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != head.end();
  }

  // Writes every part whole, waiting for the socket as the write time-out allows.
  bool send_parts(platform::TcpPart* parts, size_t count) {
    while (count > 0) {
      int err = 0;
      const long n = platform::tcp_send_parts(fd_, parts, count, &err);
      if (n < 0) {
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return false;
        if (err != EINTR && !wait(true, write_timeout_ms_)) return false;
        continue;
      }
      if (n > 0) taken();
      auto left = static_cast<size_t>(n);
      while (count > 0 && left >= parts->size) {
        left -= parts->size;
        ++parts;
        --count;
      }
      if (count > 0) {
        parts->data = static_cast<const char*>(parts->data) + left;
        parts->size -= left;
      }
    }
    return true;
  }

  // The socket took bytes of the answer.
  void taken() {
    AnswerWatchAccess::progress(watch_);
    if (first_read_bytes_ > 0 && !watch_.client_reading() && acknowledged() - acked_base_ >= first_read_bytes_)
      AnswerWatchAccess::reading(watch_, true);
  }

  uint64_t acknowledged() const {
    unsigned long long acked = 0;
    return platform::tcp_bytes_acknowledged(fd_, &acked) ? acked : 0;
  }

  AnswerWatch& watch_;
  int first_read_ms_ = 0;
  uint64_t first_read_bytes_ = 0;  // 0: no first-read bound
  uint64_t acked_base_ = 0;        // acknowledged before this answer (earlier answers of the connection)
  int fd_;
  std::string& pending_;
  EndAddresses& ends_;
  size_t pos_ = 0;
  const size_t window_;
  const size_t chunked_from_;
  TrailerSkipper trailer_skipper_;
  const bool overflow_at_end_;
  const int read_timeout_ms_;
  int write_timeout_ms_;
  const Clock::time_point deadline_;
  std::chrono::milliseconds answer_limit_;  // 0: no bound of the whole answer
  bool answer_started_ = false;             // its first byte went out
  Clock::time_point answer_start_{};
  Clock::time_point answer_deadline_{};
  std::string held_;  // an answer's head waiting for its body
};

// The stream, the watch and the completion hooks of the request this worker serves now.
thread_local RequestStream* t_stream = nullptr;
thread_local std::shared_ptr<AnswerWatch>* t_watch = nullptr;
thread_local std::vector<std::function<void()>>* t_after_answer = nullptr;

}  // namespace

std::shared_ptr<AnswerWatch> current_answer() { return t_watch ? *t_watch : nullptr; }

bool client_gone() { return t_watch && (*t_watch)->client_gone(); }

void answer_first_read_bound(std::chrono::milliseconds per_write, uint64_t bytes) {
  if (t_stream) t_stream->set_first_read_bound(per_write, bytes);
}

void answer_write_bounds(std::chrono::milliseconds per_write, std::chrono::milliseconds whole) {
  if (t_stream) t_stream->set_write_bounds(per_write, whole);
}

void after_answer(std::function<void()> done) {
  if (!done) return;
  if (t_after_answer)
    t_after_answer->push_back(std::move(done));
  else
    done();
}

BoundedServer::BoundedServer() : core_(std::make_shared<Core>()) {
  // httplib::Server starts with its own thread pool as the factory; ours is
  // the default here (bounded queue, growth on demand).
  new_task_queue = [] { return new LowPriorityQueue(); };
  httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&, httplib::Response& res) {
    if (t_body_overflow) res.status = 413;
    return httplib::Server::HandlerResponse::Unhandled;
  };
  set_error_handler(std::move(on_error));
}

BoundedServer::~BoundedServer() {
  stop();
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) platform::tcp_close(sock);
}

void BoundedServer::set_limits(const ServerLimits& limits) { limits_ = limits; }

bool BoundedServer::is_running() const { return core_->running.load(); }

size_t BoundedServer::open_connections() const { return core_->open.load(); }

void BoundedServer::stop() {
  core_->stopping.store(true);
  core_->wake();
}

bool BoundedServer::listen(const std::string& host, int port) {
  return bind_to_port(host, port) && listen_after_bind();
}

bool BoundedServer::listen_after_bind() {
  const int lfd = svr_sock_.load();
  if (lfd == INVALID_SOCKET || core_->wake_signal.fd() < 0) return false;
  // The library listens with a backlog of 5; connections are taken at once here.
  platform::tcp_backlog_set(lfd, kListenBacklog);
  platform::tcp_nonblocking_set(lfd, true);
  auto ready = std::make_unique<platform::ReadyWait>();
  if (!ready->valid()) return false;
  if (!ready->add(lfd, platform::ReadyFor::reading, kListenTag) ||
      !ready->add(core_->wake_signal.fd(), platform::ReadyFor::reading, kWakeTag))
    return false;
  core_->running.store(true);
  const size_t connections_max = descriptor_share(limits_.connections_max);
  // Out of descriptors with none to free: accepting pauses a moment instead
  // of spinning on a listening socket that stays readable.
  Clock::time_point accept_paused_until{};
  bool accept_paused = false;
  std::unique_ptr<httplib::TaskQueue> pool(new_task_queue ? new_task_queue() : new LowPriorityQueue());
  std::vector<std::unique_ptr<LowPriorityQueue>> lane_pools;
  for (const WorkerLane& lane : limits_.lanes) lane_pools.push_back(std::make_unique<LowPriorityQueue>(lane.sizes));
  Core& core = *core_;

  struct Wait {
    Clock::time_point deadline;
    uint64_t id;
    Connection* c;
    bool operator>(const Wait& o) const { return deadline > o.deadline; }
  };
  std::priority_queue<Wait, std::vector<Wait>, std::greater<Wait>> deadlines;
  std::unordered_set<Connection*> waiting;
  uint64_t next_wait_id = 1;

  auto forget = [&](Connection* c) {
    ready->remove(c->fd);
    waiting.erase(c);
  };
  auto drop = [&](Connection* c) {
    forget(c);
    core.close_connection(c);
  };
  auto dispatch = [&](Connection* c) {
    forget(c);
    const int lane = lane_of(c->pending);
    if (lane < 0) {
      pool->enqueue([this, c] { serve_connection(c, -1); });
    } else if (!lane_pools[static_cast<size_t>(lane)]->try_enqueue([this, c, lane] { serve_connection(c, lane); })) {
      // Every worker of the lane busy and its queue full: the client asks
      // again later; the other lanes and the task queue go on.
      send_now(c->fd,
               "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      core.close_connection(c);
    }
  };
  // Takes a connection into the wait for its next head, or on to a worker
  // when the head is already here.
  auto begin_wait = [&](Connection* c) {
    const Readiness r = request_readiness(c->pending, c->scan, limits_.head_max, payload_max_length_);
    if (r == Readiness::ready) {
      dispatch(c);
      return;
    }
    if (r == Readiness::head_too_large) {
      send_now(c->fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      drop(c);
      return;
    }
    if (r == Readiness::target_too_long) {
      send_now(c->fd, "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      drop(c);
      return;
    }
    if (waiting.insert(c).second) {
      if (!ready->add(c->fd, platform::ReadyFor::reading_or_peer_closed, reinterpret_cast<uintptr_t>(c))) {
        waiting.erase(c);
        core.close_connection(c);
        return;
      }
    }
    c->wait_id = next_wait_id++;
    const auto span = c->kept_alive ? std::chrono::milliseconds(keep_alive_timeout_sec_ * 1000) : limits_.head_deadline;
    deadlines.push({Clock::now() + span, c->wait_id, c});
  };
  auto live = [&](const Wait& w) { return waiting.count(w.c) > 0 && w.c->wait_id == w.id; };
  // The connection that has waited longest for its head, if any.
  auto oldest_waiting = [&]() -> Connection* {
    while (!deadlines.empty() && !live(deadlines.top())) deadlines.pop();
    return deadlines.empty() ? nullptr : deadlines.top().c;
  };
  auto accept_all = [&] {
    for (;;) {
      platform::TcpAddress peer;
      int err = 0;
      const int fd = platform::tcp_accept_nonblocking(lfd, &peer, &err);
      if (fd < 0) {
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          if (Connection* old = oldest_waiting()) {
            deadlines.pop();
            drop(old);
            continue;
          }
          ready->change(lfd, platform::ReadyFor::nothing, kListenTag);
          accept_paused = true;
          accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
        }
        return;
      }
      EndAddresses ends;
      if (limits_.peer_allowed) {
        platform::tcp_address_text(peer, &ends.remote.ip, &ends.remote.port);
        ends.remote.known = true;
        if (!limits_.peer_allowed(ends.remote.ip)) {
          platform::tcp_close(fd);
          continue;
        }
      }
      if (core.open.load() >= connections_max) {
        Connection* old = oldest_waiting();
        if (!old) {
          platform::tcp_close(fd);
          continue;
        }
        deadlines.pop();
        drop(old);
      }
      platform::tcp_nodelay_set(fd);
      core.open.fetch_add(1);
      auto* c = new Connection;
      c->fd = fd;
      c->ends = std::move(ends);
      begin_wait(c);
    }
  };
  auto read_head = [&](Connection* c) {
    char chunk[kRecvChunk];
    for (;;) {
      int err = 0;
      const long n = platform::tcp_receive(c->fd, chunk, sizeof chunk, &err);
      if (n == 0 || (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) {
        drop(c);
        return;
      }
      if (n < 0) {
        if (err == EINTR) continue;
        return;  // all read; wait for more
      }
      c->pending.append(chunk, static_cast<size_t>(n));
      if (request_readiness(c->pending, c->scan, limits_.head_max, payload_max_length_) != Readiness::more) {
        begin_wait(c);  // hands it on, or answers 431 or 414
        return;
      }
    }
  };

  std::vector<uint64_t> ready_tags(256);
  while (!core.stopping.load()) {
    Connection* first = oldest_waiting();
    int timeout = first ? ms_until(deadlines.top().deadline) : -1;
    if (accept_paused) {
      if (Clock::now() >= accept_paused_until) {
        ready->change(lfd, platform::ReadyFor::reading, kListenTag);
        accept_paused = false;
      } else {
        const int pause_left = ms_until(accept_paused_until);
        timeout = timeout < 0 ? pause_left : std::min(timeout, pause_left);
      }
    }
    int wait_error = 0;
    const int n = ready->wait(ready_tags.data(), ready_tags.size(), timeout, &wait_error);
    if (n < 0 && wait_error != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = ready_tags[static_cast<size_t>(i)];
      if (tag == kListenTag) {
        accept_all();
      } else if (tag == kWakeTag) {
        core.wake_signal.clear();
        std::vector<Connection*> back;
        {
          std::lock_guard<std::mutex> lock(core.mutex);
          back.swap(core.returned);
        }
        for (Connection* c : back) begin_wait(c);
      } else {
        auto* c = reinterpret_cast<Connection*>(static_cast<uintptr_t>(tag));
        if (waiting.count(c)) read_head(c);
      }
    }
    const auto now = Clock::now();
    while (Connection* c = oldest_waiting()) {
      if (deadlines.top().deadline > now) break;
      deadlines.pop();
      // A request begun and not all here in time is told so; an idle one just closed.
      if (!c->pending.empty())
        send_now(c->fd, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      drop(c);
    }
  }

  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) platform::tcp_close(sock);
  for (Connection* c : std::vector<Connection*>(waiting.begin(), waiting.end())) drop(c);
  pool->shutdown();  // the requests in progress finish and hand their connections back
  for (auto& lane_pool : lane_pools) lane_pool->shutdown();
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    for (Connection* c : core.returned) core.close_connection(c);
    core.returned.clear();
  }
  ready.reset();
  core.running.store(false);
  return true;
}

int BoundedServer::lane_of(const std::string& pending) const {
  if (limits_.lanes.empty()) return -1;
  std::string method, path;
  if (!request_line_route(pending, method, path)) return -1;
  for (size_t i = 0; i < limits_.lanes.size(); ++i)
    if (limits_.lanes[i].takes && limits_.lanes[i].takes(method, path)) return static_cast<int>(i);
  return -1;
}

void BoundedServer::serve_connection(Connection* c, int lane) {
  Core& core = *core_;
  for (;;) {
    const size_t head_end = request_head_end(c->pending);
    const BodyFrame frame = request_body_frame(c->pending.substr(0, head_end));
    const size_t body_max = payload_max_length_;
    const bool over_length = frame.has_length && !frame.chunked && frame.length > body_max;
    size_t window = head_end;
    if (frame.chunked) {
      window = body_max > SIZE_MAX - head_end ? SIZE_MAX : head_end + body_max;
    } else if (frame.has_length && !over_length) {
      window = head_end + static_cast<size_t>(frame.length);
    }
    // A chunked body's end is found only by reading it, and the library's
    // reader may take bytes past it: such a connection ends with its answer,
    // which says so.
    const bool last = c->served + 1 >= keep_alive_max_count_ || core.stopping.load() || frame.chunked;
    bool closed = false;
    bool ok = false;
    t_body_overflow = false;
    auto watch = std::make_shared<AnswerWatch>(c->fd);
    RequestStream strm(c->fd, c->pending, c->ends, window, frame.chunked ? head_end : 0, frame.chunked,
                       read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000,
                       write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000, Clock::now() + limits_.request_deadline,
                       limits_.answer_deadline, *watch);
    if (!frame.valid) {
      strm.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      strm.flush();
    } else {
      std::vector<std::function<void()>> done;
      t_stream = &strm;
      t_watch = &watch;
      t_after_answer = &done;
      try {
        ok = process_request(strm, last, closed, [](httplib::Request& req) {
          if (!ranges_answerable(req.ranges)) req.ranges.clear();
        });
      } catch (...) {
        ok = false;
      }
      // The answer is written whole before its completion hooks run.
      if (!strm.flush()) ok = false;
      t_stream = nullptr;
      t_watch = nullptr;
      t_after_answer = nullptr;
      for (auto& d : done) d();
    }
    // Whoever still holds the watch no longer reaches the connection, which
    // is closed or handed on below.
    AnswerWatchAccess::finish(*watch);
    ++c->served;
    const bool t_overflowed = t_body_overflow;
    const bool keep =
        ok && !closed && !last && !frame.chunked && !over_length && !t_overflowed && strm.consumed() == window;
    t_body_overflow = false;
    if (!keep) {
      if (ok && (over_length || t_overflowed || (!frame.chunked && strm.consumed() < window))) linger_close(c->fd);
      core.close_connection(c);
      return;
    }
    c->pending.erase(0, window);
    c->scan = RequestScan{};
    c->kept_alive = true;
    // A next request already here (pipelined), or sent at once, is served
    // on without the round trip through the waiting thread (the wait is kept
    // very short), unless it runs in another lane.
    const bool next_here =
        request_readiness(c->pending, c->scan, limits_.head_max, payload_max_length_) == Readiness::ready ||
        (wait_briefly(c->fd, c->pending) &&
         request_readiness(c->pending, c->scan, limits_.head_max, payload_max_length_) == Readiness::ready);
    if (next_here && lane_of(c->pending) == lane) continue;
    {
      std::lock_guard<std::mutex> lock(core.mutex);
      c->pending.shrink_to_fit();
      core.returned.push_back(c);
    }
    core.wake();
    return;
  }
}

}  // namespace httpserver
