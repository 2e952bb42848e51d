#include "server/upnp/content_directory.h"
#include "server/upnp/dlna_profile.h"

namespace server {

SoapPairs cm_get_protocol_info() { return {{"Source", cm_source_protocol_info()}, {"Sink", ""}}; }

SoapPairs cm_get_current_connection_ids() { return {{"ConnectionIDs", "0"}}; }

SoapPairs cm_get_current_connection_info(const SoapArgMap& args) {
  auto it = args.find("ConnectionID");
  // The server has one connection, "0", which never changes.
  if (it != args.end() && it->second != "0") throw SoapFault("Invalid connection reference", 706);
  return {{"RcsID", "-1"},          {"AVTransportID", "-1"}, {"ProtocolInfo", ""},
          {"PeerConnectionManager", ""}, {"PeerConnectionID", "-1"}, {"Direction", "Output"},
          {"Status", "OK"}};
}

SoapPairs connmgr_dispatch_action(const std::string& action, const SoapArgMap& args) {
  if (action == "GetProtocolInfo") return cm_get_protocol_info();
  if (action == "GetCurrentConnectionIDs") return cm_get_current_connection_ids();
  if (action == "GetCurrentConnectionInfo") return cm_get_current_connection_info(args);
  throw SoapFault("Invalid Action", 401);
}

ActionOutcome connmgr_call(const std::string& action, const SoapArgMap& args) {
  ActionOutcome out;
  try {
    out.pairs = connmgr_dispatch_action(action, args);
  } catch (const SoapFault& fault) {
    out.fault_code = fault.code;
    out.fault_text = fault.what();
  }
  return out;
}

}  // namespace server
