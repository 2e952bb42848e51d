#pragma once
// Tags written into WAV files: an ID3v2.4 tag in an "id3 " chunk appended to
// a copy of the file, which then replaces the file. The audio is never
// touched, and on any failure (a full disk included) the file stays as it was.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_write.h"
#include "server/enrich/store.h"

namespace enrich {

struct TagWriteJob {
  std::u16string path;
  uint64_t size = 0;   // as the preview or scan saw it
  uint64_t mtime = 0;  // FILETIME, likewise
  FileTags tags;
  // Real paths of the folders the file must lie in (a link is followed to
  // its target, which must be inside one of them); none: no such check.
  std::optional<std::vector<std::string>> inside;
};

inline constexpr const char* kTagCopySuffix = ".orviktags.tmp";
// An ID3v2 size holds 28 bits.
constexpr uint64_t kId3SizeMax = 0x0FFFFFFF;

// The real paths of the index's music folders (those that can be resolved).
std::vector<std::string> music_folders_real(const library::Index& index);

// True when the file now holds the tags; else `error` says why and the file is
// unchanged. The file's folder is opened once and checked; the copy, the
// checks of the file and the replace all go relative to that open folder, so
// a folder swapped for a link meanwhile cannot lead the writer elsewhere.
bool tags_write_file(const TagWriteJob& job, std::string& error);
bool enrich_write_file_tags(const std::u16string& path, uint64_t size, uint64_t mtime, const FileTags& tags,
                            std::string& error,
                            const std::optional<std::vector<std::string>>& inside = std::nullopt);
// A complete ID3v2.4 tag (UTF-8 text frames, no padding).
std::string id3v2_tag_build(const FileTags& tags);
// Copies the open RIFF file into a new entry copy_name of folder with the tag
// appended in an "id3 " chunk, the copy flushed to disk with the owner and
// mode of `like`.
bool riff_append_id3_chunk(const platform::RandomFile& source, const platform::FolderHandle& folder,
                           const std::string& copy_name, const std::string& tag, const platform::FileStat& like,
                           std::string& error);
// Tests only: called with the file's real path once its folder is open and
// checked (before the copy), and between the copy and the last check before
// the replace (a file changed there must not be replaced).
enum class TagWriteStep { folder_checked, copied };
void tags_write_set_test_hook(std::function<void(TagWriteStep, const std::string&)> hook);

}  // namespace enrich
