#pragma once
// A wait for readiness over many descriptors at once (sockets, a listener, a
// wake-up), for a server thread that watches every connection waiting for
// its next request: each descriptor is added once with a tag, and a wait
// gives the tags of those ready, however many are watched. A ReadyWake is a
// descriptor another thread makes ready to end such a wait.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// What a watched descriptor is ready for. An error or a hang-up is always
// reported, even for `nothing` (a listener paused for a moment).
enum class ReadyFor {
  nothing,
  reading,
  reading_or_peer_closed,  // also when the peer shut its sending side
};

// Used from one thread (the one that waits); only the descriptors' own
// readiness comes from elsewhere.
class ReadyWait {
 public:
  ReadyWait();
  ~ReadyWait();
  ReadyWait(const ReadyWait&) = delete;
  ReadyWait& operator=(const ReadyWait&) = delete;

  // False with *error_number set when the wait could not be made; every call
  // below then fails.
  bool valid(int* error_number = nullptr) const;

  // Watches fd; a wait gives `tag` while it is ready. False with
  // *error_number set when it cannot be watched (EEXIST when it already is).
  bool add(int fd, ReadyFor what, uint64_t tag, int* error_number = nullptr);
  // Changes what a watched fd is waited for and its tag.
  bool change(int fd, ReadyFor what, uint64_t tag, int* error_number = nullptr);
  // Stops watching fd (closing it does too).
  void remove(int fd);

  // Waits until a watched descriptor is ready or timeout_ms passed (-1: no
  // limit) and writes the tags of at most `capacity` ready ones: their number,
  // 0 on time-out, -1 with *error_number set (EINTR when a signal came). A
  // descriptor still ready is given again by the next wait.
  int wait(uint64_t* tags, size_t capacity, int timeout_ms, int* error_number = nullptr);

 private:
  struct Events;
  int fd_ = -1;
  int error_ = 0;
  std::unique_ptr<Events> events_;
};

// A descriptor that reads as ready once signalled, until it is cleared; to be
// watched by a ReadyWait (or a poll). signal() may be called from any thread,
// also before the wait begins: the wait then ends at once.
class ReadyWake {
 public:
  ReadyWake();
  ~ReadyWake();
  ReadyWake(const ReadyWake&) = delete;
  ReadyWake& operator=(const ReadyWake&) = delete;

  // The descriptor to watch; -1 when it could not be made.
  int fd() const { return fd_; }
  void signal();
  // Ready no more until the next signal (signals since the last clear count once).
  void clear();

 private:
  int fd_ = -1;
};

}  // namespace platform
