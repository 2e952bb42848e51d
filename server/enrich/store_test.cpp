// enrich.dat: field escapes, round trips, old files, damaged lines; the
// filled-in tags laid over an index.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "common/log.h"
#include "server/enrich/store.h"
#include "server/library/ids.h"
#include "server/library/text.h"

namespace fs = std::filesystem;

namespace enrich {
namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class EnrichFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("enrich_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    reset();
  }
  void TearDown() override {
    reset();
    fs::remove_all(dir_);
  }
  static void reset() {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    enrich_store() = EnrichData();
  }
  static EnrichData copy() {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    return enrich_store();
  }
  fs::path dir_;
};

const std::string kAwkward = std::string("tab\there, lf\nthere, cr\rthere, back\\slash, end\\");

FileTags awkward_tags() {
  FileTags t;
  t.title = kAwkward;
  t.album = "Album \\t not a tab";
  t.date = "1999";
  t.artists = {"One", "Two\tTabbed"};
  t.album_artists = {"Line\nBreak"};
  t.genres = {"Jazz"};
  t.composers = {"C\\"};
  t.track = 4294967295u;
  t.disc = 2;
  return t;
}

TEST(EnrichEscape, FieldsAndLists) {
  for (const std::string& s : {std::string(), kAwkward, std::string("\\\\t"), std::string("\x1F\x1F"),
                               std::string("plain"), std::string("\xC3\xA9\x00z", 4)})
    EXPECT_EQ(enrich_unescape(enrich_escape(s)), s);
  EXPECT_EQ(enrich_escape("a\tb\nc\rd\\e"), "a\\tb\\nc\\rd\\\\e");
  EXPECT_EQ(enrich_unescape("\\q\\"), "q\\");  // an unknown escape gives the character; a final backslash stays
  EXPECT_EQ(enrich_split("").size(), 0u);
  EXPECT_EQ(enrich_split("A\t\tB\t").size(), 4u);
  EXPECT_EQ(text_list_join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(text_list_join({}, ", "), "");
}

TEST(EnrichText, RoundTripKeepsEveryField) {
  EnrichData d;
  d.generation = 17;
  EnrichAlbum& a = d.albums["album\tkey\\1"];
  a.state = kStatePreview;
  a.note = kAwkward;
  a.chosen = "0b3e8d1f-0000-4000-8000-000000000001";
  a.lengths_ok = true;
  a.genre_hint_rejected = true;
  a.candidates.push_back({"id1", "T\n", "A\r", "1999-05", "GB", "Label\\", "name", -3, "0123"});
  a.candidates.push_back({"id2", "", "", "", "", "", "CD track layout", 12, ""});
  a.previews[u"/m/a/\u00e9t\u00e9.wav"] = awkward_tags();
  d.albums["other"].state = kStateDiscarded;
  d.filled[u"/m/x\ty.wav"] = awkward_tags();
  d.filled[u"/m/z.wav"] = FileTags();

  const std::string text = enrich_dat_text(d);
  EnrichData back;
  EXPECT_EQ(enrich_dat_parse(text, back), kEnrichRevision);
  EXPECT_EQ(back.generation, d.generation);
  EXPECT_EQ(back.albums, d.albums);
  EXPECT_EQ(back.filled, d.filled);
  EXPECT_EQ(enrich_dat_text(back), text);
  // One record a line whatever the fields hold.
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 3u + 2 + 2 + 1 + 2);
}

TEST(EnrichText, RunningJobsAreSavedAsNone) {
  EnrichData d;
  d.albums["q"].state = kStateQueued;
  d.albums["b"].state = kStateBusy;
  d.albums["w"].state = kStateWritten;
  EnrichData back;
  enrich_dat_parse(enrich_dat_text(d), back);
  EXPECT_EQ(back.albums["q"].state, kStateNone);
  EXPECT_EQ(back.albums["b"].state, kStateNone);
  EXPECT_EQ(back.albums["w"].state, kStateWritten);
  EXPECT_STREQ(enrich_state_name(back.albums["b"].state), "none");
  EXPECT_STREQ(enrich_state_name(8), "written");
  EXPECT_STREQ(enrich_state_name(-1), "none");
  EXPECT_STREQ(enrich_state_name(10), "none");
}

TEST(EnrichText, DamagedAndShortLines) {
  const std::string text =
      "R\t3\r\n"
      "C\tk\tid\tt\ta\ty\tc\tl\t5\tname\n"            // ten fields: no barcode
      "T\t/m/short.wav\tt\ta\td\tar\taa\tg\tc\t1\n"   // ten fields: ignored
      "T\t/M/Long.WAV\tt\ta\td\tar\taa\tg\tc\tx9\t99999999999\n"
      "A\tk\tbusy\tnote\n"                            // too short
      "A\tk\tnot-a-number\tn\tr\t1\tyes\t0\n"
      "Q\twhat\n"
      "\n"
      "V\t-5\n"
      "P\tk\t/m/p.wav\tt\ta\td\tar\taa\tg\tc\t3\t1\n";
  EnrichData d;
  EXPECT_EQ(enrich_dat_parse(text, d), 3);
  EXPECT_EQ(d.generation, 0u);
  ASSERT_EQ(d.albums.count("k"), 1u);
  const EnrichAlbum& a = d.albums["k"];
  ASSERT_EQ(a.candidates.size(), 1u);
  EXPECT_EQ(a.candidates[0].tracks, 5);
  EXPECT_EQ(a.candidates[0].barcode, "");
  EXPECT_EQ(a.state, 0);
  EXPECT_TRUE(a.lengths_ok);
  EXPECT_FALSE(a.cover_hint_rejected);  // only "1" is true
  ASSERT_EQ(a.previews.count(u"/m/p.wav"), 1u);
  EXPECT_EQ(a.previews.at(u"/m/p.wav").track, 3u);
  EXPECT_EQ(d.filled.size(), 1u);
  ASSERT_EQ(d.filled.count(u"/m/long.wav"), 1u);  // keys are lower-cased
  EXPECT_EQ(d.filled[u"/m/long.wav"].track, 0u);
  EXPECT_EQ(d.filled[u"/m/long.wav"].disc, 0u);
  // Album records need the revision line before them.
  EnrichData old;
  enrich_dat_parse("A\tk\t3\tn\tr\t1\t1\t1\nR\t3\n", old);
  EXPECT_TRUE(old.albums.empty());
}

TEST_F(EnrichFile, OldFileIsConvertedOnce) {
  const fs::path file = dir_ / "enrich.dat";
  write_file(file,
             "# Orvik Sorvane Media Server - filled-in tags (do not edit)\n"
             "V\t4\n"
             "A\tignored\t3\tn\t\t0\t0\t0\n"
             "T\t/m/a.wav\tTitle\t\t\t\t\t(unknown)\x1FJazz\t\t1\t0\n"
             "T\t/m/b.wav\tB\t\t\t\t\tRock\t\t2\t0\n");
  enrich_load(dir_.string());
  EnrichData d = copy();
  EXPECT_EQ(d.generation, 5u);
  EXPECT_TRUE(d.albums.empty());
  EXPECT_TRUE(d.filled[u"/m/a.wav"].genres.empty());
  EXPECT_EQ(d.filled[u"/m/b.wav"].genres, (std::vector<std::string>{"Rock"}));
  const std::string rewritten = read_file(file);
  EXPECT_NE(rewritten.find("\nR\t3\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "enrich.dat.tmp"));
  reset();
  enrich_load(dir_.string());
  EXPECT_EQ(copy().generation, 5u);  // a second start converts nothing
  EXPECT_EQ(read_file(file), rewritten);
}

TEST_F(EnrichFile, SaveReplacesWholeAndAFailureKeepsTheOldFile) {
  enrich_load(dir_.string());  // no file yet: empty store, no file made
  EXPECT_FALSE(fs::exists(dir_ / "enrich.dat"));
  enrich_set_state("album", kStateUsed, "kept");
  const std::string first = read_file(dir_ / "enrich.dat");
  EXPECT_NE(first.find("A\talbum\t7\tkept"), std::string::npos);
  fs::permissions(dir_ / "enrich.dat", fs::perms(0640));

  // A folder that cannot take the temporary file: the old file stays as it was.
  if (::geteuid() != 0) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    enrich_set_state("album", kStateDiscarded, "dropped");
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(read_file(dir_ / "enrich.dat"), first);
    EXPECT_EQ(copy().albums["album"].state, kStateDiscarded);  // memory keeps the change
  }
  // The temporary name taken by a folder: the write fails, nothing is lost.
  fs::create_directories(dir_ / "enrich.dat.tmp" / "x");
  enrich_set_state("album", kStateFailed, "f");
  EXPECT_EQ(read_file(dir_ / "enrich.dat"), first);
  fs::remove_all(dir_ / "enrich.dat.tmp");
  enrich_set_state("album", kStateFailed, "f");
  EXPECT_NE(read_file(dir_ / "enrich.dat").find("A\talbum\t6\tf"), std::string::npos);
  EXPECT_EQ(fs::status(dir_ / "enrich.dat").permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(EnrichFile, AnUnreadableFileIsPutAsideNotOverwritten) {
  // A folder in the file's place cannot be read: it is moved aside whole.
  fs::create_directories(dir_ / "enrich.dat" / "inside");
  enrich_load(dir_.string());
  EXPECT_TRUE(fs::exists(dir_ / "enrich.dat.unreadable" / "inside"));
  enrich_set_state("k", kStateUsed, "n");
  EXPECT_NE(read_file(dir_ / "enrich.dat").find("A\tk\t7\tn"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "enrich.dat.unreadable" / "inside"));
}

std::mutex g_log_mutex;
std::vector<std::string> g_warnings;  // guarded by g_log_mutex

void capture(int level, const std::string& channel, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (level == LOG_WARN) g_warnings.push_back(channel + ": " + message);
}

// A file that is not enrich.dat's text, or lines that cannot be read, are
// said in a WARN line and kept beside it: the next save writes over neither.
TEST_F(EnrichFile, WhatCannotBeReadIsSaidAndKept) {
  const std::string header = "# Orvik Sorvane Media Server - filled-in tags (do not edit)\n";
  std::string random(1 << 20, '\0');
  std::mt19937 bits(30);
  for (char& c : random) c = static_cast<char>(bits());
  const std::string good_t = "T\t/m/a.wav\tTitle\t\t\t\t\t\t\t1\t0\n";
  const fs::path file = dir_ / "enrich.dat", aside = dir_ / "enrich.dat.unreadable";
  const std::string warn_whole = "enrich: could not read " + file.string() + " - kept as " + aside.string();
  struct Case {
    const char* what;
    std::string text;
    std::string warning;  // empty: none
    bool moved;           // the whole file put aside (else, with a warning, copied)
    size_t filled;
  } cases[] = {
      {"1 MiB of random bytes", random, warn_whole, true, 0},
      {"another program's file", "[UPnP]\nfriendlyName=x\nT\t/m/a.wav\n", warn_whole, true, 0},
      {"some lines unreadable", header + "V\t3\nR\t3\n" + good_t + "Z\tnot a kind\nT\ttoo\tfew\n",
       "enrich: 2 line(s) of " + file.string() + " could not be read and are left out - the file as it was is kept as " +
           aside.string(),
       false, 1},
      {"an old file's album records", header + "V\t1\nA\tkey\t3\tn\t\t0\t0\t0\n" + good_t, "", false, 1},
      {"an empty file", "", "", false, 0},
      {"a whole file", header + "V\t3\nR\t3\n" + good_t, "", false, 1},
  };
  log_set_sink(capture);
  log_configure(false, true);
  for (const Case& c : cases) {
    fs::remove(aside);
    write_file(file, c.text);
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_warnings.clear();
    }
    reset();
    enrich_load(dir_.string());
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      EXPECT_EQ(g_warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
          << c.what;
    }
    EXPECT_EQ(copy().filled.size(), c.filled) << c.what;
    EXPECT_EQ(fs::exists(aside), !c.warning.empty()) << c.what;
    if (!c.warning.empty()) {
      EXPECT_EQ(read_file(aside), c.text) << c.what;
    }
    EXPECT_EQ(fs::exists(file), !c.moved) << c.what;
    // The next save leaves what was put aside alone.
    enrich_set_state("k", kStateUsed, "n");
    if (!c.warning.empty()) {
      EXPECT_EQ(read_file(aside), c.text) << c.what;
    }
    EXPECT_EQ(read_file(file).rfind(header, 0), 0u) << c.what;
  }
  log_configure(false, false);
  log_set_sink(nullptr);
}

TEST(EnrichApply, FillsOnlyEmptyFieldsAndMarksThem) {
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    FileTags t = awkward_tags();
    t.title = "Stored";
    enrich_store().filled[u"/m/\u00e9/song.wav"] = t;
  }
  library::Index index;
  library::LibraryEntry e;
  e.path = u"/M/\u00c9/Song.wav";
  e.id = library::library_path_id(e.path.str());
  e.tags.title = "Own";
  e.tags.disc_number = 7;
  index.entries[e.id] = e;
  library::LibraryEntry folder;
  folder.is_folder = true;
  folder.path = u"/m/\u00e9";
  folder.id = 99;
  index.entries[99] = folder;
  enrich_apply_to_library(index);
  const library::LibraryEntry& got = index.entries[e.id];
  EXPECT_EQ(got.tags.title, "Own");
  EXPECT_EQ(got.tags.disc_number, 7u);
  EXPECT_EQ(got.tags.album, "Album \\t not a tab");
  EXPECT_EQ(got.filled, library::kFilledAlbum | library::kFilledDate | library::kFilledArtists |
                            library::kFilledAlbumArtists | library::kFilledGenres | library::kFilledComposers |
                            library::kFilledTrackNumber);
  EXPECT_FALSE(track_is_untagged(got));  // its own title
  library::LibraryEntry bare = got;
  bare.tags.title.clear();
  EXPECT_TRUE(track_is_untagged(bare));  // everything else is filled in
  EXPECT_EQ(index.entries[99].filled, 0);
  std::lock_guard<std::mutex> lock(enrich_store_lock);
  enrich_store() = EnrichData();
}

TEST(EnrichGenres, Placeholders) {
  for (const char* g : {"", " ", "(unknown)", "Unknown", "OTHER", "- other -", "[ ]"})
    EXPECT_TRUE(genre_is_placeholder(g)) << g;
  for (const char* g : {"Jazz", "Other music", "\xd0\xa0\xd0\xbe\xd0\xba", "80s"}) EXPECT_FALSE(genre_is_placeholder(g)) << g;
}

}  // namespace
}  // namespace enrich
