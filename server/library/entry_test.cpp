// Entry paths kept as a shared folder base and a name: every UTF-16 path
// comes back exactly, however it was built or read back.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/library/entry.h"

namespace library {
namespace {

// Spells out the joining rule apart from EntryPath, as the expected value. An empty folder still
// gets its slash, so "" and "/" both turn "a.flac" into "/a.flac".
std::u16string join(std::u16string_view folder, std::u16string_view name) {
  std::u16string out(folder);
  if (out.empty() || out.back() != u'/') out += u'/';
  out += name;
  return out;
}

struct PathCase {
  // Shown by SCOPED_TRACE when a case fails.
  const char* what;
  std::u16string folder;
  std::u16string name;
};

// Surrogates that form no pair are built from single units. The name with a NUL passes its length,
// 8, because the constructor would otherwise stop at the NUL.
const PathCase kCases[] = {
    {"ascii", u"/music/Artist/Album", u"01 Song.flac"},
    {"root folder", u"/", u"a.flac"},
    {"empty folder", u"", u"a.flac"},
    {"latin and cjk", u"/m\u00fcsik/\u65e5\u672c", u"\u00e9t\u00e9 \u266b.flac"},
    {"astral pair", u"/m", u"\U0001F600 smile.flac"},
    {"lone high surrogate", u"/m", std::u16string(u"a") + char16_t(0xD800) + u"b.flac"},
    {"lone low surrogate at the end", u"/m", std::u16string(u"a.flac") + char16_t(0xDC00)},
    {"two high surrogates", u"/m", std::u16string(2, char16_t(0xDBFF)) + u".flac"},
    {"low then high", u"/m", std::u16string{char16_t(0xDC00), char16_t(0xD800)} + u".wav"},
    {"embedded nul", u"/m", std::u16string(u"a\0b.flac", 8)},
    {"long name", u"/m", std::u16string(300, u'x') + u".flac"},
};

TEST(EntryPath, BaseAndNameGiveTheJoinedPathBack) {
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto base = std::make_shared<const std::u16string>(c.folder);
    const EntryPath p(base, c.name);
    const std::u16string want = join(c.folder, c.name);
    EXPECT_EQ(p.str(), want);
    EXPECT_TRUE(p == want);
    EXPECT_TRUE(p.is(c.folder, c.name));
    // One more character must break the match, so comparing a prefix is not enough.
    EXPECT_FALSE(p.is(c.folder, c.name + u"x"));
    EXPECT_TRUE(p == EntryPath(want));  // the same path held whole
    // Compares pointers: the path must hold the very base it was given, not a copy.
    EXPECT_EQ(p.base(), base);
  }
}

TEST(EntryPath, PoolSplitsReadBackPathsExactlyAndSharesTheirFolder) {
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::u16string full = join(c.folder, c.name);
    EntryPathPool pool;
    const EntryPath track = pool.make(full, false);
    EXPECT_EQ(track.str(), full);
    // For the root case the pool stores an empty base while the expected path has "/", so this
    // also compares two different splits.
    EXPECT_TRUE(track == EntryPath(std::make_shared<const std::u16string>(c.folder), c.name));
  }
  // Forms a split would not give back are kept whole.
  for (const std::u16string& full : {std::u16string(u"//x"), std::u16string(u"x"), std::u16string(u"/a/b/"),
                                    std::u16string(u"/"), std::u16string(u"")}) {
    // A fresh pool per form, so no base from an earlier one can help.
    EntryPathPool pool;
    EXPECT_EQ(pool.make(full, false).str(), full);
    EXPECT_EQ(pool.make(full, true).str(), full);
  }
  // A folder and its tracks share one base whichever comes first.
  EntryPathPool pool;
  const EntryPath a = pool.make(u"/m/Album/1.flac", false);
  const EntryPath folder = pool.make(u"/m/Album", true);
  const EntryPath b = pool.make(u"/m/Album/2.flac", false);
  const EntryPath other = pool.make(u"/m/Other/1.flac", false);
  // Equal pointers are required here; equal texts in separate strings would fail.
  EXPECT_EQ(a.base(), folder.base());
  EXPECT_EQ(b.base(), folder.base());
  EXPECT_NE(other.base(), folder.base());
  EXPECT_EQ(folder.str(), u"/m/Album");
  // Enough folders to make the pool grow keep their own bases.
  for (int i = 0; i < 500; ++i) {
    // The letter and the number of z's make 500 distinct folders: i = 27 gives "/m/Fbzz".
    const std::u16string dir = u"/m/F" + std::u16string(1, char16_t(u'a' + i % 26)) + std::u16string(i / 26 + 1, u'z');
    const EntryPath t = pool.make(dir + u"/t.flac", false);
    ASSERT_EQ(t.base(), pool.make(dir, true).base());
    ASSERT_EQ(t.str(), dir + u"/t.flac");
  }
  // The first folder must still be found after the growth, so its key has to view text that is
  // still alive.
  EXPECT_EQ(pool.make(u"/m/Album/3.flac", false).base(), folder.base());
}

TEST(EntryPath, EqualityFollowsTheFullPath) {
  const auto base = std::make_shared<const std::u16string>(u"/m/A");
  // Equal text in a second string, so that equality cannot rest on the pointer.
  const auto same_text = std::make_shared<const std::u16string>(u"/m/A");
  EXPECT_TRUE(EntryPath(base, u"x.flac") == EntryPath(same_text, u"x.flac"));
  EXPECT_FALSE(EntryPath(base, u"x.flac") == EntryPath(base, u"X.flac"));
  EXPECT_FALSE(EntryPath(base, u"x.flac") == EntryPath(same_text, u"y.flac"));
  // The bases differ, but both paths read "/x".
  EXPECT_TRUE(EntryPath(std::make_shared<const std::u16string>(u"/"), u"x") ==
              EntryPath(std::make_shared<const std::u16string>(u""), u"x"));
  EXPECT_TRUE(EntryPath::of_folder(base) == std::u16string_view(u"/m/A"));
  EXPECT_TRUE(EntryPath() == std::u16string_view());
  EXPECT_TRUE(EntryPath().empty());
  EntryPath assigned;
  // Assignment keeps the whole path as its base, so the next line compares an unsplit path with a
  // split one.
  assigned = u"/m/A/x.flac";
  EXPECT_TRUE(assigned == EntryPath(base, u"x.flac"));
}

}  // namespace
}  // namespace library
