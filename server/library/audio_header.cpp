/*
 * Fills AudioProps for seven container kinds from positioned reads, without decoding sound.
 * audio_header_read opens the file and hands it to audio_header_read_open, which picks one reader
 * by kind and then reads the tags whether or not that reader succeeded. The readers test some
 * fields they may not have set, so props should arrive zeroed, and a reader that returns false can
 * leave part of it filled. Bitrate is kept in bytes per second, not bits. format_text turns the
 * stored values into the short label of a track.
 */
#include "server/library/audio_header.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "server/library/tag_helpers.h"
#include "server/library/tag_readers.h"
#include "server/library/tag_values.h"

namespace library {

namespace {

// Each chunk step costs a read, so the walks stop after this many even if a damaged file holds
// thousands of tiny chunks.
constexpr int kMaxChunks = 256;
constexpr int kMaxSubChunks = 64;
constexpr int kMaxTopBoxes = 64;
constexpr uint64_t kMoovMax = 64ull * 1024 * 1024;

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t be64(const unsigned char* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

}  // namespace

// Returns the bytes to skip at the start of the file, or 0 without a tag, so callers can use it
// directly as an offset. The size holds seven bits per byte: 00 00 02 01 is 2 * 128 + 1 = 257, the
// 10-byte header makes it 267, and a footer 277.
uint64_t id3v2_tag_size(const platform::RandomFile& f) {
  unsigned char h[10];
  if (!f.read_at(0, h, 10) || std::memcmp(h, "ID3", 3) != 0) return 0;
  if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return 0;
  const uint64_t s = (uint64_t(h[6]) << 21) | (uint64_t(h[7]) << 14) | (uint64_t(h[8]) << 7) | h[9];
  return s + 10 + ((h[5] & 0x10) ? 10 : 0);
}

// Walks the chunks up to "data", so "fmt " has to come before it. A file without "data" still
// succeeds, with the duration left as it was.
bool wav_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p) {
  unsigned char h[12];
  if (!f.read_at(0, h, 12) || std::memcmp(h + 8, "WAVE", 4) != 0) return false;
  const bool rf64 = !std::memcmp(h, "RF64", 4) || !std::memcmp(h, "BW64", 4);
  if (!rf64 && std::memcmp(h, "RIFF", 4) != 0) return false;
  uint64_t ds64 = 0, data_size = 0;
  bool fmt = false, data = false;
  uint32_t block_align = 0;
  uint64_t offset = 12;
  for (int n = 0; n < kMaxChunks && offset + 8 <= size; ++n) {
    unsigned char c[8];
    if (!f.read_at(offset, c, 8)) break;
    const uint64_t csize = le32(c + 4);
    if (!std::memcmp(c, "ds64", 4)) {
      unsigned char d[16];
      if (f.read_at(offset + 8, d, 16)) ds64 = le64(d + 8);
    } else if (!std::memcmp(c, "fmt ", 4)) {
      unsigned char d[40] = {};
      const size_t want = static_cast<size_t>(std::min<uint64_t>(csize, 40));
      if (want < 16 || !f.read_at(offset + 8, d, want)) return false;
      fmt = true;
      p.channels = le16(d + 2);
      p.sample_rate = le32(d + 4);
      block_align = le16(d + 12);
      p.bits = le16(d + 14);
      // Extensible format: the valid bits replace the container bits, so 24-bit sound in 32-bit
      // slots reports 24.
      if (le16(d) == 0xFFFE && want >= 20 && le16(d + 18) != 0) p.bits = le16(d + 18);
    } else if (!std::memcmp(c, "data", 4)) {
      data = true;
      data_size = csize;
      if (rf64 && csize == 0xFFFFFFFFu) data_size = ds64;
      const uint64_t start = offset + 8;
      if (start > size) data_size = 0;
      else if (data_size > size - start) data_size = size - start;
      break;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14.
    offset += 8 + csize + (csize & 1);
  }
  if (!fmt || p.sample_rate == 0) return false;
  // The integer division drops an incomplete last block: 176403 bytes in blocks of 4 are 44100
  // samples, 1 s at 44100 Hz.
  if (data && block_align != 0) p.duration = static_cast<double>(data_size / block_align) / p.sample_rate;
  p.bitrate = static_cast<uint32_t>(((p.bits + 7u) / 8u) * p.channels * uint64_t(p.sample_rate));
  return true;
}

bool flac_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p) {
  const uint64_t start = id3v2_tag_size(f);
  unsigned char b[42];
  // The 42 bytes are the marker, a 4-byte block header and the 34-byte STREAMINFO, which must be
  // the first block (type 0); the mask drops the last-block flag.
  if (!f.read_at(start, b, 42) || std::memcmp(b, "fLaC", 4) != 0 || (b[4] & 0x7F) != 0) return false;
  const unsigned char* si = b + 8;
  // Rate (20 bits), channels less one (3 bits) and depth less one (5 bits) share bytes: 0A C4 42
  // F0 gives 44100 Hz, 2 channels, 16 bits.
  p.sample_rate = (uint32_t(si[10]) << 12) | (uint32_t(si[11]) << 4) | (si[12] >> 4);
  p.channels = static_cast<uint16_t>(((si[12] >> 1) & 7) + 1);
  p.bits = static_cast<uint16_t>((((si[12] & 1) << 4) | (si[13] >> 4)) + 1);
  const uint64_t total = (uint64_t(si[13] & 0x0F) << 32) | be32(si + 14);
  if (p.sample_rate != 0) p.duration = static_cast<double>(total) / p.sample_rate;
  // A stream may leave its sample total at 0 for unknown; the bitrate is then that of the unpacked
  // sound. Otherwise it is the whole file, tags and pictures included, over the duration.
  if (p.duration > 0)
    p.bitrate = clamp_u32(static_cast<double>(size) / p.duration);
  else
    p.bitrate = p.sample_rate * ((p.bits + 7u) / 8u) * p.channels;
  return p.sample_rate != 0;
}

bool aiff_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p) {
  unsigned char h[12];
  if (!f.read_at(0, h, 12) || std::memcmp(h, "FORM", 4) != 0) return false;
  if (std::memcmp(h + 8, "AIFF", 4) != 0 && std::memcmp(h + 8, "AIFC", 4) != 0) return false;
  uint64_t offset = 12;
  for (int n = 0; n < kMaxChunks && offset + 8 <= size; ++n) {
    unsigned char c[8];
    if (!f.read_at(offset, c, 8)) break;
    const uint64_t csize = be32(c + 4);
    if (!std::memcmp(c, "COMM", 4)) {
      unsigned char d[18];
      if (!f.read_at(offset + 8, d, 18)) return false;
      p.channels = be16(d);
      const uint32_t frames = be32(d + 2);
      p.bits = be16(d + 6);
      const int exponent = ((d[8] & 0x7F) << 8) | d[9];
      const uint64_t mantissa = be64(d + 10);
      double rate = 0;
      if (exponent != 0 || mantissa != 0) {
        // The rate is an 80-bit extended float: the bias 16383 plus 63 fraction bits makes 16446.
        // For 44100 the exponent is 16398 and the mantissa 44100 * 2^48, so ldexp scales by 2^-48.
        rate = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
        if (d[8] & 0x80) rate = -rate;
        rate += 0.5;
      }
      p.sample_rate = rate > 0 && rate < 4294967295.0 ? static_cast<uint32_t>(rate) : 0;
      if (p.sample_rate != 0) p.duration = static_cast<double>(frames) / p.sample_rate;
      p.bitrate = static_cast<uint32_t>(p.channels * ((p.bits + 7u) / 8u) * uint64_t(p.sample_rate));
      return p.sample_rate != 0;
    }
    offset += 8 + csize + (csize & 1);
  }
  return false;
}

// The expected layout puts "fmt " right after a 28-byte first chunk, so one 80-byte read is
// enough. One bit per sample marks DSD for format_text. Stereo at 2822400 Hz gives 2 * 352800 =
// 705600 bytes per second.
bool dsf_header_read(const platform::RandomFile& f, uint64_t, AudioProps& p) {
  unsigned char h[80];
  if (!f.read_at(0, h, 80) || std::memcmp(h, "DSD ", 4) != 0 || std::memcmp(h + 28, "fmt ", 4) != 0) return false;
  p.channels = static_cast<uint16_t>(le32(h + 52) & 0xFFFF);
  p.sample_rate = le32(h + 56);
  const uint64_t samples = le64(h + 64);
  p.bits = 1;
  if (p.sample_rate != 0) p.duration = static_cast<double>(samples) / p.sample_rate;
  p.bitrate = p.channels * (p.sample_rate / 8);
  return p.sample_rate != 0;
}

// Chunk headers here are 12 bytes, with a 64-bit size. Rate and channels come from PROP, which
// must precede the sound chunk because the walk ends there.
bool dsdiff_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p) {
  unsigned char h[16];
  if (!f.read_at(0, h, 16) || std::memcmp(h, "FRM8", 4) != 0 || std::memcmp(h + 12, "DSD ", 4) != 0) return false;
  p.bits = 1;
  uint64_t data_size = 0;
  bool have_data = false;
  uint32_t frame_count = 0;
  uint16_t frame_rate = 0;
  uint64_t offset = 16;
  for (int n = 0; n < kMaxChunks && offset + 12 <= size; ++n) {
    unsigned char c[12];
    if (!f.read_at(offset, c, 12)) break;
    const uint64_t csize = be64(c + 4);
    if (!std::memcmp(c, "PROP", 4)) {
      const uint64_t end = csize > size ? size : offset + 12 + csize;
      uint64_t sub = offset + 16;
      for (int k = 0; k < kMaxSubChunks && sub + 12 <= end; ++k) {
        unsigned char s[12];
        if (!f.read_at(sub, s, 12)) break;
        const uint64_t ssize = be64(s + 4);
        if (!std::memcmp(s, "FS  ", 4)) {
          unsigned char v[4];
          if (f.read_at(sub + 12, v, 4)) p.sample_rate = be32(v);
        } else if (!std::memcmp(s, "CHNL", 4)) {
          unsigned char v[2];
          if (f.read_at(sub + 12, v, 2)) p.channels = be16(v);
        }
        // An impossible size ends the walk before it can wrap sub; values already found stay.
        if (ssize > size) break;
        sub += 12 + ssize + (ssize & 1);
      }
    } else if (!std::memcmp(c, "DSD ", 4)) {
      data_size = csize;
      have_data = true;
      break;
    } else if (!std::memcmp(c, "DST ", 4)) {
      unsigned char v[18];
      // The size of compressed DST says nothing about time, so frame count and rate are taken from
      // FRTE, expected as its first sub-chunk: 750 frames at 75 a second last 10 s.
      if (f.read_at(offset + 12, v, 18) && !std::memcmp(v, "FRTE", 4)) {
        frame_count = be32(v + 12);
        frame_rate = be16(v + 16);
      }
      break;
    }
    if (csize > size) break;
    offset += 12 + csize + (csize & 1);
  }
  if (p.sample_rate == 0 || p.channels == 0) return false;
  // Plain DSD packs eight samples into a byte, over all channels: 5644800 bytes in stereo at
  // 2822400 Hz last 8 s.
  if (have_data)
    p.duration = static_cast<double>(data_size) * 8.0 / p.channels / p.sample_rate;
  else if (frame_count != 0 && frame_rate != 0)
    p.duration = static_cast<double>(frame_count) / frame_rate;
  p.bitrate = p.channels * (p.sample_rate / 8);
  return true;
}

// Looks for the first Layer III frame in the 64 KiB after any ID3v2 tag, then takes the duration
// from the frame count of a Xing, Info or VBRI header, or else from the audio size at that frame's
// bitrate. p.bits is not touched.
bool mp3_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p) {
  static const int kRates[3] = {44100, 48000, 32000};
  static const int kMpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kMpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  const uint64_t start = id3v2_tag_size(f);
  std::vector<unsigned char> buf(65536, 0);
  const size_t n = f.read_some_at(start, buf.data(), buf.size());
  if (n == 0) return false;
  size_t i = 0;
  bool found = false;
  int version = 0, kbps = 0, rate = 0, samples = 0;
  for (; i + 4 <= n; ++i) {
    const unsigned char* h = buf.data() + i;
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) continue;
    const int v = (h[1] >> 3) & 3;
    if (v == 1 || ((h[1] >> 1) & 3) != 1) continue;
    const int bi = h[2] >> 4, ri = (h[2] >> 2) & 3;
    if (bi == 0 || bi == 15 || ri == 3) continue;
    int r = kRates[ri];
    if (v == 2) r /= 2;
    if (v == 0) r /= 4;
    const int k = v == 3 ? kMpeg1[bi] : kMpeg2[bi];
    const int spf = v == 3 ? 1152 : 576;
    // At 128 kbps and 44100 Hz this is 144 * 128000 / 44100 = 417, plus one byte when the frame is
    // padded.
    const size_t frame_len = static_cast<size_t>((spf / 8) * k * 1000 / r + ((h[2] >> 1) & 1));
    const size_t next = i + frame_len;
    // Sync bits also occur by chance in other data, so a second sync must follow where the frame
    // ends; if that place lies past the buffer, the candidate is accepted unconfirmed.
    if (next + 2 > n || (buf[next] == 0xFF && (buf[next + 1] & 0xE0) == 0xE0)) {
      found = true;
      version = v, kbps = k, rate = r, samples = spf;
      break;
    }
  }
  if (!found) return false;
  const unsigned char* h = buf.data() + i;
  p.channels = (h[3] >> 6) == 3 ? 1 : 2;
  p.sample_rate = static_cast<uint32_t>(rate);
  uint64_t audio = size > start + i ? size - (start + i) : 0;
  if (size > 128) {
    unsigned char t[3];
    if (f.read_at(size - 128, t, 3) && !std::memcmp(t, "TAG", 3) && audio >= 128) audio -= 128;
  }
  const bool mono = p.channels == 1;
  // The Xing or Info header follows the 4-byte frame header and the side information, whose length
  // depends on version and channel mode; for MPEG-1 stereo that is byte 36. Its frame count is
  // present only if flag bit 0 is set.
  const size_t side = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  uint32_t frames = 0;
  if (i + side + 16 <= n) {
    const unsigned char* x = h + 4 + side;
    if ((!std::memcmp(x, "Xing", 4) || !std::memcmp(x, "Info", 4)) && (x[7] & 1)) frames = be32(x + 8);
  }
  if (frames == 0 && i + 54 <= n && !std::memcmp(h + 36, "VBRI", 4)) frames = be32(h + 50);
  // 10000 frames of 1152 samples at 44100 Hz last about 261 s; without a count, 1600000 bytes at
  // 128 kbps last 100 s.
  if (frames != 0)
    p.duration = static_cast<double>(frames) * samples / rate;
  else
    p.duration = static_cast<double>(audio) * 8.0 / (kbps * 1000.0);
  p.bitrate = p.duration > 0 ? clamp_u32(static_cast<double>(audio) / p.duration) : static_cast<uint32_t>(kbps * 125);
  return true;
}

// Looks only among siblings; callers go deeper by searching the returned payload. The outputs are
// set only on success.
bool mp4_find_box(const unsigned char* begin, const unsigned char* end, const char* type,
                  const unsigned char*& payload, const unsigned char*& box_end) {
  const unsigned char* pos = begin;
  while (end - pos >= 8) {
    uint64_t size = be32(pos);
    size_t header = 8;
    if (size == 1) {
      if (end - pos < 16) return false;
      size = be64(pos + 8);
      header = 16;
    } else if (size == 0) {
      size = static_cast<uint64_t>(end - pos);
    }
    // A size below the header could stall the loop or put payload past box_end; one beyond end
    // would leave the buffer.
    if (size < header || size > static_cast<uint64_t>(end - pos)) return false;
    if (!std::memcmp(pos + 4, type, 4)) {
      payload = pos + header;
      box_end = pos + size;
      return true;
    }
    pos += size;
  }
  return false;
}

// Steps over top-level boxes by their headers alone, so a large mdat before moov costs only a
// small read. The first track with a "soun" handler decides the result.
bool mp4_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p) {
  uint64_t offset = 0;
  bool moov = false;
  uint64_t payload_at = 0, payload_len = 0;
  for (int n = 0; n < kMaxTopBoxes && offset + 8 <= size; ++n) {
    unsigned char h[16];
    if (!f.read_at(offset, h, 8)) break;
    uint64_t bsize = be32(h);
    uint64_t header = 8;
    if (bsize == 1) {
      if (!f.read_at(offset, h, 16)) break;
      bsize = be64(h + 8);
      header = 16;
    } else if (bsize == 0) {
      bsize = size - offset;
    }
    if (bsize < header) break;
    if (!std::memcmp(h + 4, "moov", 4)) {
      moov = true;
      payload_at = offset + header;
      payload_len = bsize - header;
      break;
    }
    if (bsize > size - offset) break;
    offset += bsize;
  }
  if (!moov || payload_len < 1 || payload_len > kMoovMax) return false;
  std::vector<unsigned char> buf(static_cast<size_t>(payload_len), 0);
  if (!f.read_at(payload_at, buf.data(), buf.size())) return false;
  const unsigned char* b = buf.data();
  const unsigned char* e = b + buf.size();
  const unsigned char *trak, *trak_end;
  while (mp4_find_box(b, e, "trak", trak, trak_end)) {
    // Advance before the continue statements below, or a track that is not sound would be found
    // again forever.
    b = trak_end;
    const unsigned char *mdia, *mdia_end, *hdlr, *hdlr_end;
    if (!mp4_find_box(trak, trak_end, "mdia", mdia, mdia_end)) continue;
    if (!mp4_find_box(mdia, mdia_end, "hdlr", hdlr, hdlr_end)) continue;
    if (hdlr_end - hdlr < 12 || std::memcmp(hdlr + 8, "soun", 4) != 0) continue;
    const unsigned char *mdhd, *mdhd_end;
    if (mp4_find_box(mdia, mdia_end, "mdhd", mdhd, mdhd_end) && mdhd_end - mdhd >= 24) {
      uint32_t timescale;
      uint64_t length;
      // Version 1 has 64-bit times, which shifts the timescale from byte 12 to byte 20.
      if (mdhd[0] == 1 && mdhd_end - mdhd >= 36) {
        timescale = be32(mdhd + 20);
        length = be64(mdhd + 24);
      } else {
        timescale = be32(mdhd + 12);
        length = be32(mdhd + 16);
      }
      if (timescale != 0) p.duration = static_cast<double>(length) / timescale;
    }
    const unsigned char *minf, *minf_end, *stbl, *stbl_end, *stsd, *stsd_end;
    if (!mp4_find_box(mdia, mdia_end, "minf", minf, minf_end)) return false;
    if (!mp4_find_box(minf, minf_end, "stbl", stbl, stbl_end)) return false;
    if (!mp4_find_box(stbl, stbl_end, "stsd", stsd, stsd_end)) return false;
    if (stsd_end - stsd < 44) return false;
    const unsigned char* entry = stsd + 8;
    const uint32_t esize = be32(entry);
    if (esize < 36 || esize > static_cast<uint64_t>(stsd_end - entry)) return false;
    const unsigned char* entry_end = entry + esize;
    p.channels = be16(entry + 24);
    p.bits = be16(entry + 26);
    // Upper half of a 16.16 fixed-point rate, so it cannot hold 96000; ALAC replaces it from its
    // own configuration below.
    p.sample_rate = be16(entry + 32);
    if (!std::memcmp(entry + 4, "alac", 4)) {
      p.codec = "ALAC";
      const unsigned char *alac, *alac_end;
      if (mp4_find_box(entry + 36, entry_end, "alac", alac, alac_end) && alac_end - alac >= 28) {
        p.bits = alac[9];
        p.channels = alac[13];
        p.sample_rate = be32(alac + 24);
      }
    } else if (!std::memcmp(entry + 4, "mp4a", 4)) {
      p.codec = "AAC";
      // AAC has no fixed sample depth; 0 makes format_text stop after the codec name.
      p.bits = 0;
    } else {
      p.codec.assign(reinterpret_cast<const char*>(entry + 4), 4);
    }
    p.bitrate = p.duration > 0 ? clamp_u32(static_cast<double>(size) / p.duration) : 0;
    return p.sample_rate != 0;
  }
  return false;
}

bool audio_header_read_open(const platform::RandomFile& file, uint32_t kind, uint64_t file_size,
                            AudioProps& props, TagBlock& tags) {
  bool ok = false;
  switch (kind) {
    case kWav: ok = wav_header_read(file, file_size, props); break;
    case kFlac: ok = flac_header_read(file, file_size, props); break;
    case kAiff: ok = aiff_header_read(file, file_size, props); break;
    case kDsf: ok = dsf_header_read(file, file_size, props); break;
    case kDsdiff: ok = dsdiff_header_read(file, file_size, props); break;
    case kMp3: ok = mp3_header_read(file, file_size, props); break;
    case kMp4: ok = mp4_header_read(file, file_size, props); break;
    default: return false;
  }
  tags_read(file, kind, file_size, tags);
  return ok;
}

bool audio_header_read(const std::string& path, uint32_t kind, uint64_t file_size, AudioProps& props,
                       TagBlock& tags) {
  if (kind < kWav || kind > kMp4) return false;
  platform::RandomFile file(path);
  if (!file.is_open()) return false;
  bool ok = false;
  try {
    ok = audio_header_read_open(file, kind, file_size, props, tags);
  } catch (const std::bad_alloc&) {
    ok = false;  // the file closes with its guard; the tags read so far stay
  }
  const std::string cut = tag_block_bound(tags);
  if (!cut.empty() && log_enabled())
    log_write(LOG_WARN, "library",
              "tags of " + path + " cut to " + std::to_string(kTagTextMax / 1024) + " KiB a text and " +
                  std::to_string(kTagValuesMax) + " values a field: " + cut);
  return ok;
}

// An ext of flac with 24 bits at 96000 Hz and no codec gives "FLAC 24/96"; 44100 Hz prints as
// 44.1. Zero bits leave out the rate as well.
std::string format_text(const LibraryEntry& e) {
  std::string out;
  for (char c : e.ext) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (!e.codec.empty()) out += " " + e.codec;
  if (e.bits == 1) {
    // 2822400 / 44100 = 64, hence DSD64.
    if (e.sample_rate != 0) out += " DSD" + std::to_string(e.sample_rate / 44100);
    return out;
  }
  if (e.bits == 0) return out;
  if (e.sample_rate != 0) {
    char buf[32];
    if (e.sample_rate % 1000 == 0)
      std::snprintf(buf, sizeof buf, " %u/%u", unsigned(e.bits), e.sample_rate / 1000);
    else
      std::snprintf(buf, sizeof buf, " %u/%.1f", unsigned(e.bits), e.sample_rate / 1000.0);
    out += buf;
  }
  return out;
}

}  // namespace library
