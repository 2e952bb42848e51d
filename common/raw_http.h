#pragma once
// A minimal HTTP/1.1 client for short requests to peers on the LAN: one plain
// TCP connection, "Connection: close", read until the peer closes. No TLS,
// redirects, chunked decoding, keep-alive or proxy. Failures come back as a
// reply with an error text, never as an exception.

#include <cstddef>
#include <map>
#include <string>

struct RawHttpReply {
  int status = 0;                              // 0 until a status line was read
  std::map<std::string, std::string> headers;  // names as sent; a later duplicate wins
  std::string body;                            // every byte after the blank line, as it came
  bool ok = false;                             // status > 0, whatever the status
  std::string error;                           // why it failed; empty when ok
};

// The most a reply (head and body) may hold; a larger one is an error.
inline constexpr size_t raw_http_reply_limit = 1024 * 1024;

// Sends one request and reads the answer. timeout_ms bounds the whole
// exchange, connect to last byte; a reply whose head arrived before the time
// ran out counts with the body received so far. The path must start with "/"
// and may carry a query. CR or LF in the host, method, path, header names or
// values is refused before anything is sent, as is a port outside 1..65535.
// Header names go out in the map's order.
RawHttpReply http_request_raw(const std::string& host, int port, const std::string& method,
                              const std::string& path,
                              const std::map<std::string, std::string>& headers,
                              const std::string& body, int timeout_ms);

// The request text http_request_raw sends (no checks).
std::string raw_http_request_text(const std::string& host, int port, const std::string& method,
                                  const std::string& path,
                                  const std::map<std::string, std::string>& headers,
                                  const std::string& body);

// Splits what arrived into status, headers and body; timeout_ms only goes into
// the error text for an empty answer.
RawHttpReply raw_http_parse_reply(const std::string& received, int timeout_ms);
