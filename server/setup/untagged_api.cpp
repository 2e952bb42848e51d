/*
 * Builds the JSON for the page of untagged albums and passes the user's choices on to the enrich
 * code. For the page, a library snapshot is grouped into albums, and each listed album is joined
 * by its key with the stored lookup record, and each track by its lower-cased path with its tag
 * preview. The store is shared, so this joining runs under enrich_store_lock, after the albums and
 * rules have been gathered. The actions work the other way: a form value names the album, an
 * enrich function acts on it, and its result and message go back with HTTP status 200.
 */
#include "server/setup/untagged_api.h"

#include <mutex>

#include "common/log.h"
#include "common/setup_http.h"
#include "server/enrich/album_choice.h"
#include "server/enrich/another_copy.h"
#include "server/enrich/covers.h"
#include "server/enrich/foldertag.h"
#include "server/enrich/jobs.h"
#include "server/enrich/musicbrainz.h"
#include "server/library/audio_header.h"
#include "server/library/text.h"
#include "server/setup/setup_api.h"

const std::string& server_untagged_page_html();

namespace {

using enrich::EnrichAlbum;
using enrich::FileTags;
using enrich::LibraryAlbum;

std::string q(const std::string& text) { return setup_json_quote(text); }

std::string joined(const std::vector<std::string>& list) { return enrich::text_list_join(list, "; "); }

// Zero means that there is no number, so the page gets an empty text and not "0".
std::string number_or_empty(uint32_t n) { return n ? std::to_string(n) : std::string(); }

// Adds one field with its current value, whether that value is a guess, and the value proposed.
// The caller passes true for first exactly once per object, or the commas come out wrong.
void preview_field_json(std::string& out, bool first, const char* name, const std::string& cur, bool guess,
                        const std::string& now) {
  if (!first) out += ',';
  out += q(name) + ":{\"cur\":" + q(cur) + ",\"guess\":" + json_bool(guess) + ",\"new\":" + q(now) + "}";
}

// Describes one track: where it is, whether tags can be written to it, and its fields before and
// after. p may be null when the track has no preview, and the proposed values are then empty
// except for the genre. The path /music/a/01.wav is split into folder "/music/a" and file
// "01.wav".
std::string file_json(const library::LibraryEntry& t, const FileTags* p, bool lengths_ok) {
  const std::string path = library::utf8_from_wide(t.path.str());
  const size_t slash = path.find_last_of('/');
  std::string out = "{\"folder\":" + q(slash == std::string::npos ? "" : path.substr(0, slash)) +
                    ",\"file\":" + q(slash == std::string::npos ? path : path.substr(slash + 1));
  bool write = true;
  std::string why;
  // The first reason that applies wins, so for an album with differing lengths the page is told
  // that, even if the file is also not WAV.
  if (!lengths_ok) {
    write = false;
    why = "track lengths differ";
  } else if (t.kind != library::kWav) {
    write = false;
    why = "not WAV";
  } else if (!enrich::track_is_untagged(t)) {
    write = false;
    why = "the file has tags";
  }
  out += ",\"write\":" + json_bool(write) + ",\"why\":" + q(why) + ",\"fields\":{";
  const library::TagBlock& c = t.tags;
  // Gives the lines below something to read when p is null. It has to be declared before n, which
  // may refer to it until the function ends.
  const FileTags none;
  const FileTags& n = p ? *p : none;
  // One bit per field; a set bit marks the current value as a guess.
  const uint16_t m = t.filled;
  preview_field_json(out, true, "Title", c.title, m & library::kFilledTitle, n.title);
  preview_field_json(out, false, "Album", c.album, m & library::kFilledAlbum, n.album);
  preview_field_json(out, false, "Artist", joined(c.artists), m & library::kFilledArtists, joined(n.artists));
  preview_field_json(out, false, "Album Artist", joined(c.album_artists), m & library::kFilledAlbumArtists,
                     joined(n.album_artists));
  preview_field_json(out, false, "Track", number_or_empty(c.track_number), m & library::kFilledTrackNumber,
                     number_or_empty(n.track));
  preview_field_json(out, false, "Disc", number_or_empty(c.disc_number), m & library::kFilledDiscNumber,
                     number_or_empty(n.disc));
  preview_field_json(out, false, "Year", c.date, m & library::kFilledDate, n.date);
  // Without a proposed genre the current one is repeated as the new value, so the preview does not
  // look as if the genre would be erased.
  preview_field_json(out, false, "Genre", joined(c.genres), m & library::kFilledGenres,
                     joined(n.genres.empty() ? c.genres : n.genres));
  preview_field_json(out, false, "Composer", joined(c.composers), m & library::kFilledComposers, joined(n.composers));
  return out + "}}";
}

// One tagged track, or one that a rule already covers, takes the whole album off the page. Paths
// are lower-cased before the lookup because the rule keys are compared in that form.
bool album_listed(const LibraryAlbum& a, const std::vector<enrich::RuleKey>& rules) {
  for (const library::LibraryEntry* t : a.tracks) {
    if (!enrich::track_is_untagged(*t)) return false;
    if (enrich::foldertag_rule_for(rules, enrich::wstring_lowered(t->path.str()))) return false;
  }
  return true;
}

// rec may be null for an album that was never looked up; its fields then come from an empty
// record. Otherwise it points into the store, so the caller must hold enrich_store_lock until this
// returns. The album needs at least one track, as the format is taken from the first.
std::string album_json(const LibraryAlbum& a, const std::vector<LibraryAlbum>& albums, const EnrichAlbum* rec) {
  // Static, so the reference r stays good and one empty record serves all calls. It is never
  // changed.
  static const EnrichAlbum empty;
  const EnrichAlbum& r = rec ? *rec : empty;
  const bool has_img = enrich::album_folder_has_file(a, "folder.jpg") ||
                       enrich::album_folder_has_file(a, "folder.png") || enrich::album_folder_has_file(a, "folder.jpeg");
  std::string out = "{\"key\":" + q(a.key) + ",\"folder\":" + q(enrich::album_folder_text(a)) +
                    ",\"hasCover\":" + json_bool(enrich::album_folder_has_file(a, "Cover.jpg")) +
                    ",\"hasFolderImg\":" + json_bool(has_img) + ",\"title\":" + q(a.album->title) +
                    ",\"artist\":" + q(a.album->artist) + ",\"tracks\":" + std::to_string(a.tracks.size()) +
                    ",\"format\":" + q(library::format_text(*a.tracks.front())) +
                    ",\"status\":" + q(enrich::enrich_state_name(r.state)) + ",\"note\":" + q(r.note) +
                    ",\"chosen\":" + q(r.chosen) + ",\"lengthsOk\":" + json_bool(r.lengths_ok) + ",\"copies\":[";
  bool first = true;
  // Tagged copies found in the library itself. The "lib:" prefix tells their ids apart from those
  // of the release candidates: the key abc becomes "lib:abc".
  for (const LibraryAlbum* c : enrich::enrich_find_tagged_copies(a, albums)) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + q("lib:" + c->key) + ",\"folder\":" + q(enrich::album_folder_text(*c)) +
           ",\"title\":" + q(c->album->title) + ",\"artist\":" + q(c->album->artist) +
           ",\"format\":" + q(library::format_text(*c->tracks.front())) + "}";
  }
  out += "],\"cands\":[";
  for (size_t i = 0; i < r.candidates.size(); ++i) {
    const enrich::ReleaseCandidate& c = r.candidates[i];
    if (i) out += ',';
    out += "{\"id\":" + q(c.id) + ",\"title\":" + q(c.title) + ",\"artist\":" + q(c.artist) + ",\"year\":" + q(c.year) +
           ",\"country\":" + q(c.country) + ",\"label\":" + q(c.label) + ",\"tracks\":" + std::to_string(c.tracks) +
           ",\"how\":" + q(c.how) + ",\"barcode\":" + q(c.barcode) + "}";
  }
  out += "],\"files\":[";
  // The file list stays empty until the record holds previews. After that all tracks are listed,
  // including those without a preview of their own.
  if (!r.previews.empty()) {
    for (size_t i = 0; i < a.tracks.size(); ++i) {
      auto p = r.previews.find(enrich::wstring_lowered(a.tracks[i]->path.str()));
      if (i) out += ',';
      out += file_json(*a.tracks[i], p == r.previews.end() ? nullptr : &p->second, r.lengths_ok);
    }
  }
  return out + "]}";
}

// Splits the text into lines, taking both kinds of line ending and skipping empty lines:
// "a\r\n\nb" gives "a" and "b".
std::vector<std::string> id_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The end position is allowed too: after a final line feed, start equals the size, substr gives
  // an empty line that is skipped, and the next step ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
    start = nl + 1;
  }
  return out;
}

void answer(httplib::Response& res, bool ok, const std::string& message) {
  send_json(res, "{\"ok\":" + json_bool(ok) + ",\"message\":" + q(message) + "}", 200);
}

// Handles the actions that share one route pattern. The names tested here must match the words in
// that pattern; a word without a branch would be answered with ok false and an empty message.
void untagged_action_post(const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard_ok(req)) return send_forbidden(res);
  const std::string action = req.matches.size() > 1 ? req.matches[1].str() : "";
  const std::string album = form_value(req, "album");
  std::string message;
  bool ok = false;
  if (action == "lookup")
    ok = enrich::enrich_queue_lookup(album, message);
  else if (action == "choose")
    ok = enrich::enrich_choose_release(album, form_value(req, "release"), message);
  else if (action == "use" || action == "write")
    ok = enrich::enrich_use_or_write(album, action == "write", message);
  else if (action == "discard")
    ok = enrich::enrich_discard(album, message);
  else if (action == "apply")
    ok = enrich::enrich_apply_hints(id_lines(form_value(req, "ids")), message);
  else if (action == "reject")
    ok = enrich::enrich_reject_hints(id_lines(form_value(req, "ids")), message);
  if (log_info_on())
    log_write(LOG_INFO, "setup", "untagged albums: " + action + " from " + request_address(req) + ": " + message);
  answer(res, ok, message);
}

void untagged_savecover_post(const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard_ok(req)) return send_forbidden(res);
  std::string message;
  // The source is handed on as it came; whether it can be used is decided in enrich_save_cover,
  // which also explains a failure in the message.
  const bool ok = enrich::enrich_save_cover(form_value(req, "album"), form_value(req, "src"), message);
  if (log_info_on())
    log_write(LOG_INFO, "setup", "untagged albums: save cover from " + request_address(req) + ": " + message);
  answer(res, ok, message);
}

// The guard is not a condition here but is passed on as a flag, since an img element cannot send
// the setup header. Such a request can still load the covers of releases found.
void untagged_image_get(const httplib::Request& req, httplib::Response& res) {
  const std::string album = form_value(req, "album"), src = form_value(req, "src");
  std::string error;
  enrich::CoverImage image;
  // The order matters: the source is judged first, and if it is refused the image is not fetched
  // at all. Either call leaves its reason in error, which becomes the text of the 404.
  if (!untagged_image_source_ok(album, src, setup_guard_ok(req), error) ||
      !enrich::enrich_album_image(album, src, image, error)) {
    res.status = 404;
    res.set_header("Cache-Control", "no-store");
    res.set_content(error, "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // Gives the size in pixels as width x height, such as "600x600", so a script can show it without
  // decoding the image.
  res.set_header("X-Image-Size", std::to_string(image.width) + "x" + std::to_string(image.height));
  res.set_content(image.jpeg, "image/jpeg");
}

}  // namespace

// Decides whether an image source may be fetched for this album. With the guard passed, any web
// address is let through to the fetcher; without it, the address must be exactly the front cover
// of one of the album's stored candidates. Sources that are not web addresses return true here and
// are left to the reading code.
bool untagged_image_source_ok(const std::string& key, const std::string& source, bool guarded, std::string& error) {
  if (source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0) {
    if (guarded) return true;  // the fetcher still keeps to public addresses
    // Held only while the candidates are compared. It is released on return, before the image is
    // fetched, so a slow download does not block the store.
    std::lock_guard<std::mutex> lock(enrich::enrich_store_lock);
    auto it = enrich::enrich_store().albums.find(key);
    if (it != enrich::enrich_store().albums.end())
      for (const enrich::ReleaseCandidate& c : it->second.candidates)
        if (source == "https://coverartarchive.org/release/" + c.id + "/front") return true;
    error = "only the covers of the releases found, or addresses given on the page";
    return false;
  }
  // Local sources are checked when read: an image file inside a music folder.
  return true;
}

// Builds the whole page in one answer: hints from the local library, the listed albums, and the
// state of the lookup queue. Without a library index the first two are empty arrays.
std::string enrich_page_json() {
  // Kept until the end, because the albums refer to track entries by pointer and a new scan may
  // replace the current index meanwhile.
  const library::IndexPtr snap = library::library_current();
  const std::vector<LibraryAlbum> albums = snap ? enrich::enrich_library_albums(*snap) : std::vector<LibraryAlbum>{};
  const std::vector<enrich::RuleKey> rules = enrich::foldertag_rule_keys(enrich::foldertag_rules_get());
  // Held to the end, since album_json reads records in place. The mutex is not recursive, so
  // nothing called from here on may lock it again.
  std::lock_guard<std::mutex> lock(enrich::enrich_store_lock);
  std::string out = "{\"local\":[";
  if (snap) {
    bool first = true;
    for (const enrich::AlbumHint& h : enrich::enrich_build_hints(*snap, albums)) {
      if (!first) out += ',';
      first = false;
      std::vector<std::string> targets;
      for (const auto& t : h.targets) targets.push_back(library::utf8_from_wide(t));
      // A hint is about either a genre or a cover, and an empty genre marks it as a cover hint.
      out += "{\"id\":" + q(h.id) + ",\"kind\":" + q(h.genre.empty() ? "cover" : "genre") + ",\"album\":" + q(h.album) +
             ",\"folder\":" + q(h.folder) + ",\"targets\":" + json_string_array(targets) + ",\"genre\":" + q(h.genre) +
             ",\"from\":" + q(h.from) + ",\"coverNow\":" + q(h.cover_now) + ",\"genreNow\":" + q(h.genre_now) + "}";
    }
  }
  out += "],\"albums\":[";
  bool first = true;
  const auto& store = enrich::enrich_store().albums;
  for (const LibraryAlbum& a : albums) {
    // Skipped before the comma is written, so albums that are left out leave no gap in the array.
    if (!album_listed(a, rules)) continue;
    if (!first) out += ',';
    first = false;
    auto rec = store.find(a.key);
    out += album_json(a, albums, rec == store.end() ? nullptr : &rec->second);
  }
  out += "],\"queue\":" + std::to_string(enrich::enrich_queue_length()) +
         ",\"busy\":" + json_bool(enrich::enrich_worker_running()) + "}";
  return out;
}

// Called from setup_register_routes, whose read guard already names "/untagged" and the "/api/"
// prefix. The two POST handlers test the setup guard themselves.
void untagged_register_routes(httplib::Server& server) {
  server.Get("/untagged", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(server_untagged_page_html(), "text/html; charset=utf-8");
  });
  server.Get("/api/untagged", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, enrich_page_json(), 200);
  });
  server.Get("/api/untagged/image", untagged_image_get);
  server.Post("/api/untagged/savecover", untagged_savecover_post);
  // The group becomes matches[1] in the handler. Saving a cover has its own route because it takes
  // an image source and not just an album or ids.
  server.Post(R"(/api/untagged/(lookup|choose|use|write|discard|apply|reject))", untagged_action_post);
}
