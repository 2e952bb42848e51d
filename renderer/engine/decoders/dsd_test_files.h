/*
 * Builds complete DSF and DSDIFF files as byte vectors from a small spec. le, be and text append
 * numbers and four-letter ids, and dsf and dff assemble each chunk on its own first, because its
 * size must be written before its body. The sound is pattern, which differs by channel and
 * position, so a swapped or lost byte shows. DSF lays it out in a block per channel, DSDIFF byte
 * by byte across the channels.
 */
#pragma once
// DSF and DSDIFF files made in memory for the DSD tests.

#include <cstdint>
#include <string>
#include <vector>

namespace dsdfiles {

using Bytes = std::vector<uint8_t>;

inline void le(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void be(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
// Takes exactly four characters, so t must have at least four, with spaces filling short ids.
inline void text(Bytes& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(t[i]));
}

// Channel c's byte i of a test pattern.
inline uint8_t pattern(unsigned c, uint64_t i) { return uint8_t(i * 7 + c * 50 + (i >> 8)); }

// Tests fill this by position, so reordering the fields would change their meaning.
struct DsfSpec {
  unsigned channels = 2;
  uint32_t rate = 2822400;
  uint32_t block = 4096;
  uint64_t bytesPerChannel = 3 * 4096;  // sample count / 8
  uint32_t bitsPerSample = 1;           // 1 LSB first, 8 MSB first
  uint32_t formatId = 0;
  bool dataFirst = false;
};

// Blocks are padded with 0x69 beyond the sample count.
inline Bytes dsf(const DsfSpec& s) {
  // Rounds up to whole blocks: 5096 bytes in blocks of 4096 make 2 groups. block must not be 0.
  uint64_t groups = (s.bytesPerChannel + s.block - 1) / s.block;
  Bytes data;
  for (uint64_t g = 0; g < groups; ++g)
    for (unsigned c = 0; c < s.channels; ++c)
      for (uint32_t k = 0; k < s.block; ++k) {
        uint64_t i = g * s.block + k;
        data.push_back(i < s.bytesPerChannel ? pattern(c, i) : 0x69);
      }
  Bytes fmt;
  text(fmt, "fmt ");
  le(fmt, 52, 8);
  le(fmt, 1, 4);
  le(fmt, s.formatId, 4);
  le(fmt, s.channels == 1 ? 1 : 2, 4);
  le(fmt, s.channels, 4);
  le(fmt, s.rate, 4);
  le(fmt, s.bitsPerSample, 4);
  le(fmt, s.bytesPerChannel * 8, 8);
  le(fmt, s.block, 4);
  le(fmt, 0, 4);
  Bytes dchunk;
  text(dchunk, "data");
  // A DSF chunk size counts the chunk's own 12-byte header.
  le(dchunk, data.size() + 12, 8);
  dchunk.insert(dchunk.end(), data.begin(), data.end());
  Bytes f;
  text(f, "DSD ");
  le(f, 28, 8);
  le(f, 28 + fmt.size() + dchunk.size(), 8);
  le(f, 0, 8);
  const Bytes& a = s.dataFirst ? dchunk : fmt;
  const Bytes& b = s.dataFirst ? fmt : dchunk;
  f.insert(f.end(), a.begin(), a.end());
  f.insert(f.end(), b.begin(), b.end());
  return f;
}

struct DffSpec {
  unsigned channels = 2;
  uint32_t rate = 5644800;
  uint64_t bytesPerChannel = 10000;
  const char* compression = "DSD ";
  bool soundFirst = false;
  bool oddComment = true;  // an odd-sized sub-chunk before FS, with its pad byte
};

inline Bytes dff(const DffSpec& s) {
  Bytes snd;
  text(snd, "SND ");
  if (s.oddComment) {
    text(snd, "ABSS");
    be(snd, 3, 8);
    // Three bytes and a pad that the size of 3 leaves out; a reader that forgets the pad misses
    // the FS chunk after it.
    snd.insert(snd.end(), {1, 2, 3, 0});
  }
  text(snd, "FS  ");
  be(snd, 4, 8);
  be(snd, s.rate, 4);
  text(snd, "CHNL");
  be(snd, 2 + 4 * s.channels, 8);
  be(snd, s.channels, 2);
  for (unsigned c = 0; c < s.channels; ++c) text(snd, "C000");
  text(snd, "CMPR");
  // The size is 4 for the id, 1 for the length byte and 14 for the name: 19, hence the pad below.
  be(snd, 4 + 1 + 14, 8);
  text(snd, s.compression);
  snd.push_back(14);
  snd.insert(snd.end(), 14, 'x');
  snd.push_back(0);  // pad of the odd-sized chunk
  Bytes prop;
  text(prop, "PROP");
  be(prop, snd.size(), 8);
  prop.insert(prop.end(), snd.begin(), snd.end());
  Bytes sound;
  text(sound, "DSD ");
  be(sound, s.bytesPerChannel * s.channels, 8);
  for (uint64_t i = 0; i < s.bytesPerChannel; ++i)
    for (unsigned c = 0; c < s.channels; ++c) sound.push_back(pattern(c, i));
  // The 12-byte chunk header is even, so this pads just when the sound itself is odd.
  if (sound.size() & 1) sound.push_back(0);
  Bytes body;
  text(body, "DSD ");
  Bytes ver;
  text(ver, "FVER");
  be(ver, 4, 8);
  be(ver, 0x01050000, 4);
  body.insert(body.end(), ver.begin(), ver.end());
  // Putting the sound first leaves the reader without a rate or channel count when it gets there.
  const Bytes& a = s.soundFirst ? sound : prop;
  const Bytes& b = s.soundFirst ? prop : sound;
  body.insert(body.end(), a.begin(), a.end());
  body.insert(body.end(), b.begin(), b.end());
  Bytes f;
  text(f, "FRM8");
  be(f, body.size(), 8);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

}  // namespace dsdfiles
