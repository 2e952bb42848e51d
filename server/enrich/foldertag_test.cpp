// Tags from names (the parser table, the tags of a track under each layout),
// the folder-tagging pass and its rules.

#include <gtest/gtest.h>

#include <regex>

#include "common/log.h"
#include "server/enrich/foldertag.h"
#include "server/enrich/names.h"
#include "server/enrich/store.h"
#include "server/library/ids.h"
#include "server/library/text.h"

namespace enrich {
namespace {

using library::Index;
using library::LibraryEntry;
using library::library_path_id;
using library::utf8_to_wide;

// A small index: folders and tracks by "/"-path; the first folder added is a root.
class Lib {
 public:
  // Public, so a test can hand the index itself to the functions under test and read back what
  // they changed in it.
  Index index;
  // Adds a folder and links it to its parent. The parent has to be added first: an unknown one
  // gives parent_id 0, and the folder is then linked nowhere.
  uint64_t folder(const std::string& path) {
    LibraryEntry e;
    e.is_folder = true;
    e.path = utf8_to_wide(path);
    e.id = library_path_id(e.path.str());
    e.parent_id = parent_of(path);
    e.name = path.substr(path.rfind('/') + 1);
    // Tested before the entry is inserted, so only a folder added to an empty index becomes a
    // root.
    if (index.entries.empty()) index.root_ids.push_back(e.id);
    if (e.parent_id) index.entries[e.parent_id].children.edit().push_back(e.id);
    index.entries[e.id] = e;
    return e.id;
  }
  // Adds a track with no tags of its own and returns the stored entry, so a test can set tags
  // through the reference. The folder has to exist already, because the child is filed under
  // whatever id parent_of gives.
  LibraryEntry& track(const std::string& path, uint32_t rate = 44100, uint16_t bits = 16) {
    LibraryEntry e;
    e.path = utf8_to_wide(path);
    e.id = library_path_id(e.path.str());
    e.parent_id = parent_of(path);
    const std::string file = path.substr(path.rfind('/') + 1);
    // The last dot divides name and extension: "01 - One.wav" gives the name "01 - One" and the
    // extension "wav".
    e.name = file.substr(0, file.rfind('.'));
    e.ext = library::lower_utf8(file.substr(file.rfind('.') + 1));
    // The format follows from the extension already in lower case, so "x.FLAC" and "x.flac" are of
    // one kind.
    e.kind = library::audio_format_from_ext(e.ext);
    e.sample_rate = rate;
    e.bits = bits;
    e.channels = 2;
    index.entries[e.parent_id].children.edit().push_back(e.id);
    ++index.track_count;
    return index.entries[e.id] = e;
  }
  // Works out the id from the path as folder() and track() do, so a test can fetch an entry after
  // a pass without keeping its id.
  LibraryEntry& at(const std::string& path) { return index.entries.at(library_path_id(utf8_to_wide(path))); }
  std::unordered_set<uint64_t> roots() const { return {index.root_ids.begin(), index.root_ids.end()}; }

 private:
  // The id of the folder that holds the path, or 0 when it is not in the index. For "/m" the part
  // before the last slash is empty, no entry has that id, and so the root gets parent 0.
  uint64_t parent_of(const std::string& path) const {
    const uint64_t id = library_path_id(utf8_to_wide(path.substr(0, path.rfind('/'))));
    return index.entries.count(id) ? id : 0;
  }
};

// The rows pin the parser's reading of a name: a track number between dashes is the anchor, the
// first part before it is the artist, further parts are the album, and all that follows is the
// title. Without such a number the name stays one title, less a format word at its end. Four
// digits, as in "1234 - Title", are no track number, and underscores turn into blanks only in a
// title that has no blank of its own.
TEST(FolderTagNames, FileNameTable) {
  struct Case {
    const char* name;
    const char* artist;
    const char* album;
    // Zero means that the name gave no number, as the empty string does for the texts.
    uint32_t disc, track;
    const char* title;
  } cases[] = {
      {"Artist - Album - 03 - Title", "Artist", "Album", 0, 3, "Title"},
      {"Artist - 03 - Title", "Artist", "", 0, 3, "Title"},
      {"03 - Title", "", "", 0, 3, "Title"},
      {"1-03 Title", "", "", 1, 3, "Title"},
      {"Artist - Album - 2-11 - Title", "Artist", "Album", 2, 11, "Title"},
      {"A - B - C - 07 - Long - Title", "A", "B - C", 0, 7, "Long - Title"},
      {"03. Some_Title", "", "", 0, 3, "Some Title"},
      {"03 - Some_Title here", "", "", 0, 3, "Some_Title here"},
      {"Title - 24-96", "", "", 0, 0, "Title"},
      {"Title - FLAC", "", "", 0, 0, "Title"},
      {"Title - Live - [24-96]", "", "", 0, 0, "Title - Live"},
      {"FLAC", "", "", 0, 0, "FLAC"},
      {"Artist - 2001 - Title", "", "", 0, 0, "Artist - 2001 - Title"},
      {"Artist - 01", "", "", 0, 0, "Artist - 01"},
      {"07 - Nordlys - Night Songs", "", "", 0, 7, "Nordlys - Night Songs"},
      {"12_Track_name", "", "", 0, 12, "Track name"},
      {"1234 - Title", "", "", 0, 0, "1234 - Title"},
      {"Plain", "", "", 0, 0, "Plain"},
      {"", "", "", 0, 0, ""},
      {" - ", "", "", 0, 0, ""},
      {"Für Elise - 05 - Ça va", "Für Elise", "", 0, 5, "Ça va"},
      {"99999999999 - x", "", "", 0, 0, "99999999999 - x"},
  };
  // The checks do not stop at a failure and they print the name, so one run shows each row that
  // went wrong.
  for (const Case& c : cases) {
    const FileNameTags t = foldertag_parse_file_name(c.name);
    EXPECT_EQ(t.artist, c.artist) << c.name;
    EXPECT_EQ(t.album, c.album) << c.name;
    EXPECT_EQ(t.disc, c.disc) << c.name;
    EXPECT_EQ(t.track, c.track) << c.name;
    EXPECT_EQ(t.title, c.title) << c.name;
  }
}

// Pins the small text helpers on inputs at their limits: empty parts, ranges past the end, words
// that only nearly match.
TEST(FolderTagNames, HelpersOnEdges) {
  // A separator at the end still ends a part, so an empty last part is kept.
  EXPECT_EQ(foldertag_split_dashes(u"A - "), (std::vector<std::u16string>{u"A", u""}));
  EXPECT_EQ(foldertag_split_dashes(u"A"), (std::vector<std::u16string>{u"A"}));
  // After the first " - " the rest is "- B". It has no blank before its dash, so it is not divided
  // again.
  EXPECT_EQ(foldertag_split_dashes(u"A - - B"), (std::vector<std::u16string>{u"A", u"- B"}));
  // The range starts at the second part and reaches past the third; it is cut to the parts there
  // are.
  EXPECT_EQ(foldertag_join_parts({u"a", u"b", u"c"}, 1, 9), u"b - c");
  EXPECT_EQ(trim_chars(u"._-", kTrimPunct), u"");
  // Format words match without regard to letter case, with or without square brackets, and with
  // different signs or none between bits and rate.
  for (const char16_t* w : {u"24-96", u"FLAC", u"[flac]", u"24bit", u"96kHz", u"DSD64", u"hi-res audio", u"192khz",
                            u"24/192", u"16 bit", u"CD", u"2496wav"})
    EXPECT_TRUE(foldertag_is_format_word(w)) << library::utf8_from_wide(w);
  // The whole text has to be a format word: one letter too many, as in "FLACS", or an empty text
  // is refused.
  for (const char16_t* w : {u"Live", u"Remastered", u"1999x", u"FLACS", u""})
    EXPECT_FALSE(foldertag_is_format_word(w)) << library::utf8_from_wide(w);
  // Brackets are taken off from the end one after the other: once "[24-96]" is gone,
  // "(Remastered)" stands last and goes too.
  EXPECT_EQ(foldertag_strip_quality(u"Album (Remastered) [24-96]"), u"Album");
  EXPECT_EQ(foldertag_strip_quality(u"Album (Live)"), u"Album (Live)");
  // Only a bracket at the end is looked at. "(Live)" is no quality word, so it stays and shields
  // the one before it.
  EXPECT_EQ(foldertag_strip_quality(u"Album (Remastered) (Live)"), u"Album (Remastered) (Live)");
  EXPECT_EQ(foldertag_strip_quality(u"A [flac] [flac] [flac] [flac] [flac]"), u"A [flac]");  // four steps at most
  std::u16string year;
  // A year in brackets may stand in the middle; the text on both sides is joined again with one
  // blank.
  EXPECT_EQ(foldertag_split_year(u"Album (1999) Deluxe", year), u"Album Deluxe");
  EXPECT_EQ(year, u"1999");
  // The output is emptied between calls, so each check sees what its own call wrote and not the
  // year found before.
  year.clear();
  EXPECT_EQ(foldertag_split_year(u"1999 - Album", year), u"Album");
  EXPECT_EQ(year, u"1999");
  year.clear();
  EXPECT_EQ(foldertag_split_year(u"Album - 2003", year), u"Album");
  EXPECT_EQ(year, u"2003");
  year.clear();
  // Nothing is taken here: the text comes back whole and the output stays as it was cleared.
  EXPECT_EQ(foldertag_split_year(u"Album 1850", year), u"Album 1850");
  EXPECT_EQ(year, u"");
  EXPECT_TRUE(foldertag_is_various(u"VARIOUS"));
  EXPECT_TRUE(foldertag_is_various(u"Various Artists"));
  // The whole name has to match, so a longer name that merely begins with "Various Artists" is an
  // ordinary artist.
  EXPECT_FALSE(foldertag_is_various(u"Various Artists 2"));
}

TEST(FolderTagNames, LongNamesStayBounded) {
  // Past the regex bound a name is taken as it stands; nothing runs away.
  const std::string long_name = "01 " + std::string(20000, 'a');
  EXPECT_EQ(foldertag_parse_file_name(long_name).title, long_name);
  // "01 " takes three characters, so this name is exactly kNameRegexMax long: the longest that is
  // still parsed, which makes the bound inclusive.
  const std::string at_bound = "01 " + std::string(kNameRegexMax - 3, 'a');
  const FileNameTags t = foldertag_parse_file_name(at_bound);
  EXPECT_EQ(t.track, 1u);
  EXPECT_EQ(t.title.size(), kNameRegexMax - 3);
  // kNameRegexMax - 1 opening brackets and one closing one again reach the bound exactly. Each
  // opening bracket is a possible start of a match, and the text must still come back unchanged.
  std::u16string brackets(kNameRegexMax - 1, u'(');
  brackets += u")";
  EXPECT_EQ(foldertag_strip_quality(brackets), brackets);
}

// Runs folders and file name together through foldertag_track_tags. The root's own name never
// becomes a tag: "/m/Album/03 - Song.wav" gives an album but no artist. A folder such as "CD2" or
// "Disc 2" gives the disc only, and the album is then taken from the folder above it.
TEST(FolderTagNames, TrackTagsTable) {
  struct Case {
    // 1 is artist-album-year and 2 is file-name, as HashAndLayouts below pins them. With 2 the
    // folders give neither album nor artist, even when the file name has none; a disc number in
    // the folder still counts.
    int layout;
    const char* path;  // under /m, a root
    const char* title;
    const char* album;
    const char* artist;
    // Set only when the artist is a name for various artists. It then has the one spelling
    // "Various Artists", whatever the folder's letter case, and the artist itself stays empty.
    const char* album_artist;
    // "Kind of Blue (1959)" expects no date: 1959 also fits the quality words' pattern of two
    // digits and two more, and a quality bracket at the end is dropped. With "(Legacy)" behind it
    // the bracket is not last, and the year becomes the date.
    const char* date;
    uint32_t track, disc;
  } cases[] = {
      {1, "/m/Jazz/Miles Davis - Kind of Blue - 1959 [FLAC 24-192]/CD1/01 - So What.wav", "So What", "Kind of Blue",
       "Miles Davis", "", "1959", 1, 1},
      {0, "/m/Artist/Album CD2/03 - Song.wav", "Song", "Album", "Artist", "", "", 3, 2},
      {0, "/m/Artist/Album CD2/1-03 Song.wav", "Song", "Album", "Artist", "", "", 3, 1},  // the file name wins
      {0, "/m/Artist/ Album /03 - Song.wav", "Song", "Album", "Artist", "", "", 3, 0},
      {0, "/m/03 - Song.wav", "Song", "", "", "", "", 3, 0},
      {0, "/m/CD1/03 - Song.wav", "Song", "", "", "", "", 3, 1},
      {0, "/m/Album/03 - Song.wav", "Song", "Album", "", "", "", 3, 0},
      {1, "/m/Art/2001 - Album/03 - Song.wav", "Song", "Album", "Art", "", "2001", 3, 0},
      {1, "/m/Art/Artist - Album/03 - Song.wav", "Song", "Album", "Artist", "", "", 3, 0},
      {1, "/m/Art/01 - Album/03 - Song.wav", "Song", "Album", "Art", "", "", 3, 0},
      {1, "/m/Art/Artist - 1999 - Album/03 - Song.wav", "Song", "Album", "Artist", "", "1999", 3, 0},
      {1, "/m/Art/Kind of Blue (1959)/03 - Song.wav", "Song", "Kind of Blue", "Art", "", "", 3, 0},
      {1, "/m/Art/Kind of Blue (1959) (Legacy)/03 - Song.wav", "Song", "Kind of Blue (Legacy)", "Art", "", "1959", 3,
       0},
      {1, "/m/Art/Album (Remastered) (Live)/03 - Song.wav", "Song", "Album (Remastered) (Live)", "Art", "", "", 3, 0},
      {0, "/m/VARIOUS/Hits/03 - Song.wav", "Song", "Hits", "", "Various Artists", "", 3, 0},
      {1, "/m/X/Various Artists - Hits/03 - Song.wav", "Song", "Hits", "", "Various Artists", "", 3, 0},
      {2, "/m/Folder Artist/Folder Album/Artist - Album - 2-05 - Song.wav", "Song", "Album", "Artist", "", "", 5, 2},
      {2, "/m/Folder Artist/Album CD3/05 - Song.wav", "Song", "", "", "", "", 5, 3},
      {0, "/m/Artist/Album/Disc 2/04 Song.wav", "Song", "Album", "Artist", "", "", 4, 2},
      {0, "/m/Album/CD2/04 Song.wav", "Song", "Album", "", "", "", 4, 2},
  };
  for (const Case& c : cases) {
    // A new index for each row, so that "/m" is its first folder and thus its root, and no folder
    // of another row is in it.
    Lib l;
    l.folder("/m");
    std::string p = c.path;
    // Position 3 is just behind "/m/", so the first slash found ends the first folder below the
    // root. "/m/Artist/Album CD2/03 - Song.wav" adds "/m/Artist" and then "/m/Artist/Album CD2":
    // parents before children, as folder() needs.
    for (size_t at = p.find('/', 3); at != std::string::npos; at = p.find('/', at + 1)) l.folder(p.substr(0, at));
    const LibraryEntry& t = l.track(p);
    const FolderTags f = foldertag_track_tags(l.index, t, c.layout, l.roots());
    EXPECT_EQ(f.title, c.title) << c.path;
    EXPECT_EQ(f.album, c.album) << c.path;
    EXPECT_EQ(f.artist, c.artist) << c.path;
    EXPECT_EQ(f.album_artist, c.album_artist) << c.path;
    EXPECT_EQ(f.date, c.date) << c.path;
    EXPECT_EQ(f.track, c.track) << c.path;
    EXPECT_EQ(f.disc, c.disc) << c.path;
  }
}

// The rules are shared by the whole process, so they are emptied before and after each test; rules
// left behind would change what later passes fill.
class FolderTagPass : public ::testing::Test {
 protected:
  void SetUp() override { foldertag_rules_set({}); }
  void TearDown() override { foldertag_rules_set({}); }
  Lib l;
};

// "/M/Rips/" has to match tracks under "/m/Rips", so letter case and a slash at the end do not
// count. The track under Live lies below both rules and follows the longer one, although it comes
// second in the list.
TEST_F(FolderTagPass, RulesAreNormalisedAndTheLongestApplies) {
  foldertag_rules_set({{"/M/Rips/", kLayoutFileName, false}, {"/m/rips/Live", kLayoutArtistAlbum, false}});
  l.folder("/m");
  l.folder("/m/Rips");
  l.folder("/m/Rips/Live");
  l.folder("/m/Rips/Live/Gig");
  l.folder("/m/Rips/Other");
  l.track("/m/Rips/Live/Gig/Band - Show - 01 - Song.wav");
  l.track("/m/Rips/Other/Band - Show - 02 - Song.wav");
  l.track("/m/Elsewhere.wav");
  const auto [filled, suffixed] = foldertag_apply(l.index);
  // Counts tracks and not tags: the two under Rips were filled, while the one directly in "/m" has
  // no rule.
  EXPECT_EQ(filled, 2u);
  EXPECT_EQ(suffixed, 0u);
  const LibraryEntry& live = l.at("/m/Rips/Live/Gig/Band - Show - 01 - Song.wav");
  // The file name says "Band - Show", but under this layout only its number and title are used.
  EXPECT_EQ(live.tags.album, "Gig");  // artist-album: the folder names
  EXPECT_EQ(live.tags.artists, (library::TextList{"Live"}));
  EXPECT_EQ(live.tags.title, "Song");
  const LibraryEntry& other = l.at("/m/Rips/Other/Band - Show - 02 - Song.wav");
  EXPECT_EQ(other.tags.album, "Show");  // file-name
  EXPECT_EQ(other.tags.artists, (library::TextList{"Band"}));
  // One bit for each tag the pass supplied. The name holds neither a disc nor a date, so those
  // bits stay clear.
  EXPECT_EQ(other.filled, library::kFilledTitle | library::kFilledAlbum | library::kFilledArtists |
                              library::kFilledTrackNumber);
  EXPECT_EQ(l.at("/m/Elsewhere.wav").filled, 0);
}

TEST_F(FolderTagPass, EqualFoldersFollowTheFirstRule) {
  // Two rules for one folder: the first in the settings wins, in the pass and the writer alike.
  const std::vector<FolderTagRule> rules = {{"/m/a", kLayoutFileName, true},  {"/m/b", kLayoutArtistAlbum, false},
                                            {"/m/A/", kLayoutArtistAlbum, false}, {"/m/c", kLayoutFileName, false}};
  // The keys are built anew in each round, so an order among equal folders that changed from one
  // build to the next would show up here.
  for (int round = 0; round < 20; ++round) {
    const std::vector<RuleKey> keys = foldertag_rule_keys(rules);
    // "/m/a" and "/m/A/" name the same folder, yet both keep a key; their order decides between
    // them.
    ASSERT_EQ(keys.size(), 4u);
    const RuleKey* k = foldertag_rule_for(keys, u"/m/a/x.wav");
    // Fatal on purpose, since the next checks read through the pointer.
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->layout, kLayoutFileName);
    EXPECT_TRUE(k->write);
  }
  EXPECT_EQ(foldertag_rule_for(foldertag_rule_keys(rules), u"/m/a/"), nullptr);  // the folder itself is no track
  // A rule ends at a folder's boundary: "/m/a" is the start of "/m/ab" as text but not as a path.
  EXPECT_EQ(foldertag_rule_for(foldertag_rule_keys(rules), u"/m/ab/x.wav"), nullptr);
  // With the slashes gone nothing is left of these folders. Such a rule gets no key, so it cannot
  // apply to the whole tree.
  EXPECT_TRUE(foldertag_rule_keys({{"/", 0, false}, {"", 0, false}}).empty());
}

// Three tracks in one folder show the rule of the pass: a tag from the file is never replaced, and
// each gap is filled on its own.
TEST_F(FolderTagPass, OwnTagsStayAndOnlyGapsAreFilled) {
  foldertag_rules_set({{"/m", kLayoutArtistAlbumYear, false}});
  l.folder("/m");
  l.folder("/m/Art");
  l.folder("/m/Art/2001 - Record");
  // Has each tag the layout could supply, so the pass finds no gap and does not count it among the
  // filled.
  LibraryEntry& full = l.track("/m/Art/2001 - Record/01 - One.wav");
  full.tags.title = "Own";
  full.tags.album = "Own album";
  full.tags.date = "1990";
  full.tags.artists = {"Own artist"};
  full.tags.track_number = 9;
  full.tags.disc_number = 1;
  LibraryEntry& album_only = l.track("/m/Art/2001 - Record/02 - Two.wav");
  album_only.tags.album = "Kept";
  LibraryEntry& aa = l.track("/m/Art/2001 - Record/03 - Three.wav");
  aa.tags.album_artists = {"Someone"};
  // Copied after the test has set the tags, so the comparison below covers the entire entry, its
  // filled bits included.
  const LibraryEntry full_before = full;

  const auto [filled, suffixed] = foldertag_apply(l.index);
  EXPECT_EQ(filled, 2u);
  EXPECT_EQ(l.at("/m/Art/2001 - Record/01 - One.wav"), full_before);
  const LibraryEntry& two = l.at("/m/Art/2001 - Record/02 - Two.wav");
  EXPECT_EQ(two.tags.album, "Kept");
  EXPECT_EQ(two.tags.title, "Two");
  EXPECT_EQ(two.tags.date, "2001");
  EXPECT_EQ(two.tags.artists, (library::TextList{"Art"}));
  // The bit tells a filled tag from the file's own. This album came from the file, so it must not
  // be marked, and the pass without rules below keeps it.
  EXPECT_FALSE(two.filled & library::kFilledAlbum);
  const LibraryEntry& three = l.at("/m/Art/2001 - Record/03 - Three.wav");
  EXPECT_TRUE(three.tags.artists.empty());  // the file's album artists stand for the artist
  EXPECT_EQ(three.tags.album_artists, (library::TextList{"Someone"}));

  // Without rules the next pass takes back everything it filled.
  foldertag_rules_set({});
  const auto [again, s2] = foldertag_apply(l.index);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(l.at("/m/Art/2001 - Record/02 - Two.wav").tags.title, "");
  EXPECT_EQ(l.at("/m/Art/2001 - Record/02 - Two.wav").tags.album, "Kept");
  EXPECT_EQ(l.at("/m/Art/2001 - Record/02 - Two.wav").filled, 0);
}

// Needs no rules: the suffix depends on tracks of one folder that share number and title but
// differ in format.
TEST_F(FolderTagPass, FormatSuffixOnlyWhereFormatsDiffer) {
  l.folder("/m");
  l.folder("/m/A");
  // Gives the same track number to all and by default the same title, so only the formats set
  // these tracks apart.
  auto numbered = [&](const std::string& path, uint32_t rate, uint16_t bits, const char* title = "Song") {
    LibraryEntry& e = l.track(path, rate, bits);
    e.tags.track_number = 3;
    e.tags.title = title;
  };
  numbered("/m/A/03 Song.flac", 44100, 16);
  numbered("/m/A/03 Song (copy).FLAC", 44100, 16, "song");  // titles compare without letter case
  // Two copies in the same format could not be told apart by a suffix, so none is given.
  EXPECT_EQ(foldertag_apply(l.index).second, 0u);
  numbered("/m/A/03 Song.dsf", 2822400, 1);
  l.track("/m/A/Intro.flac");  // track number 0: never a suffix
  l.track("/m/A/Intro.dsf", 2822400, 1);
  // The two FLAC files and the DSF one. The pass runs here on an index it has been through before
  // and has to notice the newcomer.
  EXPECT_EQ(foldertag_apply(l.index).second, 3u);
  // Bits, then the rate in kHz: 16 and 44100 / 1000.
  EXPECT_EQ(l.at("/m/A/03 Song.flac").title_suffix, " [FLAC 16/44.1]");
  EXPECT_EQ(l.at("/m/A/03 Song (copy).FLAC").title_suffix, " [FLAC 16/44.1]");
  // DSD is named by its multiple of the CD rate: 2822400 / 44100 = 64.
  EXPECT_EQ(l.at("/m/A/03 Song.dsf").title_suffix, " [DSF DSD64]");
  EXPECT_EQ(l.at("/m/A/Intro.flac").title_suffix, "");
}

// Sets a stored title against the one in the file name: the store is used first, and the folder
// rule fills only what is still open.
TEST_F(FolderTagPass, EnrichmentComesFirst) {
  {
    // Held just for this block, so the lock is free again when the pass runs.
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    FileTags t;
    t.title = "Stored title";
    t.genres = {"Jazz"};
    // The store is keyed by the path in lower case, while the track below is added with capitals.
    enrich_store().filled[u"/m/art/album/01 - song.wav"] = t;
  }
  foldertag_rules_set({{"/m", kLayoutArtistAlbum, false}});
  l.folder("/m");
  l.folder("/m/Art");
  l.folder("/m/Art/Album");
  l.track("/m/Art/Album/01 - Song.wav");
  foldertag_apply(l.index);
  const LibraryEntry& e = l.at("/m/Art/Album/01 - Song.wav");
  EXPECT_EQ(e.tags.title, "Stored title");
  EXPECT_EQ(e.tags.genres, (library::TextList{"Jazz"}));
  EXPECT_EQ(e.tags.album, "Album");
  // The bits do not tell the two sources apart: title and genres came from the store, the other
  // three from the folders and the file name.
  EXPECT_EQ(e.filled, library::kFilledTitle | library::kFilledGenres | library::kFilledAlbum |
                          library::kFilledArtists | library::kFilledTrackNumber);
  std::lock_guard<std::mutex> lock(enrich_store_lock);
  // The store outlives the test, so it is emptied for those that follow.
  enrich_store() = EnrichData();
}

TEST(FolderTagRules, HashAndLayouts) {
  foldertag_rules_set({});
  EXPECT_EQ(foldertag_rules_hash(), 0x14650FB0739D0383ull);
  foldertag_rules_set({{"/m/a", 1, false}});
  const uint64_t one = foldertag_rules_hash();
  // What the hash covers: the folder's characters, then the layout as four bytes with the lowest
  // first, so 1 becomes 1, 0, 0, 0.
  const unsigned char bytes[] = {'/', 'm', '/', 'a', 1, 0, 0, 0};
  EXPECT_EQ(one, library::fnv1a_bytes(bytes, sizeof bytes, library::kFnvBasis));
  foldertag_rules_set({{"/m/a", 1, true}});
  EXPECT_EQ(foldertag_rules_hash(), one);  // the write flag does not count
  foldertag_rules_set({{"/m/A", 1, false}});
  // The folder is hashed as written, so a change of letter case alone gives another hash although
  // it matches the same tracks.
  EXPECT_NE(foldertag_rules_hash(), one);
  foldertag_rules_set({});
  // Starts at a value that is no layout, so the check shows that the parse wrote to it.
  int n = -1;
  EXPECT_TRUE(foldertag_layout_parse("file-name", n));
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(foldertag_layout_parse("File-name", n));
  // A number that is no known layout falls back to this name.
  EXPECT_STREQ(foldertag_layout_name(7), "artist-album");
  EXPECT_STREQ(foldertag_layout_name(1), "artist-album-year");
}

}  // namespace
}  // namespace enrich

namespace enrich {
namespace {

// The hand matcher of the quality words against the expression it stands
// for, on short random texts (where the regex engine's backtracking is cheap).
TEST(FolderTagNames, QualityWordsAgreeWithTheExpression) {
  // The outer group repeats, so several words in a row such as "FLAC 24-96" match. A run of digits
  // can be divided in very many ways, which is what makes the regex engine slow on long texts.
  const std::wregex re(
      LR"(^((hd ?tracks|hi-?res|\d{2}[-_/ ]?\d{2,3}|\d{2} ?bits?|\d{2,3} ?khz|flac|wav|dsd\d*|sacd|remaster(ed)?)[ ,+]*)+$)",
      std::regex_constants::ECMAScript | std::regex_constants::icase);
  // Mostly characters of the words themselves, so that random texts come close to a match and miss
  // it narrowly.
  const std::u16string alphabet = u"0123456789HhDdtracksi-ebKzflwvmd/_ ,+RE";
  const std::vector<std::u16string> words = {u"hd tracks", u"HDtracks", u"hi-res", u"24-96", u"24/192", u"2496",
                                             u"24 bits", u"24bit", u"96kHz", u"192 khz", u"FLAC", u"wav",
                                             u"dsd", u"DSD128", u"sacd", u"remastered", u"remaster", u" ", u",",
                                             u"+", u"x", u"1", u"-"};
  // A fixed seed gives the same texts in each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  size_t agreed = 0, matched = 0;
  for (int n = 0; n < 30000; ++n) {
    std::u16string t;
    const size_t len = 1 + next() % 5;
    for (size_t i = 0; i < len; ++i) {
      if (next() % 2) t += words[next() % words.size()];
      else t += alphabet[next() % alphabet.size()];
    }
    // Keeps the engine's backtracking cheap; the cut may fall inside a word, which is one more
    // near miss.
    if (t.size() > 24) t.resize(24);
    const std::wstring w(t.begin(), t.end());
    const bool want = std::regex_match(w, re);
    ASSERT_EQ(foldertag_is_quality_words(t), want) << library::utf8_from_wide(t);
    ++agreed;
    matched += want;
  }
  EXPECT_GT(matched, 1000u);  // the table reaches both answers often
  // Where the expression would backtrack for ever: a long run of digits.
  std::u16string digits(1000, u'2');
  // 1000 digits in all, which divide evenly into groups of four, so the whole text is quality
  // words.
  EXPECT_TRUE(foldertag_is_quality_words(digits.substr(0, 999) + u"4"));
  // One letter at the end spoils each of the possible divisions; the hand matcher has to say no
  // without trying them all.
  EXPECT_FALSE(foldertag_is_quality_words(digits + u"x"));
  EXPECT_EQ(foldertag_strip_quality(u"Album (" + digits + u"x)"), u"Album (" + digits + u"x)");
}

}  // namespace
}  // namespace enrich

namespace enrich {
namespace {

// Every expression as the parser matches it (hand matchers, quick checks
// first) against the regex engine alone, captures included.
TEST(FolderTagNames, MatchersAgreeWithTheRegexEngine) {
  // Pieces that the names' patterns turn on: digits of several lengths, separators, brackets and
  // format words. The line break and the accented letter are there because regex classes treat
  // such characters specially.
  const std::vector<std::u16string> bits = {u"0", u"1", u"2", u"9", u"19", u"20", u"1999", u"2024", u"24", u"96",
                                            u"-", u" - ", u"_", u".", u" ", u")", u"(", u"[", u"]", u"/", u",",
                                            u"\n", u"a", u"A", u"x", u"flac", u"WAV", u"dsd", u"khz", u"bit", u"s",
                                            u"cd", u"hi-res", u"mp3", u"k", u"\u00e9", u"Song"};
  uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int n = 0; n < 40000; ++n) {
    std::u16string t;
    // Zero to six pieces, so the empty text is tried as well.
    const size_t len = next() % 7;
    for (size_t i = 0; i < len; ++i) t += bits[next() % bits.size()];
    for (int e = 0; e <= 7; ++e) {
      std::vector<std::u16string> a, b;
      // The last argument picks the way: false for the matchers the parser uses, true for the
      // regex engine alone.
      const bool fast = foldertag_names_match(e, t, &a, false);
      const bool slow = foldertag_names_match(e, t, &b, true);
      ASSERT_EQ(fast, slow) << "matcher " << e << " on [" << library::utf8_from_wide(t) << "]";
      if (!fast) continue;
      ASSERT_EQ(a.size(), b.size()) << e;
      // Group 0 is the whole match, so the comparison starts with the first capture.
      for (size_t g = 1; g < a.size(); ++g)
        ASSERT_EQ(a[g], b[g]) << "matcher " << e << " group " << g << " on [" << library::utf8_from_wide(t)
                              << "]";
    }
  }
}

}  // namespace
}  // namespace enrich
