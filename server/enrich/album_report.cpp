/*
 * Turns the lines of a track list into an in-memory library index, lets the library group it into
 * albums, and writes one line per album with totals. A second path takes an index that is already
 * grouped and describes titles held by several albums and folders that hold several titles. Both
 * read their result from index.views, so index_build has to run on an index before it is reported.
 * Albums are visited in album_order, and a key with no entry in the albums map is skipped. The
 * current library is only read; the list run fills an index of its own.
 */
#include "server/enrich/album_report.h"

#include <cstdio>
#include <map>
#include <set>
#include <unordered_set>

#include "common/suite_files.h"
#include "server/enrich/foldertag.h"
#include "server/foundation/server_main.h"
#include "server/library/text.h"
#include "server/library/views.h"

namespace enrich {

namespace {

constexpr size_t kTrackListMax = 512u * 1024 * 1024;

// Reads the leading digits and stops at the first other character, so "3/12" gives 3 and an empty
// field gives 0. The value is held at 0xFFFFFFFF after each digit, which keeps the next
// multiplication by ten far inside 64 bits however long the field is.
uint32_t number_of(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
  }
  return static_cast<uint32_t>(v);
}

// Splits at ";" and drops empty parts: "Ann;;Bo" gives "Ann" and "Bo". Spaces around a name are
// kept. The loop ends because the last part sets `from` to one past the field's size.
std::vector<std::string> names_of(std::string_view field) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= field.size()) {
    size_t at = field.find(';', from);
    if (at == std::string_view::npos) at = field.size();
    if (at > from) out.emplace_back(field.substr(from, at - from));
    from = at + 1;
  }
  return out;
}

std::string display_name(const library::AlbumRecord& a) {
  return a.label.empty() ? a.title : a.title + " [" + a.label + "]";
}

// Joins in the set's sorted order, so the same values give the same text whatever order the tracks
// came in.
std::string joined(const std::set<std::string>& s, const char* sep) {
  std::string out;
  for (const std::string& x : s) {
    if (!out.empty()) out += sep;
    out += x;
  }
  return out;
}

}  // namespace

// Walks the path from the top and creates each level that `folders` doesn't know yet. For
// "/Music/Jazz" the levels are "/Music" and then "/Music/Jazz", each keyed by its full path, so
// folders of the same name in different places stay apart. `folders`, `next_id` and `index` belong
// together and must be passed on unchanged from call to call. A parent of 0 means a top level, so
// ids have to start above 0.
uint64_t album_test_folder_id(std::map<std::u16string, uint64_t>& folders, uint64_t& next_id,
                              library::Index& index, const std::u16string& folder_path) {
  uint64_t parent = 0;
  size_t at = 0;
  for (;;) {
    const size_t cut = folder_path.find(kAlbumTestSep, at);
    const bool last = cut == std::u16string::npos;
    const std::u16string level = last ? folder_path : folder_path.substr(0, cut);
    at = last ? folder_path.size() : cut + 1;
    if (level.empty()) continue;  // the leading "/" of an absolute path
    auto it = folders.find(level);
    if (it == folders.end()) {
      library::LibraryEntry f;
      f.id = next_id++;
      f.parent_id = parent;
      f.is_folder = true;
      f.path = level;
      const size_t slash = level.rfind(kAlbumTestSep);
      f.name = library::utf8_from_wide(slash == std::u16string::npos ? level : level.substr(slash + 1));
      // The parent was made or found in the previous round, so its entry exists before a child is
      // added to it.
      if (parent) index.entries[parent].children.edit().push_back(f.id);
      it = folders.emplace(level, f.id).first;
      index.entries.emplace(f.id, std::move(f));
      ++index.folder_count;
    }
    parent = it->second;
    if (last) return parent;
  }
}

int album_test_run(const std::string& list_path, const std::string& report_path) {
  std::string text;
  if (!read_entire_file(list_path, text, kTrackListMax)) {
    std::fprintf(stderr, "can't read %s\n", list_path.c_str());
    return 2;
  }
  library::Index index;
  std::map<std::u16string, uint64_t> folders;
  uint64_t next_id = 1;
  size_t tracks = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> f = enrich_split(line);
    // Lines with fewer than eight fields, such as blank ones, are skipped and not counted; further
    // fields are ignored.
    if (f.size() < 8) continue;
    // A path with at least one "/" keeps its backslashes, since "\" can be part of a file name on
    // Linux.
    std::u16string path = library::utf8_to_wide(f[0]);
    // Lists from Windows name files with "\": the same folders on Linux.
    if (path.find(u'/') == std::u16string::npos)
      for (char16_t& c : path)
        if (c == u'\\') c = kAlbumTestSep;
    const size_t slash = path.rfind(kAlbumTestSep);
    if (slash == std::u16string::npos) continue;
    const std::u16string file = path.substr(slash + 1);
    // The dot is searched for in the file name alone, so a folder such as "Vol.1" can't be
    // mistaken for the start of an extension.
    const size_t dot = file.rfind(u'.');
    library::LibraryEntry e;
    // The track takes its id before its folders do: the first track is 1 and the folders created
    // for it follow from 2.
    e.id = next_id++;
    e.parent_id = album_test_folder_id(folders, next_id, index, path.substr(0, slash));
    e.path = path;
    e.name = library::utf8_from_wide(dot == std::u16string::npos ? file : file.substr(0, dot));
    e.ext = library::utf8_from_wide(library::lower_copy(dot == std::u16string::npos ? file : file.substr(dot + 1)));
    e.kind = library::audio_format_from_ext(e.ext);
    e.tags.album = std::string(f[1]);
    e.tags.album_artists = names_of(f[2]);
    e.tags.artists = names_of(f[3]);
    e.tags.track_number = number_of(f[4]);
    e.tags.title = std::string(f[5]);
    e.sample_rate = number_of(f[6]);
    e.bits = static_cast<uint16_t>(number_of(f[7]));
    if (e.parent_id) index.entries[e.parent_id].children.edit().push_back(e.id);
    index.entries.emplace(e.id, std::move(e));
    ++index.track_count;
    ++tracks;
  }
  // Needs every entry in place, and has to come before the loop below, which reads index.views.
  library::index_build(index);

  std::string lines;
  size_t labelled = 0, several = 0;
  for (uint64_t key : index.views.album_order) {
    auto it = index.views.albums.find(key);
    if (it == index.views.albums.end()) continue;
    const library::AlbumRecord& a = it->second;
    // Counts the distinct folders the album's tracks lie in. Two or more mean that disc subfolders
    // were joined, for example "24 tracks, 2 disc folders".
    std::unordered_set<uint64_t> parents;
    for (uint64_t t : a.tracks)
      if (const library::LibraryEntry* e = index.find(t)) parents.insert(e->parent_id);
    lines += display_name(a) + "\t" + a.artist + "\t" + std::to_string(a.tracks.size()) + " tracks";
    if (parents.size() >= 2) lines += ", " + std::to_string(parents.size()) + " disc folders";
    lines += "\t" + library::utf8_from_wide(a.folder_path) + "\n";
    labelled += !a.label.empty();
    several += parents.size() >= 2;
  }
  const size_t albums = index.views.albums.size();
  const std::string head = "tracks " + std::to_string(tracks) + ", albums " + std::to_string(albums) +
                           ", with a [label] " + std::to_string(labelled) + ", made of several disc folders " +
                           std::to_string(several) + "\n\n";
  if (FILE* out = std::fopen(report_path.c_str(), "wb")) {
    std::fwrite(head.data(), 1, head.size(), out);
    std::fwrite(lines.data(), 1, lines.size(), out);
    std::fclose(out);
  }
  std::printf("tracks %zu, albums %zu, with a [label] %zu, made of several disc folders %zu\n", tracks, albums,
              labelled, several);
  std::fflush(stdout);
  return 0;
}

// The repeated titles and the mixed folders are collected first and appended at the end, because
// each heading carries a count that is known only after its loop.
std::string album_report_text(const library::Index& index) {
  std::string o = std::string(kServerProduct) + " " + kServerVersion + " - album report\n";
  o += std::to_string(index.track_count) + " tracks, " + std::to_string(index.views.albums.size()) + " albums\n\n";
  o += "An album is the tracks of one folder with the same album title (disc\n"
       "subfolders such as CD1/Disc 2 join their parent folder). The same title\n"
       "and artist in several folders - the same CD ripped more than once - is\n"
       "shown once per folder, with a [label] telling the copies apart.\n\n";

  // Keyed by the lowercased title, so "Hits" and "HITS" fall into one group. The pointers refer to
  // records inside `index`, which isn't changed while they are in use. Within a group the albums
  // keep their album_order, and the heading uses the first one's spelling.
  std::map<std::u16string, std::vector<const library::AlbumRecord*>> by_title;
  for (uint64_t key : index.views.album_order) {
    auto it = index.views.albums.find(key);
    if (it != index.views.albums.end())
      by_title[wstring_lowered(library::utf8_to_wide(it->second.title))].push_back(&it->second);
  }
  std::string repeated;
  size_t groups = 0;
  for (const auto& [title, list] : by_title) {
    if (list.size() < 2) continue;
    ++groups;
    repeated += "\"" + list[0]->title + "\" - " + std::to_string(list.size()) + " albums\n";
    for (const library::AlbumRecord* a : list) {
      std::set<std::string> album_tags, artist_tags;
      for (uint64_t t : a->tracks) {
        const library::LibraryEntry* e = index.find(t);
        if (!e) continue;
        // A missing tag counts as a value of its own, so an album with tagged and untagged tracks
        // shows as "(none) / Hits".
        album_tags.insert(e->tags.album.empty() ? "(none)" : e->tags.album);
        // Only the first album artist of a track is compared.
        artist_tags.insert(e->tags.album_artists.empty() ? "(none)" : e->tags.album_artists.front());
      }
      repeated += "  " + display_name(*a) + "  |  " + (a->artist.empty() ? "(no artist)" : a->artist) + "  |  " +
                  std::to_string(a->tracks.size()) + " tracks, " + a->format + "\n" +
                  "    folder: " + library::utf8_from_wide(a->folder_path) + "\n";
      // Both lines are printed as soon as either tag differs, so the one that agrees is there for
      // comparison.
      if (album_tags.size() >= 2 || artist_tags.size() >= 2)
        repeated += "    album tags: " + joined(album_tags, " / ") + "\n    album artist tags: " +
                    joined(artist_tags, " / ") + "\n";
    }
    repeated += "\n";
  }

  // Each album counts for one folder, that of its first track. Titles are compared exactly here,
  // unlike the lowercased groups above.
  std::map<uint64_t, std::set<std::string>> titles_of;
  for (uint64_t key : index.views.album_order) {
    auto it = index.views.albums.find(key);
    if (it == index.views.albums.end() || it->second.tracks.empty()) continue;
    const library::LibraryEntry* first = index.find(it->second.tracks.front());
    if (first) titles_of[first->parent_id].insert(it->second.title);
  }
  std::string mixed;
  size_t folders = 0;
  for (const auto& [id, titles] : titles_of) {
    if (titles.size() < 2) continue;
    ++folders;
    const library::LibraryEntry* f = index.find(id);
    // "?" stands in for a folder id that has no entry in the index.
    mixed += (f ? library::utf8_from_wide(f->path.str()) : std::string("?")) + "\n";
    for (const std::string& t : titles) mixed += "    album tag: " + t + "\n";
  }
  o += "== Titles shown more than once: " + std::to_string(groups) + "\n\n" + repeated;
  o += "== Folders whose tracks have different album tags (shown as one album per tag): " + std::to_string(folders) +
       "\n\n" + mixed;
  return o;
}

// The snapshot pointer is held until the text is finished, so the index stays alive even if the
// library is replaced meanwhile. With no library yet, the report is that of an empty index.
std::string album_report_text() {
  const library::IndexPtr index = library::library_current();
  if (!index) return album_report_text(library::Index());
  return album_report_text(*index);
}

}  // namespace enrich
