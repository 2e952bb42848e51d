#pragma once
// The media server's SSDP responder: announces the MediaServer:1 root device on
// 239.255.255.250:1900, answers M-SEARCH at once by unicast (only for senders
// on one of this machine's networks, loopback included), announces again every
// 43200 s and says goodbye at stop.

#include <cstdint>
#include <string>

#include "common/ssdp.h"
#include "server/foundation/settings.h"

// The announcement of the media server for this UDN.
SsdpAnnouncement server_ssdp_announcement(const std::string& udn);

// Thread body; returns when the socket cannot be set up, or when the loop ends
// after ssdp_server_byebye.
void ssdp_server_thread(ServerSettings settings, std::string advertised_address, SsdpAnnouncement announcement);
// Says goodbye once (two byebye sets 100 ms apart, then 250 ms), from any
// thread, any number of times; nothing when the socket was never bound.
void ssdp_server_byebye();
// Whether the responder's socket is bound and serving (tests).
bool ssdp_server_serving();
