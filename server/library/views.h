#pragma once
// Albums (with albums spread over disc folders joined) and the role views of
// an index, built before the index is published.

#include <cstdint>
#include <string>
#include <vector>

#include "server/library/disc_names.h"
#include "server/library/index.h"

namespace library {

void index_build(Index& index);
std::vector<std::string> track_role_values(const LibraryEntry& track, uint32_t role);
// The same values handed to fn(const std::string&) in order, without copies;
// `scratch` holds a value that is made rather than stored (the year of the date).
template <class Fn>
void track_role_values_each(const LibraryEntry& t, uint32_t role, std::string& scratch, Fn&& fn) {
  const TagBlock& g = t.tags;
  const TextList* list = nullptr;
  switch (role) {
    case kRoleArtists: list = g.artists.empty() ? &g.album_artists : &g.artists; break;
    case kRoleAlbumArtists: list = g.album_artists.empty() ? &g.artists : &g.album_artists; break;
    case kRoleGenres: list = &g.genres; break;
    case kRoleComposers: list = &g.composers; break;
    case kRoleYears:
      if (g.date.empty()) return;
      scratch = year_from_date(g.date);
      if (!scratch.empty()) fn(static_cast<const std::string&>(scratch));
      return;
    case kRoleConductors: list = &g.more->conductors.get(); break;
    case kRoleOrchestras: list = &g.more->orchestras.get(); break;
    case kRoleSoloists: list = &g.more->soloists.get(); break;
    case kRoleEnsembles: list = &g.more->ensembles.get(); break;
    case kRoleChoirs: list = &g.more->choirs.get(); break;
    case kRoleWorks:
      if (!g.more->work.empty()) fn(g.more->work);
      return;
    default: return;
  }
  for (const std::string& value : *list) fn(value);
}
std::string album_common_artist(const AlbumRecord& album, const Index& index, bool from_album_artists);

struct LabelGroup {
  std::vector<AlbumRecord*> albums;
  std::u16string title;   // lower-cased
  std::u16string artist;  // lower-cased; empty for "Various Artists"
};
std::u16string album_folder_label(const LabelGroup& group, const AlbumRecord& album, bool strict);

}  // namespace library
