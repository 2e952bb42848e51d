/*
 * Follows one folder through an inotify descriptor kept open between waits, so changes made while
 * nobody waits queue up for the next call. wait polls for a first event, then empties the queue
 * until the settle time is over, and tells only that something changed. Each wait begins with
 * open_watch, which sets up a watch that failed or was dropped before.
 */
#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/clock.h"

namespace platform {

namespace {

constexpr uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                 IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

int poll_ms(int fd, uint64_t ms) {
  pollfd p{fd, POLLIN, 0};
  // Capped at one hour, so the value fits poll's int.
  const int timeout = static_cast<int>(std::min<uint64_t>(ms, 3600000));
  int r;
  do {
    r = ::poll(&p, 1, timeout);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

FolderWatch::FolderWatch(std::string folder) : folder_(std::move(folder)) { open_watch(); }

FolderWatch::~FolderWatch() { close_watch(); }

bool FolderWatch::open_watch() {
  if (fd_ >= 0) return true;
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return false;
  // Closing on failure keeps the rule that fd_ >= 0 means the folder is followed.
  if (inotify_add_watch(fd_, folder_.c_str(), kChangeMask | IN_ONLYDIR) < 0) close_watch();
  return fd_ >= 0;
}

void FolderWatch::close_watch() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FolderWatch::Wait FolderWatch::wait(uint64_t timeout_ms, uint64_t settle_ms) {
  if (!open_watch()) {
    sleep_ms(timeout_ms);
    return Wait::unwatched;
  }
  if (poll_ms(fd_, timeout_ms) <= 0) return Wait::timed_out;
  // Reads what came, and what follows within the settle time.
  const uint64_t settle_end = monotonic_ms() + std::min(settle_ms, timeout_ms);
  bool folder_gone = false;
  for (;;) {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    // The descriptor does not block, so the loop ends once the queue is empty.
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) folder_gone = true;
        // Records vary in length: a fixed head, then len bytes of name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    const uint64_t now = monotonic_ms();
    if (now >= settle_end || poll_ms(fd_, settle_end - now) <= 0) break;
  }
  // A folder removed or moved away is followed again under its name.
  if (folder_gone) close_watch();
  return Wait::changed;
}

}  // namespace platform
