#pragma once
// MP4 layouts made from ffmpeg's files for the MP4 tests.

#include <cstdint>
#include <cstring>
#include <vector>

namespace mp4files {

using Bytes = std::vector<uint8_t>;

// The file's audio in two boxes: the one "mdat" is cut in two at the chunk of
// the first track nearest the middle, and every chunk offset behind the cut
// moves by the new box header. With the index before the audio the tables
// keep their place; after it, they move with the audio. Empty when the file is
// not one "moov" and one "mdat" with a first track of at least four chunks.
inline Bytes split_audio_box(const Bytes& in) {
  auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
  auto put32 = [](uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * (3 - i)));
  };
  // The child boxes of that type within [from, to): their starts.
  auto children = [&](size_t from, size_t to, const char* type) {
    std::vector<size_t> found;
    for (size_t at = from; at + 8 <= to;) {
      uint32_t size = be32(&in[at]);
      if (size < 8) break;
      if (memcmp(&in[at + 4], type, 4) == 0) found.push_back(at);
      at += size;
    }
    return found;
  };
  auto child = [&](size_t box, const char* type) -> size_t {
    std::vector<size_t> found = children(box + 8, box + be32(&in[box]), type);
    return found.empty() ? 0 : found[0];
  };
  std::vector<size_t> top_moov = children(0, in.size(), "moov"), top_mdat = children(0, in.size(), "mdat");
  if (top_moov.size() != 1 || top_mdat.size() != 1) return {};
  const size_t moov = top_moov[0], mdat = top_mdat[0];
  std::vector<size_t> tables;
  for (size_t trak : children(moov + 8, moov + be32(&in[moov]), "trak")) {
    size_t box = trak;
    for (const char* type : {"mdia", "minf", "stbl", "stco"}) box = box ? child(box, type) : 0;
    if (box) tables.push_back(box);
  }
  if (tables.empty() || be32(&in[tables[0] + 12]) < 4) return {};
  const uint32_t cut = be32(&in[tables[0] + 16 + 4 * size_t(be32(&in[tables[0] + 12]) / 2)]);
  const uint32_t mdat_size = be32(&in[mdat]);
  Bytes out(in.begin(), in.begin() + long(cut));
  Bytes header(8);
  put32(header.data(), uint32_t(mdat + mdat_size - cut + 8));
  memcpy(&header[4], "mdat", 4);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), in.begin() + long(cut), in.end());
  put32(&out[mdat], uint32_t(cut - mdat));
  for (size_t table : tables) {
    const size_t at = moov < mdat ? table : table + 8;
    const uint32_t chunks = be32(&out[at + 12]);
    for (uint32_t j = 0; j < chunks; ++j) {
      uint8_t* entry = &out[at + 16 + 4 * size_t(j)];
      if (be32(entry) >= cut) put32(entry, be32(entry) + 8);
    }
  }
  return out;
}

}  // namespace mp4files
