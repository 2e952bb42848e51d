/*
 * Turns GENA request text into fields, builds the text of replies and NOTIFYs, and decides which
 * hosts a callback may lead to. A caller collects bytes until gena_head_complete is true, parses
 * them, takes the URL out of the CALLBACK header and tests its host against the peer and the
 * subnet from gena_interface_subnet. Nothing here opens a connection or keeps state between calls,
 * apart from a constant table of status phrases. Parsing only flags a stray CR; refusing the
 * request is left to the caller.
 */
#include "common/gena_message.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/xml_text.h"
#include "platform/net.h"

namespace {

// Changes only A to Z, whatever the locale, so other bytes in a header name stay as they came.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

bool gena_head_complete(const std::string& buffer) {
  return buffer.find("\r\n\r\n") != std::string::npos || buffer.find("\n\n") != std::string::npos;
}

GenaRequest gena_parse_request(const std::string& buffer) {
  GenaRequest req;
  size_t line_end = buffer.find('\n');
  std::string first = buffer.substr(0, line_end);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  size_t i = 0;
  // Returns the next word and leaves i behind it, so successive calls walk along the line. At the
  // end of the line it returns an empty string, which is how a missing path shows up.
  auto word = [&first, &i]() {
    while (i < first.size() && is_blank(first[i])) ++i;
    size_t start = i;
    while (i < first.size() && !is_blank(first[i])) ++i;
    return first.substr(start, i - start);
  };
  req.method = word();
  req.path = word();

  // Without any LF the whole buffer was the request line, and the header loop does not run.
  size_t pos = line_end == std::string::npos ? buffer.size() : line_end + 1;
  while (pos < buffer.size()) {
    size_t end = buffer.find('\n', pos);
    std::string line = buffer.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? buffer.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // The CR of the line end is already gone, so one found here lies inside the line. The test
    // comes before the colon check, so a line that is otherwise skipped still sets the flag.
    if (line.find('\r') != std::string::npos) req.lineBreakInHeader = true;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Drops spaces only, not tabs. A value of nothing but spaces has no first character to cut to
    // and stays as it is.
    size_t first_char = value.find_first_not_of(' ');
    if (first_char != std::string::npos) value.erase(0, first_char);
    req.headers[ascii_lower(line.substr(0, colon))] = value;
  }
  return req;
}

bool gena_callback_url(const std::string& header, std::string& url) {
  size_t open = header.find('<');
  if (open == std::string::npos) return false;
  size_t close = header.find('>', open);
  if (close == std::string::npos || close == open + 1) return false;
  std::string text = header.substr(open + 1, close - open - 1);
  // Never let a callback carry a control character (a line break into a
  // NOTIFY request line, a TAB into the subscriptions file).
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  url = text;
  return true;
}

std::string gena_status_text(int status) {
  // Never destroyed: connection threads may still answer while the process ends.
  static const auto& phrases = *new std::map<int, std::string>{{200, "OK"},
                                                                {405, "Method Not Allowed"},
                                                                {412, "Precondition Failed"},
                                                                {500, "Internal Server Error"},
                                                                {503, "Service Unavailable"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? "OK" : it->second;
}

std::string gena_reply_text(int status, const std::map<std::string, std::string>& headers, const std::string& body,
                            const std::vector<std::string>& extra_lines) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + gena_status_text(status) + "\r\n";
  for (const std::string& line : extra_lines) text += line + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // Counts bytes, not characters, so a UTF-8 body gets the right length.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += body;
  return text;
}

std::map<std::string, std::string> gena_notify_headers(const std::string& sid, uint32_t seq) {
  return {{"Content-Type", "text/xml; charset=\"utf-8\""},
          {"NT", "upnp:event"},
          {"NTS", "upnp:propchange"},
          {"SEQ", std::to_string(seq)},
          {"SID", sid}};
}

// Only the values are escaped. Names become element names as given, so the caller must pass valid
// XML names.
std::string gena_propertyset_body(const std::vector<std::pair<std::string, std::string>>& values,
                                  const std::string& declaration) {
  std::string body = declaration + "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
  for (const auto& [name, value] : values)
    body += "<e:property><" + name + ">" + xml_escape(value) + "</" + name + "></e:property>";
  body += "</e:propertyset>";
  return body;
}

bool ipv4_parse(const std::string& text, uint32_t& address) {
  in_addr a{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

bool gena_callback_host_allowed(const std::string& callback_host, const std::string& peer_address,
                                const std::optional<GenaSubnet>& receiving) {
  uint32_t host = 0;
  // A host name is refused here without being looked up.
  if (!ipv4_parse(callback_host, host)) return false;
  uint32_t peer = 0;
  if (ipv4_parse(peer_address, peer) && peer == host) return true;
  return receiving && receiving->mask != 0 && (host & receiving->mask) == (receiving->address & receiving->mask);
}

std::optional<GenaSubnet> gena_interface_subnet(const std::string& local_address) {
  uint32_t local = 0;
  if (!ipv4_parse(local_address, local)) return std::nullopt;
  std::vector<platform::NetworkAdapter> adapters;
  if (!platform::system_network().list_adapters(adapters)) return std::nullopt;
  for (const platform::NetworkAdapter& adapter : adapters) {
    for (const platform::AdapterAddress& a : adapter.addresses) {
      uint32_t address = 0, mask = 0;
      // Compares numbers rather than text, and passes over entries that are not IPv4, such as IPv6
      // addresses.
      if (!ipv4_parse(a.address, address) || address != local) continue;
      // The right address with an unreadable mask ends the search without a subnet; the caller can
      // then allow only the peer's own address.
      if (!ipv4_parse(a.netmask, mask)) return std::nullopt;
      return GenaSubnet{address, mask};
    }
  }
  return std::nullopt;
}
