#pragma once
// The renderer's ConnectionManager:1: the formats it takes and its one fixed
// connection (number 0, always present). It keeps no state.

#include <string>

#include "common/soap.h"

struct Config;

// The action table of "/renderer/ConnectionManager"; an action it does not
// have throws SoapFault 401 "Invalid Action". No action reads the body.
SoapArgs connmgr_dispatch_action(const Config& config, const std::string& action, const std::string& body);

// The Sink protocolInfo list: the short form when compatibleProtocolInfo is
// on, else everything the audio engine decodes. Also used by OpenHome Playlist.
std::string connmgr_sink_protocol_info(const Config& config);
