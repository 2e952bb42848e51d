#pragma once
// The enrichment store: per-album lookup records and the filled-in tags that
// the user chose to keep in the server, persisted in "enrich.dat" and laid
// over every new library index before the folder-tagging rules run.
//
// Lock order: a library snapshot is taken before enrich_store_lock; the
// store lock is never held across a network request or a music-file write.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/library/index.h"

namespace enrich {

// Tags of one file as enrichment keeps or writes them.
struct FileTags {
  std::string title;
  std::string album;
  std::string date;
  std::vector<std::string> artists;
  std::vector<std::string> album_artists;
  std::vector<std::string> genres;
  std::vector<std::string> composers;
  uint32_t track = 0;
  uint32_t disc = 0;

  bool operator==(const FileTags&) const = default;
};

struct ReleaseCandidate {
  std::string id;
  std::string title;
  std::string artist;
  std::string year;
  std::string country;
  std::string label;
  std::string how;  // "CD track layout" or "name"
  int64_t tracks = 0;
  std::string barcode;

  bool operator==(const ReleaseCandidate&) const = default;
};

enum EnrichState : int32_t {
  kStateNone = 0,
  kStateQueued = 1,
  kStateBusy = 2,
  kStateChoose = 3,
  kStatePreview = 4,
  kStateNotFound = 5,
  kStateFailed = 6,
  kStateUsed = 7,
  kStateWritten = 8,
  kStateDiscarded = 9,
};

struct EnrichAlbum {
  int32_t state = kStateNone;
  std::string note;
  std::vector<ReleaseCandidate> candidates;
  std::string chosen;
  bool lengths_ok = false;
  std::map<std::u16string, FileTags> previews;  // lower-cased full path
  bool cover_hint_rejected = false;
  bool genre_hint_rejected = false;

  bool operator==(const EnrichAlbum&) const = default;
};

struct EnrichData {
  std::map<std::string, EnrichAlbum> albums;
  std::map<std::u16string, FileTags> filled;  // lower-cased full path
  uint64_t generation = 0;
};

// Guards the process-wide store (enrich_store()) and its file path.
extern std::mutex enrich_store_lock;
// The store; only with enrich_store_lock held.
EnrichData& enrich_store();

// Reads "enrich.dat" in the data folder into the store (start-up, once).
void enrich_load(const std::string& data_folder);
// Rewrites "enrich.dat" from the store; with enrich_store_lock held. The file
// is replaced whole (written beside it, flushed, renamed over it). A failure
// is logged; the store keeps its contents.
bool enrich_save();
uint64_t enrich_generation();
// Fills the empty tag fields of the index's tracks from the filled-in tags.
void enrich_apply_to_library(library::Index& index);
// Record created if missing; state and note set; saved.
void enrich_set_state(const std::string& key, int32_t state, const std::string& note);
const char* enrich_state_name(int32_t state);

// ---- the file format ----
constexpr int kEnrichRevision = 3;
constexpr size_t kEnrichFileMax = 256u * 1024 * 1024;

std::string enrich_escape(std::string_view text);
std::string enrich_unescape(std::string_view field);
// Every TAB separates two fields; an empty line gives no fields.
std::vector<std::string_view> enrich_split(std::string_view line);
std::string text_list_join(const std::vector<std::string>& items, std::string_view separator);
// The nine fields, each preceded by a TAB.
void filetags_write(std::string& out, const FileTags& tags);
// The nine fields from fields[first] on (escaped as in the file).
FileTags filetags_read(const std::vector<std::string_view>& fields, size_t first);
// The whole file text of the data.
std::string enrich_dat_text(const EnrichData& data);
// True when the text begins with the file's header line (an empty file is not ours either).
bool enrich_dat_is_ours(std::string_view text);
// Parses a file's text into data; the revision read (0 without an "R" line).
// `unread`, when given, counts the lines that could not be read (unknown
// kinds, too few fields); comments and an old file's album records are not counted.
int enrich_dat_parse(std::string_view text, EnrichData& data, size_t* unread = nullptr);

std::u16string wstring_lowered(std::u16string text);
bool genre_is_placeholder(const std::string& genre);
// True when none of title, album, artists, album artists, date, genres,
// composers and track is the file's own (empty or filled in).
bool track_is_untagged(const library::LibraryEntry& entry);

}  // namespace enrich
