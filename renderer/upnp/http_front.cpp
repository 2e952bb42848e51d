/*
 * Runs the renderer's HTTP server: it answers GET requests for the descriptions and images and
 * hands SOAP posts to soap_handle_action with the action table of the service. http_front_thread
 * copies the settings, configures the server, registers the routes, waits for the port and then
 * blocks while serving. http_front_stop ends it from another thread, through a server pointer and
 * a stop flag that share one mutex. Configuration comes before binding, because the socket options
 * take effect when the socket is made.
 */
#include "renderer/upnp/http_front.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <utility>

#include "common/local_peers.h"
#include "common/log.h"
#include "common/low_priority_queue.h"
#include "common/port_wait.h"
#include "platform/tcp_socket.h"
#include "renderer/foundation/config.h"
#include "renderer/output/dac_watch.h"
#include "renderer/upnp/connection_manager.h"
#include "renderer/upnp/soap_dispatch.h"
#include "renderer/upnp/upnp_device.h"

namespace {

constexpr const char* kXmlContentType = "text/xml; charset=\"utf-8\"";
constexpr const char* kModelName = "Orvik Sorvane Network Renderer";

// Keys are in lower case, as image_mime_type looks them up. A new extension is served only once
// the patterns in answer_image and in the image route list it too.
const std::map<std::string, std::string> kImageTypes = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"svg", "image/svg+xml"},
};

void answer_xml(httplib::Response& res, const std::string& document) {
  res.status = 200;
  res.set_content(document, kXmlContentType);
}

void answer_image(const Config& config, const httplib::Request& req, httplib::Response& res) {
  // Compiled once, on first use. The captured name can hold no slash, so files in subfolders of
  // imagesDir are not reachable: /renderer/images/logo.png gives logo.png.
  static const std::regex name_pattern(R"(/renderer/images/([\w.\-]+\.(?:png|jpg|jpeg|svg))$)");
  std::smatch m;
  // The name pattern allows dots in a row, so "a..png" matches it and is turned away only by the
  // second test.
  if (!std::regex_search(req.path, m, name_pattern) || req.path.find("..") != std::string::npos) {
    res.status = 404;
    return;
  }
  const std::string name = m[1].str();
  const std::string path = config.imagesDir + "/" + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (log_enabled()) log_write(LOG_WARN, "http-server", "image not found: " + path);
    res.status = 404;
    return;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  res.status = 200;
  res.set_content(bytes, image_mime_type(name));
}

// Fits the four-argument OpenHome dispatcher to the three-argument table type. The service name is
// captured by value because the returned function outlives this call.
SoapActionTable openhome_table(const std::string& service) {
  return [service](const Config& c, const std::string& action, const std::string& body) {
    return openhome_dispatch_action(service, c, action, body);
  };
}

std::mutex g_front_mutex;  // guards g_front and g_front_stop
// Not owned: it points at the local server of http_front_thread and is null outside that server's
// run.
httpserver::BoundedServer* g_front = nullptr;
// Keeps a stop request that arrives before g_front is set, or during the wait for the port.
bool g_front_stop = false;

}  // namespace

// The text after the last dot decides, in any case: "Logo.PNG" gives image/png. No dot or an
// unknown extension gives application/octet-stream.
std::string image_mime_type(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : file_name.substr(dot + 1);
  // std::tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kImageTypes.find(ext);
  return it == kImageTypes.end() ? "application/octet-stream" : it->second;
}

// The paths listed here must agree with the POST routes in http_front_register_routes, and both
// depend on config.openHome.
std::vector<DescribedService> renderer_services(const Config& config) {
  std::vector<DescribedService> list = {
      {"AVTransport", "/renderer/AVTransport", "", ""},
      {"RenderingControl", "/renderer/RenderingControl", "", ""},
      {"ConnectionManager", "/renderer/ConnectionManager", "", ""},
  };
  if (config.openHome) {
    for (const std::string& name : openhome_service_names())
      list.push_back({name, "/renderer/" + name, openhome_service_type(name), "urn:av-openhome-org:serviceId:" + name});
  }
  return list;
}

// Built anew for each request, so the name carries the DAC state of that moment.
std::string renderer_description(const Config& config, const std::string& address,
                                 const std::string& local_address) {
  return description_xml(config, address, config.udn, dac_name_with_state(config.friendlyName), "MediaRenderer",
                         kModelName, kModelName, renderer_services(config), local_address);
}

// Passed to the server as its peer check. warn_due is asked only about refused addresses and
// decides whether this refusal is logged.
bool http_front_peer_allowed(const std::string& address) {
  netpolicy::LocalPeerFilter& filter = netpolicy::local_peer_filter();
  if (filter.allowed(address)) return true;
  if (filter.warn_due(address) && log_enabled())
    log_write(LOG_WARN, "http-server",
              "connection from " + address + " refused: the HTTP port serves the local networks of this PC only");
  return false;
}

void http_front_configure(httpserver::BoundedServer& server) {
  server.new_task_queue = [] { return new httpserver::LowPriorityQueue(); };
  httpserver::ServerLimits limits;
  limits.peer_allowed = http_front_peer_allowed;
  server.set_limits(limits);
  // A connection carries at most five requests and may idle for five seconds between them, so a
  // silent client does not hold a worker for long.
  server.set_keep_alive_max_count(5);
  server.set_keep_alive_timeout(5);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_payload_max_length(kHttpPayloadMax);
  // Answers go out as head and body in two writes: without TCP_NODELAY every
  // SOAP answer waits for the peer's delayed ACK (about 40 ms).
  server.set_tcp_nodelay(true);
  // A port another program, or a second copy, listens on stays taken.
  server.set_socket_options([](socket_t sock) { platform::tcp_listener_options_set(sock); });
}

// The handlers keep a pointer to config, which must therefore outlive the server; address is
// copied into its handler.
void http_front_register_routes(httplib::Server& server, const Config& config, const std::string& address) {
  const Config* cfg = &config;
  server.Get("/renderer/description.xml", [cfg, address](const httplib::Request& req, httplib::Response& res) {
    answer_xml(res, renderer_description(*cfg, address, req.local_addr));
  });
  server.Get("/renderer/AVTransport.xml",
             [](const httplib::Request&, httplib::Response& res) { answer_xml(res, avt_scpd()); });
  server.Get("/renderer/RenderingControl.xml",
             [](const httplib::Request&, httplib::Response& res) { answer_xml(res, rcs_scpd()); });
  server.Get("/renderer/ConnectionManager.xml",
             [](const httplib::Request&, httplib::Response& res) { answer_xml(res, connmgr_scpd()); });
  server.Get(R"(/renderer/images/[\w.\-]+\.(png|jpg|jpeg|svg))",
             [cfg](const httplib::Request& req, httplib::Response& res) { answer_image(*cfg, req, res); });

  setup_routes_register(server, config, address);

  // Decided once, at registration: with openHome off these paths have no handler at all. Each
  // lambda copies the name, as it runs long after the loop.
  if (config.openHome) {
    for (const std::string& name : openhome_service_names()) {
      server.Get("/renderer/" + name + ".xml",
                 [name](const httplib::Request&, httplib::Response& res) { answer_xml(res, openhome_scpd(name)); });
      server.Post("/renderer/" + name, [cfg, name](const httplib::Request& req, httplib::Response& res) {
        soap_handle_action(req, res, *cfg, name, openhome_table(name));
      });
    }
  }

  server.Post("/renderer/AVTransport", [cfg](const httplib::Request& req, httplib::Response& res) {
    soap_handle_action(req, res, *cfg, "AVTransport", avt_dispatch_action);
  });
  server.Post("/renderer/RenderingControl", [cfg](const httplib::Request& req, httplib::Response& res) {
    soap_handle_action(req, res, *cfg, "RenderingControl", rcs_dispatch_action);
  });
  server.Post("/renderer/ConnectionManager", [cfg](const httplib::Request& req, httplib::Response& res) {
    soap_handle_action(req, res, *cfg, "ConnectionManager", connmgr_dispatch_action);
  });
}

// Blocks until the server stops. on_bound may be empty; otherwise it is called once, with false if
// the wait ended without the port.
void http_front_thread(const Config& settings, const std::string& lan_address,
                       const std::function<void(bool bound)>& on_bound) {
  httpserver::lower_thread_priority_once();
  // The routes point at these copies, which live as long as the server.
  const Config config = settings;
  // Both copies are declared before the server and so are destroyed after it.
  const std::string address = lan_address;

  httpserver::BoundedServer server;
  http_front_configure(server);
  http_front_register_routes(server, config, address);

  if (log_enabled()) log_write(LOG_INFO, "http-server", "setup page: " + setup_page_url(config, address));
  // All interfaces, whatever bindIp says. A port another program holds is
  // tried again until it is free; until then nothing is announced.
  portwait::Wait wait;
  wait.port_text = "HTTP port " + std::to_string(config.httpPort);
  wait.hint = "change httpPort in " + config.settingsPath;
  wait.log_channel = "http-server";
  // bind_once runs again for each try, and this flag limits the error to the first failure.
  bool said = false;
  wait.bind_once = [&server, &config, &said] {
    if (server.bind_to_port("0.0.0.0", config.httpPort)) return true;
    if (!std::exchange(said, true) && log_enabled())
      log_write(LOG_ERROR, "http-server",
                "failed to bind HTTP server to port " + std::to_string(config.httpPort) +
                    " (in use by another program? change httpPort in the ini file)");
    return false;
  };
  wait.stopping = [] {
    std::lock_guard<std::mutex> lock(g_front_mutex);
    return g_front_stop;
  };
  {
    // Published before the wait, so that a stop finds the server. The lock ends with this block,
    // because wait.stopping takes the same mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(g_front_mutex);
    g_front = &server;
  }
  const bool bound = portwait::bind_when_free(wait);
  // What was bound, not the address the device is announced at.
  if (bound && log_enabled())
    log_write(LOG_INFO, "http-server",
              "HTTP/SOAP server listening on 0.0.0.0:" + std::to_string(config.httpPort) +
                  " (every address; announced as " + address + ")");
  // Must come before listening, which does not return while the server runs.
  if (on_bound) on_bound(bound);
  // Asked again because a stop may have come during the wait or inside on_bound; listening is then
  // not started.
  const bool stopped_early = wait.stopping();
  if (bound && !stopped_early && !server.listen_after_bind() && log_enabled())
    log_write(LOG_ERROR, "http-server", "the HTTP server on port " + std::to_string(config.httpPort) + " stopped");
  // The pointer is cleared before the local server is destroyed, so http_front_stop cannot reach a
  // dead object. Resetting the flag lets a later run start afresh.
  std::lock_guard<std::mutex> lock(g_front_mutex);
  g_front = nullptr;
  g_front_stop = false;
}

// The lock is held during stop(), which keeps http_front_thread from destroying the server in the
// middle of the call. With no server yet, the flag alone carries the request.
void http_front_stop() {
  std::lock_guard<std::mutex> lock(g_front_mutex);
  g_front_stop = true;
  if (g_front) g_front->stop();
}
