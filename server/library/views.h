#pragma once
// Albums (with albums spread over disc folders joined) and the role views of
// an index, built before the index is published.

#include <cstdint>
#include <string>
#include <vector>

#include "server/library/index.h"

namespace library {

void index_build(Index& index);
std::vector<std::string> track_role_values(const LibraryEntry& track, uint32_t role);
std::string album_common_artist(const AlbumRecord& album, const Index& index, bool from_album_artists);

struct LabelGroup {
  std::vector<AlbumRecord*> albums;
  std::u16string title;   // lower-cased
  std::u16string artist;  // lower-cased; empty for "Various Artists"
};
std::u16string album_folder_label(const LabelGroup& group, const AlbumRecord& album, bool strict);

}  // namespace library
