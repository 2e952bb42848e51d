#pragma once
// Frame and tag tests shared by the MP3 and ADTS readers (pure).

#include <cstddef>
#include <cstdint>

// Size of a leading ID3v2 tag (header, body and footer) when the bytes start
// with one, else 0. Needs at least 10 bytes.
uint64_t id3v2_tag_size(const uint8_t* bytes, size_t n);

// The ADTS frame header test over 7 bytes: 0xFF, then top four bits 1111 and
// layer 00, a frame length above the header and a sampling index of at most
// 12. The frame length (0 when not a header) and the header length (7, or 9
// with CRC).
uint32_t adts_frame_length(const uint8_t* p, uint32_t* header_length);
