// Ids of names that differ only in letter case, on a file system that keeps
// them apart, and a music folder that is configured twice.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "server/library/cache.h"
#include "server/library/ids.h"
#include "server/library/index.h"
#include "server/library/scan.h"
#include "server/library/scan_state.h"
#include "server/library/text.h"

namespace fs = std::filesystem;

namespace library {
namespace {

class ScanIds : public ::testing::Test {
 protected:
  fs::path root;
  std::string cache;

  void SetUp() override {
    library_reset_for_tests();
    root = fs::temp_directory_path() / ("orvik-scan-ids-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    cache = root.string() + "-library.cache";
    std::lock_guard<std::mutex> lock(scan_state().mutex);
    scan_state().cache_path = cache;
  }
  void TearDown() override {
    fs::remove_all(root);
    fs::remove(cache);
    library_reset_for_tests();
  }

  void put(const std::string& rel) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << "x";
  }
  std::u16string path(const std::string& rel) const {
    return utf8_to_wide(rel.empty() ? root.string() : (root / rel).string());
  }
  uint64_t folded(const std::string& rel) const { return library_path_id(path(rel)); }
  uint64_t exact(const std::string& rel) const { return library_path_id_exact(path(rel), 1); }
  void scan(bool full = false) { library_scan_run({root.string()}, full); }

  // Every entry of the current index: its path below the root, and its id.
  std::map<std::string, uint64_t> ids() const {
    std::map<std::string, uint64_t> out;
    const std::string base = root.string();
    for (const auto& [id, e] : library_current()->entries) {
      const std::string p = utf8_from_wide(e.path.str());
      out[p == base ? "" : p.substr(base.size() + 1)] = id;
    }
    return out;
  }

  enum class Id { folded, exact };
  struct Expected {
    const char* rel;
    Id id;
  };
  void expect_ids(const std::map<std::string, uint64_t>& got, const std::vector<Expected>& table) const {
    for (const Expected& e : table) {
      const auto it = got.find(e.rel);
      ASSERT_NE(it, got.end()) << e.rel << " is not listed";
      EXPECT_EQ(it->second, e.id == Id::folded ? folded(e.rel) : exact(e.rel)) << e.rel;
    }
  }

  // A new start: the state as it begins, then the library from the cache
  // that the last pass wrote, as the start-up publishes it.
  void restart() {
    IndexBuild index = library_index_make();
    uint32_t update_id = 0;
    uint64_t fingerprint = 0;
    ASSERT_TRUE(library_cache_read(cache, *index, update_id, fingerprint));
    library_reset_for_tests();
    ScanState& s = scan_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.current = index;
    s.last_fingerprint = fingerprint;
    s.cache_path = cache;
  }
};

// "03 Song.flac" and "03 song.FLAC" fold to one id, and so do the folders
// "ABBA" and "abba" with everything in them: each file and folder is listed,
// the first of each pair (in name order) with the folded id, the other with an
// id of its own.
TEST_F(ScanIds, NamesThatDifferOnlyInCaseAreEachListedWithAnIdOfTheirOwn) {
  for (const char* rel : {"Album/03 Song.flac", "Album/03 song.FLAC", "Album/04 Other.flac", "ABBA/01.flac",
                          "abba/01.flac", "abba/02.flac"})
    put(rel);
  scan();
  const IndexPtr index = library_current();
  EXPECT_EQ(index->track_count, 6u);
  EXPECT_EQ(index->folder_count, 4u);
  const std::map<std::string, uint64_t> got = ids();
  EXPECT_EQ(got.size(), 10u);
  expect_ids(got, {{"", Id::folded},
                   {"Album", Id::folded},
                   {"Album/03 Song.flac", Id::folded},
                   {"Album/03 song.FLAC", Id::exact},
                   {"Album/04 Other.flac", Id::folded},
                   {"ABBA", Id::folded},
                   {"ABBA/01.flac", Id::folded},
                   {"abba", Id::exact},
                   {"abba/01.flac", Id::exact},
                   {"abba/02.flac", Id::folded}});
  // Both folders are in the tree, each with its own tracks.
  const LibraryEntry* top = index->find(folded(""));
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->children.size(), 3u);
  ASSERT_NE(index->find(exact("abba")), nullptr);
  EXPECT_EQ(index->find(exact("abba"))->children.get(),
            (std::vector<uint64_t>{exact("abba/01.flac"), folded("abba/02.flac")}));
  EXPECT_EQ(index->find(exact("abba/01.flac"))->parent_id, exact("abba"));
  EXPECT_EQ(index->find(folded("Album"))->children.size(), 3u);

  // The same ids on every pass, full or not, and after a restart from the
  // cache, where the pass that follows finds nothing changed.
  scan();
  EXPECT_EQ(library_current(), index) << "an unchanged library is kept as it is";
  EXPECT_EQ(ids(), got);
  scan(true);
  EXPECT_EQ(ids(), got);
  restart();
  EXPECT_EQ(ids(), got);
  scan();
  EXPECT_EQ(ids(), got);
  EXPECT_EQ(library_status().lastScanRead, 0u);
}

// A library from before: the names that were there keep their ids, whichever
// of a pair it holds; the second name, added now, gets an id of its own, and
// keeps it once the first is gone. A name that only changed case keeps its id.
TEST_F(ScanIds, TheIdsALibraryHasStayWithTheirFiles) {
  for (const char* rel : {"Album/03 song.FLAC", "Album/04 Other.flac", "abba/01.flac", "abba/02.flac"}) put(rel);
  scan();
  const std::map<std::string, uint64_t> before = ids();
  restart();
  put("Album/03 Song.flac");
  put("ABBA/01.flac");
  scan();
  std::map<std::string, uint64_t> got = ids();
  for (const auto& [rel, id] : before) EXPECT_EQ(got[rel], id) << rel;
  expect_ids(got, {{"Album/03 song.FLAC", Id::folded},
                   {"Album/03 Song.flac", Id::exact},
                   {"abba", Id::folded},
                   {"abba/01.flac", Id::folded},
                   {"ABBA", Id::exact},
                   {"ABBA/01.flac", Id::exact}});
  EXPECT_EQ(library_current()->track_count, 6u);

  fs::remove(root / "Album/03 song.FLAC");
  fs::rename(root / "Album/04 Other.flac", root / "Album/04 OTHER.flac");
  scan();
  got = ids();
  EXPECT_EQ(got.count("Album/03 song.FLAC"), 0u);
  EXPECT_EQ(got["Album/03 Song.flac"], exact("Album/03 Song.flac"));
  EXPECT_EQ(got["Album/04 OTHER.flac"], before.at("Album/04 Other.flac"));
}

// The same folder configured twice, as written or with a trailing "/", is
// scanned once: the second finds nothing new, and must not make every later
// pass keep the old library as if its music were gone.
TEST_F(ScanIds, AFolderConfiguredTwiceIsScannedOnce) {
  put("Artist/Album/01.flac");
  const std::vector<std::string> folders = {root.string(), root.string() + "/", root.string()};
  library_scan_run(folders, false);
  EXPECT_EQ(library_current()->track_count, 1u);
  EXPECT_EQ(library_current()->root_ids, std::vector<uint64_t>{folded("")});
  put("Artist/New Album/01.flac");
  library_scan_run(folders, false);
  EXPECT_EQ(library_current()->track_count, 2u);
  EXPECT_TRUE(library_status().problems.empty());
  library_scan_run(folders, false);
  EXPECT_EQ(library_status().lastScanRead, 0u) << "an unchanged library is walked, not read";
}

}  // namespace
}  // namespace library
