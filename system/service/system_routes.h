#pragma once
// The System tab's HTTP routes: the page, the agreement, the other programs'
// settings, power, the log; the tuning and information routes come from
// tuning_routes.h and are registered through the same guards.

#include <functional>
#include <string>

#include <httplib.h>

namespace systemsvc {

// Checks the routes that change state share. Each answers the refusal itself
// (403 {"ok":false,"message":"forbidden"}) and returns false when it refuses.
struct SystemRouteGuards {
  // "X-Setup: 1" and a Host header that names this machine.
  std::function<bool(const httplib::Request&, httplib::Response&)> setup_post;
  // The client is on a local subnet (loopback, IPv6 link-local, or inside the
  // IPv4 network of an up adapter). Routes that reach the whole machine
  // (power, OS tuning, the media server switch) apply it after setup_post.
  std::function<bool(const httplib::Request&, httplib::Response&)> local_client;
};

// The guards over the machine's own network (netpolicy).
SystemRouteGuards system_route_guards();

// {"ok":..,"message":..} with the message quoted by json_quote.
std::string reply_ok_message(bool ok, const std::string& message);
// Status, "Cache-Control: no-store", "application/json; charset=utf-8".
void send_json(httplib::Response& res, const std::string& body, int status = 200);

// The port the System tab is served on (for "/api/tabs").
void system_routes_set_port(int port);

// Registers every route of the System tab, in order.
void system_routes_register(httplib::Server& server, const SystemRouteGuards& guards);

}  // namespace systemsvc
