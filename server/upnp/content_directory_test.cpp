// ContentDirectory Browse over a small generated index: object ids, paging and
// counts, the tag views, hostile tags in DIDL-Lite, the ConnectionManager
// actions and the media profile table.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/log.h"
#include "server/library/ids.h"
#include "server/library/text.h"
#include "server/library/views.h"
#include "server/upnp/browse.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/didl.h"
#include "server/upnp/dlna_profile.h"
#include "server/upnp/http_front.h"
#include "server/upnp/object_id.h"

namespace server {
namespace {

using library::LibraryEntry;

struct TrackSpec {
  std::string path;
  std::string title;
  std::string album;
  library::TextList artists;
  library::TextList genres;
  uint32_t track = 0;
  std::string date;
};

class Lib {
 public:
  std::shared_ptr<library::Index> index = std::make_shared<library::Index>();
  uint64_t folder(const std::string& path) {
    LibraryEntry e;
    e.is_folder = true;
    e.path = library::utf8_to_wide(path);
    e.id = library::library_path_id(e.path.str());
    const std::string parent = path.substr(0, path.rfind('/'));
    const uint64_t pid = library::library_path_id(library::utf8_to_wide(parent));
    e.parent_id = index->entries.count(pid) ? pid : 0;
    e.name = path.substr(path.rfind('/') + 1);
    if (e.parent_id) index->entries[e.parent_id].children.edit().push_back(e.id);
    else index->root_ids.push_back(e.id);
    index->entries[e.id] = e;
    return e.id;
  }
  uint64_t track(const TrackSpec& t) {
    LibraryEntry e;
    e.path = library::utf8_to_wide(t.path);
    e.id = library::library_path_id(e.path.str());
    const std::string dir = t.path.substr(0, t.path.rfind('/'));
    e.parent_id = library::library_path_id(library::utf8_to_wide(dir));
    const std::string file = t.path.substr(t.path.rfind('/') + 1);
    e.name = file.substr(0, file.rfind('.'));
    e.ext = file.substr(file.rfind('.') + 1);
    e.kind = library::audio_format_from_ext(e.ext);
    e.size = 1000;
    e.duration = 65.25;
    e.sample_rate = 44100;
    e.bits = 16;
    e.channels = 2;
    e.tags.title = t.title;
    e.tags.album = t.album;
    e.tags.artists = t.artists;
    e.tags.genres = t.genres;
    e.tags.track_number = t.track;
    e.tags.date = t.date;
    index->entries[e.parent_id].children.edit().push_back(e.id);
    index->entries[e.id] = e;
    ++index->track_count;
    return e.id;
  }
  library::IndexPtr build() {
    library::index_build(*index);
    return index;
  }
};

const SoapRequestContext kCtx{"http://192.168.1.5:9400", "192.168.1.9"};

std::string get(const SoapPairs& pairs, const std::string& name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return "<absent>";
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

ActionOutcome browse(const library::IndexPtr& index, const std::string& id, const std::string& flag,
                     const std::string& start = "", const std::string& count = "") {
  SoapArgMap args{{"ObjectID", id}, {"BrowseFlag", flag}};
  if (!start.empty()) args["StartingIndex"] = start;
  if (!count.empty()) args["RequestedCount"] = count;
  return cds_call("Browse", args, kCtx, index);
}

// Two albums in one music folder; "Blue" by two artists.
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cds_set_tag_views(true);
    cds_set_local_files(false);
    cds_set_enabled_tags({"composer"});
    lib.folder("/music");
    lib.folder("/music/Red");
    lib.folder("/music/Blue");
    red1 = lib.track({"/music/Red/01 a.flac", "Rosso", "Red", {"Ann"}, {"Rock"}, 1, "2001"});
    red2 = lib.track({"/music/Red/02 b.flac", "Rouge", "Red", {"Ann"}, {"Rock"}, 2, "2001"});
    blue1 = lib.track({"/music/Blue/01 c.mp3", "Azul", "Blue", {"Bob", "Cy"}, {"Jazz"}, 1, "1999-05-06"});
    index = lib.build();
  }
  Lib lib;
  library::IndexPtr index;
  uint64_t red1 = 0, red2 = 0, blue1 = 0;
};

TEST(ObjectIds, HexPartsAcceptOnlySixteenDigits) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"00000000000000ff", true, 0xff},           {"FFFFFFFFFFFFFFFF", true, ~0ull},
      {"0123456789abcdef", true, 0x0123456789abcdefull}, {"0123456789ABCDEF", true, 0x0123456789abcdefull},
      {"+123456789abcdef", false, 0},             {"-123456789abcdef", false, 0},
      {"0x23456789abcdef", false, 0},             {" 123456789abcdef", false, 0},
      {"123456789abcdef", false, 0},              {"0123456789abcdef0", false, 0},
      {"", false, 0},                             {"0123456789abcdeg", false, 0},
  };
  for (const Case& c : cases) {
    const auto v = parse_hex16(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) { EXPECT_EQ(*v, c.value) << c.text; }
  }
  EXPECT_EQ(object_id_hex(0xab), "00000000000000ab");
}

TEST_F(BrowseTest, ObjectIdsThatAliasOrNameNothing) {
  const std::string hex = object_id_hex(red1);
  struct Case {
    std::string id;
    int code;
  } cases[] = {
      {"F" + hex, 0},
      {"F" + std::string(hex).replace(0, 1, "0"), hex[0] == '0' ? 0 : 701},
      {"f" + hex, 701},
      {"F" + hex.substr(1), 701},
      {"F+" + hex.substr(1), 402},
      {"F-" + hex.substr(1), 402},
      {"F0x" + hex.substr(2), 402},
      {"F 0" + hex.substr(2), 402},
      {"F0" + hex, 402},
      {"F0000" + hex, 402},
      {"A:0x" + hex.substr(2), 402},
      {"R:" + hex + "0", 402},
      {"Ab", 701},
      {"A:" + object_id_hex(12345), 701},
      {"R:1:2:3", 701},
      {"A:a:b:c:d", 701},
      {"00", 701},
      {"", 701},
      {"Q", 701},
  };
  for (const Case& c : cases) {
    const ActionOutcome out = browse(index, c.id, "BrowseMetadata");
    EXPECT_EQ(out.fault_code, c.code) << c.id << " " << out.fault_text;
    if (c.code == 701) { EXPECT_EQ(out.fault_text, "no such object: " + c.id); }
  }
}

TEST_F(BrowseTest, ArgumentsAndFlags) {
  struct Case {
    std::string flag, start, count;
    int code;
    std::string text;
  } cases[] = {
      {"BrowseDirectChildren", "0", "0", 0, ""},
      {"browsedirectchildren", "0", "0", 402, "invalid BrowseFlag"},
      {"", "0", "0", 402, "invalid BrowseFlag"},
      {"BrowseDirectChildren", "1x", "0", 402, "invalid StartingIndex"},
      {"BrowseDirectChildren", "0", "5 ", 402, "invalid RequestedCount"},
      {"BrowseDirectChildren", " ", "0", 402, "invalid StartingIndex"},
      // A bad number faults before the flag is looked at.
      {"nonsense", "x", "0", 402, "invalid StartingIndex"},
  };
  for (const Case& c : cases) {
    const ActionOutcome out = browse(index, "0", c.flag, c.start, c.count);
    EXPECT_EQ(out.fault_code, c.code) << c.flag << "/" << c.start << "/" << c.count;
    if (c.code) { EXPECT_EQ(out.fault_text, c.text); }
  }
  const ActionOutcome track = browse(index, "F" + object_id_hex(red1), "BrowseDirectChildren");
  EXPECT_EQ(track.fault_code, 710);
  EXPECT_EQ(track.fault_text, "not a container: F" + object_id_hex(red1));
  EXPECT_EQ(cds_call("browse", {}, kCtx, index).fault_code, 401);
  EXPECT_EQ(cds_call("Browse", {}, kCtx, index).fault_text, "invalid BrowseFlag");
}

TEST(Arguments, UnsignedReadsAs32Bit) {
  struct Case {
    std::string text;
    uint32_t value;
  } cases[] = {
      {"", 0},           {"7", 7},           {"  12", 12},       {"+3", 3},
      {"-1", 4294967295u}, {"-5", 4294967291u}, {"4294967295", 4294967295u},
      {"4294967296", 4294967295u}, {"99999999999999999999999", 4294967295u}, {"-4294967296", 4294967295u},
      {"007", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(cds_uint_arg({{"N", c.text}}, "N"), c.value) << c.text;
  EXPECT_EQ(cds_uint_arg({}, "N"), 0u);
}

TEST(Paging, OneAnswerStopsBeforeItsByteBound) {
  struct Case {
    const char* what;
    size_t object_bytes;
    size_t count;
    uint32_t start;
    uint32_t requested;
    uint64_t returned;
  } cases[] = {
      {"everything asked, bound reached", 3u << 20, 10, 0, 0, 2},
      {"everything asked, all fit", 1024, 100, 0, 0, 100},
      {"a page from the middle", 3u << 20, 10, 5, 0, 2},
      {"asked for fewer than the bound allows", 1u << 20, 20, 0, 3, 3},
      {"one object past the bound still goes in", 9u << 20, 4, 0, 0, 1},
      {"start past the end", 1024, 10, 12, 0, 0},
  };
  for (const Case& c : cases) {
    CdsPage page;
    page.start = c.start;
    page.requested = c.requested;
    cds_emit_paged(page, c.count, [&](size_t) { return std::string(c.object_bytes, 'x'); });
    EXPECT_EQ(page.returned, c.returned) << c.what;
    EXPECT_EQ(page.total, c.count) << c.what;
    EXPECT_EQ(page.result.size(), c.returned * c.object_bytes) << c.what;
  }
}

TEST_F(BrowseTest, RootAndFoldersWithOneMusicFolder) {
  ActionOutcome root = browse(index, "0", "BrowseDirectChildren");
  ASSERT_TRUE(root.ok()) << root.fault_text;
  EXPECT_EQ(get(root.pairs, "NumberReturned"), "7");
  EXPECT_EQ(get(root.pairs, "TotalMatches"), "7");
  const std::string r = get(root.pairs, "Result");
  EXPECT_EQ(r.rfind(kDidlOpen, 0), 0u);
  EXPECT_NE(r.find("<container id=\"F\" parentID=\"0\" restricted=\"1\" searchable=\"0\" childCount=\"2\">"
                   "<dc:title>Folders</dc:title>"),
            std::string::npos);
  EXPECT_NE(r.find("<container id=\"A\" parentID=\"0\" restricted=\"1\" searchable=\"0\" childCount=\"2\">"),
            std::string::npos);
  EXPECT_EQ(r.find("id=\"D\""), std::string::npos);  // optional view off

  root = browse(index, "0", "BrowseMetadata");
  EXPECT_NE(get(root.pairs, "Result").find("<container id=\"0\" parentID=\"-1\" restricted=\"1\" searchable=\"0\" "
                                           "childCount=\"7\"><dc:title>root</dc:title>"),
            std::string::npos);
  EXPECT_EQ(get(root.pairs, "NumberReturned"), "1");

  cds_set_tag_views(false);
  root = browse(index, "0", "BrowseDirectChildren");
  EXPECT_EQ(get(root.pairs, "TotalMatches"), "1");
  EXPECT_TRUE(browse(index, "A", "BrowseDirectChildren").ok());
  cds_set_tag_views(true);

  // The single music folder is "F": its children name "F" as their parent.
  const ActionOutcome f = browse(index, "F", "BrowseDirectChildren");
  EXPECT_EQ(get(f.pairs, "TotalMatches"), "2");
  EXPECT_EQ(count_of(get(f.pairs, "Result"), "parentID=\"F\""), 2u);

  // Asked for by its own id it answers with that id, not "F".
  const uint64_t music = library::library_path_id(u"/music");
  const ActionOutcome meta = browse(index, "F" + object_id_hex(music), "BrowseMetadata");
  ASSERT_TRUE(meta.ok());
  EXPECT_NE(get(meta.pairs, "Result").find("<container id=\"F" + object_id_hex(music) + "\""), std::string::npos);
}

TEST_F(BrowseTest, TwoMusicFoldersAreListedByTheirIds) {
  lib.folder("/other");
  lib.track({"/other/x.wav", "X", "Other", {"Dee"}, {}, 1, ""});
  index = lib.build();
  const ActionOutcome f = browse(index, "F", "BrowseDirectChildren");
  const std::string r = get(f.pairs, "Result");
  EXPECT_EQ(get(f.pairs, "TotalMatches"), "2");
  EXPECT_NE(r.find("id=\"F" + object_id_hex(library::library_path_id(u"/music")) + "\" parentID=\"F\""),
            std::string::npos);
}

TEST_F(BrowseTest, PagingAndCounts) {
  const std::string all_tracks = "A:" + object_id_hex(lib.index->views.album_order[0]);
  struct Case {
    std::string start, count;
    std::string returned, total;
  } cases[] = {
      {"0", "0", "7", "7"}, {"0", "3", "3", "7"}, {"5", "0", "2", "7"},
      {"6", "5", "1", "7"}, {"7", "0", "0", "7"}, {"4294967295", "1", "0", "7"},
  };
  for (const Case& c : cases) {
    const ActionOutcome out = browse(index, "0", "BrowseDirectChildren", c.start, c.count);
    EXPECT_EQ(get(out.pairs, "NumberReturned"), c.returned) << c.start << "+" << c.count;
    EXPECT_EQ(get(out.pairs, "TotalMatches"), c.total) << c.start << "+" << c.count;
    EXPECT_EQ(count_of(get(out.pairs, "Result"), "<container "), std::stoul(c.returned));
  }
  const ActionOutcome five = browse(index, "A", "BrowseDirectChildren", "0", "5");
  EXPECT_EQ(get(five.pairs, "NumberReturned"), "2");
}

TEST_F(BrowseTest, TotalMatchesCountsOnlyReturnableChildren) {
  // A folder lists an id the index does not hold and one id twice.
  auto broken = std::make_shared<library::Index>(*index);
  const uint64_t red = library::library_path_id(u"/music/Red");
  broken->entries[red].children = {red1, 0x1234, red2, red1};
  const ActionOutcome out = browse(broken, "F" + object_id_hex(red), "BrowseDirectChildren", "0", "2");
  EXPECT_EQ(get(out.pairs, "TotalMatches"), "2");
  EXPECT_EQ(get(out.pairs, "NumberReturned"), "2");
  const ActionOutcome meta = browse(broken, "F" + object_id_hex(red), "BrowseMetadata");
  EXPECT_NE(get(meta.pairs, "Result").find("childCount=\"2\""), std::string::npos);
}

TEST_F(BrowseTest, TagViews) {
  const library::IndexViews& v = index->views;
  // Albums: each album lists its tracks with the album as parent.
  for (uint64_t key : v.album_order) {
    const std::string id = "A:" + object_id_hex(key);
    const ActionOutcome out = browse(index, id, "BrowseDirectChildren");
    ASSERT_TRUE(out.ok()) << out.fault_text;
    EXPECT_EQ(get(out.pairs, "TotalMatches"), std::to_string(v.albums.at(key).tracks.size()));
    EXPECT_EQ(count_of(get(out.pairs, "Result"), "parentID=\"" + id + "\""), v.albums.at(key).tracks.size());
    // Upper-case hex names the same album.
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(browse(index, upper, "BrowseMetadata").ok());
  }
  // Artists: "Bob" has one album with one carrying track.
  const uint64_t bob = library::library_id_from_utf8("Bob");
  ASSERT_TRUE(v.roles[library::kRoleArtists].entries.count(bob));
  const std::string bob_id = "R:" + object_id_hex(bob);
  const ActionOutcome albums = browse(index, bob_id, "BrowseDirectChildren");
  ASSERT_TRUE(albums.ok()) << albums.fault_text;
  EXPECT_EQ(get(albums.pairs, "TotalMatches"), "1");
  const std::string blue_key = object_id_hex(v.roles[library::kRoleArtists].entries.at(bob).albums[0]);
  EXPECT_NE(get(albums.pairs, "Result").find("id=\"" + bob_id + ":" + blue_key + "\" parentID=\"" + bob_id + "\""),
            std::string::npos);
  const ActionOutcome tracks = browse(index, bob_id + ":" + blue_key, "BrowseDirectChildren");
  EXPECT_EQ(get(tracks.pairs, "TotalMatches"), "1");
  EXPECT_NE(get(tracks.pairs, "Result").find("parentID=\"" + bob_id + ":" + blue_key + "\""), std::string::npos);
  // Ann does not carry the Blue album.
  const std::string ann_id = "R:" + object_id_hex(library::library_id_from_utf8("Ann"));
  EXPECT_EQ(browse(index, ann_id + ":" + blue_key, "BrowseMetadata").fault_code, 701);
  // Genres and an optional view that is empty.
  const ActionOutcome genres = browse(index, "G", "BrowseDirectChildren");
  EXPECT_NE(get(genres.pairs, "Result").find("object.container.genre.musicGenre"), std::string::npos);
  const ActionOutcome conductors = browse(index, "D", "BrowseMetadata");
  EXPECT_NE(get(conductors.pairs, "Result").find("id=\"D\" parentID=\"0\" restricted=\"1\" searchable=\"0\" "
                                                 "childCount=\"0\"><dc:title>Conductors</dc:title>"),
            std::string::npos);
}

// Album listings are kept between requests: every input of the answer must
// still count, and a repeat must answer the same bytes.
TEST_F(BrowseTest, RepeatedAlbumBrowseFollowsEveryInput) {
  const auto red_of = [](const library::IndexPtr& snapshot) {
    for (const auto& [key, album] : snapshot->views.albums)
      if (album.title == "Red") return key;
    return uint64_t{0};
  };
  const uint64_t red_key = red_of(index);
  ASSERT_NE(red_key, 0u);
  const std::string id = "A:" + object_id_hex(red_key);
  const auto result = [&](const library::IndexPtr& snapshot, const SoapRequestContext& ctx,
                          const std::string& start = "", const std::string& count = "") {
    SoapArgMap args{{"ObjectID", id}, {"BrowseFlag", "BrowseDirectChildren"}};
    if (!start.empty()) args["StartingIndex"] = start;
    if (!count.empty()) args["RequestedCount"] = count;
    const ActionOutcome out = cds_call("Browse", args, ctx, snapshot);
    EXPECT_TRUE(out.ok()) << out.fault_text;
    return get(out.pairs, "Result") + "|" + get(out.pairs, "NumberReturned") + "|" + get(out.pairs, "TotalMatches");
  };
  const std::string first = result(index, kCtx);
  EXPECT_EQ(result(index, kCtx), first);
  EXPECT_NE(first.find("http://192.168.1.5:9400/media/"), std::string::npos);

  const SoapRequestContext other{"http://10.0.0.2:9400", "10.0.0.3"};
  const std::string via_other = result(index, other);
  EXPECT_EQ(via_other.find("192.168.1.5"), std::string::npos);
  EXPECT_NE(via_other.find("http://10.0.0.2:9400/media/"), std::string::npos);

  EXPECT_NE(result(index, kCtx, "1", "1"), first);
  EXPECT_EQ(count_of(result(index, kCtx, "1", "1"), "<item "), 1u);

  cds_set_local_files(true);
  EXPECT_NE(result(index, kCtx).find("file:///music/"), std::string::npos);
  cds_set_local_files(false);
  EXPECT_EQ(result(index, kCtx), first);

  // A new snapshot, here with a retitled track, is never answered from the old one.
  Lib changed;
  changed.folder("/music");
  changed.folder("/music/Red");
  changed.track({"/music/Red/01 a.flac", "Scarlet", "Red", {"Ann"}, {"Rock"}, 1, "2001"});
  changed.track({"/music/Red/02 b.flac", "Rouge", "Red", {"Ann"}, {"Rock"}, 2, "2001"});
  const library::IndexPtr next = changed.build();
  ASSERT_EQ(red_of(next), red_key);
  const std::string after = result(next, kCtx);
  EXPECT_NE(after.find("Scarlet"), std::string::npos);
  EXPECT_EQ(after.find("Rosso"), std::string::npos);
  EXPECT_NE(result(index, kCtx).find("Rosso"), std::string::npos);
}

// The SOAP answer of an album listing, written as the front writes it: with
// the kept escaped Result when Browse hands one back (kept, when set, gets it).
std::string album_answer(const library::IndexPtr& snapshot, const std::string& id, SoapRequestContext ctx,
                         bool take_escaped, const std::string& start = "", const std::string& count = "",
                         std::shared_ptr<const std::string>* kept = nullptr) {
  SoapArgMap args{{"ObjectID", id}, {"BrowseFlag", "BrowseDirectChildren"}};
  if (!start.empty()) args["StartingIndex"] = start;
  if (!count.empty()) args["RequestedCount"] = count;
  EscapedResult escaped;
  if (take_escaped) ctx.escaped_result = &escaped;
  const ActionOutcome out = cds_call("Browse", args, ctx, snapshot);
  EXPECT_TRUE(out.ok()) << out.fault_text;
  if (kept) *kept = escaped.kept;
  return soap_reply_text("ContentDirectory", "Browse", out.pairs, &escaped);
}

uint64_t album_key(const library::IndexPtr& snapshot, const std::string& title) {
  for (const auto& [key, album] : snapshot->views.albums)
    if (album.title == title) return key;
  return 0;
}

TEST_F(BrowseTest, KeptAlbumListingsAnswerTheSameBytes) {
  const std::string red = "A:" + object_id_hex(album_key(index, "Red"));
  const SoapRequestContext other{"http://10.0.0.2:9400", "10.0.0.3"};
  std::shared_ptr<const std::string> kept;
  // The first answer is written and kept; the next ones come from the cache.
  for (int round = 0; round < 3; ++round) {
    for (const SoapRequestContext& ctx : {kCtx, other}) {
      const std::string plain = album_answer(index, red, ctx, false);
      EXPECT_EQ(album_answer(index, red, ctx, true, "", "", &kept), plain);
      ASSERT_TRUE(kept);
      EXPECT_NE(plain.find(ctx.base_url + "/media/"), std::string::npos);
      EXPECT_NE(kept->find("&lt;item id=&quot;F"), std::string::npos);
    }
  }
  EXPECT_EQ(album_answer(index, red, kCtx, true, "1", "1"), album_answer(index, red, kCtx, false, "1", "1"));
  // Other listings are not kept: the front escapes them itself.
  album_answer(index, "F", kCtx, true, "", "", &kept);
  EXPECT_FALSE(kept);

  // A rescan that retitles a track answers the new title at once.
  const std::string before = album_answer(index, red, kCtx, true);
  Lib changed;
  changed.folder("/music");
  changed.folder("/music/Red");
  changed.track({"/music/Red/01 a.flac", "Scarlet & <Crimson>", "Red", {"Ann"}, {"Rock"}, 1, "2001"});
  changed.track({"/music/Red/02 b.flac", "Rouge", "Red", {"Ann"}, {"Rock"}, 2, "2001"});
  const library::IndexPtr next = changed.build();
  const std::string after = album_answer(next, red, kCtx, true);
  EXPECT_EQ(after, album_answer(next, red, kCtx, false));
  EXPECT_NE(after.find("Scarlet &amp;amp; &amp;lt;Crimson&amp;gt;"), std::string::npos);
  EXPECT_EQ(after.find("Rosso"), std::string::npos);
  EXPECT_NE(before, after);
}

TEST_F(BrowseTest, AlbumPageCacheStaysWithinItsBounds) {
  const std::string red = "A:" + object_id_hex(album_key(index, "Red"));
  std::shared_ptr<const std::string> hot;
  const std::string hot_answer = album_answer(index, red, kCtx, true, "", "", &hot);
  // Many distinct pages, the first one asked again between them: the pages
  // held stay bounded, and the one in use is never the one let go.
  for (int i = 1; i <= 3 * static_cast<int>(kCdsPageCacheMax); ++i) {
    album_answer(index, red, kCtx, true, std::to_string(i % 3), std::to_string(i));
    std::shared_ptr<const std::string> again;
    EXPECT_EQ(album_answer(index, red, kCtx, true, "", "", &again), hot_answer);
    EXPECT_EQ(again, hot);
    ASSERT_LE(cds_album_page_cache_use().pages, kCdsPageCacheMax);
  }
  EXPECT_EQ(cds_album_page_cache_use().pages, kCdsPageCacheMax);

  // Long base URLs make large pages: the bytes bound holds before the count does.
  for (int i = 0; i < 300; ++i) {
    const SoapRequestContext ctx{"http://" + std::string(20000, 'h') + std::to_string(i) + ":9400", "10.0.0.3"};
    const std::string answer = album_answer(index, red, ctx, true);
    ASSERT_NE(answer.find(ctx.base_url + "/media/"), std::string::npos);
    const CdsPageCacheUse use = cds_album_page_cache_use();
    ASSERT_LE(use.bytes, kCdsPageCacheBytes);
    ASSERT_LE(use.pages, kCdsPageCacheMax);
  }
  EXPECT_LT(cds_album_page_cache_use().pages, kCdsPageCacheMax);

  // Browsed from several threads at once, every answer is the right one.
  const std::string blue = "A:" + object_id_hex(album_key(index, "Blue"));
  const std::string want_red = album_answer(index, red, kCtx, false);
  const std::string want_blue = album_answer(index, blue, kCtx, false);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool is_red = (i + t) % 2 == 0;
        if (album_answer(index, is_red ? red : blue, kCtx, true) != (is_red ? want_red : want_blue)) ++wrong;
        album_answer(index, red, kCtx, true, "0", std::to_string(i + 1000 * t));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(BrowseTest, TrackItem) {
  const ActionOutcome out = browse(index, "F" + object_id_hex(blue1), "BrowseMetadata");
  ASSERT_TRUE(out.ok());
  const std::string r = get(out.pairs, "Result");
  const std::string blue_folder = "F" + object_id_hex(library::library_path_id(u"/music/Blue"));
  EXPECT_NE(r.find("<item id=\"F" + object_id_hex(blue1) + "\" parentID=\"" + blue_folder +
                   "\" restricted=\"1\"><dc:title>Azul</dc:title><upnp:class>object.item.audioItem.musicTrack"
                   "</upnp:class><dc:creator>Bob; Cy</dc:creator><upnp:artist>Bob</upnp:artist>"
                   "<upnp:artist>Cy</upnp:artist><upnp:album>Blue</upnp:album>"
                   "<upnp:originalTrackNumber>1</upnp:originalTrackNumber><upnp:genre>Jazz</upnp:genre>"
                   "<dc:date>1999-05-06</dc:date>"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
                   "01700000000000000000000000000000\" size=\"1000\" duration=\"0:01:05.250\" "
                   "sampleFrequency=\"44100\" bitsPerSample=\"16\" nrAudioChannels=\"2\">"
                   "http://192.168.1.5:9400/media/" +
                   object_id_hex(blue1) + ".mp3</res></item>"),
            std::string::npos)
      << r;
  EXPECT_EQ(get(out.pairs, "UpdateID"), std::to_string(library::library_update_id()));

  cds_set_local_files(true);
  const std::string local = get(browse(index, "F" + object_id_hex(red1), "BrowseMetadata").pairs, "Result");
  cds_set_local_files(false);
  EXPECT_NE(local.find(">file:///music/Red/01%20a.flac</res>"), std::string::npos) << local;
}

TEST(Didl, HostileTagsAreEscaped) {
  cds_set_enabled_tags({"work", "publisher"});
  Lib lib;
  lib.folder("/m");
  LibraryEntry* e = nullptr;
  const uint64_t id = lib.track({"/m/\"q\" <&>.flac", "</dc:title><item id=\"x\">&amp;", "A\x01" "B\xff",
                                 {"]]><!--"}, {"\xc0\xaf"}, 0, "2000"});
  e = &lib.index->entries[id];
  e->tags.more.edit().work = "<script>\x7f";
  e->tags.more.edit().publisher = "P\"ub";
  const library::IndexPtr index = lib.build();
  const ActionOutcome out = browse(index, "F" + object_id_hex(id), "BrowseMetadata");
  ASSERT_TRUE(out.ok());
  const std::string r = get(out.pairs, "Result");
  EXPECT_NE(r.find("<dc:title>&lt;/dc:title&gt;&lt;item id=&quot;x&quot;&gt;&amp;amp;</dc:title>"), std::string::npos)
      << r;
  EXPECT_NE(r.find("<upnp:album>A\xEF\xBF\xBD" "B\xEF\xBF\xBD</upnp:album>"), std::string::npos) << r;
  EXPECT_NE(r.find("<upnp:artist>]]&gt;&lt;!--</upnp:artist>"), std::string::npos);
  EXPECT_NE(r.find("<orvik:Work>&lt;script&gt;\xEF\xBF\xBD</orvik:Work>"), std::string::npos) << r;
  EXPECT_NE(r.find("<dc:publisher>P&quot;ub</dc:publisher>"), std::string::npos);
  EXPECT_NE(r.find("/media/" + object_id_hex(id) + ".flac</res>"), std::string::npos);
  // Every "<" in the document opens one of our own elements.
  for (size_t p = r.find('<'); p != std::string::npos; p = r.find('<', p + 1)) {
    const std::string tag = r.substr(p, 12);
    EXPECT_TRUE(tag.rfind("<DIDL", 0) == 0 || tag.rfind("</", 0) == 0 || tag.rfind("<item", 0) == 0 ||
                tag.rfind("<dc:", 0) == 0 || tag.rfind("<upnp:", 0) == 0 || tag.rfind("<res", 0) == 0 ||
                tag.rfind("<orvik:", 0) == 0)
        << tag;
  }
  cds_set_enabled_tags({"composer"});
}

TEST(Didl, DebugListingOfHostileObjects) {
  Lib lib;
  lib.folder("/m");
  const uint64_t plain = lib.track({"/m/a.flac", "Plain", "", {"Ann <&>"}, {}, 0, ""});
  const uint64_t huge = lib.track({"/m/b.flac", std::string(70 * 1024, 'x'), "", {}, {}, 0, ""});
  const uint64_t forged = lib.track({"/m/c.flac", "one\n[INFO] [cds] forged", "", {}, {}, 0, ""});
  const library::IndexPtr index = lib.build();
  log_configure(false, true);
  log_set_level(2);
  testing::internal::CaptureStderr();
  const ActionOutcome out = browse(index, "F", "BrowseDirectChildren");
  const ActionOutcome fault =
      cds_call("Browse", {{"ObjectID", "x\r\ny"}, {"BrowseFlag", "BrowseMetadata"}}, kCtx, index);
  const std::string log = testing::internal::GetCapturedStderr();
  log_configure(false, false);
  log_set_level(1);
  ASSERT_TRUE(out.ok());
  EXPECT_NE(log.find("  track F" + object_id_hex(plain) + "  Plain  | Ann <&>\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("  track F" + object_id_hex(huge)), std::string::npos);
  EXPECT_NE(log.find("  track F" + object_id_hex(forged) + "  one?[INFO] [cds] forged\n"), std::string::npos);
  EXPECT_EQ(log.find("\n[INFO] [cds] forged"), std::string::npos);
  EXPECT_NE(log.find("Browse F BrowseDirectChildren 0+0 sort=[] filter=[] -> 3 of 3 (from 192.168.1.9) "
                     "addresses=3 http://"),
            std::string::npos)
      << log;
  // The front logs fault texts: they carry no line breaks either.
  EXPECT_EQ(fault.fault_text, "no such object: x??y");
}

TEST(Didl, TrackMetadataAndOptionalTags) {
  LibraryEntry e;
  e.tags.album_artists = {"X", "Y"};
  e.tags.composers = {"Bach"};
  e.tags.more.edit().publisher = "Lab";
  e.tags.more.edit().label = "Lab";
  e.tags.more.edit().conductors = {"Karl"};
  struct Case {
    std::vector<std::string> tags;
    std::string expected;
  } cases[] = {
      {{}, "<dc:creator>X; Y</dc:creator><upnp:artist role=\"AlbumArtist\">X</upnp:artist>"
           "<upnp:artist role=\"AlbumArtist\">Y</upnp:artist>"},
      {{"composer", "composerArtist", "unknownKey"},
       "<upnp:author role=\"Composer\">Bach</upnp:author><upnp:artist role=\"Composer\">Bach</upnp:artist>"},
      {{"publisher"}, "<dc:publisher>Lab</dc:publisher>"},
      {{"conductor", "producer"}, "<upnp:artist role=\"Conductor\">Karl</upnp:artist>"},
  };
  const std::string base = "<dc:creator>X; Y</dc:creator><upnp:artist role=\"AlbumArtist\">X</upnp:artist>"
                           "<upnp:artist role=\"AlbumArtist\">Y</upnp:artist>";
  for (const Case& c : cases) {
    cds_set_enabled_tags(c.tags);
    cds_begin_request();
    const std::string want = c.tags.empty() ? c.expected : base + c.expected;
    EXPECT_EQ(didl_track_metadata(e), want);
  }
  e.tags.more.edit().label = "Other";
  cds_set_enabled_tags({"publisher"});
  cds_begin_request();
  EXPECT_EQ(didl_track_metadata(e), base + "<dc:publisher>Lab</dc:publisher><dc:publisher>Other</dc:publisher>");
  cds_set_enabled_tags({"composer"});
  cds_begin_request();
  EXPECT_EQ(cds_optional_tag_table().size(), 20u);
  EXPECT_STREQ(cds_optional_tag_table()[1].didl_form, "upnp:artist role=\"Composer\" - how JPLAY counts composers");

  library::AlbumRecord album;
  album.title = "Live";
  album.label = "CD 2";
  EXPECT_EQ(album_display_title(album), "Live [CD 2]");
  LibraryEntry bare;
  bare.name = "03 song";
  bare.title_suffix = " (2)";
  EXPECT_EQ(track_display_title(bare), "03 song (2)");
  EXPECT_EQ(didl_track_metadata(bare), "");
}

TEST(Didl, DatesDurationsAndFileUrls) {
  EXPECT_EQ(didl_date("2001"), "2001-01-01");
  EXPECT_EQ(didl_date("2001-07"), "2001-01-01");
  EXPECT_EQ(didl_date("2001-07-04T10"), "2001-07-04");
  EXPECT_EQ(didl_date("c. 2001"), "");
  EXPECT_EQ(didl_date("200"), "");
  EXPECT_EQ(didl_duration(65.25), "0:01:05.250");
  EXPECT_EQ(didl_duration(90000), "25:00:00.000");
  EXPECT_EQ(didl_duration(1e300), "0:00:00.000");
  EXPECT_EQ(file_url_from_path(u"/srv/A b/\u00e9#%.flac"), "file:///srv/A%20b/%C3%A9%23%25.flac");
  EXPECT_EQ(file_url_from_path(u"C:/Music/x.flac"), "file:///C:/Music/x.flac");
  // A backslash belongs to the name: "AC\\DC" is one folder, not two.
  EXPECT_EQ(file_url_from_path(u"/m/AC\\DC/a\\b.flac"), "file:///m/AC%5CDC/a%5Cb.flac");
  EXPECT_EQ(file_url_from_path(u"\\x.flac"), "file:///%5Cx.flac");
}

TEST(ConnectionManager, Actions) {
  const ActionOutcome info = connmgr_call("GetProtocolInfo", {});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.pairs[0].first, "Source");
  EXPECT_EQ(count_of(info.pairs[0].second, "http-get:*:"), 7u);
  EXPECT_EQ(info.pairs[0].second.rfind("http-get:*:audio/x-flac:", 0), 0u);
  EXPECT_NE(info.pairs[0].second.find(",http-get:*:audio/mp4:DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
                                      "01700000000000000000000000000000"),
            std::string::npos);
  EXPECT_EQ(info.pairs[0].second.back(), '0');
  EXPECT_EQ(info.pairs[1], (std::pair<std::string, std::string>{"Sink", ""}));
  EXPECT_EQ(get(connmgr_call("GetCurrentConnectionIDs", {}).pairs, "ConnectionIDs"), "0");
  const SoapPairs expected = {{"RcsID", "-1"},          {"AVTransportID", "-1"},  {"ProtocolInfo", ""},
                              {"PeerConnectionManager", ""}, {"PeerConnectionID", "-1"}, {"Direction", "Output"},
                              {"Status", "OK"}};
  EXPECT_EQ(connmgr_call("GetCurrentConnectionInfo", {}).pairs, expected);
  EXPECT_EQ(connmgr_call("GetCurrentConnectionInfo", {{"ConnectionID", "0"}}).pairs, expected);
  for (const char* bad : {"1", "00", "", " 0"}) {
    const ActionOutcome out = connmgr_call("GetCurrentConnectionInfo", {{"ConnectionID", bad}});
    EXPECT_EQ(out.fault_code, 706) << bad;
    EXPECT_EQ(out.fault_text, "Invalid connection reference");
  }
  EXPECT_EQ(connmgr_call("getprotocolinfo", {}).fault_code, 401);
  EXPECT_EQ(connmgr_call("", {}).fault_text, "Invalid Action");
}

TEST(DlnaProfiles, Table) {
  struct Case {
    std::string ext;
    uint32_t kind;
    std::string mime;
  } cases[] = {
      {"wav", 1, "audio/wav"},   {"flac", 2, "audio/x-flac"}, {"aif", 3, "audio/x-aiff"}, {"aiff", 3, "audio/x-aiff"},
      {"aifc", 3, "audio/x-aiff"}, {"dsf", 4, "audio/x-dsf"}, {"dff", 5, "audio/x-dff"},  {"mp3", 6, "audio/mpeg"},
      {"m4a", 7, "audio/mp4"},   {"mp4", 0, "application/octet-stream"}, {"FLAC", 0, "application/octet-stream"},
      {"", 0, "application/octet-stream"},
  };
  const std::string common = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
  for (const Case& c : cases) {
    const uint32_t kind = library::audio_format_from_ext(c.ext);
    EXPECT_EQ(kind, c.kind) << c.ext;
    EXPECT_EQ(audio_format_mime(kind), c.mime) << c.ext;
    EXPECT_EQ(dlna_content_features(kind), (kind == 6 ? "DLNA.ORG_PN=MP3;" : "") + common) << c.ext;
    EXPECT_EQ(dlna_protocol_info(kind), "http-get:*:" + c.mime + ":" + dlna_content_features(kind));
  }
  EXPECT_EQ(std::string(audio_format_mime(99)), "application/octet-stream");
}

TEST(ContentDirectory, FixedActions) {
  EXPECT_EQ(cds_call("GetSortCapabilities", {}, kCtx).pairs, (SoapPairs{{"SortCaps", ""}}));
  EXPECT_EQ(get(cds_call("GetSearchCapabilities", {}, kCtx).pairs, "SearchCaps"),
            "upnp:class,dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,upnp:author");
  EXPECT_EQ(get(cds_call("GetSystemUpdateID", {}, kCtx).pairs, "Id"), std::to_string(library::library_update_id()));
  EXPECT_EQ(cds_call("Nope", {}, kCtx).fault_code, 401);
  int counted = 0;
  cds_set_request_counter([&](const std::string& client, bool is_search) {
    EXPECT_EQ(client, "192.168.1.9");
    counted += is_search ? 10 : 1;
  });
  cds_call("Browse", {{"ObjectID", "0"}, {"BrowseFlag", "x"}}, kCtx);
  cds_call("Search", {}, kCtx);
  cds_call("GetSortCapabilities", {}, kCtx);
  cds_set_request_counter(nullptr);
  EXPECT_EQ(counted, 11);
  cds_set_enabled_tags({"work", "composer", "work"});
  EXPECT_EQ(cds_enabled_tags_list(), (std::vector<std::string>{"composer", "work"}));
  cds_set_enabled_tags({"composer"});
}

}  // namespace
}  // namespace server
