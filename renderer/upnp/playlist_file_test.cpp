// "Playlist.xml": the written text, reading it back (tolerant of hand edits),
// damaged files set aside, and the saver's delay, replacement and stop save.

#include "renderer/upnp/playlist_file.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "renderer/upnp/front_test_support.h"
#include "renderer/upnp/playlist_test_support.h"

namespace {

namespace fs = std::filesystem;
using openhome_test::OpenHomeTest;
using upnp_test::LogCapture;

// The comma expression turns the call into an initialiser, so registration runs during static
// initialisation, before any test starts.
const bool kEnvironment = (upnp_test::register_environment(), true);

// Binary mode keeps the bytes exactly as written, so the text can be compared with xml() or a
// test's input. A file that cannot be opened reads as an empty string, so tests that care check
// that it exists as well.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own folder and playlist path. Loading goes through a real file, so the size
// limit, the renaming to ".damaged" and the later save are exercised along with the scanner.
class PlaylistFile : public OpenHomeTest {
 protected:
  void SetUp() override {
    OpenHomeTest::SetUp();
    // Must come before playlist_file_set_path: with the new path in place, the waiting save would
    // write Playlist.xml into this test's folder, and checks that no file exists yet would fail.
    playlist_save_now();  // drops a save another test left waiting (no path yet)
    path_ = dir_.path() + "/Playlist.xml";
    playlist_file_set_path(path_);
  }
  void TearDown() override {
    // The delay lives in the one Saver that lasts for the whole process, so a 100 or 60000 ms
    // setting would otherwise carry over into the next test.
    playlist_saver_delay_set(2000);
    OpenHomeTest::TearDown();
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // loader opens it. Earlier content is replaced.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // Returns a copy taken while the mutex is still held, so a test can inspect it without the lock.
  // The shared record is replaced too, which is why xml() afterwards describes the loaded
  // playlist.
  OpenHomePlaylist load(const std::string& text) {
    write(text);
    std::lock_guard<std::mutex> lock(playlist_mutex());
    playlist_load();
    return playlist_record();
  }
  std::string xml() {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    return playlist_xml();
  }
  // Waits until the saver has written n files in all.
  bool wait_saves(uint64_t n, int timeout_ms = 5000) {
    // n counts writes since the process started, not since the test began, so callers take
    // playlist_saves_done() first and wait for that value plus one. The timeout adds up the
    // nominal 5 ms sleeps, so the real wait can be somewhat longer.
    for (int waited = 0; playlist_saves_done() < n && waited < timeout_ms; waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return playlist_saves_done() >= n;
  }
  // Needed where a test waits for a delayed write. playlist_save_now works without it, because it
  // writes on the calling thread.
  void start_saver() { openhome_start(cfg_, "127.0.0.1", path_); }

  front_test::TempDir dir_;
  std::string path_;
};

TEST_F(PlaylistFile, WrittenTextAndReadBack) {
  {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    OpenHomePlaylist& p = playlist_record();
    // The first entry has characters to escape in both fields, the second has empty metadata.
    // nextId 10 is above the largest id, 9; a lower value would be raised by the loader and the
    // final text comparison would fail.
    p.entries = {{4, "http://h/a?x=1&y=2", "<DIDL-Lite>&lt;</DIDL-Lite>"}, {9, "http://h/b", ""}};
    p.nextId = 10;
    p.currentId = 9;
    p.repeat = true;
  }
  const std::string text = xml();
  // Compares the whole text, so any change of format shows here. The "&lt;" inside the metadata
  // becomes "&amp;lt;" while its real tags become "&lt;...&gt;"; a single unescape on loading
  // restores both.
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<Playlist nextId=\"10\" current=\"9\" repeat=\"1\" shuffle=\"0\">\n"
            "<Entry><Id>4</Id><Uri>http://h/a?x=1&amp;y=2</Uri><Metadata>&lt;DIDL-Lite&gt;&amp;lt;&lt;/DIDL-Lite&gt;"
            "</Metadata></Entry>\n"
            "<Entry><Id>9</Id><Uri>http://h/b</Uri><Metadata></Metadata></Entry>\n"
            "</Playlist>\n");
  EXPECT_EQ(front_test::xml_problem(text), "");

  // Empties the record so that the values checked below can only have come from the file.
  playlist_reset();
  OpenHomePlaylist p = load(text);
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].id, 4u);
  EXPECT_EQ(p.entries[0].uri, "http://h/a?x=1&y=2");
  EXPECT_EQ(p.entries[0].metadata, "<DIDL-Lite>&lt;</DIDL-Lite>");
  EXPECT_EQ(p.entries[1].id, 9u);
  EXPECT_EQ(p.nextId, 10u);
  EXPECT_EQ(p.currentId, 9u);
  EXPECT_TRUE(p.repeat);
  EXPECT_FALSE(p.shuffle);
  // Run-time fields start afresh.
  EXPECT_FALSE(p.isSource);
  // The loader appends entries without touching the token, so it keeps the value of a fresh
  // record. Likewise the stored current id 9 does not make the playlist the source.
  EXPECT_EQ(p.idArrayToken, 1u);
  EXPECT_EQ(p.trackCount, 0u);
  EXPECT_EQ(xml(), text);
  EXPECT_FALSE(fs::exists(path_ + ".damaged"));
}

TEST_F(PlaylistFile, ControlPointTextCannotBreakTheFile) {
  // Metadata naming the file's own markers, entities and numeric references:
  // escaped once on the way out, back unchanged on the way in.
  const std::string nasty = "</Metadata></Entry></Playlist><Entry><Id>5</Id><Uri>x</Uri> &amp; &#60; \"q\" 'a'";
  {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    // The loader finds the end of an entry by plain text search, so a raw "</Entry>" in a value
    // would cut the block short. Escaping "<" prevents that, and "&#60;" must come back as those
    // five characters rather than as "<".
    playlist_record().entries = {{1, "http://h/</Uri>&", nasty}, {2, "http://h/b", "line1\nline2"}};
    playlist_record().nextId = 3;
  }
  const std::string text = xml();
  EXPECT_EQ(front_test::xml_problem(text), "");
  playlist_reset();
  OpenHomePlaylist p = load(text);
  // Still two: the "<Entry><Id>5</Id>" inside the metadata has not turned into an entry of its
  // own.
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].uri, "http://h/</Uri>&");
  EXPECT_EQ(p.entries[0].metadata, nasty);
  EXPECT_EQ(p.entries[1].metadata, "line1\nline2");
  EXPECT_EQ(p.nextId, 3u);
  EXPECT_FALSE(fs::exists(path_ + ".damaged"));
}

TEST_F(PlaylistFile, TolerantReading) {
  struct Case {
    const char* name;
    std::string text;
    // Expected ids in file order. The loader appends without sorting, so 5 followed by 2 stays
    // that way.
    std::vector<uint32_t> ids;
    // The head's value, or one above the largest id kept if that is higher, and at least 1. A head
    // of 3 with id 7 gives 8; no head value with ids 5 and 2 gives 6; a head of 20 with id 6 stays
    // 20.
    uint32_t nextId;
    // A stored current id counts only if its entry was loaded: current 4 with only id 3 in the
    // list becomes 0.
    uint32_t currentId;
    bool repeat;
    bool shuffle;
  } cases[] = {
      {"an entry above nextId raises it",
       "<Playlist nextId=\"3\" current=\"7\" repeat=\"0\" shuffle=\"1\">\n<Entry><Id>7</Id><Uri>u</Uri></Entry>\n"
       "</Playlist>\n",
       {7}, 8, 7, false, true},
      {"no nextId and no entries", "<Playlist current=\"0\">\n</Playlist>\n", {}, 1, 0, false, false},
      {"no nextId: one above the largest id",
       "<Playlist>\n<Entry><Id>5</Id><Uri>a</Uri></Entry><Entry><Id>2</Id><Uri>b</Uri></Entry>\n</Playlist>\n",
       {5, 2}, 6, 0, false, false},
      {"no head at all", "<Entry><Id>3</Id><Uri>a</Uri></Entry></Playlist>", {3}, 4, 0, false, false},
      {"unusable entries are skipped",
       "<Playlist nextId=\"20\">\n<Entry><Uri>a</Uri></Entry><Entry><Id>0</Id><Uri>b</Uri></Entry>"
       "<Entry><Id>x</Id><Uri>c</Uri></Entry><Entry><Id>4</Id><Uri></Uri></Entry>"
       "<Entry><Id>6</Id><Uri>d</Uri><Metadata>m</Entry>\n</Playlist>\n",
       {6}, 20, 0, false, false},
      {"current not loaded reads 0",
       "<Playlist nextId=\"9\" current=\"4\" repeat=\"1\">\n<Entry><Id>3</Id><Uri>a</Uri></Entry>\n</Playlist>\n",
       {3}, 9, 0, true, false},
      {"repeat and shuffle only for exactly 1",
       "<Playlist nextId=\"2\" repeat=\"true\" shuffle=\"01\">\n</Playlist>\n", {}, 2, 0, false, false},
      {"a duplicate id is dropped",
       "<Playlist nextId=\"2\">\n<Entry><Id>1</Id><Uri>a</Uri></Entry><Entry><Id>1</Id><Uri>b</Uri></Entry>\n"
       "</Playlist>\n",
       {1}, 2, 0, false, false},
      {"an id at the 32-bit limit is dropped",
       "<Playlist nextId=\"3\">\n<Entry><Id>4294967295</Id><Uri>a</Uri></Entry><Entry><Id>2</Id><Uri>b</Uri>"
       "</Entry>\n</Playlist>\n",
       {2}, 3, 0, false, false},
      {"a nextId at the 32-bit limit is ignored",
       "<Playlist nextId=\"4294967295\">\n<Entry><Id>5</Id><Uri>a</Uri></Entry>\n</Playlist>\n", {5}, 6, 0, false,
       false},
  };
  for (const Case& c : cases) {
    // Each load starts from a fresh record, so nothing from one case can reach the next.
    OpenHomePlaylist p = load(c.text);
    std::vector<uint32_t> got;
    for (const PlaylistEntry& e : p.entries) got.push_back(e.id);
    EXPECT_EQ(got, c.ids) << c.name;
    EXPECT_EQ(p.nextId, c.nextId) << c.name;
    EXPECT_EQ(p.currentId, c.currentId) << c.name;
    EXPECT_EQ(p.repeat, c.repeat) << c.name;
    EXPECT_EQ(p.shuffle, c.shuffle) << c.name;
    // Skipped entries and odd head values are not damage. Only the closing tag decides here, and
    // every text above has it, even the one without a head.
    EXPECT_FALSE(fs::exists(path_ + ".damaged")) << c.name;
  }
  // text_between searches only the block up to "</Entry>", so the unclosed metadata cannot swallow
  // later text. It reads as empty and the entry is kept.
  OpenHomePlaylist p = load("<Playlist>\n<Entry><Id>6</Id><Uri>d</Uri><Metadata>m</Entry>\n</Playlist>\n");
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].metadata, "");  // no closing </Metadata>
}

TEST_F(PlaylistFile, LoadedIdsAreUniqueAndTheListBounded) {
  LogCapture log;
  std::string text = "<Playlist nextId=\"7\" current=\"3\">\n";
  auto entry = [](uint32_t id, const std::string& uri) {
    return "<Entry><Id>" + std::to_string(id) + "</Id><Uri>" + uri + "</Uri></Entry>\n";
  };
  // Of the two entries with id 3 the first wins. The id 4294967295 is dropped because nextId would
  // have to be one above it, which wraps to 0 in 32 bits.
  text += entry(4294967295u, "http://h/limit") + entry(3, "http://h/a") + entry(3, "http://h/dup");
  // Three URIs that uri_refusal turns down; the loader unescapes each one before asking. Their ids
  // are unique and below the limit, so they are counted as unplayable and under no other heading.
  text += entry(5, "http://h/x&#13;&#10;X-Injected: 1") + entry(6, "http://h/x%0d%0a") +
          entry(7, "http://h/" + std::string(2100, 'x'));
  // Adds 1005 entries, ids 10 to 1014. Id 3 already holds one of the 1000 places, so 999 of them
  // fit, up to id 1008, and the last six are dropped.
  for (uint32_t id = 10; id < 10 + kPlaylistTracksMax + 5; ++id) text += entry(id, "http://h/" + std::to_string(id));
  OpenHomePlaylist p = load(text + "</Playlist>\n");
  ASSERT_EQ(p.entries.size(), kPlaylistTracksMax);
  std::set<uint32_t> unique;
  for (const PlaylistEntry& e : p.entries) unique.insert(e.id);
  EXPECT_EQ(unique.size(), p.entries.size());
  EXPECT_EQ(p.entries[0].id, 3u);
  EXPECT_EQ(p.entries[0].uri, "http://h/a");
  EXPECT_EQ(p.entries.back().id, 10 + kPlaylistTracksMax - 2);
  // Only entries that are kept raise nextId: the last one kept is 1008, which gives 1009, although
  // the file names ids up to 1014.
  EXPECT_EQ(p.nextId, 10 + kPlaylistTracksMax - 1);
  EXPECT_EQ(p.currentId, 3u);
  const std::string t = log.text();
  EXPECT_NE(t.find("1 entry with an id already in the list dropped"), std::string::npos) << t;
  EXPECT_NE(t.find("1 entry with the id 4294967295 dropped"), std::string::npos) << t;
  EXPECT_NE(t.find("6 entries beyond 1000 dropped"), std::string::npos) << t;
  EXPECT_NE(t.find("3 entries with a URI that cannot be played as it stands dropped"), std::string::npos) << t;
  EXPECT_NE(t.find("WARN"), std::string::npos) << t;
  // New ids never meet loaded ones.
  act("DeleteId", {{"Value", "3"}});
  EXPECT_EQ(insert(0, "http://h/new"), 10 + kPlaylistTracksMax - 1);
}

TEST_F(PlaylistFile, NoFileIsAnEmptyPlaylistWithoutALogLine) {
  LogCapture log;
  {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    // A leftover value that must disappear: the loader resets the record before it looks for the
    // file, so even a missing file leaves nextId at 1.
    playlist_record().nextId = 50;
    playlist_load();
  }
  OpenHomePlaylist p = record();
  EXPECT_TRUE(p.entries.empty());
  EXPECT_EQ(p.nextId, 1u);
  EXPECT_EQ(log.text().find("openhome"), std::string::npos);
}

TEST_F(PlaylistFile, LoadLogsTheCount) {
  LogCapture log;
  load("<Playlist nextId=\"3\">\n<Entry><Id>1</Id><Uri>a</Uri></Entry><Entry><Id>2</Id><Uri>b</Uri></Entry>\n"
       "</Playlist>\n");
  EXPECT_NE(log.text().find("playlist loaded: 2 track(s) from " + path_), std::string::npos);
}

TEST_F(PlaylistFile, DamagedFilesAreSetAsideAndWhatCouldBeReadIsKept) {
  // The third entry opens but never reaches "</Entry>", so the scan stops there with two entries
  // kept. The missing "</Playlist>" then has the file set aside.
  const std::string truncated =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Playlist nextId=\"4\" current=\"2\" repeat=\"1\" shuffle=\"0\">\n"
      "<Entry><Id>1</Id><Uri>http://h/a</Uri><Metadata></Metadata></Entry>\n"
      "<Entry><Id>2</Id><Uri>http://h/b</Uri><Metadata></Metadata></Entry>\n"
      "<Entry><Id>3</Id><Uri>http://h/c</Ur";
  struct Case {
    const char* name;
    std::string text;
    size_t entries;
  } cases[] = {
      {"cut short", truncated, 2},
      {"zero-filled", std::string(4096, '\0'), 0},
      {"empty", "", 0},
      {"garbage", "\x89PNG\r\n\x1a\n not a playlist <Entry>", 0},
  };
  for (const Case& c : cases) {
    // Removes the previous case's copy, so the check below proves that this case made its own.
    fs::remove(path_ + ".damaged");
    LogCapture log;
    OpenHomePlaylist p = load(c.text);
    const std::string text = log.text();
    EXPECT_EQ(p.entries.size(), c.entries) << c.name;
    // set_aside renames rather than copies, which leaves the original path free for the next save.
    EXPECT_FALSE(fs::exists(path_)) << c.name;
    ASSERT_TRUE(fs::exists(path_ + ".damaged")) << c.name;
    EXPECT_EQ(read_file(path_ + ".damaged"), c.text) << c.name;
    EXPECT_NE(text.find("set aside as " + path_ + ".damaged"), std::string::npos) << c.name << ": " << text;
  }
  // What was read from the cut-short file is saved as a new file at once
  // when asked (the saver would do it after its delay).
  load(truncated);
  // True alone would not prove a write, since it is also the answer when nothing was waiting.
  // Reading the file back below does.
  EXPECT_TRUE(playlist_save_now());
  // The argument is read in full before load() writes the same text back to that path. This file
  // is complete, so the earlier ".damaged" copy stays as it was.
  OpenHomePlaylist p = load(read_file(path_));
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.currentId, 2u);
  EXPECT_TRUE(p.repeat);
  EXPECT_EQ(read_file(path_ + ".damaged"), truncated);
}

TEST_F(PlaylistFile, AnUnreadableFileIsSetAsideNotOverwritten) {
  fs::create_directory(path_);  // something that exists but cannot be read as a file
  LogCapture log;
  {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    // Called directly because load() would first try to write a file where the folder stands.
    playlist_load();
  }
  EXPECT_TRUE(record().entries.empty());
  EXPECT_TRUE(fs::is_directory(path_ + ".damaged"));
  EXPECT_NE(log.text().find("cannot be read; set aside"), std::string::npos);
}

TEST_F(PlaylistFile, SaveNowWritesAWaitingChangeAtOnce) {
  start_saver();
  playlist_saver_delay_set(60000);  // the saver would wait a minute
  EXPECT_TRUE(playlist_save_now());  // nothing waiting: nothing written
  EXPECT_FALSE(fs::exists(path_));
  const uint64_t before = playlist_saves_done();
  fill({"http://h/a", "http://h/b"});
  EXPECT_TRUE(playlist_save_now());
  // Waiting changes share one flag, so however many there are, one save covers them.
  EXPECT_EQ(playlist_saves_done(), before + 1);
  EXPECT_EQ(read_file(path_), xml());
  EXPECT_TRUE(playlist_save_now());  // already written
  EXPECT_EQ(playlist_saves_done(), before + 1);
  // Nothing but the file is left in the folder.
  size_t files = 0;
  // Counts every other name in the folder; a temporary file that was not moved into place would
  // show up here.
  for (const auto& e : fs::directory_iterator(dir_.path())) files += e.path().filename() == "Playlist.xml" ? 0 : 1;
  EXPECT_EQ(files, 0u);
}

TEST_F(PlaylistFile, ABurstOfChangesIsOneWriteAfterTheDelay) {
  start_saver();
  const uint32_t delay = 100;
  playlist_saver_delay_set(delay);
  const uint64_t before = playlist_saves_done();
  for (int i = 0; i < 10; ++i) insert(0, "http://h/t" + std::to_string(i));
  // Taken after the last insert has returned, so the saver's own clock started slightly earlier.
  // The 10 ms of slack in the comparison below allows for that.
  const auto last_change = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_saves(before + 1));
  const auto written = std::chrono::steady_clock::now();
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(written - last_change).count(), delay - 10);
  // Three further delays without a change show that the burst left no second write behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * delay));
  EXPECT_EQ(playlist_saves_done(), before + 1);
  EXPECT_EQ(read_file(path_), xml());

  // A change inside the window starts it again.
  insert(0, "http://h/x");
  // Half a delay, so the second insert falls inside the window. If it did not restart the window,
  // the write would come about 50 ms after that insert instead of the 90 ms or more required
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(delay / 2));
  insert(0, "http://h/y");
  const auto second_change = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_saves(before + 2));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - second_change)
                .count(),
            delay - 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * delay));
  EXPECT_EQ(playlist_saves_done(), before + 2);
  EXPECT_EQ(read_file(path_), xml());
}

// Changes that keep coming, each within the delay of the one before, still
// reach the file: at most ten seconds after the first of them, so that a
// kill loses no more than that.
TEST_F(PlaylistFile, ChangesThatKeepComingAreWrittenWithinTenSeconds) {
  start_saver();
  // With this delay the limit counted from firstChange is the earlier of the saver's two
  // deadlines. Later inserts restart the window but leave firstChange alone, so that limit does
  // not move.
  playlist_saver_delay_set(60000);  // the delay alone would never run out
  const uint64_t before = playlist_saves_done();
  const auto first = std::chrono::steady_clock::now();
  int inserted = 0;
  // The 40 second cap makes a saver that never writes fail the test instead of hanging it.
  while (playlist_saves_done() == before && std::chrono::steady_clock::now() - first < std::chrono::seconds(40)) {
    insert(0, "http://h/t" + std::to_string(inserted++));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto saved = std::chrono::steady_clock::now();
  ASSERT_GT(playlist_saves_done(), before) << "nothing written while " << inserted << " changes kept coming";
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(saved - first).count(), 9900);
  playlist_reset();
  const OpenHomePlaylist p = load(read_file(path_));
  EXPECT_GE(p.entries.size(), 1u);
  // An insert made after the saver had built its text is missing from this file, so the count may
  // be lower than the number inserted.
  EXPECT_LE(p.entries.size(), static_cast<size_t>(inserted));
}

// What an older build let into the file comes back as XML can carry it, and
// the file is written again without it.
TEST_F(PlaylistFile, CharactersXmlForbidsAreLeftOutWhenLoaded) {
  // The literal is split before "b" because a hex escape takes in every hex digit that follows:
  // "\x07b" would be the single character 0x7b.
  const std::string title = "a\x01\x02\x1b]0;evil\x07" "b\xff&#1;&#x1B;";
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Playlist nextId=\"3\" current=\"1\" repeat=\"0\" shuffle=\"0\">\n"
      "<Entry><Id>1</Id><Uri>http://h/a</Uri><Metadata>&lt;DIDL-Lite&gt;&lt;dc:title&gt;" + title +
      "&lt;/dc:title&gt;&lt;/DIDL-Lite&gt;</Metadata></Entry>\n"
      "<Entry><Id>2</Id><Uri>http://h/\xc3\xa9</Uri><Metadata>&lt;dc:title&gt;caf\xc3\xa9 \t\n&amp;#233;&lt;/dc:title&gt;"
      "</Metadata></Entry>\n</Playlist>\n";
  LogCapture log;
  OpenHomePlaylist p = load(text);
  ASSERT_EQ(p.entries.size(), 2u);
  // Control characters and references to them vanish, while the invalid byte 0xff becomes the
  // replacement character U+FFFD.
  EXPECT_EQ(p.entries[0].metadata, "<DIDL-Lite><dc:title>a]0;evilb\xef\xbf\xbd</dc:title></DIDL-Lite>");
  EXPECT_EQ(p.entries[1].metadata, "<dc:title>caf\xc3\xa9 \t\n&#233;</dc:title>");  // nothing to leave out
  const std::string logged = log.text();
  EXPECT_NE(logged.find(": characters that XML does not allow left out of the metadata of 1 entry"), std::string::npos)
      << logged;
  // The file was complete and not set aside, so the waiting change comes from the cleaning alone.
  EXPECT_TRUE(playlist_save_now());
  const std::string written = read_file(path_);
  EXPECT_EQ(front_test::xml_problem(written), "") << written;
  EXPECT_EQ(written.find("evil\x07"), std::string::npos);
}

TEST_F(PlaylistFile, WriteFailuresKeepTheOldFile) {
  // A folder that does not exist: the temporary file cannot be written.
  const std::string missing = dir_.path() + "/no-such-folder/Playlist.xml";
  playlist_file_set_path(missing);
  fill({"http://h/a"});
  {
    LogCapture log;
    // False because the count of completed saves did not move.
    EXPECT_FALSE(playlist_save_now());
    EXPECT_NE(log.text().find("could not write " + missing + ".tmp"), std::string::npos);
  }
  // The file's place is taken by a folder that holds something: the
  // temporary file is written but cannot replace it.
  playlist_file_set_path(path_);
  fs::create_directory(path_);
  // An empty folder might give way to a rename; one with content cannot be replaced.
  std::ofstream(path_ + "/keep") << "x";
  // The failed save had already taken the request. Without a new change playlist_save_now would
  // find nothing waiting and return true.
  insert(0, "http://h/b");
  {
    LogCapture log;
    EXPECT_FALSE(playlist_save_now());
    EXPECT_NE(log.text().find("could not save the playlist to " + path_ + " (error "), std::string::npos);
  }
  EXPECT_EQ(read_file(path_ + "/keep"), "x");
}

}  // namespace
