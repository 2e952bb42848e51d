// The 24 actions of the OpenHome Playlist service.

#include <sstream>

#include "common/log.h"
#include "common/xml_text.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/avtransport.h"
#include "renderer/upnp/connection_manager.h"
#include "renderer/upnp/didl.h"
#include "renderer/upnp/engine_ports.h"
#include "renderer/upnp/openhome.h"
#include "renderer/upnp/playlist.h"
#include "renderer/upnp/playlist_file.h"

namespace {

constexpr uint32_t kPostOpenHome = 1024;

[[noreturn]] void id_not_found() { throw SoapFault("Id not found", 800); }
[[noreturn]] void seek_failed() { throw SoapFault("Seek failed", 801); }
[[noreturn]] void resource_not_found() { throw SoapFault(kResourceNotFound, kResourceNotFoundCode); }

// Starts the entry; an entry the renderer no longer plays (a local file that
// left the media server's folders) is answered as at its Insert.
void play_or_refuse(uint32_t id) {
  if (!playlist_play_id(id)) resource_not_found();
}

EngineStatus read_status() {
  EngineStatus s{};
  engine_ports().status(&s);
  return s;
}

void changed_and_post() {
  playlist_mark_changed();
  openhome_ports().post(kPostOpenHome);
}

// Seconds from the start of the track. The engine's seek word carries the
// target in its low 30 bits and flags above: a target that does not fit is
// refused rather than turned into flags.
void seek_seconds(int64_t seconds) {
  if (seconds < 0 || seconds * 1000 > static_cast<int64_t>(kSeekTargetMask)) seek_failed();
  if (engine_ports().seek_ms(static_cast<uint32_t>(seconds * 1000)) != 0) seek_failed();
}

// SeekId and SeekIndex once the id is known to be in the list.
void seek_to_id(uint32_t id) {
  if (!playlist_skip_to_queued(id)) play_or_refuse(id);
}

void play(OpenHomePlaylist& p) {
  if (p.isSource) {
    const uint32_t state = read_status().state;
    if (state == ENGINE_STATE_PAUSED) {
      engine_ports().play();
      return;
    }
    if (state != ENGINE_STATE_STOPPED) return;
  }
  const uint32_t id = playlist_index_of(p.currentId) >= 0 ? p.currentId : playlist_choose_next(0);
  if (id == 0) throw SoapFault("Playlist is empty", 801);
  play_or_refuse(id);
}

void next(OpenHomePlaylist& p) {
  const uint32_t base = p.pendingSkipId != 0 ? p.pendingSkipId : p.currentId;
  const uint32_t n = playlist_choose_next(base);
  if (n != 0 && !playlist_skip_to_queued(n)) play_or_refuse(n);
}

void previous(OpenHomePlaylist& p) {
  const int i = playlist_index_of(p.currentId);
  if (i < 0) return;
  if (i > 0) {
    play_or_refuse(p.entries[static_cast<size_t>(i) - 1].id);
    return;
  }
  play_or_refuse(p.repeat ? p.entries.back().id : p.currentId);
}

std::string read_list(const OpenHomePlaylist& p, const std::string& id_list) {
  // Ids may repeat: without a bound a short request could ask for the whole
  // list many times over.
  std::istringstream count(id_list);
  std::string word;
  size_t words_seen = 0;
  while (count >> word)
    if (++words_seen > kPlaylistTracksMax) throw SoapFault("IdList longer than TracksMax", 801);
  std::string out = "<TrackList>";
  std::istringstream words(id_list);
  while (words >> word) {
    const int i = playlist_index_of(openhome_unsigned_arg(word));
    if (i < 0) continue;
    const PlaylistEntry& e = p.entries[static_cast<size_t>(i)];
    out += "<Entry><Id>" + std::to_string(e.id) + "</Id><Uri>" + xml_escape(e.uri) + "</Uri><Metadata>" +
           xml_escape(e.metadata) + "</Metadata></Entry>";
  }
  out += "</TrackList>";
  return out;
}

uint32_t insert(OpenHomePlaylist& p, const SoapArgs& in) {
  const uint32_t after = openhome_unsigned_arg(openhome_arg(in, "AfterId"));
  size_t position = 0;
  if (after != 0) {
    const int i = playlist_index_of(after);
    if (i < 0) id_not_found();
    position = static_cast<size_t>(i) + 1;
  }
  if (p.entries.size() >= kPlaylistTracksMax || p.nextId == 0 || p.nextId == UINT32_MAX)
    throw SoapFault("Playlist full", 801);
  std::string uri = openhome_arg(in, "Uri");
  // Kept as XML can carry it: ReadList, Read, the Info events and the file
  // repeat it to every control point.
  const std::string sent = openhome_arg(in, "Metadata");
  std::string metadata = didl_clean_markup(sent);
  PlaylistEntry entry{p.nextId, uri, metadata};
  // The saved file must stay small enough for the loader, else the next start
  // would set the whole playlist aside.
  // Room is kept for the head's two numbers to grow to 10 digits each without
  // another Insert (current moves, nextId grows).
  if (playlist_xml_size(&entry) + 20 > playlist_file_limit()) {
    if (log_enabled())
      log_write(LOG_WARN, "openhome",
                "Insert refused: the saved playlist would exceed " + std::to_string(playlist_file_limit()) + " bytes");
    throw SoapFault("Playlist full", 801);
  }
  // The id is used up from here on, even when the Uri is refused.
  const uint32_t id = p.nextId++;
  if (uri.empty()) throw SoapFault("Missing Uri", 402);
  const std::string why = uri_refusal(uri);
  if (!why.empty()) {
    if (log_enabled()) log_write(LOG_WARN, "openhome", "Insert refused: " + why);
    throw SoapFault(why, 402);
  }
  // The same answer whether a refused file exists or not; no path logged.
  const std::string source = track_source_refusal(uri);
  if (!source.empty()) {
    if (log_enabled()) log_write(LOG_WARN, "openhome", "Insert refused: " + source);
    throw SoapFault(kResourceNotFound, kResourceNotFoundCode);
  }
  if (metadata != sent) {
    if (log_enabled())
      log_write(LOG_INFO, "openhome", "Insert: characters that XML does not allow were left out of the metadata");
  }
  p.entries.insert(p.entries.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  p.idArrayToken += 1;
  playlist_queue_next();
  changed_and_post();
  return id;
}

void delete_id(OpenHomePlaylist& p, uint32_t id) {
  const int i = playlist_index_of(id);
  if (i < 0) id_not_found();
  const bool deleting_current = id == p.currentId && p.isSource;
  uint32_t n = 0;
  if (deleting_current) {
    n = playlist_choose_next(id);
    if (n == id) n = 0;
  }
  p.entries.erase(p.entries.begin() + i);
  p.idArrayToken += 1;
  const bool was_queued = id == p.queuedNextId;
  if (was_queued) p.queuedNextId = 0;
  if (id == p.pendingSkipId) p.pendingSkipId = 0;

  const EnginePorts& engine = engine_ports();
  if (deleting_current) {
    // Playback moves on to what would have come next, or stops.
    if (n == 0 || read_status().state == ENGINE_STATE_STOPPED || !playlist_play_id(n)) {
      p.isSource = false;
      p.currentId = 0;
      p.autoplayStopped = true;
      engine.set_next("", "", 0);
      engine.stop();
    }
  } else if (id == p.currentId) {
    p.currentId = 0;
  } else {
    playlist_queue_next();
    if (was_queued && p.isSource && p.queuedNextId == 0) engine.set_next("", "", 0);
  }
  changed_and_post();
}

void delete_all(OpenHomePlaylist& p) {
  const bool was_source = p.isSource;
  p.entries.clear();
  p.isSource = false;
  p.idArrayToken += 1;
  p.pendingSkipId = 0;
  p.queuedNextId = 0;
  p.currentId = 0;
  p.autoplayStopped = true;
  if (was_source) {
    const EnginePorts& engine = engine_ports();
    engine.set_next("", "", 0);
    engine.stop();
  }
  changed_and_post();
}

}  // namespace

SoapArgs playlist_action(const Config& config, const std::string& action, const SoapArgs& in) {
  const EnginePorts& engine = engine_ports();
  if (action == "Play" || action == "Next" || action == "Previous" || action == "SeekId" || action == "SeekIndex") {
    std::string reason = engine.block_reason();
    if (!reason.empty()) throw SoapFault(reason, 801);
  }

  // The actions that call the engine without the playlist mutex.
  if (action == "Pause") {
    engine.pause();
    return {};
  }
  if (action == "Stop") {
    playlist_stop_autoplay();
    engine.stop();
    return {};
  }
  if (action == "SeekSecondAbsolute") {
    seek_seconds(openhome_signed_arg(openhome_arg(in, "Value")));
    return {};
  }
  if (action == "SeekSecondRelative") {
    int64_t s = openhome_signed_arg(openhome_arg(in, "Value"));
    s += read_status().positionMs / 1000;
    seek_seconds(s < 0 ? 0 : s);
    return {};
  }
  if (action == "TransportState") return soap_args({{"Value", openhome_transport_state_text(read_status().state)}});
  if (action == "TracksMax") return soap_args({{"Value", std::to_string(kPlaylistTracksMax)}});
  if (action == "ProtocolInfo") return soap_args({{"Value", connmgr_sink_protocol_info(config)}});

  std::lock_guard<std::mutex> lock(playlist_mutex());
  OpenHomePlaylist& p = playlist_record();
  if (action == "Play") {
    play(p);
    return {};
  }
  if (action == "Next") {
    next(p);
    return {};
  }
  if (action == "Previous") {
    previous(p);
    return {};
  }
  if (action == "SetRepeat" || action == "SetShuffle") {
    (action == "SetRepeat" ? p.repeat : p.shuffle) = openhome_bool_arg(openhome_arg(in, "Value"));
    playlist_queue_next();
    changed_and_post();
    return {};
  }
  if (action == "Repeat") return soap_args({{"Value", p.repeat ? "true" : "false"}});
  if (action == "Shuffle") return soap_args({{"Value", p.shuffle ? "true" : "false"}});
  if (action == "SeekId") {
    const uint32_t id = openhome_unsigned_arg(openhome_arg(in, "Value"));
    if (playlist_index_of(id) < 0) id_not_found();
    seek_to_id(id);
    return {};
  }
  if (action == "SeekIndex") {
    const uint32_t index = openhome_unsigned_arg(openhome_arg(in, "Value"));
    if (index >= p.entries.size()) throw SoapFault("Index out of range", 802);
    seek_to_id(p.entries[index].id);
    return {};
  }
  if (action == "Id") return soap_args({{"Value", std::to_string(p.currentId)}});
  if (action == "Read") {
    const int i = playlist_index_of(openhome_unsigned_arg(openhome_arg(in, "Id")));
    if (i < 0) id_not_found();
    const PlaylistEntry& e = p.entries[static_cast<size_t>(i)];
    return soap_args({{"Uri", e.uri}, {"Metadata", e.metadata}});
  }
  if (action == "ReadList") return soap_args({{"TrackList", read_list(p, openhome_arg(in, "IdList"))}});
  if (action == "Insert") return soap_args({{"NewId", std::to_string(insert(p, in))}});
  if (action == "DeleteId") {
    delete_id(p, openhome_unsigned_arg(openhome_arg(in, "Value")));
    return {};
  }
  if (action == "DeleteAll") {
    delete_all(p);
    return {};
  }
  if (action == "IdArray")
    return soap_args({{"Token", std::to_string(p.idArrayToken)}, {"Array", playlist_id_array()}});
  if (action == "IdArrayChanged")
    return soap_args(
        {{"Value", openhome_unsigned_arg(openhome_arg(in, "Token")) == p.idArrayToken ? "false" : "true"}});
  throw SoapFault("Invalid Action", 401);
}
