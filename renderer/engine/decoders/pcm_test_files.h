/*
 * Builds complete WAV, RF64, AIFF and AIFC files as byte vectors for the tests. The put functions
 * append single fields, chunk wraps a body with its id and size, and riff or form puts the outer
 * header around the finished chunks. Files grow from the inside out, because each size field is
 * taken from a body that already exists. RIFF types are written little endian and AIFF types big
 * endian, so the chunk calls for AIFF pass big_endian as true.
 */
#pragma once
// Test-only builders of WAV, RF64 and AIFF/AIFC files, byte by byte.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pcmfiles {

using Bytes = std::vector<uint8_t>;

// Writes the low n bytes, lowest first, and drops anything above them: 0xFFFE with n = 2 gives FE
// FF.
inline void put_le(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put_be(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
// Reads four characters without looking for the end of the string, so shorter ids need their
// blanks, as in "fmt ".
inline void put_id(Bytes& b, const char* id) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(id[i]));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A chunk with its header and, for an odd size, the pad byte. size_override
// writes another size into the header (0xFFFFFFFF for RF64, 0 for streaming).
inline Bytes chunk(const char* id, const Bytes& body, bool big_endian = false,
                   int64_t size_override = -1) {
  Bytes b;
  put_id(b, id);
  // The override changes just the number in the header; the body is still written whole. A
  // negative value means the real size, which leaves 0 free as an override. The pad byte is never
  // counted in the size.
  uint64_t size = size_override >= 0 ? uint64_t(size_override) : body.size();
  if (big_endian)
    put_be(b, size, 4);
  else
    put_le(b, size, 4);
  append(b, body);
  if (body.size() & 1) b.push_back(0);
  return b;
}

inline Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bytes_per_sample,
                      uint16_t bits) {
  Bytes b;
  put_le(b, tag, 2);
  put_le(b, channels, 2);
  put_le(b, rate, 4);
  put_le(b, uint64_t(rate) * channels * bytes_per_sample, 4);
  put_le(b, uint64_t(channels) * bytes_per_sample, 2);
  put_le(b, bits, 2);
  return b;
}

// WAVE_FORMAT_EXTENSIBLE: 40 bytes with valid bits and the sub-format code.
inline Bytes fmt_extensible(uint16_t channels, uint32_t rate, uint16_t bytes_per_sample,
                            uint16_t bits, uint16_t valid, uint16_t code) {
  Bytes b = fmt_body(0xFFFE, channels, rate, bytes_per_sample, bits);
  // 22 is the number of bytes that follow this field: 2 for the valid bits, 4 for the mask and 16
  // for the sub-format, whose first two bytes are the code.
  put_le(b, 22, 2);
  put_le(b, valid, 2);
  put_le(b, 0, 4);  // channel mask
  put_le(b, code, 2);
  static const uint8_t guid_rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  b.insert(b.end(), guid_rest, guid_rest + 14);
  return b;
}

// "RIFF" (or "RF64", "BW64") size "WAVE" and the chunks.
inline Bytes riff(const char* form, const Bytes& chunks) {
  Bytes b;
  put_id(b, form);
  // A RIFF size leaves out the first 8 bytes but counts the 4 of "WAVE". The 64-bit forms carry
  // all ones here, which points the reader to the ds64 chunk.
  put_le(b, std::string(form) == "RIFF" ? 4 + chunks.size() : 0xFFFFFFFFu, 4);
  put_id(b, "WAVE");
  append(b, chunks);
  return b;
}

inline Bytes wav(uint16_t channels, uint32_t rate, uint16_t bytes_per_sample, const Bytes& data,
                 uint16_t tag = 1) {
  Bytes chunks = chunk("fmt ", fmt_body(tag, channels, rate, bytes_per_sample,
                                        uint16_t(8 * bytes_per_sample)));
  append(chunks, chunk("data", data));
  return riff("RIFF", chunks);
}

inline Bytes ds64_body(uint64_t riff_size, uint64_t data_size) {
  Bytes b;
  put_le(b, riff_size, 8);
  put_le(b, data_size, 8);
  put_le(b, 0, 8);  // sample count
  put_le(b, 0, 4);  // table length
  return b;
}

inline Bytes rf64(uint16_t channels, uint32_t rate, uint16_t bytes_per_sample, const Bytes& data) {
  // ds64 comes first because a reader needs the real data size before it reaches the data chunk,
  // whose own size field is all ones. The RIFF size is left at 0.
  Bytes chunks = chunk("ds64", ds64_body(0, data.size()));
  append(chunks, chunk("fmt ", fmt_body(1, channels, rate, bytes_per_sample,
                                        uint16_t(8 * bytes_per_sample))));
  append(chunks, chunk("data", data, false, 0xFFFFFFFF));
  return riff("RF64", chunks);
}

// 80-bit IEEE extended of a whole rate.
inline Bytes extended(uint32_t rate) {
  Bytes b;
  if (rate == 0) {
    b.assign(10, 0);
    return b;
  }
  // Finds the highest set bit, which the 80-bit format stores explicitly at the top of its
  // mantissa. For 44100 top is 15, so the exponent is 16398 and the mantissa is 44100 << 48, or
  // 0xAC44000000000000. A zero rate would never end this loop properly, hence the branch above.
  int top = 31;
  while (!(rate & (1u << top))) --top;
  put_be(b, 16383 + top, 2);
  put_be(b, uint64_t(rate) << (63 - top), 8);
  return b;
}

inline Bytes comm_body(uint16_t channels, uint32_t frames, uint16_t bits, uint32_t rate,
                       const char* compression = nullptr) {
  Bytes b;
  put_be(b, channels, 2);
  put_be(b, frames, 4);
  put_be(b, bits, 2);
  append(b, extended(rate));
  if (compression) {
    put_id(b, compression);
    b.push_back(0);  // empty compression name (Pascal string) plus pad
    b.push_back(0);
  }
  return b;
}

inline Bytes ssnd(const Bytes& data, uint32_t offset = 0) {
  Bytes body;
  put_be(body, offset, 4);
  put_be(body, 0, 4);
  // Fills the gap announced by offset with 0xEE, so a decoder that ignores the offset would play
  // these bytes as audio.
  body.insert(body.end(), offset, 0xEE);
  append(body, data);
  return chunk("SSND", body, true);
}

// "FORM" size "AIFF"/"AIFC" and the chunks.
inline Bytes form(const char* type, const Bytes& chunks) {
  Bytes b;
  put_id(b, "FORM");
  put_be(b, 4 + chunks.size(), 4);
  put_id(b, type);
  append(b, chunks);
  return b;
}

inline Bytes aiff(uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& data) {
  // Bits are rounded up to whole bytes, so 20 bits count as 3. An incomplete last frame is left
  // out of the count although its bytes are still written. Channels and bits must not be 0, since
  // they form the divisor.
  uint32_t frames = uint32_t(data.size() / (channels * ((bits + 7) / 8)));
  Bytes chunks = chunk("COMM", comm_body(channels, frames, bits, rate), true);
  append(chunks, ssnd(data));
  return form("AIFF", chunks);
}

inline Bytes aifc(uint16_t channels, uint32_t rate, uint16_t bits, const char* compression,
                  const Bytes& data) {
  uint32_t frames = uint32_t(data.size() / (channels * ((bits + 7) / 8)));
  Bytes fver;
  put_be(fver, 0xA2805140u, 4);
  Bytes chunks = chunk("FVER", fver, true);
  append(chunks, chunk("COMM", comm_body(channels, frames, bits, rate, compression), true));
  append(chunks, ssnd(data));
  return form("AIFC", chunks);
}

}  // namespace pcmfiles
