// Start-up placeholder of the OpenHome services on the HTTP front: without
// them an OpenHome description is empty and every OpenHome action is refused.

#include <string>

#include "renderer/upnp/http_front.h"

std::string openhome_scpd(const std::string&) { return {}; }

SoapArgs openhome_dispatch_action(const std::string&, const Config&, const std::string&, const std::string&) {
  throw SoapFault("Invalid Action", 401);
}
