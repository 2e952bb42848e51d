/*
 * Connects the setup page to the HTTP server and to the DAC watch. Three paths serve the same
 * HTML, and the JSON routes under /renderer/api/ feed it. The EQ file and settings reads are
 * answered here, while changes to settings, engine and log go to the setup_* functions. The
 * handlers run later, on requests, and share one pointer to the running configuration.
 * setup_page_install passes the registration function to the HTTP front and the device functions
 * to the watch.
 */
#include <string>

#include "common/log.h"
#include "common/net.h"
#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_http.h"
#include "renderer/setup/setup_page.h"
#include "renderer/foundation/settings_file.h"
#include "renderer/output/dac_watch.h"
#include "renderer/upnp/http_front.h"

namespace {

// The two refusals differ in the key that carries the text: the EQ file routes answer with
// "error", as eq_error does, the settings and control routes with "message". The same key is
// passed to setup_post_form.
const char* const kForbidden = "{\"ok\":false,\"message\":\"forbidden\"}";
const char* const kEqForbidden = "{\"ok\":false,\"error\":\"forbidden\"}";

// The text can hold a path taken from the request, so it is quoted for JSON rather than pasted in.
std::string eq_error(const std::string& text) { return "{\"ok\":false,\"error\":" + setup_json_quote(text) + "}"; }

void setup_page(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(setup_page_html(), "text/html; charset=utf-8");
}

}  // namespace

void setup_routes_register_all(httplib::Server& server, const Config& running, const std::string& page_host) {
  // The handlers outlive this call, so they keep a pointer to the configuration, which must live
  // as long as the server. The host is copied instead, because the caller's string may be gone by
  // the time a request comes in.
  const Config* cfg = &running;
  const std::string host = page_host;
  // The page and its API read only under a Host of this machine; descriptions,
  // control and events are left alone.
  setup_guard_reads(server, {"/", "/setup", "/renderer/setup"}, {"/renderer/api/"});
  server.Get("/", setup_page);
  server.Get("/setup", setup_page);
  server.Get("/renderer/setup", setup_page);
  server.Get("/renderer/api/status", [cfg](const httplib::Request&, httplib::Response& res) {
    send_json(res, setup_status_json(*cfg), 200);
  });
  server.Get("/renderer/api/events",
             [cfg](const httplib::Request& req, httplib::Response& res) { setup_events(*cfg, req, res); });
  server.Get("/renderer/api/eq/files", [cfg](const httplib::Request& req, httplib::Response& res) {
    if (!is_setup_request(req)) return send_json(res, kEqForbidden, 403);
    const std::string path = form_value(req, "path");
    const std::vector<std::string> roots = eq_allowed_roots(*cfg);
    // No path is the start of browsing, not an error: the answer lists the allowed roots. With a
    // path, eq_folder_json fills doc or the answer is 404.
    if (path.empty()) return send_json(res, eq_drives_json(roots), 200);
    std::string doc;
    if (eq_folder_json(path, roots, doc)) return send_json(res, doc, 200);
    send_json(res, eq_error("can't open " + path), 404);
  });
  server.Get("/renderer/api/eq/file", [cfg](const httplib::Request& req, httplib::Response& res) {
    if (!is_setup_request(req)) return send_json(res, kEqForbidden, 403);
    std::string bytes, error;
    if (!eq_file_read(form_value(req, "path"), eq_allowed_roots(*cfg), bytes, error))
      return send_json(res, eq_error(error), 404);
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    // Sent as plain bytes, so the browser does not interpret the content as a page.
    res.set_content(bytes, "application/octet-stream");
  });
  setup_post_form(server, "/renderer/api/eq/file", kEqFileBodyMax, "error", kEqForbidden,
                  [cfg](const httplib::Request& req, httplib::Response& res) {
                    const std::string path = form_value(req, "path");
                    std::string name, error;
                    if (!eq_file_export(path, form_value(req, "chan"), form_value(req, "text"),
                                        eq_allowed_roots(*cfg), name, error))
                      return send_json(res, eq_error(error), 400);
                    if (log_enabled())
                      log_write(LOG_INFO, "setup",
                                "EQ exported to " + path + " as " + name + " from " + request_address(req));
                    // The name comes from eq_file_export; the request sends only the folder path,
                    // the channel and the text.
                    send_json(res, "{\"ok\":true,\"name\":" + setup_json_quote(name) + "}", 200);
                  });
  server.Get("/renderer/api/settings", [cfg](const httplib::Request&, httplib::Response& res) {
    // The file is read again on each request and passed along with the running configuration, so
    // saved values that are not in use yet can be shown too.
    send_json(res, setup_settings_json(config_load_file(cfg->settingsPath), *cfg), 200);
  });
  setup_post_form(server, "/renderer/api/settings", kSettingsBodyMax, "message", kForbidden,
                  [cfg, host](const httplib::Request& req, httplib::Response& res) {
                    setup_save_settings(*cfg, host, req, res);
                  });
  server.Post("/renderer/api/eq-enabled",
              [cfg](const httplib::Request& req, httplib::Response& res) { setup_eq_enabled(*cfg, req, res); });
  server.Post("/renderer/api/upsample-enabled", [cfg](const httplib::Request& req, httplib::Response& res) {
    setup_upsample_enabled(*cfg, req, res);
  });
  // Handlers whose answer carries a restart address also get the host; the EQ and upsampler
  // switches do without it.
  server.Post("/renderer/api/regenerate-udn", [cfg, host](const httplib::Request& req, httplib::Response& res) {
    setup_regenerate_udn(*cfg, host, req, res);
  });
  server.Post("/renderer/api/probe", [cfg, host](const httplib::Request& req, httplib::Response& res) {
    setup_probe_dac(*cfg, host, req, res);
  });
  server.Post("/renderer/api/restart", [cfg, host](const httplib::Request& req, httplib::Response& res) {
    setup_engine_restart(*cfg, host, req, res);
  });
  server.Get("/renderer/api/devices",
             [](const httplib::Request&, httplib::Response& res) { send_json(res, setup_devices_json(), 200); });
  server.Get("/renderer/api/log",
             [cfg](const httplib::Request& req, httplib::Response& res) { setup_log_view(*cfg, req, res); });
  server.Post("/renderer/api/log/clear",
              [cfg](const httplib::Request& req, httplib::Response& res) { setup_log_clear(*cfg, req, res); });
}

namespace {
// Filled by position, so the order must match the fields of DacSetupHooks. The table has static
// storage, which keeps the pointer given to the watch valid until the process ends.
const DacSetupHooks kDacHooks = {devices_changed, devices_rescan_notify, scan_device_names,
                                 scan_device_index};
}  // namespace

void setup_bind_dac_watch() { dac_watch_set_setup_hooks(&kDacHooks); }

void setup_page_install() {
  http_front_set_setup_routes(setup_routes_register_all);
  setup_bind_dac_watch();
}
