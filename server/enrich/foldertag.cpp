#include "server/enrich/foldertag.h"

#include <cstdio>
#include <map>

#include "common/log.h"
#include "server/foundation/settings.h"
#include "server/library/audio_header.h"
#include "server/library/ids.h"
#include "server/library/text.h"

namespace enrich {

namespace {

void clear_filled(library::LibraryEntry& e) {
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

}  // namespace

uint64_t enrich_generation() { return 0; }

void enrich_load(const std::string&) {}

std::pair<uint64_t, uint64_t> foldertag_apply(library::Index& index) {
  // The same track in several formats: same folder, same name, other extension.
  std::map<std::pair<uint64_t, std::u16string>, std::vector<library::LibraryEntry*>> same;
  for (auto& [id, e] : index.entries) {
    if (e.is_folder) continue;
    clear_filled(e);
    same[{e.parent_id, library::lower_copy(library::utf8_to_wide(e.name))}].push_back(&e);
  }
  uint64_t several = 0;
  for (auto& [key, list] : same) {
    if (list.size() < 2) continue;
    for (library::LibraryEntry* e : list) {
      e->title_suffix = " [" + library::format_text(*e) + "]";
      ++several;
    }
  }
  return {0, several};
}

uint64_t foldertag_rules_hash() { return library::fnv1a_bytes("", 0, library::kFnvBasis); }

uint64_t foldertag_write_tags(library::Index&) { return 0; }

void foldertag_log_settings(const ServerSettings& settings) {
  if (!log_enabled() || !log_info_on()) return;
  if (settings.tagFolders.empty()) {
    log_write(LOG_INFO, "tags", "folder tagging: no folders set");
    return;
  }
  for (const TagFolder& f : settings.tagFolders)
    log_write(LOG_INFO, "tags",
              "folder tagging: " + f.folder + " (" + f.layout + ", " + (f.write ? "write" : "server") +
                  ") - not applied by this build");
}

ParsedName foldertag_parse_file_name(const std::string& file_name) {
  // "NN - Artist - Title.ext", "NN Title.ext" or "Title.ext".
  ParsedName p;
  std::string stem = file_name;
  const size_t slash = stem.find_last_of('/');
  if (slash != std::string::npos) stem = stem.substr(slash + 1);
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos && dot != 0) stem = stem.substr(0, dot);
  size_t i = 0;
  while (i < stem.size() && stem[i] >= '0' && stem[i] <= '9' && i < 4) ++i;
  if (i > 0 && i < stem.size()) {
    p.track = static_cast<uint32_t>(std::stoul(stem.substr(0, i)));
    stem = stem.substr(i);
    size_t k = 0;
    while (k < stem.size() && (stem[k] == ' ' || stem[k] == '-' || stem[k] == '.' || stem[k] == '_')) ++k;
    stem = stem.substr(k);
  }
  const size_t sep = stem.find(" - ");
  if (sep != std::string::npos) {
    p.artist = stem.substr(0, sep);
    p.title = stem.substr(sep + 3);
  } else {
    p.title = stem;
  }
  return p;
}

int album_test_run(const std::string&, const std::string& report) {
  std::fprintf(stdout, "The album test needs the album enrichment, which this build does not have; no report "
                       "written to %s.\n", report.c_str());
  return 1;
}

}  // namespace enrich
