#pragma once
// An HTTP server that slow or idle clients cannot lock out: cpp-httplib's
// request handling (routes, ranges, answers) on a connection core of our own.
//
// Debian's cpp-httplib (0.11) hands every accepted connection to a worker,
// which then waits on it with a time-out per read only: a few hundred idle or
// trickling connections hold every worker and fill an unbounded queue. Here
// one thread accepts and waits for request heads with epoll; a connection
// reaches a worker only once its whole head (and the start of its body) has
// arrived, and that has a deadline. Kept-alive connections go back to that thread between
// requests. Bodies are bounded however they are sent, and multi-range
// requests cannot draw more than the resource. Routes whose requests hold a
// worker for long can run on worker lanes of their own (WorkerLane), and a
// handler can tell whether its client is still there (AnswerWatch): cpp-httplib
// tells a handler neither.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <string_view>
#include <vector>

#include <httplib.h>

#include "common/low_priority_queue.h"

namespace httpserver {

// Requests that hold their worker for long (media streams, long polls,
// forwarded requests) run on workers of their own, chosen by route as the
// request head arrives, so that they never take the workers that control and
// browsing need. A request no lane takes runs on the server's task queue.
struct WorkerLane {
  // Whether the request runs here: its method and its path (percent-decoded
  // as the routes see it, without the query).
  std::function<bool(std::string_view method, std::string_view path)> takes;
  // The lane's own pool. A request that finds every worker busy and
  // queue_limit requests already waiting is answered 503 at once.
  PoolSizes sizes;
};

struct ServerLimits {
  // A request head (and the first 64 KiB of its body) must be here this long
  // after the connection opened or the previous answer went out; otherwise
  // the connection is closed.
  std::chrono::milliseconds head_deadline{5000};
  // Largest request head; a longer one gets 431 and the connection is closed.
  size_t head_max = 16384;
  // Most connections open at once; a new one beyond this pushes out the
  // connection that has waited longest for its head, or is closed at once
  // when every connection is busy with a request. Never more than half the
  // process's descriptor limit.
  size_t connections_max = 1024;
  // Whole request (head and body) on a worker: its reads fail after this.
  // Writing the answer has only the per-write time-out.
  std::chrono::milliseconds request_deadline{15000};
  // Peers this returns false for (numeric address text) are closed at accept,
  // before a byte is read. Empty: every peer is served.
  std::function<bool(const std::string& peer)> peer_allowed;
  // The whole answer must be written this long after its first byte went out,
  // or the connection is closed; zero: only the per-write time-out
  // (set_write_timeout) bounds it. A handler whose answer may rightly take
  // long (a media stream) sets its own bounds with answer_write_bounds.
  std::chrono::milliseconds answer_deadline{0};
  // Worker lanes, tried in order.
  std::vector<WorkerLane> lanes;
};

// What a handler may watch of its client from any thread while the request
// lasts (a long poll, a forwarded request, a registry of streams). Once the
// request is over it reports the client gone and does nothing else.
class AnswerWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AnswerWatch(int fd);

  // The client closed or reset its connection (bytes it sent and nothing
  // read yet, such as a next request, do not count).
  bool client_gone() const;
  // Ends the answer from outside: its writes fail at once and the connection
  // closes when the handler returns.
  void take_back();
  // When the socket last took bytes of the answer (its creation before any).
  Clock::time_point last_progress() const;
  // Whether the client has read the first bytes of the answer, as set by
  // answer_first_read_bound; true when no such bound was set.
  bool client_reading() const;

 private:
  friend class AnswerWatchAccess;
  mutable std::mutex mutex_;  // guards fd_ against its close
  int fd_;
  std::atomic<int64_t> progress_ns_;
  std::atomic<bool> reading_{true};
};

// From a handler of a BoundedServer: the watch of the request being served
// on this thread; null elsewhere.
std::shared_ptr<AnswerWatch> current_answer();
// From a handler: whether its client has gone (false elsewhere).
bool client_gone();

// From a handler: until the client's end has acknowledged `bytes` of the
// answer (more than an idle socket's receive buffer holds, so its program has
// read them), one write may wait only `per_write`; after that the bounds of
// answer_write_bounds apply. A client that asks and never reads loses its
// answer soon, one that read and paused keeps it.
void answer_first_read_bound(std::chrono::milliseconds per_write, uint64_t bytes);

// From a handler of a BoundedServer: the write bounds of the answer being
// made on this thread. per_write: how long one write may wait for the client
// to take bytes; whole: the bound of the whole answer from its first byte
// (zero: none). Elsewhere it does nothing.
void answer_write_bounds(std::chrono::milliseconds per_write, std::chrono::milliseconds whole);

// From a handler of a BoundedServer: runs done on this thread once the answer
// has been written, or given up on. Elsewhere done runs at once.
void after_answer(std::function<void()> done);

// Most ranges of a request answered as such; more, or overlapping ones, get
// the whole body.
constexpr size_t kRangesMax = 16;

// Whether a request's ranges (as cpp-httplib parses them: -1 for a missing
// end) are answered part by part: one range always; 2 to kRangesMax ranges
// when each has both ends and no two overlap.
bool ranges_answerable(const httplib::Ranges& ranges);

// Where a buffered request head ends (the byte after its blank line), or 0
// when the buffer holds no whole head yet. A request line alone before the
// blank line counts; lines end with LF, the blank line is CR LF.
size_t request_head_end(const std::string& buffer);

// The method and the path of a buffered request head's first line, the path
// percent-decoded as the routes see it and without its query; false when the
// line is not whole or has no three parts.
bool request_line_route(const std::string& head, std::string& method, std::string& path);

// How the body after a head is framed, as cpp-httplib reads it.
struct BodyFrame {
  bool valid = true;        // false: contradicting Content-Length headers, or a
                            // Transfer-Encoding other than plain "chunked"
  bool chunked = false;     // first Transfer-Encoding is "chunked" (any case)
  bool has_length = false;  // a Content-Length header (ignored when chunked)
  uint64_t length = 0;
};
BodyFrame request_body_frame(const std::string& head);

class BoundedServer : public httplib::Server {
 public:
  BoundedServer();
  ~BoundedServer() override;

  void set_limits(const ServerLimits& limits);

  // Serves on the socket that bind_to_port / bind_to_any_port opened until
  // stop(); false when nothing is bound or the wait cannot be set up.
  bool listen_after_bind();
  bool listen(const std::string& host, int port);
  // Ends listen_after_bind: closes the waiting connections, lets the
  // requests in progress finish. Safe from any thread, before or after.
  void stop();
  bool is_running() const;

  // Connections open now (waiting and on workers), for tests and diagnostics.
  size_t open_connections() const;

 private:
  struct Connection;
  struct Core;
  void serve_connection(Connection* c, int lane);
  // The lane a buffered request head runs in, -1 for the task queue.
  int lane_of(const std::string& pending) const;

  ServerLimits limits_;
  std::shared_ptr<Core> core_;
};

}  // namespace httpserver
