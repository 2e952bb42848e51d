/*
 * Sends NOTIFY requests from one detached thread that polls non-blocking sockets and runs every
 * completion callback. gena_notify_start checks the input, builds the request text and gives a Job
 * to Delivery::start, which files it under lock_ as ready or as waiting in its endpoint's lane,
 * and wakes the loop through a socket pair. run turns ready jobs into exchanges, step moves each
 * through connect, send and receive, and finish hands the lane's slot to the next waiting job
 * before it calls done. gena_notify_wait puts a blocking wait on top.
 */
#include "common/gena_notify.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/raw_http.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/net.h"
#include "platform/tcp_socket.h"

namespace {

// A status line and headers are all a NOTIFY answer needs; more is not read.
constexpr size_t kReplyHeadMax = 16384;

struct Job {
  std::string lane;  // "host:port": the callback endpoint its exchanges share
  platform::TcpAddress address;
  std::string request;
  int timeout_ms = 0;
  GenaNotifyDone done;
};

// The phase is not stored but follows from the fields: connecting while connected is false,
// sending while sent is below the request's size, then receiving. run chooses the poll direction
// from the same two tests, so they must stay in step with step.
struct Exchange {
  Job job;
  int fd = -1;
  uint64_t deadline = 0;
  bool connected = false;
  size_t sent = 0;
  std::string received;
};

GenaNotifyResult failure(std::string error) {
  GenaNotifyResult r;
  r.error = std::move(error);
  return r;
}

class Delivery {
 public:
  // Both refusals come before the job is counted or queued, so done is never called for a refused
  // job. A failed launch leaves running_ false, and the next call tries again.
  bool start(Job job, std::string* why) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!running_ && !launch_locked()) {
      if (why) *why = "the event delivery thread could not be started";
      return false;
    }
    if (jobs_ >= kGenaNotifyJobsMax) {
      if (why) *why = "too many events wait for delivery";
      return false;
    }
    ++jobs_;
    // The lane entry is made on first use. With a limit of 16, the 17th job to one endpoint is
    // parked in waiting, and no wake is needed for it: finish makes it ready on the delivery
    // thread itself.
    Lane& lane = lanes_[job.lane];
    if (lane.active < kGenaNotifyPerHostMax) {
      ++lane.active;
      ready_.push_back(std::move(job));
      wake_locked();
    } else {
      lane.waiting.push_back(std::move(job));
    }
    return true;
  }

  size_t jobs() {
    std::lock_guard<std::mutex> hold(lock_);
    return jobs_;
  }

 private:
  struct Lane {
    size_t active = 0;  // exchanges begun (or about to begin) for this endpoint
    std::deque<Job> waiting;
  };

  // Under lock_.
  bool launch_locked() {
    if (!platform::tcp_wake_pair(wake_, nullptr)) return false;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      // Without a thread nobody reads the pair, and the next attempt to launch makes a new one, so
      // both ends are closed here.
      platform::tcp_close(wake_[0]);
      platform::tcp_close(wake_[1]);
      return false;
    }
    running_ = true;
    return true;
  }

  // Under lock_. One byte is enough to wake the loop; a full pipe already will.
  void wake_locked() {
    const char byte = 1;
    [[maybe_unused]] long n = platform::tcp_send(wake_[1], &byte, 1, nullptr);
  }

  void begin(Job job) {
    Exchange x;
    // The clock starts when the exchange begins, so time spent waiting in a lane does not use up
    // the time-out. A negative time-out counts as 0. This must be read before job is moved away
    // below.
    x.deadline = platform::monotonic_ms() + static_cast<uint64_t>(job.timeout_ms < 0 ? 0 : job.timeout_ms);
    x.job = std::move(job);
    int err = 0;
    x.fd = platform::tcp_connect_start(x.job.address, &x.connected, &err);
    if (x.fd < 0) {
      finish(x, failure("could not connect (" + platform::errno_text(err) + ")"));
      return;
    }
    open_.push_back(std::move(x));
  }

  // Ends an exchange: its host's next waiting job is made ready, then done runs.
  void finish(Exchange& x, const GenaNotifyResult& result) {
    platform::tcp_close(x.fd);
    x.fd = -1;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The job leaves the count before done runs, so a caller released by done no longer finds it
      // in jobs().
      --jobs_;
      auto it = lanes_.find(x.job.lane);
      if (it != lanes_.end()) {
        Lane& lane = it->second;
        if (!lane.waiting.empty()) {
          // The slot passes straight on, so active stays as it is: with 16 active and one waiting,
          // the waiting job becomes ready and active is still 16. With none waiting it drops to
          // 15, and at 0 the lane is erased, which keeps the map from growing with every endpoint
          // ever used.
          ready_.push_back(std::move(lane.waiting.front()));
          lane.waiting.pop_front();
        } else if (--lane.active == 0) {
          lanes_.erase(it);
        }
      }
    }
    // done runs after lock_ is released because it may start another NOTIFY, and start takes the
    // same non-recursive mutex.
    GenaNotifyDone done = std::move(x.job.done);
    if (done) done(result);
  }

  // Moves the exchange on after the poll found it ready; true when it ended.
  bool step(Exchange& x, const platform::TcpWait& ready) {
    // A broken socket counts as ready both ways, so the connect check, send or receive below meets
    // the error and ends the exchange instead of polling it again and again.
    const bool out = ready.writable || ready.broken;
    const bool in = ready.readable || ready.broken;
    if (!x.connected) {
      if (!out) return false;
      const int err = platform::tcp_connect_error(x.fd);
      if (err != 0) {
        finish(x, failure("could not connect (" + platform::errno_text(err) + ")"));
        return true;
      }
      x.connected = true;
    }
    if (x.sent < x.job.request.size()) {
      if (!out) return false;
      int err = 0;
      const long n = platform::tcp_send(x.fd, x.job.request.data() + x.sent, x.job.request.size() - x.sent, &err);
      if (n < 0 && (err == EINTR || err == EAGAIN)) return false;
      if (n <= 0) {
        if (n == 0) err = EPIPE;
        finish(x, failure("connected, but sending failed (" + platform::errno_text(err) + ")"));
        return true;
      }
      // A send may take only part of the request: of 1000 bytes it may accept 600, and the next
      // writable round goes on from offset 600. One call to step makes at most one send, so a long
      // request does not hold up the other exchanges.
      x.sent += static_cast<size_t>(n);
      return false;
    }
    if (!in) return false;
    char buf[4096];
    int err = 0;
    const long n = platform::tcp_receive(x.fd, buf, sizeof buf, &err);
    if (n < 0 && (err == EINTR || err == EAGAIN)) return false;
    if (n > 0) {
      x.received.append(buf, static_cast<size_t>(n));
      // The whole buffer is searched because the blank line may be split between two reads. The
      // size is tested after the append, so up to 16384 + 4096 = 20480 bytes can be held when
      // reading stops. A close or a receive error falls through and ends the exchange with what
      // has arrived.
      if (x.received.find("\r\n\r\n") == std::string::npos && x.received.size() <= kReplyHeadMax) return false;
    }
    finish(x, answer_of(x));
    return true;
  }

  // Serves a finished head, an early close and a time-out alike: the parser gets whatever was
  // received, even nothing, and its verdict becomes the result.
  static GenaNotifyResult answer_of(const Exchange& x) {
    RawHttpReply reply = raw_http_parse_reply(x.received, x.job.timeout_ms);
    GenaNotifyResult r;
    r.answered = reply.ok;
    r.status = reply.status;
    r.error = reply.error;
    return r;
  }

  void run() {
    platform::thread_priority_set(platform::ThreadPriority::below_normal, nullptr);
    std::vector<platform::TcpWait> fds;
    for (;;) {
      // Begun here only, so that a run of connects that fail at once loops
      // instead of recursing; done functions and ended exchanges add to ready_.
      for (;;) {
        std::vector<Job> ready;
        {
          std::lock_guard<std::mutex> hold(lock_);
          ready.swap(ready_);
        }
        if (ready.empty()) break;
        for (Job& j : ready) begin(std::move(j));
      }

      platform::TcpWait wake;
      wake.fd = wake_[0];
      wake.want_read = true;
      fds.assign(1, wake);
      uint64_t now = platform::monotonic_ms();
      uint64_t first_deadline = UINT64_MAX;
      for (const Exchange& x : open_) {
        const bool want_out = !x.connected || x.sent < x.job.request.size();
        platform::TcpWait w;
        w.fd = x.fd;
        w.want_write = want_out;
        w.want_read = !want_out;
        fds.push_back(w);
        first_deadline = std::min(first_deadline, x.deadline);
      }
      int wait = -1;
      // With no exchange open the wait stays -1 and only the wake socket ends the poll. Otherwise
      // it lasts until the nearest deadline: 300 ms for a deadline of 5300 at 5000, and 0 once it
      // has passed.
      if (first_deadline != UINT64_MAX) wait = first_deadline > now ? static_cast<int>(first_deadline - now) : 0;
      int poll_error = 0;
      const int r = platform::tcp_poll(fds.data(), fds.size(), wait, &poll_error);
      // A poll that keeps failing would otherwise spin; the deadlines below are still checked
      // after the pause.
      if (r < 0 && poll_error != EINTR) platform::sleep_ms(10);
      if (r > 0 && fds[0].readable) {
        char drain[64];
        // Drained before ready_ is looked at again, so no wake is lost: a job queued before the
        // drain is found in the next round, and one queued later leaves a new byte for the next
        // poll.
        while (platform::tcp_receive(wake_[0], drain, sizeof drain, nullptr) > 0) {
        }
      }
      // Nothing is added to open_ until the next round: fds[i + 1] is open_[i].
      std::vector<Exchange> still;
      still.reserve(open_.size());
      now = platform::monotonic_ms();
      for (size_t i = 0; i < open_.size(); ++i) {
        Exchange& x = open_[i];
        const platform::TcpWait& ready = fds[i + 1];
        // Readiness goes before the deadline, so a reply that is already there when time runs out
        // still counts. step returning true means finish has run, and x must not be kept or
        // finished again.
        if (r > 0 && (ready.readable || ready.writable || ready.broken) && step(x, ready)) continue;
        if (now >= x.deadline) {
          if (!x.connected)
            finish(x, failure("could not connect (" + platform::errno_text(ETIMEDOUT) + ")"));
          else if (x.sent < x.job.request.size())
            finish(x, failure("connected, but sending failed (" + platform::errno_text(ETIMEDOUT) + ")"));
          else
            finish(x, answer_of(x));
          continue;
        }
        still.push_back(std::move(x));
      }
      open_.swap(still);
    }
  }

  std::mutex lock_;  // guards everything below but open_, which only the delivery thread touches
  bool running_ = false;
  int wake_[2] = {-1, -1};
  size_t jobs_ = 0;
  std::vector<Job> ready_;
  std::map<std::string, Lane> lanes_;
  std::vector<Exchange> open_;
};

Delivery& delivery() {
  static Delivery& d = *new Delivery;  // lives as long as the process, like its thread
  return d;
}

// Either character would end the request line or header early: a path of "/cb\r\nX: y" would put a
// header X into the request.
bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

bool gena_notify_start(const std::string& host, int port, const std::string& path,
                       const std::map<std::string, std::string>& headers, const std::string& body, int timeout_ms,
                       GenaNotifyDone done, std::string* why) {
  auto refuse = [why](const char* text) {
    if (why) *why = text;
    return false;
  };
  if (port < 1 || port > 65535) return refuse("the callback port is outside 1..65535");
  Job job;
  if (!platform::tcp_address_parse(host, port, &job.address))
    return refuse("the callback host is not a numeric address");
  if (has_line_break(path)) return refuse("refused: the path contains CR or LF");
  for (const auto& [name, value] : headers)
    if (has_line_break(name) || has_line_break(value)) return refuse("refused: a header contains CR or LF");
  job.lane = host + ":" + std::to_string(port);
  job.request = raw_http_request_text(host, port, "NOTIFY", path, headers, body);
  job.timeout_ms = timeout_ms;
  job.done = std::move(done);
  return delivery().start(std::move(job), why);
}

GenaNotifyResult gena_notify_wait(const std::string& host, int port, const std::string& path,
                                  const std::map<std::string, std::string>& headers, const std::string& body,
                                  int timeout_ms) {
  struct Wait {
    std::mutex lock;  // guards result and ended
    std::condition_variable ended_cv;
    GenaNotifyResult result;
    bool ended = false;
  };
  // Shared with the callback, because this function can return while the delivery thread is still
  // inside notify_all or releasing the lock. A Wait on this stack would be gone by then.
  auto wait = std::make_shared<Wait>();
  std::string why;
  if (!gena_notify_start(
          host, port, path, headers, body, timeout_ms,
          [wait](const GenaNotifyResult& r) {
            std::lock_guard<std::mutex> hold(wait->lock);
            wait->result = r;
            wait->ended = true;
            wait->ended_cv.notify_all();
          },
          &why))
    return failure(why);
  std::unique_lock<std::mutex> hold(wait->lock);
  // The flag covers an exchange that ended before the wait began. Called from a done function,
  // this would block the very thread that has to set it.
  wait->ended_cv.wait(hold, [&] { return wait->ended; });
  return wait->result;
}

size_t gena_notify_jobs() { return delivery().jobs(); }
