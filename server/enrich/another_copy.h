#pragma once
// Covers and genres that one copy of an album (the same album in another
// folder or format) can give another that has none: the offers, their
// application (a new image file, or a genre kept in the server) and the
// user's refusal of them, which is kept.

#include <string>
#include <vector>

#include "server/enrich/album_choice.h"
#include "server/enrich/covers.h"

namespace enrich {

struct AlbumHint {
  std::string id;  // "cover:" or "genre:" + the album's key
  std::string album;
  std::string folder;
  std::vector<std::u16string> targets;
  const library::LibraryEntry* cover_source = nullptr;
  std::string extension;
  std::string from;
  std::string genre;
  std::vector<const library::LibraryEntry*> tracks;
  std::string cover_now;
  std::string genre_now;
};

// With enrich_store_lock held.
std::vector<AlbumHint> enrich_build_hints(const library::Index& index, const std::vector<LibraryAlbum>& albums);
std::pair<std::string, std::string> album_cover_genre_now(const library::Index& index, const LibraryAlbum& album);
bool enrich_apply_hints(const std::vector<std::string>& ids, std::string& message);
bool enrich_reject_hints(const std::vector<std::string>& ids, std::string& message);
bool enrich_album_image(const std::string& key, const std::string& source, CoverImage& image, std::string& error);

}  // namespace enrich
