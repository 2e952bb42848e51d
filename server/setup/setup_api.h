#pragma once
// The media server's setup page: "/setup" with its images, and its JSON API
// under "/api/" (settings, library status, log, folder browser, rescan,
// update notices). Every handler runs on the HTTP front's low-priority queue.
//
// A request that changes anything (and the folder browser) must carry
// "X-Setup: 1" and a Host header that names this machine; otherwise it is
// answered 403 {"ok":false,"error":"forbidden"} before anything is read.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <httplib.h>

#include "server/foundation/settings.h"

// ---- routes and shared state (setup_routes.cpp) ----

// Registers the page, the images and the API on the server. running must
// outlive the server; it is never changed.
void setup_register_routes(httplib::Server& server, const ServerSettings& running);
// Hands setup_register_routes to the HTTP front (before its thread starts).
void setup_install();

// "X-Setup" (any case) with the first value exactly "1".
bool setup_header_ok(const httplib::Request& req);
// setup_header_ok and a Host header naming this machine.
bool setup_guard_ok(const httplib::Request& req);
void send_forbidden(httplib::Response& res);

// The folders the library was last told to scan.
std::vector<std::string> setup_live_folders();
void setup_live_folders_set(const std::vector<std::string>& folders);
// Process id "-" milliseconds since system start, fixed for the run.
std::string setup_instance_id();
std::string json_string_array(const std::vector<std::string>& list);

// The plug-in side of the page: the "/api/plugins" document and the routes
// below "/plugins/". Without plug-ins the list is empty.
using PluginListJson = std::function<std::string()>;
using PluginRoutes = std::function<void(httplib::Server&, const ServerSettings&)>;
void setup_set_plugin_hooks(PluginListJson list_json, PluginRoutes routes);

// The port of the System service's page ("ORVIK_SYSTEM_PORT", else 80), which
// the page asks for the tab links.
int setup_system_port();

// ---- settings (settings_api.cpp) ----

using SettingsErrors = std::map<std::string, std::string>;

std::string server_settings_json(const ServerSettings& saved, const ServerSettings& running);
// Reads the form fields into settings; messages by field name.
void settings_validate(const httplib::Request& req, ServerSettings& settings, SettingsErrors& errors);
bool tag_folders_equal(const std::vector<TagFolder>& a, const std::vector<TagFolder>& b);
// True when folder lies inside (or is) one of the music folders.
bool tag_folder_inside(const std::string& folder, const std::vector<std::string>& music_folders);
void settings_post(const ServerSettings& running, const httplib::Request& req, httplib::Response& res);
void new_identity_post(const ServerSettings& running, const httplib::Request& req, httplib::Response& res);
void restart_post(const ServerSettings& running, const httplib::Request& req, httplib::Response& res);
std::string setup_restart_url(const httplib::Request& req, int port);

// The restart after a save: by default, after 400 ms, a new instance with
// "--wait-pid" (console) or the service restart helper, then this process
// ends. Tests replace it.
using SetupRestart = void (*)();
void setup_restart_set(SetupRestart restart);

// ---- status, log, folders, rescan, updates (status_api.cpp) ----

std::string server_status_json();
std::string setup_log_path(const ServerSettings& running);
std::string log_tail_read(const std::string& path, size_t max_bytes);
void log_get(const ServerSettings& running, const httplib::Request& req, httplib::Response& res);
void log_clear_post(const ServerSettings& running, const httplib::Request& req, httplib::Response& res);
std::string drives_json();
// Most sub-folders one listing names; a larger folder is cut and says so.
constexpr size_t kFolderListMax = 2000;
bool folder_list_json(const std::string& path, std::string& out);
void folders_get(const httplib::Request& req, httplib::Response& res);
void rescan_post(const httplib::Request& req, httplib::Response& res);
// Most update-wait requests held at once, and per client address: each holds
// a worker for up to the wait, so open pages could otherwise take them all.
constexpr size_t kUpdateWaitMax = 6;
constexpr size_t kUpdateWaitPerClient = 2;
void update_wait_get(const httplib::Request& req, httplib::Response& res);
// Test hook: the longest wait in milliseconds (300000 by default).
void update_wait_set_limit_ms(int ms);
std::string server_update_status_json();
void update_action_post(const httplib::Request& req, httplib::Response& res);
