// The engine host's command channel: one request at a time to the running
// child and its reply (a child that does not answer in time is dropped), the
// transport and settings requests, the status and URI caches, the renderer's
// volume in the status, and the "file:///" addresses of media-server tracks of
// this PC. The child's start and restart are engine_host.cpp.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/log.h"
#include "renderer/engine/engine_host.h"
#include "renderer/engine/engine_host_internal.h"
#include "renderer/engine/stream_reader.h"

using namespace engine_host_internal;

namespace {

// When the forward map already holds this many pairs, both maps are emptied before the next one is
// stored, so the 501st URL leaves a single pair. No pair can be relied on to stay.
constexpr size_t kLocalPathPairsMax = 500;
constexpr uint64_t kUnknownDurationRefetchMs = 250;

struct LocalPathState {
  std::mutex lock;  // local-path cache lock: guards the maps and the lookup
  std::map<std::string, std::string> forward;  // URL -> "file:///" address
  std::map<std::string, std::string> reverse;  // "file:///" address -> URL
  LocalPathLookup lookup = nullptr;
};

LocalPathState& local_paths() {
  static LocalPathState* s = new LocalPathState;
  return *s;
}

// Gives no_answer when no reply came. Otherwise the 32-bit result is read as signed, so 0xFFFFFFFF
// comes back as -1; for a caller that passes -1, the two cases look the same.
int request_int(uint8_t kind, std::string_view payload, int no_answer) {
  uint32_t result = 0;
  if (!engine_request(kind, payload, &result, nullptr)) return no_answer;
  return static_cast<int32_t>(result);
}

// Set at start, before any request; read by every thread that asks.
std::atomic<const EngineHostVolume*> g_volume_port{nullptr};

// The acquire pairs with the release store in engine_host_set_volume_port: a thread that sees the
// pointer also sees the function pointers behind it.
const EngineHostVolume* volume_port() { return g_volume_port.load(std::memory_order_acquire); }

// Replaces whatever volume the child reported. Without a port it gives 100 and unmuted. The clamp
// comes before the cast, as a negative volume would turn into a huge unsigned one.
void fill_volume(EngineStatus* s) {
  int volume = 100;
  bool mute = false;
  if (const EngineHostVolume* v = volume_port(); v && v->get) v->get(&volume, &mute);
  s->volume = static_cast<uint32_t>(std::clamp(volume, 0, 100));
  s->mute = mute ? 1 : 0;
}

bool host_running() {
  std::lock_guard<std::mutex> lk(host().lock);
  return host().running;
}

// The local address is looked up before the host lock is taken, as that may call the media server.
// The track is stored before it is sent, so with no child running it is kept for replay(). A new
// current track empties the next one.
void set_track(uint8_t kind, const std::string& uri, const std::string& content_type, uint32_t duration_ms) {
  HostTrack t{uri, content_type, duration_ms, uri.empty() ? std::string() : local_play_url(uri)};
  {
    std::lock_guard<std::mutex> lk(host().lock);
    if (kind == ENGINE_SET_URI) {
      host().current = t;
      host().next = {};
    } else {
      host().next = t;
    }
  }
  send_track(kind, t);
}

bool starts_with(const std::string& s, const char* prefix) {
  size_t n = strlen(prefix);
  return s.size() >= n && s.compare(0, n, prefix) == 0;
}

}  // namespace

namespace engine_host_internal {

// The generation is read before the request and compared after it. If the cache was dropped
// meanwhile, the caller still gets this status, but it is not stored, as it may describe the time
// before the change.
bool status_fetch(EngineStatus* out) {
  uint32_t gen;
  {
    std::lock_guard<std::mutex> g(cache().lock);
    gen = cache().generation;
  }
  uint32_t result = 0;
  std::string data;
  EngineStatus s;
  if (!engine_request(ENGINE_GET_STATUS, {}, &result, &data) || !engine_status_decode(data, &s)) return false;
  uint64_t at = now_ms();
  {
    std::lock_guard<std::mutex> g(cache().lock);
    if (cache().generation == gen) {
      cache().status = s;
      cache().status_valid = true;
      cache().status_taken_ms = at;
    }
  }
  *out = s;
  return true;
}

void send_track(uint8_t kind, const HostTrack& t) {
  engine_request(kind, engine_track_encode(t.sent_uri(), t.contentType, t.durationMs), nullptr, nullptr);
}

// Sends the stored tracks to a new child; no play request: it stays stopped
// until a control point asks to play.
void replay() {
  // Copied out under the lock, because send_track leads to engine_request, which takes the same
  // non-recursive lock.
  HostTrack cur, nxt;
  {
    std::lock_guard<std::mutex> lk(host().lock);
    cur = host().current;
    nxt = host().next;
  }
  if (!cur.uri.empty()) send_track(ENGINE_SET_URI, cur);
  if (!nxt.uri.empty()) send_track(ENGINE_SET_NEXT_URI, nxt);
}

}  // namespace engine_host_internal

// True only when the child replied; false with no child, a failed write, a child that ended or a
// time-out. Both out pointers may be null. The caller must hold neither the host lock nor the
// request lock.
bool engine_request(uint8_t kind, std::string_view payload, uint32_t* result, std::string* data) {
  HostState& h = host();
  std::lock_guard<std::mutex> rq(h.request_lock);
  int fd;
  uint32_t g;
  uint32_t timeout_ms;
  {
    std::lock_guard<std::mutex> lk(h.lock);
    if (!h.running) return false;
    fd = h.request_fd;
    // Remembered so that a child started during the wait is not taken for the one that was asked.
    g = h.generation;
    timeout_ms = h.hooks.reply_timeout_ms;
    h.reply_ready = false;  // a late reply of an earlier request is forgotten
  }
  if (!engine_message_write(fd, kind, payload)) return false;
  std::unique_lock<std::mutex> lk(h.lock);
  bool woke = h.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                            [&] { return h.reply_ready || !h.running || h.generation != g; });
  // The reply is tested before the running flag, so a child that answered and then ended still
  // counts as having answered.
  if (h.reply_ready && h.generation == g) {
    h.reply_ready = false;
    if (result) *result = h.reply_result;
    if (data) *data = std::move(h.reply_data);
    // A moved-from string has no defined content, and with a null data pointer the reply was not
    // taken at all; either way nothing is left for the next request.
    h.reply_data.clear();
    lk.unlock();
    // Any other answered request may have changed what the caches hold. The two reads must not
    // drop them, since they are what fills them.
    if (kind != ENGINE_GET_STATUS && kind != ENGINE_GET_URI) cache_drop();
    return true;
  }
  // Read while the lock is still held. During a stop a silent child is not reported as hung, as
  // the stop sees to its end itself.
  const bool stopping = h.stopping;
  lk.unlock();
  if (!woke) {
    host_log(LOG_WARN, "the audio engine did not answer request " + std::to_string(kind));
    // Its reply could still come, for this request or be taken for the next
    // one, and the request could still be carried out: the child is dropped.
    if (!stopping)
      child_hung(g, "did not answer request " + std::to_string(kind) + " within " + std::to_string(timeout_ms) +
                        " ms");
  }
  return false;
}

void engine_set_current(const std::string& uri, const std::string& content_type, uint32_t duration_ms) {
  set_track(ENGINE_SET_URI, uri, content_type, duration_ms);
}

void engine_set_next(const std::string& uri, const std::string& content_type, uint32_t duration_ms) {
  set_track(ENGINE_SET_NEXT_URI, uri, content_type, duration_ms);
}

int engine_play() { return request_int(ENGINE_PLAY, {}, -1); }
int engine_pause() { return request_int(ENGINE_PAUSE, {}, -1); }
int engine_stop() { return request_int(ENGINE_STOP, {}, 0); }

int engine_next() {
  int r = request_int(ENGINE_PLAY_NEXT, {}, 0);
  // On 1 the child has gone over to the next track, and the host's record follows: with A current
  // and B next, B becomes current and next is empty. Otherwise a later replay() would send A
  // again.
  if (r == 1) {
    std::lock_guard<std::mutex> lk(host().lock);
    host().current = std::move(host().next);
    host().next = {};
  }
  return r;
}

int engine_seek_ms(uint32_t position_ms) {
  std::string p;
  payload_put_u32(p, position_ms);
  return request_int(ENGINE_SEEK, p, -2);
}

int engine_skip_to_next() { return request_int(ENGINE_SKIP_TO_NEXT, {}, 0); }

int engine_set_eq(bool on) {
  std::string p;
  payload_put_u32(p, on ? 1 : 0);
  return request_int(ENGINE_SET_EQ, p, -2);
}

int engine_apply_settings_live() { return request_int(ENGINE_APPLY_LIVE, {}, -2); }

// Answers from the cache if it can, else asks the child. If no child runs or it gives no answer, a
// default status is filled from the host's record.
void engine_status(EngineStatus* out) {
  if (!out) return;
  bool running, track_loaded;
  {
    std::lock_guard<std::mutex> lk(host().lock);
    running = host().running;
    track_loaded = !host().current.uri.empty();
  }
  if (running) {
    bool have = false;
    uint64_t now = now_ms();
    {
      std::lock_guard<std::mutex> g(cache().lock);
      // The engine learns a track's duration from its stream head, with no
      // event: an unknown duration is asked for again, at a bounded rate.
      const bool duration_pending = cache().status_valid && cache().status.durationMs == 0 &&
                                    (track_loaded || cache().status.state != ENGINE_STATE_STOPPED) &&
                                    now - cache().status_taken_ms >= kUnknownDurationRefetchMs;
      // With a track loaded and duration 0, a status taken at 1000 is still served at 1249 and
      // asked for again from 1250.
      if (cache().status_valid && !duration_pending) {
        *out = cache().status;
        if (out->state == ENGINE_STATE_PLAYING) {
          // The position is carried forward by the age of the cached status: 1000 ms taken 3000 ms
          // ago gives 4000. With a duration of 5000 it stops at 5000; an unknown duration sets no
          // such limit.
          uint64_t pos = out->positionMs + (now - cache().status_taken_ms);
          if (out->durationMs != 0 && pos > out->durationMs) pos = out->durationMs;
          out->positionMs = static_cast<uint32_t>(std::min<uint64_t>(pos, UINT32_MAX));
        }
        have = true;
      }
    }
    if (have || status_fetch(out)) {
      fill_volume(out);
      return;
    }
  }
  *out = EngineStatus{};
  {
    std::lock_guard<std::mutex> lk(host().lock);
    out->error = host().died ? 1 : 0;
    out->nextQueued = host().next.uri.empty() ? 0 : 1;
  }
  fill_volume(out);
}

// Goes past the cache and asks the child each time; without an answer the capabilities count as
// unknown.
bool engine_device_caps_known() {
  EngineStatus s;
  return status_fetch(&s) && s.deviceCapsKnown != 0;
}

// Tries the URI cache, then the child, then the host's own copy. An empty URI from the child is an
// answer too and does not lead to the host's copy.
std::string engine_current_uri() {
  std::string uri;
  bool have = false;
  if (host_running()) {
    uint32_t gen;
    {
      std::lock_guard<std::mutex> g(cache().lock);
      if (cache().uri_valid) {
        uri = cache().uri;
        have = true;
      }
      gen = cache().generation;
    }
    uint32_t result = 0;
    std::string data;
    if (!have && engine_request(ENGINE_GET_URI, {}, &result, &data)) {
      PayloadReader r(data);
      uri = payload_get_string(r);
      have = true;
      std::lock_guard<std::mutex> g(cache().lock);
      if (cache().generation == gen) {
        cache().uri = uri;
        cache().uri_valid = true;
      }
    }
  }
  if (!have) {
    std::lock_guard<std::mutex> lk(host().lock);
    uri = host().current.uri;
  }
  return local_play_source_url(uri);
}

void engine_current_uri(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  std::string uri = engine_current_uri();
  size_t n = std::min(uri.size(), size - 1);
  memcpy(buffer, uri.data(), n);
  buffer[n] = '\0';
}

void output_set_volume(int volume) {
  if (const EngineHostVolume* v = volume_port(); v && v->set_volume) v->set_volume(std::clamp(volume, 0, 100));
}
void output_set_mute(bool on) {
  if (const EngineHostVolume* v = volume_port(); v && v->set_mute) v->set_mute(on);
}

void engine_host_set_volume_port(const EngineHostVolume* port) {
  g_volume_port.store(port, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Local play cache

void engine_host_set_local_lookup(LocalPathLookup lookup) {
  std::lock_guard<std::mutex> g(local_paths().lock);
  // Pairs already found stay in the maps and are still answered, even after the lookup is set to
  // null.
  local_paths().lookup = lookup;
}

std::string local_play_url(const std::string& url) {
  if (!starts_with(url, "http://")) return {};
  LocalPathState& lp = local_paths();
  LocalPathLookup lookup;
  {
    std::lock_guard<std::mutex> g(lp.lock);
    auto it = lp.forward.find(url);
    if (it != lp.forward.end()) return it->second;
    lookup = lp.lookup;
  }
  if (!lookup) return {};
  std::string answer = lookup(url);  // outside every lock: it asks the media server
  // A miss is not stored, so the same URL is looked up again next time.
  if (answer.empty()) return {};
  {
    std::lock_guard<std::mutex> g(lp.lock);
    if (lp.forward.size() >= kLocalPathPairsMax) {
      // Both maps go together, so that neither keeps half of a pair.
      lp.forward.clear();
      lp.reverse.clear();
    }
    lp.forward[url] = answer;
    lp.reverse[answer] = url;
  }
  host_log(LOG_INFO, "local file for " + url_for_log(url.c_str()) + ": " + answer);
  return answer;
}

std::string local_play_source_url(const std::string& text) {
  if (!starts_with(text, "file:///")) return text;
  {
    std::lock_guard<std::mutex> lk(host().lock);
    // The current and next tracks are tried first, because their pairs may have been cleared from
    // the maps. An address found in neither place is returned unchanged.
    if (!host().current.localUrl.empty() && text == host().current.localUrl) return host().current.uri;
    if (!host().next.localUrl.empty() && text == host().next.localUrl) return host().next.uri;
  }
  std::lock_guard<std::mutex> g(local_paths().lock);
  auto it = local_paths().reverse.find(text);
  return it != local_paths().reverse.end() ? it->second : text;
}

