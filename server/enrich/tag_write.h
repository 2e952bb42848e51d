#pragma once
// Tags written into WAV files: an ID3v2.4 tag in an "id3 " chunk appended to
// a copy of the file, which then replaces the file. The audio is never
// touched, and on any failure (a full disk included) the file stays as it was.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/enrich/store.h"

namespace enrich {

struct TagWriteJob {
  std::u16string path;
  uint64_t size = 0;   // as the preview or scan saw it
  uint64_t mtime = 0;  // FILETIME, likewise
  FileTags tags;
  // Real paths of the folders the file must lie in (a link is followed to
  // its target, which must be inside one of them); empty: no such check.
  std::vector<std::string> inside;
};

inline constexpr const char* kTagCopySuffix = ".orviktags.tmp";
// An ID3v2 size holds 28 bits.
constexpr uint64_t kId3SizeMax = 0x0FFFFFFF;

// True when the file now holds the tags; else `error` says why and the file is unchanged.
bool tags_write_file(const TagWriteJob& job, std::string& error);
bool enrich_write_file_tags(const std::u16string& path, uint64_t size, uint64_t mtime, const FileTags& tags,
                            std::string& error, const std::vector<std::string>& inside = {});
// A complete ID3v2.4 tag (UTF-8 text frames, no padding).
std::string id3v2_tag_build(const FileTags& tags);
// Copies the RIFF file to copy_path with the tag appended in an "id3 " chunk,
// the copy flushed to disk with the source's owner and mode.
// Tests only: called with the file's path between the copy and the last
// check before the replace (a file changed there must not be replaced).
void tags_write_set_test_hook(std::function<void(const std::string&)> hook);
bool riff_append_id3_chunk(const std::string& source, const std::string& copy_path, const std::string& tag,
                           std::string& error);

}  // namespace enrich
