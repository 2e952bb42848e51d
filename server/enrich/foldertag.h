#pragma once
// Folder tagging: the rules (which folders get tags from their folder and
// file names, under which layout) and the pass that the library runs on
// every new index before its views are built.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/enrich/names.h"
#include "server/enrich/store.h"
#include "server/library/index.h"

struct ServerSettings;

namespace enrich {

struct FolderTagRule {
  std::string folder;  // as it stands in the settings
  int layout = kLayoutArtistAlbum;
  bool write = false;  // also write the tags into WAV files

  bool operator==(const FolderTagRule&) const = default;
};

bool foldertag_layout_parse(const std::string& name, int& number);
const char* foldertag_layout_name(int number);

// The live rules: replaced whole, copied by the pass and the WAV writer.
void foldertag_rules_set(std::vector<FolderTagRule> rules);
std::vector<FolderTagRule> foldertag_rules_get();
// FNV-1a (media-id basis) over each rule's folder bytes and layout (4 bytes LE).
uint64_t foldertag_rules_hash();
// Hands folder tagging and the album store's generation to the library scan.
// Bound before main in every program that links this file; the media server
// also binds it explicitly at start.
void foldertag_bind_library_scan();
// Builds the rules from the settings, logs and installs them.
void foldertag_log_settings(const ServerSettings& settings);

// A rule made ready for matching: the lower-cased folder ending in one "/".
struct RuleKey {
  std::u16string key;
  int layout = 0;
  bool write = false;
  size_t index = 0;  // of the rule in the list it was made from
};
// Normalised and sorted longest key first; the sort is stable, so of two
// rules for one folder the first in the settings applies everywhere.
std::vector<RuleKey> foldertag_rule_keys(const std::vector<FolderTagRule>& rules);
// The rule that covers a lower-cased full path, or nullptr.
const RuleKey* foldertag_rule_for(const std::vector<RuleKey>& keys, const std::u16string& lowered_path);

// Empties every field the entry's filled mask marks; clears mask and suffix.
void foldertag_undo_filled(library::LibraryEntry& entry);
// The pass over an index that no other thread sees yet:
// (tracks that got a filled-in field, tracks that got a format suffix).
std::pair<uint64_t, uint64_t> foldertag_apply(library::Index& index);
// The rule that covers a full path (longest folder, the first of equal
// ones), from a fresh copy of the live rules. False when none does.
bool foldertag_rule_for_path(const std::u16string& path, FolderTagRule& rule);
// True when none of the nine tag fields is the file's own (each empty or filled in).
bool track_tags_all_filled(const library::LibraryEntry& entry);

struct FolderTagStatus {
  std::u16string folder;  // lower-cased, without trailing separators
  uint64_t tracks = 0;
  uint64_t tagged = 0;
  uint64_t written = 0;
  uint64_t failed = 0;
  std::string last_error;
};

// After a scan: writes the filled-in tags into the WAV files under "write"
// rules that carry no tags of their own, and counts the status per rule
// folder. The number of files written.
uint64_t foldertag_write_tags(library::Index& index);
// The status table as a JSON array (the setup page's "tagResults").
std::string foldertag_status_json();

}  // namespace enrich
