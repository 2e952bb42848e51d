/*
 * Gives access to the published index, the update id and the listener, which live together in one
 * ScanState. Readers copy the shared pointer under the mutex and then walk the index without it,
 * so a long walk holds up nobody. The update id and the count of files seen are atomics, read
 * outside the lock.
 */
#include "server/library/index.h"

#include <ctime>

#include "common/log.h"
#include "server/library/scan_state.h"
#include "server/library/text.h"

namespace library {

uint32_t update_id_start_value() {
  // One day after the start gives 86400; a clock set before it wraps to a large number.
  return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) - 1767225600ull);
}

IndexBuild library_index_make() { return std::make_shared<Index>(); }

uint64_t library_insert_entry(Index& index, LibraryEntry&& entry) {
  const uint64_t id = entry.id;
  // An empty entry goes in first, so on a collision the argument is still whole and its path can
  // be logged.
  auto [it, inserted] = index.entries.try_emplace(id);
  if (!inserted) {
    if (log_enabled())
      log_write(LOG_WARN, "library",
                "id collision, skipping " + utf8_from_wide(entry.path.str()) + " (same id as " +
                    utf8_from_wide(it->second.path.str()) + ")");
    return 0;
  }
  it->second = std::move(entry);
  return id;
}

// The returned pointer keeps its index alive even after another one is published.
IndexPtr library_current() {
  ScanState& s = scan_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.current;
}

uint32_t library_update_id() { return scan_state().update_id.load(); }
void library_update_id_set(uint32_t value) { scan_state().update_id.store(value); }
uint32_t library_update_id_add_one() { return scan_state().update_id.fetch_add(1) + 1; }

void library_notify_changed() {
  ScanState& s = scan_state();
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    listener = s.listener;
  }
  s.update_id.fetch_add(1);
  // Called on a copy and without the mutex, so a listener may call library_status without
  // deadlock; it already sees the new update id.
  if (listener) listener();
}

// A folder's image wins over a track's own picture. A folder without an image takes the first
// picture among its direct tracks and does not look into subfolders. The pointer is valid only
// while the caller holds the index.
std::pair<const LibraryEntry*, std::string> library_cover_source(const Index& index, const LibraryEntry& e) {
  if (e.is_folder) {
    if (!e.cover_path.empty()) return {&e, e.cover_type};
    for (uint64_t child : e.children) {
      const LibraryEntry* c = index.find(child);
      if (c && !c->is_folder && c->tags.picture_length != 0) return {c, c->tags.picture_type};
    }
    return {nullptr, {}};
  }
  const LibraryEntry* parent = index.find(e.parent_id);
  if (parent && parent->is_folder && !parent->cover_path.empty()) return {parent, parent->cover_type};
  if (e.tags.picture_length != 0) return {&e, e.tags.picture_type};
  return {nullptr, {}};
}

LibraryStatus library_status() {
  ScanState& s = scan_state();
  LibraryStatus st;
  IndexPtr current;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    st.scanning = s.scan_running || s.rescan_requested;
    // Each flag counts only together with its own pass, running or requested, so a leftover value
    // has no effect.
    st.full = (s.scan_running && s.running_full) || (s.rescan_requested && s.full_requested);
    if (s.scan_running) st.scanSec = static_cast<double>(steady_ns() - s.scan_start_ns) / 1e9;
    st.lastScanFull = s.last_scan_full;
    st.lastScan = s.last_scan_text;
    st.lastScanSec = s.last_scan_seconds;
    st.lastScanRead = s.last_scan_read;
    st.fromCache = s.from_cache;
    st.problems = s.problems;
    current = s.current;
  }
  // The walk over the entries runs on the snapshot, outside the mutex.
  st.filesSeen = s.files_seen.load();
  st.updateId = s.update_id.load();
  st.tracks = current->track_count;
  st.folders = current->folder_count;
  st.albums = current->views.albums.size();
  st.artists = current->views.roles[kRoleArtists].entries.size();
  for (const auto& [id, e] : current->entries) {
    if (e.is_folder) continue;
    if (!e.tags.title.empty() || !e.tags.album.empty() || !e.tags.artists.empty() || e.tags.track_number != 0)
      ++st.tagged;
    if (e.tags.picture_length != 0) ++st.embeddedArt;
  }
  return st;
}

}  // namespace library
