#pragma once
// ContentDirectory object ids: "0", "F", "F" + 16 hex digits, a view letter,
// letter + ":" + 16 hex, letter + ":" + 16 hex + ":" + 16 hex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// Exactly 16 hexadecimal digits (either case), nothing else: no sign, no
// "0x", no blanks. Ids of any other form would alias another object.
std::optional<uint64_t> parse_hex16(std::string_view text);
// "%016llx".
std::string object_id_hex(uint64_t value);

}  // namespace server
