/*
 * Wraps anonymous pipes and raw descriptors in calls that report failure by return value. A caller
 * makes the pair with pipe_create, moves bytes with the read and write loops, which carry on after
 * an interrupted call, and releases each end with fd_close.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

bool pipe_create(PipeEnds* ends, int size_bytes, int* error_number) {
  // Done before any descriptor exists, so no write to this pipe can raise the signal.
  ignore_broken_pipe_signal();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (error_number) *error_number = errno;
    return false;
  }
  if (size_bytes > 0) {
    // The size is a wish: an unprivileged process above the system's limit keeps
    // the default, which still works, only with less slack.
    (void)fcntl(fds[1], F_SETPIPE_SZ, size_bytes);
  }
  ends->read_fd = fds[0];
  ends->write_fd = fds[1];
  if (error_number) *error_number = 0;
  return true;
}

int pipe_buffer_size(int fd) { return fcntl(fd, F_GETPIPE_SZ); }

// Bytes that arrived before a failure are already taken from the pipe, so a false result leaves
// the stream mid-record.
bool pipe_read_all(int fd, void* buffer, size_t count) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    ssize_t n = read(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

long pipe_read_some(int fd, void* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = read(fd, buffer, capacity);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

int pipe_wait_readable(int fd, int timeout_ms) {
  // A hang-up is reported by poll without being asked for, so POLLIN alone also wakes the wait
  // when the last writer goes.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
}

bool pipe_write_all(int fd, const void* data, size_t count) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (count > 0) {
    ssize_t n = write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

void fd_close(int* fd) {
  if (fd && *fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

bool fd_is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// The lower bound 3 keeps the duplicate out of the standard input, output and error slots.
int fd_duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

bool fd_redirect_to_null(int fd) {
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return false;
  bool ok = dup2(null_fd, fd) >= 0;
  close(null_fd);
  return ok;
}

std::string error_text(int error_number) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  // The returned string copies the text before buf goes out of scope.
  return text ? text : "unknown error";
}

}  // namespace platform
