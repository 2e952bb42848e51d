/*
 * Keeps the in-memory library in step with the music folders on disk. One background thread waits
 * for requests; a pass first tries to prove that the current index still matches the disk, and
 * otherwise builds a new index beside it and swaps it in under the state's mutex. Both walks feed
 * ids, sizes, times and covers into a fingerprint in the same order, so the two results can be
 * compared. Requests, settings and results are shared through ScanState. library_load_cache starts
 * the thread, so requests made before it just wait.
 */
#include "server/library/scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/log.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "platform/files.h"
#include "server/library/audio_header.h"
#include "server/library/cache.h"
#include "server/library/ids.h"
#include "server/library/scan_state.h"
#include "server/library/text.h"
#include "server/library/views.h"

namespace library {

namespace {

// A music folder is depth 0, so levels 0 to 64 are read and deeper ones are left out. This bounds
// the recursion of both walks.
constexpr int kMaxDepth = 64;

// Size and time come from the directory listing, so a walk can tell whether a file changed without
// opening it.
struct ListedFile {
  std::u16string name;
  uint64_t size;
  uint64_t mtime;
};

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

uint64_t no_rules_hash() { return kFnvBasis; }
uint64_t no_store_generation() { return 0; }
std::pair<uint64_t, uint64_t> apply_nothing(Index&) { return {0, 0}; }
uint64_t write_nothing(Index&) { return 0; }

const ScanTagWork kNoTagWork = {no_rules_hash, no_store_generation, apply_nothing, write_nothing};
// Set before the first scan, read by the scan thread.
std::atomic<const ScanTagWork*> g_tag_work{&kNoTagWork};

// The acquire load pairs with the release store in library_scan_set_tag_work, so the scan thread
// sees the struct's contents as they were when the pointer was set.
const ScanTagWork& tag_work() { return *g_tag_work.load(std::memory_order_acquire); }

void foldertag_summary_log(uint64_t filled, uint64_t several) {
  if ((filled || several) && log_info_on())
    log_write(LOG_INFO, "library",
              "tags from folder and file names (Folder tagging): " + std::to_string(filled) + " track(s) filled; " +
                  std::to_string(several) + " track(s) in several formats got the format in the title");
}

// The order of names outranks the order of files: with cover.jpg and folder.png, folder.png is
// taken. The whole stem must match, ignoring case. If no name matches, the largest image is used,
// and with no usable image the cover fields stay empty.
void folder_cover_choose(LibraryEntry& folder, const std::vector<std::u16string>& images) {
  static const char16_t* const kPreferred[] = {u"folder", u"cover", u"front", u"albumart"};
  const std::u16string* chosen = nullptr;
  for (const char16_t* want : kPreferred) {
    for (const std::u16string& img : images)
      if (lower_copy(file_name_stem(img)) == want) {
        chosen = &img;
        break;
      }
    if (chosen) break;
  }
  // Image sizes are looked up only in this fallback, as the listing passes on just the names.
  if (!chosen) {
    uint64_t best = 0;
    for (const std::u16string& img : images) {
      platform::DirItem st;
      if (!platform::path_stat(utf8_from_wide(path_join(folder.path.str(), img)), st)) continue;
      // The first image that can be examined is taken even at size 0. After that only a larger one
      // replaces it, so the earlier of two equal sizes stays.
      if (!chosen || st.size > best) {
        chosen = &img;
        best = st.size;
      }
    }
  }
  if (!chosen) return;
  folder.cover_path = path_join(folder.path.str(), *chosen);
  folder.cover_type = utf8_from_wide(file_ext_lower(*chosen));
}

bool is_music_or_image_name(const std::string& name) {
  const std::string ext = utf8_from_wide(file_ext_lower(utf8_to_wide(name)));
  return audio_format_from_ext(ext) != 0 || !image_mime_for_ext(ext).empty();
}

// One round per request, for the life of the process. The pass itself runs without the mutex, so
// status readers and new requests are not held up by a long scan.
void scan_thread_body() {
  std::string error;
  // A priority that cannot be lowered is only logged; the scan works without it.
  if (!platform::thread_priority_set(platform::ThreadPriority::background, &error) && log_enabled())
    log_write(LOG_WARN, "library", "scan thread not in background mode: " + error);
  ScanState& s = scan_state();
  for (;;) {
    std::vector<std::string> folders;
    bool full;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      // The condition is checked before sleeping, so a request made while the last pass ran starts
      // the next one at once instead of being lost.
      s.wake.wait(lock, [&] { return s.rescan_requested; });
      // Cleared before the pass, not after it: a request that arrives during the scan sets the
      // flag again and gets a pass of its own. Several requests made before this point share one
      // pass.
      s.rescan_requested = false;
      s.scan_running = true;
      // Copied under the lock, because library_set_folders may replace the list while the pass
      // runs.
      folders = s.folders;
      full = s.full_requested;
      s.full_requested = false;
      s.running_full = full;
      s.scan_start_ns = steady_ns();
    }
    if (log_info_on())
      log_write(LOG_INFO, "library",
                full ? "full rescan (every file read again) of " + std::to_string(folders.size()) + " folder(s)"
                     : "scanning " + std::to_string(folders.size()) + " folder(s)");
    library_scan_run(folders, full);
    // The pass's own buffers and the index it replaced (unless a reader still
    // holds it) are free now: give their pages back.
    platform::memory_return_free();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.scan_running = false;
    s.running_full = false;
  }
}

}  // namespace

ScanState& scan_state() {
  static ScanState* state = [] {
    auto* s = new ScanState;  // never destroyed: the scan thread runs until the exit
    // An index is there from the start, so callers have one to read before any scan or cache load.
    s->current = library_index_make();
    s->update_id = update_id_start_value();
    return s;
  }();
  return *state;
}

// Counts from an arbitrary point and does not jump when the wall clock is set, so it serves for
// durations only; the time shown to users comes from local_time_text.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sized exactly: every entry keeps its path for the life of the index, and
// appending in steps would leave most of them with room for twice as much.
std::u16string path_join(const std::u16string& folder, const std::u16string& name) {
  // An empty folder also gets the slash, while a folder that already ends in one does not: "/" and
  // "music" give "/music", not "//music".
  const bool slash = folder.empty() || folder.back() != u'/';
  std::u16string path;
  path.reserve(folder.size() + slash + name.size());
  path += folder;
  if (slash) path += u'/';
  path += name;
  return path;
}

// "/music//" becomes "/music", so that spellings of one folder compare equal. The size check keeps
// "/" from shrinking to an empty path.
std::u16string folder_path_normalise(const std::string& folder) {
  std::u16string p = utf8_to_wide(folder);
  std::replace(p.begin(), p.end(), u'\\', u'/');
  while (p.size() > 1 && p.back() == u'/') p.pop_back();
  return p;
}

std::u16string root_folder_name(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"/\\");
  // "/srv/music" gives "music". A path without a slash, or with nothing after the last one such as
  // "/", serves as its own name.
  if (slash == std::u16string::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

// Names that differ only in case (or in leading zeros) compare equal in
// natural order; their own units then give them one order every time.
void sort_names_natural(std::vector<std::u16string>& names) {
  std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    const int c = natural_compare(a, b);
    return c != 0 ? c < 0 : a < b;
  });
}

// Looks up the id under which an index holds this path: first the folded id, then the ids that
// library_id_choose hands out after a clash. The path is compared each time because an id may
// belong to another path. 0 means the index does not have the path.
uint64_t library_known_id(const Index& ids, uint64_t folded, const EntryPath& path) {
  if (ids.entries.empty()) return 0;
  const LibraryEntry* e = ids.find(folded);
  if (e && e->path == path) return folded;
  const std::u16string full = path.str();
  for (uint32_t attempt = 1; attempt <= kExactIdAttempts; ++attempt) {
    const uint64_t id = library_path_id_exact(full, attempt);
    e = ids.find(id);
    if (e && e->path == path) return id;
  }
  return 0;
}

// An id is chosen in three steps: the one the library used before, then the folded id, then ids
// from the exact spelling. So ids survive a rescan, and of "Song.flac" and "song.flac" in one
// folder the first gets the folded id and the second an exact one.
uint64_t library_id_choose(const ScanContext& ctx, uint64_t folded, const EntryPath& path) {
  const Index& index = *ctx.index;
  // An id is free when the new index has no entry under it or when the entry has this very path.
  auto free_for = [&](uint64_t id) {
    const LibraryEntry* e = index.find(id);
    return !e || e->path == path;
  };
  if (ctx.ids) {
    const uint64_t known = library_known_id(*ctx.ids, folded, path);
    // The old id can already be taken in the new index, so it is checked like any other.
    if (known && free_for(known)) return known;
  }
  // The folded id stays with the path the library had under it while that
  // path is there (it may come later in this pass); a name that only changed
  // case takes it over.
  const LibraryEntry* holder = ctx.ids ? ctx.ids->find(folded) : nullptr;
  platform::DirItem there;
  // The disk is asked only when another path held the folded id, which is rare. If that path is
  // still there, this one must take an exact id, or the holder would lose its id when the walk
  // reaches it.
  const bool kept_for_holder =
      holder && !(holder->path == path) && platform::path_stat(utf8_from_wide(holder->path.str()), there);
  if (free_for(folded) && !kept_for_holder) return folded;
  const std::u16string full = path.str();
  for (uint32_t attempt = 1; attempt <= kExactIdAttempts; ++attempt) {
    const uint64_t id = library_path_id_exact(full, attempt);
    if (free_for(id)) return id;
  }
  return folded;  // the insert skips it as a collision
}

namespace {

struct FolderListing {
  std::vector<ListedFile> audio;
  std::vector<std::u16string> images;
  std::vector<std::u16string> subfolders;  // in natural order
};

// The folder's music files, images and subfolders as the scan takes them.
bool list_folder(const ScanContext& ctx, const std::string& path8, FolderListing& out) {
  std::vector<platform::DirItem> items;
  // Callers treat a folder that cannot be listed like one without music: it gets no entry.
  if (!platform::list_directory(path8, items)) return false;
  ScanState& s = scan_state();
  for (const platform::DirItem& it : items) {
    if (it.hidden) continue;
    // Paths are kept as UTF-16 and turned back into UTF-8 to open the file; a name that is not
    // valid UTF-8 would not come through that unchanged.
    if (!utf8_valid(it.name)) {
      if (log_enabled()) log_write(LOG_WARN, "library", "skipping a name that is not valid UTF-8 in " + path8);
      continue;
    }
    if (it.is_dir) {
      out.subfolders.push_back(utf8_to_wide(it.name));
      continue;
    }
    if (!it.is_file) continue;  // links to folders, devices, sockets
    // The link's own name is not enough, since song.flac may point to notes.txt. The target's
    // extension has to fit too.
    if (it.is_symlink && !is_music_or_image_name(it.link_target_name)) {
      if (log_info_on())
        log_write(LOG_INFO, "library",
                  "skipping the link " + path8 + "/" + it.name + ": its target is not a music or image file");
      continue;
    }
    if (it.is_symlink) {
      const std::string target = platform::path_real(path8 + "/" + it.name);
      // A target that cannot be resolved counts as outside. The resolved music folders are
      // compared, so a link from one of them into another is accepted.
      if (std::none_of(ctx.folders_real.begin(), ctx.folders_real.end(),
                       [&](const std::string& f) { return !target.empty() && platform::path_within(target, f); })) {
        if (log_info_on())
          log_write(LOG_INFO, "library",
                    "skipping the link " + path8 + "/" + it.name + ": it leads outside the music folders");
        continue;
      }
    }
    const std::u16string wname = utf8_to_wide(it.name);
    const std::string ext = utf8_from_wide(file_ext_lower(wname));
    if (audio_format_from_ext(ext) != 0)
      out.audio.push_back({wname, it.size, it.mtime});
    else if (!image_mime_for_ext(ext).empty())
      out.images.push_back(wname);
    // Counts the files that got this far, including those that are neither music nor image.
    // Relaxed order is enough because no other data depends on the number.
    s.files_seen.fetch_add(1, std::memory_order_relaxed);
  }
  // Subfolders are sorted here because their order enters the children lists and the fingerprint,
  // and a directory may list them in any order. Music files are sorted later, once their tags are
  // known.
  sort_names_natural(out.subfolders);
  return true;
}

// The two overloads let sort_tracks work on the entries of a new index and on pointers into the
// current one.
std::u16string path_of(const LibraryEntry& e) { return e.path.str(); }
std::u16string path_of(const LibraryEntry* e) { return e->path.str(); }

// The order of a folder's tracks: by disc and track number when every one
// has a number, else by path.
template <class Track, class Tags>
void sort_tracks(std::vector<Track>& tracks, Tags tags) {
  // One track without a number puts the whole folder in path order: mixing both rules within one
  // sort would not give a consistent order.
  const bool all_numbered = !tracks.empty() && std::all_of(tracks.begin(), tracks.end(), [&](const Track& t) {
    return tags(t).track_number != 0;
  });
  std::sort(tracks.begin(), tracks.end(), [&](const Track& a, const Track& b) {
    const TagBlock& ta = tags(a);
    const TagBlock& tb = tags(b);
    if (all_numbered) {
      // No disc number counts as disc 1, so an unmarked track 3 comes before track 1 of disc 2.
      const uint32_t da = ta.disc_number ? ta.disc_number : 1;
      const uint32_t db = tb.disc_number ? tb.disc_number : 1;
      if (da != db) return da < db;
      if (ta.track_number != tb.track_number) return ta.track_number < tb.track_number;
    }
    // Also settles two tracks with the same disc and track number, so the order does not depend on
    // the listing.
    const std::u16string pa = path_of(a), pb = path_of(b);
    const int c = natural_compare(pa, pb);
    return c != 0 ? c < 0 : pa < pb;
  });
}

// One unit of library_path_id's hash.
inline uint64_t fold_unit(uint64_t h, char16_t u) {
  // The low byte goes in before the high one. This has to agree with library_path_id unit for
  // unit, or folder_unchanged would look tracks up under wrong ids.
  h = (h ^ (u & 0xFF)) * kFnvPrime;
  return (h ^ (u >> 8)) * kFnvPrime;
}

// The id the current index gives a folder's path; its folded id when it has
// none (the folder held no music: it has no entry either way).
uint64_t known_folder_id(const Index& old, const std::u16string& path) {
  const uint64_t folded = library_path_id(path);
  const uint64_t known = library_known_id(old, folded, EntryPath(path));
  return known ? known : folded;
}

// The walk of an unchanged library: whether every folder and music file is
// still as the current index has it (same ids, sizes, times, order, covers),
// adding to ctx.fingerprint exactly as library_read_folder would. Builds
// nothing; `reached` counts the entries it met. `folder_id` is the id the
// current index gives the folder; `id` is the folder's id as
// library_read_folder would answer it (0: not listed).
bool folder_unchanged(ScanContext& ctx, const Index& old, const std::u16string& path, uint64_t folder_id,
                      uint64_t parent_id, int depth, uint64_t& id, uint64_t& reached) {
  // A true result with id 0 means "nothing to list here", not "unchanged".
  id = 0;
  if (depth > kMaxDepth) return true;
  FolderListing listing;
  // A folder that had music but can no longer be listed is caught one level up: its id is missing
  // from the children collected there, which then differ from the stored ones. For a music folder
  // itself the caller rejects id 0.
  if (!list_folder(ctx, utf8_from_wide(path), listing)) return true;
  std::vector<uint64_t> children;
  for (const std::u16string& sub : listing.subfolders) {
    uint64_t child = 0;
    const std::u16string sub_path = path_join(path, sub);
    if (!folder_unchanged(ctx, old, sub_path, known_folder_id(old, sub_path), folder_id, depth + 1, child, reached))
      return false;
    // Subfolders go in before the tracks, the order in which library_read_folder fills the
    // children list; the comparison below depends on it.
    if (child) children.push_back(child);
  }
  std::vector<const LibraryEntry*> tracks;
  tracks.reserve(listing.audio.size());
  // Each track's path is path_join(path, name); its id and the comparison are
  // worked out from the two parts, without building it.
  const bool slash = path.empty() || path.back() != u'/';
  const char16_t* lower = lower_units();
  // The folder part of the hash is worked out once and continued for each name: the state after
  // "/music/" is the start for every file in it.
  uint64_t folder_hash = kFnvBasis;
  for (char16_t c : path) folder_hash = fold_unit(folder_hash, lower[c]);
  if (slash) folder_hash = fold_unit(folder_hash, u'/');
  for (const ListedFile& f : listing.audio) {
    uint64_t h = folder_hash;
    for (char16_t c : f.name) h = fold_unit(h, lower[c]);
    // 0 stands for "no id" throughout, so a hash of 0 is moved to 1.
    const uint64_t folded = h == 0 ? 1 : h;
    const LibraryEntry* t = old.find(folded);
    if (!t || !t->path.is(path, f.name)) {
      // A name whose folded id another one holds has an id of its own.
      const uint64_t known = library_known_id(old, folded, EntryPath(path_join(path, f.name)));
      t = known ? old.find(known) : nullptr;
    }
    // Any difference ends the walk, and the pass falls back to building a new index. The parent id
    // is compared as well, since the folder's own id may have changed.
    if (!t || t->is_folder || t->size != f.size || t->mtime != f.mtime || t->parent_id != folder_id) return false;
    if (!t->path.is(path, f.name)) return false;
    tracks.push_back(t);
  }
  sort_tracks(tracks, [](const LibraryEntry* t) -> const TagBlock& { return t->tags; });
  for (const LibraryEntry* t : tracks) {
    // The same three values in the same order as in library_read_folder; changing one place
    // without the other would make an unchanged library look changed on each pass.
    ctx.fingerprint = fnv1a_u64(ctx.fingerprint, t->id);
    ctx.fingerprint = fnv1a_u64(ctx.fingerprint, t->size);
    ctx.fingerprint = fnv1a_u64(ctx.fingerprint, t->mtime);
    children.push_back(t->id);
  }
  reached += tracks.size();
  if (children.empty()) return true;  // not listed, as in library_read_folder
  const LibraryEntry* folder = old.find(folder_id);
  // Comparing the whole children list finds added, removed and reordered items at once.
  if (!folder || !folder->is_folder || folder->path != path || folder->parent_id != parent_id ||
      folder->children != children)
    return false;
  // A scratch entry, because folder_cover_choose writes its answer into the entry and the current
  // index is shared with readers.
  LibraryEntry cover;
  cover.path = path;
  folder_cover_choose(cover, listing.images);
  if (cover.cover_path != folder->cover_path || cover.cover_type != folder->cover_type) return false;
  ctx.fingerprint = fnv1a_u64(ctx.fingerprint, folder_id);
  ctx.fingerprint = fnv1a_units(ctx.fingerprint, folder->cover_path);
  ++reached;
  id = folder_id;
  return true;
}

}  // namespace

// Reads one folder depth first and puts it into the new index after everything below it. The
// folder's id is chosen before descending because subfolders and tracks record it as their parent.
// Returns 0 when the folder has nothing to list, cannot be read or lies too deep, and the caller
// then leaves it out.
uint64_t library_read_folder(ScanContext& ctx, const std::u16string& path, const std::u16string& name,
                             uint64_t parent_id, int depth) {
  if (depth > kMaxDepth) return 0;
  FolderListing listing;
  if (!list_folder(ctx, utf8_from_wide(path), listing)) return 0;
  const std::vector<ListedFile>& audio = listing.audio;
  const std::vector<std::u16string>& images = listing.images;
  const std::vector<std::u16string>& subfolders = listing.subfolders;

  LibraryEntry folder;
  // The folder's path is the base its tracks' paths share.
  const EntryPath::Base base = std::make_shared<const std::u16string>(path);
  folder.path = EntryPath::of_folder(base);
  folder.id = library_id_choose(ctx, library_path_id(path), folder.path);
  folder.is_folder = true;
  folder.parent_id = parent_id;
  folder.name = utf8_from_wide(name);

  for (const std::u16string& sub : subfolders) {
    const uint64_t child = library_read_folder(ctx, path_join(path, sub), sub, folder.id, depth + 1);
    if (child) folder.children.edit().push_back(child);
  }

  std::vector<LibraryEntry> tracks;
  tracks.reserve(audio.size());
  for (const ListedFile& f : audio) {
    LibraryEntry t;
    const std::u16string full = path_join(path, f.name);
    t.path = EntryPath(base, f.name);
    // The id the current index gives this path; a path new to it gets its id
    // below, in track order, so that the first of two names that fold alike
    // is always the same one.
    const uint64_t folded = library_path_id(full);
    t.id = ctx.ids ? library_known_id(*ctx.ids, folded, t.path) : 0;
    t.parent_id = folder.id;
    t.name = utf8_from_wide(file_name_stem(f.name));
    t.ext = utf8_from_wide(file_ext_lower(f.name));
    t.kind = audio_format_from_ext(t.ext);
    t.size = f.size;
    t.mtime = f.mtime;
    // On a full scan ctx.old is null, so nothing is found here and each file is read again. The id
    // above comes from ctx.ids, which is set even then.
    const LibraryEntry* old = ctx.old && t.id ? ctx.old->find(t.id) : nullptr;
    // Same size and modification time count as the same content: properties and tags are copied
    // over and the file is not opened.
    if (old && !old->is_folder && old->size == t.size && old->mtime == t.mtime) {
      entry_set_props(t, entry_props(*old));
      t.tags = old->tags;
      t.filled = old->filled;
    } else {
      ++ctx.read_count;
      AudioProps props;
      // A file whose header cannot be read still becomes a track, with whatever was found, so it
      // does not vanish from the library.
      if (!audio_header_read(utf8_from_wide(full), t.kind, t.size, props, t.tags) && log_debug_on())
        log_write(LOG_DEBUG, "library", "could not read the audio header of " + utf8_from_wide(full));
      entry_set_props(t, props);
      t.tags.compact();
    }
    tracks.push_back(std::move(t));
  }
  // The order depends on the tags, so sorting has to wait until all files of the folder are read.
  sort_tracks(tracks, [](const LibraryEntry& t) -> const TagBlock& { return t.tags; });
  for (LibraryEntry& t : tracks) {
    if (!t.id) t.id = library_id_choose(ctx, library_path_id(t.path.str()), t.path);
    // Added before the insert, because the entry is moved away there.
    ctx.fingerprint = fnv1a_u64(ctx.fingerprint, t.id);
    ctx.fingerprint = fnv1a_u64(ctx.fingerprint, t.size);
    ctx.fingerprint = fnv1a_u64(ctx.fingerprint, t.mtime);
    const uint64_t id = library_insert_entry(*ctx.index, std::move(t));
    // A refused insert returns 0; the track is then neither a child nor counted.
    if (id) {
      folder.children.edit().push_back(id);
      ++ctx.index->track_count;
    }
  }
  // A folder without music in it or below it gets no entry, even if it has images.
  if (folder.children.empty()) return 0;
  folder.children.edit().shrink_to_fit();
  folder_cover_choose(folder, images);
  // The folder follows its contents in the fingerprint, as in folder_unchanged.
  ctx.fingerprint = fnv1a_u64(ctx.fingerprint, folder.id);
  ctx.fingerprint = fnv1a_units(ctx.fingerprint, folder.cover_path);
  const uint64_t id = library_insert_entry(*ctx.index, std::move(folder));
  if (id) ++ctx.index->folder_count;
  return id;
}

namespace {

// The music folders as the scan takes them, each once: the same folder
// written twice ("/music" and "/music/") would find only what the first found
// already, and then count as a folder whose music is gone.
std::vector<std::u16string> root_paths(const std::vector<std::string>& folders) {
  std::vector<std::u16string> paths;
  for (const std::string& folder : folders) {
    std::u16string path = folder_path_normalise(folder);
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  }
  return paths;
}

// A pass over a library that did not change keeps the current index (and its
// views) as it is: only the walk runs. False when anything differs, and the
// pass builds a new index.
bool library_keep_unchanged(const ScanContext& start, const Index& current, const std::vector<std::string>& folders,
                            int64_t started) {
  ScanState& s = scan_state();
  uint64_t last_fingerprint;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    last_fingerprint = s.last_fingerprint;
  }
  // A fingerprint of 0 means no pass or cache has set one yet, so there is nothing to compare
  // with.
  if (last_fingerprint == 0 || current.entries.empty()) return false;
  // The walk has a context of its own, so when it gives up halfway the caller's fingerprint is
  // still at its start value for the real pass.
  ScanContext ctx;
  ctx.folders_real = start.folders_real;
  std::vector<uint64_t> roots;
  uint64_t reached = 0;
  for (const std::u16string& path : root_paths(folders)) {
    // A missing folder is left to the full pass, which reports it and decides whether the library
    // is kept.
    if (!platform::path_is_directory(utf8_from_wide(path))) return false;
    uint64_t id = 0;
    if (!folder_unchanged(ctx, current, path, known_folder_id(current, path), 0, 0, id, reached)) return false;
    if (!id) return false;
    const LibraryEntry* root = current.find(id);
    if (!root || root->name != utf8_from_wide(root_folder_name(path))) return false;
    roots.push_back(id);
  }
  // The roots must match in order too. The count finds entries the walk did not meet: an index of
  // 120 entries with 119 reached is not unchanged.
  if (roots != current.root_ids || reached != current.entries.size()) return false;
  for (uint64_t id : roots) ctx.fingerprint = fnv1a_u64(ctx.fingerprint, id);
  // Files may be untouched while the tagging rules or the tag store changed; these two values make
  // the comparison below fail then.
  ctx.fingerprint = fnv1a_u64(ctx.fingerprint, tag_work().rules_hash());
  ctx.fingerprint = fnv1a_u64(ctx.fingerprint, tag_work().store_generation());
  if (ctx.fingerprint != last_fingerprint) return false;

  const double elapsed = static_cast<double>(steady_ns() - started) / 1e9;
  if (log_info_on())
    log_write(LOG_INFO, "library",
              "scan finished: " + std::to_string(current.track_count) + " tracks in " +
                  std::to_string(current.folder_count) + " folders (" + std::to_string(current.views.albums.size()) +
                  " albums, " + std::to_string(current.views.roles[kRoleArtists].entries.size()) + " artists, " +
                  std::to_string(current.views.roles[kRoleGenres].entries.size()) +
                  " genres), 0 read from disk, the rest unchanged; " +
                  std::to_string(static_cast<uint64_t>(elapsed * 1000)) + " ms");
  const std::string finished_at = local_time_text();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.last_scan_text = finished_at;
  s.last_scan_seconds = elapsed;
  s.last_scan_read = 0;
  s.last_scan_full = false;
  // Getting here means each folder was found and had its music, so earlier complaints no longer
  // hold.
  s.problems.clear();
  return true;
}

}  // namespace

// One pass from start to finish: try to keep the current index, else read all folders into a new
// one, complete its tags, build it and publish it. The new index is private until the swap near
// the end, so readers see either the old library or the finished new one.
void library_scan_run(const std::vector<std::string>& folders, bool full) {
  ScanState& s = scan_state();
  s.files_seen = 0;
  const int64_t started = steady_ns();
  ScanContext ctx;
  ctx.index = library_index_make();
  const IndexPtr current = library_current();
  // A full scan gives up the old tags but keeps the old ids, so entries stay reachable under the
  // same id after every file was read again.
  if (!full) ctx.old = current;
  ctx.ids = current;
  const std::vector<uint64_t> previous_roots = current->root_ids;

  std::vector<std::string> problems;
  std::vector<std::string> gone;
  // Uses the current index's own id for the path, which need not be the folded one.
  auto was_root = [&](const std::u16string& p) {
    return std::find(previous_roots.begin(), previous_roots.end(), known_folder_id(*current, p)) !=
           previous_roots.end();
  };
  // All folders are resolved before the walk starts, because a link in the first may lead into the
  // last.
  for (const std::string& folder : folders) {
    std::string real = platform::path_real(utf8_from_wide(folder_path_normalise(folder)));
    if (!real.empty()) ctx.folders_real.push_back(std::move(real));
  }
  if (!full && library_keep_unchanged(ctx, *current, folders, started)) return;
  std::vector<std::u16string> seen;
  for (const std::string& folder : folders) {
    const std::u16string path = folder_path_normalise(folder);
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;  // once, see root_paths
    seen.push_back(path);
    if (platform::path_is_directory(utf8_from_wide(path))) {
      const uint64_t id = library_read_folder(ctx, path, root_folder_name(path), 0, 0);
      if (id)
        ctx.index->root_ids.push_back(id);
      else if (was_root(path))
        gone.push_back(folder);
    } else {
      problems.push_back("folder not found: " + folder);
      if (log_enabled()) log_write(LOG_WARN, "library", "library folder not found: " + folder);
      if (was_root(path)) gone.push_back(folder);
    }
  }
  // Roots, rules hash and store generation in the same order as in library_keep_unchanged, whose
  // result is compared with the value stored here.
  for (uint64_t id : ctx.index->root_ids) ctx.fingerprint = fnv1a_u64(ctx.fingerprint, id);
  ctx.fingerprint = fnv1a_u64(ctx.fingerprint, tag_work().rules_hash());
  ctx.fingerprint = fnv1a_u64(ctx.fingerprint, tag_work().store_generation());
  ctx.old.reset();
  ctx.ids.reset();

  // Has to come before index_build, so that the index is built from the completed tags.
  const auto [filled, several] = tag_work().apply(*ctx.index);
  foldertag_summary_log(filled, several);
  const uint64_t written = tag_work().write_tags(*ctx.index);
  index_build(*ctx.index);

  const double elapsed = static_cast<double>(steady_ns() - started) / 1e9;
  const std::string finished_at = local_time_text();
  const Index& idx = *ctx.index;
  if (log_info_on())
    log_write(LOG_INFO, "library",
              "scan finished: " + std::to_string(idx.track_count) + " tracks in " + std::to_string(idx.folder_count) +
                  " folders (" + std::to_string(idx.views.albums.size()) + " albums, " +
                  std::to_string(idx.views.roles[kRoleArtists].entries.size()) + " artists, " +
                  std::to_string(idx.views.roles[kRoleGenres].entries.size()) + " genres), " +
                  (full ? std::string("full rescan: every file read; ")
                        : std::to_string(ctx.read_count) + " read from disk, the rest unchanged; ") +
                  std::to_string(static_cast<uint64_t>(elapsed * 1000)) + " ms");

  // A folder that gave music before and gives none now looks like an unplugged disk. The new index
  // is dropped even if other folders were read well; publishing it would empty that part of the
  // library. The stored fingerprint also stays, so it still belongs to the index that is kept.
  if (!gone.empty()) {
    std::string list;
    for (size_t i = 0; i < gone.size(); ++i) list += (i ? ", " : "") + gone[i];
    problems.push_back("the library was kept as it was: the music of " + list +
                       " is not there now - Rescan when the disk is back");
    if (log_enabled())
      log_write(LOG_WARN, "library",
                "scan result not used, the library is kept as it was: no music now in " + list +
                    ", which the library has music from");
    std::lock_guard<std::mutex> lock(s.mutex);
    s.problems = problems;
    return;
  }

  bool changed;
  std::function<void()> listener;
  std::string cache_path;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // A full scan counts as changed even with an equal fingerprint, since reading the files again
    // may have given different tags.
    changed = full || ctx.fingerprint != s.last_fingerprint;
    s.last_fingerprint = ctx.fingerprint;
    // Index and fingerprint are replaced under one lock, so they stay a pair. The old index lives
    // on for as long as someone still holds a pointer to it.
    s.current = ctx.index;
    s.last_scan_text = finished_at;
    s.last_scan_seconds = elapsed;
    s.last_scan_read = ctx.read_count;
    s.last_scan_full = full;
    s.problems = problems;
    // Copied so that it can be called without the mutex: a listener that calls back into the
    // library would otherwise wait for a lock its own thread holds.
    listener = s.listener;
    cache_path = s.cache_path;
  }
  if (changed) {
    const uint32_t update_id = library_update_id_add_one();
    if (!cache_path.empty()) {
      // A failed save is only logged; the new index is already in use.
      if (!library_cache_write(cache_path, *ctx.index, update_id, ctx.fingerprint)) {
        if (log_enabled()) log_write(LOG_WARN, "library", "could not save the library cache " + cache_path);
      } else if (log_info_on()) {
        log_write(LOG_INFO, "library", "library cache saved: " + cache_path);
      }
    }
    if (listener) listener();
  }
  // Writing tags alters the files just scanned, so their stored size or time is out of date. The
  // follow-up pass reads them again, and the chain ends with the pass that writes nothing.
  if (written != 0) {
    if (log_info_on())
      log_write(LOG_INFO, "library",
                "folder tagging: tags written into " + std::to_string(written) +
                    " WAV file(s) - scanning again to read them");
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rescan_requested = true;
    s.wake.notify_all();
  }
}

// Makes the cached library available before any folder is read, then starts the thread and asks
// for a scan to check it. The listener and cache path are stored first, so the first pass already
// finds them.
void library_load_cache(const std::vector<std::string>& folders, const std::string& cache_path,
                        std::function<void()> listener) {
  ScanState& s = scan_state();
  IndexBuild index = library_index_make();
  uint32_t stored_id = 0;
  uint64_t stored_fp = 0;
  // When the cache is missing or unreadable, the local index is dropped and the current one stays.
  const bool loaded = !cache_path.empty() && library_cache_read(cache_path, *index, stored_id, stored_fp);
  if (loaded) {
    const auto [filled, several] = tag_work().apply(*index);
    foldertag_summary_log(filled, several);
    index_build(*index);
    if (log_info_on())
      log_write(LOG_INFO, "library",
                "library loaded from the cache: " + std::to_string(index->track_count) + " tracks in " +
                    std::to_string(index->folder_count) + " folders");
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.listener = std::move(listener);
    s.cache_path = cache_path;
    if (loaded) {
      s.current = index;
      // With the stored fingerprint the first scan can show that nothing changed and keep this
      // index.
      s.last_fingerprint = stored_fp;
      s.from_cache = true;
      // Moves past the saved id so that it is not handed out again: a stored 41 with a current 10
      // gives 42, while a current value above 41 stays.
      if (stored_id >= s.update_id.load()) s.update_id = stored_id + 1;
    }
  }
  bool start;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Test and set happen under one lock, so two callers cannot both start a thread.
    start = !s.thread_started;
    s.thread_started = true;
  }
  // The thread may run before the folders are stored below; it just waits, because it acts only on
  // rescan_requested.
  if (start) std::thread(scan_thread_body).detach();  // std::system_error reaches the caller
  std::lock_guard<std::mutex> lock(s.mutex);
  s.folders = folders;
  s.rescan_requested = true;
  s.wake.notify_all();
}

void library_set_folders(const std::vector<std::string>& folders, bool full) {
  ScanState& s = scan_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.folders = folders;
  // A plain request does not cancel a full one that is still waiting; the flag stays until a pass
  // takes it.
  if (full) s.full_requested = true;
  s.rescan_requested = true;
  s.wake.notify_all();
}

void library_request_rescan() {
  ScanState& s = scan_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rescan_requested = true;
  s.wake.notify_all();
}

void library_scan_set_tag_work(const ScanTagWork* work) {
  g_tag_work.store(work ? work : &kNoTagWork, std::memory_order_release);
}

// Puts the state back to its start values but leaves thread_started alone: a detached thread
// cannot be taken back, and a second one must not be started beside it.
void library_reset_for_tests() {
  ScanState& s = scan_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.current = library_index_make();
  s.update_id = update_id_start_value();
  s.last_fingerprint = 0;
  s.listener = nullptr;
  s.cache_path.clear();
  s.folders.clear();
  s.rescan_requested = s.full_requested = s.scan_running = s.running_full = false;
  s.files_seen = 0;
  s.last_scan_text.clear();
  s.last_scan_seconds = 0;
  s.last_scan_read = 0;
  s.last_scan_full = false;
  s.from_cache = false;
  s.problems.clear();
}

}  // namespace library
