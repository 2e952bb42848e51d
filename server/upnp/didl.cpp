#include "server/upnp/didl.h"

#include <cstdio>

#include "server/library/text.h"

namespace server {

std::string file_url_from_path(std::u16string_view path) {
  const std::string utf8 = library::utf8_from_wide(path);
  std::string out = "file://";
  if (utf8.empty() || (utf8[0] != '/' && utf8[0] != '\\')) out += '/';
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : utf8) {
    if (c == '\\') {
      out += '/';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '/' || c == ':' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string didl_date(const std::string& text) {
  if (text.size() > 9 && text[4] == '-' && text[7] == '-') return text.substr(0, 10);
  if (text.size() >= 4) {
    for (int i = 0; i < 4; ++i)
      if (text[i] < '0' || text[i] > '9') return "";
    return text.substr(0, 4) + "-01-01";
  }
  return "";
}

std::string didl_duration(double seconds) {
  const long long ms = static_cast<long long>(seconds * 1000.0 + 0.5);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", ms / 3600000, (ms / 60000) % 60,
                (ms / 1000) % 60, ms % 1000);
  return buf;
}

}  // namespace server
