/*
 * Answers the renderer's ConnectionManager actions from a table that maps each action name to a
 * handler. Dispatch looks the name up, throws the SOAP fault if it is absent, and otherwise runs
 * the handler with the configuration. Only GetProtocolInfo reads that configuration, through the
 * sink list function that is also exported.
 */
#include "renderer/upnp/connection_manager.h"

#include <functional>
#include <map>

#include "renderer/foundation/config.h"

namespace {

// For control points that stumble over long lists.
constexpr const char* kShortSink =
    "http-get:*:audio/flac:*,http-get:*:audio/x-flac:*,http-get:*:audio/wav:*,http-get:*:audio/mpeg:*";

// Adjacent literals join into one string, so each piece but the last must end with its comma;
// without it two entries would fuse into one.
constexpr const char* kFullSink =
    "http-get:*:audio/flac:*,http-get:*:audio/x-flac:*,http-get:*:audio/wav:*,http-get:*:audio/x-wav:*,"
    "http-get:*:audio/mpeg:*,http-get:*:audio/x-aiff:*,http-get:*:audio/aiff:*,http-get:*:audio/L16:*,"
    "http-get:*:audio/L24:*,http-get:*:audio/mp4:*,http-get:*:audio/x-m4a:*,http-get:*:audio/aac:*,"
    "http-get:*:audio/ogg:*,http-get:*:audio/x-ogg:*,http-get:*:audio/dsf:*,http-get:*:audio/x-dsf:*,"
    "http-get:*:audio/dff:*,http-get:*:audio/x-dff:*,http-get:*:audio/x-dsd:*";

using Handler = std::function<SoapArgs(const Config&)>;

const std::map<std::string, Handler>& actions() {
  // Built on the first call and shared afterwards, so the iterator and end() in the dispatcher
  // belong to the same map.
  static const std::map<std::string, Handler> table = {
      {"GetProtocolInfo",
       [](const Config& c) { return soap_args({{"Source", ""}, {"Sink", connmgr_sink_protocol_info(c)}}); }},
      {"GetCurrentConnectionIDs", [](const Config&) { return soap_args({{"ConnectionIDs", "0"}}); }},
      // The same answer for any ConnectionID: there is only connection 0.
      {"GetCurrentConnectionInfo",
       [](const Config&) {
         return soap_args({{"RcsID", "-1"},
                           {"AVTransportID", "0"},
                           {"ProtocolInfo", ""},
                           {"PeerConnectionManager", ""},
                           {"PeerConnectionID", "-1"},
                           {"Direction", "Input"},
                           {"Status", "OK"}});
       }},
  };
  return table;
}

}  // namespace

std::string connmgr_sink_protocol_info(const Config& config) {
  return config.compatibleProtocolInfo ? kShortSink : kFullSink;
}

SoapArgs connmgr_dispatch_action(const Config& config, const std::string& action, const std::string&) {
  // The match is exact: "getprotocolinfo" or an empty name ends in the fault.
  auto it = actions().find(action);
  if (it == actions().end()) throw SoapFault("Invalid Action", 401);
  return it->second(config);
}
