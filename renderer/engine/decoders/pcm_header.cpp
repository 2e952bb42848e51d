/*
 * Turns the head of a WAV or AIFF file into a PcmHeader, and single samples into signed 32-bit
 * values. The head kind picks a chunk walk, which pulls bytes through a PcmByteSource, hands the
 * format chunk to its body parser and stops at the first sample byte. Both walks start after the
 * 12-byte head, so the caller must already have consumed those bytes and set position to 12. From
 * there position advances with each successful read or skip and becomes dataOffset. The format
 * chunk has to come before the sample data, or the walk fails.
 */
#include "renderer/engine/decoders/pcm_header.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, because a plain int shifted by 24 could run into the sign
// bit.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Compares exactly four bytes, so ids in a file need no terminator and the blank in "fmt " counts.
bool is_id(const uint8_t* p, const char* id) { return memcmp(p, id, 4) == 0; }

// Reads min(size, cap) body bytes and skips the rest of the chunk with its pad byte.
bool read_body(const PcmByteSource& src, PcmHeader* h, uint32_t size, uint32_t cap,
               uint8_t* body, uint32_t* got) {
  // n never exceeds cap, which keeps the read inside the caller's buffer and size - n from
  // wrapping.
  uint32_t n = std::min(size, cap);
  if (!src.read_exact(src.context, body, n)) return false;
  // An odd chunk is followed by one pad byte that its size leaves out: size 27 with cap 16 reads
  // 16 and skips 11 + 1.
  uint64_t rest = uint64_t(size - n) + (size & 1);
  if (rest && !src.skip(src.context, rest)) return false;
  h->position += n + rest;
  *got = n;
  return true;
}

bool skip_chunk(const PcmByteSource& src, PcmHeader* h, uint32_t size) {
  // Widened to 64 bits first, since size 0xFFFFFFFF plus its pad byte would wrap to 0 and skip
  // nothing.
  uint64_t n = uint64_t(size) + (size & 1);
  if (n && !src.skip(src.context, n)) return false;
  h->position += n;
  return true;
}

bool read_chunk_head(const PcmByteSource& src, PcmHeader* h, uint8_t head[8]) {
  if (!src.read_exact(src.context, head, 8)) return false;
  h->position += 8;
  return true;
}

// A byte source over memory, for pcm_parse_head_bytes.
struct MemorySource {
  const uint8_t* bytes;
  size_t n;
  // Next unread byte. It stays at or below n, so the subtraction in memory_read and memory_skip
  // cannot wrap.
  size_t at;
};

bool memory_read(void* context, uint8_t* dest, uint64_t n) {
  MemorySource* m = static_cast<MemorySource*>(context);
  // A request larger than what is left fails whole: nothing is copied and the cursor stays put.
  if (n > m->n - m->at) return false;
  memcpy(dest, m->bytes + m->at, size_t(n));
  m->at += size_t(n);
  return true;
}

bool memory_skip(void* context, uint64_t n) {
  MemorySource* m = static_cast<MemorySource*>(context);
  if (n > m->n - m->at) return false;
  m->at += size_t(n);
  return true;
}

}  // namespace

PcmHeadKind pcm_head_kind(const uint8_t* head, size_t n) {
  // The second id ends at byte 11, so a shorter buffer is turned down before any compare reads
  // past it.
  if (n < 12) return PcmHeadKind::None;
  if ((is_id(head, "RIFF") || is_id(head, "RF64") || is_id(head, "BW64")) &&
      is_id(head + 8, "WAVE"))
    return PcmHeadKind::Wav;
  if (is_id(head, "FORM")) {
    if (is_id(head + 8, "AIFF")) return PcmHeadKind::Aiff;
    if (is_id(head + 8, "AIFC")) return PcmHeadKind::Aifc;
  }
  return PcmHeadKind::None;
}

// Fills f only after every check has passed, so a refused body leaves it untouched. A body under
// 16 bytes fails with an empty error.
bool pcm_wav_fmt(const uint8_t* body, uint32_t n, PcmFormat* f, char* error, size_t size) {
  if (error && size) error[0] = 0;
  if (n < 16) return false;
  uint32_t tag = le16(body);
  uint32_t channels = le16(body + 2);
  uint32_t rate = le32(body + 4);
  uint32_t block_align = le16(body + 12);
  uint32_t bits = le16(body + 14);
  uint32_t code = tag;
  uint32_t valid = bits;
  bool plain = true;
  // The extensible form keeps the real format code at byte 24 and the valid bits at byte 18. Below
  // 26 bytes the code cannot be read, so the format is refused and the message shows the outer
  // tag, 65534.
  if (tag == 0xFFFE) {
    if (n < 26) {
      plain = false;
    } else {
      uint32_t v = le16(body + 18);
      // Zero or a value above the container's bits is not usable, so bits stands in: 20 valid bits
      // in 16 become 16.
      valid = (v != 0 && v <= bits) ? v : bits;
      code = le16(body + 24);
    }
  }
  // Also keeps a zero channel count away from the division below.
  if (!plain || (code != 1 && code != 3) || channels == 0 || rate == 0 || block_align == 0) {
    snprintf(error, size, "WAV format %u (%u channels, %u Hz) is not plain PCM", code, channels,
             rate);
    return false;
  }
  if (rate < kPcmRateMin || rate > kPcmRateMax) {
    snprintf(error, size, "WAV sample rate %u Hz is outside %u to %u Hz - the header is damaged", rate, kPcmRateMin,
             kPcmRateMax);
    return false;
  }
  // The width comes from the block align, not from bits: a block of 8 bytes over 2 channels gives
  // 4 bytes per sample.
  uint32_t bytes = block_align / channels;
  // Float samples are read as 32-bit IEEE values; any other width would be
  // played as noise.
  if (code == 3 && bytes != 4) {
    snprintf(error, size,
             "WAV float samples of %u bytes are not supported - only 32-bit float is played",
             bytes);
    return false;
  }
  f->rate = rate;
  f->bytesPerSample = bytes;
  f->channels = channels;
  // More valid bits than the container holds would overstate the track.
  f->validBits = std::min(valid, bytes * 8);
  f->bigEndian = false;
  f->isFloat = code == 3;
  return true;
}

// The value is the 64-bit mantissa shifted right by 16446 - e. For 44100 stored with exponent
// 16398 the shift is 48. Exponents 16383 to 16414 give shifts of 63 down to 32, so the result fits
// 32 bits. The mask drops the sign bit.
uint32_t pcm_aiff_rate(const uint8_t ext[10]) {
  uint32_t e = be16(ext) & 0x7FFF;
  if (e < 16383 || e > 16414) return 0;
  uint64_t mantissa = (uint64_t(be32(ext + 2)) << 32) | be32(ext + 6);
  return uint32_t(mantissa >> (16446 - e));
}

bool pcm_aiff_comm(const uint8_t* body, uint32_t n, bool aifc, PcmFormat* f, char* error,
                   size_t size) {
  if (error && size) error[0] = 0;
  if (n < 18) return false;
  uint32_t channels = be16(body);
  uint32_t sample_size = be16(body + 6);
  uint32_t rate = pcm_aiff_rate(body + 8);
  bool big_endian = true;
  bool is_float = false;
  // The compression id fills bytes 18 to 21. Without it the big-endian integer defaults stand, as
  // they do for "NONE" and "twos".
  if (aifc && n >= 22) {
    const uint8_t* c = body + 18;
    if (is_id(c, "NONE") || is_id(c, "twos")) {
    } else if (is_id(c, "sowt")) {
      big_endian = false;
    } else if (is_id(c, "fl32") || is_id(c, "FL32")) {
      is_float = true;
    } else {
      snprintf(error, size, "AIFC compression '%.4s' is not supported", (const char*)c);
      return false;
    }
  }
  // A rate of 0 is how pcm_aiff_rate reports an exponent it cannot use, so that case fails here
  // without a message.
  if (channels == 0 || rate == 0 || sample_size == 0) return false;
  if (rate < kPcmRateMin || rate > kPcmRateMax) {
    snprintf(error, size, "AIFF sample rate %u Hz is outside %u to %u Hz - the header is damaged", rate, kPcmRateMin,
             kPcmRateMax);
    return false;
  }
  // Rounds up to whole bytes: 20 bits take (20 + 7) / 8 = 3.
  uint32_t bytes = (sample_size + 7) / 8;
  if (is_float && bytes != 4) {
    snprintf(error, size,
             "AIFC float samples of %u bits are not supported - only 32-bit float is played",
             sample_size);
    return false;
  }
  f->rate = rate;
  f->bytesPerSample = bytes;
  f->channels = channels;
  f->validBits = sample_size;
  f->bigEndian = big_endian;
  f->isFloat = is_float;
  return true;
}

bool pcm_parse_wav(const PcmByteSource& src, PcmHeader* h) {
  h->error[0] = 0;
  bool format_seen = false;
  bool have_ds64 = false;
  uint64_t ds64_data = 0;
  uint8_t head[8];
  uint8_t body[40];
  // Each turn consumes at least the 8-byte chunk head, so the walk ends at the data chunk, at a
  // refusal or when the source runs dry.
  for (;;) {
    if (!read_chunk_head(src, h, head)) return false;
    uint32_t size = le32(head + 4);
    uint32_t got = 0;
    if (is_id(head, "fmt ")) {
      if (size < 16) return false;
      // The cap of 40 is the size of body and must not grow without it.
      if (!read_body(src, h, size, 40, body, &got)) return false;
      if (!pcm_wav_fmt(body, got, &h->format, h->error, sizeof h->error)) return false;
      format_seen = true;
    } else if (is_id(head, "ds64")) {
      if (size < 16) return false;
      if (!read_body(src, h, size, 16, body, &got)) return false;
      ds64_data = le64(body + 8);
      have_ds64 = true;
    } else if (is_id(head, "data")) {
      if (!format_seen) {
        snprintf(h->error, sizeof h->error, "WAV data before its format");
        return false;
      }
      h->dataOffset = h->position;
      // All ones means the size did not fit in 32 bits and the ds64 value replaces it, provided
      // that chunk came earlier. Without one the length is 0, unknown.
      h->dataBytes = size == 0xFFFFFFFFu ? (have_ds64 ? ds64_data : 0) : size;
      return true;
    } else {
      if (!skip_chunk(src, h, size)) return false;
    }
  }
}

bool pcm_parse_aiff(const PcmByteSource& src, bool aifc, PcmHeader* h) {
  h->error[0] = 0;
  bool format_seen = false;
  uint8_t head[8];
  uint8_t body[26];
  for (;;) {
    if (!read_chunk_head(src, h, head)) return false;
    uint32_t size = be32(head + 4);
    uint32_t got = 0;
    if (is_id(head, "COMM")) {
      if (size < 18) return false;
      if (!read_body(src, h, size, 26, body, &got)) return false;
      if (!pcm_aiff_comm(body, got, aifc, &h->format, h->error, sizeof h->error)) return false;
      format_seen = true;
    } else if (is_id(head, "SSND")) {
      if (!format_seen) {
        snprintf(h->error, sizeof h->error, "AIFF sound data before its format");
        return false;
      }
      // These 8 bytes belong to the chunk and are counted in its size. The first four give the gap
      // before the first sample.
      uint8_t ob[8];
      if (!src.read_exact(src.context, ob, 8)) return false;
      h->position += 8;
      uint32_t offset = be32(ob);
      if (offset && !src.skip(src.context, offset)) return false;
      h->position += offset;
      h->dataOffset = h->position;
      // With size 54 and offset 6, 54 - 6 - 8 leaves 40 sample bytes. The sum is 64-bit so that a
      // huge offset cannot wrap and pass the test; a size with no room left gives 0.
      h->dataBytes = uint64_t(offset) + 8 < size ? size - offset - 8 : 0;
      return true;
    } else {
      if (!skip_chunk(src, h, size)) return false;
    }
  }
}

PcmHeadResult pcm_parse_head_bytes(const uint8_t* bytes, size_t n, PcmHeader* h) {
  memset(h, 0, sizeof *h);
  PcmHeadKind kind = pcm_head_kind(bytes, n);
  if (kind == PcmHeadKind::None) return PcmHeadResult::Headerless;
  // The cursor and h->position both start at 12, which keeps dataOffset a true file offset.
  MemorySource mem{bytes, n, 12};
  PcmByteSource src{memory_read, memory_skip, &mem};
  h->position = 12;
  bool ok = kind == PcmHeadKind::Wav ? pcm_parse_wav(src, h)
                                     : pcm_parse_aiff(src, kind == PcmHeadKind::Aifc, h);
  return ok ? PcmHeadResult::Parsed : PcmHeadResult::Failed;
}

int32_t pcm_sample_to_s32(const uint8_t* p, uint32_t bytes, bool big_endian, bool is_float) {
  if (is_float) {
    uint32_t raw = big_endian ? be32(p) : le32(p);
    float value;
    memcpy(&value, &raw, sizeof value);
    // Scaling in double is exact, and clamping before the cast matters because converting an
    // out-of-range double to int32_t is undefined. NaN fails both comparisons and is caught by its
    // own test.
    double v = double(value) * 2147483648.0;
    if (v >= 2147483647.0) return int32_t(0x7FFFFFFF);
    if (v <= -2147483648.0) return int32_t(0x80000000u);
    if (std::isnan(v)) return 0;
    return int32_t(v);
  }
  // Flipping the top bit moves the unsigned midpoint 0x80 to 0 and 0xFF to 0x7F.
  if (bytes == 1 && !big_endian) return int32_t(uint32_t(p[0] ^ 0x80) << 24);
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes && i < 4; ++i) {
    // Takes bytes from the most significant down, so short samples end up left-justified and bytes
    // past the fourth are dropped. Little-endian 01 00 80 becomes 0x80000100.
    uint8_t b = big_endian ? p[i] : p[bytes - 1 - i];
    v |= uint32_t(b) << (24 - 8 * i);
  }
  return int32_t(v);
}
