// The setup page's hook on the HTTP front: the page registers its routes at
// start, before the front listens; without it no setup route exists.

#include <atomic>
#include <string>

#include "common/net.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/http_front.h"

namespace {
std::atomic<SetupRoutesRegistrar> setup_registrar{nullptr};
}

void http_front_set_setup_routes(SetupRoutesRegistrar registrar) { setup_registrar.store(registrar); }

void setup_routes_register(httplib::Server& server, const Config& running, const std::string& page_host) {
  if (SetupRoutesRegistrar registrar = setup_registrar.load()) registrar(server, running, page_host);
}

std::string setup_page_url(const Config& running, const std::string& page_host) {
  return "http://" + host_name_or(page_host) + ":" + std::to_string(running.httpPort) + "/renderer/setup";
}
