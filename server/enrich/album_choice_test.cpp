// The page's albums from an index: keys, match texts and the quality words
// stripped from titles; tagged copies; covers and genres from another copy.

#include "server/enrich/album_choice.h"

#include <gtest/gtest.h>

#include "server/enrich/another_copy.h"
#include "server/library/text.h"

namespace enrich {
namespace {

using library::utf8_to_wide;

TEST(MatchText, NormaliseAndStripQuality) {
  EXPECT_EQ(match_text_normalize(u"Kind of Blue (Remastered)!"), "kind of blue remastered");
  EXPECT_EQ(match_text_normalize(u"  --  "), "");
  EXPECT_EQ(match_text_normalize(utf8_to_wide("Über—Bäñd")), "über bäñd");
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{{"Album [24-96] FLAC", "Album"},
                                         {"Album (24-96)", "Album"},
                                         {"FLAC", "FLAC"},
                                         {"Best of DSD 128", "Best of"},
                                         {"Live 24bit", "Live"},
                                         {"Songs - Hi-Res", "Songs"},
                                         {"Night 96/24 kHz", "Night"},
                                         {"Wavelength", "Wavelength"},
                                         {"A DSD DSD DSD DSD DSD DSD DSD DSD", "A DSD DSD"}})
    EXPECT_EQ(library::utf8_from_wide(album_title_strip_quality(utf8_to_wide(c.in))), c.out) << c.in;
  // A long title is left alone rather than handed to the backtracking expression.
  const std::u16string long_title(2000, u'a');
  EXPECT_EQ(album_title_strip_quality(long_title + u" FLAC"), long_title + u" FLAC");
}

struct Lib {
  library::Index index;
  uint64_t next = 1;
  uint64_t folder(const std::string& path) {
    library::LibraryEntry f;
    f.id = next++;
    f.is_folder = true;
    f.path = utf8_to_wide(path);
    index.entries.emplace(f.id, f);
    return f.id;
  }
  // One album of `n` tracks in the folder; titles and genres when given.
  uint64_t album(uint64_t folder_id, const std::string& title, const std::string& artist, int n, bool tagged,
                 const std::vector<std::string>& genres = {}) {
    library::AlbumRecord rec;
    rec.title = title;
    rec.artist = artist;
    rec.folder_path = index.entries[folder_id].path.str();
    for (int i = n; i >= 1; --i) {  // stored out of order: the list sorts them
      library::LibraryEntry e;
      e.id = next++;
      e.parent_id = folder_id;
      e.name = std::to_string(i);
      e.path = rec.folder_path + utf8_to_wide("/" + std::to_string(i) + ".wav");
      e.kind = library::kWav;
      e.duration = 100 + i;
      e.tags.track_number = static_cast<uint32_t>(i);
      if (tagged) {
        e.tags.title = "T" + std::to_string(i);
        e.tags.album = title;
      }
      if (!genres.empty()) e.tags.genres = {genres[static_cast<size_t>(i - 1) % genres.size()]};
      index.entries[folder_id].children.edit().push_back(e.id);
      rec.tracks.push_back(e.id);
      index.entries.emplace(e.id, e);
    }
    const uint64_t id = next++;
    index.views.albums.emplace(id, rec);
    index.views.album_order.push_back(id);
    return id;
  }
};

TEST(LibraryAlbums, KeysCopiesAndOrder) {
  Lib lib;
  const uint64_t a = lib.folder("/m/Zed/Album (24-96)");
  const uint64_t b = lib.folder("/m/Alpha/Album [FLAC]");
  lib.album(a, "Album (24-96)", "The Artist", 3, false);
  lib.album(b, "Album [FLAC]", "The Artist", 3, true);
  const std::vector<LibraryAlbum> albums = enrich_library_albums(lib.index);
  ASSERT_EQ(albums.size(), 2u);
  EXPECT_EQ(albums[0].key, "/m/zed/album (24-96)/1.wav");
  EXPECT_EQ(albums[0].match, albums[1].match);
  EXPECT_EQ(albums[0].tracks[0]->tags.track_number, 1u);
  EXPECT_EQ(albums[0].tracks[2]->tags.track_number, 3u);
  const auto copies = enrich_find_tagged_copies(albums[0], albums);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]->key, albums[1].key);
  EXPECT_TRUE(enrich_find_tagged_copies(albums[1], albums).empty());  // the untagged one is no copy
}

TEST(AnotherCopy, GenreByCountAndCoverOffers) {
  Lib lib;
  const uint64_t a = lib.folder("/m/A");
  const uint64_t b = lib.folder("/m/B");
  lib.album(a, "Same", "X", 4, false);
  lib.album(b, "Same", "X", 4, true, {"A", "B", "B", "A"});
  lib.index.entries[b].cover_path = u"/m/B/folder.png";
  lib.index.entries[b].cover_type = "png";
  const std::vector<LibraryAlbum> albums = enrich_library_albums(lib.index);
  std::vector<AlbumHint> hints;
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    enrich_store() = EnrichData{};
    hints = enrich_build_hints(lib.index, albums);
  }
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].id, "cover:" + albums[0].key);
  EXPECT_EQ(hints[0].targets, std::vector<std::u16string>{u"/m/A/cover.png"});
  EXPECT_EQ(hints[0].from, "/m/B/folder.png");
  EXPECT_EQ(hints[1].id, "genre:" + albums[0].key);
  EXPECT_EQ(hints[1].genre, "B");  // A, B, B, A: B reaches two first
  EXPECT_EQ(hints[1].from, "/m/B");
  EXPECT_EQ(hints[1].cover_now, "");

  // Placeholders and server-filled genres give nothing; rejected offers are hidden.
  for (auto& [id, e] : lib.index.entries)
    if (e.parent_id == b) e.tags.genres = {"Unknown"};
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    enrich_store().albums[albums[0].key].cover_hint_rejected = true;
    hints = enrich_build_hints(lib.index, enrich_library_albums(lib.index));
    enrich_store() = EnrichData{};
  }
  EXPECT_TRUE(hints.empty());
}

TEST(AnotherCopy, SharedFolderGivesNoOffer) {
  Lib lib;
  const uint64_t a = lib.folder("/m/A");
  const uint64_t shared = lib.folder("/m/Shared");
  lib.album(a, "Same", "X", 2, false);
  lib.album(shared, "Same", "X", 2, true, {"Jazz"});
  lib.album(shared, "Other", "Y", 2, true, {"Rock"});
  lib.index.entries[shared].cover_path = u"/m/Shared/folder.jpg";
  std::lock_guard<std::mutex> lock(enrich_store_lock);
  enrich_store() = EnrichData{};
  EXPECT_TRUE(enrich_build_hints(lib.index, enrich_library_albums(lib.index)).empty());
}

}  // namespace
}  // namespace enrich
