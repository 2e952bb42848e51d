// The album report on a small library: repeated titles, mixed album tags in
// one folder, and a library with neither.

#include <gtest/gtest.h>

#include "server/enrich/album_report.h"
#include "server/library/text.h"
#include "server/library/views.h"

namespace enrich {
namespace {

// Builds a library entry by entry as a scan might leave it, with folders made by
// album_test_folder_id. Ids start at 1 because 0 means no parent. Paths need a folder and an
// extension, and index_build is left to the test, to be called after the last track.
struct Lib {
  library::Index index;
  std::map<std::u16string, uint64_t> folders;
  uint64_t next = 1;
  void track(const std::string& path, const std::string& album, const std::string& album_artist) {
    const std::u16string p = library::utf8_to_wide(path);
    const size_t slash = p.rfind(u'/');
    library::LibraryEntry e;
    e.id = next++;
    e.parent_id = album_test_folder_id(folders, next, index, p.substr(0, slash));
    e.path = p;
    // For "/m/A/01.flac" the slash is at 4 and the dot at 7, so 7 - 4 - 1 = 2 characters are
    // taken: "01".
    e.name = library::utf8_from_wide(p.substr(slash + 1, p.rfind(u'.') - slash - 1));
    e.ext = "flac";
    e.kind = library::audio_format_from_ext(e.ext);
    e.sample_rate = 44100;
    e.bits = 16;
    e.tags.album = album;
    if (!album_artist.empty()) e.tags.album_artists = {album_artist};
    index.entries[e.parent_id].children.edit().push_back(e.id);
    index.entries.emplace(e.id, e);
    ++index.track_count;
  }
};

// Five tracks make four albums: Hits in A, HITS in B, and One and Two in the Mixed folder. The
// differing album artists in A must not split that album, but they must show up in its tag lines.
TEST(AlbumReport, RepeatedTitlesAndMixedFolders) {
  Lib l;
  l.track("/m/A/Hits/01.flac", "Hits", "Ann");
  l.track("/m/A/Hits/02.flac", "Hits", "Ann feat. Bo");
  l.track("/m/B/Hits/01.flac", "HITS", "Bo");
  l.track("/m/Mixed/01.flac", "One", "Cy");
  l.track("/m/Mixed/02.flac", "Two", "Cy");
  library::index_build(l.index);
  const std::string r = album_report_text(l.index);
  // Searching backwards from position 0 can match only at the start, so this checks the report's
  // first lines.
  EXPECT_EQ(r.rfind("Orvik Sorvane Media Server 0.4.12 - album report\n5 tracks, 4 albums\n\n", 0), 0u) << r;
  // One group whatever the letter case of the titles.
  EXPECT_TRUE(r.find("== Titles shown more than once: 1\n\n\"Hits\" - 2 albums\n") != std::string::npos ||
              r.find("== Titles shown more than once: 1\n\n\"HITS\" - 2 albums\n") != std::string::npos)
      << r;
  EXPECT_NE(r.find("    folder: /m/A/Hits\n    album tags: Hits\n    album artist tags: Ann / Ann feat. Bo\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("  HITS  |  Bo  |  1 tracks, FLAC 16/44.1\n    folder: /m/B/Hits\n"), std::string::npos) << r;
  EXPECT_NE(r.find("== Folders whose tracks have different album tags (shown as one album per tag): 1\n\n"
                   "/m/Mixed\n    album tag: One\n    album tag: Two\n"),
            std::string::npos)
      << r;
}

// With no repeats and no mixed folders both headings stay, each with a count of 0 and nothing
// below it. The second heading's count and a blank line therefore end the text.
TEST(AlbumReport, NothingToShow) {
  Lib l;
  l.track("/m/A/01.flac", "A", "X");
  library::index_build(l.index);
  const std::string r = album_report_text(l.index);
  EXPECT_NE(r.find("== Titles shown more than once: 0\n\n== Folders"), std::string::npos) << r;
  EXPECT_EQ(r.substr(r.size() - 5), ": 0\n\n");
  EXPECT_NE(album_report_text(library::Index()).find("0 tracks, 0 albums"), std::string::npos);
}

// The counter starts at 5, so "/Music" becomes 5 and "/Music/Jazz" 6. Asking again uses up no id,
// which is why "/Music/Rock" gets 7 and shares parent 5.
TEST(AlbumTestFolders, EveryLevelOnce) {
  library::Index index;
  std::map<std::u16string, uint64_t> folders;
  uint64_t next = 5;
  const uint64_t jazz = album_test_folder_id(folders, next, index, u"/Music/Jazz");
  EXPECT_EQ(jazz, 6u);
  EXPECT_EQ(album_test_folder_id(folders, next, index, u"/Music/Jazz"), 6u);
  EXPECT_EQ(album_test_folder_id(folders, next, index, u"/Music/Rock"), 7u);
  EXPECT_EQ(index.entries.at(5).name, "Music");
  EXPECT_EQ(index.entries.at(5).parent_id, 0u);
  EXPECT_EQ(index.entries.at(7).parent_id, 5u);
  EXPECT_EQ(index.entries.at(6).path, u"/Music/Jazz");
}

}  // namespace
}  // namespace enrich
