#include "server/enrich/store.h"

#include <charconv>
#include <cwctype>

#include "common/log.h"
#include "common/suite_files.h"
#include "platform/file_write.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "server/library/text.h"

namespace enrich {

std::mutex enrich_store_lock;

namespace {

constexpr char kListSep = '\x1F';
constexpr const char* kHeader = "# Orvik Sorvane Media Server - filled-in tags (do not edit)";

EnrichData g_store;
std::string g_path;  // guarded by enrich_store_lock

template <typename T>
T number_of(std::string_view s) {
  T v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  (void)p;
  return ec == std::errc() ? v : T(0);
}

std::vector<std::string> list_of(std::string_view field) {
  std::vector<std::string> out;
  const std::string text = enrich_unescape(field);
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find(kListSep, from);
    if (at == std::string::npos) at = text.size();
    if (at > from) out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return out;
}

std::u16string path_key(std::string_view escaped) {
  return wstring_lowered(library::utf8_to_wide(enrich_unescape(escaped)));
}

void add_field(std::string& out, std::string_view text) {
  out += '\t';
  out += enrich_escape(text);
}

void add_number(std::string& out, long long v) {
  out += '\t';
  out += std::to_string(v);
}

// Fills what the entry lacks from the stored tags; marks each field filled.
template <typename Field>
void fill(Field& have, const Field& stored, uint16_t bit, uint16_t& mask) {
  if (have == Field() && stored != Field()) {
    have = stored;
    mask |= bit;
  }
}

}  // namespace

EnrichData& enrich_store() { return g_store; }

std::string enrich_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string enrich_unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c != '\\' || i + 1 == field.size()) {
      out += c;
      continue;
    }
    const char n = field[++i];
    out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return out;
}

std::vector<std::string_view> enrich_split(std::string_view line) {
  std::vector<std::string_view> out;
  if (line.empty()) return out;
  size_t from = 0;
  for (;;) {
    const size_t at = line.find('\t', from);
    if (at == std::string_view::npos) {
      out.push_back(line.substr(from));
      return out;
    }
    out.push_back(line.substr(from, at - from));
    from = at + 1;
  }
}

std::string text_list_join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

void filetags_write(std::string& out, const FileTags& t) {
  const std::string_view sep(&kListSep, 1);
  add_field(out, t.title);
  add_field(out, t.album);
  add_field(out, t.date);
  add_field(out, text_list_join(t.artists, sep));
  add_field(out, text_list_join(t.album_artists, sep));
  add_field(out, text_list_join(t.genres, sep));
  add_field(out, text_list_join(t.composers, sep));
  add_number(out, t.track);
  add_number(out, t.disc);
}

FileTags filetags_read(const std::vector<std::string_view>& f, size_t first) {
  FileTags t;
  if (first + 9 > f.size()) return t;
  t.title = enrich_unescape(f[first]);
  t.album = enrich_unescape(f[first + 1]);
  t.date = enrich_unescape(f[first + 2]);
  t.artists = list_of(f[first + 3]);
  t.album_artists = list_of(f[first + 4]);
  t.genres = list_of(f[first + 5]);
  t.composers = list_of(f[first + 6]);
  t.track = number_of<uint32_t>(f[first + 7]);
  t.disc = number_of<uint32_t>(f[first + 8]);
  return t;
}

std::string enrich_dat_text(const EnrichData& d) {
  std::string o;
  o += kHeader;
  o += '\n';
  o += "V\t" + std::to_string(d.generation) + "\n";
  o += "R\t" + std::to_string(kEnrichRevision) + "\n";
  for (const auto& [key, a] : d.albums) {
    // A job that was running when the file was written does not run after a restart.
    const int32_t state = (a.state == kStateQueued || a.state == kStateBusy) ? kStateNone : a.state;
    o += "A";
    add_field(o, key);
    add_number(o, state);
    add_field(o, a.note);
    add_field(o, a.chosen);
    o += a.lengths_ok ? "\t1" : "\t0";
    o += a.cover_hint_rejected ? "\t1" : "\t0";
    o += a.genre_hint_rejected ? "\t1" : "\t0";
    o += '\n';
    for (const ReleaseCandidate& c : a.candidates) {
      o += "C";
      add_field(o, key);
      for (const std::string* s : {&c.id, &c.title, &c.artist, &c.year, &c.country, &c.label}) add_field(o, *s);
      add_number(o, c.tracks);
      add_field(o, c.how);
      add_field(o, c.barcode);
      o += '\n';
    }
    for (const auto& [path, tags] : a.previews) {
      o += "P";
      add_field(o, key);
      add_field(o, library::utf8_from_wide(path));
      filetags_write(o, tags);
      o += '\n';
    }
  }
  for (const auto& [path, tags] : d.filled) {
    o += "T";
    add_field(o, library::utf8_from_wide(path));
    filetags_write(o, tags);
    o += '\n';
  }
  return o;
}

bool enrich_dat_is_ours(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return first == kHeader;
}

int enrich_dat_parse(std::string_view text, EnrichData& d, size_t* unread) {
  int revision = 0;
  size_t skipped = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> f = enrich_split(line);
    if (f.empty()) continue;
    const std::string_view kind = f[0];
    if (kind == "V" && f.size() >= 2) {
      d.generation = number_of<uint64_t>(f[1]);
    } else if (kind == "R" && f.size() >= 2) {
      revision = number_of<int>(f[1]);
    } else if (kind == "T" && f.size() >= 11) {
      d.filled[path_key(f[1])] = filetags_read(f, 2);
    } else if (revision >= 3 && kind == "A" && f.size() >= 8) {
      EnrichAlbum& a = d.albums[enrich_unescape(f[1])];
      a.state = number_of<int32_t>(f[2]);
      a.note = enrich_unescape(f[3]);
      a.chosen = enrich_unescape(f[4]);
      a.lengths_ok = f[5] == "1";
      a.cover_hint_rejected = f[6] == "1";
      a.genre_hint_rejected = f[7] == "1";
    } else if (revision >= 3 && kind == "C" && f.size() >= 10) {
      ReleaseCandidate c;
      std::string* texts[] = {&c.id, &c.title, &c.artist, &c.year, &c.country, &c.label};
      for (size_t i = 0; i < 6; ++i) *texts[i] = enrich_unescape(f[2 + i]);
      c.tracks = number_of<int64_t>(f[8]);
      c.how = enrich_unescape(f[9]);
      if (f.size() >= 11) c.barcode = enrich_unescape(f[10]);
      d.albums[enrich_unescape(f[1])].candidates.push_back(std::move(c));
    } else if (revision >= 3 && kind == "P" && f.size() >= 12) {
      d.albums[enrich_unescape(f[1])].previews[path_key(f[2])] = filetags_read(f, 3);
    } else if (!kind.starts_with("#") && (revision >= 3 || (kind != "A" && kind != "C" && kind != "P"))) {
      ++skipped;  // an old file's album records are left out on purpose; anything else could not be read
    }
  }
  if (unread) *unread = skipped;
  return revision;
}

bool enrich_save() {
  if (g_path.empty()) return false;
  const AtomicWrite r = file_write_atomic_via(g_path + ".tmp", g_path, enrich_dat_text(g_store));
  if (r == AtomicWrite::ok) return true;
  if (log_enabled()) log_write(LOG_WARN, "enrich", "could not write " + g_path);
  return false;
}

void enrich_load(const std::string& data_folder) {
  std::lock_guard<std::mutex> lock(enrich_store_lock);
  g_path = platform::path_join(data_folder, "enrich.dat");
  std::string text;
  const std::string aside = g_path + ".unreadable";
  const bool read = read_entire_file(g_path, text, kEnrichFileMax);
  if (!read || (!text.empty() && !enrich_dat_is_ours(text))) {
    // A file that is there but cannot be read (too large, no access, not
    // this file's text at all) is put aside rather than written over by the
    // next save.
    platform::DirItem item;
    if (platform::path_stat(g_path, item) && platform::file_replace(g_path, aside) == 0 && log_enabled())
      log_write(LOG_WARN, "enrich", "could not read " + g_path + " - kept as " + aside);
    return;
  }
  EnrichData d;
  size_t unread = 0;
  const int revision = enrich_dat_parse(text, d, &unread);
  if (unread) {
    // The next save would drop them: the file as it is is kept beside it.
    const bool kept = file_write_atomic_via(aside + ".tmp", aside, text) == AtomicWrite::ok;
    if (log_enabled())
      log_write(LOG_WARN, "enrich",
                std::to_string(unread) + " line(s) of " + g_path + " could not be read and are left out" +
                    (kept ? " - the file as it was is kept as " + aside : " - and no copy could be kept"));
  }
  g_store = std::move(d);
  if (revision < kEnrichRevision && !g_store.filled.empty()) {
    for (auto& [path, tags] : g_store.filled)
      if (!tags.genres.empty() && genre_is_placeholder(tags.genres.front())) tags.genres.clear();
    ++g_store.generation;
    enrich_save();
    if (log_info_on())
      log_write(LOG_INFO, "enrich",
                "filled-in tags from v0.2.0/v0.2.1 kept (placeholder genres removed); their lookup records are not "
                "used");
  }
  if ((!g_store.filled.empty() || !g_store.albums.empty()) && log_info_on())
    log_write(LOG_INFO, "enrich",
              "filled-in tags loaded: " + std::to_string(g_store.filled.size()) + " tracks, " +
                  std::to_string(g_store.albums.size()) + " albums with a record");
}

uint64_t enrich_generation() {
  std::lock_guard<std::mutex> lock(enrich_store_lock);
  return g_store.generation;
}

void enrich_apply_to_library(library::Index& index) {
  std::lock_guard<std::mutex> lock(enrich_store_lock);
  if (g_store.filled.empty()) return;
  for (auto& [id, e] : index.entries) {
    if (e.is_folder) continue;
    auto it = g_store.filled.find(wstring_lowered(e.path.str()));
    if (it == g_store.filled.end()) continue;
    const FileTags& s = it->second;
    library::TagBlock& t = e.tags;
    fill(t.title, s.title, library::kFilledTitle, e.filled);
    fill(t.album, s.album, library::kFilledAlbum, e.filled);
    fill(t.date, s.date, library::kFilledDate, e.filled);
    fill(t.artists, s.artists, library::kFilledArtists, e.filled);
    fill(t.album_artists, s.album_artists, library::kFilledAlbumArtists, e.filled);
    fill(t.genres, s.genres, library::kFilledGenres, e.filled);
    fill(t.composers, s.composers, library::kFilledComposers, e.filled);
    fill(t.track_number, s.track, library::kFilledTrackNumber, e.filled);
    fill(t.disc_number, s.disc, library::kFilledDiscNumber, e.filled);
  }
}

void enrich_set_state(const std::string& key, int32_t state, const std::string& note) {
  std::lock_guard<std::mutex> lock(enrich_store_lock);
  EnrichAlbum& a = g_store.albums[key];
  a.state = state;
  a.note = note;
  enrich_save();
}

const char* enrich_state_name(int32_t state) {
  static const char* const names[] = {"none",    "queued", "busy", "choose",  "preview",
                                      "notfound", "failed", "used", "written", "discarded"};
  return state >= 0 && state <= 9 ? names[state] : "none";
}

std::u16string wstring_lowered(std::u16string text) {
  library::lower_in_place(text);
  return text;
}

bool genre_is_placeholder(const std::string& genre) {
  std::u16string kept;
  for (char16_t c : wstring_lowered(library::utf8_to_wide(genre)))
    // Letters and digits; any unit beyond ASCII counts as a letter (the C
    // locale's iswalnum knows only ASCII, and a genre in Cyrillic is a genre).
    if (c >= 0x80 || std::iswalnum(static_cast<wint_t>(c))) kept.push_back(c);
  return kept.empty() || kept == u"unknown" || kept == u"other";
}

bool track_is_untagged(const library::LibraryEntry& e) {
  const library::TagBlock& t = e.tags;
  auto own = [&](bool has, uint16_t bit) { return has && !(e.filled & bit); };
  return !own(!t.title.empty(), library::kFilledTitle) && !own(!t.album.empty(), library::kFilledAlbum) &&
         !own(!t.artists.empty(), library::kFilledArtists) &&
         !own(!t.album_artists.empty(), library::kFilledAlbumArtists) &&
         !own(!t.date.empty(), library::kFilledDate) && !own(!t.genres.empty(), library::kFilledGenres) &&
         !own(!t.composers.empty(), library::kFilledComposers) &&
         !own(t.track_number != 0, library::kFilledTrackNumber);
}

}  // namespace enrich
