// SearchCriteria reading (against std::regex on small texts, and on texts
// large enough to overflow std::regex) and Search answers over a small index.

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "server/library/ids.h"
#include "server/library/text.h"
#include "server/library/views.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/object_id.h"
#include "server/upnp/search.h"

namespace server {
namespace {

// Mirrors the first two fields of SearchCriteria. Needles have no counterpart, because unescaping
// and lower-casing are not part of the patterns.
struct Reference {
  std::string cls;
  std::vector<std::string> contains;
};

// The patterns as regular expressions; safe only on short texts.
Reference reference(const std::string& text) {
  // Static, so each pattern is compiled once even though the random test calls this 3000 times.
  // The class text needs at least one character, so in upnp:class = "" or upnp:class = "x" the
  // first clause fails to match and the search moves on to x.
  static const std::regex cls("upnp:class\\s*(?:derivedfrom|=)\\s*\"([^\"]+)\"",
                              std::regex::ECMAScript | std::regex::icase);
  // Unlike the class pattern, white space is required on both sides of the operator and the quoted
  // text may be empty. An empty text therefore still counts as a match.
  static const std::regex contains(
      "(dc:title|dc:creator|upnp:artist|upnp:album|upnp:genre|upnp:author)\\s+contains\\s+\"([^\"]*)\"",
      std::regex::ECMAScript | std::regex::icase);
  Reference out;
  std::smatch m;
  if (std::regex_search(text, m, cls)) out.cls = m[1].str();
  // Each search resumes where the previous match ended, so matches never overlap and a quoted text
  // is not read again as a field name. The matches point into text, which has to stay alive and
  // unchanged during the loop.
  for (std::sregex_iterator it(text.begin(), text.end(), contains), end; it != end; ++it)
    out.contains.push_back((*it)[2].str());
  return out;
}

TEST(SearchCriteria, Table) {
  struct Case {
    std::string text;
    std::string cls;
    std::vector<std::string> contains;
    // Kept apart from the length of contains, since empty and repeated texts yield no needle:
    // {"a", "B", ""} is three matches but two needles.
    size_t needles;
  } cases[] = {
      {"upnp:class derivedfrom \"object.container.album.musicAlbum\"", "object.container.album.musicAlbum", {}, 0},
      {"UPNP:CLASS DERIVEDFROM \"object.item\"", "object.item", {}, 0},
      {"upnp:class=\"object.item.audioItem\" and dc:title contains \"Blue\"", "object.item.audioItem", {"Blue"}, 1},
      {"upnp:class = \"\" or upnp:class = \"x\"", "x", {}, 0},
      {"(dc:title contains \"a\" and upnp:artist CONTAINS \"B\") or upnp:genre contains \"\"", "", {"a", "B", ""}, 2},
      {"dc:titlecontains \"a\"", "", {}, 0},
      {"dc:title contains\"a\"", "", {}, 0},
      {"dc:title\t\ncontains  \"x y\"", "", {"x y"}, 1},
      {"dc:title contains \"&amp;lt;\"", "", {"&amp;lt;"}, 1},
      {"dc:title contains \"unterminated", "", {}, 0},
      {"upnp:class derivedfrom \"open", "", {}, 0},
      {"upnp:author contains \"a\"upnp:album contains \"b\"", "", {"a", "b"}, 2},
      {"dc:date > \"2000\" and upnp:class exists true", "", {}, 0},
      {"", "", {}, 0},
  };
  // Every row is checked twice, against the values written in the table and against the regular
  // expressions. A wrong table entry therefore shows up as well as a wrong parser.
  for (const Case& c : cases) {
    const SearchCriteria got = cds_parse_search_criteria(c.text);
    EXPECT_EQ(got.object_class, c.cls) << c.text;
    EXPECT_EQ(got.contains, c.contains) << c.text;
    EXPECT_EQ(got.needles.size(), c.needles) << c.text;
    const Reference ref = reference(c.text);
    EXPECT_EQ(got.object_class, ref.cls) << c.text;
    EXPECT_EQ(got.contains, ref.contains) << c.text;
  }
  // Unescaping happens exactly once: &amp;lt; becomes &lt; and must not go on to become a bare
  // less-than sign.
  const SearchCriteria escaped = cds_parse_search_criteria("dc:title contains \"&amp;lt;\"");
  EXPECT_EQ(escaped.needles[0], u"&lt;");
  // Lower-casing has to reach beyond ASCII, or an upper-case É in the criteria would never meet é
  // in a title.
  const SearchCriteria upper = cds_parse_search_criteria("dc:title contains \"\u00c9T\u00c9\"");
  EXPECT_EQ(upper.needles[0], u"\u00e9t\u00e9");
}

// Glues whole tokens together instead of random letters, so that complete clauses turn up often
// enough to matter. Cut-off tokens such as dc:titl and contain, and missing spaces or quotes, give
// the near misses.
TEST(SearchCriteria, SameAsTheRegularExpressionsOnRandomTexts) {
  const char* pieces[] = {"upnp:class", "UpNp:ClAsS", "derivedfrom", "=", " ", "\t", "\"", "x", "dc:title",
                          "DC:CREATOR", "upnp:artist", "upnp:album", "upnp:genre", "upnp:author", "contains",
                          " and ", "(", ")", "object.item", "dc:titl", "upnp:", "contain"};
  // The fixed seed yields the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(15);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Gives 0 to 13 pieces, so the empty text is among the inputs.
    const int n = static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    const SearchCriteria got = cds_parse_search_criteria(text);
    const Reference ref = reference(text);
    ASSERT_EQ(got.object_class, ref.cls) << text;
    ASSERT_EQ(got.contains, ref.contains) << text;
  }
}

// Covers both limits from each side: the byte length of the criteria and the number of distinct
// needles.
TEST(SearchCriteria, SizeBound) {
  // 60 KiB quoted texts overflow std::regex's recursion; the hand matcher
  // reads them on a worker-sized stack.
  const std::string big = "dc:title contains \"" + std::string(60 * 1024, 'a') + "\" upnp:class = \"" +
                          std::string(4000, 'c') + "\"";
  // Written by the thread and read only after join, which is what makes capturing it by reference
  // sound. The criteria come to 19 + 61440 + 16 + 4000 + 1 = 65476 bytes, just under the bound of
  // 65536.
  SearchCriteria got;
  std::thread([&] { got = cds_parse_search_criteria(big); }).join();
  ASSERT_EQ(got.contains.size(), 1u);
  EXPECT_EQ(got.contains[0].size(), 60u * 1024);
  EXPECT_EQ(got.object_class.size(), 4000u);

  // Every other clause's quote closes the one before: linear, not quadratic.
  std::string repeated;
  // A clause is 19 bytes and the loop stops at 65504 or more, so 3448 clauses make 65512 bytes.
  // The quote opened by clause 1 is closed by that of clause 2, matching resumes at clause 3, and
  // 1724 matches result. They all hold the same text, so the needle bound is not reached.
  size_t clauses = 0;
  for (; repeated.size() < kSearchCriteriaMax - 32; ++clauses) repeated += "dc:title contains \"";
  EXPECT_EQ(cds_parse_search_criteria(repeated).contains.size(), clauses / 2);

  // One byte over is refused, while the check further down accepts a text of exactly the maximum
  // length.
  const std::string over(kSearchCriteriaMax + 1, 'x');
  // Caught by hand because the code and the wording are both checked; ADD_FAILURE reports the case
  // where nothing is thrown.
  try {
    cds_parse_search_criteria(over);
    ADD_FAILURE() << "no fault";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.code, 402);
    EXPECT_STREQ(f.what(), "invalid SearchCriteria");
  }
  EXPECT_NO_THROW(cds_parse_search_criteria(std::string(kSearchCriteriaMax, 'x')));

  // Needles repeat freely; more than the bound of distinct ones is refused.
  std::string same, distinct;
  // Ab and aB both lower-case to ab, so 1000 matches leave a single needle. The bound must be
  // applied after removing repeats, not to the number of matches.
  for (size_t i = 0; i < 500; ++i) same += "dc:title contains \"Ab\" or upnp:album contains \"aB\" ";
  EXPECT_EQ(cds_parse_search_criteria(same).needles.size(), 1u);
  // The numbers 0 to 63 fill the bound exactly; the clause added afterwards is the 65th distinct
  // needle and must throw.
  for (size_t i = 0; i < kSearchNeedlesMax; ++i) distinct += "dc:title contains \"" + std::to_string(i) + "\" ";
  EXPECT_EQ(cds_parse_search_criteria(distinct).needles.size(), kSearchNeedlesMax);
  distinct += "dc:title contains \"one more\"";
  EXPECT_THROW(cds_parse_search_criteria(distinct), SoapFault);
  const SoapRequestContext ctx{"http://127.0.0.1:9400", "127.0.0.1"};
  // Through cds_call the same fault comes back as an outcome instead of an exception.
  EXPECT_EQ(cds_call("Search", {{"SearchCriteria", over}}, ctx).fault_code, 402);
}

// One needle in one text is enough, whatever its place in either list; with no texts the answer is
// false. Needles are passed already lower-cased, while the texts are given as written.
TEST(SearchCriteria, ContainsAny) {
  EXPECT_TRUE(text_list_contains_any({"Kind of Blue"}, {to_wide_lower("BLUE")}));
  EXPECT_FALSE(text_list_contains_any({"Kind of Blue"}, {to_wide_lower("red")}));
  EXPECT_TRUE(text_list_contains_any({"", "x", "Motörhead"}, {u"zz", to_wide_lower("MOTÖR")}));
  EXPECT_FALSE(text_list_contains_any({}, {u"a"}));
}

// ---- Search answers ----

class SearchTest : public ::testing::Test {
 protected:
  // Builds /m with Blue (one track) and Red (two tracks). Parents are added before their children,
  // and index_build comes last so that it sees every entry. The word blue occurs in the album of
  // one track and the genre of another, but in no title, which the text searches rely on.
  void SetUp() override {
    cds_set_tag_views(true);
    cds_set_local_files(false);
    cds_set_enabled_tags({"composer"});
    add_folder("/m", 0);
    add_folder("/m/Blue", library::library_path_id(u"/m"));
    add_folder("/m/Red", library::library_path_id(u"/m"));
    blue = add_track("/m/Blue/1.flac", "Azul", "Kind of Blue", {"Miles"}, {"Jazz"});
    red = add_track("/m/Red/1.flac", "Rosso", "Red", {"Ann"}, {"Rock"});
    red2 = add_track("/m/Red/2.flac", "Second", "Red", {"Ann"}, {"Blues"});
    library::index_build(*index);
  }
  // A parent of 0 makes the folder a root. The parent must have been added before: the assignment
  // at the end replaces the whole entry, so children registered under an id that is only filled in
  // later would be lost.
  void add_folder(const std::string& path, uint64_t parent) {
    library::LibraryEntry e;
    e.is_folder = true;
    e.path = library::utf8_to_wide(path);
    e.id = library::library_path_id(e.path.str());
    e.parent_id = parent;
    e.name = path.substr(path.rfind('/') + 1);
    if (parent) index->entries[parent].children.edit().push_back(e.id);
    else index->root_ids.push_back(e.id);
    index->entries[e.id] = e;
  }
  // The parent id is worked out from the path, so /m/Red/2.flac goes under the id add_folder gave
  // /m/Red. That folder must already exist.
  uint64_t add_track(const std::string& path, const std::string& title, const std::string& album,
                     library::TextList artists, library::TextList genres) {
    library::LibraryEntry e;
    e.path = library::utf8_to_wide(path);
    e.id = library::library_path_id(e.path.str());
    e.parent_id = library::library_path_id(library::utf8_to_wide(path.substr(0, path.rfind('/'))));
    // None of the texts searched for occurs in this name, so a hit has to come from the tags.
    e.name = "n";
    e.ext = "flac";
    e.kind = 2;
    e.tags.title = title;
    e.tags.album = album;
    e.tags.artists = std::move(artists);
    e.tags.genres = std::move(genres);
    index->entries[e.parent_id].children.edit().push_back(e.id);
    index->entries[e.id] = e;
    ++index->track_count;
    return e.id;
  }
  // Paging values are strings, as action arguments are, which lets a test pass a malformed one. A
  // count of 0 asks for everything from start on.
  ActionOutcome search(const std::string& container, const std::string& criteria, const std::string& start = "0",
                       const std::string& count = "0") {
    return cds_call("Search",
                    {{"ContainerID", container}, {"SearchCriteria", criteria}, {"StartingIndex", start},
                     {"RequestedCount", count}},
                    ctx, index);
  }
  ActionOutcome browse(const std::string& id, const std::string& start = "0", const std::string& count = "0") {
    return cds_call("Browse",
                    {{"ObjectID", id}, {"BrowseFlag", "BrowseDirectChildren"}, {"StartingIndex", start},
                     {"RequestedCount", count}},
                    ctx, index);
  }
  // The marker keeps a missing pair distinct from one whose value is empty.
  static std::string get(const ActionOutcome& o, const std::string& name) {
    for (const auto& [n, v] : o.pairs)
      if (n == name) return v;
    return "<absent>";
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  std::shared_ptr<library::Index> index = std::make_shared<library::Index>();
  SoapRequestContext ctx{"http://10.0.0.2:9400", "10.0.0.3"};
  uint64_t blue = 0, red = 0, red2 = 0;
};

// Compares whole pair lists, so the document and the counts must both equal those of the matching
// Browse.
TEST_F(SearchTest, ClassSearchesAnswerAsBrowse) {
  const std::string album_class = "upnp:class derivedfrom \"object.container.album.musicAlbum\"";
  // Start 1 and count 1 show that paging is carried over too.
  EXPECT_EQ(search("0", album_class, "1", "1").pairs, browse("A", "1", "1").pairs);
  EXPECT_EQ(search("0", "UPNP:CLASS DERIVEDFROM \"object.container.album\"").pairs, browse("A").pairs);
  EXPECT_EQ(search("0", "upnp:class = \"object.container.person.musicArtist\"").pairs, browse("R").pairs);
  EXPECT_EQ(search("0", "upnp:class = \"object.container.genre.musicGenre\"").pairs, browse("G").pairs);
  EXPECT_EQ(search("0", "upnp:class derivedfrom \"object.container.storageFolder\"").pairs, browse("F").pairs);
  // In a container other than 0 a track class lists that container's direct children, folders
  // included; for container 0 it lists all tracks, as the next test shows.
  const std::string track_class = "upnp:class derivedfrom \"object.item.audioItem.musicTrack\"";
  EXPECT_EQ(search("F", track_class).pairs, browse("F").pairs);
  // The class itself is compared case-sensitively.
  EXPECT_EQ(search("F", "upnp:class derivedfrom \"Object.item\"").pairs, browse("F").pairs);
  // Without a usable class or needle the container itself is browsed, so an unknown one is a
  // fault.
  EXPECT_EQ(search("nothing", "").fault_code, 701);
  EXPECT_EQ(search("nothing", "").fault_text, "no such object: nothing");
}

TEST_F(SearchTest, AllTracksAndPlaylists) {
  ActionOutcome all = search("0", "upnp:class derivedfrom \"object.item.audioItem\"");
  ASSERT_TRUE(all.ok()) << all.fault_text;
  EXPECT_EQ(get(all, "TotalMatches"), "3");
  EXPECT_EQ(count(get(all, "Result"), "<item "), 3u);
  // An empty container id with empty criteria also means all tracks.
  EXPECT_EQ(search("", "").pairs, all.pairs);
  // TotalMatches stays at the full 3 while the page holds one item.
  all = search("0", "", "1", "1");
  EXPECT_EQ(get(all, "NumberReturned"), "1");
  EXPECT_EQ(get(all, "TotalMatches"), "3");
  // Items name their folder as parent.
  EXPECT_NE(get(all, "Result").find("parentID=\"F" + object_id_hex(library::library_path_id(u"/m/Red")) + "\""),
            std::string::npos);
  const ActionOutcome playlists = search("0", "upnp:class derivedfrom \"object.container.playlistContainer\"");
  EXPECT_EQ(get(playlists, "TotalMatches"), "0");
  // Just the start and end tag of the root element: an empty list is still a complete document.
  EXPECT_EQ(count(get(playlists, "Result"), "<"), 2u);
}

// The field named in a clause does not narrow the search: a dc:title clause also finds albums,
// artists and genres. The container is not looked up either, so "no such" still gives results.
TEST_F(SearchTest, TextSearches) {
  struct Case {
    std::string container, criteria;
    std::string total;
    // Text that must occur in Result; an empty one is found in any string, so such rows check the
    // total alone.
    std::string must_hold;
  } cases[] = {
      {"0", "dc:title contains \"BLUE\"", "2", "F" + object_id_hex(blue)},  // album "Kind of Blue", genre "Blues"
      {"0", "upnp:genre contains \"blue\"", "2", "F" + object_id_hex(red2)},
      // "and" joins as either text.
      {"0", "dc:title contains \"azul\" and dc:title contains \"rosso\"", "2", "F" + object_id_hex(red)},
      {"0", "dc:title contains \"\"", "3", ""},  // no needle: all tracks
      {"no such", "dc:title contains \"ann\"", "2", "F" + object_id_hex(red)},
      {"0", "upnp:class derivedfrom \"object.container.album\" and dc:title contains \"red\"", "1", "\"A:"},
      {"0", "upnp:class = \"object.container.person.musicArtist\" and dc:title contains \"mil\"", "1",
       "id=\"R:" + object_id_hex(library::library_id_from_utf8("Miles")) + "\" parentID=\"R\""},
      {"0", "upnp:class = \"object.container.genre.musicGenre\" and upnp:genre contains \"jazz\"", "0", ""},
      {"0", "dc:title contains \"&amp;\"", "0", ""},
  };
  for (const Case& c : cases) {
    const ActionOutcome out = search(c.container, c.criteria);
    ASSERT_TRUE(out.ok()) << c.criteria << ": " << out.fault_text;
    EXPECT_EQ(get(out, "TotalMatches"), c.total) << c.criteria;
    EXPECT_NE(get(out, "Result").find(c.must_hold), std::string::npos) << c.criteria;
  }
  // Two tracks match; skipping one leaves one, although five were asked for.
  const ActionOutcome paged = search("0", "dc:title contains \"blue\"", "1", "5");
  EXPECT_EQ(get(paged, "NumberReturned"), "1");
  EXPECT_EQ(get(paged, "TotalMatches"), "2");
  EXPECT_EQ(search("0", "x", "z").fault_text, "invalid StartingIndex");
}

}  // namespace
}  // namespace server
