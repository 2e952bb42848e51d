/*
 * Holds the record of current and queued track and a map of metadata by URI, both behind one mutex
 * that is taken for the length of a single call. Writers get a function object from one of the
 * edit builders and pass it to player_state_update, which runs it on the record in place. Two
 * calls in a row are not one atomic step. Pruning of the map reads the record, so metadata
 * outlasts later stores only while its URI is current or next.
 */
#include "renderer/upnp/player_state.h"

#include <iterator>

PlayerStore& player_store() {
  // Never destroyed: detached event threads may read it while the process ends.
  static PlayerStore& store = *new PlayerStore;
  return store;
}

PlayerState player_state_get(PlayerStore& store) {
  std::lock_guard<std::mutex> lock(store.mutex_);
  return store.state_;
}

std::optional<TrackMeta> track_meta_lookup(PlayerStore& store, const std::string& uri) {
  std::lock_guard<std::mutex> lock(store.mutex_);
  auto it = store.meta_.find(uri);
  if (it == store.meta_.end()) return std::nullopt;
  return it->second;
}

void track_meta_store(PlayerStore& store, const std::string& uri, const TrackMeta& meta) {
  std::lock_guard<std::mutex> lock(store.mutex_);
  // Control points may send any number of tracks; keep what the answers and
  // events can still ask for (the current and the next track) plus the new one.
  if (store.meta_.size() > 16) {
    // The size is tested before the insert, so a map of 16 may still grow to 17; the store after
    // that prunes it to at most two entries plus the new one.
    for (auto it = store.meta_.begin(); it != store.meta_.end();) {
      if (it->first == store.state_.currentUri || it->first == store.state_.nextUri)
        ++it;
      else
        it = store.meta_.erase(it);
    }
  }
  store.meta_[uri] = meta;
}

void player_state_update(PlayerStore& store, const PlayerStateEdit& edit) {
  if (!edit) throw std::bad_function_call();
  std::lock_guard<std::mutex> lock(store.mutex_);
  // If the edit throws halfway, the guard frees the mutex but the fields already written keep
  // their new values.
  edit(store.state_);
}

void player_store_clear(PlayerStore& store) {
  std::lock_guard<std::mutex> lock(store.mutex_);
  store.state_ = PlayerState{};
  store.meta_.clear();
}

size_t track_meta_count(PlayerStore& store) {
  std::lock_guard<std::mutex> lock(store.mutex_);
  return store.meta_.size();
}

PlayerStateEdit edit_set_current(const std::string& uri) {
  return [uri](PlayerState& s) { s.currentUri = uri; };
}

PlayerStateEdit edit_single_track(const std::string& uri) {
  return [uri](PlayerState& s) {
    s.currentUri = uri;
    s.nextUri.clear();
    s.nrTracks = 1;
    s.currentTrack = 1;
  };
}

PlayerStateEdit edit_queue_next(const std::string& uri) {
  return [uri](PlayerState& s) {
    s.nextUri = uri;
    s.nrTracks = 2;
  };
}

PlayerStateEdit edit_clear_next() {
  return [](PlayerState& s) {
    s.nextUri.clear();
    s.nrTracks = 1;
  };
}

// The flag is held by reference, so it must outlive the edit. It must also start false: the last
// step tests it, and a flag left true would raise currentTrack without a move.
PlayerStateEdit edit_advance(const std::string& uri, bool& changed) {
  return [uri, &changed](PlayerState& s) {
    if (s.nextUri == uri) {
      s.nextUri.clear();
      changed = true;
    }
    if (s.currentUri != uri) {
      s.currentUri = uri;
      changed = true;
    }
    if (changed) s.currentTrack += 1;
  };
}

PlayerStateEdit edit_playlist_follow(const std::string& uri, int32_t index) {
  return [uri, index](PlayerState& s) {
    s.currentUri = uri;
    s.nextUri.clear();
    s.currentTrack = index + 1;
  };
}

PlayerStateEdit edit_playlist_play(const std::string& uri, int32_t index, int32_t entry_count) {
  return [uri, index, entry_count](PlayerState& s) {
    s.currentUri = uri;
    s.nextUri.clear();
    s.nrTracks = entry_count;
    s.currentTrack = index + 1;
  };
}

PlayerStateEdit edit_playlist_queue_next(const std::string& uri) {
  return [uri](PlayerState& s) { s.nextUri = uri; };
}

PlayerStateEdit edit_playlist_clear_next() {
  return [](PlayerState& s) { s.nextUri.clear(); };
}
