#include "common/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/paths.h"

namespace {

thread_local std::string t_socket_error;

void set_io_timeouts(Socket s, int timeout_ms) {
  int ms = timeout_ms < 0 ? 0 : timeout_ms;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool set_nonblocking(Socket s, bool on) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) == 0;
}

int pending_error(Socket s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// poll for one socket, restarted after signals with the time that is left.
int poll_one(Socket s, short events, int timeout_ms, short& revents) {
  uint64_t deadline = platform::monotonic_ms() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    uint64_t now = platform::monotonic_ms();
    int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    pollfd p{s, events, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    revents = p.revents;
    return r;
  }
}

std::string connect_failure_text(int err) {
  if (err == ECONNREFUSED) return "connection refused";
  return "connection failed (" + platform::errno_text(err) + ")";
}

}  // namespace

int winsock_start() { return 0; }
int winsock_stop() { return 0; }

void socket_close(Socket s) {
  if (s != invalid_socket) close(s);
}

std::string socket_error_text() { return t_socket_error; }

Socket tcp_connect(const std::string& host, unsigned port, int timeout_ms) {
  t_socket_error.clear();
  // getaddrinfo cuts a larger service number to 16 bits and would connect
  // to some other port.
  if (port == 0 || port > 65535) {
    t_socket_error = "invalid port " + std::to_string(port);
    return invalid_socket;
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    if (found) freeaddrinfo(found);
    t_socket_error = "address lookup failed";
    return invalid_socket;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);

  Socket s = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (s < 0) return invalid_socket;

  // These stay on the returned socket: every later send and receive is bounded too.
  set_io_timeouts(s, timeout_ms);
  set_nonblocking(s, true);
  if (connect(s, found->ai_addr, found->ai_addrlen) == 0) {
    set_nonblocking(s, false);
    return s;
  }
  int err = errno;
  if (err != EINPROGRESS) {
    t_socket_error = connect_failure_text(err);
    close(s);
    return invalid_socket;
  }

  short revents = 0;
  int r = poll_one(s, POLLOUT, timeout_ms, revents);
  if (r == 0) {
    t_socket_error = "no answer within " + std::to_string(timeout_ms) + " ms";
    close(s);
    return invalid_socket;
  }
  int so_error = r > 0 ? pending_error(s) : errno;
  if (r > 0 && (revents & POLLOUT) && so_error == 0) {
    set_nonblocking(s, false);
    return s;
  }
  if (so_error == 0) so_error = pending_error(s);
  t_socket_error = connect_failure_text(so_error);
  close(s);
  return invalid_socket;
}

std::string lan_address() {
  std::string result = "127.0.0.1";
  Socket s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return result;
  // A UDP connect sends nothing; it only makes the kernel choose the route
  // and with it the local address.
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(53);
  inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
      result = text;
  }
  close(s);
  return result;
}

std::string host_name_or(const std::string& fallback) {
  std::string name = platform::host_name();
  return name.empty() ? fallback : name;
}

std::string link_host_name(const std::string& address) {
  std::ifstream in(platform::path_join(platform::suite_data_dir(), "page-link.conf"),
                   std::ios::binary);
  if (!in) return address;
  bool by_name = false;
  std::string line;
  // Every line is read and none clears the choice; a CR before the LF stays
  // part of the line, which a prefix test does not mind.
  while (std::getline(in, line))
    if (line.rfind("link=name", 0) == 0) by_name = true;
  if (!by_name) return address;
  return host_name_or(address);
}

bool url_parse_http(const std::string& url, std::string& host, int& port, std::string& path) {
  static const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  std::string host_part, path_part;
  auto slash = rest.find('/');
  if (slash == std::string::npos) {
    host_part = rest;
    path_part = "/";
  } else {
    host_part = rest.substr(0, slash);
    path_part = rest.substr(slash);
  }
  std::string host_name_part;
  int port_number = 80;
  auto colon = host_part.find(':');
  if (colon == std::string::npos) {
    host_name_part = host_part;
  } else {
    host_name_part = host_part.substr(0, colon);
    // Read like atoi: leading digits, 0 when there are none.
    long v = std::strtol(host_part.c_str() + colon + 1, nullptr, 10);
    port_number = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
  }
  if (host_name_part.empty()) return false;
  host = host_name_part;
  port = port_number;
  path = path_part;
  return true;
}

std::string recv_all(Socket s, int timeout_ms) {
  timeval tv{};
  int ms = timeout_ms < 0 ? 0 : timeout_ms;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

bool send_all(Socket s, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}
