// Start-up placeholder of the setup page's hook on the HTTP front: no setup
// routes are registered yet; the page's URL is already the real one.

#include <string>

#include "common/net.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/http_front.h"

void setup_routes_register(httplib::Server&, const Config&, const std::string&) {}

std::string setup_page_url(const Config& running, const std::string& page_host) {
  return "http://" + host_name_or(page_host) + ":" + std::to_string(running.httpPort) + "/renderer/setup";
}
