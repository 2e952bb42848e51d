/*
 * Checks the buffer search against a plain walk that looks into the entries' texts with
 * lower_contains. Both sides get the same entries and the same folded UTF-16 needles; the buffer
 * side converts the needles to UTF-8 itself. One test uses a small library with answers written by
 * hand, the other random libraries where the walk is the only reference.
 */
#include "server/library/track_texts.h"

#include <gtest/gtest.h>

#include <random>

#include "server/library/entry.h"
#include "server/library/text.h"

namespace library {
namespace {

struct Track {
  std::string title, name, suffix, album;
  TextList artists, album_artists, genres, composers;
};

LibraryEntry entry_of(const Track& t) {
  LibraryEntry e;
  e.tags.title = t.title;
  e.name = t.name;
  e.title_suffix = t.suffix;
  e.tags.album = t.album;
  e.tags.artists = t.artists;
  e.tags.album_artists = t.album_artists;
  e.tags.genres = t.genres;
  e.tags.composers = t.composers;
  return e;
}

// What a search finds when it looks at every text of every track itself.
std::vector<uint32_t> find_by_walking(const std::vector<LibraryEntry>& entries,
                                      const std::vector<std::u16string>& needles) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const LibraryEntry& e = entries[i];
    // The build puts the title together itself, so taking it from track_title_text here also
    // checks that the two agree.
    std::vector<std::string> texts{track_title_text(e), e.tags.album};
    for (const TextList* list : {&e.tags.artists, &e.tags.album_artists, &e.tags.genres, &e.tags.composers})
      texts.insert(texts.end(), list->begin(), list->end());
    bool found = false;
    for (const std::string& text : texts)
      for (const std::u16string& needle : needles) found = found || (!text.empty() && lower_contains(text, needle));
    if (found) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

std::vector<uint32_t> find_in_texts(const std::vector<LibraryEntry>& entries,
                                    const std::vector<std::u16string>& needles) {
  std::vector<const LibraryEntry*> tracks;
  for (const LibraryEntry& e : entries) tracks.push_back(&e);
  const TrackTexts texts = track_texts_build(tracks);
  EXPECT_TRUE(texts.built);
  EXPECT_EQ(texts.track_count(), entries.size());
  std::vector<std::string> utf8;
  for (const std::u16string& n : needles) utf8.push_back(utf8_from_wide(n));
  return track_texts_find(texts, utf8);
}

std::u16string needle(std::string_view text) { return lower_copy(utf8_to_wide(text)); }

TEST(TrackTexts, FindsWhatAWalkOverEveryTextFinds) {
  const std::vector<Track> library = {
      /*0*/ {"Azul", "01 azul", "", "Kind of Blue", {"Miles Davis"}, {}, {"Jazz"}, {}},
      /*1*/ {"So What", "02", "", "Kind of Blue", {"Miles Davis"}, {}, {"Jazz"}, {}},
      /*2*/ {"", "03 Untitled.flac", "", "Kind of Blue", {"Miles Davis", "Bill Evans"}, {}, {"Jazz"}, {}},
      /*3*/ {"Song", "04", " [FLAC 24/96]", "Kind of Blue", {"Miles Davis"}, {}, {"Jazz"}, {}},
      /*4*/ {"Titanium", "t", "", "BJÖRK Live", {"Björk"}, {"ΣΟΦΊΑ"}, {"Électro"}, {"Sjón"}},
      /*5*/ {"Bad \xFF\xC3 bytes", "t", "", "", {}, {}, {}, {}},
      /*6*/ {"İstanbul", "t", "", "Kind of Blue", {"Miles Davis"}, {}, {"Jazz"}, {}},
      /*7*/ {"Ab", "t", "", "Xa", {"bY"}, {}, {}, {}},
      /*8*/ {"\xF0\x9F\x8E\xB5 Note", "t", "", "Kind of Blue", {"Miles Davis"}, {}, {"Jazz"}, {}},
      /*9*/ {"", "", "", "", {}, {}, {}, {}},
  };
  // Tracks 0, 1, 3, 6 and 8 share one stored set although they do not all stand together; track 2
  // has a second artist and so a set of its own. Track 9 has no text at all and must not be found.
  std::vector<LibraryEntry> entries;
  for (const Track& t : library) entries.push_back(entry_of(t));
  // The length of 6 keeps the NUL and the "ne" after it; from the literal alone the string would
  // end at "Sor".
  entries[7].tags.composers = {std::string("Sor\0ne", 6)};
  // Track 7 has "Xa" and "bY" next to each other in its set. The separator between them is why
  // "xab" finds nothing, while "ab" is found in the title.
  struct Case {
    std::vector<std::u16string> needles;
    std::vector<uint32_t> found;
  } cases[] = {
      {{needle("BLUE")}, {0, 1, 2, 3, 6, 8}},
      {{needle("untitled")}, {2}},                // the file name stands for a missing title
      {{needle("24/96")}, {3}},                   // the suffix is part of the title
      {{needle("bill")}, {2}},                    // an album's tracks with another artist
      {{needle("björk")}, {4}},
      {{needle("ΣΟΦΊΑ")}, {4}},
      {{needle("ÉLECTRO"), needle("sjó")}, {4}},  // either needle
      {{needle("ISTANBUL")}, {6}},                // İ lower-cases to plain i
      {{u"\uFFFD"}, {5}},                         // malformed bytes read as U+FFFD
      {{needle("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes")}, {5}},
      {{needle("ab")}, {7}},                      // the title; never across "Xa" and "bY"
      {{needle("ay")}, {}},
      {{needle("xab")}, {}},
      {{std::u16string(u"r\0n", 3)}, {7}},        // a NUL inside a text is a unit like others
      {{needle("\xF0\x9F\x8E\xB5")}, {8}},        // a unit pair
      {{needle("zzz")}, {}},
  };
  // Checking the walk against the same list shows that the reference used by the random test gives
  // the expected answers here.
  for (const Case& c : cases) {
    EXPECT_EQ(find_in_texts(entries, c.needles), c.found) << utf8_from_wide(c.needles[0]);
    EXPECT_EQ(find_by_walking(entries, c.needles), c.found) << utf8_from_wide(c.needles[0]);
  }
}

TEST(TrackTexts, SameAsAWalkOnRandomLibraries) {
  // Few letters, so that needles are found often, in several cases and scripts,
  // with malformed bytes and runs of tracks that share their album's texts.
  const std::vector<std::string> pieces = {"a", "B", "ab", "Ä", "ä", "Σ", "σ", "ς", "İ", "i",
                                           "\xFF", "\xC3", " ", "\xF0\x9F\x8E\xB5", "K", "\xE2\x84\xAA"};
  // A fixed seed gives the same libraries on each run, so the round named in a failure comes up
  // again.
  std::mt19937 rng(24);
  auto text = [&](size_t max_pieces) {
    std::string s;
    // From none to max_pieces pieces, so empty texts occur, and a lone lead byte may be followed
    // by any other piece.
    for (size_t n = rng() % (max_pieces + 1); n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  auto list = [&] {
    TextList l;
    for (size_t n = rng() % 3; n > 0; --n) l.push_back(text(3));
    return l;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<LibraryEntry> entries;
    Track shared;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 30); i < n; ++i) {
      // About one track in four starts a new album and the others keep its texts; the first has to
      // start one.
      if (i == 0 || rng() % 4 == 0) shared = {"", "", "", text(4), list(), list(), list(), list()};
      Track t = shared;
      // The title can come out empty, and then the name takes its place on both sides.
      t.title = text(5);
      t.name = text(2);
      if (rng() % 5 == 0) t.suffix = text(2);
      entries.push_back(entry_of(t));
    }
    std::vector<std::u16string> needles;
    for (size_t n = 1 + rng() % 2; n > 0; --n) {
      std::u16string nd = needle(text(2));
      // Needles must not be empty, so empty ones are dropped, and a round left with none is
      // skipped.
      if (!nd.empty()) needles.push_back(nd);
    }
    if (needles.empty()) continue;
    ASSERT_EQ(find_in_texts(entries, needles), find_by_walking(entries, needles))
        << "round " << round << " needle " << utf8_from_wide(needles[0]);
  }
}

}  // namespace
}  // namespace library
