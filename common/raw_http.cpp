/*
 * Sends one HTTP request over a fresh TCP connection and turns whatever comes back into a
 * RawHttpReply. http_request_raw first refuses unsuitable arguments, then connects, writes the
 * text built by raw_http_request_text, reads until the peer closes or time runs out, and gives the
 * bytes to raw_http_parse_reply. One deadline, fixed before connecting, is shared by the send and
 * receive loops through wait_ready. Building and parsing touch no socket, so they can be used on
 * plain strings.
 */
#include "common/raw_http.h"

#include <cerrno>
#include <cstdlib>

#include "common/net.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/tcp_socket.h"

namespace {

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// A CR or LF in any of these would let the caller's data start a header or a
// second request of its own.
std::string line_break_refusal(const std::string& host, const std::string& method,
                               const std::string& path,
                               const std::map<std::string, std::string>& headers) {
  if (has_line_break(host)) return "refused: the host contains CR or LF";
  if (has_line_break(method)) return "refused: the method contains CR or LF";
  if (has_line_break(path)) return "refused: the path contains CR or LF";
  for (const auto& [name, value] : headers) {
    if (has_line_break(name)) return "refused: a header name contains CR or LF";
    if (has_line_break(value)) return "refused: the value of header " + name + " contains CR or LF";
  }
  return {};
}

// Milliseconds left until deadline, 0 once it has passed.
int time_left(uint64_t deadline) {
  // The clock is read once, so the comparison and the subtraction see the same value and the
  // unsigned difference cannot wrap.
  uint64_t now = platform::monotonic_ms();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Waits until the socket can be written (or read) or is broken, until the
// deadline; false when time ran out or the wait failed.
bool wait_ready(Socket s, bool for_writing, uint64_t deadline) {
  for (;;) {
    platform::TcpWait wait;
    wait.fd = s;
    wait.want_read = !for_writing;
    wait.want_write = for_writing;
    int err = 0;
    const int r = platform::tcp_poll(&wait, 1, time_left(deadline), &err);
    // An interrupted wait starts again with the time left computed anew, so signals do not stretch
    // the deadline.
    if (r < 0 && err == EINTR) continue;
    return r > 0;
  }
}

RawHttpReply failed(std::string error) {
  RawHttpReply reply;
  reply.error = std::move(error);
  return reply;
}

}  // namespace

std::string raw_http_request_text(const std::string& host, int port, const std::string& method,
                                  const std::string& path,
                                  const std::map<std::string, std::string>& headers,
                                  const std::string& body) {
  std::string text;
  text.reserve(256 + body.size());
  text += method;
  text += ' ';
  text += path;
  text += " HTTP/1.1\r\n";
  text += "Host: " + host + ":" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += body;
  return text;
}

RawHttpReply raw_http_parse_reply(const std::string& received, int timeout_ms) {
  RawHttpReply reply;
  size_t end = received.size() >= 4 ? received.find("\r\n\r\n") : std::string::npos;
  // Without the blank line that ends the head nothing is parsed: the status stays 0 even if a
  // complete status line arrived.
  if (end == std::string::npos) {
    if (!received.empty())
      reply.error = "sent, but the reply was incomplete (" + std::to_string(received.size()) + " bytes)";
    else
      reply.error = "sent, but no reply within " + std::to_string(timeout_ms) +
                    " ms or the connection was closed";
    return reply;
  }
  reply.body = received.substr(end + 4);

  std::string head = received.substr(0, end);
  size_t pos = 0;
  bool first = true;
  // The head was cut before its final CR LF, so its last line has no line feed. That line is taken
  // to the end of the text, and pos is then set past head.size() to end the loop.
  while (pos <= head.size()) {
    size_t lf = head.find('\n', pos);
    std::string line = head.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    pos = lf == std::string::npos ? head.size() + 1 : lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      auto blank = line.find(' ');
      // The number is read from after the first blank and stops at the first non-digit: "HTTP/1.1
      // 404 Not Found" gives 404. A line without a blank leaves the status at 0, which becomes an
      // error below.
      if (blank != std::string::npos) reply.status = std::atoi(line.c_str() + blank + 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The split is at the first colon, so a value may contain more of them: "X-Colon: a: b" gives
    // "a: b".
    std::string value = line.substr(colon + 1);
    auto text_start = value.find_first_not_of(' ');
    // A value of blanks only is kept as it is.
    if (text_start != std::string::npos) value.erase(0, text_start);
    reply.headers[line.substr(0, colon)] = value;
  }
  reply.ok = reply.status > 0;
  // A head without a usable status is a failure like the others and says so.
  if (!reply.ok) reply.error = "sent, but the reply has no status code";
  return reply;
}

RawHttpReply http_request_raw(const std::string& host, int port, const std::string& method,
                              const std::string& path,
                              const std::map<std::string, std::string>& headers,
                              const std::string& body, int timeout_ms) {
  std::string refusal = line_break_refusal(host, method, path, headers);
  if (!refusal.empty()) return failed(refusal);
  if (port < 1 || port > 65535) return failed("invalid port " + std::to_string(port));

  // One deadline for the whole exchange: a peer that trickles bytes must not
  // hold the caller longer than the time-out it chose.
  uint64_t deadline = platform::monotonic_ms() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);

  Socket s = tcp_connect(host, static_cast<unsigned>(port), timeout_ms);
  if (s == invalid_socket) {
    std::string why = socket_error_text();
    return failed(why.empty() ? "could not connect" : why);
  }

  std::string request = raw_http_request_text(host, port, method, path, headers, body);
  size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_ready(s, true, deadline)) {
      socket_close(s);
      return failed("connected, but sending failed (" + platform::errno_text(ETIMEDOUT) + ")");
    }
    int send_error = 0;
    const long n = platform::tcp_send(s, request.data() + sent, request.size() - sent, &send_error);
    // Neither case is a failure. Going back through wait_ready keeps the retry within the
    // deadline.
    if (n < 0 && (send_error == EINTR || send_error == EAGAIN)) continue;
    if (n <= 0) {
      // A send that returns 0 sets no error of its own, so it is reported as a broken pipe.
      const int err = n < 0 ? send_error : EPIPE;
      socket_close(s);
      return failed("connected, but sending failed (" + platform::errno_text(err) + ")");
    }
    // A send may accept part of the text; the next round continues from this offset.
    sent += static_cast<size_t>(n);
  }

  std::string received;
  char buf[4096];
  for (;;) {
    if (!wait_ready(s, false, deadline)) break;  // time is up: take what arrived
    int receive_error = 0;
    const long n = platform::tcp_receive(s, buf, sizeof buf, &receive_error);
    if (n < 0 && (receive_error == EINTR || receive_error == EAGAIN)) continue;
    // Zero means the peer closed, which is the normal end with "Connection: close". A receive
    // error ends the loop too, and the parser then judges what had arrived before it.
    if (n <= 0) break;
    // Checked before appending, so the buffer never grows past the limit. A reply of exactly
    // 1048576 bytes still passes; one byte more drops everything received.
    if (received.size() + static_cast<size_t>(n) > raw_http_reply_limit) {
      socket_close(s);
      return failed("sent, but the reply was larger than " + std::to_string(raw_http_reply_limit) +
                    " bytes");
    }
    received.append(buf, static_cast<size_t>(n));
  }
  socket_close(s);
  return raw_http_parse_reply(received, timeout_ms);
}
