#pragma once
// The albums of the untagged-albums page, drawn from one library snapshot:
// their keys, the match text that finds other copies of an album, and the
// choice of where an album's tags come from (a MusicBrainz release or a
// tagged copy), with "use for browsing", "write into files" and discard.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "server/enrich/store.h"
#include "server/library/index.h"

namespace enrich {

struct LibraryAlbum {
  std::string key;  // the smallest lower-cased track path, UTF-8
  const library::AlbumRecord* album = nullptr;
  std::vector<const library::LibraryEntry*> tracks;  // disc, track, name
  std::set<uint64_t> folder_ids;
  std::string match;
};

std::vector<LibraryAlbum> enrich_library_albums(const library::Index& index);
std::string match_text_normalize(const std::u16string& text);
// Only the first 1 KiB of a title is looked at by the expression.
std::u16string album_title_strip_quality(const std::u16string& title);
// Other albums of the list with the same match text and track count whose
// tracks all carry their own title and album and last within 3 s of ours.
std::vector<const LibraryAlbum*> enrich_find_tagged_copies(const LibraryAlbum& album,
                                                           const std::vector<LibraryAlbum>& albums);
bool album_folder_has_file(const LibraryAlbum& album, const std::string& name);
std::string album_folder_text(const LibraryAlbum& album);

struct FoundAlbum {
  bool found = false;
  LibraryAlbum album;
  library::IndexPtr snapshot;  // keeps album's references alive
};
FoundAlbum enrich_find_album(const std::string& key);
bool enrich_album_folder(const std::string& key, std::string& folder);

bool enrich_choose_release(const std::string& key, const std::string& choice, std::string& message);
bool enrich_use_or_write(const std::string& key, bool write, std::string& message);
bool enrich_discard(const std::string& key, std::string& message);
inline void enrich_previews_clear(EnrichAlbum& album) { album.previews.clear(); }

}  // namespace enrich
