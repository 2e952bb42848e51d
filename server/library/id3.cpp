/*
 * Reads ID3v2 and ID3v1 tags from a file into a TagBlock. id3v2_read checks the tag header, undoes
 * tag-wide unsynchronisation where needed, and walks the frames: text goes through
 * id3v2_text_frame, which decodes it, splits it at NULs and stores it by frame id, while pictures
 * are passed on as a file position and length. The three-letter ids of version 2.2 are first
 * mapped to the later four-letter ones. id3v1_read takes the fixed fields at the end of the file
 * and merges them through a separate block.
 */
#include "server/library/id3.h"

#include <algorithm>
#include <cstring>

#include "common/ini.h"
#include "server/library/tag_helpers.h"
#include "server/library/tag_values.h"
#include "server/library/text.h"

namespace library {

namespace {

// Largest tag that is copied into memory for decoding; the header's 28-bit size could ask for far
// more.
constexpr uint64_t kUnsyncWholeMax = 0x1000000;
constexpr int kMaxFrames = 4096;
constexpr size_t kTextFrameMax = 65536;
// Just the start of a picture frame is read, enough to find where the image begins.
constexpr size_t kApicHeadMax = 1024;

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Seven bits per byte: 00 00 02 01 is 2 * 128 + 1 = 257.
uint32_t synchsafe(const unsigned char* p) {
  return (uint32_t(p[0] & 0x7F) << 21) | (uint32_t(p[1] & 0x7F) << 14) | (uint32_t(p[2] & 0x7F) << 7) |
         (p[3] & 0x7F);
}

const char* v22_translate(const std::string& id) {
  static const char* const table[][2] = {{"TT2", "TIT2"}, {"TP1", "TPE1"}, {"TAL", "TALB"}, {"TP2", "TPE2"},
                                         {"TCO", "TCON"}, {"TCM", "TCOM"}, {"TYE", "TYER"}, {"TRK", "TRCK"},
                                         {"TPA", "TPOS"}, {"TXX", "TXXX"}, {"PIC", "APIC"}};
  for (const auto& row : table)
    if (id == row[0]) return row[1];
  return nullptr;
}

void add_all(TextList& list, const std::vector<std::string>& values) {
  for (const std::string& v : values) tag_list_add(list, v);
}

}  // namespace

std::string id3_utf16_text(const char* bytes, size_t length, bool big_endian) {
  std::u16string units;
  // An odd last byte is ignored.
  for (size_t i = 0; i + 1 < length; i += 2) {
    const unsigned char a = static_cast<unsigned char>(bytes[i]);
    const unsigned char b = static_cast<unsigned char>(bytes[i + 1]);
    const char16_t u = big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
    if (u == 0xFEFF) continue;
    // A byte order mark read the wrong way round. FE FF read as little-endian gives 0xFFFE and
    // switches to big-endian. Marks are handled anywhere, since each value of a list may carry its
    // own.
    if (u == 0xFFFE) {
      big_endian = !big_endian;
      continue;
    }
    units += u;
  }
  return utf8_from_wide(units);
}

std::vector<std::string> tag_text_split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // At the last piece start becomes size + 1, which ends the loop. Empty pieces are dropped, so
  // the result can be empty.
  while (start <= text.size()) {
    size_t nul = text.find('\0', start);
    if (nul == std::string::npos) nul = text.size();
    std::string piece = trim(text.substr(start, nul - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = nul + 1;
  }
  return out;
}

// "17" and "(17)" both give entry 17 of kId3v1Genres, and "(17)Live" gives "Live". "80s", "(17"
// and "200" come back as they are.
std::string id3_genre_text(const std::string& value) {
  const std::string text = trim(value);
  if (text == "RX") return "Remix";
  if (text == "CR") return "Cover";
  const size_t p = (!text.empty() && text[0] == '(') ? 1 : 0;
  size_t d = p;
  while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
  if (d == p) return text;
  if (p == 1 && (d >= text.size() || text[d] != ')')) return text;
  const std::string digits = text.substr(p, d - p);
  const std::string rest = trim(text.substr(p == 1 ? d + 1 : d));
  if (!rest.empty()) return p == 1 ? rest : text;
  // Keeps std::stoi within range, as it throws on a number too large for int.
  if (digits.size() > 3) return text;
  const int n = std::stoi(digits);
  if (n >= 0 && n < 80) return kId3v1Genres[n];
  return text;
}

void id3v2_text_frame(TagBlock& block, const std::string& id, const std::string& data) {
  if (data.empty()) return;
  // The first byte names the encoding: 0 Latin-1, 1 UTF-16 taken as little-endian until a mark
  // says otherwise, 2 big-endian UTF-16. Other values are taken as UTF-8 bytes unchanged.
  const unsigned char enc = static_cast<unsigned char>(data[0]);
  const char* body = data.data() + 1;
  const size_t n = data.size() - 1;
  std::string text;
  if (enc == 0)
    text = latin1_to_utf8(body, n);
  else if (enc == 1)
    text = id3_utf16_text(body, n, false);
  else if (enc == 2)
    text = id3_utf16_text(body, n, true);
  else
    text.assign(body, n);
  const std::vector<std::string> v = tag_text_split(text);
  if (v.empty()) return;
  if (id == "TXXX") {
    // The first piece is the description, the second its value. An empty description is dropped by
    // the split, which leaves one piece and skips the frame.
    if (v.size() >= 2) tag_block_set(block, v[0], v[1]);
  } else if (id == "TIT2") {
    tag_text_set_first(block.title, v[0]);
  } else if (id == "TALB") {
    tag_text_set_first(block.album, v[0]);
  } else if (id == "TPE1") {
    add_all(block.artists, v);
  } else if (id == "TPE2") {
    add_all(block.album_artists, v);
  } else if (id == "TCOM") {
    add_all(block.composers, v);
  } else if (id == "TCON") {
    for (const std::string& g : v) tag_list_add(block.genres, id3_genre_text(g));
  } else if (id == "TDRC" || id == "TYER" || id == "TDOR" || id == "TORY") {
    tag_text_set_first(block.date, v[0]);
  } else if (id == "TRCK") {
    tag_number_set_first(block.track_number, v[0]);
  } else if (id == "TPOS") {
    tag_number_set_first(block.disc_number, v[0]);
  } else if (id == "TPE3") {
    // edit() creates the rare block and the list even if nothing gets added; TagBlock::compact can
    // drop them again.
    add_all(block.more.edit().conductors.edit(), v);
  } else if (id == "TPUB") {
    tag_text_set_first(block.more.edit().publisher, v[0]);
  } else if (id == "TSST") {
    tag_text_set_first(block.more.edit().disc_subtitle, v[0]);
  } else if (id == "MVNM") {
    tag_text_set_first(block.more.edit().movement_name, v[0]);
  } else if (id == "MVIN") {
    tag_text_set_first(block.more.edit().movement, v[0]);
  } else if (id == "TIPL" || id == "TMCL" || id == "IPLS") {
    // Pieces come in pairs of role and name, and an odd last one is ignored. "violin" and "N" give
    // "violin: N", and for TMCL also "violin" as an instrument.
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
      tag_list_add(block.more.edit().involved_people.edit(), v[i] + ": " + v[i + 1]);
      if (id == "TMCL") tag_list_add(block.more.edit().instruments.edit(), v[i]);
    }
  }
}

void id3v2_read(const platform::RandomFile& file, uint64_t tag_offset, uint64_t file_size, TagBlock& block) {
  if (tag_offset >= file_size) return;
  unsigned char h[10];
  if (!file_read_at(file, tag_offset, h, 10)) return;
  if (std::memcmp(h, "ID3", 3) != 0) return;
  const int version = h[3];
  if (version < 2 || version > 4) return;
  // Size bytes keep their top bit clear, so a set one means this is no valid header.
  if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return;
  const unsigned flags = h[5];
  // In version 2.2 this bit marks a compressed tag; from 2.3 on it announces an extended header.
  if (version == 2 && (flags & 0x40)) return;
  // The stored size leaves out the 10 header bytes. Clamping it lets the complete frames of a
  // cut-off file still be read.
  uint64_t tag_len = std::min<uint64_t>(uint64_t(synchsafe(h + 6)) + 10, file_size - tag_offset);

  // Frames are read either from the file or from a decoded copy of the tag.
  bool whole_unsync = false;
  std::string decoded;
  // Up to version 2.3 the scheme covers frame headers too, so it must be undone before the walk.
  // Version 2.4 applies it to frame contents, which are decoded one by one below.
  if ((flags & 0x80) && version <= 3) {
    if (tag_len > kUnsyncWholeMax) return;
    decoded.resize(static_cast<size_t>(tag_len));
    if (!file_read_at(file, tag_offset, decoded.data(), decoded.size())) return;
    std::string body = decoded.substr(10);
    id3_unsync_decode(body);
    decoded.resize(10);
    decoded += body;
    // Decoding may shorten the tag, and positions from here on refer to the decoded copy.
    tag_len = decoded.size();
    whole_unsync = true;
  }
  // Positions count from the start of the tag in both modes, and a read past its end fails.
  auto read = [&](uint64_t pos, void* buf, size_t n) -> bool {
    if (pos + n > tag_len) return false;
    if (whole_unsync) {
      std::memcpy(buf, decoded.data() + pos, n);
      return true;
    }
    return file_read_at(file, tag_offset + pos, buf, n);
  };

  uint64_t pos = 10;
  if ((flags & 0x40) && version >= 3) {
    unsigned char e[4];
    if (tag_len < 14 || !read(10, e, 4)) return;
    // Version 2.3 does not count the size field itself, 2.4 does: a stored 6 leads to 20 in the
    // first and 16 in the second.
    pos = 10 + (version == 3 ? uint64_t(be32(e)) + 4 : uint64_t(synchsafe(e)));
  }

  bool front_taken = false;
  const size_t header_len = version == 2 ? 6 : 10;
  for (int frames = 0; frames < kMaxFrames; ++frames) {
    if (pos + header_len > tag_len) break;
    unsigned char fh[10];
    if (!read(pos, fh, header_len)) break;
    // A zero where an id should start is padding, so the frames are over.
    if (fh[0] == 0) break;
    std::string id;
    uint64_t size;
    unsigned format_flags = 0, status_flags = 0;
    if (version == 2) {
      id.assign(reinterpret_cast<char*>(fh), 3);
      size = (uint32_t(fh[3]) << 16) | (uint32_t(fh[4]) << 8) | fh[5];
    } else {
      id.assign(reinterpret_cast<char*>(fh), 4);
      // The same bytes 00 00 02 01 mean 513 in version 2.3 and 257 in 2.4.
      size = version == 3 ? be32(fh + 4) : synchsafe(fh + 4);
      status_flags = fh[8];
      format_flags = fh[9];
    }
    (void)status_flags;
    const uint64_t data_start = pos + header_len;
    if (data_start + size > tag_len) break;
    // Moved on before the checks below, so that each `continue` goes to the next frame and not to
    // the same one again.
    pos = data_start + size;
    if (version == 2) {
      const char* t = v22_translate(id);
      if (!t) continue;
      id = t;
    }
    uint64_t start = data_start;
    uint64_t len = size;
    bool frame_unsync = false;
    if (version == 3) {
      // Compressed or encrypted contents are skipped.
      if (format_flags & 0xC0) continue;
      if (format_flags & 0x20) {
        if (len < 1) continue;
        // A grouping byte precedes the contents.
        start += 1, len -= 1;
      }
    } else if (version == 4) {
      if (format_flags & 0x0C) continue;
      if (format_flags & 0x40) {
        if (len < 1) continue;
        start += 1, len -= 1;
      }
      if (format_flags & 0x01) {
        if (len < 4) continue;
        // Steps over the four-byte data length, which follows the grouping byte if there is one.
        start += 4, len -= 4;
      }
      frame_unsync = (format_flags & 0x02) || (flags & 0x80);
    }
    // Later code reads the first content byte, so at least one must be left.
    if (len == 0) continue;

    if (id[0] == 'T' || id == "MVNM" || id == "MVIN" || id == "IPLS") {
      std::string data(static_cast<size_t>(std::min<uint64_t>(len, kTextFrameMax)), '\0');
      if (!read(start, data.data(), data.size())) continue;
      if (frame_unsync) id3_unsync_decode(data);
      id3v2_text_frame(block, id, data);
    } else if (id == "APIC") {
      // The picture is handed on as a range of the file, and encoded bytes there would not be the
      // image itself.
      if (whole_unsync || frame_unsync) continue;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(len, kApicHeadMax));
      std::string d(n, '\0');
      if (!read(start, d.data(), n)) continue;
      const unsigned char enc = static_cast<unsigned char>(d[0]);
      size_t i;
      if (version == 2) {
        // Version 2.2 has a fixed three-byte image format after the encoding byte, where later
        // versions have a MIME text ending in NUL.
        i = 4;
      } else {
        i = 1;
        while (i < n && d[i] != '\0') ++i;
        ++i;  // past the NUL
      }
      if (i >= n) continue;
      const unsigned char pic_type = static_cast<unsigned char>(d[i]);
      ++i;
      if (enc == 1 || enc == 2) {
        bool found = false;
        // Steps by whole UTF-16 units: in 41 00 00 01 the two zeros belong to different units and
        // end nothing.
        while (i + 1 < n) {
          if (d[i] == '\0' && d[i + 1] == '\0') {
            i += 2;
            found = true;
            break;
          }
          i += 2;
        }
        if (!found) continue;
      } else {
        bool found = false;
        while (i < n) {
          if (d[i] == '\0') {
            ++i;
            found = true;
            break;
          }
          ++i;
        }
        if (!found) continue;
      }
      if (i > n || i >= len) continue;
      // With the tag at 0 and contents at 20, one encoding byte, "image/png" with its NUL, the
      // type and an empty description take 13 bytes, so the image is at 33. Type 3 is the front
      // cover.
      tag_picture_offer(file, block, front_taken, pic_type == 3, tag_offset + start + i, len - i);
    }
  }
}

void id3v1_read(const platform::RandomFile& file, uint64_t file_size, TagBlock& block) {
  if (file_size < 128) return;
  unsigned char t[128];
  if (!file_read_at(file, file_size - 128, t, 128)) return;
  if (std::memcmp(t, "TAG", 3) != 0) return;
  // Fixed-width fields end at a NUL or at their full width; trim removes space padding.
  auto field = [&](size_t from, size_t len) {
    size_t n = 0;
    while (n < len && t[from + n] != 0) ++n;
    return trim(latin1_to_utf8(reinterpret_cast<const char*>(t + from), n));
  };
  TagBlock side;
  side.title = field(3, 30);
  tag_list_add(side.artists, field(33, 30));
  side.album = field(63, 30);
  {
    size_t n = 0;
    while (n < 4 && t[93 + n] != 0) ++n;
    side.date.assign(reinterpret_cast<const char*>(t + 93), n);
  }
  // ID3v1.1 keeps the track number in the last comment byte, marked by a zero before it.
  if (t[125] == 0 && t[126] != 0) side.track_number = t[126];
  // The same limit of 80 as in id3_genre_text guards the table index.
  if (t[127] < 80) tag_list_add(side.genres, kId3v1Genres[t[127]]);
  tag_block_fill_missing(block, side);
}

}  // namespace library
