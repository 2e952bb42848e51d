/*
 * Converts between 64-bit ids and their fixed form of 16 hex digits; what object_id_hex writes,
 * parse_hex16 reads back as the same value.
 */
#include "server/upnp/object_id.h"

#include <cstdio>

namespace server {

std::optional<uint64_t> parse_hex16(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Sixteen digits of four bits fill the 64 exactly, so the shift loses nothing.
    value = (value << 4) | digit;
  }
  return value;
}

std::string object_id_hex(uint64_t value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kHex[value & 15];
  return out;
}

}  // namespace server
