#pragma once
// The playback core of the engine child: the current and the queued next track,
// the engine state and error, the pending event bits and the event callback.
// Every request of the child's request loop is one of these operations; each
// returns quickly: it changes the track slots and flags under the engine lock
// and wakes the engine control thread, which does the slow work (connecting,
// choosing and starting the decoder, watching the output).
//
// Results follow the engine's convention: 0 done, 1 done but heard only from
// the next track (or "yes"), negative codes for refusals.

#include <cstdint>
#include <cstddef>

#include "renderer/engine/engine_protocol.h"

// 0 started; -1 the control thread could not be started; -2 Buffer1 or the
// output back end could not be started.
int engine_local_init(const EngineSettings& settings, EngineEventCallback callback, void* context);
// The current track (kind 1); an empty URI unloads it.
void engine_local_set_uri(const char* uri, const char* content_type, uint32_t duration_ms);
// The queued next track for a gapless change (kind 2); an empty URI empties the queue.
void engine_local_set_next_uri(const char* uri, const char* content_type, uint32_t duration_ms);
// 0, or -1 when nothing is loaded or the device's capabilities are not known.
int engine_local_play();
// 0 (also when already paused), -1 when stopped.
int engine_local_pause();
int engine_local_stop();
// 1 when a queued next track became current, else 0.
int engine_local_play_next();
// Seek word: ms in bits 0-29, bit 30 decode again, bit 31 only inside the buffer.
// 0 done, -1 not possible, -2 nothing loaded or stopped, -3 beyond the end,
// -4 not inside the buffer.
int engine_local_seek(uint32_t value);
void engine_local_set_volume(int volume);
void engine_local_set_mute(bool mute);
void engine_local_get_status(EngineStatus* status);
// The current slot's URI cut to size - 1, or empty.
void engine_local_get_uri(char* buffer, size_t size);
// Stops the control thread (15 s at most) and the output back end.
void engine_local_shutdown();
// After the shutdown: ends the decoder and the stream reader, frees the rings.
void engine_local_release_memory();
// 1 when playback jumped to the queued next track already in the output buffer.
int engine_local_skip_to_next();
// 0 done, 1 applies from the next track, -1 switching on without a configured EQ.
int engine_local_set_eq(bool on);
// 0 applied, 1 applies from the next track.
int engine_local_apply_live(const EngineSettings& settings);
// Prints the output device listing.
void engine_local_list_devices(bool full);

// Wakes the control thread (stream reader, decode thread, back ends, sink,
// hot-plug watcher).
void engine_wake();
