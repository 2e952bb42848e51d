/*
 * Measures ID3v2 tags and ADTS frames from their first bytes, giving 0 for anything else.
 */
#include "renderer/engine/decoders/frame_sync.h"

#include <cstring>

uint64_t id3v2_tag_size(const uint8_t* b, size_t n) {
  if (n < 10 || memcmp(b, "ID3", 3) != 0) return 0;
  // Each size byte holds 7 bits: 00 00 02 01 is 2 * 128 + 1 = 257, or 267 with the 10-byte header.
  uint64_t size = (uint64_t(b[6] & 0x7F) << 21) | (uint64_t(b[7] & 0x7F) << 14) |
                  (uint64_t(b[8] & 0x7F) << 7) | uint64_t(b[9] & 0x7F);
  size += 10;
  if (b[5] & 0x10) size += 10;
  return size;
}

uint32_t adts_frame_length(const uint8_t* p, uint32_t* header_length) {
  if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return 0;
  uint32_t hl = (p[1] & 1) ? 7 : 9;  // protection_absent 1: no CRC
  uint32_t len = uint32_t(p[3] & 3) << 11 | uint32_t(p[4]) << 3 | p[5] >> 5;
  uint32_t index = (p[2] >> 2) & 0x0F;
  if (len <= hl || index > 12) return 0;
  *header_length = hl;
  return len;
}

