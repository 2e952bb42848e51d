/*
 * Answers a ContentDirectory Search by picking a class and the quoted contains texts out of the
 * criteria, without evaluating it as an expression. cds_search reads the arguments, then either
 * hands the request to cds_browse or writes its own page: begin, opening DIDL, entries, closing
 * DIDL, finish. Text searches first collect every hit from one index snapshot, because the total
 * is reported beside the page. The needles are lower-cased once, while parsing, and the matchers
 * take them as they are.
 */
#include "server/upnp/search.h"

#include <algorithm>
#include <cctype>

#include "common/log.h"
#include "common/soap.h"
#include "common/xml_text.h"
#include "server/library/text.h"
#include "server/upnp/browse.h"
#include "server/upnp/didl.h"
#include "server/upnp/object_id.h"

namespace server {

namespace {

// Without the cast, a negative char (a UTF-8 byte where char is signed) would be undefined
// behaviour in std::isspace.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Case-insensitive literal at pos (ASCII letters only in the literals).
bool literal_at(std::string_view text, size_t pos, std::string_view literal) {
  // The test of pos comes first so that the unsigned subtraction cannot wrap; a pos past the end
  // is simply no match.
  if (pos > text.size() || text.size() - pos < literal.size()) return false;
  // Just the text side is folded, so a literal passed with a capital letter would never match.
  for (size_t i = 0; i < literal.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != literal[i]) return false;
  return true;
}

size_t skip_spaces(std::string_view text, size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// kNoClosingQuote is separate from kNoMatch so that callers can stop at once. Going on would
// search to the end of the text again from each later start.
enum class Quoted { kMatch, kNoMatch, kNoClosingQuote };

// "..." at pos: the text between the quotes, at least min_length bytes.
Quoted quoted_at(std::string_view text, size_t pos, size_t min_length, std::string& value, size_t& end) {
  if (pos >= text.size() || text[pos] != '"') return Quoted::kNoMatch;
  const size_t close = text.find('"', pos + 1);
  if (close == std::string_view::npos) return Quoted::kNoClosingQuote;
  // An empty pair of quotes has length 0: find_class asks for 1 and passes it over, find_contains
  // asks for 0 and takes it.
  if (close - pos - 1 < min_length) return Quoted::kNoMatch;
  value.assign(text.substr(pos + 1, close - pos - 1));
  end = close + 1;
  return Quoted::kMatch;
}

// Returns the first class clause that parses, or "" when there is none. For upnp:class derivedfrom
// "object.item" it steps over 10 characters, blanks, 11 characters and blanks, and returns
// object.item. The operator is not reported, so "=" and derivedfrom look alike to the caller,
// which compares by prefix.
std::string find_class(std::string_view text) {
  for (size_t pos = text.find_first_of("uU"); pos != std::string_view::npos; pos = text.find_first_of("uU", pos + 1)) {
    if (!literal_at(text, pos, "upnp:class")) continue;
    size_t p = skip_spaces(text, pos + 10);
    if (literal_at(text, p, "derivedfrom")) p += 11;
    else if (p < text.size() && text[p] == '=') p += 1;
    else continue;
    p = skip_spaces(text, p);
    std::string value;
    size_t end = 0;
    const Quoted q = quoted_at(text, p, 1, value, end);
    if (q == Quoted::kMatch) return value;
    if (q == Quoted::kNoClosingQuote) break;  // no later start can close either
  }
  return "";
}

// Returns the quoted texts in the order they appear, duplicates and empty ones included. Which
// property each belonged to is dropped, so later matching cannot tell a title clause from a genre
// clause.
std::vector<std::string> find_contains(std::string_view text) {
  static constexpr std::string_view kProperties[] = {"dc:title",   "dc:creator", "upnp:artist",
                                                     "upnp:album", "upnp:genre", "upnp:author"};
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    // These are the first letters of kProperties in both cases; a property that starts with
    // another letter needs its letter added here, or it is never tried.
    const size_t start = text.find_first_of("dDuU", pos);
    if (start == std::string_view::npos) break;
    size_t p = std::string_view::npos;
    for (std::string_view property : kProperties)
      if (literal_at(text, start, property)) {
        p = start + property.size();
        break;
      }
    bool matched = false;
    // A blank must follow both the property and the operator, so dc:titles or containsAny is not
    // mistaken for a clause.
    if (p != std::string_view::npos && p < text.size() && is_space(text[p])) {
      p = skip_spaces(text, p);
      if (literal_at(text, p, "contains") && p + 8 < text.size() && is_space(text[p + 8])) {
        p = skip_spaces(text, p + 8);
        std::string value;
        size_t end = 0;
        const Quoted q = quoted_at(text, p, 0, value, end);
        // Clauses found so far are kept; just the unclosed one is dropped.
        if (q == Quoted::kNoClosingQuote) break;
        if (q == Quoted::kMatch) {
          out.push_back(std::move(value));
          // Resuming after the closing quote keeps the quoted text from being read as criteria. In
          // dc:title contains "dc:title contains " a restart inside the quotes would take the
          // closing quote for an opening one.
          pos = end;
          matched = true;
        }
      }
    }
    if (!matched) pos = start + 1;
  }
  return out;
}

// Compares plain text with case counted: object.container.album.musicAlbum passes for
// object.container.album.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::u16string to_wide_lower(std::string_view text) {
  std::u16string wide = library::utf8_to_wide(text);
  library::lower_in_place(wide);
  return wide;
}

bool text_list_contains_any(const std::vector<std::string>& texts, const std::vector<std::u16string>& needles) {
  for (const std::string& text : texts)
    if (text_contains_any(text, needles)) return true;
  return false;
}

// An empty needle list gives false, not "matches everything", so a search without text needs its
// own branch, as in cds_search.
bool text_contains_any(const std::string& text, const std::vector<std::u16string>& needles) {
  if (text.empty()) return false;
  for (const std::u16string& needle : needles)
    if (library::lower_contains(text, needle)) return true;
  return false;
}

SearchCriteria cds_parse_search_criteria(std::string_view criteria) {
  // Checked before the scans, so their work is bounded by kSearchCriteriaMax; a text of exactly
  // that size is accepted.
  if (criteria.size() > kSearchCriteriaMax) throw SoapFault("invalid SearchCriteria", 402);
  SearchCriteria out;
  out.object_class = find_class(criteria);
  out.contains = find_contains(criteria);
  for (const std::string& text : out.contains) {
    // The SOAP layer decoded the argument once; a control point that escaped
    // the quoted text itself gets it plain here.
    const std::string plain = xml_unescape(text);
    // A clause such as dc:title contains "" adds no needle, so on its own it is treated like a
    // search without text.
    if (plain.empty()) continue;
    std::u16string needle = to_wide_lower(plain);
    // Compared after unescaping and lower-casing, so "Queen" and "queen" share one needle. Repeats
    // are skipped before the limit is tested: kSearchNeedlesMax different needles pass, one more
    // is a fault.
    if (std::find(out.needles.begin(), out.needles.end(), needle) != out.needles.end()) continue;
    if (out.needles.size() == kSearchNeedlesMax) throw SoapFault("invalid SearchCriteria", 402);
    out.needles.push_back(std::move(needle));
  }
  return out;
}

SoapPairs cds_search(const SoapArgMap& args, const SoapRequestContext& ctx, const library::IndexPtr& snapshot) {
  cds_begin_request();
  std::string container = soap_arg_text(args, "ContainerID");
  if (container.empty()) container = "0";
  const std::string criteria_text = soap_arg_text(args, "SearchCriteria");
  const std::string logged_criteria = cds_log_text(criteria_text);
  CdsPage page;
  page.start = cds_uint_arg(args, "StartingIndex");
  page.requested = cds_uint_arg(args, "RequestedCount");
  const SearchCriteria criteria = cds_parse_search_criteria(criteria_text);
  const std::string& cls = criteria.object_class;
  const std::string sort = cds_log_text(soap_arg_text(args, "SortCriteria"));
  const std::string filter = cds_log_text(soap_arg_text(args, "Filter"));
  // The raw container is still needed for the comparison with "0" and for cds_browse; this copy is
  // for the log.
  const std::string logged_container = cds_log_text(container);
  const std::string range = std::to_string(page.start) + "+" + std::to_string(page.requested);
  if (log_debug_on())
    log_write(LOG_DEBUG, "cds",
              "Search request: container=" + logged_container + " criteria=[" + logged_criteria + "] " + range + " sort=[" +
                  sort + "] filter=[" + filter + "] (from " + ctx.client_address + ")");
  // Criteria that name no class count as a search for tracks.
  const bool want_tracks = cls.empty() || starts_with(cls, "object.item");
  // Holds the snapshot until the answer is written: index and the record pointers collected below
  // point into it.
  library::IndexPtr held = snapshot ? snapshot : library::library_current();
  // Stands in while there is no library, so the code below needs no null checks and finds nothing.
  static const library::Index kEmpty;
  const library::Index& index = held ? *held : kEmpty;

  // Passes on the object and the slice asked for, with the held snapshot, so the Browse does not
  // pick up a newer index halfway.
  auto as_browse = [&](const std::string& object_id) {
    SoapArgMap browse_args{{"ObjectID", object_id},
                           {"BrowseFlag", "BrowseDirectChildren"},
                           {"StartingIndex", std::to_string(page.start)},
                           {"RequestedCount", std::to_string(page.requested)}};
    return cds_browse(browse_args, ctx, held);
  };

  std::string mode;
  // Without needles the class alone picks a view: object.container.genre becomes a Browse of "G",
  // whatever the container.
  if (criteria.needles.empty()) {
    if (starts_with(cls, "object.container.album")) return as_browse("A");
    if (starts_with(cls, "object.container.person")) return as_browse("R");
    if (starts_with(cls, "object.container.genre")) return as_browse("G");
    if (starts_with(cls, "object.container.storageFolder")) return as_browse("F");
    // Two cases go on to a page written here: playlists, and tracks asked for at the root "0". A
    // track search inside another container is answered as a Browse of that container, which lists
    // its direct children.
    if (!starts_with(cls, "object.container.playlistContainer") && !(want_tracks && container == "0")) {
      if (log_debug_on())
        log_write(LOG_DEBUG, "cds", "Search " + logged_container + " [" + logged_criteria + "] -> answered as Browse");
      return as_browse(container);
    }
  }
  // Begun only here: a Search answered as a Browse writes its own page.
  cds_page_begin(page, ctx, log_debug_on());
  cds_page_append(page, kDidlOpen);
  if (criteria.needles.empty()) {
    if (starts_with(cls, "object.container.playlistContainer")) {
      mode = "playlists (none)";
    } else {
      mode = "all tracks";
      // Made once with the index: a page of it costs its own entries only.
      const std::vector<uint64_t>& tracks = index.views.all_tracks;
      // Dereferencing find relies on each id in all_tracks having an entry in the same index.
      cds_emit_paged(page, tracks.size(),
                     [&](size_t i) { return cds_didl_entry(index, *index.find(tracks[i]), ctx, ""); });
    }
  } else {
    mode = "text";
    // Needles join as "either text": a criteria text with "and" between two
    // contains clauses finds objects holding any of them. Control points rely
    // on these wider results, so the operators stay ignored.
    if (starts_with(cls, "object.container.album")) {
      std::vector<std::pair<uint64_t, const library::AlbumRecord*>> found;
      for (uint64_t key : index.views.album_order) {
        auto album = index.views.albums.find(key);
        // Keys without a record are left out before counting, so found.size() is the true total
        // and the callback has a valid pointer for each position.
        if (album == index.views.albums.end()) continue;
        if (!text_list_contains_any({album->second.title, album->second.artist}, criteria.needles)) continue;
        found.emplace_back(key, &album->second);
      }
      cds_emit_paged(page, found.size(), [&](size_t i) {
        const library::AlbumRecord& rec = *found[i].second;
        // Done in the callback so that it costs nothing for albums outside the page. The child
        // count covers the returnable tracks, and 0 stands for the first track when there are
        // none.
        const std::vector<uint64_t> tracks = cds_returnable_ids(index, rec.tracks);
        return cds_album_container(index, "A:" + object_id_hex(found[i].first), "A", rec, tracks.size(),
                                   tracks.empty() ? 0 : tracks[0], ctx);
      });
    } else if (starts_with(cls, "object.container.person")) {
      const library::RoleView& view = index.views.roles[library::kRoleArtists];
      std::vector<std::pair<uint64_t, const library::RoleEntry*>> found;
      for (uint64_t key : view.order) {
        auto value = view.entries.find(key);
        if (value == view.entries.end()) continue;
        if (!text_list_contains_any({value->second.name}, criteria.needles)) continue;
        found.emplace_back(key, &value->second);
      }
      cds_emit_paged(page, found.size(), [&](size_t i) {
        return cds_value_container('R', library::kRoleArtists, found[i].first, *found[i].second);
      });
    } else if (want_tracks) {
      const std::vector<uint64_t>& tracks = index.views.all_tracks;
      std::vector<uint32_t> found;  // positions in the list of all tracks
      if (index.views.track_texts.built) {
        // One pass over the lower-cased texts kept with the index.
        std::vector<std::string> needles;
        needles.reserve(criteria.needles.size());
        for (const std::u16string& needle : criteria.needles) needles.push_back(library::utf8_from_wide(needle));
        found = library::track_texts_find(index.views.track_texts, needles);
      } else {
        // Texts too large for the kept buffers: each entry is looked at where it is.
        for (size_t i = 0; i < tracks.size(); ++i) {
          const library::LibraryEntry* e = index.find(tracks[i]);
          // Looks at each field whatever property the criteria named, so dc:title contains "bach"
          // also finds a track by its composer.
          bool hit = text_contains_any(track_display_title(*e), criteria.needles) ||
                     text_contains_any(e->tags.album, criteria.needles);
          for (const auto* list : {&e->tags.artists, &e->tags.album_artists, &e->tags.genres, &e->tags.composers})
            hit = hit || text_list_contains_any(*list, criteria.needles);
          // Stores the position, not the id, as the kept-text search does, so one lookup below
          // serves both.
          if (hit) found.push_back(static_cast<uint32_t>(i));
        }
      }
      // Only the page asked for is looked up and written.
      cds_emit_paged(page, found.size(),
                     [&](size_t i) { return cds_didl_entry(index, *index.find(tracks[found[i]]), ctx, ""); });
    }
  }
  cds_page_append(page, kDidlClose);
  if (log_debug_on()) {
    log_write(LOG_DEBUG, "cds",
              "Search " + logged_container + " [" + logged_criteria + "] (" + mode + ") " + range + " sort=[" + sort +
                  "] filter=[" + filter + "] -> " + std::to_string(page.returned) + " of " +
                  std::to_string(page.total) + " (from " + ctx.client_address + ")" + cds_addresses_suffix());
    cds_log_result_objects(page.result);
  }
  // Braced initialisers run left to right, so cds_page_finish is called before the counts are
  // read.
  return {{"Result", cds_page_finish(page, ctx)},
          {"NumberReturned", std::to_string(page.returned)},
          {"TotalMatches", std::to_string(page.total)},
          {"UpdateID", std::to_string(library::library_update_id())}};
}

}  // namespace server
