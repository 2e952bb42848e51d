// The playlist record and the operations through which a playlist track
// reaches the audio engine.

#include "renderer/upnp/playlist.h"

#include <random>

#include "common/log.h"
#include "renderer/upnp/avtransport.h"
#include "renderer/upnp/didl.h"
#include "renderer/upnp/engine_ports.h"
#include "renderer/upnp/openhome.h"
#include "renderer/upnp/player_state.h"
#include "renderer/upnp/playlist_file.h"

namespace {

constexpr uint32_t kPostOpenHome = 1024;

struct PlaylistModule {
  std::mutex mutex;  // the playlist mutex: guards record and generator
  OpenHomePlaylist record;
  std::mt19937 generator{std::random_device{}()};
};
PlaylistModule& module() {
  // Never destroyed: the transport thread and HTTP workers may still use it
  // while the process ends.
  static PlaylistModule& m = *new PlaylistModule;
  return m;
}

void log_info(const std::string& message) {
  if (log_enabled()) log_write(LOG_INFO, "openhome", message);
}

// Gives 0 when no duration is known; the negated test also catches NaN. Longer values are capped
// at the largest uint32_t, since converting a double beyond that range is undefined. 1.5 seconds
// gives 1500.
uint32_t duration_ms(const TrackMeta& meta) {
  if (!meta.hasDuration || !(meta.durationSec > 0)) return 0;
  double ms = meta.durationSec * 1000.0;
  if (ms >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(ms);
}

// Parses the metadata again just for a log line, so its callers test log_enabled first.
std::string title_of(const PlaylistEntry& e) { return didl_parse(e.metadata, e.uri).title; }

}  // namespace

std::mutex& playlist_mutex() { return module().mutex; }
OpenHomePlaylist& playlist_record() { return module().record; }

void playlist_reset() {
  std::lock_guard<std::mutex> lock(playlist_mutex());
  module().record = OpenHomePlaylist{};
}

void playlist_shuffle_seed(uint32_t seed) {
  std::lock_guard<std::mutex> lock(playlist_mutex());
  module().generator.seed(seed);
}

int playlist_index_of(uint32_t id) {
  const std::vector<PlaylistEntry>& entries = playlist_record().entries;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].id == id) return static_cast<int>(i);
  return -1;
}

uint32_t playlist_choose_next(uint32_t id) {
  const OpenHomePlaylist& p = playlist_record();
  const size_t count = p.entries.size();
  if (count == 0) return 0;
  const int i = playlist_index_of(id);
  // A single entry takes this path even with shuffle, because the draw below could never find a
  // different one and would loop forever. With ids 5, 8, 9, the choice after 8 is 9, and after 9
  // it is 5 with repeat or 0 without. An id that is not in the list leads to the first entry.
  if (!p.shuffle || count == 1) {
    if (i < 0) return p.entries.front().id;
    if (static_cast<size_t>(i) + 1 < count) return p.entries[static_cast<size_t>(i) + 1].id;
    return p.repeat ? p.entries.front().id : 0;
  }
  // Never the same entry twice in a row; repeat does not matter here.
  std::mt19937& gen = module().generator;
  // For an unknown id, i is -1 and equals no draw, so the first one stands.
  size_t j = gen() % count;
  while (static_cast<int>(j) == i) j = gen() % count;
  return p.entries[j].id;
}

bool playlist_play_id(uint32_t id) {
  OpenHomePlaylist& p = playlist_record();
  const int i = playlist_index_of(id);
  if (i < 0) return true;
  const PlaylistEntry entry = p.entries[static_cast<size_t>(i)];
  const EnginePorts& engine = engine_ports();

  // The current track again: start over from the audio the engine still holds.
  if (p.isSource && id == p.currentId) {
    EngineStatus st{};
    engine.status(&st);
    // The seek is tried only while the engine plays or is paused, and 0 means it worked. Another
    // result falls through to a full start. On success the queued next track stays and trackCount
    // does not rise.
    if ((st.state == ENGINE_STATE_PLAYING || st.state == ENGINE_STATE_PAUSED) &&
        engine.seek_ms(kSeekBufferedOnly | 0u) == 0) {
      if (st.state == ENGINE_STATE_PAUSED) engine.play();
      if (log_enabled())
        log_info("playing playlist track " + std::to_string(id) + ": " + uri_for_log(entry.uri) + " (title=" + title_of(entry) +
                 ")");
      return true;
    }
  }

  // Asked again at every start: the media server's folders may have changed
  // since the Insert, and a file kept from before has had no check at all.
  const std::string refused = track_source_refusal(entry.uri);
  // Tested before the first write to the record or the store, which is what lets false mean that
  // nothing has changed.
  if (!refused.empty()) {
    log_info("playlist track " + std::to_string(id) + " not played: " + refused);
    return false;
  }

  const TrackMeta meta = didl_parse(entry.metadata, entry.uri);
  PlayerStore& store = player_store();
  // Metadata goes in before the URI becomes current, so a reader that sees the new URI can already
  // look up its metadata.
  track_meta_store(store, entry.uri, meta);
  player_state_update(store, edit_playlist_play(entry.uri, i, static_cast<int32_t>(p.entries.size())));

  // Must be cleared before playlist_queue_next runs below. Say track 1 is started again while 2 is
  // queued: the choice is 2 once more, and with the old id still here that call would return
  // early, although the engine's next slot has just been emptied.
  p.queuedNextId = 0;
  p.currentId = id;
  p.pendingSkipId = 0;
  p.autoplayStopped = false;
  p.isSource = true;
  p.trackCount += 1;
  log_info("playing playlist track " + std::to_string(id) + ": " + uri_for_log(entry.uri) + " (title=" + meta.title + ")");

  // Drop a next track queued for the previous entry before the new one starts.
  engine.set_next("", "", 0);
  engine.set_current(entry.uri, meta.mimeType, duration_ms(meta));
  engine.play();
  // Works from currentId and does nothing unless isSource is set, so both have to be written
  // before this call.
  playlist_queue_next();
  playlist_mark_changed();
  return true;
}

bool playlist_skip_to_queued(uint32_t id) {
  OpenHomePlaylist& p = playlist_record();
  // The id can be both queued and current, as when a list of one entry repeats; such a request is
  // turned down here. So is a second skip while the first is still pending.
  if (!p.isSource || id == 0 || id != p.queuedNextId || id == p.currentId || p.pendingSkipId != 0) return false;
  const int i = playlist_index_of(id);
  if (i < 0) return false;
  const EnginePorts& engine = engine_ports();
  // Here 0 means the engine did not skip, the reverse of seek_ms above. The record is still
  // untouched at this point.
  if (engine.skip_to_next() == 0) return false;
  p.autoplayStopped = false;
  // currentId moves when the engine reports the change (the follower).
  p.pendingSkipId = id;
  EngineStatus st{};
  engine.status(&st);
  if (st.state == ENGINE_STATE_PAUSED) engine.play();
  if (log_enabled()) {
    const PlaylistEntry& e = p.entries[static_cast<size_t>(i)];
    log_info("playing playlist track " + std::to_string(id) + " (already loaded): " + uri_for_log(e.uri) + " (title=" +
             title_of(e) + ")");
  }
  return true;
}

void playlist_queue_next() {
  OpenHomePlaylist& p = playlist_record();
  if (!p.isSource) return;
  const EnginePorts& engine = engine_ports();
  PlayerStore& store = player_store();
  const uint32_t n = playlist_choose_next(p.currentId);
  int i = n != 0 ? playlist_index_of(n) : -1;
  // A track that is already queued is not checked again. A refused one sets i to -1 and so takes
  // the clearing path at the end, which also removes an older queued track.
  if (i >= 0 && n != p.queuedNextId) {
    const std::string refused = track_source_refusal(p.entries[static_cast<size_t>(i)].uri);
    if (!refused.empty()) {
      log_info("playlist track " + std::to_string(n) + " not queued: " + refused);
      i = -1;
    }
  }
  if (i >= 0) {
    // The engine already holds this track, so it is not handed over twice. With shuffle the choice
    // is drawn anew on each call, so a call may replace the queued track with another.
    if (n == p.queuedNextId) return;
    const PlaylistEntry& e = p.entries[static_cast<size_t>(i)];
    const TrackMeta meta = didl_parse(e.metadata, e.uri);
    track_meta_store(store, e.uri, meta);
    player_state_update(store, edit_playlist_queue_next(e.uri));
    engine.set_next(e.uri, meta.mimeType, duration_ms(meta));
    p.queuedNextId = n;
    log_info("queued next: playlist track " + std::to_string(n) + " (" + std::to_string(i + 1) + " of " +
             std::to_string(p.entries.size()) + "): " + uri_for_log(e.uri));
    return;
  }
  // The engine is told only if the playlist had queued something; the store's next URI is cleared
  // either way.
  if (p.queuedNextId != 0) engine.set_next("", "", 0);
  p.queuedNextId = 0;
  player_state_update(store, edit_playlist_clear_next());
}

std::string playlist_id_array() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (const PlaylistEntry& e : playlist_record().entries) {
    bytes += static_cast<char>((e.id >> 24) & 0xFF);
    bytes += static_cast<char>((e.id >> 16) & 0xFF);
    bytes += static_cast<char>((e.id >> 8) & 0xFF);
    bytes += static_cast<char>(e.id & 0xFF);
  }
  std::string out;
  // Four characters for each started group of three bytes: one id is 4 bytes and takes 8
  // characters. Id 1 comes out as AAAAAQ==.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    // The cast to unsigned char keeps bytes of 128 and above from being sign-extended into the
    // other bits of the group.
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

void playlist_stop_autoplay() {
  std::lock_guard<std::mutex> lock(playlist_mutex());
  playlist_record().autoplayStopped = true;
}

void playlist_release_source() {
  std::lock_guard<std::mutex> lock(playlist_mutex());
  OpenHomePlaylist& p = playlist_record();
  // When the playlist is not the source, the engine's next track is not its own and must not be
  // cleared.
  if (!p.isSource) return;
  p.isSource = false;
  // Reads queuedNextId, so it has to come before the reset below.
  if (p.queuedNextId != 0) engine_ports().set_next("", "", 0);
  p.pendingSkipId = 0;
  p.queuedNextId = 0;
  p.currentId = 0;
  openhome_ports().post(kPostOpenHome);
}
