#include "server/library/tag_readers.h"

#include <cstring>
#include <string>
#include <vector>

#include "server/library/tag_helpers.h"
#include "server/library/id3.h"
#include "server/library/tag_values.h"
#include "server/library/text.h"

namespace library {

namespace {

constexpr int kMaxChunks = 1024;
constexpr int kMaxFlacBlocks = 1024;
constexpr uint32_t kMaxBlockRead = 0x400000;
constexpr int kMaxBoxes = 4096;

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t be64(const unsigned char* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

void strip_trailing_nuls(std::string& s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
}
void strip_list(TextList& list) {
  for (std::string& s : list) strip_trailing_nuls(s);
}

void aiff_tags_read(const platform::RandomFile& file, uint64_t file_size, TagBlock& block) {
  uint64_t offset = 12;
  for (int n = 0; n < kMaxChunks && offset + 8 <= file_size; ++n) {
    unsigned char h[8];
    if (!file_read_at(file, offset, h, 8)) return;
    const uint64_t size = be32(h + 4);
    if (std::memcmp(h, "ID3 ", 4) == 0 || std::memcmp(h, "id3 ", 4) == 0) id3v2_read(file, offset + 8, file_size, block);
    offset += 8 + size + (size & 1);
  }
}

void dsf_tags_read(const platform::RandomFile& file, uint64_t file_size, TagBlock& block) {
  unsigned char h[28];
  if (!file_read_at(file, 0, h, 28) || std::memcmp(h, "DSD ", 4) != 0) return;
  const uint64_t pointer = le64(h + 20);
  if (pointer != 0 && pointer <= file_size && file_size - pointer >= 10) id3v2_read(file, pointer, file_size, block);
}

void dsdiff_tags_read(const platform::RandomFile& file, uint64_t file_size, TagBlock& block) {
  uint64_t offset = 16;
  for (int n = 0; n < kMaxChunks && offset + 12 <= file_size; ++n) {
    unsigned char h[12];
    if (!file_read_at(file, offset, h, 12)) return;
    const uint64_t size = be64(h + 4);
    if (std::memcmp(h, "ID3 ", 4) == 0) id3v2_read(file, offset + 12, file_size, block);
    if (size > file_size) return;  // also keeps the sum below from wrapping
    offset += 12 + size + (size & 1);
  }
}

}  // namespace

void tags_read(const platform::RandomFile& file, uint32_t kind, uint64_t file_size, TagBlock& block) {
  switch (kind) {
    case kWav: wav_tags_read(file, file_size, block); break;
    case kFlac: flac_tags_read(file, file_size, block); break;
    case kAiff: aiff_tags_read(file, file_size, block); break;
    case kDsf: dsf_tags_read(file, file_size, block); break;
    case kDsdiff: dsdiff_tags_read(file, file_size, block); break;
    case kMp3:
      id3v2_read(file, 0, file_size, block);
      id3v1_read(file, file_size, block);
      break;
    case kMp4: mp4_tags_read(file, file_size, block); break;
    default: return;
  }
  strip_trailing_nuls(block.title);
  strip_trailing_nuls(block.album);
  strip_trailing_nuls(block.date);
  strip_list(block.artists);
  strip_list(block.album_artists);
  strip_list(block.genres);
  strip_list(block.composers);
}

void vorbis_comments_parse(const unsigned char* data, size_t length, TagBlock& block) {
  if (length < 8) return;
  const uint64_t vendor = le32(data);
  if (vendor + 8 > length) return;
  const uint32_t count = le32(data + 4 + vendor);
  if (count == 0) return;
  uint64_t pos = 8 + vendor;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + 4 > length) return;
    const uint64_t len = le32(data + pos);
    pos += 4;
    if (pos + len > length) return;
    const std::string text(reinterpret_cast<const char*>(data + pos), static_cast<size_t>(len));
    pos += len;
    const size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    tag_block_set(block, text.substr(0, eq), text.substr(eq + 1));
  }
}

void flac_tags_read(const platform::RandomFile& file, uint64_t file_size, TagBlock& block) {
  TagBlock side;
  uint64_t offset = 0;
  unsigned char h[10];
  if (file_read_at(file, 0, h, 10) && std::memcmp(h, "ID3", 3) == 0 && !((h[6] | h[7] | h[8] | h[9]) & 0x80)) {
    const uint64_t size = (uint64_t(h[6]) << 21) | (uint64_t(h[7]) << 14) | (uint64_t(h[8]) << 7) | h[9];
    offset = 10 + size + ((h[5] & 0x10) ? 10 : 0);
    id3v2_read(file, 0, file_size, side);
  }
  unsigned char marker[4];
  if (file_read_at(file, offset, marker, 4) && std::memcmp(marker, "fLaC", 4) == 0) {
    bool front_taken = false;
    uint64_t pos = offset + 4;
    for (int n = 0; n < kMaxFlacBlocks; ++n) {
      unsigned char bh[4];
      if (!file_read_at(file, pos, bh, 4)) break;
      const bool last = bh[0] & 0x80;
      const int type = bh[0] & 0x7F;
      const uint32_t len = (uint32_t(bh[1]) << 16) | (uint32_t(bh[2]) << 8) | bh[3];
      const uint64_t data = pos + 4;
      const uint64_t end = data + len;
      if (type == 4 && len <= kMaxBlockRead) {
        std::vector<unsigned char> buf(len);
        if (file_read_at(file, data, buf.data(), len)) vorbis_comments_parse(buf.data(), len, block);
      } else if (type == 6 && len >= 32) {
        unsigned char b[8];
        if (file_read_at(file, data, b, 8)) {
          const uint32_t pic_type = be32(b);
          const uint64_t mime_len = be32(b + 4);
          unsigned char d[4];
          const uint64_t desc_pos = data + 8 + mime_len;
          if (desc_pos + 4 <= end && file_read_at(file, desc_pos, d, 4)) {
            const uint64_t desc_len = be32(d);
            const uint64_t image_len_pos = desc_pos + 4 + desc_len + 16;
            unsigned char il[4];
            if (image_len_pos + 4 <= end && file_read_at(file, image_len_pos, il, 4)) {
              const uint64_t image_len = be32(il);
              const uint64_t image_pos = image_len_pos + 4;
              if (image_pos + image_len <= end)
                tag_picture_offer(file, block, front_taken, pic_type == 3, image_pos, image_len);
            }
          }
        }
      }
      if (last || end >= file_size) break;
      pos = end;
    }
  }
  tag_block_fill_missing(block, side);
}

bool mp4_file_find_box(const platform::RandomFile& file, uint64_t from, uint64_t to, const char* type,
                       uint64_t& content, uint64_t& end) {
  uint64_t pos = from;
  for (int n = 0; n < kMaxBoxes && pos + 8 <= to; ++n) {
    unsigned char h[16];
    if (!file_read_at(file, pos, h, 8)) return false;
    uint64_t size = be32(h);
    uint64_t header = 8;
    if (size == 1) {
      if (pos + 16 > to || !file_read_at(file, pos, h, 16)) return false;
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = to - pos;
    }
    if (size < header || size > to - pos) return false;
    if (std::memcmp(h + 4, type, 4) == 0) {
      content = pos + header;
      end = pos + size;
      return true;
    }
    pos += size;
  }
  return false;
}

void mp4_tags_read(const platform::RandomFile& file, uint64_t file_size, TagBlock& block) {
  uint64_t c, e;
  if (!mp4_file_find_box(file, 0, file_size, "moov", c, e)) return;
  if (!mp4_file_find_box(file, c, e, "udta", c, e)) return;
  if (!mp4_file_find_box(file, c, e, "meta", c, e)) return;
  unsigned char m[8];
  if (!file_read_at(file, c, m, 8)) return;
  if (std::memcmp(m + 4, "hdlr", 4) != 0) c += 4;
  uint64_t ilst, ilst_end;
  if (!mp4_file_find_box(file, c, e, "ilst", ilst, ilst_end)) return;
  bool front_taken = false;
  uint64_t pos = ilst;
  for (int n = 0; n < kMaxBoxes && pos + 8 <= ilst_end; ++n) {
    unsigned char h[8];
    if (!file_read_at(file, pos, h, 8)) return;
    const uint64_t size = be32(h);
    if (size < 8 || size > ilst_end - pos) return;
    const uint64_t item = pos + 8, item_end = pos + size;
    pos = item_end;
    uint64_t dc, de;
    if (std::memcmp(h + 4, "----", 4) == 0) {
      uint64_t nc, ne;
      if (!mp4_file_find_box(file, item, item_end, "name", nc, ne)) continue;
      const uint64_t name_len = ne - nc;
      if (name_len < 5 || name_len > 255) continue;
      std::string name = file_read_head(file, name_len - 4, nc + 4);
      if (name.empty()) continue;
      if (!mp4_file_find_box(file, item, item_end, "data", dc, de) || de - dc < 8) continue;
      const std::string value = file_read_head(file, de - dc - 8, dc + 8);
      tag_block_set(block, name, value);
      continue;
    }
    if (!mp4_file_find_box(file, item, item_end, "data", dc, de) || de - dc < 8) continue;
    const uint64_t v = dc + 8, vlen = de - v;
    auto text = [&] { return file_read_head(file, vlen, v); };
    const unsigned char* t = h + 4;
    if (std::memcmp(t, "\xA9nam", 4) == 0) {
      tag_text_set_first(block.title, text());
    } else if (std::memcmp(t, "\xA9" "alb", 4) == 0) {
      tag_text_set_first(block.album, text());
    } else if (std::memcmp(t, "\xA9" "ART", 4) == 0) {
      tag_list_add(block.artists, text());
    } else if (std::memcmp(t, "aART", 4) == 0) {
      tag_list_add(block.album_artists, text());
    } else if (std::memcmp(t, "\xA9gen", 4) == 0) {
      tag_list_add(block.genres, text());
    } else if (std::memcmp(t, "\xA9wrt", 4) == 0) {
      tag_list_add(block.composers, text());
    } else if (std::memcmp(t, "\xA9" "day", 4) == 0) {
      tag_text_set_first(block.date, text());
    } else if (std::memcmp(t, "\xA9wrk", 4) == 0) {
      tag_text_set_first(block.more.edit().work, text());
    } else if (std::memcmp(t, "\xA9mvn", 4) == 0) {
      tag_text_set_first(block.more.edit().movement_name, text());
    } else if (std::memcmp(t, "\xA9mvi", 4) == 0 || std::memcmp(t, "gnre", 4) == 0) {
      unsigned char b[2];
      if (vlen < 2 || !file_read_at(file, v, b, 2)) continue;
      const unsigned num = (unsigned(b[0]) << 8) | b[1];
      if (t[0] == 0xA9) {
        if (num != 0) tag_text_set_first(block.more.edit().movement, std::to_string(num));
      } else if (num >= 1 && num <= 80) {
        tag_list_add(block.genres, kId3v1Genres[num - 1]);
      }
    } else if (std::memcmp(t, "trkn", 4) == 0 || std::memcmp(t, "disk", 4) == 0) {
      unsigned char b[4];
      if (vlen < 4 || !file_read_at(file, v, b, 4)) continue;
      const uint32_t num = (uint32_t(b[2]) << 8) | b[3];
      (t[0] == 't' ? block.track_number : block.disc_number) = num;
    } else if (std::memcmp(t, "covr", 4) == 0) {
      tag_picture_offer(file, block, front_taken, true, v, vlen);
    }
  }
}

void riff_info_parse(const unsigned char* p, size_t length, TagBlock& block) {
  if (length < 12 || std::memcmp(p, "INFO", 4) != 0) return;
  size_t pos = 4;
  while (pos + 8 <= length) {
    const uint64_t size = le32(p + pos + 4);
    const size_t data = pos + 8;
    if (size > length - data) return;
    size_t n = 0;
    while (n < size && p[data + n] != 0) ++n;
    std::string value(reinterpret_cast<const char*>(p + data), n);
    if (!value.empty() && !utf8_valid(value)) value = latin1_to_utf8(value.data(), value.size());
    const char* field = nullptr;
    const unsigned char* id = p + pos;
    if (!std::memcmp(id, "INAM", 4)) field = "TITLE";
    else if (!std::memcmp(id, "IART", 4)) field = "ARTIST";
    else if (!std::memcmp(id, "IPRD", 4)) field = "ALBUM";
    else if (!std::memcmp(id, "IGNR", 4)) field = "GENRE";
    else if (!std::memcmp(id, "ICRD", 4)) field = "DATE";
    else if (!std::memcmp(id, "ITRK", 4) || !std::memcmp(id, "IPRT", 4)) field = "TRACKNUMBER";
    else if (!std::memcmp(id, "IMUS", 4)) field = "COMPOSER";
    if (field) tag_block_set(block, field, value);
    pos = data + static_cast<size_t>(size) + (size & 1);
  }
}

void wav_tags_read(const platform::RandomFile& file, uint64_t file_size, TagBlock& block) {
  unsigned char h[12];
  if (!file_read_at(file, 0, h, 12) || std::memcmp(h + 8, "WAVE", 4) != 0) return;
  TagBlock side;
  uint64_t ds64_data = 0;
  uint64_t offset = 12;
  for (int n = 0; n < kMaxChunks && offset + 8 <= file_size; ++n) {
    unsigned char c[8];
    if (!file_read_at(file, offset, c, 8)) break;
    uint64_t size = le32(c + 4);
    if (!std::memcmp(c, "ds64", 4)) {
      unsigned char d[16];
      if (file_read_at(file, offset + 8, d, 16)) ds64_data = le64(d + 8);
    } else if (!std::memcmp(c, "data", 4) && size == 0xFFFFFFFFu) {
      size = ds64_data;
    } else if (!std::memcmp(c, "id3 ", 4) || !std::memcmp(c, "ID3 ", 4)) {
      id3v2_read(file, offset + 8, file_size, block);
    } else if (!std::memcmp(c, "LIST", 4) && size >= 4 && size <= kMaxBlockRead) {
      std::vector<unsigned char> payload(static_cast<size_t>(size));
      if (file_read_at(file, offset + 8, payload.data(), payload.size()) && !std::memcmp(payload.data(), "INFO", 4))
        riff_info_parse(payload.data(), payload.size(), side);
    }
    if (size > file_size) break;
    offset += 8 + size + (size & 1);
  }
  tag_block_fill_missing(block, side);
}

}  // namespace library
