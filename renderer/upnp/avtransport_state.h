#pragma once
// What AVTransport reports: the state names, the six reporting actions and the
// values evented in its LastChange. Everything is computed afresh on each call
// from the engine status, the PlayerState record and the stored metadata;
// nothing is cached here (the SOAP dispatch memoises the polled answers).

#include <cstdint>
#include <string>

#include "common/soap.h"

struct Config;

// 1 TRANSITIONING, 2 PLAYING, 3 PAUSED_PLAYBACK, anything else STOPPED.
std::string avt_state_name(uint32_t engine_state);

// Reporting handlers (out-arguments, settings, in-arguments); none reads an
// in-argument or refuses.
void avt_get_transport_info(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_get_position_info(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_get_media_info(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_get_device_capabilities(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_get_transport_settings(SoapArgs& out, const Config& cfg, const SoapArgs& in);
void avt_get_current_transport_actions(SoapArgs& out, const Config& cfg, const SoapArgs& in);

// The ten evented values of the AVTransport LastChange, by name.
SoapArgs avt_last_change_values();
