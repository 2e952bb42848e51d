#pragma once
// GENA message text shared by the renderer's and the media server's event
// ports: reading a SUBSCRIBE/UNSUBSCRIBE head, the CALLBACK URL, the reply
// text, NOTIFY headers and the plain property set, and the check that keeps
// event callbacks on the subscriber's own network.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A head is read in receives of at most this many bytes until its blank line
// or until it holds more than kGenaHeadMax bytes.
constexpr size_t kGenaRecvChunk = 2048;
constexpr size_t kGenaHeadMax = 16384;
// A peer that sends nothing for this long loses its connection.
constexpr int kGenaRecvTimeoutMs = 10000;
// The whole request head must arrive within this long of the connection.
constexpr int kGenaHeadDeadlineMs = 5000;

using GenaHeaders = std::map<std::string, std::string>;  // lower-case name -> value

struct GenaRequest {
  std::string method;
  std::string path;
  GenaHeaders headers;
  bool lineBreakInHeader = false;  // a header line held a CR other than its last byte
};

// True when the buffer holds "\r\n\r\n" or "\n\n".
bool gena_head_complete(const std::string& buffer);

// Request line (first two words) and headers up to the first empty line: a
// line without ":" is skipped, names are lower-cased, leading blanks of a
// value dropped (a value of blanks only stays), a later header wins.
GenaRequest gena_parse_request(const std::string& buffer);

// The text between the first "<" and the next ">" of a CALLBACK value. False
// when either is missing, nothing lies between, or the URL holds a control
// character (TAB included).
bool gena_callback_url(const std::string& header, std::string& url);

// "OK", "Method Not Allowed", "Precondition Failed", "Internal Server Error",
// "Service Unavailable"; "OK" for any other status.
std::string gena_status_text(int status);

// "HTTP/1.1 <status> <text>", the extra lines as given, the headers in name
// order, Content-Length, "Connection: close", a blank line and the body; every
// line ends with CR LF.
std::string gena_reply_text(int status, const std::map<std::string, std::string>& headers, const std::string& body,
                            const std::vector<std::string>& extra_lines = {});

// Headers of one NOTIFY (their map order is the order they are sent in):
// Content-Type, NT, NTS, SEQ, SID.
std::map<std::string, std::string> gena_notify_headers(const std::string& sid, uint32_t seq);

// <e:propertyset> with one <e:property> per value, in the order given.
std::string gena_propertyset_body(const std::vector<std::pair<std::string, std::string>>& values,
                                  const std::string& declaration = "<?xml version=\"1.0\"?>");

// Dotted IPv4 text to a number in host order; false for anything else.
bool ipv4_parse(const std::string& text, uint32_t& address);

// The IPv4 network a connection arrived on (the local address and its mask).
struct GenaSubnet {
  uint32_t address = 0;  // host order
  uint32_t mask = 0;     // host order
};

// Event callbacks may only lead back to the subscriber itself or to its own
// network: otherwise anyone who can reach the event port could make the
// renderer send requests to any host it can reach. Allowed when the callback
// host is the peer's address, or an IPv4 address on the receiving subnet.
bool gena_callback_host_allowed(const std::string& callback_host, const std::string& peer_address,
                                const std::optional<GenaSubnet>& receiving);

// The subnet of the local interface that holds this IPv4 address; none when
// no interface holds it.
std::optional<GenaSubnet> gena_interface_subnet(const std::string& local_address);
