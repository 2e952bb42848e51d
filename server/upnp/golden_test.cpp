// The sample library's object ids and every Browse answer (and a few Searches)
// against golden files, so that changes to how the library is stored cannot
// move an id or change a byte of what control points see. The same answers
// must come from the index built by this build and from the index read back
// from "library.cache" files: the golden cache written by an earlier build and
// the one this build writes (which must equal it byte for byte).
//
// ORVIK_GOLDEN_UPDATE=1 writes the golden files anew (only on purpose: they
// are what control points' bookmarks rely on).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "server/library/cache.h"
#include "server/library/ids.h"
#include "server/library/index.h"
#include "server/library/text.h"
#include "server/library/views.h"
#include "server/upnp/content_directory.h"

namespace server {
namespace {

using library::LibraryEntry;

const std::string kGoldenDir = std::string(ORVIK_SOURCE_DIR) + "/server/upnp/testdata/golden";

// What one sample file is made of. sample_index fills it by position in braces, so the order of
// the fields is part of every track line below; rarer tags are set afterwards on the entry that
// track() returns.
struct Track {
  std::string path;
  std::string title;
  std::string album;
  library::TextList artists;
  library::TextList album_artists;
  library::TextList genres;
  uint32_t track = 0;
  uint32_t disc = 0;
  std::string date;
};

// Builds an index by hand, with no files on disk. folder() and track() only store entries, link
// them to their parents and count them; index_build has to run before the result is browsed. A
// folder must be added before anything inside it.
class Sample {
 public:
  std::shared_ptr<library::Index> index = std::make_shared<library::Index>();

  LibraryEntry& folder(const std::string& path, const std::string& cover = "") {
    LibraryEntry e;
    e.is_folder = true;
    e.path = library::utf8_to_wide(path);
    // The id is computed from the path alone, so the order in which the sample is built does not
    // change it.
    e.id = library::library_path_id(e.path.str());
    const size_t slash = path.rfind('/');
    // The last slash splits parent from name: "/music/Ann Arbor" has the parent "/music", while
    // "/music" has its slash at 0 and so no parent.
    const std::string parent = slash == 0 ? std::string() : path.substr(0, slash);
    const uint64_t pid = parent.empty() ? 0 : library::library_path_id(library::utf8_to_wide(parent));
    // A parent that is not in the index yet counts as none, and the folder is then listed as a
    // root. Hence parents come first in sample_index.
    e.parent_id = index->entries.count(pid) ? pid : 0;
    e.name = path.substr(slash + 1);
    if (!cover.empty()) {
      e.cover_path = library::utf8_to_wide(path + "/" + cover);
      // The text after the last dot: "cover.jpg" gives "jpg".
      e.cover_type = cover.substr(cover.rfind('.') + 1);
    }
    if (e.parent_id)
      index->entries[e.parent_id].children.edit().push_back(e.id);
    else
      index->root_ids.push_back(e.id);
    ++index->folder_count;
    // The entry is moved in only after its id was used for linking, and the returned reference is
    // to the stored entry, so callers can go on editing it. Adding one path twice would list its
    // id twice.
    LibraryEntry& stored = index->entries[e.id];
    stored = std::move(e);
    return stored;
  }

  LibraryEntry& track(const Track& t) {
    LibraryEntry e;
    e.path = library::utf8_to_wide(t.path);
    e.id = library::library_path_id(e.path.str());
    const std::string dir = t.path.substr(0, t.path.rfind('/'));
    // Unlike in folder(), the parent is not looked up first. The containing folder must already
    // exist, or the link below would create an empty entry in its place.
    e.parent_id = library::library_path_id(library::utf8_to_wide(dir));
    const std::string file = t.path.substr(t.path.rfind('/') + 1);
    // "01 Rosso.flac" is split at the last dot into the name "01 Rosso" and the extension "flac".
    e.name = file.substr(0, file.rfind('.'));
    e.ext = file.substr(file.rfind('.') + 1);
    e.kind = library::audio_format_from_ext(e.ext);
    // Size and time are made up from the length of the path, so they are the same on every run and
    // differ between most files. "/music/Loose/deep.dsf" has 21 bytes, which gives a size of 1021.
    e.size = 1000 + t.path.size();
    e.mtime = 133000000000000000ull + t.path.size();
    // Track 1 lasts 61.5 seconds and track 4 lasts 64.5, so the tracks of an album have different
    // lengths; a file without a number lasts 60.5.
    e.duration = 60.5 + static_cast<double>(t.track);
    // DSF files get the DSD64 rate with one bit per sample; the other formats get CD values.
    e.sample_rate = e.kind == library::kDsf ? 2822400 : 44100;
    e.bits = e.kind == library::kDsf ? 1 : 16;
    e.channels = 2;
    e.bitrate = e.kind == library::kMp3 ? 320000 : 0;
    e.codec = e.kind == library::kMp4 ? "alac" : "";
    e.tags.title = t.title;
    e.tags.album = t.album;
    e.tags.artists = t.artists;
    e.tags.album_artists = t.album_artists;
    e.tags.genres = t.genres;
    e.tags.track_number = t.track;
    e.tags.disc_number = t.disc;
    e.tags.date = t.date;
    index->entries[e.parent_id].children.edit().push_back(e.id);
    ++index->track_count;
    LibraryEntry& stored = index->entries[e.id];
    stored = std::move(e);
    return stored;
  }
};

// Rock, jazz, classical, a set on two disc folders, the same album in two
// formats and in two folders, a compilation, untagged files, non-ASCII names.
std::shared_ptr<library::Index> sample_index() {
  Sample s;
  s.folder("/music");
  s.folder("/music/Ann Arbor");
  s.folder("/music/Ann Arbor/Red", "cover.jpg");
  // The one full date on this album; the other tracks have only the year, so both forms occur
  // within one album.
  s.track({"/music/Ann Arbor/Red/01 Rosso.flac", "Rosso", "Red", {"Ann Arbor"}, {}, {"Rock"}, 1, 0, "2001-03-04"});
  s.track({"/music/Ann Arbor/Red/02 Rouge.flac", "Rouge", "Red", {"Ann Arbor"}, {}, {"Rock", "Pop"}, 2, 0, "2001"});
  s.track({"/music/Ann Arbor/Red/03 Rot.flac", "Rot", "Red", {"Ann Arbor", "Bob Cat"}, {}, {"Rock"}, 3, 0, "2001"});
  s.folder("/music/Ann Arbor/Red (mp3)", "folder.png");
  // Same album, artist and titles as the FLAC folder, but as MP3 and with another cover file.
  s.track({"/music/Ann Arbor/Red (mp3)/01 Rosso.mp3", "Rosso", "Red", {"Ann Arbor"}, {}, {"Rock"}, 1, 0, "2001"});
  s.track({"/music/Ann Arbor/Red (mp3)/02 Rouge.mp3", "Rouge", "Red", {"Ann Arbor"}, {}, {"Rock"}, 2, 0, "2001"});
  s.folder("/music/Ann Arbor/Blue");
  LibraryEntry& pic = s.track(
      {"/music/Ann Arbor/Blue/01 Azul.m4a", "Azul", "Blue", {"Ann Arbor"}, {"Ann Arbor"}, {"Jazz"}, 1, 0, "1999"});
  // Stands for an embedded picture; this folder has no cover file. The edits are made before the
  // next entry is added, so they do not rely on entries keeping their addresses.
  pic.tags.picture_offset = 123;
  pic.tags.picture_length = 4567;
  pic.tags.picture_type = "image/jpeg";
  s.track({"/music/Ann Arbor/Blue/02 Bleu.m4a", "Bleu", "Blue", {"Ann Arbor"}, {"Ann Arbor"}, {"Jazz"}, 2, 0, "1999"});
  s.folder("/music/Bob Cat");
  s.folder("/music/Bob Cat/Live Set");
  s.folder("/music/Bob Cat/Live Set/CD1", "cover.jpg");
  s.track({"/music/Bob Cat/Live Set/CD1/01 Start.flac", "Start", "Live Set", {"Bob Cat"}, {}, {"Jazz"}, 1, 0, "2010"});
  // The date is missing on this track only, so the tracks of one album disagree about it.
  s.track({"/music/Bob Cat/Live Set/CD1/02 Middle.flac", "Middle", "Live Set", {"Bob Cat"}, {}, {"Jazz"}, 2, 0, ""});
  s.folder("/music/Bob Cat/Live Set/CD2");
  s.track({"/music/Bob Cat/Live Set/CD2/01 End.flac", "End", "Live Set", {"Bob Cat"}, {}, {"Jazz"}, 1, 0, "2010"});
  s.folder("/music/Bob Cat/Tour");
  // Here the disc is given twice, in the album title and in the disc number, and both discs lie in
  // one folder. Live Set above does the reverse: one title, two folders, no disc numbers.
  s.track({"/music/Bob Cat/Tour/1-01 One.flac", "One", "Tour (Disc 1)", {"Bob Cat"}, {}, {}, 1, 1, "2012"});
  s.track({"/music/Bob Cat/Tour/2-01 Two.flac", "Two", "Tour (Disc 2)", {"Bob Cat"}, {}, {}, 1, 2, "2012"});
  s.folder("/music/Various");
  s.folder("/music/Various/Hits 2000");
  // Three tracks with different artists and no album artist make this the compilation. The copy
  // below repeats its first track in another folder, without a date.
  s.track({"/music/Various/Hits 2000/01 a.flac", "Alpha", "Hits 2000", {"Ann Arbor"}, {}, {"Pop"}, 1, 0, "2000"});
  s.track({"/music/Various/Hits 2000/02 b.flac", "Beta", "Hits 2000", {"Cleo Dune"}, {}, {"Pop"}, 2, 0, "2000"});
  s.track({"/music/Various/Hits 2000/03 c.flac", "Gamma", "Hits 2000", {"Émile Ötzi"}, {}, {"Pop"}, 3, 0, "2000"});
  s.folder("/music/Various/Hits 2000 copy");
  s.track({"/music/Various/Hits 2000 copy/01 a.flac", "Alpha", "Hits 2000", {"Ann Arbor"}, {}, {"Pop"}, 1, 0, ""});
  s.folder("/music/Loose");
  s.track({"/music/Loose/untitled take.wav", "", "", {}, {}, {}, 0, 0, ""});
  // The file name holds &, < and > as well as non-ASCII letters, and with no title tag it is all
  // there is to show, so it exercises the escaping in the answers.
  s.track({"/music/Loose/Ça & <ça>.aif", "", "", {}, {}, {}, 0, 0, ""});
  // The artist differs from "Ann Arbor" only by accent and case, which brings the comparison of
  // names into the golden answers. The quotes in the title need escaping.
  s.track({"/music/Loose/deep.dsf", "Deep \"DSD\"", "", {"ÀNN arbor"}, {}, {}, 0, 0, "1985-01-01"});
  s.folder("/classical");
  s.folder("/classical/Brahms");
  s.folder("/classical/Brahms/Symphony 4", "front.jpg");
  for (uint32_t n = 1; n <= 4; ++n) {
    // For n = 1 this is "01 Movement.flac" with the title "Symphony No. 4: 1. Movement". The work
    // and movement tags below carry the same facts in separate fields.
    LibraryEntry& t = s.track({"/classical/Brahms/Symphony 4/0" + std::to_string(n) + " Movement.flac",
                               "Symphony No. 4: " + std::to_string(n) + ". Movement", "Symphony No. 4",
                               {"Wiener Philharmoniker", "Carlos Kleiber"}, {"Carlos Kleiber"}, {"Classical"}, n, 0,
                               "1981-03-12"});
    t.tags.composers = {"Johannes Brahms"};
    t.tags.more.edit().conductors = {"Carlos Kleiber"};
    t.tags.more.edit().orchestras = {"Wiener Philharmoniker"};
    t.tags.more.edit().work = "Symphony No. 4 in E minor, Op. 98";
    t.tags.more.edit().movement = std::to_string(n);
    t.tags.more.edit().movement_name = "Movement " + std::to_string(n);
    t.tags.more.edit().label = "DG";
    t.tags.more.edit().publisher = "Deutsche Grammophon";
    t.tags.more.edit().recording_date = "1980-03";
    t.tags.more.edit().recording_location = "Musikverein, Wien";
    t.tags.more.edit().style = "Romantic";
    t.tags.more.edit().period = "Romantic";
    t.tags.more.edit().producers = {"Hans Hirsch"};
    t.tags.more.edit().engineers = {"Klaus Scheibe"};
  }
  s.folder("/classical/Bach");
  for (uint32_t n = 1; n <= 3; ++n) {
    LibraryEntry& t = s.track({"/classical/Bach/" + std::to_string(n) + " Cantata.dsf", "Cantata " + std::to_string(n),
                               "Cantatas", {"Anne Solo"}, {}, {"Classical", "Baroque"}, n, 0, "2015"});
    t.tags.composers = {"Johann Sebastian Bach"};
    t.tags.more.edit().soloists = {"Anne Solo", "Ben Bass"};
    t.tags.more.edit().ensembles = {"Bach Collegium"};
    t.tags.more.edit().choirs = {"Chorus Musicus"};
    t.tags.more.edit().instruments = {"organ"};
    t.tags.more.edit().involved_people = {"continuo: Carl"};
    t.tags.more.edit().disc_subtitle = "Leipzig";
    // Tracks 1 and 2 share one work and track 3 has another, so one album holds two works.
    t.tags.more.edit().work = n < 3 ? "BWV 140" : "BWV 147";
  }
  // The index is returned unbuilt; each test calls index_build on it first.
  return s.index;
}

// One round of browse_everything: the heading written to the text and the three settings that are
// applied before browsing.
struct Settings {
  const char* name;
  bool tag_views;
  bool local_files;
  std::vector<std::string> tags;
};

// Turns an answer into lines of name=value in the order returned. A fault becomes text as well, so
// it is compared with the golden file instead of stopping the walk.
std::string pairs_text(const ActionOutcome& out) {
  if (!out.ok()) return "fault " + std::to_string(out.fault_code) + ": " + out.fault_text + "\n";
  std::string s;
  for (const auto& [n, v] : out.pairs) s += n + "=" + v + "\n";
  return s;
}

// Object ids named in a DIDL-Lite result (containers first flagged).
void ids_in(const std::string& didl, std::vector<std::pair<std::string, bool>>& out) {
  for (const char* tag : {"<container id=\"", "<item id=\""}) {
    const std::string t = tag;
    // A plain text search, so it relies on id being the first attribute. The id is what lies
    // between the end of the match and the next quote.
    for (size_t p = didl.find(t); p != std::string::npos; p = didl.find(t, p + 1)) {
      const size_t b = p + t.size();
      const size_t e = didl.find('"', b);
      // The second character tells the two tags apart: 'c' in "<container", 'i' in "<item".
      out.emplace_back(didl.substr(b, e - b), t[1] == 'c');
    }
  }
}

// Empty when there is no Result, as after a fault; ids_in then finds nothing and the walk does not
// go further down from there.
std::string result_of(const ActionOutcome& out) {
  for (const auto& [n, v] : out.pairs)
    if (n == "Result") return v;
  return {};
}

// Every object reached from "0": its metadata, its children whole and in
// pages, then a few Searches; all in one text.
std::string browse_everything(const library::IndexPtr& index) {
  // Fixed addresses and a fixed update id, so that nothing in the answers depends on the machine
  // or on earlier tests.
  const SoapRequestContext ctx{"http://192.168.1.5:9400", "192.168.1.9"};
  library::library_update_id_set(4242);
  std::string text;
  const Settings settings[] = {
      {"tag views, every tag", true, false,
       {"composer", "conductor", "orchestra", "soloists", "ensemble", "choir", "work"}},
      {"folders and local files", false, true, {}},
  };
  for (const Settings& st : settings) {
    cds_set_tag_views(st.tag_views);
    cds_set_local_files(st.local_files);
    cds_set_enabled_tags(st.tags);
    text += "#### " + std::string(st.name) + "\n";
    // An object can be reached through several views, so each id is queued once only. This also
    // ends the walk if containers lead back to each other.
    std::set<std::string> seen{"0"};
    std::deque<std::pair<std::string, bool>> queue{{"0", true}};
    while (!queue.empty()) {
      // Copied before pop_front destroys the element; the lambda below uses the copy.
      const std::string id = queue.front().first;
      const bool container = queue.front().second;
      queue.pop_front();
      auto call = [&](const std::string& flag, const std::string& start, const std::string& count) {
        SoapArgMap args{{"ObjectID", id}, {"BrowseFlag", flag}, {"Filter", "*"}, {"StartingIndex", start},
                        {"RequestedCount", count}, {"SortCriteria", ""}};
        const ActionOutcome out = cds_call("Browse", args, ctx, index);
        text += "== " + id + " " + flag + " " + start + "+" + count + "\n" + pairs_text(out);
        return out;
      };
      call("BrowseMetadata", "0", "0");
      if (!container) continue;
      // A requested count of 0 asks for all children. Only this full answer feeds the queue; the
      // page of two starting at 1 is recorded so that paging is compared too.
      const ActionOutcome all = call("BrowseDirectChildren", "0", "0");
      call("BrowseDirectChildren", "1", "2");
      std::vector<std::pair<std::string, bool>> found;
      ids_in(result_of(all), found);
      for (const auto& f : found)
        if (seen.insert(f.first).second) queue.push_back(f);
    }
    const char* searches[] = {
        "upnp:class derivedfrom \"object.item.audioItem\"",
        "dc:title contains \"ro\"",
        "upnp:artist = \"Ann Arbor\" and upnp:class derivedfrom \"object.item.audioItem\"",
        "upnp:class = \"object.container.album.musicAlbum\"",
        "upnp:genre contains \"classical\" or dc:creator contains \"cat\"",
    };
    for (const char* criteria : searches)
      for (const char* page : {"0+0", "2+3"}) {
        // Start and count are packed into one string: "2+3" starts at index 2 and asks for 3
        // results.
        const std::string p = page;
        SoapArgMap args{{"ContainerID", "0"}, {"SearchCriteria", criteria}, {"Filter", "*"},
                        {"StartingIndex", p.substr(0, p.find('+'))}, {"RequestedCount", p.substr(p.find('+') + 1)},
                        {"SortCriteria", ""}};
        text += "== Search " + std::string(criteria) + " " + p + "\n" + pairs_text(cds_call("Search", args, ctx, index));
      }
  }
  // The settings outlive this call, so they are put to fixed values here and do not stay as the
  // last round left them.
  cds_set_tag_views(true);
  cds_set_local_files(false);
  cds_set_enabled_tags({"composer"});
  return text;
}

// Sorted by path through the map, so the text does not depend on the order in which the index
// holds its entries.
std::string ids_text(const library::Index& index) {
  std::map<std::u16string, uint64_t> by_path;
  for (const auto& [id, e] : index.entries) by_path[e.path.str()] = id;
  std::string s;
  for (const auto& [path, id] : by_path) s += library::utf8_from_wide(path) + " " + std::to_string(id) + "\n";
  return s;
}

// A file that cannot be opened gives an empty string, which expect_same reports as a missing
// golden file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file can be read back at once.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Compares with a golden file and shows the first difference. In update mode the file is written
// first and then read back, so the comparison passes. The ASSERT ends only this helper; the
// calling test goes on.
void expect_same(const std::string& golden_name, const std::string& now) {
  const std::string path = kGoldenDir + "/" + golden_name;
  if (std::getenv("ORVIK_GOLDEN_UPDATE")) write_file(path, now);
  const std::string golden = read_file(path);
  ASSERT_FALSE(golden.empty()) << "no golden file " << path;
  if (golden == now) return;
  size_t at = 0;
  while (at < golden.size() && at < now.size() && golden[at] == now[at]) ++at;
  // Starts the excerpt just after the last line break found at or before the difference, so that
  // the message shows whole lines and not a cut from the middle.
  const size_t from = golden.rfind('\n', at) == std::string::npos ? 0 : golden.rfind('\n', at) + 1;
  ADD_FAILURE() << golden_name << " differs at byte " << at << ":\n golden: " << golden.substr(from, 300)
                << "\n now:    " << now.substr(from, 300);
}

// Arbitrary but fixed values: they are written into the cache, so changing either one changes its
// bytes, and they must come back unchanged when it is parsed.
constexpr uint32_t kCacheUpdateId = 31;
constexpr uint64_t kCacheFingerprint = 0x0123456789ABCDEFull;

TEST(Golden, IdsAndBrowseAnswersOfTheSampleLibrary) {
  std::shared_ptr<library::Index> index = sample_index();
  library::index_build(*index);
  expect_same("ids.txt", ids_text(*index));
  expect_same("browse.txt", browse_everything(index));
}

TEST(Golden, CacheIsTheSameBytesAndLoadsToTheSameAnswers) {
  std::shared_ptr<library::Index> index = sample_index();
  library::index_build(*index);
  const std::string bytes = library::library_cache_bytes(*index, kCacheUpdateId, kCacheFingerprint);
  expect_same("library.cache", bytes);
  const std::string browse = browse_everything(index);

  // The golden cache was written by an earlier build: it loads, and answers the same.
  auto back = std::make_shared<library::Index>();
  uint32_t update_id = 0;
  uint64_t fingerprint = 0;
  // Parses the file from the source tree, not the bytes just made, so a cache that is already on
  // disk is what gets tested.
  ASSERT_TRUE(library::library_cache_parse(read_file(kGoldenDir + "/library.cache"), *back, update_id, fingerprint));
  EXPECT_EQ(update_id, kCacheUpdateId);
  EXPECT_EQ(fingerprint, kCacheFingerprint);
  // A parsed index needs index_build before it is browsed, just like the one made by hand.
  library::index_build(*back);
  EXPECT_EQ(ids_text(*back), ids_text(*index));
  EXPECT_EQ(browse_everything(back), browse);

  // Through a file, as the server writes and reads it.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("orvik-golden-" + std::to_string(::getpid()) + ".cache")).string();
  ASSERT_TRUE(library::library_cache_write(path, *index, kCacheUpdateId, kCacheFingerprint));
  // Writing to a file must add nothing to what library_cache_bytes returns.
  EXPECT_EQ(read_file(path), bytes);
  auto file = std::make_shared<library::Index>();
  ASSERT_TRUE(library::library_cache_read(path, *file, update_id, fingerprint));
  // The file can go before browsing, as the answers come from the index in memory.
  std::filesystem::remove(path);
  library::index_build(*file);
  EXPECT_EQ(browse_everything(file), browse);
}

}  // namespace
}  // namespace server
