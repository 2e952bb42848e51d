#pragma once
// TCP sockets as the event ports and the event delivery use them: a listener
// on every IPv4 address, accepts that name the peer, non-blocking connects to a
// numeric address, a poll over many sockets (and a wake pair to interrupt it),
// sends that never raise SIGPIPE, receives, shutdown and close. Every socket
// made here is close-on-exec. Error numbers are the system's (errno values);
// error_text() in pipe.h or errno_text() in net.h turn them into words.

#include <cstddef>
#include <string>

namespace platform {

// A numeric IPv4 or IPv6 socket address with its port, kept as the system's
// own bytes so that a connect needs no further conversion.
struct TcpAddress {
  alignas(8) unsigned char bytes[128] = {};
  unsigned length = 0;  // 0: none
};

// Dotted IPv4 or IPv6 text (brackets allowed) and a port in 1..65535; false
// for a name, any other text or a port outside the range.
bool tcp_address_parse(const std::string& host, int port, TcpAddress* out);

// A listening socket on every IPv4 address. SO_REUSEADDR lets a restarted
// program bind while connections of its last run linger in TIME_WAIT;
// SO_REUSEPORT is not set, so a port another program listens on stays taken.
// -1 with *error_number set when the port is outside 1..65535 (EINVAL) or a
// call fails.
int tcp_listen(int port, int backlog, int* error_number);

// The options of a listening socket that an HTTP server library made and is
// about to bind (cpp-httplib's socket-options hook): SO_REUSEADDR set and
// SO_REUSEPORT cleared, as tcp_listen has them. With SO_REUSEPORT, which the
// library sets by default, a second copy of a program binds the same port and
// the kernel splits the clients between the two. False with *error_number
// set when an option cannot be set.
bool tcp_listener_options_set(int fd, int* error_number = nullptr);

// Waits for one connection: the new socket and the peer's address text
// (dotted IPv4, or IPv6 text), or -1 with *error_number set. Interrupted
// waits are returned as EINTR for the caller to decide.
int tcp_accept(int listener, std::string* peer_address, int* error_number);

// The local IPv4 address a connected socket uses, dotted; empty for IPv6 or
// when unknown.
std::string tcp_local_address(int fd);

// Starts a connect on a new non-blocking socket: the socket, with *connected
// true when it connected at once and false while it is in progress (wait
// until writable, then ask tcp_connect_error). -1 with *error_number set when
// the socket cannot be made or the connect failed at once.
int tcp_connect_start(const TcpAddress& address, bool* connected, int* error_number);

// After a non-blocking connect became writable: 0 when it connected, else the
// error number it failed with.
int tcp_connect_error(int fd);

// One socket of a poll: what to wait for, and what was found.
struct TcpWait {
  int fd = -1;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // set by tcp_poll
  bool writable = false;  // set by tcp_poll
  bool broken = false;    // an error or hang-up: the next send or receive says which
};

// Waits until one of the sockets is ready or timeout_ms passed (-1: no
// limit). The number ready, 0 on time-out, -1 with *error_number set (EINTR
// among them).
int tcp_poll(TcpWait* items, size_t count, int timeout_ms, int* error_number);

// Whether the socket becomes readable (or broken) within timeout_ms.
bool tcp_wait_readable(int fd, int timeout_ms);
// Whether the socket becomes writable (or broken) within timeout_ms.
bool tcp_wait_writable(int fd, int timeout_ms);

// One send of at most `count` bytes without SIGPIPE: the count sent, or -1
// with *error_number set (EAGAIN on a full non-blocking socket, EINTR).
long tcp_send(int fd, const void* data, size_t count, int* error_number);
// Sends every byte, repeating short and interrupted sends; false as soon as one
// fails. True at once for no bytes.
bool tcp_send_all(int fd, const void* data, size_t count);

// One receive of at most `capacity` bytes: the count, 0 when the peer closed,
// or -1 with *error_number set (EAGAIN also when a receive time-out passed).
long tcp_receive(int fd, void* buffer, size_t capacity, int* error_number);
// Bounds every later blocking receive on the socket to timeout_ms (at least 1).
bool tcp_receive_timeout_set(int fd, int timeout_ms);

// No more sends on the socket: the peer reads the end of the stream.
void tcp_shutdown_write(int fd);
// No more sends or receives: a send or a wait blocked on the socket in
// another thread ends at once. The descriptor stays open.
void tcp_shutdown_both(int fd);
// Whether the peer has closed or reset the connection, without waiting and
// without taking any byte it sent (unread bytes alone do not count).
bool tcp_peer_gone(int fd);
// Bytes of what this end sent that the peer's system has acknowledged (taken
// into its receive buffer, whether or not its program read them); false
// when the system cannot tell.
bool tcp_bytes_acknowledged(int fd, unsigned long long* bytes);
// Closes the socket when it is open (>= 0).
void tcp_close(int fd);

// A connected pair of non-blocking local sockets: a byte sent into [1] makes
// [0] readable, which wakes a tcp_poll that waits on it. False with
// *error_number set when it cannot be made.
bool tcp_wake_pair(int fds[2], int* error_number);

}  // namespace platform
