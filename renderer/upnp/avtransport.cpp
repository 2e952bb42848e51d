/*
 * Turns the SOAP actions of the AVTransport service into calls on the engine ports.
 * avt_dispatch_action parses the body, finds the handler by name and lets it fill the answer; a
 * handler refuses by throwing SoapFault. The two URI actions check the URI before they touch the
 * store or the engine, and keep the metadata under that URI so that reports can look it up. A skip
 * into the queued track is recorded later, by avt_now_playing_next, which asks the engine what it
 * now plays. The ports differ in what 0 means: success for play, pause and seek_ms, but failure
 * for skip_to_next and next.
 */
#include "renderer/upnp/avtransport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "common/log.h"
#include "common/xml_text.h"
#include "renderer/engine/engine_control_url.h"
#include "renderer/engine/local_play.h"
#include "renderer/engine/stream_reader.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/avtransport_state.h"
#include "renderer/upnp/didl.h"
#include "renderer/upnp/engine_ports.h"
#include "renderer/upnp/player_state.h"
#include "renderer/upnp/upnp_device.h"

namespace {

using AvtHandler = void (*)(SoapArgs&, const Config&, const SoapArgs&);

// Posted by both URI actions once their request has been carried out, also when the next URI is
// cleared.
constexpr uint32_t kPostUriSet = 512;
constexpr uint32_t kPostNext = 256;

void log_info(const std::string& message) {
  if (log_enabled()) log_write(LOG_INFO, "av-transport", message);
}

// A missing argument and an empty one look the same to the caller; avt_set_next_uri relies on this
// to clear the queue in both cases.
std::string arg(const SoapArgs& in, const char* name) {
  auto it = in.find(name);
  return it == in.end() ? std::string() : it->second;
}

EngineStatus read_status() {
  EngineStatus s{};
  engine_ports().status(&s);
  return s;
}

// STARTING does not count: a URI repeated while the engine is still starting is loaded anew
// instead of restarted from the buffer.
bool playing_or_paused(uint32_t state) { return state == ENGINE_STATE_PLAYING || state == ENGINE_STATE_PAUSED; }

// The engine takes the duration as a 32-bit millisecond count; 0 is unknown.
uint32_t duration_ms(const TrackMeta& meta) {
  // Written as !(x > 0) so that NaN, which fails every comparison, also ends up as unknown.
  if (!meta.hasDuration || !(meta.durationSec > 0)) return 0;
  double ms = meta.durationSec * 1000.0;
  // Casting a double that does not fit into 32 bits is undefined, so a longer track is given the
  // largest count. In the normal case 205 s becomes 205000.
  if (ms >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(ms);
}

// Checks the form of the URI first (402, with the reason in the answer) and its source second
// (716, with one fixed text). It throws before the caller has stored anything, so a refused action
// leaves the store and the engine as they were.
void refuse_bad_uri(const char* action, const std::string& uri) {
  std::string why = uri_refusal(uri);
  if (!why.empty()) {
    if (log_enabled()) log_write(LOG_WARN, "av-transport", std::string(action) + " refused: " + why);
    throw SoapFault(why, 402);
  }
  // The same answer whether a refused file exists or not, and no path in the
  // log, which any host of the LAN can read.
  why = track_source_refusal(uri);
  if (!why.empty()) {
    if (log_enabled()) log_write(LOG_WARN, "av-transport", std::string(action) + " refused: " + why);
    throw SoapFault(kResourceNotFound, kResourceNotFoundCode);
  }
}

[[noreturn]] void transition_not_available() { throw SoapFault("Transition not available", 701); }
[[noreturn]] void illegal_seek_target() { throw SoapFault("Illegal seek target", 711); }

// The same track as cur: the very URI, or the same URI up to its query with the
// same (non-empty) title as the one stored for cur.
bool same_track(const std::string& uri, const std::string& cur, const TrackMeta& meta) {
  // With no current track there is nothing to restart.
  if (cur.empty()) return false;
  if (uri == cur) return true;
  if (uri_strip_query(uri) != uri_strip_query(cur) || meta.title.empty()) return false;
  // The title is compared with the metadata kept under the current URI, so a stream whose query
  // changes from sid=1 to sid=2 is still recognised. If nothing is stored for it, the tracks count
  // as different.
  std::optional<TrackMeta> stored = track_meta_lookup(player_store(), cur);
  return stored && stored->title == meta.title;
}

// Names are matched exactly, case included: "play" is not found and is answered with 401.
const std::map<std::string, AvtHandler>& action_table() {
  // Never destroyed: HTTP workers may still answer while the process ends.
  static const auto& table = *new std::map<std::string, AvtHandler>{
      {"SetAVTransportURI", avt_set_uri},
      {"SetNextAVTransportURI", avt_set_next_uri},
      {"Play", avt_play},
      {"Pause", avt_pause},
      {"Stop", avt_stop},
      {"Seek", avt_seek},
      {"Next", avt_next},
      {"Previous", avt_previous},
      {"GetTransportInfo", avt_get_transport_info},
      {"GetPositionInfo", avt_get_position_info},
      {"GetMediaInfo", avt_get_media_info},
      {"GetDeviceCapabilities", avt_get_device_capabilities},
      {"GetTransportSettings", avt_get_transport_settings},
      {"GetCurrentTransportActions", avt_get_current_transport_actions},
  };
  return table;
}

}  // namespace

// Without a "?" find gives npos, and substr then keeps the whole string.
std::string uri_strip_query(const std::string& uri) { return uri.substr(0, uri.find('?')); }

std::string uri_for_log(const std::string& uri) { return uri.substr(0, uri.find_first_of("?#")); }

std::string uri_refusal(const std::string& uri) {
  // The length is counted in bytes, not characters, and a URI of exactly kEngineUriMax bytes still
  // passes.
  if (uri.size() > kEngineUriMax) return "URI longer than " + std::to_string(kEngineUriMax) + " bytes";
  auto control = [](unsigned v) { return v < 0x20 || v == 0x7F; };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < uri.size(); ++i) {
    if (control(static_cast<unsigned char>(uri[i]))) return "Control character in URI";
    // An escape counts only with two hex digits after the "%", so "%zz" and a "%4" at the end are
    // plain text. "%0d" gives 0 * 16 + 13 = 13, below 0x20, and is refused; "%20" gives 32 and
    // passes.
    if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0 &&
        control(static_cast<unsigned>(hex(uri[i + 1]) * 16 + hex(uri[i + 2]))))
      return "Control character in URI";
  }
  // It is repeated in answers, events and the playlist file, which must stay
  // XML that control points can parse.
  if (didl_clean_text(uri) != uri) return "URI is not valid UTF-8";
  return {};
}

std::string track_source_refusal(const std::string& uri) {
  // A file URL is decided here alone and does not reach the host check below.
  if (is_file_url(uri.c_str()))
    return local_file_offered(uri) ? std::string() : "not a file of the media server's music folders";
  StreamRequest rq;
  if (stream_request_make(uri.c_str(), 0, 0, &rq) == REQUEST_OK && host_is_loopback_literal(rq.host) &&
      !local_play_loopback_allowed(uri))
    return "an address of this PC itself (loopback or unspecified), which only the media server's own tracks use";
  return {};
}

SoapArgs avt_dispatch_action(const Config& cfg, const std::string& action, const std::string& body) {
  SoapArgs in = soap_argument(body);
  SoapArgs out;
  // Accepted without effect: the answer is empty, the engine is not called and
  // GetTransportSettings goes on reporting NORMAL.
  if (action == "SetPlayMode") return out;
  const auto& table = action_table();
  auto it = table.find(action);
  if (it == table.end()) throw SoapFault("Invalid Action", 401);
  it->second(out, cfg, in);
  return out;
}

// Tries three ways in order of cost: restart the track from the buffer, skip into the queued
// track, or load the URI. The first two return early; when the engine declines one of them, the
// code falls through to the next.
void avt_set_uri(SoapArgs&, const Config& cfg, const SoapArgs& in) {
  const EnginePorts& engine = engine_ports();
  std::string uri = arg(in, "CurrentURI");
  if (uri.empty()) throw SoapFault("Missing CurrentURI", 402);
  refuse_bad_uri("SetAVTransportURI", uri);
  // Asked after the URI checks, so a bad URI gets its own fault even while output is blocked.
  std::string reason = engine.block_reason();
  if (!reason.empty()) throw SoapFault(reason, 701);
  // Comes after the last refusal, so a request that fails leaves the playlist source alone.
  if (cfg.openHome) playlist_release_source();

  TrackMeta meta = didl_parse(arg(in, "CurrentURIMetaData"), uri);
  PlayerStore& store = player_store();
  std::string cur = player_state_get(store).currentUri;

  // Same track: play it again from the start the engine still holds.
  if (same_track(uri, cur, meta) && playing_or_paused(read_status().state) &&
      engine.seek_ms(kSeekBufferedOnly | 0u) == 0) {
    // Metadata goes in before the URI becomes current, so a report made in between does not find
    // the new URI without its metadata.
    track_meta_store(store, uri, meta);
    // Replaces the URI but keeps the track counters: a restart is no new track.
    player_state_update(store, edit_set_current(uri));
    log_info("SetAVTransportURI: " + uri_for_log(uri) + " (title=" + meta.title + ", type=" + meta.mimeType + ")");
    transport_post(kPostUriSet);
    return;
  }

  // The queued next track: let the engine move into what it already decoded;
  // its event then makes the URI current (avt_now_playing_next).
  std::string next = player_state_get(store).nextUri;
  // skip_to_next changes what is playing, so it must stay last in the condition, after the checks
  // that the URI is the queued one and the engine is active. Non-zero means that the skip was
  // made.
  if (!next.empty() && next == uri && playing_or_paused(read_status().state) && engine.skip_to_next() != 0) {
    // The PlayerState is left alone here; until the engine's event arrives, reports still show the
    // old track.
    track_meta_store(store, uri, meta);
    log_info("SetAVTransportURI: " + uri_for_log(uri) + " (title=" + meta.title +
             ") - the queued track, already loaded: no second read");
    transport_post(kPostUriSet);
    return;
  }

  // Reached for a new track, for a stopped engine, and when the buffered seek or the skip was
  // declined.
  track_meta_store(store, uri, meta);
  log_info("SetAVTransportURI: " + uri_for_log(uri) + " (title=" + meta.title + ", type=" + meta.mimeType + ")");
  // Sets the counters back to one track, whatever they were before.
  player_state_update(store, edit_single_track(uri));
  engine.set_current(uri, meta.mimeType, duration_ms(meta));
  transport_post(kPostUriSet);
}

void avt_set_next_uri(SoapArgs&, const Config&, const SoapArgs& in) {
  const EnginePorts& engine = engine_ports();
  PlayerStore& store = player_store();
  std::string uri = arg(in, "NextURI");
  if (uri.empty()) {
    log_info("SetNextAVTransportURI: cleared");
    // Store and engine are cleared together; otherwise GetMediaInfo would report a next track that
    // the engine no longer holds, or the reverse.
    player_state_update(store, edit_clear_next());
    engine.set_next("", "", 0);
    transport_post(kPostUriSet);
    return;
  }
  refuse_bad_uri("SetNextAVTransportURI", uri);
  TrackMeta meta = didl_parse(arg(in, "NextURIMetaData"), uri);
  track_meta_store(store, uri, meta);
  log_info("SetNextAVTransportURI (gapless queue): " + uri_for_log(uri) + " (title=" + meta.title + ", type=" + meta.mimeType +
           ")");
  player_state_update(store, edit_queue_next(uri));
  engine.set_next(uri, meta.mimeType, duration_ms(meta));
  transport_post(kPostUriSet);
}

// Answered at once: a control point gives up on an answer after 5 to 10 s,
// and a track server that stalls holds the audio up far longer. What comes of
// the play (PLAYING, or STOPPED with the error) reaches the control point in
// the transport state and its event.
void avt_play(SoapArgs&, const Config&, const SoapArgs&) {
  const EnginePorts& engine = engine_ports();
  // Checked before play() so that the control point gets the reason as text rather than the
  // general "Transition not available".
  std::string reason = engine.block_reason();
  if (!reason.empty()) throw SoapFault(reason, 701);
  if (engine.play() != 0) transition_not_available();
}

void avt_pause(SoapArgs&, const Config&, const SoapArgs&) {
  if (engine_ports().pause() != 0) transition_not_available();
}

void avt_stop(SoapArgs&, const Config& cfg, const SoapArgs&) {
  if (cfg.openHome) playlist_stop_autoplay();
  engine_ports().stop();
}

// Keeps no list of earlier tracks: it starts the current one over by stopping and playing. While
// stopped it does nothing and still answers with success.
void avt_previous(SoapArgs&, const Config&, const SoapArgs&) {
  const EnginePorts& engine = engine_ports();
  if (read_status().state == ENGINE_STATE_STOPPED) return;
  engine.stop();
  engine.play();
}

// Prefers the track that is already decoded. That move is recorded by the engine's event, whereas
// after next() this method records it and posts the change itself.
void avt_next(SoapArgs&, const Config&, const SoapArgs&) {
  const EnginePorts& engine = engine_ports();
  if (engine.skip_to_next() != 0) {
    log_info("Next: the queued track, already loaded - no second read");
    return;
  }
  if (engine.next() == 0) transition_not_available();
  // Must follow next(), because it reads the current URI back from the engine.
  avt_now_playing_next();
  transport_post(kPostNext);
}

// Example: "0:01:30.1/4" gives 90 s and a fraction of 0.25, so 90250 ms.
uint64_t avt_seek_target_ms(const std::string& unit, const std::string& target) {
  if (unit == "TRACK_NR") {
    // strtol skips leading blanks and ignores what follows the number, so " +1x" is accepted; an
    // empty target reads as 0 and is refused.
    if (std::strtol(target.c_str(), nullptr, 10) != 1) illegal_seek_target();
    return 0;
  }
  if (unit != "REL_TIME" && unit != "ABS_TIME") throw SoapFault("Seek mode not supported", 710);
  unsigned hours = 0, minutes = 0, seconds = 0;
  int used = 0;
  // %n does not add to the count sscanf returns, so three means that all fields were read. Hours
  // have no upper bound here; avt_seek limits the result.
  if (std::sscanf(target.c_str(), "%u:%u:%u%n", &hours, &minutes, &seconds, &used) < 3 || minutes > 59 ||
      seconds > 59)
    illegal_seek_target();
  double fraction = 0;
  // What follows the seconds is ignored unless it starts with a point: "0:01:30x" is 90 s.
  if (static_cast<size_t>(used) < target.size() && target[used] == '.') {
    const char* rest = target.c_str() + used;
    unsigned n = 0, d = 0;
    // n < d also rules out a zero denominator. ".3/2" is no proper fraction and is read by strtod
    // as 0.3.
    if (std::strchr(rest, '/') && std::sscanf(rest + 1, "%u/%u", &n, &d) == 2 && n < d)
      fraction = static_cast<double>(n) / d;
    else
      fraction = std::strtod(rest, nullptr);
  }
  // Computed in double so that large hour counts cannot wrap; the 0.5 makes the later cast round
  // to the nearest millisecond.
  double ms = ((static_cast<double>(hours) * 60 + minutes) * 60 + seconds + fraction) * 1000 + 0.5;
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

void avt_seek(SoapArgs&, const Config& cfg, const SoapArgs& in) {
  // Not read through arg(), because here a missing Unit means REL_TIME while an empty one is an
  // unsupported mode.
  auto unit_it = in.find("Unit");
  std::string unit = unit_it == in.end() ? "REL_TIME" : unit_it->second;
  std::string target = arg(in, "Target");
  uint64_t ms = avt_seek_target_ms(unit, target);
  // Bits 30 and 31 of the seek word are flags: a target that does not fit
  // (about 298 hours) is sent as the largest one, which the engine answers as
  // beyond the end of the track instead of reading it as a buffered-only jump.
  uint32_t word = static_cast<uint32_t>(std::min<uint64_t>(ms, kSeekTargetMask));
  log_info("Seek " + unit + " " + target);
  int r = engine_ports().seek_ms(word);
  if (r == 0) {
    avt_wait_audio_started(cfg, "Seek");
    return;
  }
  // -3 and -2 have faults of their own; other failures, such as -1 or -4, are answered as an
  // unsupported mode.
  if (r == -3) illegal_seek_target();
  if (r == -2) transition_not_available();
  throw SoapFault("Seek mode not supported", 710);
}

void avt_wait_audio_started(const Config& cfg, const std::string& action) {
  const EnginePorts& engine = engine_ports();
  // A negative setting counts as 0. A buffer of 10 s gives a limit of 27 s.
  uint64_t limit_s = static_cast<uint64_t>(std::max(0, cfg.streamingBufferSec)) + 17;
  uint64_t start = engine.monotonic_ms();
  EngineStatus s = read_status();
  while (s.state == ENGINE_STATE_STARTING) {
    // Tested before the sleep, so the wait ends at the first poll that finds the limit reached.
    if (engine.monotonic_ms() - start >= limit_s * 1000) {
      if (log_enabled())
        log_write(LOG_WARN, "av-transport",
                  action + " answered before the audio started (still buffering after " + std::to_string(limit_s) +
                      " s)");
      return;
    }
    engine.sleep_ms(20);
    s = read_status();
  }
  uint64_t elapsed = engine.monotonic_ms() - start;
  // Short waits are left out of the log.
  if (elapsed >= 100)
    log_info(action + " answered once the audio started (" + std::to_string(elapsed) + " ms)");
}

void avt_now_playing_next() {
  // Zeroed, so that it reads as an empty string if nothing is written; the size fits the longest
  // accepted URI and its terminator.
  char buffer[2048] = {};
  engine_ports().current_uri(buffer, sizeof buffer);
  std::string uri(buffer);
  if (uri.empty()) return;
  bool changed = false;
  // The edit sets changed through the reference while the update runs, so it may be read only
  // afterwards.
  player_state_update(player_store(), edit_advance(uri, changed));
  if (changed) log_info("now playing " + uri_for_log(uri));
}
