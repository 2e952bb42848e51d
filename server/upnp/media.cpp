#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "common/log.h"
#include "common/low_priority_queue.h"
#include "platform/files.h"
#include "server/library/index.h"
#include "server/library/text.h"
#include "server/upnp/didl.h"
#include "server/upnp/dlna_profile.h"
#include "server/upnp/http_front.h"
#include "server/upnp/object_id.h"

namespace {

// Set at start, read by every media request.
std::atomic<const MediaStreamWatch*> g_stream_watch{nullptr};

void stream_watch_tell(bool started) {
  const MediaStreamWatch* w = g_stream_watch.load(std::memory_order_acquire);
  if (!w) return;
  if (started) {
    if (w->started) w->started();
  } else if (w->ended) {
    w->ended();
  }
}

std::atomic<size_t> g_streams{0};

// Files being sent, in all, and per client address. A stream holds a worker
// for as long as the client takes to read it (an hour for a paused renderer),
// so past these bounds a new one is refused and the lane's workers stay
// bounded. Covers have a share of their own within the total: a control
// point filling a grid of covers may well ask for many at once, but covers
// that nobody reads never take the slots that playback needs.
//
// Addresses cost nothing on a LAN, so the bounds alone would let a few hosts
// that ask and never read refuse playback to everyone. When a bound is
// reached, the send that has stalled longest (its client has not taken a
// byte for a while) is taken back for the new one: first one whose client
// never read its first bytes, then one whose client read and paused. A
// renderer that reads is never refused while another only holds its slot.
struct Slot {
  std::string client;
  bool stream = false;
  std::shared_ptr<httpserver::AnswerWatch> watch;  // null: never taken back
  bool taken_back = false;                         // its place went to another send
};

struct SendSlots {
  std::mutex mutex;  // guards everything below
  MediaSendLimits limits = media_send_limits_default();
  size_t total = 0;
  size_t art = 0;
  std::map<std::string, size_t> streams_of;
  std::map<std::string, size_t> art_of;
  std::list<std::shared_ptr<Slot>> open;
  uint64_t taken_back = 0;
} g_slots;

void slot_count_locked(const Slot& s, bool add) {
  auto& of = s.stream ? g_slots.streams_of : g_slots.art_of;
  if (add) {
    ++of[s.client];
    ++g_slots.total;
    if (!s.stream) ++g_slots.art;
    return;
  }
  --g_slots.total;
  if (!s.stream) --g_slots.art;
  auto it = of.find(s.client);
  if (it != of.end() && --it->second == 0) of.erase(it);
}

enum class Full { no, total, art_total, per_client };

Full full_for_locked(const std::string& client, bool stream) {
  if (g_slots.total >= g_slots.limits.total) return Full::total;
  if (!stream && g_slots.art >= g_slots.limits.art_total) return Full::art_total;
  const auto& of = stream ? g_slots.streams_of : g_slots.art_of;
  auto it = of.find(client);
  const size_t mine = it == of.end() ? 0 : it->second;
  return mine >= (stream ? g_slots.limits.per_client : g_slots.limits.art_per_client) ? Full::per_client : Full::no;
}

// The send to take back so that this stream fits, or none. A cover takes
// back nothing (it never costs a renderer its stream, and covers end within
// their short bounds anyway).
std::list<std::shared_ptr<Slot>>::iterator stalled_longest_locked(const std::string& client, bool stream, Full full) {
  const auto now = httpserver::AnswerWatch::Clock::now();
  auto best = g_slots.open.end();
  if (!stream) return best;
  bool best_reading = true;
  httpserver::AnswerWatch::Clock::time_point best_progress{};
  for (auto it = g_slots.open.begin(); it != g_slots.open.end(); ++it) {
    const Slot& s = **it;
    if (!s.watch) continue;
    if (full == Full::per_client && (s.client != client || !s.stream)) continue;
    const auto progress = s.watch->last_progress();
    const bool reading = s.watch->client_reading();
    if (now - progress < (reading ? g_slots.limits.take_back_after : g_slots.limits.take_back_unread_after)) continue;
    if (best == g_slots.open.end() || (best_reading && !reading) ||
        (best_reading == reading && progress < best_progress)) {
      best = it;
      best_reading = reading;
      best_progress = progress;
    }
  }
  return best;
}

// Takes a slot for a stream or a cover of this client, taking back stalled
// sends as needed; null when a bound is reached and no send has stalled.
std::shared_ptr<Slot> slot_take(const std::string& client, bool stream,
                                std::shared_ptr<httpserver::AnswerWatch> watch) {
  std::lock_guard<std::mutex> lock(g_slots.mutex);
  for (Full full; (full = full_for_locked(client, stream)) != Full::no;) {
    auto victim = stalled_longest_locked(client, stream, full);
    if (victim == g_slots.open.end()) return nullptr;
    Slot& v = **victim;
    if (log_enabled())
      log_write(LOG_WARN, "http",
                std::string("too many files being sent: the ") + (v.stream ? "stream" : "cover") + " to " + v.client +
                    ", which has not been read for a while, is ended for a " + (stream ? "stream" : "cover") +
                    " to " + client);
    v.taken_back = true;
    v.watch->take_back();
    slot_count_locked(v, false);
    g_slots.open.erase(victim);
    ++g_slots.taken_back;
  }
  auto slot = std::make_shared<Slot>();
  slot->client = client;
  slot->stream = stream;
  slot->watch = std::move(watch);
  slot_count_locked(*slot, true);
  g_slots.open.push_back(slot);
  return slot;
}

void slot_give_back(const std::shared_ptr<Slot>& slot) {
  std::lock_guard<std::mutex> lock(g_slots.mutex);
  if (slot->taken_back) return;
  slot_count_locked(*slot, false);
  g_slots.open.remove(slot);
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One file being served; shared by the handler, the provider and the releaser.
struct OpenFile {
  platform::RandomFile file;
  std::string read_buffer;
  uint64_t bytes_sent = 0;
  uint64_t bytes_expected = 0;
  bool read_failed = false;
  bool head_only = false;
  std::string log_label;
  uint32_t log_level = 0;
  int64_t start_time = 0;
  bool counts_as_stream = false;
  uint64_t window_offset = 0;
  std::shared_ptr<Slot> slot;

  ~OpenFile() {
    if (counts_as_stream) {
      g_streams.fetch_sub(1);
      stream_watch_tell(false);
    }
    if (slot) slot_give_back(slot);
  }
};

void finish_log(const OpenFile& f, bool complete) {
  if (f.log_label.empty() || !log_enabled()) return;
  if (f.log_level == 0 && !log_debug_on()) return;
  std::string text = f.log_label;
  if (f.head_only) {
    text += ": headers only (HEAD)";
  } else {
    const int64_t ms = (steady_ns() - f.start_time) / 1000000;
    text += ": sent " + number_with_commas(f.bytes_sent) + " of " + number_with_commas(f.bytes_expected) +
            " bytes in " + std::to_string(ms) + " ms, ";
    if (complete)
      text += "complete";
    else if (f.read_failed)
      text += "ended early: the file could not be read";
    else
      text += "ended early: the client closed the connection";
  }
  log_write(f.log_level == 0 ? LOG_DEBUG : LOG_INFO, "http", text);
}

bool read_chunk(OpenFile& f, size_t offset, size_t length, httplib::DataSink& sink) {
  if (f.read_buffer.empty()) f.read_buffer.resize(kServeChunk);
  const size_t n = length < kServeChunk ? length : kServeChunk;
  const size_t got = f.file.read_some_at(f.window_offset + offset, f.read_buffer.data(), n);
  if (got == 0) {
    f.read_failed = true;
    return false;
  }
  if (!sink.write(f.read_buffer.data(), got)) return false;
  if (!f.log_label.empty()) f.bytes_sent += got;
  return true;
}

// Real paths of the current library's music folders.
std::vector<std::string> music_folders_real() {
  std::vector<std::string> out;
  const library::IndexPtr index = library::library_current();
  if (!index) return out;
  for (uint64_t id : index->root_ids) {
    const library::LibraryEntry* root = index->find(id);
    std::string real = root ? platform::path_real(library::utf8_from_wide(root->path.str())) : std::string();
    if (!real.empty()) out.push_back(std::move(real));
  }
  return out;
}

// The entry a route's capture names, or null; the snapshot keeps it alive.
const library::LibraryEntry* lookup(const httplib::Request& req, library::IndexPtr& snapshot) {
  uint64_t id = 0;
  if (req.matches.size() < 2 || !media_id_parse(req.matches[1].str(), id)) return nullptr;
  snapshot = library::library_current();
  return snapshot ? snapshot->find(id) : nullptr;
}

}  // namespace

void media_set_stream_watch(const MediaStreamWatch* watch) {
  g_stream_watch.store(watch, std::memory_order_release);
}

size_t media_streams_open() { return g_streams.load(); }

MediaSendLimits media_send_limits_default() {
  // Eight workers stay for browsing and the descriptions.
  const size_t workers = httpserver::default_pool_sizes().max_workers;
  const size_t total = workers > 16 ? workers - 8 : 8;
  return MediaSendLimits{total, 8, total / 2, 6};
}

size_t media_sends_open() {
  std::lock_guard<std::mutex> lock(g_slots.mutex);
  return g_slots.total;
}

uint64_t media_sends_taken_back() {
  std::lock_guard<std::mutex> lock(g_slots.mutex);
  return g_slots.taken_back;
}

void media_set_send_limits(const MediaSendLimits& limits) {
  std::lock_guard<std::mutex> lock(g_slots.mutex);
  g_slots.limits = limits;
}

bool media_id_parse(const std::string& text, uint64_t& id) {
  std::optional<uint64_t> v = server::parse_hex16(text);
  if (!v) return false;
  id = *v;
  return true;
}

uint64_t ranges_expected_bytes(const httplib::Ranges& ranges, uint64_t total) {
  if (ranges.empty()) return total;
  uint64_t sum = 0;
  for (const auto& r : ranges) {
    if (r.first < 0) {  // suffix range: the last N bytes
      if (r.second > 0) sum += std::min<uint64_t>(static_cast<uint64_t>(r.second), total);
      continue;
    }
    const uint64_t first = static_cast<uint64_t>(r.first);
    if (first >= total) continue;
    uint64_t last = (r.second < 0 || static_cast<uint64_t>(r.second) >= total) ? total - 1
                                                                                 : static_cast<uint64_t>(r.second);
    if (first <= last) sum += last - first + 1;
  }
  return sum;
}

httplib::Ranges ranges_clamped(const httplib::Ranges& ranges, uint64_t total) {
  httplib::Ranges out;
  const auto t = static_cast<ssize_t>(total);
  for (const auto& r : ranges) {
    if (r.first < 0) {
      if (r.second > 0) out.emplace_back(r.second >= t ? 0 : t - r.second, t - 1);
      continue;
    }
    if (r.first >= t) continue;
    const ssize_t last = (r.second < 0 || r.second >= t) ? t - 1 : r.second;
    if (r.first <= last) out.emplace_back(r.first, last);
  }
  return out;
}

void http_send_file(const httplib::Request& req, httplib::Response& res, const std::u16string& path,
                    const std::string& content_type, std::string log_label, uint32_t log_level, uint64_t window_offset,
                    uint64_t window_length, bool counts_as_stream) {
  auto f = std::make_shared<OpenFile>();
  f->start_time = steady_ns();
  f->head_only = req.method == "HEAD";
  f->log_label = std::move(log_label);
  f->log_level = log_level;
  f->window_offset = window_offset;
  const std::string path8 = library::utf8_from_wide(path);
  // Only a regular file inside a music folder is served: the file may have
  // been swapped for a link (to /etc/shadow, say) since the scan saw it.
  std::string real;
  const auto opened = f->file.open_sequential_inside(path8, music_folders_real(), &real);
  if (opened != platform::RandomFile::Inside::opened) {
    const int err = errno;
    if (log_enabled()) {
      using Inside = platform::RandomFile::Inside;
      log_write(LOG_WARN, "http",
                opened == Inside::outside      ? "refused to send " + path8 + ": it leads to " +
                                                     (real.empty() ? "a file" : real) + " outside the music folders"
                : opened == Inside::not_a_file ? "could not open " + path8 + ": not a regular file"
                                               : "could not open " + path8 + " (error " + std::to_string(err) + ")");
    }
    res.status = 404;
    return;
  }
  const std::string client = req.remote_addr.empty() ? "?" : req.remote_addr;
  f->slot = slot_take(client, counts_as_stream, httpserver::current_answer());
  if (!f->slot) {
    if (log_enabled())
      log_write(LOG_WARN, "http", "too many files being sent: a " + req.method + " from " + req.remote_addr +
                                      " is refused for now");
    res.status = 503;
    res.set_header("Retry-After", "10");
    return;
  }
  const uint64_t size = f->file.size();
  // A paused renderer stops reading its stream and may resume within the
  // hour; one that never read its first bytes is not paused, and loses the
  // stream soon. A cover keeps the front's short bounds.
  if (counts_as_stream) {
    httpserver::answer_write_bounds(kStreamWriteTimeout, std::chrono::milliseconds(0));
    const uint64_t whole = window_length != 0 ? window_length : size;
    std::chrono::milliseconds first_read{};
    {
      std::lock_guard<std::mutex> lock(g_slots.mutex);
      first_read = g_slots.limits.first_read_timeout;
    }
    httpserver::answer_first_read_bound(first_read,
                                        std::min(kStreamFirstReadBytes, ranges_expected_bytes(req.ranges, whole)));
  }
  if (counts_as_stream) {
    f->counts_as_stream = true;
    g_streams.fetch_add(1);
    stream_watch_tell(true);
  }
  if (window_length != 0 && (window_offset > size || size - window_offset < window_length)) {
    res.status = 404;
    return;
  }
  const uint64_t total = window_length != 0 ? window_length : size;
  res.set_header("Accept-Ranges", "bytes");
  // Debian's cpp-httplib answers a range that starts past the end with 206
  // and a clamped body; no byte of such a request can be sent.
  if (!req.ranges.empty() && ranges_expected_bytes(req.ranges, total) == 0) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(total));
    return;
  }
  f->bytes_expected = ranges_expected_bytes(req.ranges, total);
  // Debian's cpp-httplib takes a range end past the resource as it stands: it
  // would announce more bytes than the file has and the answer would end
  // short. The ranges are written out against the total here; the request is
  // this worker's own.
  if (!req.ranges.empty()) const_cast<httplib::Request&>(req).ranges = ranges_clamped(req.ranges, total);
  // set_content_provider adds its own Content-Type.
  res.headers.erase("Content-Type");
  if (total > 0) {
    res.set_content_provider(
        static_cast<size_t>(total), content_type.c_str(),
        [f](size_t offset, size_t length, httplib::DataSink& sink) { return read_chunk(*f, offset, length, sink); },
        [f](bool success) { finish_log(*f, success); });
  } else {
    res.set_content("", content_type);
    finish_log(*f, true);
  }
}

void media_route(const httplib::Request& req, httplib::Response& res) {
  library::IndexPtr snapshot;
  const library::LibraryEntry* e = lookup(req, snapshot);
  if (!e || e->is_folder) {
    res.status = 404;
    return;
  }
  std::string label;
  if (log_info_on()) {
    std::string line = req.method + " " + e->name + "." + e->ext;
    const std::string range = req.get_header_value("Range");
    if (!range.empty()) line += " " + range;
    line += " from " + req.remote_addr + " (" + req.get_header_value("User-Agent") + ")";
    if (log_debug_on())
      label = line;
    else
      log_write(LOG_INFO, "http", line);
  }
  res.set_header("transferMode.dlna.org", "Streaming");
  res.set_header("contentFeatures.dlna.org", server::dlna_content_features(e->kind));
  http_send_file(req, res, e->path.str(), server::audio_format_mime(e->kind), std::move(label), 0, 0, 0, true);
}

void media_path_route(const httplib::Request& req, httplib::Response& res) {
  if (!is_local_client(req.remote_addr, req.local_addr)) {
    if (log_info_on())
      log_write(LOG_INFO, "http", "local path request from " + req.remote_addr + " refused (not this PC)");
    res.status = 403;
    return;
  }
  uint64_t id = 0;
  if (req.matches.size() < 2 || !media_id_parse(req.matches[1].str(), id)) {
    res.status = 404;
    return;
  }
  library::IndexPtr snapshot = library::library_current();
  const library::LibraryEntry* e = snapshot ? snapshot->find(id) : nullptr;
  if (!e || e->is_folder) {
    if (log_info_on())
      log_write(LOG_INFO, "http",
                "local path request from " + req.remote_addr + ": no track " + req.matches[1].str());
    res.status = 404;
    return;
  }
  if (log_info_on())
    log_write(LOG_INFO, "http", "local path of " + e->name + "." + e->ext + " given to " + req.remote_addr);
  res.status = 200;
  res.set_content(server::file_url_from_path(e->path.str()), "text/plain; charset=utf-8");
}

void art_route(const httplib::Request& req, httplib::Response& res) {
  library::IndexPtr snapshot;
  const library::LibraryEntry* e = lookup(req, snapshot);
  if (!e) {
    res.status = 404;
    return;
  }
  res.set_header("transferMode.dlna.org", "Interactive");
  res.set_header("Cache-Control", "max-age=86400");
  const bool label = log_debug_on();
  if (!e->is_folder) {
    if (e->tags.picture_length == 0) {
      res.status = 404;
      return;
    }
    http_send_file(req, res, e->path.str(), library::image_mime_for_ext(e->tags.picture_type),
                   label ? "embedded cover of " + library::utf8_from_wide(e->path.str()) + " for " + req.remote_addr : "", 0,
                   e->tags.picture_offset, e->tags.picture_length, false);
    return;
  }
  if (e->cover_path.empty()) {
    res.status = 404;
    return;
  }
  http_send_file(req, res, e->cover_path, library::image_mime_for_ext(e->cover_type),
                 label ? "cover " + library::utf8_from_wide(e->cover_path) + " for " + req.remote_addr : "", 0, 0, 0,
                 false);
}
