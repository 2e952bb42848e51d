/*
 * Binds the setup page's addresses to their handlers on an httplib server. setup_install hands
 * setup_register_routes to the HTTP front; when that function runs, it sets up the read guard
 * first, then the built-in routes, and lets the plugin hook add its own last. The live folder list
 * and the plugin hooks are shared between threads, each behind its own mutex, and are copied out
 * before use so that no lock is held during outside calls. Handlers keep a pointer to the running
 * settings, so that object must outlive the server.
 */
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/setup_http.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "server/enrich/album_report.h"
#include "server/setup/setup_api.h"
#include "server/setup/untagged_api.h"
#include "server/upnp/http_front.h"

const std::string& server_setup_page_html();
const std::string& server_logo_jpg();
const std::string& server_icon_335_png();
const std::string& server_icon_240_png();
const std::string& server_icon_120_png();
const std::string& server_icon_48_png();

namespace {

std::mutex g_folder_lock;  // guards g_live_folders
// The folders a rescan goes through. Registration fills it from the running settings, and
// setup_live_folders_set can replace it later without a restart.
std::vector<std::string> g_live_folders;

std::mutex g_plugin_hooks_lock;  // guards the two hooks
// Either hook may be empty: without a list hook the plugin list is answered as an empty array, and
// without a routes hook nothing is added.
PluginListJson g_plugin_list;
PluginRoutes g_plugin_routes;

// One fixed image route. The bytes come through a function pointer, so they are asked for at
// request time and not while static objects are being set up.
struct Image {
  const char* path;
  const std::string& (*bytes)();
  const char* type;
};

// Needs static lifetime, because the image handlers keep pointers to these rows for as long as the
// server runs.
const Image kImages[] = {
    {"/images/LogoOrvik.jpg", server_logo_jpg, "image/jpeg"},
    {"/images/Orvik-icon-335.png", server_icon_335_png, "image/png"},
    {"/images/Orvik-icon-240.png", server_icon_240_png, "image/png"},
    {"/images/Orvik-icon-120.png", server_icon_120_png, "image/png"},
    {"/images/Orvik-icon-48.png", server_icon_48_png, "image/png"},
};

void setup_page(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(server_setup_page_html(), "text/html; charset=utf-8");
}

// The update routes of the page; the System tab installs updates.
const char* const kUpdateStatusPath = "/api/update-status";
// The path is a regular expression. Its one group reaches update_action_post as matches[1], so a
// word added here needs a branch there too, or it is treated like "later".
const char* const kUpdateActionPattern = "/api/update-action/(install|later|mode)";

}  // namespace

// Only the exact value "1" passes. An HTML form cannot add a header of its own, so the request has
// to come from a script or another client that sets it.
bool setup_header_ok(const httplib::Request& req) {
  return req.has_header("X-Setup") && req.get_header_value("X-Setup", 0) == "1";
}

// The shared guard checks the header and the Host together.
bool setup_guard_ok(const httplib::Request& req) { return is_setup_request(req); }

void send_forbidden(httplib::Response& res) { send_json(res, "{\"ok\":false,\"error\":\"forbidden\"}", 403); }

// Returns a copy made under the lock, so the caller can walk the list while another thread
// replaces it.
std::vector<std::string> setup_live_folders() {
  std::lock_guard<std::mutex> lock(g_folder_lock);
  return g_live_folders;
}

void setup_live_folders_set(const std::vector<std::string>& folders) {
  std::lock_guard<std::mutex> lock(g_folder_lock);
  g_live_folders = folders;
}

// The text is built once, at the first call, and stays the same for the life of the process.
// Process 412 at 98000 ms gives "412-98000"; a different value in the status tells a client that
// the server was restarted.
std::string setup_instance_id() {
  static const std::string id =
      std::to_string(platform::process_current_id()) + "-" + std::to_string(platform::monotonic_ms());
  return id;
}

// An empty list gives "[]". The comma is written before each item but the first, so none trails.
std::string json_string_array(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += setup_json_quote(list[i]);
  }
  return out + "]";
}

// Both hooks change under one lock, so a reader never sees one half replaced. The list hook is
// read at each request, but the routes hook only during registration, so it must be set before
// that to have an effect.
void setup_set_plugin_hooks(PluginListJson list_json, PluginRoutes routes) {
  std::lock_guard<std::mutex> lock(g_plugin_hooks_lock);
  g_plugin_list = std::move(list_json);
  g_plugin_routes = std::move(routes);
}

void setup_register_routes(httplib::Server& server, const ServerSettings& running) {
  // Called only to fix the id now, before a request can ask for it.
  setup_instance_id();
  const ServerSettings* s = &running;
  // The pages and their API read only under a Host of this machine; what
  // control points and renderers fetch (descriptions, control, media, covers) is left alone.
  setup_guard_reads(server, {"/", "/setup", "/untagged"}, {"/api/", "/plugins/"});

  server.Get(kUpdateStatusPath, [](const httplib::Request&, httplib::Response& res) {
    send_json(res, server_update_status_json(), 200);
  });
  server.Get("/api/update-wait", update_wait_get);
  server.Post(kUpdateActionPattern, update_action_post);
  server.Get("/api/plugins", [](const httplib::Request&, httplib::Response& res) {
    PluginListJson list;
    {
      // The hook is copied and then called outside the lock. A hook that set the hooks again would
      // otherwise block on the mutex its own thread holds.
      std::lock_guard<std::mutex> lock(g_plugin_hooks_lock);
      list = g_plugin_list;
    }
    send_json(res, list ? list() : std::string("{\"plugins\":[]}"), 200);
  });
  setup_live_folders_set(running.folders);
  server.Get("/", setup_page);
  server.Get("/setup", setup_page);
  for (const Image& image : kImages) {
    // The lambda copies this pointer, which stays good after the loop because the row lives in
    // kImages.
    const Image* row = &image;
    server.Get(image.path, [row](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(row->bytes(), row->type);
    });
  }
  // The settings file is read again at each request, so saved values can be answered beside the
  // running ones without a restart.
  server.Get("/api/settings", [s](const httplib::Request&, httplib::Response& res) {
    send_json(res, server_settings_json(settings_load_file(s->iniPath), *s), 200);
  });
  server.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    send_json(res, server_status_json(), 200);
  });
  server.Get("/api/folders", folders_get);
  server.Get("/api/albumreport", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(enrich::album_report_text(), "text/plain; charset=utf-8");
  });
  untagged_register_routes(server);
  setup_post_form(server, "/api/settings", kSettingsBodyMax, "error", "{\"ok\":false,\"error\":\"forbidden\"}",
                  [s](const httplib::Request& req, httplib::Response& res) { settings_post(*s, req, res); });
  server.Post("/api/rescan", rescan_post);
  server.Post("/api/new-identity",
              [s](const httplib::Request& req, httplib::Response& res) { new_identity_post(*s, req, res); });
  server.Post("/api/restart",
              [s](const httplib::Request& req, httplib::Response& res) { restart_post(*s, req, res); });
  server.Get("/api/log", [s](const httplib::Request& req, httplib::Response& res) { log_get(*s, req, res); });
  server.Post("/api/log/clear",
              [s](const httplib::Request& req, httplib::Response& res) { log_clear_post(*s, req, res); });

  PluginRoutes routes;
  {
    std::lock_guard<std::mutex> lock(g_plugin_hooks_lock);
    routes = g_plugin_routes;
  }
  // Comes last on purpose: httplib takes the first matching handler in order of registration, so a
  // plugin cannot replace a built-in route.
  if (routes) routes(server, running);
}

void setup_install() { http_front_set_setup_routes(setup_register_routes); }
