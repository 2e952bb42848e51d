/*
 * Fills missing track tags from folder and file names, under per-folder rules kept in one
 * mutex-guarded list. The library scan gets its entry points as a table of callbacks, bound during
 * static initialization. In foldertag_apply, earlier fills are undone first, then the album store
 * is applied, then names fill what is still empty, and format suffixes come last.
 * foldertag_write_tags reads the filled masks that pass leaves behind, so it must run after it. It
 * also builds the status table that foldertag_status_json prints. Rules and status have separate
 * mutexes, and readers work on a copy of the rules.
 */
#include "server/enrich/foldertag.h"
#include "server/enrich/store.h"
#include "server/library/scan.h"

#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <unordered_set>

#include "common/json.h"
#include "common/log.h"
#include "server/enrich/tag_write.h"
#include "server/foundation/settings.h"
#include "server/library/ids.h"
#include "server/library/text.h"
#include "server/library/audio_header.h"

namespace enrich {

namespace {

std::mutex g_rules_mutex;
std::vector<FolderTagRule> g_rules;  // guarded by g_rules_mutex

// Mirrors the conditions in fill_from: when this is true, no name could add anything, so the pass
// skips the path matching. Genres and composers are left out because fill_from never sets them. A
// new field in one function needs the same change in the other.
bool fully_tagged(const library::TagBlock& t) {
  return !t.title.empty() && !t.album.empty() && !t.date.empty() &&
         (!t.artists.empty() || !t.album_artists.empty()) && t.track_number != 0 && t.disc_number != 0;
}

// Fills what the names give into what the file lacks; true when anything was filled.
bool fill_from(library::LibraryEntry& e, const FolderTags& f) {
  library::TagBlock& t = e.tags;
  // The mask may already have bits set on entry, so the result comes from comparing before and
  // after, not from testing for nonzero.
  const uint16_t before = e.filled;
  if (t.title.empty() && !f.title.empty()) {
    t.title = f.title;
    e.filled |= library::kFilledTitle;
  }
  if (t.track_number == 0 && f.track != 0) {
    t.track_number = f.track;
    e.filled |= library::kFilledTrackNumber;
  }
  if (t.disc_number == 0 && f.disc != 0) {
    t.disc_number = f.disc;
    e.filled |= library::kFilledDiscNumber;
  }
  if (t.album.empty() && !f.album.empty()) {
    t.album = f.album;
    e.filled |= library::kFilledAlbum;
  }
  // Artists and album artists count as one field here: a value in either blocks both. A track with
  // just an album artist therefore keeps it and gets no artist from the name.
  if (t.artists.empty() && t.album_artists.empty()) {
    if (!f.artist.empty()) {
      t.artists = {f.artist};
      e.filled |= library::kFilledArtists;
    } else if (!f.album_artist.empty()) {
      t.album_artists = {f.album_artist};
      e.filled |= library::kFilledAlbumArtists;
    }
  }
  if (t.date.empty() && !f.date.empty()) {
    t.date = f.date;
    e.filled |= library::kFilledDate;
  }
  return e.filled != before;
}

}  // namespace

// On an unknown name, number is left untouched, so the caller's default survives.
bool foldertag_layout_parse(const std::string& name, int& number) {
  if (name == "artist-album") number = kLayoutArtistAlbum;
  else if (name == "artist-album-year") number = kLayoutArtistAlbumYear;
  else if (name == "file-name") number = kLayoutFileName;
  else return false;
  return true;
}

// Any unknown number maps to "artist-album", so the result is never null and can go straight into
// the log text.
const char* foldertag_layout_name(int number) {
  if (number == kLayoutArtistAlbumYear) return "artist-album-year";
  if (number == kLayoutFileName) return "file-name";
  return "artist-album";
}

void foldertag_rules_set(std::vector<FolderTagRule> rules) {
  std::lock_guard<std::mutex> lock(g_rules_mutex);
  g_rules = std::move(rules);
}

std::vector<FolderTagRule> foldertag_rules_get() {
  std::lock_guard<std::mutex> lock(g_rules_mutex);
  return g_rules;
}

// The write flag is not hashed, so switching it alone leaves the hash unchanged. Folder text is
// hashed as spelled and in list order, so a change of case or order changes the hash even where
// matching stays the same.
uint64_t foldertag_rules_hash() {
  uint64_t h = library::kFnvBasis;
  for (const FolderTagRule& r : foldertag_rules_get()) {
    h = library::fnv1a_bytes(r.folder.data(), r.folder.size(), h);
    const uint32_t v = static_cast<uint32_t>(r.layout);
    // Bytes are taken out by shifts so the hash does not depend on the host's byte order: layout 1
    // gives 01 00 00 00.
    const unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    h = library::fnv1a_bytes(le, 4, h);
  }
  return h;
}

namespace {

// Filled by position, so the order must follow the fields of ScanTagWork. It has static storage
// because the scan is handed its address.
const library::ScanTagWork kScanTagWork = {foldertag_rules_hash, enrich_generation, foldertag_apply,
                                           foldertag_write_tags};

struct BindLibraryScan {
  BindLibraryScan() { foldertag_bind_library_scan(); }
} g_bind_library_scan;

}  // namespace

void foldertag_bind_library_scan() { library::library_scan_set_tag_work(&kScanTagWork); }

void foldertag_log_settings(const ServerSettings& settings) {
  std::vector<FolderTagRule> rules;
  for (const TagFolder& f : settings.tagFolders) {
    FolderTagRule r;
    r.folder = f.folder;
    if (!foldertag_layout_parse(f.layout, r.layout)) r.layout = kLayoutArtistAlbum;
    r.write = f.write;
    rules.push_back(std::move(r));
  }
  if (log_info_on()) {
    for (const FolderTagRule& r : rules)
      log_write(LOG_INFO, "tags",
                "folder tagging: " + r.folder + " (" + foldertag_layout_name(r.layout) + ", " +
                    (r.write ? "write into WAV files" : "kept in the server only") + ")");
    if (rules.empty()) log_write(LOG_INFO, "tags", "folder tagging: no folders - no tags from folder and file names");
  }
  // Must come after the logging, since the move empties the local list.
  foldertag_rules_set(std::move(rules));
}

std::vector<RuleKey> foldertag_rule_keys(const std::vector<FolderTagRule>& rules) {
  std::vector<RuleKey> keys;
  for (const FolderTagRule& r : rules) {
    std::u16string k = wstring_lowered(library::utf8_to_wide(r.folder));
    while (!k.empty() && (k.back() == u'/' || k.back() == u'\\')) k.pop_back();
    // A folder made of separators alone, such as "/", ends up empty and is dropped, so it never
    // becomes a rule that covers everything.
    if (k.empty()) continue;
    // The closing "/" makes matches stop at a folder boundary: "/music/live/" does not cover
    // "/music/livestock/a.wav".
    k.push_back(u'/');
    // The pointer difference is the rule's position in the input list, which holds because the
    // loop variable is a reference into that vector. Dropped rules leave gaps in the numbering.
    keys.push_back({std::move(k), r.layout, r.write, static_cast<size_t>(&r - rules.data())});
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const RuleKey& a, const RuleKey& b) { return a.key.size() > b.key.size(); });
  return keys;
}

// Depends on the longest-first order: for "/music/live/a.wav" the key "/music/live/" is met before
// "/music/", so the nested rule wins. The path must be longer than the key, so the folder itself
// does not match. The result points into keys and lives no longer than that vector.
const RuleKey* foldertag_rule_for(const std::vector<RuleKey>& keys, const std::u16string& lowered_path) {
  for (const RuleKey& k : keys)
    if (k.key.size() < lowered_path.size() && lowered_path.compare(0, k.key.size(), k.key) == 0) return &k;
  return nullptr;
}

// Clearing restores the scanned state because a field is filled only while empty, so a marked
// field has no value of the file's own to lose. Code that sets a filled bit must keep to that.
void foldertag_undo_filled(library::LibraryEntry& e) {
  library::TagBlock& t = e.tags;
  if (e.filled & library::kFilledTitle) t.title.clear();
  if (e.filled & library::kFilledAlbum) t.album.clear();
  if (e.filled & library::kFilledArtists) t.artists.clear();
  if (e.filled & library::kFilledAlbumArtists) t.album_artists.clear();
  if (e.filled & library::kFilledTrackNumber) t.track_number = 0;
  if (e.filled & library::kFilledDate) t.date.clear();
  if (e.filled & library::kFilledDiscNumber) t.disc_number = 0;
  if (e.filled & library::kFilledGenres) t.genres.clear();
  if (e.filled & library::kFilledComposers) t.composers.clear();
  e.filled = 0;
  e.title_suffix.clear();
}

std::pair<uint64_t, uint64_t> foldertag_apply(library::Index& index) {
  std::map<uint64_t, std::vector<library::LibraryEntry*>> by_folder;
  for (auto& [id, e] : index.entries) {
    if (e.is_folder) continue;
    foldertag_undo_filled(e);
    // These pointers are used again after the store and the names are applied, so entries must not
    // be erased or moved in between.
    by_folder[e.parent_id].push_back(&e);
  }
  // Runs before the names, so whatever the store fills is no longer empty and takes precedence
  // over folder and file names.
  enrich_apply_to_library(index);

  const std::unordered_set<uint64_t> roots(index.root_ids.begin(), index.root_ids.end());
  const std::vector<RuleKey> keys = foldertag_rule_keys(foldertag_rules_get());
  uint64_t filled = 0;
  FolderTagCache cache;
  if (!keys.empty()) {
    for (auto& [id, e] : index.entries) {
      if (e.is_folder || fully_tagged(e.tags)) continue;
      const RuleKey* rule = foldertag_rule_for(keys, wstring_lowered(e.path.str()));
      if (!rule) continue;
      if (fill_from(e, foldertag_track_tags(index, e, rule->layout, roots, &cache))) ++filled;
    }
  }

  // The same track in several formats in one folder: the title tells them apart.
  uint64_t suffixed = 0;
  std::map<std::u16string, std::vector<library::LibraryEntry*>> groups;
  for (auto& [folder, tracks] : by_folder) {
    groups.clear();
    for (library::LibraryEntry* e : tracks) {
      if (e->tags.track_number == 0) continue;
      std::u16string key = library::utf8_to_wide(std::to_string(e->tags.track_number));
      // The separator keeps number and title apart: without it, track 1 "2 Steps" and track 12 "
      // Steps" would share a key.
      key.push_back(u'\x1F');
      key += wstring_lowered(library::utf8_to_wide((e->tags.title.empty() ? e->name : e->tags.title) + e->title_suffix));
      groups[std::move(key)].push_back(e);
    }
    for (auto& [key, list] : groups) {
      if (list.size() < 2) continue;
      std::vector<std::string> formats;
      formats.reserve(list.size());
      for (const library::LibraryEntry* e : list) formats.push_back(library::format_text(*e));
      // With one format throughout, a suffix would tell nothing apart. With formats A, A and B,
      // all three tracks get one, and the two A tracks still look alike.
      if (std::all_of(formats.begin(), formats.end(), [&](const std::string& f) { return f == formats[0]; }))
        continue;
      for (size_t i = 0; i < list.size(); ++i) {
        list[i]->title_suffix = " [" + formats[i] + "]";
        ++suffixed;
      }
    }
  }
  return {filled, suffixed};
}

// Keys and the returned rule come from the same copy of the list, so index stays valid even if the
// rules are replaced meanwhile. On false, rule is unchanged.
bool foldertag_rule_for_path(const std::u16string& path, FolderTagRule& rule) {
  const std::vector<FolderTagRule> rules = foldertag_rules_get();
  const std::vector<RuleKey> keys = foldertag_rule_keys(rules);
  const RuleKey* k = foldertag_rule_for(keys, wstring_lowered(path));
  if (!k) return false;
  rule = rules[k->index];
  return true;
}

bool track_tags_all_filled(const library::LibraryEntry& e) {
  const library::TagBlock& t = e.tags;
  // An empty field passes; a field with a value passes only if its bit is set. One title read from
  // the file itself is enough to make the whole check false.
  auto not_own = [&](bool has, uint16_t bit) { return !has || (e.filled & bit); };
  return not_own(!t.title.empty(), library::kFilledTitle) && not_own(!t.album.empty(), library::kFilledAlbum) &&
         not_own(!t.artists.empty(), library::kFilledArtists) &&
         not_own(!t.album_artists.empty(), library::kFilledAlbumArtists) &&
         not_own(!t.date.empty(), library::kFilledDate) && not_own(!t.genres.empty(), library::kFilledGenres) &&
         not_own(!t.composers.empty(), library::kFilledComposers) &&
         not_own(t.track_number != 0, library::kFilledTrackNumber) &&
         not_own(t.disc_number != 0, library::kFilledDiscNumber);
}

namespace {

// Selects the low seven bits of the mask. A track whose filled bits all lie above them is neither
// counted as tagged nor written.
constexpr uint16_t kFolderFilledBits = 0x7F;

std::mutex g_status_mutex;
std::map<std::u16string, FolderTagStatus> g_status;  // guarded by g_status_mutex
// Holds lower-cased path, "|" and mtime. Entries stay until the process ends, but a file with a
// new mtime has a new key and is tried again.
std::set<std::u16string> g_failed_writes;            // guarded by g_status_mutex

// Needs a non-empty key, which foldertag_rule_keys guarantees.
std::u16string status_key(const std::u16string& rule_key) {
  return rule_key.substr(0, rule_key.size() - 1);  // without the "/" the matching key ends in
}

}  // namespace

uint64_t foldertag_write_tags(library::Index& index) {
  const std::vector<RuleKey> keys = foldertag_rule_keys(foldertag_rules_get());
  std::map<std::u16string, FolderTagStatus> table;
  // Seeds a row per rule folder, so a folder without tracks still shows up with zeros. Two rules
  // for one folder share a row.
  for (const RuleKey& k : keys) table[status_key(k.key)].folder = status_key(k.key);
  if (keys.empty()) {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    g_status.clear();
    return 0;
  }
  // A file is written only where it really lies inside a music folder: a
  // link swapped since the scan cannot lead the writer elsewhere.
  const std::vector<std::string> inside = music_folders_real(index);
  uint64_t written = 0;
  for (auto& [id, e] : index.entries) {
    if (e.is_folder) continue;
    const std::u16string lowered = wstring_lowered(e.path.str());
    const RuleKey* rule = foldertag_rule_for(keys, lowered);
    if (!rule) continue;
    FolderTagStatus& st = table[status_key(rule->key)];
    // A track counts for its longest matching rule alone, so tracks in a nested rule folder are
    // missing from the outer folder's total.
    ++st.tracks;
    const bool filled = (e.filled & kFolderFilledBits) != 0;
    if (filled) ++st.tagged;
    if (!rule->write || !filled || e.kind != library::kWav || !track_tags_all_filled(e)) continue;
    const std::u16string failed_key = lowered + u"|" + library::utf8_to_wide(std::to_string(e.mtime));
    {
      std::lock_guard<std::mutex> lock(g_status_mutex);
      // An earlier failure is counted again in each scan without another attempt, which is why its
      // error text has to be carried over below.
      if (g_failed_writes.count(failed_key)) {
        ++st.failed;
        continue;
      }
    }
    FileTags tags;
    tags.title = e.tags.title;
    tags.album = e.tags.album;
    tags.date = e.tags.date;
    tags.artists = e.tags.artists;
    tags.album_artists = e.tags.album_artists;
    tags.genres = e.tags.genres;
    tags.composers = e.tags.composers;
    tags.track = e.tags.track_number;
    tags.disc = e.tags.disc_number;
    std::string error;
    const std::string path = library::utf8_from_wide(e.path.str());
    // No lock is held while the file is written.
    if (enrich_write_file_tags(e.path.str(), e.size, e.mtime, tags, error, inside)) {
      ++st.written;
      ++written;
      if (log_info_on()) log_write(LOG_INFO, "tags", "tags written: " + path);
    } else {
      ++st.failed;
      // Keeps the file name alone: "/music/a.wav" becomes "a.wav". Without a slash, rfind gives
      // npos, npos + 1 wraps to 0, and the whole path is kept.
      st.last_error = path.substr(path.rfind('/') + 1) + ": " + error;
      if (log_enabled()) log_write(LOG_WARN, "tags", "tags not written: " + path + ": " + error);
      std::lock_guard<std::mutex> lock(g_status_mutex);
      g_failed_writes.insert(failed_key);
    }
  }
  std::lock_guard<std::mutex> lock(g_status_mutex);
  for (auto& [key, st] : table) {
    auto old = g_status.find(key);
    if (old == g_status.end()) continue;
    // The count is that of the last scan that wrote something, not a running total: 5, then 0,
    // then 2 written shows 5, 5, 2. The failed count is not carried over.
    if (st.written == 0) st.written = old->second.written;
    if (st.last_error.empty()) st.last_error = old->second.last_error;
  }
  // Replacing the whole table drops the rows of folders that no longer have a rule.
  g_status = std::move(table);
  return written;
}

std::string foldertag_status_json() {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  std::string j = "[";
  for (const auto& [key, st] : g_status) {
    // A length above 1 means an object already follows the "[", so the first gets no comma and an
    // empty table gives "[]".
    if (j.size() > 1) j += ",";
    j += "{\"folder\":" + json_escape(library::utf8_from_wide(st.folder)) +
         ",\"tracks\":" + std::to_string(st.tracks) + ",\"tagged\":" + std::to_string(st.tagged) +
         ",\"written\":" + std::to_string(st.written) + ",\"failed\":" + std::to_string(st.failed) +
         ",\"lastError\":" + json_escape(st.last_error) + "}";
  }
  return j + "]";
}

}  // namespace enrich
