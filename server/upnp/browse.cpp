/*
 * Answers a ContentDirectory Browse, from the request's arguments to the DIDL-Lite text and its
 * counts. cds_browse checks the arguments, then takes an album's listing from a process-wide cache
 * or lets the branch that fits the object id write into a CdsPage, which carries the paging
 * limits, the counts and the text. When the request offers a place for escaped text, the page
 * moves there batch by batch, so cds_page_begin must come before the first append and
 * cds_page_finish after the last. Requests share the cache under its own mutex and hold one
 * library snapshot from start to end.
 */
#include "server/upnp/browse.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>

#include "common/log.h"
#include "common/xml_text.h"
#include "server/foundation/xml.h"
#include "server/library/ids.h"
#include "server/library/views.h"
#include "server/upnp/didl.h"
#include "server/upnp/object_id.h"

namespace server {

// A missing argument reads as empty text, so callers cannot tell it from one that was sent empty.
std::string soap_arg_text(const SoapArgMap& args, const std::string& name) {
  auto it = args.find(name);
  return it == args.end() ? std::string() : it->second;
}

// Missing or empty text gives 0, "-1" gives 4294967295 and "4294967296" is held at 4294967295. A
// lone blank or "12x" raises fault 402.
uint32_t cds_uint_arg(const SoapArgMap& args, const std::string& name) {
  const std::string text = soap_arg_text(args, name);
  if (text.empty()) return 0;
  // Read as the 32-bit unsigned-long conversion would: the C library's own
  // is 64-bit here, so the sign and the range are handled by hand.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits_start = i;
  uint64_t magnitude = 0;
  bool overflow = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    // Setting magnitude back to 2^32 at each overflow keeps the next multiplication far inside 64
    // bits, however many digits follow. The loop still runs on, because trailing text has to be
    // found.
    if (magnitude > 0xFFFFFFFFull) {
      overflow = true;
      magnitude = 0xFFFFFFFFull + 1;
    }
    ++i;
  }
  // No digits: nothing was converted, so the whole text is left over.
  if (i == digits_start || i != text.size()) throw SoapFault("invalid " + name, 402);
  // Overflow is settled before the sign, so "-4294967296" gives 4294967295 as well.
  if (overflow) return 0xFFFFFFFFu;
  const uint32_t value = static_cast<uint32_t>(magnitude);
  // The negative value wraps modulo 2^32: "-5" becomes 4294967291.
  return negative ? static_cast<uint32_t>(0u - value) : value;
}

// Control bytes become question marks, so text sent by a client cannot begin a log line of its
// own. Bytes from 0x80 up pass unchanged, which keeps UTF-8 whole; the cast to unsigned is what
// stops them from counting as below 0x20 where char is signed.
std::string cds_log_text(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

void cds_page_begin(CdsPage& page, const SoapRequestContext& ctx, bool listed) {
  page.meter = ctx.meter;
  if (ctx.escaped_result && !listed) page.escaped = &ctx.escaped_result->text;
}

void cds_page_append(CdsPage& page, std::string_view text) {
  // Counts all plain text appended so far, also what has already left result for the escaped
  // answer, because cds_emit_paged holds its size limit against this sum.
  page.bytes += text.size();
  std::string& result = page.result;
  if (page.meter && result.size() + text.size() > result.capacity()) {
    // Grown by doubling, as the library would, but not far past what one
    // answer carries: its room is what the answer is charged for.
    const size_t need = result.size() + text.size();
    // need wins where doubling falls short, so one large text finds room in a single step. Without
    // a meter the string grows by itself in the append below.
    answer_grow(page.meter, result, std::max(need, std::min(2 * result.capacity(), kCdsResultBytesMax + 4096)));
  }
  result += text;
  // Past a batch the document goes on escaped into the answer, a batch at a
  // time: a large answer is never held plain beside its escaped form.
  if (page.escaped && result.size() >= kCdsEscapeBatch) {
    // A batch ends only between two appended texts, so no character inside one of them is cut in
    // half by escaping in parts.
    page.escaped->append_escaped(result);
    result.clear();
  }
}

// Gives back the plain document, or empty text once written is set; the answer's Result is then
// the text in ctx.escaped_result.
std::string cds_page_finish(CdsPage& page, const SoapRequestContext& ctx) {
  // A document that never filled a batch is left to the caller to escape.
  if (page.escaped && !page.escaped->empty()) {
    // Earlier batches have already gone out escaped, so the rest has to follow them there to keep
    // the document in order.
    page.escaped->append_escaped(page.result);
    page.result = std::string();
    ctx.escaped_result->written = true;
    return std::string();
  }
  return std::move(page.result);
}

// Writes children from page.start on until a limit is met. With count 12, start 10 and requested 5
// it writes children 10 and 11, leaving returned 2 and total 12. A start at or past count writes
// nothing but still sets total.
void cds_emit_paged(CdsPage& page, size_t count, const std::function<std::string(size_t)>& child) {
  page.total = count;
  for (size_t i = page.start; i < count; ++i) {
    // A requested count of 0 sets no limit, which leaves the size check below as the only early
    // stop.
    if (page.requested != 0 && page.returned >= page.requested) break;
    std::string text = child(i);
    // A child without text is passed over and does not use up the requested count.
    if (text.empty()) continue;
    // The first object is written whatever its size. Otherwise one object over the limit would
    // give an empty page, and a client paging onward would never get past it.
    if (page.returned != 0 && page.bytes + text.size() > kCdsResultBytesMax) break;
    cds_page_append(page, text);
    ++page.returned;
  }
}

const std::vector<ViewRow>& cds_view_table() {
  static const std::vector<ViewRow> table = {
      {'A', "Albums", -1, nullptr},         {'R', "Artists", 0, nullptr},      {'P', "Album Artists", 1, nullptr},
      {'G', "Genres", 2, nullptr},          {'C', "Composers", 3, nullptr},    {'Y', "Years", 4, nullptr},
      {'D', "Conductors", 5, "conductor"},  {'O', "Orchestras", 6, "orchestra"}, {'S', "Soloists", 7, "soloists"},
      {'E', "Ensembles", 8, "ensemble"},    {'H', "Choirs", 9, "choir"},       {'W', "Works", 10, "work"},
  };
  return table;
}

// The pointer leads into the static table and stays valid. Letters without a view, such as the "F"
// of folders, give null.
const ViewRow* cds_view_row(char letter) {
  for (const ViewRow& row : cds_view_table())
    if (row.letter == letter) return &row;
  return nullptr;
}

namespace {

// Album keys of the album order that name an album.
std::vector<uint64_t> listed_albums(const library::Index& index) {
  std::vector<uint64_t> out;
  out.reserve(index.views.album_order.size());
  for (uint64_t key : index.views.album_order)
    if (index.views.albums.count(key) != 0) out.push_back(key);
  return out;
}

// Keys without an entry are left out here, so the count a container shows agrees with its rows and
// the entries.at calls made with these keys find their entry.
std::vector<uint64_t> listed_values(const library::RoleView& view) {
  std::vector<uint64_t> out;
  out.reserve(view.order.size());
  for (uint64_t key : view.order)
    if (view.entries.count(key) != 0) out.push_back(key);
  return out;
}

// Counts the very lists that browsing the view pages through, so the count shown at the root
// equals the view's TotalMatches.
size_t view_child_count(const library::Index& index, const ViewRow& row) {
  if (row.role < 0) return listed_albums(index).size();
  return listed_values(index.views.roles[static_cast<size_t>(row.role)]).size();
}

std::string view_container(const library::Index& index, const ViewRow& row) {
  return cds_storage_container(std::string(1, row.letter), "0", row.title, view_child_count(index, row), "");
}

// With a single music folder its own children are shown directly, sparing the client a level with
// one folder in it. With several folders, or when the one id is not found, the folders themselves
// are listed.
std::vector<uint64_t> folder_children(const library::Index& index) {
  if (index.root_ids.size() == 1)
    if (const library::LibraryEntry* root = index.find(index.root_ids[0])) return cds_returnable_ids(index, root->children);
  return cds_returnable_ids(index, index.root_ids);
}

// Empty parts are kept: "A:" gives "A" and "". There is at least one part for any text, so callers
// may read parts[0] unchecked.
std::vector<std::string> split_parts(const std::string& id) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (true) {
    const size_t colon = id.find(':', begin);
    parts.push_back(id.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin));
    if (colon == std::string::npos) break;
    begin = colon + 1;
  }
  return parts;
}

// Serves folder listings too, so ids may name folders as well as tracks. An id that the index does
// not know gives empty text, which the pager skips.
void emit_tracks(CdsPage& page, const library::Index& index, const std::vector<uint64_t>& ids,
                 const SoapRequestContext& ctx, const std::string& parent_override) {
  cds_emit_paged(page, ids.size(), [&](size_t i) {
    const library::LibraryEntry* e = index.find(ids[i]);
    return e ? cds_didl_entry(index, *e, ctx, parent_override) : std::string();
  });
}

// Metadata is one object whatever StartingIndex and RequestedCount say, so it bypasses the pager
// and sets both counts itself.
void set_single(CdsPage& page, const std::string& text) {
  cds_page_append(page, text);
  page.returned = 1;
  page.total = 1;
}

// A number part that the C library's base-16 conversion would have read as
// another id's number: a sign, blanks, a "0x" prefix, or more than 16 digits.
bool aliasing_hex_part(const std::string& part) {
  if (part.empty()) return false;
  const char c = part[0];
  // Such a conversion would skip the blanks and take "-1" as the largest 64-bit number.
  if (c == '+' || c == '-' || c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (part.size() >= 2 && c == '0' && (part[1] == 'x' || part[1] == 'X')) return true;
  // A 16-digit id with one more zero in front would read as the same number. A long part with a
  // character that is no hex digit passes here and is left to the lookup.
  if (part.size() > 16) {
    for (char d : part)
      if (!std::isxdigit(static_cast<unsigned char>(d))) return false;
    return true;
  }
  return false;
}

// Runs before any lookup, so an id in an aliasing form is fault 402, while a proper id that names
// nothing becomes 701 later. Without it one object could be reached under several ids.
void check_object_id(const std::string& id) {
  bool bad = false;
  if (id.size() > 1 && id[0] == 'F') {
    bad = aliasing_hex_part(id.substr(1));
  } else if (id.size() > 1 && id[1] == ':' && cds_view_row(id[0]) != nullptr) {
    const std::vector<std::string> parts = split_parts(id);
    for (size_t i = 1; i < parts.size() && !bad; ++i) bad = aliasing_hex_part(parts[i]);
  }
  if (bad) throw SoapFault("invalid ObjectID", 402);
}

// Album listings are what control points browse most, page after page: the
// finished DIDL-Lite of one is kept for the snapshot it was written from and
// reused while that snapshot, the base URL, the optional tags and the
// local-files choice stay the same. A new snapshot (a rescan) empties it.
struct AlbumPageKey {
  std::string id;
  uint32_t start;
  uint32_t requested;
  std::string base_url;
  // std::map needs a strict order over all four fields; with one left out, two different requests
  // would share a page.
  bool operator<(const AlbumPageKey& o) const {
    return std::tie(id, start, requested, base_url) < std::tie(o.id, o.start, o.requested, o.base_url);
  }
};

// Not changed once it is in the cache, as AlbumPagePtr points to const. A request can go on
// reading its page without the lock, even after the page was dropped from the map.
struct AlbumPage {
  std::string result;   // the DIDL-Lite document
  std::string escaped;  // the same as the SOAP answer's element text carries it
  uint64_t returned = 0;
  uint64_t total = 0;
  // The address counts noted when the page was written. A hit adds them to the request's own,
  // since it writes no addresses itself.
  uint32_t http_count = 0;
  uint32_t file_count = 0;
  size_t bytes() const { return result.size() + escaped.size(); }
};
using AlbumPagePtr = std::shared_ptr<const AlbumPage>;

struct KeptPage {
  AlbumPagePtr page;
  uint64_t used = 0;  // stamp of the last hit: the least recently used page goes first
};

struct AlbumPageCache {
  std::mutex mutex;  // guards everything below
  // Weak, so the cache does not keep a replaced snapshot in memory.
  std::weak_ptr<const library::Index> snapshot;
  // The address alone proves nothing, since a new snapshot may be allocated where a freed one was.
  // The weak pointer has expired in that case and tells them apart.
  const library::Index* snapshot_address = nullptr;
  std::set<std::string> tags;
  bool local_files = false;
  std::map<AlbumPageKey, KeptPage> pages;
  // The sum of bytes() over pages, so each insert and removal must adjust it as well.
  size_t bytes = 0;
  // Goes up by one at each hit and insert under the mutex, so no two pages carry the same stamp.
  uint64_t clock = 0;
};

AlbumPageCache& album_page_cache() {
  static AlbumPageCache cache;
  return cache;
}

// Whether the cache was written under the conditions of this request; empties it when not.
bool album_cache_current(AlbumPageCache& c, const library::IndexPtr& held, bool local_files) {
  // The caller must hold c.mutex, as the fields are compared and, on a mismatch, replaced here.
  const std::set<std::string>& tags = cds_thread_context().tags;
  if (c.snapshot_address == held.get() && c.snapshot.lock() == held && c.local_files == local_files && c.tags == tags)
    return true;
  c.pages.clear();
  c.bytes = 0;
  c.snapshot = held;
  c.snapshot_address = held.get();
  c.tags = tags;
  c.local_files = local_files;
  return false;
}

// nullptr tells the caller to write the page itself. The returned pointer shares ownership, so it
// outlives a later eviction.
AlbumPagePtr album_cache_get(const library::IndexPtr& held, const AlbumPageKey& key) {
  AlbumPageCache& c = album_page_cache();
  const bool local_files = cds_local_files_enabled();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!album_cache_current(c, held, local_files)) return nullptr;
  auto it = c.pages.find(key);
  if (it == c.pages.end()) return nullptr;
  it->second.used = ++c.clock;
  return it->second.page;
}

// Keeps a page written for this request, escaped once here; nullptr when it
// is too large to keep.
AlbumPagePtr album_cache_put(const library::IndexPtr& held, AlbumPageKey key, CdsPage& page, uint32_t http_count,
                             uint32_t file_count) {
  // Checked before the result is moved away: a caller that gets nullptr still has its document in
  // page.result.
  if (page.result.size() > kCdsPageLargest) return nullptr;
  auto made = std::make_shared<AlbumPage>();
  // Escaping happens before the lock is taken, so other requests wait only for the work on the
  // map.
  made->escaped = xml_escape(page.result);
  made->result = std::move(page.result);
  made->returned = page.returned;
  made->total = page.total;
  made->http_count = http_count;
  made->file_count = file_count;
  AlbumPagePtr kept = std::move(made);
  AlbumPageCache& c = album_page_cache();
  const bool local_files = cds_local_files_enabled();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Called for its effect, not its answer. The snapshot or the choices may have changed while the
  // page was being written, and pages of two states must not lie side by side.
  album_cache_current(c, held, local_files);
  // Two requests can miss on the same key and both write the page. The later one replaces the
  // earlier, whose bytes come off first so they are not counted twice.
  auto same = c.pages.find(key);
  if (same != c.pages.end()) {
    c.bytes -= same->second.page->bytes();
    c.pages.erase(same);
  }
  // Drops pages until both the number and the bytes leave room. The test for an empty map ends the
  // loop even when the new page alone is over the byte limit.
  while (!c.pages.empty() &&
         (c.pages.size() >= kCdsPageCacheMax || c.bytes + kept->bytes() > kCdsPageCacheBytes)) {
    // A plain search for the smallest stamp, over no more than kCdsPageCacheMax pages.
    auto oldest = c.pages.begin();
    for (auto it = c.pages.begin(); it != c.pages.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    c.bytes -= oldest->second.page->bytes();
    c.pages.erase(oldest);
  }
  c.bytes += kept->bytes();
  c.pages.emplace(std::move(key), KeptPage{kept, ++c.clock});
  return kept;
}

// True only for the children of one album under its own id, "A:" and a single part. The album list
// "A" and an album below a value, with three parts, are written anew each time. The part is not
// checked here, but an unknown album raises its fault before anything is kept.
bool album_children_request(const std::string& id, bool metadata) {
  return !metadata && id.size() > 2 && id[0] == 'A' && id[1] == ':' && id.find(':', 2) == std::string::npos;
}

}  // namespace

CdsPageCacheUse cds_album_page_cache_use() {
  AlbumPageCache& c = album_page_cache();
  // One lock covers both numbers, so they describe the same moment.
  std::lock_guard<std::mutex> lock(c.mutex);
  return {c.pages.size(), c.bytes};
}

std::vector<const ViewRow*> cds_visible_views(const library::Index& index) {
  std::vector<const ViewRow*> out;
  const std::set<std::string>& tags = cds_thread_context().tags;
  for (const ViewRow& row : cds_view_table()) {
    // Albums, with role -1, and roles 0 to 4 show even when empty. The later ones need their tag
    // among the request's tags and at least one value.
    if (row.role < 5) {
      out.push_back(&row);
    } else if (tags.count(row.optional_key) != 0 &&
               !listed_values(index.views.roles[static_cast<size_t>(row.role)]).empty()) {
      out.push_back(&row);
    }
  }
  return out;
}

// Narrows an album to the tracks that carry the value: if 3 of 10 tracks name a composer, those 3
// come back. role must not be negative, so the album row cannot be passed.
std::vector<uint64_t> cds_album_tracks_for_value(const library::Index& index, const library::AlbumRecord& album,
                                                 int role, uint64_t value_key) {
  std::vector<uint64_t> out;
  for (uint64_t id : cds_returnable_ids(index, album.tracks)) {
    const library::LibraryEntry* e = index.find(id);
    for (const std::string& v : library::track_role_values(*e, static_cast<uint32_t>(role))) {
      // An object id holds only a value's key, so the key is derived again from each of the
      // track's values and compared.
      if (library::library_id_from_utf8(v) == value_key) {
        out.push_back(id);
        // One match is enough; a track that names the value twice is still listed once.
        break;
      }
    }
  }
  return out;
}

// Answers "G", "G:value" and "G:value:album", and for albums "A" and "A:album". false means that
// the id names nothing here and that page is untouched, so cds_browse can go on to the other
// forms.
bool cds_browse_tag_view(const library::Index& index, const std::string& id, bool metadata,
                         const SoapRequestContext& ctx, CdsPage& page) {
  if (id.empty()) return false;
  const ViewRow* row = cds_view_row(id[0]);
  if (row == nullptr) return false;
  const std::vector<std::string> parts = split_parts(id);
  // Turns down ids such as "Ax", which begin with a view's letter but are no view.
  if (parts[0].size() != 1) return false;
  const std::string letter(1, row->letter);
  if (parts.size() == 1) {
    if (metadata) {
      set_single(page, view_container(index, *row));
    } else if (row->role < 0) {
      const std::vector<uint64_t> keys = listed_albums(index);
      cds_emit_paged(page, keys.size(), [&](size_t i) {
        const library::AlbumRecord& album = index.views.albums.at(keys[i]);
        // An album may have no returnable track, hence the 0 passed below in place of a first
        // track's id.
        const std::vector<uint64_t> tracks = cds_returnable_ids(index, album.tracks);
        return cds_album_container(index, "A:" + object_id_hex(keys[i]), "A", album, tracks.size(),
                                   tracks.empty() ? 0 : tracks[0], ctx);
      });
    } else {
      const library::RoleView& view = index.views.roles[static_cast<size_t>(row->role)];
      const std::vector<uint64_t> keys = listed_values(view);
      cds_emit_paged(page, keys.size(), [&](size_t i) {
        return cds_value_container(row->letter, row->role, keys[i], view.entries.at(keys[i]));
      });
    }
    return true;
  }
  if (parts.size() > 3) return false;
  const std::optional<uint64_t> key = parse_hex16(parts[1]);
  if (!key) return false;
  if (row->role < 0) {
    // An album id ends after its key, so "A:key:more" names nothing.
    if (parts.size() != 2) return false;
    auto it = index.views.albums.find(*key);
    if (it == index.views.albums.end()) return false;
    // Written from the parsed number and not copied from the request, so the ids sent out have one
    // form.
    const std::string album_id = "A:" + object_id_hex(*key);
    const std::vector<uint64_t> tracks = cds_returnable_ids(index, it->second.tracks);
    if (metadata)
      set_single(page, cds_album_container(index, album_id, "A", it->second, tracks.size(),
                                           tracks.empty() ? 0 : tracks[0], ctx));
    else
      emit_tracks(page, index, tracks, ctx, album_id);
    return true;
  }
  const library::RoleView& view = index.views.roles[static_cast<size_t>(row->role)];
  auto value = view.entries.find(*key);
  if (value == view.entries.end()) return false;
  const std::string value_id = letter + ":" + object_id_hex(*key);
  if (parts.size() == 2) {
    if (metadata) {
      set_single(page, cds_value_container(row->letter, row->role, *key, value->second));
      return true;
    }
    // The list is complete before paging starts, because positions and total must count only the
    // albums that remain after filtering.
    struct Listed {
      uint64_t album_key;
      std::vector<uint64_t> tracks;
    };
    std::vector<Listed> albums;
    for (uint64_t album_key : value->second.albums) {
      auto album = index.views.albums.find(album_key);
      if (album == index.views.albums.end()) continue;
      std::vector<uint64_t> tracks = cds_album_tracks_for_value(index, album->second, row->role, *key);
      // Keeping only albums with tracks is also what makes tracks[0] valid in the listing below.
      if (!tracks.empty()) albums.push_back({album_key, std::move(tracks)});
    }
    cds_emit_paged(page, albums.size(), [&](size_t i) {
      // The id joins the value's key and the album's, so opening this container shows only the
      // tracks with that value and not the whole album.
      return cds_album_container(index, value_id + ":" + object_id_hex(albums[i].album_key), value_id,
                                 index.views.albums.at(albums[i].album_key), albums[i].tracks.size(),
                                 albums[i].tracks[0], ctx);
    });
    return true;
  }
  const std::optional<uint64_t> album_key = parse_hex16(parts[2]);
  if (!album_key) return false;
  auto album = index.views.albums.find(*album_key);
  if (album == index.views.albums.end()) return false;
  const std::vector<uint64_t> tracks = cds_album_tracks_for_value(index, album->second, row->role, *key);
  // Both keys may exist without belonging together; such a pair is no object. The check also
  // guards tracks[0] below.
  if (tracks.empty()) return false;
  const std::string album_id = value_id + ":" + object_id_hex(*album_key);
  if (metadata)
    set_single(page, cds_album_container(index, album_id, value_id, album->second, tracks.size(), tracks[0], ctx));
  else
    emit_tracks(page, index, tracks, ctx, album_id);
  return true;
}

namespace {

// One object of a Result as the listing reads it:
//   <(container|item) id="([^"]*)"[^>]*><dc:title>([^<]*)</dc:title>
//   (?:<upnp:class>[^<]*</upnp:class>)?
//   (?:<upnp:artist>([^<]*)</upnp:artist>|<dc:creator>([^<]*)</dc:creator>)?
// matched by hand at pos: every step is a bounded scan, so a hostile tag
// cannot make the walk recurse or backtrack.
struct ListedObject {
  bool item = false;
  // The texts stay as the document has them; title and artist are unescaped only for the log.
  std::string id, title, artist;
  bool has_artist = false;
};

// p moves only on a match. It must not lie past the end of t, where compare would throw; the
// callers step only over characters they have found.
bool lit(std::string_view t, size_t& p, std::string_view s) {
  if (t.compare(p, s.size(), s) != 0) return false;
  p += s.size();
  return true;
}

// Text up to (not including) stop; fails at the end of the data.
bool until(std::string_view t, size_t& p, char stop, std::string* out) {
  const size_t e = t.find(stop, p);
  if (e == std::string_view::npos) return false;
  if (out) out->assign(t.substr(p, e - p));
  p = e;
  return true;
}

// Works on a copy of the position and moves p only once the closing tag has matched, so after a
// failure the caller can try another element at the same place. A value with markup inside fails
// at its first "<".
bool text_element(std::string_view t, size_t& p, std::string_view name, std::string* out) {
  size_t q = p;
  if (!lit(t, q, "<") || !lit(t, q, name) || !lit(t, q, ">")) return false;
  std::string value;
  if (!until(t, q, '<', &value)) return false;
  if (!lit(t, q, "</") || !lit(t, q, name) || !lit(t, q, ">")) return false;
  if (out) *out = std::move(value);
  p = q;
  return true;
}

bool read_object(std::string_view t, size_t p, ListedObject& o) {
  if (lit(t, p, "<container id=\"")) o.item = false;
  else if (lit(t, p, "<item id=\"")) o.item = true;
  else return false;
  if (!until(t, p, '"', &o.id)) return false;
  ++p;
  if (!until(t, p, '>', nullptr)) return false;
  ++p;
  if (!text_element(t, p, "dc:title", &o.title)) return false;
  // The class is optional, so the answer is ignored: without it p has not moved.
  text_element(t, p, "upnp:class", nullptr);
  o.has_artist = text_element(t, p, "upnp:artist", &o.artist) || text_element(t, p, "dc:creator", &o.artist);
  return true;
}

}  // namespace

// Writes one debug line per object, 200 at most. Objects that do not match the pattern are passed
// over and do not count towards the 200.
void cds_log_result_objects(const std::string& result) {
  // Objects over 64 KiB are not listed, as criteria over that size are not read.
  constexpr size_t kMaxObject = 64 * 1024;
  const std::string_view text(result);
  // A failed find gives npos, the largest size_t, so the smaller result is the nearer start, and
  // npos comes out only when neither is left.
  auto next_start = [&](size_t from) { return std::min(text.find("<container ", from), text.find("<item ", from)); };
  int lines = 0;
  for (size_t pos = next_start(0); pos != std::string_view::npos && lines < 200;) {
    // Searching from pos would find this same object again.
    const size_t next = next_start(pos + 1);
    const size_t length = (next == std::string_view::npos ? text.size() : next) - pos;
    ListedObject o;
    // The text handed over ends where the next object starts, so a missing quote or bracket cannot
    // draw a neighbour's text into this line.
    if (length <= kMaxObject && read_object(text.substr(0, pos + length), pos, o)) {
      std::string line = o.item ? "  track " : "  folder ";
      // The filter runs after unescaping, so a control character that only appears then is
      // replaced too.
      line += cds_log_text(o.id) + "  " + cds_log_text(xml_unescape(o.title));
      if (o.has_artist) line += "  | " + cds_log_text(xml_unescape(o.artist));
      log_write(LOG_DEBUG, "cds", line);
      ++lines;
    }
    pos = next;
  }
}

// A null snapshot means the library's current one. Faults are 402 for bad arguments, 701 for an
// unknown object and 710 for children asked of something that has none.
SoapPairs cds_browse(const SoapArgMap& args, const SoapRequestContext& ctx, const library::IndexPtr& snapshot) {
  cds_begin_request();
  const std::string id = soap_arg_text(args, "ObjectID");
  const std::string flag = soap_arg_text(args, "BrowseFlag");
  CdsPage page;
  page.start = cds_uint_arg(args, "StartingIndex");
  page.requested = cds_uint_arg(args, "RequestedCount");
  if (flag != "BrowseMetadata" && flag != "BrowseDirectChildren") throw SoapFault("invalid BrowseFlag", 402);
  const bool metadata = flag == "BrowseMetadata";
  check_object_id(id);
  // Held until the answer is done: index is a plain reference, and a rescan may replace the
  // library's own pointer meanwhile.
  library::IndexPtr held = snapshot ? snapshot : library::library_current();
  // With no snapshot at all the request is answered from an empty index, and nothing is cached.
  static const library::Index kEmpty;
  const library::Index& index = held ? *held : kEmpty;
  const bool cacheable = held && album_children_request(id, metadata);
  AlbumPageKey cache_key{id, page.start, page.requested, ctx.base_url};
  AlbumPagePtr kept = cacheable ? album_cache_get(held, cache_key) : nullptr;
  if (kept) {
    page.returned = kept->returned;
    page.total = kept->total;
    CdsRequestContext& counts = cds_thread_context();
    counts.http_count += kept->http_count;
    counts.file_count += kept->file_count;
  } else {
    // A listing the cache keeps is written plain: the cache holds both forms.
    cds_page_begin(page, ctx, cacheable || log_debug_on());
    // The opening tag counts towards page.bytes and so towards the size limit of the listing.
    cds_page_append(page, kDidlOpen);

    if (id == "0") {
      const bool views_on = cds_tag_views_enabled();
      const std::vector<const ViewRow*> views = views_on ? cds_visible_views(index) : std::vector<const ViewRow*>();
      if (metadata) {
        set_single(page, cds_storage_container("0", "-1", "root", 1 + views.size(), ""));
      } else {
        // Position 0 is "F", so the views are shifted by one: child 3 is views[2].
        cds_emit_paged(page, 1 + views.size(), [&](size_t i) {
          if (i == 0) return cds_storage_container("F", "0", "Folders", folder_children(index).size(), "");
          return view_container(index, *views[i - 1]);
        });
      }
    } else if (cds_browse_tag_view(index, id, metadata, ctx, page)) {
    } else if (id == "F") {
      const std::vector<uint64_t> children = folder_children(index);
      if (metadata)
        set_single(page, cds_storage_container("F", "0", "Folders", children.size(), ""));
      else
        emit_tracks(page, index, children, ctx, "");
    } else {
      const library::LibraryEntry* entry = nullptr;
      // "F" and 16 hex digits make 17 characters. Shorter numbers are not padded, so "Fa1" is an
      // unknown object.
      if (id.size() == 17 && id[0] == 'F')
        if (const std::optional<uint64_t> entry_id = parse_hex16(std::string_view(id).substr(1)))
          entry = index.find(*entry_id);
      if (entry == nullptr) throw SoapFault("no such object: " + cds_log_text(id), 701);
      if (metadata) {
        // The single music folder is "F" in listings; asked for by its own
        // id, it answers with that id.
        std::string written_id;
        if (entry->is_folder && cds_folder_object_id(index, *entry) == "F") written_id = "F" + object_id_hex(entry->id);
        set_single(page, cds_didl_entry(index, *entry, ctx, "", written_id));
      } else if (!entry->is_folder) {
        throw SoapFault("not a container: " + cds_log_text(id), 710);
      } else {
        emit_tracks(page, index, cds_returnable_ids(index, entry->children), ctx, "");
      }
    }
    // Added outside the pager's size check, so a listing cut short at the limit is still a closed
    // document.
    cds_page_append(page, kDidlClose);
    if (cacheable) {
      const CdsRequestContext& counts = cds_thread_context();
      // The faults above leave before this point, so only finished pages are kept. When the page
      // is too large, kept stays null and page.result still holds the text.
      kept = album_cache_put(held, std::move(cache_key), page, counts.http_count, counts.file_count);
    }
  }

  // Metadata requests are logged from level 1, listings only from level 2.
  if (log_enabled() && ((metadata && log_level() > 0) || log_level() > 1)) {
    log_write(metadata ? LOG_INFO : LOG_DEBUG, "cds",
              "Browse " + cds_log_text(id) + " " + flag + " " + std::to_string(page.start) + "+" + std::to_string(page.requested) +
                  " sort=[" + cds_log_text(soap_arg_text(args, "SortCriteria")) + "] filter=[" +
                  cds_log_text(soap_arg_text(args, "Filter")) +
                  "] -> " + std::to_string(page.returned) + " of " + std::to_string(page.total) + " (from " +
                  ctx.client_address + ")" + cds_addresses_suffix());
    if (log_level() > 1) cds_log_result_objects(kept ? kept->result : page.result);
  }
  // A kept page is shared with a caller that takes escaped text: the pointer leads to the escaped
  // string but owns the whole page, so an eviction cannot free it while it is sent. Result stays
  // empty then, and the text is found in ctx.escaped_result. Other callers get a plain copy, and a
  // page not kept goes through cds_page_finish.
  std::string result;
  if (kept && ctx.escaped_result)
    ctx.escaped_result->kept = std::shared_ptr<const std::string>(kept, &kept->escaped);
  else if (kept)
    result = kept->result;
  else
    result = cds_page_finish(page, ctx);
  return {{"Result", std::move(result)},
          {"NumberReturned", std::to_string(page.returned)},
          {"TotalMatches", std::to_string(page.total)},
          {"UpdateID", std::to_string(library::library_update_id())}};
}

}  // namespace server
