#pragma once
// What the transport services have handed to the audio engine: the current and
// the queued next URI with the two counters control points see, plus the
// metadata that came with each URI so answers and events can give it back
// without asking the engine.
//
// One store per process (player_store). Every read hands out a copy; writes are
// the small edits below, run under the store mutex. The mutex is a leaf: no
// other lock is taken while it is held, and edits must not call back into the
// store.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct PlayerState {
  std::string currentUri;  // exactly as the control point gave it, query included
  std::string nextUri;     // queued for gapless play; empty when nothing is queued
  int32_t nrTracks = 0;    // NumberOfTracks / NrTracks
  int32_t currentTrack = 0;  // CurrentTrack / Track
};

struct TrackMeta {
  std::string title;  // never empty once didl_parse ran on a non-empty URI
  std::string artist;
  std::string album;
  std::string albumArtUri;
  std::string uri;       // the URI this metadata came with
  std::string mimeType;  // from the chosen res element's protocolInfo; empty for "*"
  bool hasDuration = false;
  double durationSec = 0;  // not above 0 means unknown
};

using PlayerStateEdit = std::function<void(PlayerState&)>;

class PlayerStore {
 public:
  PlayerStore() = default;
  PlayerStore(const PlayerStore&) = delete;
  PlayerStore& operator=(const PlayerStore&) = delete;

 private:
  friend PlayerState player_state_get(PlayerStore& store);
  friend std::optional<TrackMeta> track_meta_lookup(PlayerStore& store, const std::string& uri);
  friend void track_meta_store(PlayerStore& store, const std::string& uri, const TrackMeta& meta);
  friend void player_state_update(PlayerStore& store, const PlayerStateEdit& edit);
  friend void player_store_clear(PlayerStore& store);
  friend size_t track_meta_count(PlayerStore& store);

  std::mutex mutex_;  // guards state_ and meta_
  PlayerState state_;
  std::map<std::string, TrackMeta> meta_;  // exact byte keys; at most 17 entries
};

// The process-wide store, made on first use.
PlayerStore& player_store();

PlayerState player_state_get(PlayerStore& store);
std::optional<TrackMeta> track_meta_lookup(PlayerStore& store, const std::string& uri);
// Once the map holds more than 16 entries, everything but the entries of the
// current and the next URI is dropped first; then the entry for uri is set.
void track_meta_store(PlayerStore& store, const std::string& uri, const TrackMeta& meta);
// Runs the edit under the mutex. An empty edit throws std::bad_function_call
// and leaves the record as it was.
void player_state_update(PlayerStore& store, const PlayerStateEdit& edit);
// Back to the fresh state: empty record, no metadata.
void player_store_clear(PlayerStore& store);
size_t track_meta_count(PlayerStore& store);

// The edits callers make (each captures its arguments by value, except the
// changed flag of edit_advance, which the caller reads afterwards).
PlayerStateEdit edit_set_current(const std::string& uri);
PlayerStateEdit edit_single_track(const std::string& uri);
PlayerStateEdit edit_queue_next(const std::string& uri);
PlayerStateEdit edit_clear_next();
// The engine has moved to uri: it is no longer queued, it is current, and
// CurrentTrack counts the move when anything changed (the flag is then set).
PlayerStateEdit edit_advance(const std::string& uri, bool& changed);
// OpenHome playlist edits; index is the 0-based playlist position.
PlayerStateEdit edit_playlist_follow(const std::string& uri, int32_t index);
PlayerStateEdit edit_playlist_play(const std::string& uri, int32_t index, int32_t entry_count);
PlayerStateEdit edit_playlist_queue_next(const std::string& uri);
PlayerStateEdit edit_playlist_clear_next();
