// The page's albums from an index: keys, match texts and the quality words
// stripped from titles; tagged copies; covers and genres from another copy.

#include "server/enrich/album_choice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "server/enrich/another_copy.h"
#include "server/library/scan.h"
#include "server/library/text.h"

namespace enrich {
namespace {

using library::utf8_to_wide;

// Checks both halves of the match text separately: folding case and separators, then taking
// quality words off the end of a title.
TEST(MatchText, NormaliseAndStripQuality) {
  EXPECT_EQ(match_text_normalize(u"Kind of Blue (Remastered)!"), "kind of blue remastered");
  EXPECT_EQ(match_text_normalize(u"  --  "), "");
  // The long dash is outside ASCII and still counts as a separator, while the accented letters are
  // lowered and kept.
  EXPECT_EQ(match_text_normalize(utf8_to_wide("Über—Bäñd")), "über bäñd");
  struct Case {
    const char* in;
    const char* out;
  };
  // "FLAC" alone has no separator in front and stays, and "Wavelength" only starts like a quality
  // word. The last title has eight such words; six passes remove six and leave two.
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
  // 2005 units are over the limit of 1024, so even the plain " FLAC" at the end stays.
  EXPECT_EQ(album_title_strip_quality(long_title + u" FLAC"), long_title + u" FLAC");
}

// An index built by hand, without files or a scan. Folders, tracks and albums draw their ids from
// one counter, so no two share an id. Call folder() first, as album() takes the folder's path from
// its entry.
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
      // Lengths depend only on the track number, so two albums of equal size always agree within
      // the 3 s limit. Track 1 lasts 101 s, track 2 lasts 102 s.
      e.duration = 100 + i;
      e.tags.track_number = static_cast<uint32_t>(i);
      if (tagged) {
        e.tags.title = "T" + std::to_string(i);
        e.tags.album = title;
      }
      // The list is dealt out by track number and starts over when it runs out: four tracks with
      // A, B, B, A get exactly that order, while a single genre goes to every track.
      if (!genres.empty()) e.tags.genres = {genres[static_cast<size_t>(i - 1) % genres.size()]};
      index.entries[folder_id].children.edit().push_back(e.id);
      rec.tracks.push_back(e.id);
      index.entries.emplace(e.id, e);
    }
    const uint64_t id = next++;
    index.views.albums.emplace(id, rec);
    // The order of the album() calls becomes the order of the list that enrich_library_albums
    // returns.
    index.views.album_order.push_back(id);
    return id;
  }
};

// Two copies of one album under differently decorated titles must find each other, but only from
// the untagged side.
TEST(LibraryAlbums, KeysCopiesAndOrder) {
  Lib lib;
  const uint64_t a = lib.folder("/m/Zed/Album (24-96)");
  const uint64_t b = lib.folder("/m/Alpha/Album [FLAC]");
  lib.album(a, "Album (24-96)", "The Artist", 3, false);
  lib.album(b, "Album [FLAC]", "The Artist", 3, true);
  const std::vector<LibraryAlbum> albums = enrich_library_albums(lib.index);
  ASSERT_EQ(albums.size(), 2u);
  // Zed comes before Alpha because the list follows the index's album order, not the paths. The
  // key is lower-cased and ends in the smallest name, although track 3 was stored first.
  EXPECT_EQ(albums[0].key, "/m/zed/album (24-96)/1.wav");
  // Both titles lose their quality word and become "album", and the artist is the same.
  EXPECT_EQ(albums[0].match, albums[1].match);
  EXPECT_EQ(albums[0].tracks[0]->tags.track_number, 1u);
  EXPECT_EQ(albums[0].tracks[2]->tags.track_number, 3u);
  const auto copies = enrich_find_tagged_copies(albums[0], albums);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]->key, albums[1].key);
  EXPECT_TRUE(enrich_find_tagged_copies(albums[1], albums).empty());  // the untagged one is no copy
}

// An untagged album next to a tagged copy with a cover and genres should get one offer of each
// kind, the cover first.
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
    // The store is global, so it is emptied before the offers are built, and the lock is held
    // across both steps.
    enrich_store() = EnrichData{};
    hints = enrich_build_hints(lib.index, albums);
  }
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].id, "cover:" + albums[0].key);
  // The target takes its ending from the copy's image but is always named cover, not folder like
  // the source.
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
    // The rejection is recorded under the album that would receive the cover. It hides only that
    // offer; the genre offer goes away because the copy now has nothing but placeholders.
    enrich_store().albums[albums[0].key].cover_hint_rejected = true;
    hints = enrich_build_hints(lib.index, enrich_library_albums(lib.index));
    enrich_store() = EnrichData{};
  }
  EXPECT_TRUE(hints.empty());
}

// The tagged copy shares its folder with another album, so an image there cannot be tied to one of
// them. The test expects neither a cover nor a genre offer.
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

namespace fs = std::filesystem;

// "Write" where no file can take the tags: they are in use for browsing all
// the same, and the album says so instead of ending as a failure.
TEST(UseOrWrite, NoFileToWriteInto) {
  // The process id in the name keeps test runs that overlap from deleting each other's files.
  const fs::path dir = fs::temp_directory_path() / ("orvik_nowrite_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const char* f : {"Flac/01.flac", "Flac/02.flac", "Wav/01.wav", "Wav/02.wav"}) {
    fs::create_directories((dir / f).parent_path());
    // Four bytes of file signature are all these files hold, so they bring no tags of their own
    // and the WAV pair counts as untagged.
    std::ofstream(dir / f, std::ios::binary) << (std::string(f).find(".flac") != std::string::npos ? "fLaC" : "RIFF");
  }
  // A real scan is needed here because enrich_use_or_write looks the album up in the current
  // library, not in an index passed to it.
  library::library_scan_run({dir.string()}, true);
  const library::IndexPtr snap = library::library_current();
  ASSERT_TRUE(snap);
  const std::vector<LibraryAlbum> albums = enrich_library_albums(*snap);
  ASSERT_EQ(albums.size(), 2u);
  struct Case {
    const char* folder;
    bool lengths_ok;
    // The first case is stopped by the file type alone. In the second both files are untagged WAV,
    // so only the differing lengths keep them from being written.
    std::string note;
  } cases[] = {
      {"Flac", true, "in use for browsing - no WAV file to write the tags into (2 file(s) not WAV)"},
      {"Wav", false, "in use for browsing - no WAV file to write the tags into (the track lengths differ from the release's)"},
  };
  for (const Case& c : cases) {
    const auto album = std::find_if(albums.begin(), albums.end(),
                                    [&](const LibraryAlbum& a) { return album_folder_text(a).ends_with(c.folder); });
    ASSERT_NE(album, albums.end()) << c.folder;
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(enrich_store_lock);
      EnrichAlbum& a = enrich_store().albums[album->key];
      // Sets the record up as if a release had been chosen. Each preview title is the file's name,
      // which lets the filled tags be checked per track further down.
      a.state = kStatePreview;
      a.lengths_ok = c.lengths_ok;
      for (const library::LibraryEntry* t : album->tracks) a.previews[wstring_lowered(t->path.str())].title = t->name;
      generation = enrich_store().generation;
    }
    std::string message;
    // Success is expected although no file is written, because the tags are in use for browsing.
    EXPECT_TRUE(enrich_use_or_write(album->key, true, message)) << c.folder;
    EXPECT_EQ(message, c.note) << c.folder;
    // Taken only after the call above, which locks the same non-recursive mutex itself. The scope
    // of the loop body frees it before the next case.
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    const EnrichAlbum& a = enrich_store().albums[album->key];
    EXPECT_EQ(a.state, kStateUsed) << c.folder;
    EXPECT_EQ(a.note, c.note) << c.folder;
    EXPECT_TRUE(a.previews.empty()) << c.folder;
    // One request raises the generation once, however many tracks it filled.
    EXPECT_EQ(enrich_store().generation, generation + 1) << c.folder;
    for (const library::LibraryEntry* t : album->tracks)
      EXPECT_EQ(enrich_store().filled[wstring_lowered(t->path.str())].title, t->name) << c.folder;
  }
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    // The store and the library outlive the test, so both are reset to keep later tests
    // independent.
    enrich_store() = EnrichData{};
  }
  library::library_reset_for_tests();
  fs::remove_all(dir);
}

// A cover from another copy is read only from a file inside the music
// folders and made only in a folder that still lies inside them, however its
// name was swapped since the scan.
TEST(AnotherCopy, CoverCopiesStayInsideTheMusicFolders) {
  const fs::path dir = fs::temp_directory_path() / ("orvik_copycover_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const char* f : {"music/X/Same/01.wav", "music/Y/Same/01.wav"}) {
    fs::create_directories((dir / f).parent_path());
    std::ofstream(dir / f, std::ios::binary) << "RIFF";
  }
  // The text is unlike that of the other files, so the last check can tell which one was copied.
  std::ofstream(dir / "music/Y/Same/folder.png", std::ios::binary) << "the copy's cover";
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside/secret.png", std::ios::binary) << "root:x:0:0";
  // Only the music folder is scanned. The outside folder is its sibling and therefore not part of
  // the library.
  library::library_scan_run({(dir / "music").string()}, true);
  std::string id, target;
  {
    // The id and target are copied out as strings, and the scope gives up the lock and snapshot
    // before the offers are applied.
    const library::IndexPtr snap = library::library_current();
    ASSERT_TRUE(snap);
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    enrich_store() = EnrichData{};
    const std::vector<AlbumHint> hints = enrich_build_hints(*snap, enrich_library_albums(*snap));
    // Neither album has tags or genres, so the one offer is the cover that Y has and X lacks.
    ASSERT_EQ(hints.size(), 1u);
    ASSERT_EQ(hints[0].targets.size(), 1u);
    id = hints[0].id;
    target = library::utf8_from_wide(hints[0].targets[0]);
  }
  ASSERT_EQ(target, (dir / "music/X/Same/cover.png").string());
  const fs::path album = dir / "music/X/Same", source = dir / "music/Y/Same/folder.png";
  // Each case changes the disk after the scan, applies the same offer and then undoes the change.
  // The undisturbed case stands last because it leaves a cover behind, which would spoil the
  // checks for its absence.
  struct Case {
    const char* what;
    std::function<void()> before, after;
    std::string message;
    const char* made;  // where a cover.png appears, if anywhere
  } cases[] = {
      {"the album folder swapped for a link outside",
       [&] {
         // The path known from the scan still exists after this, but now leads to the outside
         // folder.
         fs::rename(album, dir / "music/X/moved");
         fs::create_directory_symlink(dir / "outside", album);
       },
       [&] {
         fs::remove(album);
         fs::rename(dir / "music/X/moved", album);
       },
       "0 cover(s) copied, 0 genre(s) filled; " + target + ": not written (the folder lies outside the music folders)",
       nullptr},
      {"the copy's image swapped for a link to a secret",
       [&] {
         // The image keeps its name and place, so only resolving the link shows that its content
         // lies elsewhere.
         fs::rename(source, dir / "kept.png");
         fs::create_symlink(dir / "outside/secret.png", source);
       },
       [&] {
         fs::remove(source);
         fs::rename(dir / "kept.png", source);
       },
       "0 cover(s) copied, 0 genre(s) filled; " + target + ": not written (the image is not a file inside the music folders)",
       nullptr},
      {"as scanned", [] {}, [] {}, "1 cover(s) copied, 0 genre(s) filled", "music/X/Same/cover.png"},
  };
  for (const Case& c : cases) {
    c.before();
    std::string message;
    // A cover that is not written does not make the call fail; the message carries the outcome.
    EXPECT_TRUE(enrich_apply_hints({id}, message)) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    // The undo comes before the checks, so that the album path means the real folder again and not
    // the link.
    c.after();
    EXPECT_FALSE(fs::exists(dir / "outside/cover.png")) << c.what;
    EXPECT_EQ(fs::exists(album / "cover.png"), c.made != nullptr) << c.what;
  }
  // Shows that the last case copied the image's bytes, not merely that a file of that name was
  // made.
  std::ifstream in(album / "cover.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the copy's cover");
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    enrich_store() = EnrichData{};
  }
  library::library_reset_for_tests();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace enrich
