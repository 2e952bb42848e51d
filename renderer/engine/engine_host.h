#pragma once
// The engine host: the renderer process's side of the audio engine child.
//
// It starts the child (this program with "--engine"), talks to it over the pipe
// protocol, keeps the current and next track so that a new child gets them
// again, restarts a child that ends unexpectedly (with back-off), and offers
// plain functions to the rest of the renderer. One host per process, at most one
// child at a time. Everything the child says unasked (events, its end) reaches
// the renderer through the event callback given to engine_host_start.
//
// None of these functions throws. While no child runs, or it does not answer
// within 5 s, they return their fixed "no answer" values at once.
//
// A child that does not answer a request within the reply time-out, or that has
// said nothing for 15 s while running (asked for its status when it has been
// quiet), is hung: it is killed, restarted and replayed like a child that ended,
// so that a request that timed out is never carried out later and no late
// reply is taken for another request's. Until the new child runs, the status
// shows the error.
//
// Locks, in nesting order: restart lock (start, stop, restart, restart worker),
// request lock (one request in flight), host lock (all host state). The status
// cache lock and the local-path cache lock are never held with the host lock;
// the event callback is called with no host lock held.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "renderer/engine/engine_protocol.h"

struct Config;

// A caller's step inside a stop or a settings restart.
using EngineHostAction = std::function<void()>;

// Takes the callback, the device key and the settings path from `config`,
// launches a child and, once it reports ready, sends it the stored tracks (no
// play). True when the child runs. No event is sent.
bool engine_host_start(const Config& config, EngineEventCallback callback, void* callback_data);
// The same with a callback that takes no data (transport_post).
bool engine_host_start(const Config& config, void (*callback)(uint32_t bits));

// Stops the child and returns once its process has ended. `action` runs once the
// child has closed the DAC (or at once when there is no child). The child gets
// the shutdown request, then the end of its request pipe; one that has not ended
// 10 s later is killed. The child is always reaped. While it waits, the service
// manager is shown progress each second (service_report_stopping).
void engine_host_stop(const EngineHostAction& action = {});

// A restart for changed settings: stops the child, deletes "OrvikRenderer.probe"
// beside the settings file when asked, runs `action`, reads the settings file
// again (its outputDevice, or "default", becomes the device key), resets the
// restart back-off, launches and replays; then drops the caches and sends the
// event value 1 (also after a failed launch). True when the new child runs.
bool engine_host_restart(bool delete_probe_file, const EngineHostAction& action = {});

EngineStartReport engine_host_start_report();
std::string engine_host_device_key();

// Stores the track as current (and empties the next one) and sends it as kind 1,
// with the local file address when the track is a media-server file of this PC.
// Without a running child the track is only stored; the next start sends it.
void engine_set_current(const std::string& uri, const std::string& content_type, uint32_t duration_ms);
// The same for the queued next track (kind 2); the current track stays.
void engine_set_next(const std::string& uri, const std::string& content_type, uint32_t duration_ms);

int engine_play();            // kind 3; -1 with no answer
int engine_pause();           // kind 4; -1 with no answer
int engine_stop();            // kind 5; 0 with no answer
int engine_next();            // kind 6; 1 moves the host's next track to current; 0 with no answer
int engine_seek_ms(uint32_t position_ms);  // kind 7 (may carry the seek word's flags); -2 with no answer
int engine_skip_to_next();    // kind 14; 0 with no answer
int engine_set_eq(bool on);   // kind 15; -2 with no answer
int engine_apply_settings_live();  // kind 16; -2 with no answer

// The engine status, served from the cache between changes (a playing track's
// position carried forward by the clock, never past its duration). Without an
// answer: stopped, error = the child died and no restart has succeeded yet,
// nextQueued = the host holds a next track. Volume and mute always come from the
// hardware volume (renderer_volume_get).
void engine_status(EngineStatus* status);
// A fresh status request's deviceCapsKnown; false with no answer.
bool engine_device_caps_known();

// The current URI as the control point sent it (a local file address is turned
// back into its URL): at most size - 1 bytes and a terminating NUL; nothing for
// a null buffer or size 0.
void engine_current_uri(char* buffer, size_t size);
std::string engine_current_uri();

// Hardware volume of the output device; these do not reach the child.
void output_set_volume(int volume);  // clamped to 0..100
void output_set_mute(bool on);

// The renderer's volume as RenderingControl keeps it, which the status reports
// and the calls above change. The renderer registers it at start; until then
// the status says 100 and not muted, and changes go nowhere.
struct EngineHostVolume {
  void (*get)(int* volume, bool* mute);
  void (*set_volume)(int volume);
  void (*set_mute)(bool on);
};
// The struct must outlive the host; null forgets it.
void engine_host_set_volume_port(const EngineHostVolume* port);

// ---------------------------------------------------------------------------
// Local play of media-server tracks: the engine reads a track of the media server
// on this PC straight from its file. The lookup (ask the server for the file of a
// track URL) is plugged in by its owner; the host keeps the answers (at most 500
// pairs; a full cache is emptied before the next pair is stored).

// Finds the "file:///" address of a track URL; empty to play the URL itself.
// It logs its own failures.
using LocalPathLookup = std::string (*)(const std::string& url);
void engine_host_set_local_lookup(LocalPathLookup lookup);
// The "file:///" address to play for a track URL, or empty.
std::string local_play_url(const std::string& url);
// The URL a "file:///" address stands for, else the text unchanged.
std::string local_play_source_url(const std::string& text);

// ---------------------------------------------------------------------------
// The host's own operations, open for diagnostics and tests.

// Sends one request and waits for its reply: true when a reply arrived; result
// and data (the bytes after the result) are optional.
bool engine_request(uint8_t kind, std::string_view payload, uint32_t* result, std::string* data);

// Cuts the child's log text into lines: appends `chunk` to `pending`, returns the
// complete lines (without "\n", one "\r" before it dropped) and leaves the rest
// in `pending`. A piece that grows past 65536 bytes without a line end is handed
// out as a line of its own.
std::vector<std::string> engine_log_split(std::string& pending, std::string_view chunk);

// What tests replace; every member left empty keeps the real behaviour.
struct EngineHostHooks {
  std::vector<std::string> child_command;   // empty: this program + "--engine"
  uint64_t (*monotonic_ms)() = nullptr;     // clock of the back-off and the status cache
  void (*restart_sleep)(uint32_t ms) = nullptr;     // the back-off wait
  void (*log_line)(const std::string& line) = nullptr;  // a relayed child log line (log_echo)
  uint32_t start_report_timeout_ms = 30000;
  uint32_t reply_timeout_ms = 5000;
  uint32_t kill_after_ms = 10000;  // how long a stop waits before it kills the child
  uint32_t silence_limit_ms = 15000;  // a running child that says nothing this long counts as hung
};
void engine_host_set_hooks(const EngineHostHooks& hooks);
