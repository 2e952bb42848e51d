// Fuzz target: the "library.cache" loader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/library/cache.h"

// Each input gets a fresh index and zeroed outputs; the parse result is dropped, since a run fails
// only by crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  library::Index index;
  uint32_t update_id = 0;
  uint64_t fingerprint = 0;
  library::library_cache_parse(std::string_view(reinterpret_cast<const char*>(data), size), index, update_id,
                               fingerprint);
  return 0;
}
