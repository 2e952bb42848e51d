#pragma once
// Tags from folder and file names: the file-name parser and the tags one
// track of the library gets from its own name and the names of the folders
// above it. Both are pure: they read the index they are given and return a
// record. All text work is done on UTF-16; inputs and outputs are UTF-8.

#include <cstdint>
#include <string>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/library/index.h"

namespace enrich {

struct FileNameTags {
  std::string artist;
  std::string album;
  std::string title;
  uint32_t track = 0;
  uint32_t disc = 0;
};

struct FolderTags {
  std::string title;
  std::string album;
  std::string artist;
  std::string album_artist;  // "Various Artists" or empty
  std::string date;          // four-digit year or empty
  uint32_t track = 0;
  uint32_t disc = 0;
};

enum Layout : int {
  kLayoutArtistAlbum = 0,
  kLayoutArtistAlbumYear = 1,
  kLayoutFileName = 2,
};

// Trim sets.
inline constexpr std::u16string_view kTrimBlank = u" \t";
inline constexpr std::u16string_view kTrimPunct = u" \t._-";
inline constexpr std::u16string_view kTrimBrackets = u" \t[]()";

// The regular expressions only ever see texts up to this many UTF-16 units;
// a longer text matches none of them (a backtracking engine on unbounded
// input costs time and stack without bound).
constexpr size_t kNameRegexMax = 1024;

// `name` is a file name without its extension (the library entry's name).
FileNameTags foldertag_parse_file_name(const std::string& name);
// What one pass has worked out of each folder's names (album, artist, year,
// disc), so that the tracks of a folder share the work. One index only.
struct FolderTagCache {
  struct Part {
    std::string album, artist, date;
    uint32_t disc = 0;
  };
  std::map<std::pair<uint64_t, int>, Part> parts;  // (parent folder id, layout)
};
FolderTags foldertag_track_tags(const library::Index& index, const library::LibraryEntry& track, int layout,
                                const std::unordered_set<uint64_t>& roots, FolderTagCache* cache = nullptr);

std::u16string trim_chars(std::u16string_view text, std::u16string_view set);
std::vector<std::u16string> foldertag_split_dashes(std::u16string_view text);
std::u16string foldertag_join_parts(const std::vector<std::u16string>& pieces, size_t first, size_t end);
std::u16string foldertag_clean_title(std::u16string_view text);
bool foldertag_is_format_word(std::u16string_view text);
// Only quality words (hd tracks, hi-res, 24-96, 24 bit, 96 khz, flac, wav, dsd64, sacd, remastered ...).
bool foldertag_is_quality_words(std::u16string_view text);
std::u16string foldertag_strip_quality(std::u16string text);
// Takes a year out of the text when it names one; `year` is set then.
std::u16string foldertag_split_year(std::u16string text, std::u16string& year);
bool foldertag_is_various(std::u16string_view text);

// Tests only: expression 0..8 (format word .. track at the start) matched as
// the parser does (engine false) or by the regex engine alone (engine true).
bool foldertag_names_match(int expr, std::u16string_view text, std::vector<std::u16string>* groups, bool engine);

// "--name-test": one block per name, exit code 0.
int foldertag_name_test(const std::vector<std::string>& names);

}  // namespace enrich
