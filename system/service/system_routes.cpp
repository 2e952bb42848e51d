/*
 * Connects the System tab's URLs to the code that answers them. system_routes_register attaches
 * the GET handlers directly and its own POSTs through post(), which runs the guards built by
 * system_route_guards before the handler. The handlers leave the work to the agreement, settings
 * and power helpers and turn the outcome into a status and a short JSON reply with send_json. The
 * one piece of state is the port, stored by system_routes_set_port and reported by /api/tabs.
 */
#include "system/service/system_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "common/local_peers.h"
#include "platform/power.h"
#include "system/service/eula.h"
#include "system/service/other_programs.h"
#include "system/service/system_log.h"
#include "system/service/system_power.h"
#include "system/service/system_util.h"
#include "system/service/tuning_routes.h"
#include "system/service/updates_routes.h"

// Built from system/web/.
const std::string& system_page_html();
const std::string& system_icon_png();

namespace systemsvc {

namespace {

constexpr size_t kEulaRtfMax = 4194304;
constexpr size_t kLogViewMax = 65536;

std::atomic<int> g_port{80};

// A plain HTML form cannot send a custom header, and a browser script from another origin must
// first pass a CORS preflight to do so.
bool is_setup_request(const httplib::Request& req) { return req.get_header_value("X-Setup") == "1"; }

void forbid(httplib::Response& res) { send_json(res, reply_ok_message(false, "forbidden"), 403); }

void send_page(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(system_page_html(), "text/html; charset=utf-8");
}

// The address the request came in on, as a URL host.
std::string own_address(const httplib::Request& req) {
  std::string a = req.local_addr;
  if (a.rfind("::ffff:", 0) == 0 && a.find('.') != std::string::npos) a = a.substr(7);
  if (a.find(':') != std::string::npos) return "[" + a + "]";
  return a.empty() ? "127.0.0.1" : a;
}

// Registers a POST that first applies the setup guard (and, for the routes
// that reach the whole machine, the local-client guard).
void post(httplib::Server& server, const std::string& pattern, const SystemRouteGuards& guards, bool whole_machine,
          std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  // Copied because the lambda runs long after this call, when the caller's guards may be gone;
  // system_server_run passes a temporary.
  SystemRouteGuards g = guards;
  server.Post(pattern, [g, whole_machine, handler](const httplib::Request& req, httplib::Response& res) {
    // A guard that returns false has already written the reply, so nothing may be added here. An
    // empty guard is skipped.
    if (g.setup_post && !g.setup_post(req, res)) return;
    if (whole_machine && g.local_client && !g.local_client(req, res)) return;
    handler(req, res);
  });
}

// The route's pattern admits only "reboot" and "poweroff", so whatever is not "reboot" means power
// off. The request is logged before the setting is read, which puts refused ones in the log too.
void power_route(const httplib::Request& req, httplib::Response& res) {
  const bool reboot = req.matches[1] == "reboot";
  const std::string what = reboot ? "restart" : "shut down";
  sys_info(kTopicSystem, what + " asked for on the System tab, from " + req.remote_addr);
  std::string refusal;
  std::unique_ptr<platform::PowerControl> control = power_control_for_requests(refusal);
  if (!control) {
    sys_warn(kTopicSystem, "refused: " + refusal);
    return send_json(res, reply_ok_message(false, refusal), 500);
  }
  uint32_t error = 0;
  if (control->request(reboot ? platform::PowerAction::reboot : platform::PowerAction::power_off, &error))
    return send_json(res, "{\"ok\":true}", 200);
  sys_warn(kTopicSystem, "Linux refused it (error " + std::to_string(error) + ")");
  send_json(res, reply_ok_message(false, "Linux did not " + what + " (error " + std::to_string(error) + ")"), 500);
}

}  // namespace

SystemRouteGuards system_route_guards() {
  SystemRouteGuards g;
  // Needs both the setup header and an accepted Host; either one alone gets the 403.
  g.setup_post = [](const httplib::Request& req, httplib::Response& res) {
    if (is_setup_request(req) && netpolicy::host_header_allowed(req.get_header_value("Host"))) return true;
    forbid(res);
    return false;
  };
  // Asks the same filter as peer_allowed does for connections, but without its warning in the log.
  g.local_client = [](const httplib::Request& req, httplib::Response& res) {
    if (netpolicy::local_peer_filter().allowed(req.remote_addr)) return true;
    forbid(res);
    return false;
  };
  return g;
}

// json_quote supplies the quotation marks around the message as well as the escaping, so callers
// pass plain text.
std::string reply_ok_message(bool ok, const std::string& message) {
  return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"message\":" + json_quote(message) + "}";
}

void send_json(httplib::Response& res, const std::string& body, int status) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json; charset=utf-8");
}

void system_routes_set_port(int port) { g_port = port; }

void system_routes_register(httplib::Server& server, const SystemRouteGuards& guards) {
  server.Get("/", send_page);
  server.Get("/system", send_page);
  // Unlike the page and the JSON replies, the icon may stay in the browser's cache for a day
  // (86400 seconds).
  server.Get("/images/Orvik-suite-icon.png", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "max-age=86400");
    res.set_content(system_icon_png(), "image/png");
  });
  // The media server's page, on the address this request reached: the Host
  // header is the client's to choose and must not steer the redirect.
  server.Get("/setup", [](const httplib::Request& req, httplib::Response& res) {
    // A temporary redirect, with the port looked up for each request, so that browsers do not hold
    // on to an old target.
    res.status = 302;
    res.set_header("Location", "http://" + own_address(req) + ":" + std::to_string(server_http_port()) + "/setup");
  });
  server.Get("/api/eula", [](const httplib::Request&, httplib::Response& res) { send_json(res, eula_status_json()); });
  post(server, "/api/eula/accept", guards, false, [](const httplib::Request& req, httplib::Response& res) {
    // The client sends the id of the agreement it showed. If that is no longer the current one,
    // nothing is recorded and the 409 asks the user to read again.
    if (req.get_param_value("version") != eula_agreement_id())
      return send_json(res, reply_ok_message(false, "the agreement has changed - please read it again"), 409);
    if (eula_accept(req.remote_addr)) return send_json(res, "{\"ok\":true}", 200);
    send_json(res, reply_ok_message(false, "the acceptance could not be saved"), 500);
  });
  server.Get("/EULA.rtf", [](const httplib::Request&, httplib::Response& res) {
    std::string bytes;
    // A failed read and an empty file are answered alike, with 404.
    if (!file_read_limited(exe_folder_path() + "/EULA.rtf", bytes, kEulaRtfMax) || bytes.empty()) {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_header("Content-Disposition", "attachment; filename=\"EULA.rtf\"");
    res.set_content(bytes, "application/rtf");
  });
  // /api/info, /api/busy, /api/tuning and its POSTs.
  tuning_routes_register(server, guards);
  updates_routes_register(server, guards);
  server.Get("/api/tabs", [](const httplib::Request&, httplib::Response& res) {
    // 0 stands for a program without a page to show: one that is not installed or, for the media
    // server, one whose service is not enabled.
    const int renderer = installed_version("renderer").empty() ? 0 : renderer_http_port();
    const int media = !installed_version("server").empty() && server_service_enabled() ? server_http_port() : 0;
    // A page on another port counts as another origin, and its scripts could not read this reply
    // without the header.
    res.set_header("Access-Control-Allow-Origin", "*");
    send_json(res, "{\"system\":" + std::to_string(g_port.load()) + ",\"renderer\":" + std::to_string(renderer) +
                       ",\"server\":" + std::to_string(media) + "}");
  });
  post(server, "/api/server", guards, true, [](const httplib::Request& req, httplib::Response& res) {
    const std::string enabled = req.get_param_value("enabled");
    // A missing parameter arrives as an empty string and gets the 400 too, so it is never taken
    // for Off.
    if (enabled != "0" && enabled != "1") return send_json(res, reply_ok_message(false, "choose On or Off"), 400);
    std::string message;
    bool ok = media_server_switch(enabled == "1", message);
    send_json(res, reply_ok_message(ok, message), ok ? 200 : 500);
  });
  // With false only the setup guard applies, as for the audio core below; switching the media
  // server and the power routes also pass the local-client guard.
  post(server, "/api/pagelink", guards, false, [](const httplib::Request& req, httplib::Response& res) {
    std::string message;
    bool ok = page_link_save(req.get_param_value("link"), message);
    send_json(res, reply_ok_message(ok, message), ok ? 200 : 400);
  });
  post(server, "/api/audiocore", guards, false, [](const httplib::Request& req, httplib::Response& res) {
    std::string message;
    bool ok = audio_core_save(req.get_param_value("audioCore"), message);
    send_json(res, reply_ok_message(ok, message), ok ? 200 : 400);
  });
  // The group in the pattern is what power_route reads as req.matches[1].
  post(server, "/api/power/(reboot|poweroff)", guards, true, power_route);
  server.Get("/api/logs", [](const httplib::Request&, httplib::Response& res) {
    std::string text;
    // The log is cut only at start and can outgrow the view, so just its last 65536 bytes are
    // asked for. A failed read and an empty log both end as "no log" with status 200.
    if (!file_read_tail(system_log_path(), text, kLogViewMax)) text.clear();
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(text.empty() ? std::string("no log") : text, "text/plain; charset=utf-8");
  });
}

}  // namespace systemsvc
