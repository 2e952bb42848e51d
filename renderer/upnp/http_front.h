#pragma once
// The renderer's HTTP server on httpPort: the device and service descriptions,
// the icons under "/renderer/images/", the SOAP control URLs and, through
// setup_routes_register, the setup page. It is a bounded server (common/
// http_server.h): connections wait for their request head on one thread, and
// only whole requests run on the low-priority task queue. GENA has its own
// listener on the event port.

#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

#include "common/http_server.h"
#include "common/soap.h"
#include "renderer/upnp/descriptions.h"

struct Config;

// Largest request body the server reads: room for the setup page's largest
// form (a 256 KiB EQ filter text, URL-encoded) and for every SOAP request.
constexpr size_t kHttpPayloadMax = 1024 * 1024;
// Largest URL-encoded form body the server parses into parameters (413 above
// it). Debian's cpp-httplib has it compiled in and offers no setter: a route
// that takes a larger form reads its body itself (a content-reader route).
constexpr size_t kHttpFormMax = 8192;

// Body of the HTTP front thread: serves until the server stops listening; a
// port another program holds is said on the console and in the log, and tried
// again until it is free or http_front_stop is called. Works on its own copies
// of both arguments. on_bound, when set, hears once whether the port was
// bound, before any request is served.
void http_front_thread(const Config& settings, const std::string& lan_address,
                       const std::function<void(bool bound)>& on_bound = {});
// Ends the running front thread's wait or serving (tests); the next
// http_front_thread serves again.
void http_front_stop();

// The server settings of the front: low-priority task queue, explicit
// keep-alive, time-out and size limits, a deadline for each request head, and
// SO_REUSEADDR without SO_REUSEPORT, so that a port another program holds is
// detected, and connections from outside the local subnets refused at accept.
void http_front_configure(httpserver::BoundedServer& server);

// Who may connect: the local subnets only (common/local_peers.h); a refused
// address is logged once a minute at most.
bool http_front_peer_allowed(const std::string& address);

// Registers every route in order. config must outlive the server; the
// address is copied.
void http_front_register_routes(httplib::Server& server, const Config& config, const std::string& address);

// AVTransport, RenderingControl, ConnectionManager, then (openHome on) the
// OpenHome services in the order of openhome_service_names.
std::vector<DescribedService> renderer_services(const Config& config);

// The device description as answered on "/renderer/description.xml".
std::string renderer_description(const Config& config, const std::string& address,
                                 const std::string& local_address);

// MIME type by the lower-cased text after the file name's last ".".
std::string image_mime_type(const std::string& file_name);

// The setup page's routes on this server (those its registrar adds, set at
// start), and its own URL.
using SetupRoutesRegistrar = void (*)(httplib::Server& server, const Config& running, const std::string& page_host);
void http_front_set_setup_routes(SetupRoutesRegistrar registrar);
void setup_routes_register(httplib::Server& server, const Config& running, const std::string& page_host);
std::string setup_page_url(const Config& running, const std::string& page_host);

// Provided by the AVTransport, RenderingControl and OpenHome services.
SoapArgs avt_dispatch_action(const Config& config, const std::string& action, const std::string& body);
SoapArgs rcs_dispatch_action(const Config& config, const std::string& action, const std::string& body);
SoapArgs openhome_dispatch_action(const std::string& service, const Config& config, const std::string& action,
                                  const std::string& body);
std::string openhome_scpd(const std::string& name);
