/*
 * Turns paths and text into 64-bit ids by folding them byte by byte into a running hash. UTF-8
 * text is widened first, so it gets the same id as the equal UTF-16 path.
 */
#include "server/library/ids.h"

#include <cstdio>

#include "server/library/text.h"

namespace library {

uint64_t fnv1a_bytes(const void* bytes, size_t length, uint64_t basis) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  uint64_t h = basis;
  for (size_t i = 0; i < length; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

uint64_t fnv1a_u64(uint64_t h, uint64_t value) {
  // Shifting the bytes out makes the result independent of the machine's byte order.
  for (int i = 0; i < 8; ++i) h = (h ^ ((value >> (8 * i)) & 0xFF)) * kFnvPrime;
  return h;
}

uint64_t fnv1a_units(uint64_t h, std::u16string_view units) {
  for (char16_t u : units) {
    h = (h ^ (u & 0xFF)) * kFnvPrime;
    h = (h ^ (u >> 8)) * kFnvPrime;
  }
  return h;
}

uint64_t library_path_id(std::u16string_view path) {
  // The hash of lower_copy(path), folded unit by unit without the copy.
  const char16_t* lower = lower_units();
  uint64_t h = kFnvBasis;
  for (char16_t c : path) {
    // Any 16-bit unit may index the table, so it needs 65536 entries.
    const char16_t u = lower[c];
    h = (h ^ (u & 0xFF)) * kFnvPrime;
    h = (h ^ (u >> 8)) * kFnvPrime;
  }
  // 0 stays free because library_insert_entry returns it for "not inserted".
  return h == 0 ? 1 : h;
}

uint64_t library_path_id_exact(std::u16string_view path, uint32_t attempt) {
  const uint64_t h = fnv1a_u64(fnv1a_units(kFnvBasis, path), attempt);
  return h == 0 ? 1 : h;
}

uint64_t library_id_from_utf8(std::string_view text) { return library_path_id(utf8_to_wide(text)); }

std::string id_hex(uint64_t id) {
  // 16 digits and the closing NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

}  // namespace library
