// Fuzz target: the ADTS frame header test over every offset, and the
// ID3v2 tag size in front of it.

#include <cstddef>
#include <cstdint>

#include "renderer/engine/decoders/frame_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint64_t tag = id3v2_tag_size(data, size);
  (void)tag;
  for (size_t i = 0; i + 7 <= size; ++i) {
    uint32_t header = 0;
    uint32_t len = adts_frame_length(data + i, &header);
    if (len && header != 7 && header != 9) __builtin_trap();
    if (len && len <= header) __builtin_trap();
  }
  return 0;
}
