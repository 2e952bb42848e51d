/*
 * Builds the reported side of AVTransport from three sources: the engine status, the PlayerState
 * record and the metadata stored under the record's URIs. The handlers read what they need, derive
 * times and names from it and fill the out-arguments; avt_last_change_values does the same for
 * events, so a polled answer and an event follow the same rules. Nothing here changes the store or
 * asks the engine to do something.
 */
#include "renderer/upnp/avtransport_state.h"

#include <optional>

#include "renderer/upnp/didl.h"
#include "renderer/upnp/engine_ports.h"
#include "renderer/upnp/player_state.h"

namespace {

EngineStatus read_status() {
  EngineStatus s{};
  engine_ports().status(&s);
  return s;
}

// The metadata's duration when it carried one, else the engine's.
double track_duration(const std::optional<TrackMeta>& meta, const EngineStatus& s) {
  // Metadata wins over the engine: 205 s from the metadata is reported even if the engine says 300
  // s. A stored duration of 0 falls back to the engine as well.
  if (meta && meta->hasDuration && meta->durationSec > 0) return meta->durationSec;
  return s.durationMs / 1000.0;
}

double position(const EngineStatus& s) { return s.positionMs / 1000.0; }

}  // namespace

// The cases are the engine's STARTING, PLAYING and PAUSED states and must change together with
// them; an unknown value does not fail.
std::string avt_state_name(uint32_t engine_state) {
  switch (engine_state) {
    case 1:
      return "TRANSITIONING";
    case 2:
      return "PLAYING";
    case 3:
      return "PAUSED_PLAYBACK";
    default:
      return "STOPPED";
  }
}

void avt_get_transport_info(SoapArgs& out, const Config&, const SoapArgs&) {
  EngineStatus s = read_status();
  out["CurrentSpeed"] = "1";
  out["CurrentTransportState"] = avt_state_name(s.state);
  // Independent of the state, so a paused transport can report an error too.
  out["CurrentTransportStatus"] = s.error ? "ERROR_OCCURRED" : "OK";
}

void avt_get_position_info(SoapArgs& out, const Config&, const SoapArgs&) {
  EngineStatus s = read_status();
  PlayerState r = player_state_get(player_store());
  std::optional<TrackMeta> m = track_meta_lookup(player_store(), r.currentUri);
  std::string pos = format_duration(position(s));
  // The largest signed 32-bit value, which the service uses for a counter that is not implemented.
  out["AbsCount"] = "2147483647";
  out["AbsTime"] = pos;
  out["RelCount"] = "2147483647";
  out["RelTime"] = pos;
  out["Track"] = std::to_string(r.currentTrack);
  out["TrackDuration"] = format_duration(track_duration(m, s));
  out["TrackMetaData"] = didl_build(m);
  out["TrackURI"] = r.currentUri;
}

void avt_get_media_info(SoapArgs& out, const Config&, const SoapArgs&) {
  EngineStatus s = read_status();
  PlayerState r = player_state_get(player_store());
  std::optional<TrackMeta> m = track_meta_lookup(player_store(), r.currentUri);
  double d = track_duration(m, s);
  out["CurrentURI"] = r.currentUri;
  out["CurrentURIMetaData"] = didl_build(m);
  // An unknown duration has two hour digits here, while TrackDuration shows "0:00:00" for the same
  // case.
  out["MediaDuration"] = d > 0 ? format_duration(d) : "00:00:00";
  out["NextURI"] = r.nextUri;
  // Without a next track there is no lookup, and the metadata is empty.
  out["NextURIMetaData"] = r.nextUri.empty() ? "" : didl_build(track_meta_lookup(player_store(), r.nextUri));
  out["NrTracks"] = std::to_string(r.nrTracks);
  out["PlayMedium"] = "NETWORK";
  out["RecordMedium"] = "NOT_IMPLEMENTED";
  out["WriteStatus"] = "NOT_IMPLEMENTED";
}

void avt_get_device_capabilities(SoapArgs& out, const Config&, const SoapArgs&) {
  out["PlayMedia"] = "NETWORK";
  out["RecMedia"] = "NOT_IMPLEMENTED";
  out["RecQualityModes"] = "NOT_IMPLEMENTED";
}

void avt_get_transport_settings(SoapArgs& out, const Config&, const SoapArgs&) {
  out["PlayMode"] = "NORMAL";
  out["RecQualityMode"] = "NOT_IMPLEMENTED";
}

void avt_get_current_transport_actions(SoapArgs& out, const Config&, const SoapArgs&) {
  out["Actions"] = "Play,Stop,Pause,Seek,Next,Previous";
}

SoapArgs avt_last_change_values() {
  EngineStatus s = read_status();
  PlayerState r = player_state_get(player_store());
  std::optional<TrackMeta> m = track_meta_lookup(player_store(), r.currentUri);
  // Position and duration are each formatted once and used under two names, so the paired values
  // in one event cannot differ.
  std::string pos = format_duration(position(s));
  std::string dur = format_duration(track_duration(m, s));
  SoapArgs v;
  v["AVTransportURI"] = r.currentUri;
  v["AbsoluteTimePosition"] = pos;
  v["CurrentMediaDuration"] = dur;
  v["CurrentTrack"] = std::to_string(r.currentTrack);
  v["CurrentTrackDuration"] = dur;
  v["CurrentTrackMetaData"] = didl_build(m);
  v["CurrentTrackURI"] = r.currentUri;
  v["NumberOfTracks"] = std::to_string(r.nrTracks);
  v["RelativeTimePosition"] = pos;
  v["TransportState"] = avt_state_name(s.state);
  return v;
}
