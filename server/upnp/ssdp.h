#pragma once
// The media server's SSDP: its MediaServer:1 announcement, SERVER value, log
// wording and goodbye on the shared responder (common/ssdp_responder). It
// answers every search at once (only for senders on one of this machine's
// networks, loopback included), announces again every 43200 s and says
// goodbye at stop with two byebye sets 100 ms apart and a line saying how
// many went out.

#include <functional>
#include <string>

#include "common/ssdp_responder.h"
#include "server/foundation/settings.h"

// The announcement of the media server for this UDN.
SsdpAnnouncement server_ssdp_announcement(const std::string& udn);

// The server's responder set-up; ready (may be empty) blocks until the HTTP
// port is bound.
SsdpResponderSetup server_ssdp_setup(const ServerSettings& settings, const std::string& advertised_address,
                                     SsdpAnnouncement announcement, std::function<bool()> ready);

// Thread body; returns when the socket cannot be set up, when stopped before
// it serves, or when the loop ends after ssdp_server_byebye.
void ssdp_server_thread(ServerSettings settings, std::string advertised_address, SsdpAnnouncement announcement,
                        std::function<bool()> ready = {});
// Says goodbye once (two byebye sets 100 ms apart, then 250 ms), from any
// thread, any number of times; nothing when the socket was never bound.
void ssdp_server_byebye();
// Whether the responder's socket is bound and serving (tests).
bool ssdp_server_serving();
