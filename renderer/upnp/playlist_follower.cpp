// The OpenHome playback follower: keeps the playlist in step with the audio
// engine once the playlist has started a track. The engine moves on by
// itself (into the gapless next track the playlist queued, or to a stop when
// nothing was queued); on every transport pass the follower looks at what it
// reported and moves the playlist's current entry, queues the one after it or
// starts the next entry itself.
//
// Runs only on the transport thread, with the playlist mutex held from the
// status read to the end; the transport mutex is free then, so the posts the
// engine calls make inside are seen in the next pass.

#include <string>

#include "common/log.h"
#include "renderer/upnp/avtransport.h"
#include "renderer/upnp/engine_ports.h"
#include "renderer/upnp/player_state.h"
#include "renderer/upnp/playlist.h"
#include "renderer/upnp/playlist_file.h"
#include "renderer/upnp/transport.h"
#include "renderer/upnp/upnp_device.h"

namespace {

void log_info(const std::string& message) {
  if (log_enabled()) log_write(LOG_INFO, "openhome", message);
}

// The engine has started its queued next track: find it in the playlist.
void follow_next_track(OpenHomePlaylist& p, const EngineStatus& st) {
  char buffer[2048] = {};
  engine_ports().current_uri(buffer, sizeof buffer);
  const std::string cur = buffer;
  const int n = static_cast<int>(p.entries.size());
  const int l = playlist_index_of(p.currentId);
  const bool on_current = l >= 0 && p.entries[static_cast<size_t>(l)].uri == cur;

  int c = -1;
  const int o = playlist_index_of(p.queuedNextId);
  // The same URI at the current and the queued position: while the engine
  // still holds a queued next track it cannot have taken over the queued
  // entry yet, so the general search below decides.
  if (o >= 0 && p.entries[static_cast<size_t>(o)].uri == cur && !(on_current && st.nextQueued != 0)) c = o;
  if (c < 0 && n > 0) {
    const int b = l < 0 ? 0 : l;
    for (int k = 1; k <= n; ++k) {
      const int at = (b + k) % n;
      if (at != l && p.entries[static_cast<size_t>(at)].uri == cur) {
        c = at;
        break;
      }
    }
  }

  if (c < 0) {
    if (!on_current) log_info("the engine moved on to a track that is not in the playlist: " + cur);
    return;
  }
  const uint32_t id = p.entries[static_cast<size_t>(c)].id;
  p.currentId = id;
  p.queuedNextId = 0;
  p.pendingSkipId = 0;
  p.trackCount += 1;
  log_info("now on playlist track " + std::to_string(id) + " (" + std::to_string(c + 1) + " of " +
           std::to_string(n) + ")");
  player_state_update(player_store(), edit_playlist_follow(cur, c));
  playlist_queue_next();
  playlist_mark_changed();  // the file keeps the new current id
}

}  // namespace

void playlist_on_engine_events(uint32_t flags) {
  std::unique_lock<std::mutex> lock(playlist_mutex());
  OpenHomePlaylist& p = playlist_record();
  if (!p.isSource) {
    lock.unlock();
    if (flags & kTransportNextTrack) avt_now_playing_next();
    return;
  }
  EngineStatus st{};
  engine_ports().status(&st);

  if (flags & kTransportNextTrack) follow_next_track(p, st);

  // The track ended with nothing queued (or the queued one could not be
  // taken over). A stop by a control point or an error starts nothing.
  if ((flags & kTransportState) && st.state == ENGINE_STATE_STOPPED && st.error == 0 && !p.autoplayStopped) {
    const uint32_t n = playlist_choose_next(p.currentId);
    if (n != 0 && n != p.currentId) {
      log_info("track ended with nothing queued - starting playlist track " + std::to_string(n));
      if (!playlist_play_id(n)) p.autoplayStopped = true;
    } else {
      log_info("end of playlist");
      p.autoplayStopped = true;
    }
  }
}
