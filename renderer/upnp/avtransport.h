#pragma once
// The AVTransport:1 service. It keeps no transport state machine of its own:
// the audio engine is the one source of the transport state. Each action
// becomes engine requests, records URIs and counters in the PlayerState store,
// keeps each URI's metadata and posts what it changed to the transport thread.
//
// Two restarts avoid a second download: a URI that names the track already
// playing restarts from the audio the engine still holds, and the queued next
// URI lets the engine skip into the next track it has already decoded. Play
// answers at once; Seek answers once the engine has left TRANSITIONING
// (bounded wait).

#include <cstdint>
#include <string>

#include "common/soap.h"

struct Config;

// The action table: refuses an unknown action with SoapFault 401
// "Invalid Action"; the handlers' own faults pass through.
SoapArgs avt_dispatch_action(const Config& cfg, const std::string& action, const std::string& body);

// Brings the PlayerState up to date after the engine moved to a new current
// track (its queued next one).
void avt_now_playing_next();

// Waits while the engine is TRANSITIONING, polling every 20 ms, at most
// streamingBufferSec + 17 s; never fails.
void avt_wait_audio_started(const Config& cfg, const std::string& action);

// The URI up to its first "?".
std::string uri_strip_query(const std::string& uri);
// The URI as the log shows it: without query and fragment, where streaming
// services put their tokens.
std::string uri_for_log(const std::string& uri);
// Why a track URI from a control point is refused, or empty when it can be
// played. A control character (raw or percent-escaped) would reach the
// engine's HTTP request line; a URI longer than the engine keeps would be
// fetched cut short.
std::string uri_refusal(const std::string& uri);
// Why a track URI names a source the renderer does not play for a control
// point, or empty: a local file that is no file of the media server's music
// folders (missing or not), or a host written as this PC's loopback or
// unspecified address other than the media server's own track URL. Names that
// only resolve there are refused by the engine when it connects. The text is
// for the log and holds no path; the action answers kResourceNotFound.
std::string track_source_refusal(const std::string& uri);
inline constexpr const char* kResourceNotFound = "Resource not found";
inline constexpr int kResourceNotFoundCode = 716;

// Target of a Seek in ms, before clamping (REL_TIME/ABS_TIME "h:mm:ss[.f]",
// TRACK_NR "1"). Throws SoapFault 711 or 710 as the action answers them.
uint64_t avt_seek_target_ms(const std::string& unit, const std::string& target);

// Handlers (out-arguments, settings, in-arguments).
void avt_set_uri(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_set_next_uri(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_play(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_pause(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_stop(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_seek(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_next(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_previous(SoapArgs& out, const Config& cfg, const SoapArgs& in);
