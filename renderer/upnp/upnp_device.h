#pragma once
// What the rest of the renderer calls in its UPnP device: OpenHome start-up, the
// transport thread, GENA, the SSDP responder, the HTTP front and the volume.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/ssdp.h"  // SsdpAnnouncement
// ssdp_responder_thread, ssdp_byebye, ssdp_reannounce and ssdp_set_playing (true
// while the transport state is TRANSITIONING or PLAYING, set by the transport
// thread on every pass).
#include "renderer/upnp/ssdp_responder.h"

struct Config;


void openhome_init(const Config& settings, const std::string& lan_address);
const std::vector<std::string>& openhome_service_names();
std::string openhome_service_type(const std::string& name);
// What AVTransport, the transport thread and GENA ask of the OpenHome side.
bool openhome_is_service(const std::string& name);
std::map<std::string, std::string> openhome_evented_values(const Config& settings, const std::string& name);
void playlist_on_engine_events(uint32_t flags);
void playlist_release_source();
void playlist_stop_autoplay();

void transport_start(const Config& settings);
// Engine event callback: ORs the bits into the pending word and wakes the thread.
void transport_post(uint32_t event_bits);
void transport_stop(int grace_ms);

void gena_start(const Config& settings);
void gena_save_subscriptions();
bool gena_has_openhome_subscriber();

void gena_listener_thread(const Config& settings);

void renderer_volume_get(int* volume, bool* mute);
void renderer_volume_set(int volume);
void renderer_mute_set(bool mute);
