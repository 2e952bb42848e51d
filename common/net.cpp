/*
 * Opens IPv4 TCP connections with a time limit, moves whole buffers over them, picks the address
 * or name this machine is shown under, and splits http URLs. tcp_connect goes from port check
 * through lookup and socket to the timed connect, and leaves its failure text in a thread-local
 * string. socket_error_text must therefore be called on the same thread, before that thread
 * connects again.
 */
#include "common/net.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/net.h"
#include "platform/paths.h"
#include "platform/tcp_socket.h"

namespace {

thread_local std::string t_socket_error;

void set_io_timeouts(Socket s, int timeout_ms) {
  const int ms = timeout_ms < 0 ? 0 : timeout_ms;
  platform::tcp_timeouts_set(s, ms, ms);
}

std::string connect_failure_text(int err) {
  if (err == ECONNREFUSED) return "connection refused";
  return "connection failed (" + platform::errno_text(err) + ")";
}

}  // namespace

int winsock_start() { return 0; }
int winsock_stop() { return 0; }

void socket_close(Socket s) {
  if (s != invalid_socket) platform::tcp_close(s);
}

std::string socket_error_text() { return t_socket_error; }

Socket tcp_connect(const std::string& host, unsigned port, int timeout_ms) {
  t_socket_error.clear();
  // A larger port number would be cut to 16 bits and connect to some other
  // port.
  if (port == 0 || port > 65535) {
    t_socket_error = "invalid port " + std::to_string(port);
    return invalid_socket;
  }

  std::vector<uint32_t> found;
  if (!platform::resolve_host_ipv4(host, &found)) {
    t_socket_error = "address lookup failed";
    return invalid_socket;
  }
  // Only the first address found is tried; there is no second attempt with the others.
  const platform::TcpAddress to = platform::tcp_address_ipv4(found.front(), htons(static_cast<uint16_t>(port)));

  Socket s = platform::tcp_socket_open(to, nullptr);
  if (s < 0) return invalid_socket;

  // These stay on the returned socket: every later send and receive is bounded too.
  set_io_timeouts(s, timeout_ms);
  bool timed_out = false;
  int err = 0;
  // On success the caller owns the socket and has to close it. On failure it is closed here, and a
  // timeout takes precedence over the error code in the text.
  if (platform::tcp_connect_within(s, to, timeout_ms, &timed_out, &err)) return s;
  t_socket_error = timed_out ? "no answer within " + std::to_string(timeout_ms) + " ms" : connect_failure_text(err);
  platform::tcp_close(s);
  return invalid_socket;
}

std::string lan_address() {
  std::string local;
  // Takes the local address of the route towards a public one, and falls back to loopback when
  // that cannot be determined.
  return platform::route_local_ipv4("8.8.8.8", 53, &local) ? local : "127.0.0.1";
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
  // The scheme must be in lower case. The three outputs are set only at the end, so they keep
  // their old values when false is returned.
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
  // The limit applies to each receive, so a peer that keeps sending can hold the loop for longer
  // than timeout_ms in total.
  platform::tcp_timeouts_set(s, timeout_ms < 0 ? 0 : timeout_ms, -1);
  std::string data;
  char buf[4096];
  for (;;) {
    int err = 0;
    const long n = platform::tcp_receive(s, buf, sizeof buf, &err);
    if (n < 0 && err == EINTR) continue;
    // End of stream, timeout and error all end the loop alike. The caller gets what had arrived by
    // then and cannot tell which of them it was.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

bool send_all(Socket s, const std::string& data) { return platform::tcp_send_all(s, data.data(), data.size()); }
