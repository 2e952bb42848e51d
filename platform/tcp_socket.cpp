/*
 * Wraps the Linux socket calls as free functions on plain descriptors; the only state kept between
 * calls is a per-thread list for tcp_poll. Addresses travel as raw sockaddr bytes with a length,
 * where 0 means no address. Where a function takes error_number, it may be null and is written
 * only on failure. A connection is made either with tcp_connect_start, a wait for writability and
 * tcp_connect_error, or with tcp_socket_open and tcp_connect_within, which keeps a deadline.
 * Returned sockets belong to the caller, who ends them with tcp_close.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_acked, TCP_NODELAY
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clock.h"

namespace platform {

// accept4, getpeername and getsockname write into bytes with room for a whole sockaddr_storage, so
// a smaller array would be overrun.
static_assert(sizeof(TcpAddress::bytes) >= sizeof(sockaddr_storage), "TcpAddress holds any socket address");

namespace {

void set_error(int* error_number, int value) {
  if (error_number) *error_number = value;
}

}  // namespace

// Takes numeric addresses only and looks up no names. IPv4 is tried first, then IPv6 with or
// without brackets, so [::1] and ::1 give the same address. A bad port leaves out untouched; bad
// text leaves it reset, with length 0.
bool tcp_address_parse(const std::string& host, int port, TcpAddress* out) {
  if (port < 1 || port > 65535) return false;
  *out = TcpAddress{};
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(out->bytes, &v4, sizeof v4);
    out->length = sizeof v4;
    return true;
  }
  std::string text = host;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(out->bytes, &v6, sizeof v6);
    out->length = sizeof v6;
    return true;
  }
  return false;
}

// Both arguments must already be in network byte order: they are stored as given, while
// tcp_address_parse converts its port.
TcpAddress tcp_address_ipv4(uint32_t address, uint16_t port) {
  TcpAddress out;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = address;
  v4.sin_port = port;
  std::memcpy(out.bytes, &v4, sizeof v4);
  out.length = sizeof v4;
  return out;
}

bool tcp_address_text(const TcpAddress& address, std::string* host, int* port) {
  if (address.length == 0) return false;
  char name[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  // The numeric flags avoid a name lookup and make service a decimal number that atoi can read.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(address.bytes), static_cast<socklen_t>(address.length), name,
                  sizeof name, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  *host = name;
  *port = std::atoi(service);
  return true;
}

int tcp_listen(int port, int backlog, int* error_number) {
  if (port <= 0 || port > 65535) {
    set_error(error_number, EINVAL);
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_error(error_number, errno);
    return -1;
  }
  int yes = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    set_error(error_number, err);
    errno = err;
    return -1;
  }
  return fd;
}

bool tcp_listener_options_set(int fd, int* error_number) {
  const int yes = 1;
  const int no = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &no, sizeof no) != 0) {
    set_error(error_number, errno);
    return false;
  }
  return true;
}

bool tcp_backlog_set(int fd, int backlog, int* error_number) {
  if (::listen(fd, backlog) != 0) {
    set_error(error_number, errno);
    return false;
  }
  return true;
}

int tcp_accept_nonblocking(int listener, TcpAddress* peer, int* error_number) {
  *peer = TcpAddress{};
  socklen_t len = sizeof(sockaddr_storage);
  const int c = accept4(listener, reinterpret_cast<sockaddr*>(peer->bytes), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) {
    set_error(error_number, errno);
    return -1;
  }
  peer->length = len;
  return c;
}

// The accepted socket starts in blocking mode, because Linux does not pass on the listener's
// O_NONBLOCK. The peer text has no port and is empty for a family other than IPv4 and IPv6.
int tcp_accept(int listener, std::string* peer_address, int* error_number) {
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  const int c = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
  if (c < 0) {
    set_error(error_number, errno);
    return -1;
  }
  if (peer_address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    else if (from.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
    *peer_address = text;
  }
  return c;
}

// An IPv6 socket and a failed lookup both give an empty string.
std::string tcp_local_address(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

namespace {

// On failure out keeps length 0, which tcp_address_text refuses.
bool endpoint(int fd, TcpAddress* out, int (*lookup)(int, sockaddr*, socklen_t*)) {
  *out = TcpAddress{};
  socklen_t len = sizeof(sockaddr_storage);
  if (lookup(fd, reinterpret_cast<sockaddr*>(out->bytes), &len) != 0) return false;
  out->length = len;
  return true;
}

}  // namespace

bool tcp_peer_endpoint(int fd, TcpAddress* out) { return endpoint(fd, out, ::getpeername); }
bool tcp_local_endpoint(int fd, TcpAddress* out) { return endpoint(fd, out, ::getsockname); }

// Three outcomes: -1 with the error, a socket already connected, or a socket still connecting. In
// the last case wait until it is writable, then ask tcp_connect_error whether the connection was
// made.
int tcp_connect_start(const TcpAddress& address, bool* connected, int* error_number) {
  *connected = false;
  if (address.length == 0) {
    set_error(error_number, EINVAL);
    return -1;
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes);
  const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_error(error_number, errno);
    return -1;
  }
  if (connect(fd, sa, static_cast<socklen_t>(address.length)) == 0) {
    *connected = true;
    return fd;
  }
  if (errno == EINPROGRESS) return fd;
  const int err = errno;
  ::close(fd);
  set_error(error_number, err);
  return -1;
}

// Reading SO_ERROR also clears it, so a second call can answer 0 after a failure; keep the first
// answer.
int tcp_connect_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int tcp_socket_open(const TcpAddress& address, int* error_number) {
  if (address.length == 0) {
    set_error(error_number, EINVAL);
    return -1;
  }
  const int fd = ::socket(reinterpret_cast<const sockaddr*>(address.bytes)->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) set_error(error_number, errno);
  return fd;
}

// Makes the socket non-blocking to bound the connect, and blocking again on success. On failure or
// timeout it stays open and non-blocking, and the caller still has to close it. A timeout gives
// false with timed_out set and no error number.
bool tcp_connect_within(int fd, const TcpAddress& address, int timeout_ms, bool* timed_out, int* error_number) {
  *timed_out = false;
  tcp_nonblocking_set(fd, true);
  if (connect(fd, reinterpret_cast<const sockaddr*>(address.bytes), static_cast<socklen_t>(address.length)) == 0) {
    tcp_nonblocking_set(fd, false);
    return true;
  }
  if (errno != EINPROGRESS) {
    set_error(error_number, errno);
    return false;
  }
  const uint64_t deadline = monotonic_ms() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  pollfd p{fd, POLLOUT, 0};
  int r;
  for (;;) {
    // The remaining time is worked out anew each round, so interruptions do not restart the wait:
    // with 1000 ms asked and 400 gone, poll gets 600.
    const uint64_t now = monotonic_ms();
    p.revents = 0;
    r = ::poll(&p, 1, now >= deadline ? 0 : static_cast<int>(deadline - now));
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (r == 0) {
    *timed_out = true;
    return false;
  }
  // A failed connect can also report writable, so writability counts only when the socket's error
  // is 0.
  int err = r > 0 ? tcp_connect_error(fd) : errno;
  if (r > 0 && (p.revents & POLLOUT) && err == 0) {
    tcp_nonblocking_set(fd, false);
    return true;
  }
  // Woken without being writable: the pending error says what happened.
  if (err == 0) err = tcp_connect_error(fd);
  set_error(error_number, err);
  return false;
}

int tcp_library_socket(int family, int type, int protocol, int* error_number) {
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) set_error(error_number, errno);
  return fd;
}

// Reads the flags first so that the others on the descriptor are kept.
bool tcp_nonblocking_set(int fd, bool nonblocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool tcp_nodelay_set(int fd) {
  const int yes = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) == 0;
}

// A negative time leaves that direction as it is, and zero means no limit to the kernel. 1500 ms
// becomes 1 second and 500000 microseconds. The second option is set even if the first fails.
bool tcp_timeouts_set(int fd, long long receive_ms, long long send_ms) {
  auto set = [fd](int option, long long ms) {
    if (ms < 0) return true;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
  };
  const bool receive = set(SO_RCVTIMEO, receive_ms);
  const bool send = set(SO_SNDTIMEO, send_ms);
  return receive && send;
}

namespace {

void poll_found(TcpWait& item, short got) {
  item.readable = (got & POLLIN) != 0;
  item.writable = (got & POLLOUT) != 0;
  // poll reports these three without being asked, so an item that wants neither direction still
  // learns of a broken socket.
  item.broken = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

short poll_events(const TcpWait& item) {
  short events = 0;
  if (item.want_read) events |= POLLIN;
  if (item.want_write) events |= POLLOUT;
  return events;
}

}  // namespace

// An interrupted wait comes back as -1 with EINTR and is not repeated here. On a timeout or an
// error the flags of every item are cleared.
int tcp_poll(TcpWait* items, size_t count, int timeout_ms, int* error_number) {
  const int timeout = timeout_ms < 0 ? -1 : timeout_ms;
  if (count == 1) {
    // One socket, as most waits are: no list to keep.
    pollfd p{items[0].fd, poll_events(items[0]), 0};
    const int r = ::poll(&p, 1, timeout);
    if (r < 0) set_error(error_number, errno);
    poll_found(items[0], r > 0 ? p.revents : 0);
    return r;
  }
  // Reused by each thread's polls: the delivery loop polls all the time.
  thread_local std::vector<pollfd> fds;
  fds.resize(count);
  for (size_t i = 0; i < count; ++i) fds[i] = pollfd{items[i].fd, poll_events(items[i]), 0};
  const int r = ::poll(fds.data(), static_cast<nfds_t>(count), timeout);
  if (r < 0) set_error(error_number, errno);
  for (size_t i = 0; i < count; ++i) poll_found(items[i], r > 0 ? fds[i].revents : 0);
  return r;
}

namespace {
// Errors and hang-ups wake it too, so true means that there is something to find out, not that the
// next read or write will succeed.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}
}  // namespace

bool tcp_wait_readable(int fd, int timeout_ms) { return wait_for(fd, POLLIN, timeout_ms); }
bool tcp_wait_writable(int fd, int timeout_ms) { return wait_for(fd, POLLOUT, timeout_ms); }

// May send less than count; the caller goes on from the returned number. MSG_NOSIGNAL turns a
// closed connection into an EPIPE error instead of a SIGPIPE.
long tcp_send(int fd, const void* data, size_t count, int* error_number) {
  const ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
  if (n < 0) set_error(error_number, errno);
  return static_cast<long>(n);
}

long tcp_send_nowait(int fd, const void* data, size_t count, int* error_number) {
  // MSG_DONTWAIT makes this one call non-blocking without changing the socket's mode; a full send
  // buffer gives EAGAIN.
  const ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) set_error(error_number, errno);
  return static_cast<long>(n);
}

// Gathers the parts into one call. Parts beyond kTcpPartsMax are not sent, and the returned count
// may end inside a part, so the caller must continue from that byte.
long tcp_send_parts(int fd, const TcpPart* parts, size_t count, int* error_number) {
  if (count > kTcpPartsMax) count = kTcpPartsMax;
  iovec vectors[kTcpPartsMax];
  for (size_t i = 0; i < count; ++i) vectors[i] = iovec{const_cast<void*>(parts[i].data), parts[i].size};
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  if (n < 0) set_error(error_number, errno);
  return static_cast<long>(n);
}

// False does not tell how much went out, so the stream cannot be resumed after it. On a
// non-blocking socket a full send buffer also ends in false.
bool tcp_send_all(int fd, const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < count) {
    const ssize_t n = ::send(fd, p + sent, count - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

long tcp_receive(int fd, void* buffer, size_t capacity, int* error_number) {
  const ssize_t n = ::recv(fd, buffer, capacity, 0);
  if (n < 0) set_error(error_number, errno);
  return static_cast<long>(n);
}

bool tcp_receive_timeout_set(int fd, int timeout_ms) {
  // A zero timeval would mean waiting without limit, so zero and negative times become 1 ms.
  if (timeout_ms < 1) timeout_ms = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

void tcp_shutdown_write(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void tcp_shutdown_both(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Looks without reading, so waiting data stays in place. POLLRDHUP also comes when the peer has
// closed only its sending side, which counts as gone here.
bool tcp_peer_gone(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool tcp_bytes_acknowledged(int fd, unsigned long long* bytes) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // A kernel may fill in a shorter tcp_info than this one; len tells how much was written, and the
  // field is used only if it lies wholly inside.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return false;
  *bytes = info.tcpi_bytes_acked;
  return true;
}

void tcp_close(int fd) {
  if (fd >= 0) ::close(fd);
}

// Both ends are non-blocking, so a wake-up written to a full buffer returns at once instead of
// holding up the writer.
bool tcp_wake_pair(int fds[2], int* error_number) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    set_error(error_number, errno);
    return false;
  }
  return true;
}

}  // namespace platform
