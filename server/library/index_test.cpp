// The cache round trip and its damaged forms, the album and role views on a
// small library, the cover rule, and scan passes over a folder on disk.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <functional>

#include "server/library/cache.h"
#include "server/library/ids.h"
#include "server/library/index.h"
#include "server/library/scan.h"
#include "server/library/text.h"
#include "server/library/views.h"

namespace fs = std::filesystem;

namespace library {
namespace {

// Builds a folder entry without inserting it. The name is what follows the last slash, "A" for
// "/m/A"; a parent of 0 means no parent.
LibraryEntry folder(const std::string& path, uint64_t parent) {
  LibraryEntry e;
  e.is_folder = true;
  e.path = utf8_to_wide(path);
  e.id = library_path_id(e.path.str());
  e.parent_id = parent;
  e.name = path.substr(path.rfind('/') + 1);
  return e;
}

// The tests fill this by position, so the order of the fields matters: path, album, artists, album
// artists, track, disc, date, rate, bits. Whatever is left out keeps its default, which is a
// 16-bit file at 44.1 kHz without tags.
struct Track {
  std::string path;
  std::string album;
  TextList artists;
  TextList album_artists;
  uint32_t track = 0;
  uint32_t disc = 0;
  std::string date;
  uint32_t rate = 44100;
  uint16_t bits = 16;
};

// A small index built the way the scan builds one.
class Lib {
 public:
  // Public so that tests can change entries directly. The views are filled by index_build, so
  // album() and names() find nothing before that call.
  Index index;
  // Parents have to be added before their children. A folder whose parent is not in the index yet
  // gets parent 0 and is listed in no children, as happens for "/m", whose parent text is empty.
  uint64_t add_folder(const std::string& path) {
    const std::string parent = path.substr(0, path.rfind('/'));
    const uint64_t pid = index.entries.count(library_path_id(utf8_to_wide(parent))) ? library_path_id(utf8_to_wide(parent)) : 0;
    LibraryEntry f = folder(path, pid);
    const uint64_t id = f.id;
    // The link is kept on both sides: the child holds the parent's id and the parent lists the
    // child.
    if (pid) index.entries[pid].children.edit().push_back(id);
    index.entries[id] = f;
    ++index.folder_count;
    return id;
  }
  // Adds a track under a folder that add_folder has already made, and returns its id. The title
  // tag is not set, so only the file name tells what the track is called.
  uint64_t add(const Track& t) {
    LibraryEntry e;
    e.path = utf8_to_wide(t.path);
    e.id = library_path_id(e.path.str());
    const std::string dir = t.path.substr(0, t.path.rfind('/'));
    e.parent_id = library_path_id(utf8_to_wide(dir));
    const std::string file = t.path.substr(t.path.rfind('/') + 1);
    // Split at the last dot: "10 x.flac" gives the name "10 x" and the extension "flac", from
    // which the format is taken.
    e.name = file.substr(0, file.rfind('.'));
    e.ext = file.substr(file.rfind('.') + 1);
    e.kind = audio_format_from_ext(e.ext);
    e.sample_rate = t.rate;
    e.bits = t.bits;
    e.channels = 2;
    e.tags.album = t.album;
    e.tags.artists = t.artists;
    e.tags.album_artists = t.album_artists;
    e.tags.track_number = t.track;
    e.tags.disc_number = t.disc;
    e.tags.date = t.date;
    // operator[] would make a blank entry if the folder were missing, which is why the folder has
    // to come first.
    index.entries[e.parent_id].children.edit().push_back(e.id);
    index.entries[e.id] = e;
    ++index.track_count;
    return e.id;
  }
  // The first album in album order with this title; an empty label accepts any label. Null when
  // none fits.
  const AlbumRecord* album(const std::string& title, const std::string& label = "") const {
    for (uint64_t k : index.views.album_order) {
      const AlbumRecord& a = index.views.albums.at(k);
      if (a.title == title && (label.empty() || a.label == label)) return &a;
    }
    return nullptr;
  }
  // The names of one role in view order, so tests can check the sorting as well as the content.
  std::vector<std::string> names(uint32_t role) const {
    std::vector<std::string> out;
    for (uint64_t k : index.views.roles[role].order) out.push_back(index.views.roles[role].entries.at(k).name);
    return out;
  }
};

TEST(Views, DiscFoldersJoinAndSortDiscByDisc) {
  Lib l;
  l.add_folder("/m");
  l.add_folder("/m/Album");
  l.add_folder("/m/Album/CD1");
  l.add_folder("/m/Album/CD2");
  // Only paths are given, so the album title and the disc numbers can come from nothing but the
  // folder names.
  const uint64_t a1 = l.add({"/m/Album/CD1/01.flac"});
  const uint64_t a2 = l.add({"/m/Album/CD1/02.flac"});
  const uint64_t b1 = l.add({"/m/Album/CD2/01.flac"});
  l.add_folder("/m/Night Songs - Disc 2");
  l.add({"/m/Night Songs - Disc 2/x.flac"});
  index_build(l.index);
  const AlbumRecord* a = l.album("Album");
  ASSERT_NE(a, nullptr);
  // Both discs have an 01.flac. Sorting by file name alone would give a1, b1, a2; the disc has to
  // be compared first.
  EXPECT_EQ(a->tracks, (std::vector<uint64_t>{a1, a2, b1}));
  EXPECT_EQ(a->folder_name, "Album");
  EXPECT_EQ(a->artist, "");
  // Made from the extension, 16 bits and 44100 Hz, written as 44.1 kHz.
  EXPECT_EQ(a->format, "FLAC 16/44.1");
  // The disc part is cut from "Night Songs - Disc 2" even though no other disc is there to join.
  const AlbumRecord* n = l.album("Night Songs");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->folder_name, "m");  // the home folder is the disc folder's parent
}

TEST(Views, SiblingAlbumsJoinWhenTheirDiscsFit) {
  Lib l;
  l.add_folder("/m");
  l.add_folder("/m/A");
  l.add_folder("/m/A/x");
  l.add_folder("/m/A/y");
  // Same title and artist in sibling folders, with disc 1 in x and disc 2 in y: the discs do not
  // overlap, so they make one album of two tracks.
  l.add({"/m/A/x/1.flac", "Joined", {"Nordlys"}, {}, 1, 1});
  l.add({"/m/A/y/1.flac", "Joined", {"Nordlys"}, {}, 1, 2});
  l.add_folder("/m/B");
  l.add_folder("/m/B/x");
  l.add_folder("/m/B/y");
  // Here both folders hold disc 1, track 1. Joining them would give the same place to two tracks,
  // so they stay two albums.
  l.add({"/m/B/x/1.flac", "Twice", {"Nordlys"}, {}, 1, 1});
  l.add({"/m/B/y/1.flac", "Twice", {"Nordlys"}, {}, 1, 1});
  l.add_folder("/m/C");
  l.add_folder("/m/C/x");
  l.add_folder("/m/C/y");
  // Disc 0 means the tag is absent. Beside a folder that holds disc 2, this one can fill the free
  // place of disc 1.
  const uint64_t plain = l.add({"/m/C/x/1.flac", "NoDiscs", {"Q"}, {}, 1, 0});
  const uint64_t two = l.add({"/m/C/y/1.flac", "NoDiscs", {"Q"}, {}, 1, 2});
  index_build(l.index);
  const AlbumRecord* j = l.album("Joined");
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->tracks.size(), 2u);
  int twice = 0;
  // Counted over the whole map, because album() stops at the first match and could not show that
  // there are two.
  for (const auto& [k, a] : l.index.views.albums) twice += a.title == "Twice";
  EXPECT_EQ(twice, 2);
  const AlbumRecord* c1 = l.album("Twice", "copy 1");
  const AlbumRecord* c2 = l.album("Twice", "copy 2");
  // Same format, folders that differ only below the title: no label from the path.
  EXPECT_TRUE((c1 && c2) || (l.album("Twice", "x") && l.album("Twice", "y")));
  const AlbumRecord* nd = l.album("NoDiscs");
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(nd->tracks, (std::vector<uint64_t>{plain, two}));  // the album without discs became disc 1
}

TEST(Views, ArtistsYearsLabelsAndRoleOrder) {
  Lib l;
  l.add_folder("/m");
  l.add_folder("/m/One");
  // The album artists of the two tracks overlap in "Main" and "MAIN". The expected "Main; Guest"
  // shows that spellings differing in case count once, with the first one kept.
  l.add({"/m/One/1.flac", "One", {"X"}, {"Main", "Guest"}, 1, 0, "2003"});
  l.add({"/m/One/2.flac", "One", {"Y"}, {"MAIN"}, 2, 0, "1999-05-01"});
  l.add_folder("/m/Various");
  // Two different track artists and no album artist, the case that yields "Various Artists".
  l.add({"/m/Various/1.flac", "Various", {"Artist 10"}, {}, 1});
  // A date of two digits gives no year; "99" is not read as 1999.
  l.add({"/m/Various/2.flac", "Various", {"Artist 2"}, {}, 2, 0, "99"});
  l.add_folder("/m/None");
  l.add({"/m/None/1.flac", "None", {}, {}, 1, 0, "2024"});
  l.add_folder("/m/Night Songs [2011]");
  // Two albums with one title and one artist need labels to tell them apart, here the text in
  // brackets at the end of the folder names.
  l.add({"/m/Night Songs [2011]/1.flac", "Night Songs", {"Nordlys"}, {}, 1});
  l.add_folder("/m/Night Songs [Deluxe]");
  l.add({"/m/Night Songs [Deluxe]/1.flac", "Night Songs", {"NORDLYS"}, {}, 1});
  l.add_folder("/m/Hi");
  // These two folder names offer no bracketed text, so the label falls back to the format: 24 bits
  // at 96 kHz against 16 at 44.1.
  l.add({"/m/Hi/1.flac", "Hi", {"H"}, {}, 1, 0, "", 96000, 24});
  l.add_folder("/m/Hi2");
  l.add({"/m/Hi2/1.flac", "Hi", {"H"}, {}, 1});
  index_build(l.index);
  EXPECT_EQ(l.album("One")->artist, "Main; Guest");
  // The earliest year among the tracks wins, 1999 over 2003, and only the year of the full date is
  // kept.
  EXPECT_EQ(l.album("One")->year, "1999");
  EXPECT_EQ(l.album("Various")->artist, "Various Artists");
  EXPECT_EQ(l.album("Various")->year, "");
  EXPECT_EQ(l.album("None")->artist, "");
  EXPECT_NE(l.album("Night Songs", "2011"), nullptr);
  EXPECT_NE(l.album("Night Songs", "Deluxe"), nullptr);
  EXPECT_NE(l.album("Hi", "FLAC 24/96"), nullptr);
  EXPECT_NE(l.album("Hi", "FLAC 16/44.1"), nullptr);
  const auto artists = l.names(kRoleArtists);
  const auto a2 = std::find(artists.begin(), artists.end(), "Artist 2");
  const auto a10 = std::find(artists.begin(), artists.end(), "Artist 10");
  ASSERT_NE(a2, artists.end());
  // Digits compare as numbers: 2 comes before 10, while a plain character order would put "Artist
  // 10" first.
  EXPECT_LT(a2, a10);
  // One role entry for both spellings, named as first met in album order.
  const RoleEntry& nordlys = l.index.views.roles[kRoleArtists].entries.at(library_id_from_utf8("nordlys"));
  EXPECT_EQ(nordlys.albums.size(), 2u);
  const auto years = l.names(kRoleYears);
  ASSERT_GE(years.size(), 3u);
  // Years run from newest to oldest, unlike the names of artists.
  EXPECT_EQ(years.front(), "2024");
  EXPECT_EQ(years.back(), "1999");
  const auto album_artists = l.names(kRoleAlbumArtists);
  EXPECT_NE(std::find(album_artists.begin(), album_artists.end(), "Guest"), album_artists.end());
}

TEST(Views, CoverRule) {
  Lib l;
  l.add_folder("/m");
  l.add_folder("/m/A");
  const uint64_t t = l.add({"/m/A/1.flac"});
  // The cover rule looks only at the picture's length and type, so no real image is needed.
  l.index.entries[t].tags.picture_length = 100;
  l.index.entries[t].tags.picture_type = "png";
  const LibraryEntry& track = l.index.entries[t];
  auto [owner, type] = library_cover_source(l.index, track);
  EXPECT_EQ(owner, &track);
  EXPECT_EQ(type, "png");
  // The entry exists already, so operator[] only finds it. References to elements of an
  // unordered_map stay valid, which lets track and a be used side by side while entries change.
  LibraryEntry& a = l.index.entries[library_path_id(u"/m/A")];
  // The folder has no image of its own yet, so its track's picture stands in for it.
  EXPECT_EQ(library_cover_source(l.index, a).first, &track);
  a.cover_path = u"/m/A/cover.jpg";
  a.cover_type = "jpg";
  // Once the folder has an image, the same track answers with the folder although it still carries
  // a picture.
  EXPECT_EQ(library_cover_source(l.index, track).first, &a);
  // A folder with no image and no pictures in its own tracks gets none.
  EXPECT_EQ(library_cover_source(l.index, l.index.entries[library_path_id(u"/m")]).first, nullptr);
}

// Two folders and two tracks, one of them with many fields set, so that a field lost in writing or
// reading shows up as a difference.
class Cache : public ::testing::Test {
 protected:
  Lib l;
  void SetUp() override {
    l.add_folder("/m");
    l.add_folder("/m/A");
    const uint64_t t = l.add({"/m/A/1.flac", "Alb", {"X", "Y"}, {"Z"}, 1, 2, "2001"});
    LibraryEntry& e = l.index.entries[t];
    e.tags.more.edit().conductors = {"C"};
    e.tags.more.edit().work = "W";
    e.tags.more.edit().recording_location = "Oslo";
    // 1.25 is exact in binary, so the entry can be compared with == after the round trip.
    e.duration = 1.25;
    e.filled = kFilledAlbum;
    e.size = 1234;
    // Needs more than 32 bits, so a time cut short on its way through the cache would not compare
    // equal.
    e.mtime = 0x01DB000000000000ull;
    e.title_suffix = " [FLAC]";
    // The four UTF-8 bytes become two UTF-16 units, a surrogate pair, which has to survive the
    // cache.
    l.add({"/m/A/\xF0\x9F\x8E\xB5 outside the plane.flac"});
    l.index.entries[library_path_id(u"/m/A")].cover_path = u"/m/A/cover.jpg";
    l.index.root_ids = {library_path_id(u"/m")};
  }
  // 77 and 0xABCDEF come back through the uid and fp arguments of library_cache_parse.
  std::string bytes() const { return library_cache_bytes(l.index, 77, 0xABCDEF); }
  // For tests that care only about the index; the two numbers read from the header are dropped.
  bool parse(const std::string& b, Index& out) {
    uint32_t uid = 0;
    uint64_t fp = 0;
    return library_cache_parse(b, out, uid, fp);
  }
};

TEST_F(Cache, RoundTripKeepsEverythingButTheRunTimeSuffix) {
  Index back;
  uint32_t uid = 0;
  uint64_t fp = 0;
  ASSERT_TRUE(library_cache_parse(bytes(), back, uid, fp));
  EXPECT_EQ(uid, 77u);
  EXPECT_EQ(fp, 0xABCDEFull);
  EXPECT_EQ(back.root_ids, l.index.root_ids);
  EXPECT_EQ(back.track_count, 2u);
  EXPECT_EQ(back.folder_count, 2u);
  ASSERT_EQ(back.entries.size(), l.index.entries.size());
  for (auto& [id, e] : l.index.entries) {
    LibraryEntry want = e;
    // The suffix is not stored, so the expected entry is a copy without it.
    want.title_suffix.clear();
    EXPECT_EQ(back.entries.at(id), want) << utf8_from_wide(e.path.str());
  }
  // Through the file as well.
  const fs::path p = fs::temp_directory_path() / ("orvik-cache-" + std::to_string(getpid()));
  ASSERT_TRUE(library_cache_write(p.string(), l.index, 1, 2));
  Index file;
  EXPECT_TRUE(library_cache_read(p.string(), file, uid, fp));
  EXPECT_EQ(file.entries.size(), l.index.entries.size());
  fs::remove(p);
}

TEST_F(Cache, PathsComeBackExactlyAndShareTheirFolder) {
  // A name no UTF-8 can carry (a lone surrogate) and a track of the root folder.
  const uint64_t odd = l.add({"/m/A/odd.flac"});
  // Only the path changes; the entry keeps the id made from "odd.flac". Finding it under that id
  // afterwards shows that the id is read from the cache and not worked out again from the path.
  l.index.entries[odd].path = u"/m/A/odd" + std::u16string(1, char16_t(0xD800)) + u".flac";
  LibraryEntry loose;
  // The part before the last slash is empty here, an edge case for any code that splits a path
  // into folder and name.
  loose.path = u"/top.flac";
  loose.id = library_path_id(u"/top.flac");
  const uint64_t top = loose.id;
  l.index.entries[top] = loose;
  Index back;
  ASSERT_TRUE(parse(bytes(), back));
  for (auto& [id, e] : l.index.entries) EXPECT_EQ(back.entries.at(id).path.str(), e.path.str());
  const LibraryEntry& folder_a = back.entries.at(library_path_id(u"/m/A"));
  EXPECT_EQ(back.entries.at(odd).path.base(), folder_a.path.base());
  EXPECT_EQ(back.entries.at(library_path_id(u"/m/A/1.flac")).path.base(), folder_a.path.base());
  EXPECT_EQ(back.entries.at(top).path.str(), u"/top.flac");
}

TEST_F(Cache, EmptyLibraryIsTheHeaderAlone) {
  Index empty;
  const std::string b = library_cache_bytes(empty, 5, 6);
  // 36 bytes, then a root count and an entry count of 4 bytes each, both 0: 36 + 4 + 4 = 44.
  EXPECT_EQ(b.size(), 44u);
  Index back;
  EXPECT_TRUE(parse(b, back));
  EXPECT_TRUE(back.entries.empty());
}

// Each case breaks one thing in a good cache. The offsets follow from the layout with a single
// root: the root count is at 36, the root's 8 bytes at 40, the entry count at 48 and the first
// entry at 52, with its path length 17 bytes further on. The fixture has four entries, so a count
// of 5 is one too many.
TEST_F(Cache, DamagedFormsAreNotLoaded) {
  const std::string good = bytes();
  auto with_u32 = [&](size_t at, uint32_t v) {
    std::string b = good;
    // Numbers in the cache are stored with the least significant byte first.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"magic", "QLSX" + good.substr(4)},
      {"version 3", with_u32(4, 3)},
      {"version 5", with_u32(4, 5)},
      {"trailing byte", good + "x"},
      {"cut in an entry", good.substr(0, good.size() - 9)},
      {"cut in the header", good.substr(0, 30)},
      {"huge root count", with_u32(36, 0xFFFFFFFF)},
      {"huge entry count", with_u32(48, 0xFFFFFFFF)},
      {"entry count one too many", with_u32(48, 5)},
      {"huge path length", with_u32(48 + 4 + 17, 0x7FFFFFFF)},
  };
  for (const Case& c : cases) {
    Index out;
    EXPECT_FALSE(parse(c.bytes, out)) << c.what;
    // A refused cache must leave nothing behind, even when the damage comes after entries that
    // could be read.
    EXPECT_TRUE(out.entries.empty()) << c.what;
    EXPECT_TRUE(out.root_ids.empty()) << c.what;
  }
  // The header's counts are recounted, never trusted.
  std::string lying = good;
  // Overwrites the 8 bytes at 20 with a huge track count. The cache still loads, and the count
  // comes from the entries themselves.
  for (int i = 0; i < 8; ++i) lying[20 + i] = '\x7F';
  Index out;
  ASSERT_TRUE(parse(lying, out));
  EXPECT_EQ(out.track_count, 2u);
}

// Both folders have the path "/m" and so the same id. One index cannot hold them together, so two
// caches are written and their bytes joined by hand.
TEST_F(Cache, DuplicateIdKeepsTheFirstEntry) {
  Index two;
  LibraryEntry a = folder("/m", 0), b = folder("/m", 0);
  a.name = "first";
  b.name = "second";
  two.entries[1] = a;
  std::string bytes_a = library_cache_bytes(two, 0, 0);
  two.entries[1] = b;
  std::string bytes_b = library_cache_bytes(two, 0, 0);
  // Header of a with the entry count 2, then a's entry, then b's.
  // No roots: the entry count is at 40.
  std::string both = bytes_a.substr(0, 40) + std::string("\x02\x00\x00\x00", 4) + bytes_a.substr(44) + bytes_b.substr(44);
  Index out;
  ASSERT_TRUE(parse(both, out));
  EXPECT_EQ(out.entries.size(), 1u);
  EXPECT_EQ(out.entries.begin()->second.name, "first");
}

// A small music folder on disk with things a scan has to pass over. The library state is shared by
// the whole process, so it is reset before and after each test; otherwise one test would start
// with the index of another.
class ScanOnDisk : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    library_reset_for_tests();
    root = fs::temp_directory_path() / ("orvik-scan-" + std::to_string(getpid()));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(root);
    fs::create_directories(root / "Artist" / "Album");
    fs::create_directories(root / "Artist" / ".hidden");
    fs::create_directories(root / "Empty" / "Deeper");
    put("Artist/Album/10 x.flac", "x");
    put("Artist/Album/9 x.flac", "x");
    // Two possible covers in one folder. The scan is expected to choose folder.jpg, and front.png
    // is there to take over when that file is removed.
    put("Artist/Album/front.png", std::string(10, 'p'));
    put("Artist/Album/folder.jpg", std::string(5, 'j'));
    put("Artist/Album/notes.txt", "t");
    put("Artist/.hidden/h.flac", "x");
    put("Empty/Deeper/readme.txt", "t");
    fs::create_directory_symlink(root / "Artist", root / "Link");
    fs::create_symlink("/etc/passwd", root / "Artist" / "Album" / "passwd.flac");
    put("Artist/Album/\xFF\xFE.flac", "x");  // not UTF-8: skipped, never mangled
  }
  void TearDown() override {
    fs::remove_all(root);
    library_reset_for_tests();
  }
  // Replaces a file that exists. The stream is a temporary, closed at the end of the statement, so
  // the bytes are written before the next scan looks. The folder must exist already.
  void put(const std::string& rel, const std::string& bytes) { std::ofstream(root / rel, std::ios::binary) << bytes; }
};

TEST_F(ScanOnDisk, BuildsReusesAndKeepsWhatIsGone) {
  // The trailing slash is deliberate: entry paths must come out with a single slash, while the
  // problem text further down repeats the folder as it was given.
  const std::vector<std::string> folders{root.string() + "/"};
  library_scan_run(folders, false);
  // Holding this pointer keeps the album and its children readable through the later passes.
  IndexPtr first = library_current();
  EXPECT_EQ(first->track_count, 2u);  // hidden folder, link to a system file, directory link skipped
  EXPECT_EQ(first->folder_count, 3u);
  const LibraryEntry* album = first->find(library_path_id(utf8_to_wide(root.string() + "/Artist/Album")));
  ASSERT_NE(album, nullptr);
  EXPECT_EQ(utf8_from_wide(album->cover_path), root.string() + "/Artist/Album/folder.jpg");
  ASSERT_EQ(album->children.size(), 2u);
  EXPECT_EQ(first->find(album->children[0])->name, "9 x");  // natural order without track numbers
  // Its only file is a text file in a subfolder. Folders without any track below them are left
  // out, so the three counted are the root, Artist and Album.
  EXPECT_EQ(first->find(library_path_id(utf8_to_wide(root.string() + "/Empty"))), nullptr);
  const uint32_t id_after_first = library_update_id();

  // Nothing changed: nothing read, no new update id.
  library_scan_run(folders, false);
  EXPECT_EQ(library_status().lastScanRead, 0u);
  EXPECT_EQ(library_update_id(), id_after_first);
  // A full pass reads everything and moves the update id.
  library_scan_run(folders, true);
  EXPECT_EQ(library_status().lastScanRead, 2u);
  // The step of exactly one shows that the unchanged pass in between did not touch the id.
  EXPECT_EQ(library_update_id(), id_after_first + 1);

  // The folder disappears: the library is kept, with the problem shown.
  const fs::path moved = root.string() + "-moved";
  fs::rename(root, moved);
  library_scan_run(folders, false);
  // A missing music folder, perhaps a disk not mounted, must not empty the library.
  EXPECT_EQ(library_current()->track_count, 2u);
  const LibraryStatus st = library_status();
  ASSERT_EQ(st.problems.size(), 2u);
  EXPECT_EQ(st.problems[0], "folder not found: " + folders[0]);
  // Moved back so that TearDown finds and removes it.
  fs::rename(moved, root);
}

// A pass that finds nothing changed keeps the published index itself (no
// rebuild); any change to what the walk sees gives a new one.
TEST_F(ScanOnDisk, AnUnchangedPassKeepsTheIndexAndAChangeMakesANewOne) {
  const std::vector<std::string> folders{root.string()};
  library_scan_run(folders, false);
  // Held on purpose: while this pointer lives, the old index cannot be freed and its address
  // cannot be used again, so comparing pointers really tells whether a new index was made.
  IndexPtr before = library_current();
  ASSERT_EQ(before->track_count, 2u);
  struct Case {
    const char* what;
    std::function<void()> change;
    // How many files the pass has to read again. Removing a track or a cover changes the index but
    // reads nothing.
    uint64_t read;
  } cases[] = {
      {"nothing", [] {}, 0},
      {"a file's time", [&] {
         // Five hours back is certain to differ from the time at which SetUp wrote the file.
         fs::last_write_time(root / "Artist/Album/9 x.flac", fs::file_time_type::clock::now() - std::chrono::hours(5));
       }, 1},
      {"a file's size", [&] { put("Artist/Album/10 x.flac", "xx"); }, 1},
      {"a new file", [&] { put("Artist/Album/11 x.flac", "x"); }, 1},
      {"a file gone", [&] { fs::remove(root / "Artist/Album/11 x.flac"); }, 0},
      {"another cover", [&] { fs::remove(root / "Artist/Album/folder.jpg"); }, 0},
      {"a new folder", [&] { fs::create_directories(root / "Artist/Second"); put("Artist/Second/a.flac", "x"); }, 1},
      {"a folder renamed", [&] { fs::rename(root / "Artist/Second", root / "Artist/Third"); }, 1},
      // The same ids (they fold case), other paths.
      {"a file's name in other case", [&] { fs::rename(root / "Artist/Third/a.flac", root / "Artist/Third/A.flac"); },
       1},
      {"a folder's name in other case", [&] { fs::rename(root / "Artist/Third", root / "Artist/THIRD"); }, 1},
  };
  // The cases build on each other and cannot be reordered: "11 x.flac" is added and then removed,
  // and Second becomes Third and then THIRD.
  for (const Case& c : cases) {
    c.change();
    library_scan_run(folders, false);
    IndexPtr after = library_current();
    EXPECT_EQ(after == before, std::string(c.what) == "nothing") << c.what;
    // A rename reads the file again even when only the case differs and the id stays the same, so
    // an old entry is reused only if its path matches exactly.
    EXPECT_EQ(library_status().lastScanRead, c.read) << c.what;
    // The next pass finds nothing new and keeps what this one made.
    library_scan_run(folders, false);
    EXPECT_EQ(library_current(), after) << c.what;
    before = after;
  }
  // "9 x", "10 x" and the file in the renamed folder are left.
  EXPECT_EQ(before->track_count, 3u);
}

TEST_F(ScanOnDisk, LinksAreListedOnlyWhenTheyLeadInsideTheMusicFolders) {
  // The name begins with the whole text of the root path, so a check for that prefix without the
  // slash after it would take this file to be inside.
  const fs::path outside = root.string() + "-outside.flac";
  std::ofstream(outside) << "x";
  // The target is a track in the same folder, so the link counts as a track of its own, under its
  // own path.
  fs::create_symlink(root / "Artist" / "Album" / "9 x.flac", root / "Artist" / "Album" / "again.flac");
  fs::create_symlink(outside, root / "Artist" / "Album" / "away.flac");
  library_scan_run({root.string()}, false);
  // Removed before the checks, as it lies outside the folder that TearDown deletes.
  fs::remove(outside);
  IndexPtr index = library_current();
  // The two tracks from SetUp and again.flac; the link to the system file is still left out.
  EXPECT_EQ(index->track_count, 3u);
  EXPECT_NE(index->find(library_path_id(utf8_to_wide(root.string() + "/Artist/Album/again.flac"))), nullptr);
  EXPECT_EQ(index->find(library_path_id(utf8_to_wide(root.string() + "/Artist/Album/away.flac"))), nullptr);
}

}  // namespace
}  // namespace library

namespace library {
namespace {

// Start-up from "library.cache": published at once with the update id moved
// past the stored one, then the scan thread's first pass replaces it.
TEST(StartFromCache, PublishesTheCacheThenScans) {
  library_reset_for_tests();
  const fs::path dir = fs::temp_directory_path() / ("orvik-start-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string cache = (dir / "library.cache").string();
  Lib l;
  l.add_folder("/gone");
  l.add({"/gone/1.flac"});
  l.index.root_ids = {library_path_id(u"/gone")};
  // Well above the current id, so the test can tell an id taken from the cache from one merely
  // counted on.
  const uint32_t stored = library_update_id() + 100;
  ASSERT_TRUE(library_cache_write(cache, l.index, stored, 42));

  // Atomic because the listener runs on the scan thread while this thread polls it.
  std::atomic<int> calls{0};
  library_load_cache({}, cache, [&] { ++calls; });
  // The cached library is there before any pass has run.
  EXPECT_TRUE(library_status().fromCache);
  // No folder is configured any more, so the first pass publishes an empty
  // library: a change, with its listener call and cache write.
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
  // One step for publishing the cache and one for the empty library of the first pass.
  EXPECT_EQ(library_update_id(), stored + 2);
  EXPECT_EQ(library_current()->track_count, 0u);
  Index back;
  uint32_t uid = 0;
  uint64_t fp = 0;
  // Read right after the listener was called, so the new cache has to be on disk before that call
  // is made.
  ASSERT_TRUE(library_cache_read(cache, back, uid, fp));
  EXPECT_EQ(uid, stored + 2);
  EXPECT_TRUE(back.entries.empty());

  // A stored id below the current one leaves the current one.
  const uint32_t now = library_update_id();
  ASSERT_TRUE(library_cache_write(cache, l.index, now - 5, 42));
  library_load_cache({}, cache, nullptr);
  // Not an exact value, because the scan thread may already have moved the id on.
  EXPECT_EQ(library_update_id() >= now, true);
  // The pass must end before its folder is deleted and the state reset, or it could still write
  // its cache there. A requested pass counts as scanning too, so the wait does not end before the
  // pass has started.
  for (int i = 0; i < 200 && library_status().scanning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::remove_all(dir);
  library_reset_for_tests();
}

}  // namespace
}  // namespace library
