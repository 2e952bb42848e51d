/*
 * Recognises a DSF or DSDIFF head by its first four bytes, walks its chunks up to the first sound
 * byte, and can write a small new head for the rest of a track. The Walker carries the byte source
 * and the result through both chunk loops and counts the bytes taken, so the sound offset is the
 * position on arrival. The source is only read forwards, so the properties must come before the
 * sound. DSF is little-endian and its chunk sizes include the 12-byte chunk header; DSDIFF is
 * big-endian and its sizes leave that header out.
 */
#include "renderer/engine/decoders/dsd_header.h"

#include <cstdio>
#include <cstring>

namespace {

// The casts come before the shifts because a byte promotes to signed int, where 128 or more
// shifted by 24 would reach the sign bit.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

struct Walker {
  const DsdByteSource& src;
  DsdHeader* h;
  bool read(uint8_t* dest, uint64_t n) {
    if (!src.read_exact(src.context, dest, n)) return false;
    h->position += n;
    return true;
  }
  // A skip of zero succeeds without calling the source, so callers can pass a remainder that may
  // be nothing.
  bool skip(uint64_t n) {
    if (n == 0) return true;
    if (!src.skip(src.context, n)) return false;
    h->position += n;
    return true;
  }
  bool fail(const char* text) {
    snprintf(h->error, sizeof h->error, "%s", text);
    return false;
  }
};

// Expects the 4 magic bytes to be consumed already; the 24 read here complete the 28-byte opening
// chunk. A short read or an impossible chunk size returns false with error left empty.
bool parse_dsf(Walker& w) {
  DsdSeekInfo& info = w.h->info;
  uint8_t b[40];
  if (!w.read(b, 24)) return false;
  uint64_t size = le64(b);
  if (size > 28 && !w.skip(size - 28)) return false;
  bool have_format = false;
  for (;;) {
    uint8_t head[12];
    if (!w.read(head, 12)) return false;
    uint64_t csize = le64(head + 4);
    if (memcmp(head, "fmt ", 4) == 0) {
      // The 12 header bytes and the 40 read below make 52. A smaller size would wrap csize - 52
      // into a huge skip.
      if (csize < 52) return false;
      if (!w.read(b, 40)) return false;
      if (!w.skip(csize - 52)) return false;
      uint32_t format_id = le32(b + 4);
      if (format_id != 0) {
        snprintf(w.h->error, sizeof w.h->error, "DSF format %u is not DSD raw", format_id);
        return false;
      }
      info.channels = le32(b + 12);
      info.dsdRate = le32(b + 16);
      info.lsbFirst = le32(b + 20) == 1 ? 1 : 0;
      // The count is in one-bit samples per channel: 98304 samples are 12288 bytes.
      info.bytesPerChannel = le64(b + 24) / 8;
      info.blockSize = le32(b + 32);
      if (info.channels < 1 || info.channels > 8 || info.dsdRate == 0 || info.blockSize < 1 ||
          info.blockSize > 65536) {
        snprintf(w.h->error, sizeof w.h->error, "DSF: %u channels, %u Hz, %u-byte blocks - not playable",
                 info.channels, info.dsdRate, info.blockSize);
        return false;
      }
      have_format = true;
    } else if (memcmp(head, "data", 4) == 0) {
      if (!have_format) return w.fail("DSF data before its format");
      info.audioOffset = w.h->position;
      // The size includes the chunk's own 12 bytes, so 24588 gives 24576 sound bytes; 12 or less
      // gives 0 instead of wrapping.
      info.audioBytes = csize >= 13 ? csize - 12 : 0;
      return true;
    } else {
      if (csize < 12) return false;
      if (!w.skip(csize - 12)) return false;
    }
  }
}

// Expects the FRM8 size and form type to be consumed already. The record starts zeroed, so a zero
// rate or channel count at the sound chunk means that its property has not been seen; lsbFirst and
// blockSize stay 0.
bool parse_dff(Walker& w) {
  DsdSeekInfo& info = w.h->info;
  for (;;) {
    uint8_t head[12];
    if (!w.read(head, 12)) return false;
    uint64_t size = be64(head + 4);
    // An odd-sized chunk is followed by one pad byte that its size does not count.
    uint64_t pad = size & 1;
    if (memcmp(head, "PROP", 4) == 0) {
      if (size < 4) return false;
      uint8_t type[4];
      if (!w.read(type, 4)) return false;
      uint64_t left = size - 4;
      if (memcmp(type, "SND ", 4) != 0) {
        if (!w.skip(left + pad)) return false;
        continue;
      }
      // left is what remains of PROP. Each sub-chunk must fit inside it, so a bad size cannot
      // carry the walk beyond PROP; a tail of under 12 bytes is skipped after the loop.
      while (left >= 12) {
        uint8_t sub[12];
        if (!w.read(sub, 12)) return false;
        left -= 12;
        uint64_t ssize = be64(sub + 4);
        if (ssize > left) return false;
        uint64_t used = 0;
        uint8_t body[4];
        if (memcmp(sub, "FS  ", 4) == 0 && ssize >= 4) {
          if (!w.read(body, 4)) return false;
          info.dsdRate = be32(body);
          used = 4;
        } else if (memcmp(sub, "CHNL", 4) == 0 && ssize >= 2) {
          if (!w.read(body, 2)) return false;
          info.channels = be16(body);
          used = 2;
        } else if (memcmp(sub, "CMPR", 4) == 0 && ssize >= 4) {
          if (!w.read(body, 4)) return false;
          used = 4;
          if (memcmp(body, "DSD ", 4) != 0) {
            snprintf(w.h->error, sizeof w.h->error, "DSDIFF compression '%.4s' (DST) is not supported",
                     reinterpret_cast<const char*>(body));
            return false;
          }
        }
        // used is what a branch above took from the body: a stereo CHNL of 10 bytes has its 2-byte
        // count read and its 8 bytes of ids skipped here.
        if (!w.skip(ssize - used)) return false;
        left -= ssize;
        if ((ssize & 1) && left > 0) {
          if (!w.skip(1)) return false;
          left -= 1;
        }
      }
      if (!w.skip(left + pad)) return false;
    } else if (memcmp(head, "DSD ", 4) == 0) {
      if (info.dsdRate == 0 || info.channels == 0) return w.fail("DSDIFF sound data before its properties");
      if (info.channels > 8) {
        snprintf(w.h->error, sizeof w.h->error, "DSDIFF: %u channels - not playable", info.channels);
        return false;
      }
      info.audioOffset = w.h->position;
      info.audioBytes = info.bytesPerChannel = size;
      return true;
    } else if (memcmp(head, "DST ", 4) == 0) {
      return w.fail("DST-compressed DSDIFF is not supported");
    } else {
      // The largest 64-bit size is odd, so size + pad would wrap to 0 and the chunk would pass as
      // empty.
      if (size > UINT64_MAX - 1 || !w.skip(size + pad)) return false;
    }
  }
}

struct Memory {
  const uint8_t* bytes;
  size_t n, pos;
};

bool mem_read(void* c, uint8_t* dest, uint64_t n) {
  Memory* m = static_cast<Memory*>(c);
  // Comparing with the bytes left avoids the overflow that pos + n could have, and it happens
  // before n is narrowed to size_t.
  if (n > m->n - m->pos) return false;
  memcpy(dest, m->bytes + m->pos, size_t(n));
  m->pos += size_t(n);
  return true;
}
bool mem_skip(void* c, uint64_t n) {
  Memory* m = static_cast<Memory*>(c);
  if (n > m->n - m->pos) return false;
  m->pos += size_t(n);
  return true;
}

void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put_be64(uint8_t* p, uint64_t v) {
  put_be32(p, uint32_t(v >> 32));
  put_be32(p + 4, uint32_t(v));
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put_le64(uint8_t* p, uint64_t v) {
  put_le32(p, uint32_t(v));
  put_le32(p + 4, uint32_t(v >> 32));
}

}  // namespace

// present is set last, so a failed parse can leave other fields filled in while present stays 0.
bool dsd_parse_head(const DsdByteSource& source, DsdHeader* h) {
  *h = DsdHeader{};
  Walker w{source, h};
  uint8_t magic[12];
  if (!w.read(magic, 4)) return false;
  bool ok;
  if (memcmp(magic, "DSD ", 4) == 0) {
    ok = parse_dsf(w);
  } else if (memcmp(magic, "FRM8", 4) == 0) {
    if (!w.read(magic, 12)) return false;
    if (memcmp(magic + 8, "DSD ", 4) != 0) return w.fail("not a DSDIFF file");
    h->info.dsdiff = 1;
    ok = parse_dff(w);
  } else {
    return w.fail("not a DSF or DSDIFF file");
  }
  if (ok) h->info.present = 1;
  return ok;
}

bool dsd_parse_head_bytes(const uint8_t* bytes, size_t n, DsdHeader* header) {
  Memory m{bytes, n, 0};
  DsdByteSource src{mem_read, mem_skip, &m};
  return dsd_parse_head(src, header);
}

// The limit of 8 channels keeps the DSDIFF head inside kDsdSeekHeaderMax: 74 + 32 = 106 bytes.
size_t seek_header_dsd(const DsdSeekInfo& info, uint64_t remaining, uint8_t* out) {
  uint32_t ch = info.channels;
  if (ch < 1 || ch > 8 || info.dsdRate == 0) return 0;
  if (info.dsdiff) {
    uint64_t audio = remaining * ch;  // interleaved: remaining counts every channel's bytes here
    size_t len = 74 + 4 * size_t(ch);
    memcpy(out, "FRM8", 4);
    // The FRM8 size leaves out its own 12 bytes: for stereo with 4096 remaining, audio is 8192,
    // len is 82 and the size is 8262.
    put_be64(out + 4, audio + len - 12);
    memcpy(out + 12, "DSD ", 4);
    memcpy(out + 16, "PROP", 4);
    // The 34 is 4 for the type, 16 for FS and 14 for CHNL up to its count. Stereo adds 8 for the
    // ids, giving 42.
    put_be64(out + 20, 4 * uint64_t(ch) + 34);
    memcpy(out + 28, "SND ", 4);
    memcpy(out + 32, "FS  ", 4);
    put_be64(out + 36, 4);
    put_be32(out + 44, info.dsdRate);
    memcpy(out + 48, "CHNL", 4);
    put_be64(out + 52, 4 * uint64_t(ch) + 2);
    out[60] = uint8_t(ch >> 8);
    out[61] = uint8_t(ch);
    uint8_t* id = out + 62;
    for (uint32_t c = 0; c < ch; ++c, id += 4) {
      if (ch == 2) {
        memcpy(id, c == 0 ? "SLFT" : "SRGT", 4);
      } else {
        char t[16];
        snprintf(t, sizeof t, "C%03u", (c + 1) % 1000);
        memcpy(id, t, 4);
      }
    }
    memcpy(id, "DSD ", 4);
    put_be64(id + 4, audio);
    return len;
  }
  if (info.blockSize == 0) return 0;
  memset(out, 0, 92);
  memcpy(out, "DSD ", 4);
  put_le64(out + 4, 28);
  // The total covers the 28, 52 and 12 head bytes as well as the sound, while the data chunk size
  // below adds only its own 12.
  put_le64(out + 12, 92 + remaining * ch);
  put_le64(out + 20, 0);
  memcpy(out + 28, "fmt ", 4);
  put_le64(out + 32, 52);
  put_le32(out + 40, 1);
  put_le32(out + 44, 0);
  put_le32(out + 48, ch == 1 ? 1 : 2);
  put_le32(out + 52, ch);
  put_le32(out + 56, info.dsdRate);
  put_le32(out + 60, info.lsbFirst ? 1 : 8);
  put_le64(out + 64, remaining * 8);
  put_le32(out + 72, info.blockSize);
  memcpy(out + 80, "data", 4);
  put_le64(out + 84, remaining * ch + 12);
  return 92;
}
