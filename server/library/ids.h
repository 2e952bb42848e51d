#pragma once
// Media ids: FNV-1a 64 over the UTF-16LE bytes of the case-folded text, from
// the library's own basis. Paths that differ only in letter case share an id.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace library {

constexpr uint64_t kFnvBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

uint64_t fnv1a_bytes(const void* bytes, size_t length, uint64_t basis);
// Folds a number into a running hash as 8 bytes, least significant first.
uint64_t fnv1a_u64(uint64_t h, uint64_t value);
// Folds UTF-16 units, low byte first.
uint64_t fnv1a_units(uint64_t h, std::u16string_view units);

uint64_t library_path_id(std::u16string_view path);
uint64_t library_id_from_utf8(std::string_view text);

// The id of a path whose folded id another path holds: a name that differs
// from another only in letter case, which this file system keeps apart. The
// same hash over the path's own units, not folded, and then the attempt
// number (1 to kExactIdAttempts) as 8 bytes; 0 becomes 1.
constexpr uint32_t kExactIdAttempts = 4;
uint64_t library_path_id_exact(std::u16string_view path, uint32_t attempt);

// "%016llx".
std::string id_hex(uint64_t id);

}  // namespace library
