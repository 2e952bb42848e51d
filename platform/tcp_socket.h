#pragma once
// TCP sockets as the suite's servers and clients use them: a listener on
// every IPv4 address, accepts that name the peer, connects to a numeric
// address (non-blocking, or within a time-out), a poll over many sockets (and
// a wake pair to interrupt it), sends that never raise SIGPIPE (also of
// several parts at once), receives, the options the callers set (blocking or
// not, time-outs, no delay), shutdown and close. Every socket made here is
// close-on-exec. Error numbers are the system's (errno values); error_text()
// in pipe.h or errno_text() in net.h turn them into words.

#include <cstddef>
#include <cstdint>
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

// An IPv4 socket address from its address and port as they travel, in network
// byte order (as the resolver gives them).
TcpAddress tcp_address_ipv4(uint32_t address, uint16_t port);

// The numeric host text (dotted IPv4, or IPv6 text with its scope) and the
// port of an address; false, with both left as they were, when it has none.
bool tcp_address_text(const TcpAddress& address, std::string* host, int* port);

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

// Listens on a bound socket with this backlog: also a socket that already
// listens (a library's, which listens with a short one). False with
// *error_number set when that fails.
bool tcp_backlog_set(int fd, int backlog, int* error_number = nullptr);

// Waits for one connection: the new socket and the peer's address text
// (dotted IPv4, or IPv6 text), or -1 with *error_number set. Interrupted
// waits are returned as EINTR for the caller to decide.
int tcp_accept(int listener, std::string* peer_address, int* error_number);

// Takes one connection from a non-blocking listener: a new non-blocking
// socket and the peer's address as the system gave it (tcp_address_text
// makes text of it only when it is wanted), or -1 with *error_number set:
// EAGAIN when none is waiting, EINTR and ECONNABORTED for the caller to
// retry, EMFILE, ENFILE, ENOBUFS and ENOMEM when descriptors or memory ran out.
int tcp_accept_nonblocking(int listener, TcpAddress* peer, int* error_number);

// The local IPv4 address a connected socket uses, dotted; empty for IPv6 or
// when unknown.
std::string tcp_local_address(int fd);

// The two ends of a connected socket as the system names them; false when it
// cannot tell.
bool tcp_peer_endpoint(int fd, TcpAddress* out);
bool tcp_local_endpoint(int fd, TcpAddress* out);

// Starts a connect on a new non-blocking socket: the socket, with *connected
// true when it connected at once and false while it is in progress (wait
// until writable, then ask tcp_connect_error). -1 with *error_number set when
// the socket cannot be made or the connect failed at once.
int tcp_connect_start(const TcpAddress& address, bool* connected, int* error_number);

// After a non-blocking connect became writable: 0 when it connected, else the
// error number it failed with.
int tcp_connect_error(int fd);

// A new blocking socket for a stream to an address of that family, not yet
// connected (so that options can be set before tcp_connect_within); -1 with
// *error_number set when it cannot be made.
int tcp_socket_open(const TcpAddress& address, int* error_number);

// Connects a blocking socket of tcp_socket_open to the address, waiting at
// most timeout_ms (negative: 0) for the peer's answer; a wait cut short by a
// signal goes on for the time that is left. True with the socket connected
// and blocking again. False with *timed_out set when no answer came in time,
// else with *error_number set to why the connect failed (ECONNREFUSED,
// EHOSTUNREACH...). The caller closes the socket either way.
bool tcp_connect_within(int fd, const TcpAddress& address, int timeout_ms, bool* timed_out, int* error_number);

// A socket exactly as an HTTP client library asks for one in its open-socket
// hook (family, type with its flags, protocol), for the library to connect;
// -1 with *error_number set when it cannot be made.
int tcp_library_socket(int family, int type, int protocol, int* error_number = nullptr);

// Whether sends and receives on the socket wait (blocking) or fail with EAGAIN
// at once; false when the mode cannot be read or set.
bool tcp_nonblocking_set(int fd, bool nonblocking);
// Small writes leave at once instead of waiting for the acknowledgement of the
// last one (TCP_NODELAY); false when the option cannot be set.
bool tcp_nodelay_set(int fd);
// Bounds every later blocking receive and send on the socket: a time-out in
// ms, 0 for no bound, negative to leave that direction as it is. False when
// an option cannot be set (each is tried).
bool tcp_timeouts_set(int fd, long long receive_ms, long long send_ms);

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
// The same, never waiting even on a blocking socket: what the socket takes at
// once.
long tcp_send_nowait(int fd, const void* data, size_t count, int* error_number = nullptr);

// One part of a gathered send.
struct TcpPart {
  const void* data = nullptr;
  size_t size = 0;
};
// Most parts one tcp_send_parts call sends; the rest wait for the next call.
constexpr size_t kTcpPartsMax = 64;
// One send of the parts in order as one stream of bytes (one segment when
// they fit), without SIGPIPE: the count of bytes sent, which may end inside
// any part (the caller goes on from there), or -1 with *error_number set
// (EAGAIN on a full non-blocking socket, EINTR).
long tcp_send_parts(int fd, const TcpPart* parts, size_t count, int* error_number);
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
