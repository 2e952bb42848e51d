#pragma once
// The OpenHome services of version 1 that the renderer offers beside its UPnP
// AV services when the openHome setting is on: Product, Playlist, Info, Time
// and Volume. This module holds what they share: names and types, the start,
// the action dispatch, the Product, Info, Time and Volume actions, the
// evented values of all five and their descriptions. The Playlist actions are
// in playlist.h, its file in playlist_file.h.
//
// Nothing here keeps per-request state: answers and event bodies are built
// from the engine status, the playlist record and fixed values.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/soap.h"

struct Config;
struct EngineStatus;

// Start of the OpenHome side (openHome on): keeps the room name and the
// image URI, loads "Playlist.xml" from the settings folder and starts the
// playlist saver. Called once, before the transport thread, GENA and the
// HTTP front start.
void openhome_init(const Config& settings, const std::string& lan_address);
// The same with the playlist file given (tests). The saver thread is started
// by the first call only.
void openhome_start(const Config& settings, const std::string& lan_address, const std::string& playlist_path);

// "Product", "Playlist", "Info", "Time", "Volume": the order of the routes,
// the description's service list and the SSDP types.
const std::vector<std::string>& openhome_service_names();
// "urn:av-openhome-org:service:" + name + ":1"; the name is not checked.
std::string openhome_service_type(const std::string& name);
// Exact, case-sensitive match with one of the five names.
bool openhome_is_service(const std::string& name);

// The action of a control URL: out-arguments, or SoapFault.
SoapArgs openhome_dispatch_action(const std::string& service, const Config& config, const std::string& action,
                                  const std::string& body);
// The evented state variables of a service; empty for any other name.
SoapArgs openhome_evented_values(const Config& config, const std::string& service);
// The service description; "" for any other name.
std::string openhome_scpd(const std::string& name);

SoapArgs openhome_product_action(const Config& config, const std::string& action, const SoapArgs& in);
SoapArgs openhome_info_action(const Config& config, const std::string& action);
SoapArgs openhome_volume_action(const Config& config, const std::string& action, const SoapArgs& in);

// Helpers shared with the Playlist service.
// The in-argument's value, "" when the request did not carry it.
std::string openhome_arg(const SoapArgs& in, const std::string& name);
// out-argument name <- value name of the value map ("" when it has none).
SoapArgs openhome_out_args(const SoapArgs& values,
                           std::initializer_list<std::pair<const char*, const char*>> pairs);
// "1", "true" or "yes" in any case.
bool openhome_bool_arg(const std::string& text);
// 1 "Buffering", 2 "Playing", 3 "Paused", anything else "Stopped".
std::string openhome_transport_state_text(uint32_t engine_state);
// Numbers of in-arguments, read as a 32-bit C library reads them: unsigned as
// strtoul (a minus sign negates modulo 2^32, too large saturates), signed as
// strtol (saturates at the 32-bit limits). No digits give 0.
uint32_t openhome_unsigned_arg(const std::string& text);
int32_t openhome_signed_arg(const std::string& text);

struct OpenHomeTrack {
  std::string uri;
  std::string metadata;
};
// The playlist's current entry while the playlist is the source; else the
// AVTransport URI with DIDL-Lite rebuilt from its stored metadata.
OpenHomeTrack openhome_current_track();

// The Time clock: control points show the position from Time's evented
// Seconds, which no engine event moves on. While the engine plays, a
// below-normal thread started by openhome_init looks at the status four times
// a second and posts an OpenHome change when the whole second has moved on
// (GENA drops the unchanged bodies of the other services).
// One look: true when a change is due; last_seconds keeps the second seen.
bool openhome_time_tick(const EngineStatus& status, uint32_t& last_seconds);

// The room name and the manufacturer image URI kept at start.
std::string openhome_room_name();
std::string openhome_image_uri();

// What the services call outside the engine host's requests (those go
// through engine_ports). Tests replace them.
struct OpenHomePorts {
  void (*set_volume)(int volume);  // clamped to 0..100 by the callee
  void (*set_mute)(bool on);
  std::string (*name_with_state)(const std::string& name);
  bool (*blocks_playback)();
  void (*post)(uint32_t bits);  // transport_post
};
const OpenHomePorts& openhome_ports();
// Null restores the real ones; the struct must outlive its use.
void openhome_ports_set(const OpenHomePorts* ports);
OpenHomePorts openhome_ports_real();
