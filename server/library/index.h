#pragma once
// The library store: immutable indexes shared by reference, the one current
// index, the update id (SystemUpdateID), the change listener, the cover rule
// and the status figures of the setup page.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/library/entry.h"
#include "server/library/track_texts.h"

namespace library {

struct AlbumRecord {
  std::string title;
  std::string artist;
  std::string year;
  std::vector<uint64_t> tracks;
  std::u16string folder_path;
  std::string folder_name;
  std::string format;
  std::string label;
};

struct RoleEntry {
  std::string name;
  std::vector<uint64_t> albums;
};

struct RoleView {
  std::unordered_map<uint64_t, RoleEntry> entries;
  std::vector<uint64_t> order;
};

constexpr int kRoleCount = 11;
enum Role : uint32_t {
  kRoleArtists = 0,
  kRoleAlbumArtists = 1,
  kRoleGenres = 2,
  kRoleComposers = 3,
  kRoleYears = 4,
  kRoleConductors = 5,
  kRoleOrchestras = 6,
  kRoleSoloists = 7,
  kRoleEnsembles = 8,
  kRoleChoirs = 9,
  kRoleWorks = 10,
};

struct IndexViews {
  std::unordered_map<uint64_t, AlbumRecord> albums;
  std::vector<uint64_t> album_order;
  std::array<RoleView, kRoleCount> roles;
  // Every track once, album by album in album order (the list of all tracks).
  std::vector<uint64_t> all_tracks;
  // The lower-cased texts of all_tracks that Search by text looks at.
  TrackTexts track_texts;
};

struct Index {
  std::unordered_map<uint64_t, LibraryEntry> entries;
  IndexViews views;
  std::vector<uint64_t> root_ids;
  uint64_t track_count = 0;
  uint64_t folder_count = 0;

  const LibraryEntry* find(uint64_t id) const {
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
  }
};

using IndexPtr = std::shared_ptr<const Index>;
using IndexBuild = std::shared_ptr<Index>;

struct LibraryStatus {
  bool scanning = false;
  bool full = false;
  double scanSec = 0;
  bool lastScanFull = false;
  uint64_t filesSeen = 0;
  uint64_t tracks = 0;
  uint64_t folders = 0;
  uint64_t albums = 0;
  uint64_t artists = 0;
  uint64_t tagged = 0;
  uint64_t embeddedArt = 0;
  std::string lastScan;
  double lastScanSec = 0;
  uint64_t lastScanRead = 0;
  bool fromCache = false;
  uint32_t updateId = 0;
  std::vector<std::string> problems;
};

IndexBuild library_index_make();
// The id when inserted; 0 when the index holds that id already (logged).
uint64_t library_insert_entry(Index& index, LibraryEntry&& entry);

IndexPtr library_current();
uint32_t library_update_id();
void library_notify_changed();
// Which entry's image stands for the entry, and its type; (nullptr, "") when none.
std::pair<const LibraryEntry*, std::string> library_cover_source(const Index& index, const LibraryEntry& entry);
LibraryStatus library_status();

// ---- the state shared with the folder scan ----


// Start value of the update id: seconds since 2026-01-01 00:00:00 UTC.
uint32_t update_id_start_value();
void library_update_id_set(uint32_t value);
uint32_t library_update_id_add_one();

}  // namespace library
