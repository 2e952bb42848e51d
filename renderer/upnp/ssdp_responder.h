#pragma once
// The renderer's SSDP: its SERVER value, log wording and goodbye on the shared
// responder (common/ssdp_responder). Quiet while playing: while the transport
// state is TRANSITIONING or PLAYING no search is answered, so discovery
// traffic does not compete with playback, and re-announcing waits until the
// last announcement is 600 s from expiring. A stop says goodbye once; the
// responder's thread says it once more as it ends.

#include <functional>
#include <vector>

#include "common/ssdp_responder.h"

struct Config;

inline constexpr const char* kRendererSsdpServer = "Windows/10.0 UPnP/1.0 Tavrin/0.8.1.2";

// The renderer's responder set-up: the advertised host is bindIp, else the
// LAN address as the responder starts; ready (may be empty) blocks until the
// HTTP port is bound.
SsdpResponderSetup renderer_ssdp_setup(const Config& settings, const std::vector<SsdpAnnouncement>& announcements,
                                       std::function<bool()> ready);

// Thread body; both arguments outlive it. Returns when start-up fails or the
// loop ends after ssdp_byebye. ready as above.
void ssdp_responder_thread(const Config& settings, const std::vector<SsdpAnnouncement>& announcements,
                           std::function<bool()> ready = {});
// The transport thread's word on whether audio plays.
void ssdp_set_playing(bool playing);
// Announces again (goodbye first when asked) while the responder serves and
// has not said goodbye; otherwise does nothing.
void ssdp_reannounce(bool byebye_first);
// Stops the responder and says goodbye once, when its socket is open.
void ssdp_byebye();
