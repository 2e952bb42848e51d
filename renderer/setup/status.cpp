/*
 * Turns the engine's and player's state into one JSON document and pushes it to browsers as
 * server-sent events. A status change raises a generation number and wakes the open streams; a
 * stream compares that number with the last one it sent and writes a fresh document when they
 * differ. A stream goes on only while its id is in the hub's client list, so taking the id out is
 * how it is ended. The hub's mutex covers that exchange, while a separate mutex covers the cache
 * of host names used for the track's source text.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/status.h"
#include "common/suite_files.h"
#include "platform/net.h"
#include "renderer/engine/engine_control_url.h"
#include "renderer/engine/engine_host.h"
#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_http.h"
#include "renderer/upnp/player_state.h"

namespace {

// With four streams open, a fifth pushes the oldest id out of the list, which ends that stream.
constexpr size_t kMaxStreams = 4;

struct EventHub {
  std::mutex mutex;  // guards the three items below
  // Starts at 1 while a stream's last_sent starts at 0, so a new stream gets its first document at
  // once, without a status change.
  uint64_t generation = 1;
  uint64_t next_client_id = 1;
  // Oldest first: new ids go to the back and surplus ones leave from the front.
  std::deque<uint64_t> clients;
  std::condition_variable wake;
};

EventHub& hub() {
  static EventHub h;
  return h;
}

struct StreamState {
  // Not a copy: the Config handed to setup_events must outlive the stream.
  const Config* running;
  uint64_t id;
  // 0 means nothing was sent yet; stream_send then adds the retry line.
  uint64_t last_sent = 0;
};

// Reverse lookups finish on detached threads, possibly while the process exits:
// the cache is never destroyed, so a late lookup never writes into freed memory.
std::mutex& host_cache_mutex = *new std::mutex;
// An empty value marks a lookup that is still running or found no name; in both cases callers show
// the address.
std::map<std::string, std::string>& host_cache = *new std::map<std::string, std::string>;

const char* state_name(uint32_t state) {
  switch (state) {
    case 1: return "TRANSITIONING";
    case 2: return "PLAYING";
    case 3: return "PAUSED_PLAYBACK";
    default: return "STOPPED";
  }
}

// Without a dot, find gives npos and the whole name stays: "nas.lan" and "nas" both give "nas".
std::string up_to_dot(const std::string& name) { return name.substr(0, name.find('.')); }

bool is_ip_literal(const std::string& h) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// The address is taken by value because the detached thread can outlive the caller's string. The
// lookup runs before the lock is taken, so a slow one does not hold up readers of the cache.
void reverse_lookup_worker(std::string address) {
  std::string name = platform::resolve_address_name(address);
  if (!name.empty()) name = up_to_dot(name);
  std::lock_guard<std::mutex> lock(host_cache_mutex);
  host_cache[address] = name;
}

// Does not wait for the network: the first call for an address returns the address itself and
// starts a lookup, and later calls return the name once the worker has stored it.
std::string host_name_cached(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(host_cache_mutex);
    auto it = host_cache.find(address);
    if (it != host_cache.end()) return it->second.empty() ? address : it->second;
    // With 65 entries held, the next new address empties the map; dropped names are looked up
    // again when asked for.
    if (host_cache.size() > 64) host_cache.clear();
    // Entered under the same lock as the search and before the thread starts, so a second caller
    // finds the entry and does not start another lookup.
    host_cache[address] = "";
  }
  std::thread(reverse_lookup_worker, address).detach();
  return address;
}

std::string six(const uint32_t (&v)[6]) {
  std::string s = "[";
  for (int i = 0; i < 6; ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// The retry field tells the browser to wait 3000 ms before reconnecting. The blank line ends the
// event, and the JSON must hold no raw line break, as that would cut the data line.
std::string event_text(const Config& running, bool first) {
  return std::string(first ? "retry: 3000\n" : "") + "data: " + setup_status_json(running) + "\n\n";
}

// Waits for a generation this stream has not sent, writes one event and returns true so that the
// server calls it again. False ends the stream.
bool stream_send(const std::shared_ptr<StreamState>& st, httplib::DataSink& sink) {
  EventHub& h = hub();
  uint64_t g = 0;
  {
    std::unique_lock<std::mutex> lock(h.mutex);
    for (;;) {
      g = h.generation;
      // Looked up again on each pass, because the id can be removed while this thread waits.
      const bool listed = std::find(h.clients.begin(), h.clients.end(), st->id) != h.clients.end();
      if (!listed) return false;
      if (g != st->last_sent) break;
      // The slices only look whether the client is still there; nothing is sent.
      h.wake.wait_for(lock, std::chrono::seconds(1));
      if (h.generation == st->last_sent) {
        // The connection is probed without the lock, so status_changed and other streams are not
        // held up. The loop then reads list and generation afresh.
        lock.unlock();
        const bool writable = !sink.is_writable || sink.is_writable();
        lock.lock();
        if (!writable) return false;
      }
    }
  }
  // Built after the lock is released, as it calls into the engine and the player store. Several
  // changes during one send merge: from 5 to 8 gives one further event, not three.
  const std::string text = event_text(*st->running, st->last_sent == 0);
  // g was read before the document was built, so a change made meanwhile still differs from it and
  // leads to another event.
  st->last_sent = g;
  return sink.write(text.data(), text.size());
}

}  // namespace

void status_changed() {
  EventHub& h = hub();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    // Raised under the mutex, so a stream cannot miss it between comparing the number and starting
    // to wait.
    ++h.generation;
  }
  h.wake.notify_all();
}

// Ends every open stream (server shutdown).
void setup_events_close_all() {
  EventHub& h = hub();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    // Each woken stream finds its id missing and returns false. A stream opened after this call is
    // still accepted.
    h.clients.clear();
  }
  h.wake.notify_all();
}

size_t setup_event_clients() {
  std::lock_guard<std::mutex> lock(hub().mutex);
  return hub().clients.size();
}

// Changes A to Z only, whatever the locale; bytes of UTF-8 letters pass unchanged.
std::string ascii_lower(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string this_computer_name() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the last zero stays and a cut-off name is still
  // terminated.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "This computer";
  return up_to_dot(buf);
}

std::string track_source_text(const std::string& uri) {
  if (uri.empty()) return "";
  const std::string h = track_url_host(uri.c_str());
  if (!h.empty() && !track_host_is_local(h)) return "Streaming";
  if (!h.empty()) {
    in_addr a{};
    const bool v4 = inet_pton(AF_INET, h.c_str(), &a) == 1;
    // The prefix counts only for a valid IPv4 address; a host name such as "127.example" goes on
    // to the name rule.
    if (h == "localhost" || h == "::1" || (v4 && h.rfind("127.", 0) == 0)) return this_computer_name();
    if (is_ip_literal(h)) return host_name_cached(h);
    return up_to_dot(h);
  }
  // Reached only when track_url_host gave no host. The lowered copy serves the comparisons; the
  // host is cut from the original, so its case is kept.
  const std::string lower = ascii_lower(uri);
  if (lower.rfind("file:", 0) != 0) return "";
  if (lower.rfind("file://", 0) != 0 || lower.rfind("file:///", 0) == 0) return this_computer_name();
  const size_t end = uri.find('/', 7);
  const std::string host = uri.substr(7, end == std::string::npos ? std::string::npos : end - 7);
  if (host.empty() || ascii_lower(host) == "localhost") return this_computer_name();
  return up_to_dot(host);
}

std::string setup_status_json(const Config& running) {
  EngineStatus st;
  engine_status(&st);
  const PlayerState ps = player_state_get(player_store());
  const std::optional<TrackMeta> cur = track_meta_lookup(player_store(), ps.currentUri);
  std::optional<TrackMeta> next;
  if (!ps.nextUri.empty()) next = track_meta_lookup(player_store(), ps.nextUri);
  std::string cover;
  if (cur && (cur->albumArtUri.rfind("http://", 0) == 0 || cur->albumArtUri.rfind("https://", 0) == 0))
    cover = cur->albumArtUri;
  // Whole seconds, fraction dropped: 215700 ms gives 215. A positive duration from the track's
  // metadata takes precedence over the engine's.
  int32_t duration = static_cast<int32_t>(st.durationMs / 1000);
  if (cur && cur->hasDuration && cur->durationSec > 0) duration = static_cast<int32_t>(cur->durationSec);
  // strnlen stops at the array's end, so a codec name that fills it without a final zero is read
  // correctly.
  const std::string codec(st.codec, strnlen(st.codec, sizeof st.codec));
  const std::string source =
      !ps.currentUri.empty() && st.streaming ? std::string("Streaming") : track_source_text(ps.currentUri);

  // Text goes through setup_json_quote, numbers and booleans are written bare. The status test
  // looks for neighbouring keys as one string, so reordering them can break it.
  std::string s = "{";
  s += "\"name\":" + setup_json_quote(running.friendlyName);
  s += ",\"version\":" + setup_json_quote(kSetupVersion);
  s += ",\"device\":" + setup_json_quote(engine_host_device_key());
  s += ",\"state\":" + setup_json_quote(state_name(st.state));
  s += ",\"error\":" + json_bool(st.error != 0);
  s += ",\"positionMs\":" + std::to_string(st.positionMs);
  s += ",\"durationSec\":" + std::to_string(duration);
  s += ",\"sampleRate\":" + std::to_string(st.sampleRate);
  s += ",\"bits\":" + std::to_string(st.bits);
  s += ",\"sampleBits\":" + std::to_string(st.sampleBits);
  s += ",\"sourceBits\":" + std::to_string(st.sourceBits);
  s += ",\"dop\":" + json_bool(st.dop != 0);
  s += ",\"codec\":" + setup_json_quote(codec);
  s += ",\"volume\":" + std::to_string(static_cast<int32_t>(st.volume));
  s += ",\"mute\":" + json_bool(st.mute != 0);
  s += ",\"uri\":" + setup_json_quote(ps.currentUri);
  s += ",\"source\":" + setup_json_quote(source);
  s += ",\"title\":" + setup_json_quote(cur ? cur->title : "");
  s += ",\"artist\":" + setup_json_quote(cur ? cur->artist : "");
  s += ",\"album\":" + setup_json_quote(cur ? cur->album : "");
  s += ",\"cover\":" + setup_json_quote(cover);
  s += ",\"nextTitle\":" + setup_json_quote(next ? next->title : "");
  s += ",\"nextArtist\":" + setup_json_quote(next ? next->artist : "");
  s += ",\"updating\":" + setup_json_quote(update_notice_text());
  s += ",\"systemPort\":" + std::to_string(system_tab_port());
  s += ",\"eqActive\":" + json_bool(st.eqActive != 0);
  s += ",\"eqLimited\":" + std::to_string(st.eqLimited);
  s += ",\"upsLimited\":" + std::to_string(st.upsLimited);
  s += ",\"upsMaxRate\":" + std::to_string(st.upsMaxRate);
  s += ",\"upsSpeedKhz\":" + std::to_string(st.upsSpeedKhz);
  s += ",\"upsSpeedLo\":" + six(st.upsSpeedLo);
  s += ",\"upsSpeedHi\":" + six(st.upsSpeedHi);
  s += ",\"upsFromRate\":" + std::to_string(st.upsFromRate);
  s += ",\"upsFromBits\":" + std::to_string(st.upsFromBits);
  s += ",\"upsWord\":" + std::to_string(st.upsWord);
  s += ",\"upsOrder\":" + std::to_string(st.upsOrder);
  s += ",\"upsFloor\":" + std::to_string(st.upsFloor);
  s += ",\"trackEq\":" + std::to_string(st.trackEq);
  s += ",\"devicesGen\":" + std::to_string(devices_generation());
  return s + "}";
}

void setup_events(const Config& running, const httplib::Request&, httplib::Response& res) {
  EventHub& h = hub();
  auto st = std::make_shared<StreamState>();
  st->running = &running;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    st->id = h.next_client_id++;
    // The new id goes in before the surplus is dropped, so the newcomer stays and the oldest
    // stream goes.
    h.clients.push_back(st->id);
    while (h.clients.size() > kMaxStreams) h.clients.pop_front();
  }
  // Lets a pushed-out stream end now instead of at its next one-second slice.
  h.wake.notify_all();
  res.set_header("Cache-Control", "no-store");
  // Both callbacks share st, which keeps the stream's state alive after this function returns.
  res.set_chunked_content_provider(
      "text/event-stream",
      [st](size_t, httplib::DataSink& sink) {
        // A failure while building an event ends this stream only.
        try {
          return stream_send(st, sink);
        } catch (const std::exception& e) {
          if (log_enabled()) log_write(LOG_WARN, "setup", std::string("event stream ended: ") + e.what());
          return false;
        } catch (...) {
          return false;
        }
      },
      [st](bool) {
        EventHub& hb = hub();
        std::lock_guard<std::mutex> lock(hb.mutex);
        // Does nothing if the id was already pushed out or cleared.
        hb.clients.erase(std::remove(hb.clients.begin(), hb.clients.end(), st->id), hb.clients.end());
      });
}
