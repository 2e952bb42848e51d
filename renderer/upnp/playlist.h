#pragma once
// The OpenHome playlist: the one process-wide list of tracks a control point
// keeps on the renderer, the Playlist service's actions, the choice of the
// next track and the three ways a playlist track reaches the audio engine
// (start it, skip into the already queued one, queue the following one as the
// engine's gapless next).
//
// Lock order: playlist mutex, then the PlayerState store mutex, then the
// saver mutex, then the transport mutex, then the engine host's request lock.
// None of those holders ever takes the playlist mutex.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/soap.h"

struct Config;

struct PlaylistEntry {
  uint32_t id = 0;       // never 0
  std::string uri;       // exactly as the control point sent it; never empty
  std::string metadata;  // DIDL-Lite text as sent (unescaped once); may be empty
};

struct OpenHomePlaylist {
  std::vector<PlaylistEntry> entries;  // play order; at most kPlaylistTracksMax
  uint32_t nextId = 1;        // id of the next insert; kept in the file
  uint32_t idArrayToken = 1;  // change counter of the id list; not kept
  uint32_t currentId = 0;     // 0: no current entry
  uint32_t queuedNextId = 0;  // the entry handed to the engine as its gapless next
  uint32_t pendingSkipId = 0; // the engine was told to skip to it; not yet seen on it
  uint32_t trackCount = 0;    // tracks started or followed since start (Info/Time TrackCount)
  bool repeat = false;
  bool shuffle = false;
  bool isSource = false;         // the playlist started what plays
  bool autoplayStopped = false;  // do not start the next track when the engine stops
};

constexpr size_t kPlaylistTracksMax = 1000;

// The playlist mutex (plain, not recursive) and the record it guards.
std::mutex& playlist_mutex();
OpenHomePlaylist& playlist_record();

// The Playlist service's action handler: out-arguments, or SoapFault.
SoapArgs playlist_action(const Config& config, const std::string& action, const SoapArgs& in);

// The functions below expect the caller to hold the playlist mutex.

// Position (from 0) of the entry with that id, or -1.
int playlist_index_of(uint32_t id);
// The id to play after id (0 for none): the following entry, the first one
// after the last with repeat, a random other one with shuffle; 0 for none.
uint32_t playlist_choose_next(uint32_t id);
// Starts that entry in the engine and makes it current; nothing when the id
// is not in the list. False, with nothing changed, for an entry whose source
// the renderer does not play (track_source_refusal).
bool playlist_play_id(uint32_t id);
// True when id was queued in the engine and the engine has been told to move
// on into it; false when nothing was done.
bool playlist_skip_to_queued(uint32_t id);
// Makes the engine's gapless next track agree with the next-track choice.
void playlist_queue_next();
// The ids as 4 big-endian bytes each, in base64; "" for an empty list.
std::string playlist_id_array();

// Takes the playlist mutex itself.
// AVTransport's Stop: the playlist no longer starts its next track by itself.
void playlist_stop_autoplay();
// AVTransport's SetAVTransportURI: the playlist stops being the source.
void playlist_release_source();

// Back to the values of a fresh start (the generator keeps its state).
// Takes the playlist mutex.
void playlist_reset();
// Seeds the shuffle generator again (tests want a known order). Takes the
// playlist mutex.
void playlist_shuffle_seed(uint32_t seed);
