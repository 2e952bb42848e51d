#pragma once
// IPv4 UDP sockets for discovery: one socket bound to a port (address reuse on
// request), multicast group membership on a chosen interface, the outgoing
// multicast interface, TTL and loopback, datagrams sent to an address, and a
// receive that waits with a time-out and can be woken from another thread so
// that a receiving thread ends promptly at shutdown.
//
// Addresses and ports are numbers in host order. Calls that can fail return 0
// or the system's error number, so callers can word their own log lines.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct Ipv4Endpoint {
  uint32_t address = 0;  // host order; 0 is "any"
  uint16_t port = 0;
};

// Dotted IPv4 text to a host-order address; false for anything else.
bool ipv4_parse(const std::string& text, uint32_t& out);
// Host-order address as dotted text.
std::string ipv4_text(uint32_t address);

enum class UdpWait { datagram, timeout, woken, error };

struct UdpReceived {
  UdpWait what = UdpWait::error;
  // The datagram's real length, which is more than the buffer held when it
  // was too long to read whole; only the buffer's capacity was copied.
  size_t length = 0;
  Ipv4Endpoint from;
  int error = 0;  // for UdpWait::error
};

// One socket. open, bind, the options, receive and close belong to one owner
// thread. send_to and wake may be called from other threads as long as the
// caller keeps them from overlapping close (a send on a closed socket returns
// EBADF; it never reaches a descriptor the system has since reused only
// because the caller serialises it with close).
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A new close-on-exec IPv4 datagram socket and its wake-up channel; any
  // socket this object held is closed first.
  int open();
  // SO_REUSEADDR when reuse_address, then bind to address:port (port 0 picks
  // a free one).
  int bind(uint16_t port, bool reuse_address, uint32_t address = 0);
  // The bound port, 0 when not bound.
  uint16_t local_port() const;

  int join_group(uint32_t group, uint32_t interface_address);
  int leave_group(uint32_t group, uint32_t interface_address);
  int set_multicast_interface(uint32_t interface_address);
  int set_multicast_ttl(int ttl);
  int set_multicast_loop(bool on);

  // 0 when the whole datagram went out in one send; EMSGSIZE when only part
  // did; else the error number. Never raises SIGPIPE.
  int send_to(const Ipv4Endpoint& to, const void* data, size_t size);
  int send_to(const Ipv4Endpoint& to, const std::string& data) { return send_to(to, data.data(), data.size()); }

  // Waits at most timeout_ms (at least 0) for one datagram and copies at most
  // capacity bytes of it. Returns woken at once, without reading, once wake
  // was called on this socket.
  UdpReceived receive(char* buffer, size_t capacity, int timeout_ms);
  // Every receive from now on (one in progress included) returns woken. Lasts
  // until the socket is opened again.
  void wake();

  bool is_open() const { return fd_.load(std::memory_order_acquire) >= 0; }
  void close();

 private:
  std::atomic<int> fd_{-1};
  std::atomic<int> wake_fd_{-1};
};

}  // namespace platform
