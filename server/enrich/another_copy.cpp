/*
 * Finds albums that lack a cover or a genre and offers them what another copy of the same album
 * has. The offers are computed from a library snapshot and the enrichment store, and are not kept:
 * applying them builds them again and picks those whose ids were asked for. A cover becomes a new
 * file in the album's folders, while a genre goes into the store without touching the music files.
 * Refusals are recorded per album in the store and checked at the next build. Library data is
 * gathered before enrich_store_lock is taken, and the lock is held while offers are built and the
 * store is changed.
 */
#include "server/enrich/another_copy.h"

#include <cerrno>
#include <map>
#include <set>

#include "common/log.h"
#include "platform/file_write.h"
#include "platform/files.h"
#include "server/library/scan.h"
#include "server/library/text.h"

namespace enrich {

namespace {

std::string last_name(const std::u16string& path) {
  const size_t slash = path.find_last_of(u'/');
  return library::utf8_from_wide(slash == std::u16string::npos ? path : path.substr(slash + 1));
}

// The folder's cover: (source entry, type), nothing when none.
std::pair<const library::LibraryEntry*, std::string> folder_cover(const library::Index& index, uint64_t folder_id) {
  const library::LibraryEntry* folder = index.find(folder_id);
  if (!folder || !folder->is_folder) return {nullptr, {}};
  return library::library_cover_source(index, *folder);
}

// A new file at `target` made inside its folder as it was opened and checked
// (never through a link, never over an existing file), filled by `fill`; on
// failure nothing is left. Empty, or why not (an error number as "error N").
template <typename Fill>
std::string write_file_new(const std::string& target, const std::vector<std::string>& music, Fill fill) {
  // The path is cut at its last "/": the folder part is opened as a handle, and the file is then
  // created by bare name inside that handle.
  const size_t slash = target.rfind('/');
  platform::FolderHandle dir;
  if (slash == std::string::npos) return "error " + std::to_string(EINVAL);
  if (const int e = dir.open(target.substr(0, slash))) return "error " + std::to_string(e);
  if (!dir.lies_within(music)) return "the folder lies outside the music folders";
  const std::string name = target.substr(slash + 1);
  platform::NewFile out;
  if (const int e = dir.create(name, out)) return "error " + std::to_string(e);
  int e = fill(out);
  if (!e) e = out.sync();
  // The file is closed even when filling or syncing failed, and the first error is the one
  // reported.
  const int c = out.close();
  if (!e) e = c;
  if (e) {
    // Takes away the partly written file, so a later attempt can create the name again.
    dir.remove(name);
    return "error " + std::to_string(e);
  }
  // Comes last because the folder's new entry is worth syncing only once the file itself is
  // complete.
  dir.sync();
  return {};
}

// The copy's image: only a regular file inside the music folders is read.
std::string open_source(const std::string& path, const std::vector<std::string>& music, platform::RandomFile& file) {
  // A source that is not a regular file and one outside the music folders give the same text; only
  // a missing file is told apart.
  switch (file.open_sequential_inside(path, music)) {
    case platform::RandomFile::Inside::opened:
      return {};
    case platform::RandomFile::Inside::not_found:
      return "error " + std::to_string(ENOENT);
    case platform::RandomFile::Inside::not_a_file:
    case platform::RandomFile::Inside::outside:
      break;
  }
  return "the image is not a file inside the music folders";
}

}  // namespace

// Returns (cover, genre) as text for display, each empty when the album has none. The cover is
// that of the first folder that has one: the image's file name, or a fixed phrase when it comes
// from a track. The genre is the first one on the first track that has any.
std::pair<std::string, std::string> album_cover_genre_now(const library::Index& index, const LibraryAlbum& album) {
  std::pair<std::string, std::string> now;
  for (uint64_t id : album.folder_ids) {
    const auto [src, type] = folder_cover(index, id);
    if (!src) continue;
    now.first = src->is_folder ? last_name(src->cover_path) : "embedded in the tracks";
    break;
  }
  for (const library::LibraryEntry* t : album.tracks) {
    if (t->tags.genres.empty()) continue;
    now.second = t->tags.genres[0];
    if (t->filled & library::kFilledGenres) now.second += " (filled in by the server)";
    break;
  }
  return now;
}

// Albums with the same `match` are copies of each other. The hints hold pointers to entries of
// `index`, so the index must outlive them. Each album gets at most one cover offer and one genre
// offer, from the first copy that can supply it.
std::vector<AlbumHint> enrich_build_hints(const library::Index& index, const std::vector<LibraryAlbum>& albums) {
  std::map<std::string, std::vector<const LibraryAlbum*>> groups;
  for (const LibraryAlbum& a : albums) groups[a.match].push_back(&a);
  std::map<uint64_t, std::set<const LibraryAlbum*>> in_folder;
  for (const LibraryAlbum& a : albums)
    for (uint64_t f : a.folder_ids) in_folder[f].insert(&a);
  // True when the folder belongs to one album alone. A cover file applies to a whole folder, so in
  // a shared folder it could be shown for the wrong album.
  auto single = [&](uint64_t f) { return in_folder[f].size() == 1; };

  const EnrichData& store = enrich_store();
  std::vector<AlbumHint> out;
  for (const LibraryAlbum& a : albums) {
    auto rec = store.albums.find(a.key);
    const bool cover_rejected = rec != store.albums.end() && rec->second.cover_hint_rejected;
    const bool genre_rejected = rec != store.albums.end() && rec->second.genre_hint_rejected;
    // The folders that would receive a cover: those without one that no other album shares. An
    // album in several disc folders can have some with a cover and some without.
    std::vector<const library::LibraryEntry*> coverless;
    for (uint64_t f : a.folder_ids) {
      const library::LibraryEntry* folder = index.find(f);
      if (folder && single(f) && !folder_cover(index, f).first) coverless.push_back(folder);
    }
    bool want_cover = !coverless.empty() && !cover_rejected;
    bool want_genre = !genre_rejected;
    // One genre on any track is enough to rule out a genre offer, including one filled in earlier
    // by the server.
    for (const library::LibraryEntry* t : a.tracks)
      if (!t->tags.genres.empty()) want_genre = false;
    if (!want_cover && !want_genre) continue;
    AlbumHint base;
    base.album = (a.album ? a.album->title : "") + " - " + (a.album ? a.album->artist : "");
    base.folder = album_folder_text(a);
    std::tie(base.cover_now, base.genre_now) = album_cover_genre_now(index, a);
    for (const LibraryAlbum* b : groups[a.match]) {
      if (!want_cover && !want_genre) break;
      if (b == &a) continue;
      // A copy that shares any of its folders with another album gives neither a cover nor a
      // genre.
      bool all_single = true;
      for (uint64_t f : b->folder_ids) all_single = all_single && single(f);
      if (!all_single) continue;
      if (want_cover) {
        for (uint64_t f : b->folder_ids) {
          const auto [src, type] = folder_cover(index, f);
          if (!src) continue;
          AlbumHint h = base;
          h.id = "cover:" + a.key;
          h.cover_source = src;
          // Any type other than "png" is written with the extension "jpg".
          h.extension = type == "png" ? "png" : "jpg";
          // One target per coverless folder: "/m/A/Hits" becomes "/m/A/Hits/cover.jpg".
          for (const library::LibraryEntry* c : coverless)
            h.targets.push_back(c->path.str() + u"/cover." + library::utf8_to_wide(h.extension));
          h.from = library::utf8_from_wide(src->is_folder ? src->cover_path.get() : src->path.str());
          out.push_back(std::move(h));
          want_cover = false;
          // Ends only the search through this copy's folders; the same copy may still give a genre
          // below.
          break;
        }
      }
      if (want_genre) {
        std::map<std::string, size_t> counts;
        std::string chosen;
        size_t best = 0;
        for (const library::LibraryEntry* t : b->tracks) {
          // Genres filled in by the server are not counted, so one can't be passed on from copy to
          // copy as if it came from a tag.
          if (t->tags.genres.empty() || (t->filled & library::kFilledGenres)) continue;
          const std::string& g = t->tags.genres[0];
          if (genre_is_placeholder(g)) continue;
          const size_t n = ++counts[g];
          // The most frequent first genre wins, and on a tie the one that reached the count first.
          // With Jazz, Rock, Rock, Jazz the choice is Rock, which got to 2 before Jazz did.
          if (n > best) {
            best = n;
            chosen = g;
          }
        }
        if (!chosen.empty()) {
          AlbumHint h = base;
          h.id = "genre:" + a.key;
          h.genre = chosen;
          h.from = album_folder_text(*b);
          h.tracks = a.tracks;
          out.push_back(std::move(h));
          want_genre = false;
        }
      }
    }
  }
  return out;
}

// `snap` is held to the end because the hints point into it. An id that no longer matches a
// current offer is passed over without an error. Failed covers are listed in the message and don't
// stop the others.
bool enrich_apply_hints(const std::vector<std::string>& ids, std::string& message) {
  const library::IndexPtr snap = library::library_current();
  const std::vector<LibraryAlbum> albums = snap ? enrich_library_albums(*snap) : std::vector<LibraryAlbum>{};
  const std::set<std::string> wanted(ids.begin(), ids.end());
  // Taken before the store lock, as every look at the library is.
  const std::vector<std::string> music = cover_music_folders();
  size_t covers = 0, genres = 0;
  std::string errors;
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    if (snap) {
      for (const AlbumHint& h : enrich_build_hints(*snap, albums)) {
        if (!wanted.count(h.id)) continue;
        if (!h.genre.empty()) {
          // The genre is stored per track under the lowercased path; the audio files are not
          // written.
          for (const library::LibraryEntry* t : h.tracks) enrich_store().filled[wstring_lowered(t->path.str())].genres = {h.genre};
          ++genres;
          if (log_info_on())
            log_write(LOG_INFO, "enrich", "genre filled: " + h.album + ": " + h.genre + " (from " + h.from + ")");
          continue;
        }
        std::string bytes, read_error;
        const bool embedded = !h.cover_source->is_folder;
        if (embedded) {
          platform::RandomFile f;
          read_error = open_source(library::utf8_from_wide(h.cover_source->path.str()), music, f);
          // The buffer has to have its full length before the read. An empty picture or a failed
          // read leaves it empty, which becomes an EIO error below.
          bytes.resize(h.cover_source->tags.picture_length);
          if (!read_error.empty() || !f.read_at(h.cover_source->tags.picture_offset, bytes.data(), bytes.size()))
            bytes.clear();
          if (read_error.empty() && bytes.empty()) read_error = "error " + std::to_string(EIO);
        }
        for (const std::u16string& target16 : h.targets) {
          const std::string target = library::utf8_from_wide(target16);
          // A source that couldn't be read is reported once for each target, and nothing is
          // created there.
          std::string why = read_error;
          if (why.empty() && embedded) {
            why = write_file_new(target, music,
                                 [&](platform::NewFile& out) { return out.write_at(0, bytes.data(), bytes.size()); });
          } else if (why.empty()) {
            // The source image is opened afresh for each target and checked against the music
            // folders each time.
            platform::RandomFile from;
            why = open_source(library::utf8_from_wide(h.cover_source->cover_path), music, from);
            if (why.empty())
              why = write_file_new(target, music,
                                   [&](platform::NewFile& out) { return out.copy_from(from, from.size()); });
          }
          if (why.empty()) {
            ++covers;
            if (log_info_on()) log_write(LOG_INFO, "enrich", "cover copied: " + target + " from " + h.from);
          } else {
            errors += "; " + target + ": not written (" + why + ")";
            if (log_enabled()) log_write(LOG_WARN, "enrich", "cover not written: " + target + " (" + why + ")");
          }
        }
      }
    }
    // The generation is raised and the store saved only if something was applied, and still under
    // the lock.
    if (covers || genres) {
      enrich_store().generation += 1;
      enrich_save();
    }
  }
  // Requested after the lock is released, so that the library picks up the new covers and genres.
  if (covers || genres) library::library_request_rescan();
  message = std::to_string(covers) + " cover(s) copied, " + std::to_string(genres) + " genre(s) filled" + errors;
  return true;
}

bool enrich_reject_hints(const std::vector<std::string>& ids, std::string& message) {
  // Only albums of the library get a record: ids from outside must not grow the store.
  const library::IndexPtr snap = library::library_current();
  // The valid keys are collected before the store lock is taken, in the same order as when hints
  // are applied.
  std::set<std::string> keys;
  if (snap)
    for (const LibraryAlbum& a : enrich_library_albums(*snap)) keys.insert(a.key);
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    for (const std::string& id : ids) {
      // Cut at the first colon only, so a key may contain colons itself. Ids without a colon, of
      // another kind or with an unknown key are skipped.
      const size_t colon = id.find(':');
      if (id.empty() || colon == std::string::npos) continue;
      const std::string kind = id.substr(0, colon), key = id.substr(colon + 1);
      if ((kind != "cover" && kind != "genre") || !keys.count(key)) continue;
      // Creates the record if the album has none yet, so a refusal can be kept for an album with
      // no other stored data.
      EnrichAlbum& a = enrich_store().albums[key];
      (kind == "cover" ? a.cover_hint_rejected : a.genre_hint_rejected) = true;
    }
    enrich_save();
  }
  message = std::to_string(ids.size()) + " item(s) will not be offered again";
  return true;
}

// The folder lookup only checks that the key still belongs to an album; the path it returns is not
// used here.
bool enrich_album_image(const std::string& key, const std::string& source, CoverImage& image, std::string& error) {
  std::string folder;
  if (!enrich_album_folder(key, folder)) {
    error = "the album is no longer in the library";
    return false;
  }
  return cover_fetch(key, source, image, error);
}

}  // namespace enrich
