/*
 * Wraps a level-triggered epoll descriptor and an eventfd. A tag given to add or change travels in
 * the event's data field and comes back from wait, which copies it out of a buffer reused between
 * calls. When a constructor cannot make its descriptor, the negative value stays and later epoll
 * calls fail with EBADF. Signalling the eventfd makes it readable, which ends a wait watching it,
 * and clearing reads the count back to zero.
 */
#include "platform/ready_wait.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

uint32_t epoll_events(ReadyFor what) {
  switch (what) {
    case ReadyFor::reading: return EPOLLIN;
    case ReadyFor::reading_or_peer_closed: return EPOLLIN | EPOLLRDHUP;
    case ReadyFor::nothing: break;
  }
  return 0;
}

void set_error(int* error_number, int value) {
  if (error_number) *error_number = value;
}

}  // namespace

// The kernel's event records of a wait, kept between waits.
struct ReadyWait::Events {
  std::vector<epoll_event> ready;
};

ReadyWait::ReadyWait() : fd_(epoll_create1(EPOLL_CLOEXEC)), events_(std::make_unique<Events>()) {
  // Kept here because errno may have changed by the time valid() is asked.
  if (fd_ < 0) error_ = errno;
}

ReadyWait::~ReadyWait() {
  if (fd_ >= 0) ::close(fd_);
}

bool ReadyWait::valid(int* error_number) const {
  if (fd_ < 0) set_error(error_number, error_);
  return fd_ >= 0;
}

bool ReadyWait::add(int fd, ReadyFor what, uint64_t tag, int* error_number) {
  epoll_event ev{};
  ev.events = epoll_events(what);
  ev.data.u64 = tag;
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    set_error(error_number, errno);
    return false;
  }
  return true;
}

bool ReadyWait::change(int fd, ReadyFor what, uint64_t tag, int* error_number) {
  epoll_event ev{};
  ev.events = epoll_events(what);
  ev.data.u64 = tag;
  if (epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
    set_error(error_number, errno);
    return false;
  }
  return true;
}

void ReadyWait::remove(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

int ReadyWait::wait(uint64_t* tags, size_t capacity, int timeout_ms, int* error_number) {
  std::vector<epoll_event>& ready = events_->ready;
  // The buffer only grows: after a wait for 256, a wait for 64 keeps 256 records but still passes
  // 64 to the kernel. A capacity of 0 fails with EINVAL.
  if (ready.size() < capacity) ready.resize(capacity);
  const int n = epoll_wait(fd_, ready.data(), static_cast<int>(capacity), timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) {
    set_error(error_number, errno);
    return -1;
  }
  for (int i = 0; i < n; ++i) tags[i] = ready[static_cast<size_t>(i)].data.u64;
  return n;
}

// Without EFD_NONBLOCK, clear() would block when no signal is pending.
ReadyWake::ReadyWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadyWake::~ReadyWake() {
  if (fd_ >= 0) ::close(fd_);
}

void ReadyWake::signal() {
  const uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void ReadyWake::clear() {
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

}  // namespace platform
