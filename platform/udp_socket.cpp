/*
 * Pairs an IPv4 datagram socket with an eventfd, so that wake can end a receive waiting on another
 * thread. open creates both descriptors and has to come before the other calls, which otherwise
 * fail; close gives both back. Each call loads a descriptor from its atomic and works on that
 * copy, so the atomics alone do not stop a close in the middle of a call. Addresses and ports are
 * turned from host to network order only where they enter or leave a system call.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {

namespace {

sockaddr_in to_sockaddr(const Ipv4Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  a.sin_addr.s_addr = htonl(e.address);
  return a;
}

// The check comes first so that an unopened socket gives EBADF without a system call; errno is
// read only after a failure.
int option(int fd, int level, int name, const void* value, socklen_t size) {
  if (fd < 0) return EBADF;
  return setsockopt(fd, level, name, value, size) == 0 ? 0 : errno;
}

int membership(int fd, int name, uint32_t group, uint32_t interface_address) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(interface_address);
  return option(fd, IPPROTO_IP, name, &m, sizeof m);
}

}  // namespace

bool ipv4_parse(const std::string& text, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

std::string ipv4_text(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

UdpSocket::~UdpSocket() { close(); }

int UdpSocket::open() {
  close();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return errno;
  // Non-blocking, so that a write to a full counter fails at once instead of holding up wake.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first because the close below may overwrite errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  // Stored before fd_, so a thread that sees the new socket also finds its wake-up descriptor.
  wake_fd_.store(wake, std::memory_order_release);
  fd_.store(fd, std::memory_order_release);
  return 0;
}

int UdpSocket::bind(uint16_t port, bool reuse_address, uint32_t address) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return EBADF;
  if (reuse_address) {
    int yes = 1;
    if (int err = option(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes)) return err;
  }
  const sockaddr_in a = to_sockaddr({address, port});
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

uint16_t UdpSocket::local_port() const {
  const int fd = fd_.load(std::memory_order_acquire);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int UdpSocket::join_group(uint32_t group, uint32_t interface_address) {
  return membership(fd_.load(std::memory_order_acquire), IP_ADD_MEMBERSHIP, group, interface_address);
}

int UdpSocket::leave_group(uint32_t group, uint32_t interface_address) {
  return membership(fd_.load(std::memory_order_acquire), IP_DROP_MEMBERSHIP, group, interface_address);
}

int UdpSocket::set_multicast_interface(uint32_t interface_address) {
  in_addr a{};
  a.s_addr = htonl(interface_address);
  return option(fd_.load(std::memory_order_acquire), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}

int UdpSocket::set_multicast_ttl(int ttl) {
  // Clamped before the option is set: 300 becomes 255, where a bare cast would give 44, and -1
  // becomes 0.
  unsigned char value = static_cast<unsigned char>(ttl < 0 ? 0 : ttl > 255 ? 255 : ttl);
  return option(fd_.load(std::memory_order_acquire), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
}

int UdpSocket::set_multicast_loop(bool on) {
  unsigned char value = on ? 1 : 0;
  return option(fd_.load(std::memory_order_acquire), IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value);
}

int UdpSocket::send_to(const Ipv4Endpoint& to, const void* data, size_t size) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return EBADF;
  const sockaddr_in a = to_sockaddr(to);
  ssize_t n;
  // A signal that interrupts the send before anything went out only repeats it.
  do {
    n = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  return static_cast<size_t>(n) == size ? 0 : EMSGSIZE;
}

UdpReceived UdpSocket::receive(char* buffer, size_t capacity, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  UdpReceived r;
  const int fd = fd_.load(std::memory_order_acquire);
  const int wake = wake_fd_.load(std::memory_order_acquire);
  if (fd < 0 || wake < 0) {
    r.error = EBADF;
    return r;
  }
  // The deadline is fixed once, so signals and false alarms in the loop do not lengthen the wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int rc = ::poll(p, 2, left < 0 ? 0 : static_cast<int>(left));
    if (rc < 0 && errno != EINTR) {
      r.error = errno;
      return r;
    }
    // The wake-up counts first: a flood of datagrams must not keep a stop waiting.
    if (rc > 0 && (p[1].revents & POLLIN)) {
      r.what = UdpWait::woken;
      return r;
    }
    // Any event counts, not just POLLIN, so that recvfrom also collects a pending socket error.
    if (rc > 0 && p[0].revents) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      // MSG_TRUNC gives the real length, so a datagram too long to read whole is seen as such.
      const ssize_t n =
          ::recvfrom(fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n >= 0) {
        r.what = UdpWait::datagram;
        r.length = static_cast<size_t>(n);
        if (from.sin_family == AF_INET) r.from = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        return r;
      }
      // poll may announce a datagram that is gone by the time it is read. MSG_DONTWAIT then gives
      // EAGAIN, and the loop goes on waiting until the deadline.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // A pending error (an ICMP answer to an earlier send) is reported once and cleared.
        r.error = errno;
        return r;
      }
    }
    if (Clock::now() >= deadline) {
      r.what = UdpWait::timeout;
      return r;
    }
  }
}

// Nothing reads the counter back, so the descriptor stays readable and later receives return woken
// as well, until close or open replaces it.
void UdpSocket::wake() {
  const int wake = wake_fd_.load(std::memory_order_acquire);
  if (wake < 0) return;
  const uint64_t one = 1;
  // A full counter still reads as readable; nothing else can fail here.
  ssize_t n = ::write(wake, &one, sizeof one);
  (void)n;
}

void UdpSocket::close() {
  // The exchange hands each descriptor to one caller only, so a second close finds -1 and does
  // nothing.
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
  const int wake = wake_fd_.exchange(-1, std::memory_order_acq_rel);
  if (wake >= 0) ::close(wake);
}

}  // namespace platform
