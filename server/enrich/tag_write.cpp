/*
 * Adds an ID3v2.4 tag to a RIFF file by building a complete copy beside it and renaming the copy
 * over the original, which is itself only ever read. tags_write_file drives the work: it resolves
 * the path, holds the folder open, compares the file with the size and time the job recorded, has
 * the tag built and the copy written, compares again, and then renames. Any failure before the
 * rename leaves the original under its name and puts a message in error. The only state shared
 * between calls is the test hook.
 */
#include "server/enrich/tag_write.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file_write.h"
#include "platform/files.h"
#include "server/library/text.h"

namespace enrich {

namespace {

// A hostile file of tiny chunks cannot keep the walk going for long.
constexpr uint64_t kChunkWalkMax = 1u << 20;

// Called with the resolved path at two points: once the folder has passed its check, and once the
// copy is complete but not yet renamed.
std::function<void(TagWriteStep, const std::string&)> g_test_hook;  // set by tests before any writing

// Stores 28 bits, seven to a byte with the top bit clear, high byte first, as ID3v2.4 sizes
// require. 300 becomes 00 00 02 2C; bits above the 28th are dropped, so callers cap the value
// first.
void put_synchsafe(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 21) & 0x7F);
  out += static_cast<char>((v >> 14) & 0x7F);
  out += static_cast<char>((v >> 7) & 0x7F);
  out += static_cast<char>(v & 0x7F);
}

// RIFF sizes are little-endian with all eight bits of each byte in use, unlike the ID3 sizes
// above.
void put_le32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Writes one text frame: encoding byte 3 (UTF-8), then the values with a NUL between them. Empty
// values are skipped, so "One", "", "Two" gives a body of 1 + 3 + 1 + 3 = 8 bytes. With no value
// left, no frame is written at all.
void add_frame(std::string& frames, const char* id, const std::vector<std::string>& values) {
  std::string body(1, '\x03');
  bool any = false;
  for (const std::string& v : values) {
    if (v.empty()) continue;
    if (any) body += '\0';
    body += v;
    any = true;
  }
  if (!any) return;
  frames.append(id, 4);
  // The cap only keeps the number within its field; a body that long also makes the whole tag
  // exceed the limit in riff_append_id3_chunk, which refuses it.
  put_synchsafe(frames, static_cast<uint32_t>(std::min<size_t>(body.size(), kId3SizeMax)));
  frames += std::string(2, '\0');
  frames += body;
}

}  // namespace

// Track and disc numbers of 0 count as absent. With every field empty the result is just the
// ten-byte header.
std::string id3v2_tag_build(const FileTags& t) {
  std::string frames;
  add_frame(frames, "TIT2", {t.title});
  add_frame(frames, "TALB", {t.album});
  add_frame(frames, "TPE1", t.artists);
  add_frame(frames, "TPE2", t.album_artists);
  if (t.track) add_frame(frames, "TRCK", {std::to_string(t.track)});
  if (t.disc) add_frame(frames, "TPOS", {std::to_string(t.disc)});
  add_frame(frames, "TDRC", {t.date});
  add_frame(frames, "TCON", t.genres);
  add_frame(frames, "TCOM", t.composers);
  std::string tag = "ID3";
  tag += '\x04';
  tag += '\0';
  tag += '\0';
  // The size in the tag header counts the frames only, not the ten header bytes.
  put_synchsafe(tag, static_cast<uint32_t>(std::min<size_t>(frames.size(), kId3SizeMax)));
  return tag + frames;
}

// Writes the copy with the tag as a new last chunk. The source must be a RIFF file without an ID3
// chunk. On false the copy may be left half written; the caller removes it.
bool riff_append_id3_chunk(const platform::RandomFile& src, const platform::FolderHandle& folder,
                           const std::string& copy_name, const std::string& tag, const platform::FileStat& like,
                           std::string& error) {
  if (!src.is_open()) {
    error = "can't open";
    return false;
  }
  const uint64_t size = src.size();
  unsigned char head[12];
  if (size < 12 || !src.read_at(0, head, 12)) {
    error = "too short";
    return false;
  }
  if (std::memcmp(head, "RIFF", 4) != 0) {
    error = "not a plain RIFF/FORM file";
    return false;
  }
  // The RIFF size leaves out the first eight bytes, so a 1000-byte file must say 992. Bytes after
  // the RIFF data, or a truncated file, fail here.
  if (static_cast<uint64_t>(le32(head + 4)) + 8 != size) {
    error = "the file's size doesn't match its header";
    return false;
  }
  uint64_t at = 12, chunks = 0;
  while (size - at >= 8) {
    unsigned char h[8];
    if (!src.read_at(at, h, 8)) {
      error = "read failed";
      return false;
    }
    if (std::memcmp(h, "id3 ", 4) == 0 || std::memcmp(h, "ID3 ", 4) == 0) {
      error = "already has an ID3 chunk";
      return false;
    }
    const uint64_t n = le32(h + 4);
    // Chunks start on even offsets: a 5-byte body takes 8 + 5 + 1 = 14 bytes.
    at += 8 + n + (n & 1);
    // Leaving once at has passed size keeps the unsigned size - at in the loop condition from
    // wrapping round.
    if (at > size || ++chunks > kChunkWalkMax) break;
  }
  if (tag.size() > kId3SizeMax + 10) {
    error = "the tags are too large";
    return false;
  }

  std::string tail;
  // An odd-sized file gets a pad byte first, so that the new chunk starts on an even offset.
  if (size & 1) tail += '\0';
  tail += "id3 ";
  char len[4];
  // The chunk length leaves out the pad byte, while the RIFF size counts it: a 21-byte tag on a
  // 1000-byte file adds 30 bytes, giving 1022.
  put_le32(len, static_cast<uint32_t>(tag.size()));
  tail.append(len, 4);
  tail += tag;
  if (tag.size() & 1) tail += '\0';
  const uint64_t riff_size = size + tail.size() - 8;
  if (riff_size > 0xFFFFFFFFull) {
    error = "the file would grow past 4 GiB, more than a RIFF file can hold";
    return false;
  }

  // A copy left by an earlier run that died goes first: the new one is made afresh.
  folder.remove(copy_name);
  platform::NewFile copy;
  if (const int e = folder.create(copy_name, copy)) {
    error = "can't copy (error " + std::to_string(e) + ")";
    return false;
  }
  if (const int e = copy.copy_from(src, size)) {
    error = e == ENOSPC ? "write failed (the disk is full)" : "can't copy (error " + std::to_string(e) + ")";
    return false;
  }
  char riff[4];
  put_le32(riff, static_cast<uint32_t>(riff_size));
  int e = copy.write_at(size, tail.data(), tail.size());
  if (!e) e = copy.write_at(4, riff, 4);
  if (!e && copy.set_owner_and_mode(like.uid, like.gid, like.mode) != 0) {
    error = "can't give the copy the file's owner and permissions";
    return false;
  }
  // Synced before the caller renames, so that a crash can't leave the name on a copy whose data
  // never reached the disk.
  if (!e) e = copy.sync();
  const int c = copy.close();
  // Closing can report a write error too; the earlier error wins.
  if (!e) e = c;
  if (e) {
    error = e == ENOSPC ? "write failed (the disk is full)" : "write failed";
    return false;
  }
  return true;
}

void tags_write_set_test_hook(std::function<void(TagWriteStep, const std::string&)> hook) {
  g_test_hook = std::move(hook);
}

// Links are resolved as tags_write_file does for the file itself, so the two can be compared. A
// root that doesn't resolve is left out.
std::vector<std::string> music_folders_real(const library::Index& index) {
  std::vector<std::string> out;
  for (uint64_t root : index.root_ids)
    if (const library::LibraryEntry* r = index.find(root)) {
      std::string real = platform::path_real(library::utf8_from_wide(r->path.str()));
      if (!real.empty()) out.push_back(std::move(real));
    }
  return out;
}

bool tags_write_file(const TagWriteJob& job, std::string& error) {
  // A link is written through: the file it leads to gets the tags, the link
  // stays a link. From here on the name is not resolved again: the file's
  // folder is held open and every step below goes relative to it.
  const std::string real = platform::path_real(library::utf8_from_wide(job.path));
  const size_t slash = real.rfind('/');
  platform::FolderHandle folder;
  // For "/m/a.wav" the folder is "/m"; a slash at position 0 means the root folder, where the
  // substring would be empty.
  if (real.empty() || slash == std::string::npos || folder.open(slash ? real.substr(0, slash) : "/") != 0) {
    error = "file not found";
    return false;
  }
  const std::string name = real.substr(slash + 1);
  // Checked on the folder as it was opened, wherever its old name leads now.
  if (job.inside && !folder.lies_within(*job.inside)) {
    error = "the file lies outside the music folders";
    return false;
  }
  if (g_test_hook) g_test_hook(TagWriteStep::folder_checked, real);
  platform::FileStat st;
  if (!folder.entry_stat(name, st)) {
    error = "file not found";
    return false;
  }
  if (!st.regular) {
    error = "not a regular file";
    return false;
  }
  if (st.size != job.size || st.mtime != job.mtime) {
    error = "the file changed since the preview";
    return false;
  }
  platform::RandomFile src;
  platform::FileStat opened;
  if (folder.open_read(name, src) != 0 || !platform::file_stat_open(src, opened)) {
    error = "can't open";
    return false;
  }
  // The name could have been given to another file between the stat and the open; device and inode
  // show that both mean the same one.
  if (opened.device != st.device || opened.inode != st.inode || opened.size != job.size ||
      opened.mtime != job.mtime) {
    error = "the file changed since the preview";
    return false;
  }
  const std::string copy = name + kTagCopySuffix;
  if (!riff_append_id3_chunk(src, folder, copy, id3v2_tag_build(job.tags), st, error)) {
    folder.remove(copy);
    return false;
  }
  if (g_test_hook) g_test_hook(TagWriteStep::copied, real);
  // Whatever changed the file while it was copied would be lost by the
  // replace, and so would another file put in its place.
  platform::FileStat now, still;
  if (!folder.entry_stat(name, now) || now.device != st.device || now.inode != st.inode || now.size != job.size ||
      now.mtime != job.mtime || !platform::file_stat_open(src, still) || still.size != job.size ||
      still.mtime != job.mtime) {
    folder.remove(copy);
    error = "the file changed since the preview";
    return false;
  }
  // Kept open until the comparison is done: the system can't reuse the inode number of an open
  // file, so a match really means the same file.
  src.close();
  if (const int e = folder.rename(copy, name)) {
    folder.remove(copy);
    error = "can't replace the file (error " + std::to_string(e) + ")";
    return false;
  }
  return true;
}

// Without a value in inside, the folder check is skipped.
bool enrich_write_file_tags(const std::u16string& path, uint64_t size, uint64_t mtime, const FileTags& tags,
                            std::string& error, const std::optional<std::vector<std::string>>& inside) {
  TagWriteJob job;
  job.path = path;
  job.size = size;
  job.mtime = mtime;
  job.tags = tags;
  job.inside = inside;
  return tags_write_file(job, error);
}

}  // namespace enrich
