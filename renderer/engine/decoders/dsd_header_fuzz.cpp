// Fuzz target: DSF and DSDIFF heads, and the seek head rebuilt from what parsed.

#include <cstddef>
#include <cstdint>

#include "renderer/engine/decoders/dsd_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DsdHeader h{};
  if (dsd_parse_head_bytes(data, size, &h)) {
    uint8_t head[kDsdSeekHeaderMax];
    size_t len = seek_header_dsd(h.info, h.info.bytesPerChannel / 2, head);
    DsdHeader back{};
    if (len) dsd_parse_head_bytes(head, len, &back);
  }
  return 0;
}
