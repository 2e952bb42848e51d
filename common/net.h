#pragma once
// Small TCP helpers and who-am-I answers on the network: LAN address, host
// name, the host part for links people follow, "http://" URL parsing and
// whole-message send and receive loops.

#include <string>

// A socket descriptor; invalid_socket stands for none.
using Socket = int;
inline constexpr Socket invalid_socket = -1;

// Kept for the start-up and shut-down sequence; BSD sockets need no set-up.
// Both always succeed and return 0.
int winsock_start();
int winsock_stop();

// Closes the socket unless it is invalid_socket.
void socket_close(Socket s);

// Connects to host (name or dotted IPv4) and port within timeout_ms. Returns a
// connected blocking socket whose send and receive time-outs are timeout_ms,
// or invalid_socket with socket_error_text() saying why.
Socket tcp_connect(const std::string& host, unsigned port, int timeout_ms);
// Why the last tcp_connect on this thread failed; empty after a success.
std::string socket_error_text();

// This computer's LAN IPv4 address (the local address the routing table
// picks for the internet), or "127.0.0.1".
std::string lan_address();
// The DNS host name, or fallback when there is none.
std::string host_name_or(const std::string& fallback);
// The host part for links shown to people: the DNS host name when
// "page-link.conf" in the suite's data folder holds a line beginning with
// "link=name" and the name is known, else the given address.
std::string link_host_name(const std::string& address);

// Splits "http://host[:port][/path]" into its parts: port 80 and path "/" when
// missing. False, with the outputs untouched, for any other URL or an empty host.
bool url_parse_http(const std::string& url, std::string& host, int& port, std::string& path);

// Receives until the peer closes or a receive fails or waits timeout_ms;
// returns what arrived (empty when nothing did).
std::string recv_all(Socket s, int timeout_ms);
// Sends every byte; false as soon as one send fails. True at once for empty data.
bool send_all(Socket s, const std::string& data);
