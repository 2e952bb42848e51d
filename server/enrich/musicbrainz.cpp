/*
 * Looks albums up on MusicBrainz and turns a release into tag previews for the album's files. A
 * lookup is queued under a ticket, asks by CD track layout first and by text search if that gives
 * nothing, and stores the candidates; a single one is fetched at once. Requests go through mb_get,
 * which waits for playback to end, keeps them apart and pauses after a 503. A newer ticket for an
 * album cancels the older job, so jobs test theirs under the store lock before they change the
 * record.
 */
#include "server/enrich/musicbrainz.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "server/enrich/album_choice.h"
#include "server/enrich/jobs.h"
#include "server/enrich/store.h"
#include "server/library/text.h"

namespace enrich {

// The error of a request given up because its ticket moved on. Jobs compare with it and leave the
// album's record alone, since that now belongs to a newer job.
const char* const kMbCancelled = "cancelled";

namespace {

constexpr const char* kSlowDownWait = "MusicBrainz asked to slow down (503) - try again in a few minutes";
constexpr const char* kSlowDownNow = "MusicBrainz asked to slow down (503) - no requests for 10 minutes";

// The steady clock does not jump when the system time is set, so spacing and block keep their
// length.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Clock, sleep and download as the running server uses them; mb_env_set can replace all three
// together.
MbEnv real_env() {
  MbEnv e;
  e.now_ns = steady_now_ns;
  e.sleep_ms = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  e.fetch = [](const std::string& url) {
    return library::web_get(url, 20000, kMbAnswerCap, {"Accept: application/xml"});
  };
  return e;
}

// The client's state. Requests come one at a time from the worker, but the
// worker thread changes between jobs and tests call from their own threads.
std::mutex g_client_mutex;
MbEnv g_env = real_env();             // guarded by g_client_mutex
// When the latest request began, on the clock of g_env; the next may start kMbSpacingNs later.
int64_t g_last_start = 0;             // guarded by g_client_mutex
// Until this clock value mb_get refuses requests without sending them; 0 means no block.
int64_t g_blocked_until = 0;          // guarded by g_client_mutex
std::string g_base = "https://musicbrainz.org";  // guarded by g_client_mutex

std::mutex g_stream_mutex;
std::condition_variable g_stream_cv;
int32_t g_streams = 0;        // guarded by g_stream_mutex
// Jobs that are in mb_get's wait for playback. mb_waiting_for_playback reads it to decide whether
// a job may be replaced.
int32_t g_stream_waits = 0;   // guarded by g_stream_mutex

std::mutex g_ticket_mutex;  // a leaf: nothing is taken while it is held
// The latest ticket of each album. Entries are not removed, so a number is never given twice for
// one album.
std::map<std::string, uint64_t> g_tickets;  // guarded by g_ticket_mutex

// Callers work on a copy, so the lock is not held while they sleep or download.
MbEnv env_copy() {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  return g_env;
}

bool ok_status(uint32_t s) { return s >= 200 && s <= 299; }

constexpr const char* kUnreadable = "MusicBrainz's answer could not be read";

// The answer's tree, only when it is whole XML.
std::unique_ptr<server::XmlElement> whole_answer(const std::string& body) {
  // The parser reports through this flag whether the text was complete; a tree from a partial
  // answer is dropped and the caller gets null.
  bool whole = false;
  auto doc = server::xml_parse(body, &whole);
  if (!whole) doc.reset();
  return doc;
}

// A reply without an error text did get an HTTP status, so that status becomes the reason.
std::string failure_text(const library::WebReply& r) {
  return !r.error.empty() ? r.error : "MusicBrainz answered " + std::to_string(r.status);
}

// State changes of a job only while its ticket is current.
bool job_current(const std::string& key, uint64_t ticket) { return mb_ticket(key) == ticket; }

// The ticket is tested under the store lock. enrich_queue_lookup raises it under the same lock, so
// an overtaken job cannot slip in and write over the state of the newer one.
void set_state_if_current(const std::string& key, uint64_t ticket, int32_t state, const std::string& note) {
  std::lock_guard<std::mutex> lock(enrich_store_lock);
  if (!job_current(key, ticket)) return;
  EnrichAlbum& a = enrich_store().albums[key];
  a.state = state;
  a.note = note;
  enrich_save();
}

// Key and ticket are captured by value, so the test does not depend on the variables of the job
// that made it.
std::function<bool()> cancel_test(const std::string& key, uint64_t ticket) {
  return [key, ticket] { return !job_current(key, ticket); };
}

std::function<void()> wait_note(const std::string& key, uint64_t ticket) {
  return [key, ticket] {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    if (!job_current(key, ticket)) return;
    // Only the note changes, and only in memory; the state stays busy and is saved with the next
    // real change.
    enrich_store().albums[key].note = "waiting for playback to end";
  };
}

// `how` tells which search found the release, and `tracks` comes from the caller because the two
// searches count differently.
ReleaseCandidate candidate_of(const MbRelease& r, const char* how, int64_t tracks) {
  ReleaseCandidate c;
  c.id = r.id;
  c.title = r.title;
  c.artist = r.artist;
  c.year = r.date;
  c.country = r.country;
  c.label = r.label;
  c.barcode = r.barcode;
  c.how = how;
  c.tracks = tracks;
  return c;
}

// Adds up the track counts of all media: lists with counts 10 and 12 give 22. A missing or
// unreadable count adds 0.
int64_t search_track_count(const server::XmlElement& release) {
  const server::XmlElement* list = server::xml_find_child(release, "medium-list");
  if (!list) return 0;
  int64_t sum = 0;
  for (const server::XmlElement* m : server::xml_children_named(*list, "medium"))
    for (const server::XmlElement* t : server::xml_children_named(*m, "track-list"))
      sum += std::clamp<int64_t>(mb_decimal(xml_attribute(*t, "count")), 0, 100000);  // no overflow from a hostile answer
  // Falls back on the total given for the whole list when the media carry no counts.
  if (sum == 0) sum = mb_decimal(server::xml_child_text(*list, "track-count"));
  return sum;
}

}  // namespace

void mb_env_set(MbEnv env) {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  g_env = std::move(env);
  // Both times were read from the old clock and would mean nothing on the new one, so spacing and
  // block start afresh.
  g_last_start = 0;
  g_blocked_until = 0;
}

void mb_env_reset() { mb_env_set(real_env()); }

// Slashes at the end are dropped, because the request paths are appended with a leading slash of
// their own.
void mb_configure(const std::string& base_url) {
  std::string b = base_url;
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::lock_guard<std::mutex> lock(g_client_mutex);
  g_base = b;
}

std::string mb_base_url() {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  return g_base;
}

// Sends one request and blocks until it may go out. The order is: refuse while blocked, wait for
// playback to end, keep the distance to the last request, fetch. The locks are taken one at a
// time, and none is held during the download. When nothing usable came back, status is 0 and error
// says why.
library::WebReply mb_get(const std::string& url, const std::function<bool()>& cancelled,
                         const std::function<void()>& on_wait) {
  const MbEnv env = env_copy();
  library::WebReply r;
  {
    std::lock_guard<std::mutex> lock(g_client_mutex);
    if (env.now_ns() < g_blocked_until) {
      r.error = kSlowDownWait;
      return r;
    }
  }
  {
    std::unique_lock<std::mutex> lock(g_stream_mutex);
    // Counted before the note is written, so that whoever sees the note also
    // sees this job waiting (a discard gives way only to a waiting job).
    ++g_stream_waits;
    if (g_streams > 0 && on_wait) {
      // on_wait takes the store lock, and enrich_queue_lookup takes this mutex while it holds the
      // store lock. Calling it without unlocking would take the two in opposite orders and could
      // deadlock.
      lock.unlock();
      on_wait();
      lock.lock();
    }
    // Tested again after each wake-up, since another stream may have started or the wake-up may
    // have been meant for another job.
    while (g_streams > 0) {
      if (cancelled && cancelled()) break;
      // Woken by a stream's end and by a ticket moving on; the timeout only
      // bounds a wake-up lost to an unusual caller of `cancelled`.
      g_stream_cv.wait_for(lock, std::chrono::seconds(1));
    }
    --g_stream_waits;
    // Only a cancel leaves the loop while a stream is still open.
    if (g_streams > 0) {
      r.error = kMbCancelled;
      return r;
    }
  }
  {
    std::unique_lock<std::mutex> lock(g_client_mutex);
    // The lock is open during the sleep, so another caller may have started a request meanwhile;
    // the time is therefore worked out again.
    for (;;) {
      const int64_t now = env.now_ns();
      if (now >= g_last_start + kMbSpacingNs) break;
      // Rounds up to whole milliseconds: with 1 ns left it sleeps 1 ms, where rounding down would
      // give 0 and make the loop spin.
      int64_t ms = (g_last_start + kMbSpacingNs - now + 999'999) / 1'000'000;
      // No single sleep is longer than a day; the loop goes on afterwards if time is left.
      ms = std::min<int64_t>(ms, 86'400'000);
      lock.unlock();
      env.sleep_ms(ms);
      lock.lock();
    }
    // Set before the download, so the distance is counted from start to start, however long an
    // answer takes.
    g_last_start = env.now_ns();
  }
  r = env.fetch(url);
  if (log_info_on())
    log_write(LOG_INFO, "enrich", "MusicBrainz GET " + url + " -> " + (r.status ? std::to_string(r.status) : r.error));
  if (r.status == 503) {
    {
      std::lock_guard<std::mutex> lock(g_client_mutex);
      g_blocked_until = env.now_ns() + kMbBlockNs;
    }
    // Turned into a reply without a status, so jobs stop and show the message. The lookup by track
    // layout would otherwise go on to its text search after a 503.
    r.status = 0;
    r.body.clear();
    r.error = kSlowDownNow;
    if (log_enabled()) log_write(LOG_WARN, "enrich", kSlowDownNow);
  }
  return r;
}

void enrich_stream_started() {
  std::lock_guard<std::mutex> lock(g_stream_mutex);
  ++g_streams;
}

// Each start needs one end. An end without a start is ignored, so the count cannot go below zero
// and hide a later stream.
void enrich_stream_ended() {
  {
    std::lock_guard<std::mutex> lock(g_stream_mutex);
    if (g_streams > 0) --g_streams;
  }
  g_stream_cv.notify_all();
}

int32_t enrich_streams_open() {
  std::lock_guard<std::mutex> lock(g_stream_mutex);
  return g_streams;
}

// Both counts are needed: a job is also counted while it merely passes through the wait with no
// stream open, and such a job is not held up.
bool mb_waiting_for_playback() {
  std::lock_guard<std::mutex> lock(g_stream_mutex);
  return g_stream_waits > 0 && g_streams > 0;
}

// An album never asked for has ticket 0; the first bump gives 1.
uint64_t mb_ticket(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_ticket_mutex);
  auto it = g_tickets.find(key);
  return it == g_tickets.end() ? 0 : it->second;
}

// Makes each job with an earlier ticket for this album out of date and wakes those that wait for
// playback, so they notice at once.
uint64_t mb_ticket_bump(const std::string& key) {
  uint64_t t;
  {
    std::lock_guard<std::mutex> lock(g_ticket_mutex);
    t = ++g_tickets[key];
  }
  { std::lock_guard<std::mutex> lock(g_stream_mutex); }
  // Taking and releasing the stream mutex just before this means a waiting job has either not yet
  // tested its ticket or is already asleep. Without that the notification could fall between its
  // test and its sleep and be lost.
  g_stream_cv.notify_all();
  return t;
}

// Queues a lookup and leaves the text for the user in `message`. False means that nothing was
// queued.
bool enrich_queue_lookup(const std::string& key, std::string& message) {
  // Only albums of the library get a record: keys from outside must not grow the store.
  if (!enrich_find_album(key).found) {
    message = "the album is no longer in the library";
    return false;
  }
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    EnrichAlbum& a = enrich_store().albums[key];
    // A job that only waits for playback to end is replaced at once.
    if ((a.state == kStateQueued || a.state == kStateBusy) && !mb_waiting_for_playback()) {
      message = "already being looked up";
      return false;
    }
    a.state = kStateQueued;
    a.note = "waiting for its turn";
    // Raised while the store lock is held, so no older job can write between the new state and the
    // new ticket.
    ticket = mb_ticket_bump(key);
  }
  if (log_info_on()) log_write(LOG_INFO, "enrich", "lookup asked for " + key);
  // Posted once the store lock is free; the job takes copies of key and ticket.
  enrich_post_job([key, ticket] { enrich_lookup_job(key, ticket); });
  message = "queued";
  return true;
}

// Runs on the worker. It asks by disc layout where the files look like a CD, falls back on the
// text search, stores the candidates and goes on to fetch when there is exactly one.
void enrich_lookup_job(const std::string& key, uint64_t ticket) {
  // The job may have been overtaken while it stood in the queue; it then ends without a request.
  if (!job_current(key, ticket)) return;
  FoundAlbum found = enrich_find_album(key);
  if (!found.found) {
    set_state_if_current(key, ticket, kStateFailed, "the album is no longer in the library");
    return;
  }
  set_state_if_current(key, ticket, kStateBusy, "asking MusicBrainz");
  const std::vector<const library::LibraryEntry*>& tracks = found.album.tracks;
  const std::string base = mb_base_url();
  std::vector<ReleaseCandidate> found_list;

  std::string toc;
  if (enrich_disc_toc(tracks, toc)) {
    const library::WebReply r =
        mb_get(base + "/ws/2/discid/-?toc=" + toc + "&cdstubs=no&inc=recordings+artist-credits+labels+release-groups",
               cancel_test(key, ticket), wait_note(key, ticket));
    // Status 0 means no answer, a block or a cancel, so the job ends here. Another bad status,
    // such as 404, only leaves the list empty, and the text search follows.
    if (r.status == 0) {
      if (r.error != kMbCancelled) set_state_if_current(key, ticket, kStateFailed, r.error);
      return;
    }
    if (ok_status(r.status)) {
      // An answer cut short offers nothing: the text search follows.
      if (const auto doc = whole_answer(r.body)) {
        for (const server::XmlElement* e : server::xml_find_all(*doc, "release")) {
          const MbRelease rel = mb_read_release(*e);
          // Keeps only releases with a medium, or a whole track list, whose lengths fit the files,
          // since a layout search can also return near matches.
          if (!mb_lengths_agree(mb_pick_tracks(rel, tracks), tracks)) continue;
          // The same release may be listed more than once in the answer; the first one counts.
          if (std::any_of(found_list.begin(), found_list.end(), [&](const auto& c) { return c.id == rel.id; }))
            continue;
          found_list.push_back(candidate_of(rel, "CD track layout", static_cast<int64_t>(tracks.size())));
          if (found_list.size() >= 15) break;
        }
      }
    }
  }
  if (found_list.empty()) {
    std::string query = "release:" + mb_quote(found.album.album->title);
    if (!found.album.album->artist.empty()) query += " AND artist:" + mb_quote(found.album.album->artist);
    // The finished query has the form release:"Title" AND artist:"Name" AND tracks:12.
    query += " AND tracks:" + std::to_string(tracks.size());
    const library::WebReply r = mb_get(base + "/ws/2/release/?query=" + library::url_encode(query) + "&limit=10",
                                       cancel_test(key, ticket), wait_note(key, ticket));
    if (!ok_status(r.status)) {
      if (r.error != kMbCancelled) set_state_if_current(key, ticket, kStateFailed, failure_text(r));
      return;
    }
    const auto doc = whole_answer(r.body);
    if (!doc) {
      set_state_if_current(key, ticket, kStateFailed, kUnreadable);
      return;
    }
    for (const server::XmlElement* e : server::xml_find_all(*doc, "release")) {
      // Weak matches are left out. A release without a score reads as 0 and is left out as well.
      if (mb_decimal(xml_attribute(*e, "score")) < 80) continue;
      found_list.push_back(candidate_of(mb_read_release(*e), "name", search_track_count(*e)));
      // The service's limit bounds the list; a hostile one is cut here.
      if (found_list.size() >= 100) break;
    }
  }
  {
    // Candidates and state change under one lock after one ticket test, so a reader never sees the
    // new list with the old state.
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    if (!job_current(key, ticket)) return;
    EnrichAlbum& a = enrich_store().albums[key];
    a.candidates = found_list;
    // Previews and choice belong to the release picked before and would not fit the new
    // candidates.
    a.previews.clear();
    a.chosen.clear();
    if (found_list.empty()) {
      a.state = kStateNotFound;
      a.note = "nothing found on MusicBrainz";
    } else {
      a.state = kStateChoose;
      a.note = std::to_string(found_list.size()) + " release(s) found - choose one";
    }
    enrich_save();
  }
  if (log_info_on())
    log_write(LOG_INFO, "enrich",
              "lookup " + album_folder_text(found.album) + ": " + std::to_string(found_list.size()) + " release(s)");
  // Called after the block above has released the store lock, which the fetch takes itself; a
  // std::mutex must not be locked twice by one thread.
  if (found_list.size() == 1) enrich_fetch_release(key, found_list[0].id, ticket);
}

// Fetches one release and builds a preview of tags for each file. No tags are written into files
// here; the result is a record in the preview state.
void enrich_fetch_release(const std::string& key, const std::string& release_id, uint64_t ticket) {
  if (!job_current(key, ticket)) return;
  FoundAlbum found = enrich_find_album(key);
  if (!found.found) {
    set_state_if_current(key, ticket, kStateFailed, "the album is no longer in the library");
    return;
  }
  // The id goes into the request's path: only an id of the service's form.
  if (!mb_release_id_ok(release_id)) {
    // The id comes from the caller and may be of any length, so the note quotes at most 64
    // characters.
    set_state_if_current(key, ticket, kStateFailed, "not a MusicBrainz release id: " + release_id.substr(0, 64));
    return;
  }
  set_state_if_current(key, ticket, kStateBusy, "fetching the chosen release");
  const library::WebReply r = mb_get(mb_base_url() + "/ws/2/release/" + release_id +
                                         "?inc=recordings+artist-credits+labels+release-groups+recording-level-rels+"
                                         "work-rels+work-level-rels+artist-rels",
                                     cancel_test(key, ticket), wait_note(key, ticket));
  if (!ok_status(r.status)) {
    if (r.error != kMbCancelled) set_state_if_current(key, ticket, kStateFailed, failure_text(r));
    return;
  }
  // A release cut short would become a preview with some of its tracks, or none.
  const auto doc = whole_answer(r.body);
  const server::XmlElement* e = doc ? server::xml_find_child(*doc, "release") : nullptr;
  if (!e) {
    set_state_if_current(key, ticket, kStateFailed, kUnreadable);
    return;
  }
  const MbRelease rel = mb_read_release(*e);
  const std::vector<const library::LibraryEntry*>& tracks = found.album.tracks;
  const std::vector<MbTrack> picked = mb_pick_tracks(rel, tracks);
  // When no single medium fits, all the release's tracks were picked. This result then decides
  // which note the user sees, but the preview is made either way.
  const bool ok = mb_lengths_agree(picked, tracks);
  std::lock_guard<std::mutex> lock(enrich_store_lock);
  if (!job_current(key, ticket)) return;
  EnrichAlbum& a = enrich_store().albums[key];
  a.chosen = release_id;
  a.lengths_ok = ok;
  a.previews.clear();
  // Pairs tracks by position and stops at the shorter list: 12 tracks of a release against 10
  // files give 10 previews.
  for (size_t i = 0; i < picked.size() && i < tracks.size(); ++i) {
    const MbTrack& t = picked[i];
    FileTags f;
    f.title = t.title;
    f.album = rel.title;
    // An empty credit leaves the list empty, not a list with an empty name in it.
    if (!t.artist.empty()) f.artists = {t.artist};
    if (!rel.artist.empty()) f.album_artists = {rel.artist};
    f.date = rel.year;
    f.composers = t.composers;
    // Negative numbers become 0 before the cast, which would otherwise turn them into huge ones.
    f.track = static_cast<uint32_t>(std::max(0, t.position));
    // A release on one medium gets no disc number; 0 stands for none.
    f.disc = rel.medium_count >= 2 ? static_cast<uint32_t>(std::max(0, t.medium)) : 0;
    // Keyed by the path in lower case, so files are found whatever the letter case of their path.
    a.previews[wstring_lowered(tracks[i]->path.str())] = std::move(f);
  }
  a.state = kStatePreview;
  a.note = ok ? "the release's tracks agree with the files"
              : "the release's track count or lengths differ from the files - check before using";
  enrich_save();
}

// Accepts 36 characters: hex digits in groups of 8, 4, 4, 4 and 12 with hyphens between them, in
// either letter case. Slashes or question marks, which would change the request's path, cannot
// pass.
bool mb_release_id_ok(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Builds the disc layout for the search from the tracks' lengths, or returns false and leaves
// `toc` alone when the files cannot be a plain CD copy: 1 to 99 lossless tracks at 44.1 kHz, 16
// bit, stereo, numbered 1, 2, 3 without a gap.
bool enrich_disc_toc(const std::vector<const library::LibraryEntry*>& tracks, std::string& toc) {
  if (tracks.empty() || tracks.size() >= 100) return false;
  // Positions on a CD count 75 frames a second, and the first track starts after two seconds: 2 *
  // 75 = 150.
  int64_t offset = 150;
  std::string offsets;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const library::LibraryEntry& t = *tracks[i];
    if (t.kind != library::kWav && t.kind != library::kFlac && t.kind != library::kAiff) return false;
    if (t.sample_rate != 44100 || t.bits != 16 || t.channels != 2 || !(t.duration > 0)) return false;
    if (t.tags.disc_number > 1 || t.tags.track_number != i + 1) return false;
    // A CD holds under 80 minutes; longer "tracks" are no disc.
    if (t.duration > 24 * 3600) return false;
    offsets += "+" + std::to_string(offset);
    // A track of 200 s adds 15000 frames, so the second one starts at 15150.
    offset += static_cast<int64_t>(std::llround(t.duration * 75.0));
  }
  // First track, number of tracks, end of the disc, then the start of each track. Tracks of 200 s
  // and 100 s give "1+2+22650+150+15150".
  toc = "1+" + std::to_string(tracks.size()) + "+" + std::to_string(offset) + offsets;
  return true;
}

std::string xml_attribute(const server::XmlElement& element, const std::string& name) {
  auto it = element.attributes.find(name);
  return it == element.attributes.end() ? std::string() : it->second;
}

// Reads a number at the start of the text and ignores what follows: "12x" gives 12, and a text
// without digits gives 0.
int64_t mb_decimal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Up to this limit v * 10 + 9 still fits into 64 bits; beyond it the remaining digits are
    // ignored.
    if (v > (INT64_MAX - 9) / 10) break;  // an absurd number stops growing
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

// Makes a quoted phrase of the text. Quotes and backslashes are escaped, so a title that contains
// them cannot end the phrase early.
std::string mb_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Joins the names with the phrases that the answer puts between them: "A" with the phrase " & "
// and then "B" gives "A & B". A name missing from the credit is taken from its artist.
std::string mb_artist_credit(const server::XmlElement* credit) {
  if (!credit) return {};
  std::string out;
  for (const server::XmlElement* n : server::xml_children_named(*credit, "name-credit")) {
    std::string name = server::xml_child_text(*n, "name");
    if (name.empty())
      if (const server::XmlElement* a = server::xml_find_child(*n, "artist")) name = server::xml_child_text(*a, "name");
    out += name + xml_attribute(*n, "joinphrase");
  }
  return out;
}

// Copies what the jobs need out of the answer's tree. Missing elements leave empty texts or zeros,
// so a sparse release is still read.
MbRelease mb_read_release(const server::XmlElement& e) {
  using server::xml_child_text;
  using server::xml_children_named;
  using server::xml_find_child;
  MbRelease r;
  r.id = xml_attribute(e, "id");
  r.title = xml_child_text(e, "title");
  r.artist = mb_artist_credit(xml_find_child(e, "artist-credit"));
  r.country = xml_child_text(e, "country");
  r.barcode = xml_child_text(e, "barcode");
  r.date = xml_child_text(e, "date");
  if (const auto* lil = xml_find_child(e, "label-info-list"))
    if (const auto* li = xml_find_child(*lil, "label-info"))
      if (const auto* l = xml_find_child(*li, "label")) r.label = xml_child_text(*l, "name");
  std::string first;
  if (const auto* g = xml_find_child(e, "release-group")) first = xml_child_text(*g, "first-release-date");
  // A year needs four characters. When the release group has no such date the release's own is
  // used, and "1997-05-12" gives "1997".
  if (first.size() <= 3) first = r.date;
  if (first.size() > 3) r.year = first.substr(0, 4);

  std::vector<const server::XmlElement*> media;
  if (const auto* ml = xml_find_child(e, "medium-list")) media = xml_children_named(*ml, "medium");
  // Stable, so media with equal or missing positions keep the order of the answer.
  std::stable_sort(media.begin(), media.end(), [](const auto* a, const auto* b) {
    return mb_decimal(xml_child_text(*a, "position")) < mb_decimal(xml_child_text(*b, "position"));
  });
  // Counts media without a track list too, although they add no tracks below.
  r.medium_count = static_cast<int64_t>(media.size());
  for (const server::XmlElement* m : media) {
    const int32_t mpos = static_cast<int32_t>(mb_decimal(xml_child_text(*m, "position")));
    const auto* tl = xml_find_child(*m, "track-list");
    if (!tl) continue;
    for (const server::XmlElement* t : xml_children_named(*tl, "track")) {
      const server::XmlElement* rec = xml_find_child(*t, "recording");
      MbTrack k;
      k.title = xml_child_text(*t, "title");
      // The track's own title comes first, and the recording's only fills a gap; artist and length
      // below follow the same order.
      if (k.title.empty() && rec) k.title = xml_child_text(*rec, "title");
      k.artist = mb_artist_credit(xml_find_child(*t, "artist-credit"));
      if (k.artist.empty() && rec) k.artist = mb_artist_credit(xml_find_child(*rec, "artist-credit"));
      std::string length = xml_child_text(*t, "length");
      if (length.empty() && rec) length = xml_child_text(*rec, "length");
      // Limited before the cast, since the answer may hold a number too large for 32 bits.
      k.length = static_cast<int32_t>(std::clamp<int64_t>(mb_decimal(length), INT32_MIN, INT32_MAX));
      k.position = static_cast<int32_t>(std::clamp<int64_t>(mb_decimal(xml_child_text(*t, "position")), 0, INT32_MAX));
      k.medium = mpos;
      if (rec) {
        for (const auto* rl : xml_children_named(*rec, "relation-list")) {
          // Composers hang two steps away: the recording points to a work, and the work points to
          // artists with the relation "composer".
          if (xml_attribute(*rl, "target-type") != "work") continue;
          for (const auto* rel : xml_children_named(*rl, "relation")) {
            const auto* work = xml_find_child(*rel, "work");
            if (!work) continue;
            for (const auto* wl : xml_children_named(*work, "relation-list")) {
              if (xml_attribute(*wl, "target-type") != "artist") continue;
              for (const auto* wr : xml_children_named(*wl, "relation")) {
                if (xml_attribute(*wr, "type") != "composer") continue;
                const auto* artist = xml_find_child(*wr, "artist");
                if (!artist) continue;
                const std::string name = xml_child_text(*artist, "name");
                // A composer reached through several works is listed once, in the order of first
                // appearance.
                if (!name.empty() && std::find(k.composers.begin(), k.composers.end(), name) == k.composers.end())
                  k.composers.push_back(name);
              }
            }
          }
        }
      }
      r.tracks.push_back(std::move(k));
    }
  }
  return r;
}

// True when both lists have the same size and each pair differs by no more than three seconds. For
// a file of 200 s a length of 203000 ms still agrees and 203001 does not. An unknown length on
// either side counts as disagreement.
bool mb_lengths_agree(const std::vector<MbTrack>& picked, const std::vector<const library::LibraryEntry*>& tracks) {
  if (picked.size() != tracks.size()) return false;
  for (size_t i = 0; i < picked.size(); ++i) {
    const double d = tracks[i]->duration;
    if (picked[i].length <= 0 || !(d > 0)) return false;
    if (std::fabs(static_cast<double>(picked[i].length) - d * 1000.0) > 3000.0) return false;
  }
  return true;
}

// Finds the part of the release that the files represent: the first medium whose lengths agree,
// else all the tracks. A folder with the second disc of a set thus gets that disc's tracks, while
// an album with both discs gets the full list.
std::vector<MbTrack> mb_pick_tracks(const MbRelease& release, const std::vector<const library::LibraryEntry*>& tracks) {
  // Grouped once: an answer with many media costs no search per medium.
  std::map<int32_t, std::vector<MbTrack>> by_medium;
  for (const MbTrack& t : release.tracks)
    if (t.medium >= 1 && t.medium <= release.medium_count) by_medium[t.medium].push_back(t);
  // The map is sorted by medium number, so of several media that fit the lowest is taken.
  for (const auto& [m, on] : by_medium)
    if (mb_lengths_agree(on, tracks)) return on;
  return release.tracks;
}

}  // namespace enrich
