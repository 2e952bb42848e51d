#include "system/service/tuning_routes.h"

#include <climits>
#include <string>

#include "system/service/core_load.h"
#include "system/service/services_tuning.h"
#include "system/service/sysinfo.h"
#include "system/service/tuning.h"

namespace systemsvc {

namespace {

// "pct" as the page sends it: a decimal integer, 0 when it is not one. Blanks
// and a sign are allowed in front; a number past the int range saturates (and
// is then refused as out of range, like any other).
int percent_param(const std::string& text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    if (v < INT_MAX) v = v * 10 + (text[i] - '0');
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(negative ? -v : v);
}

}  // namespace

void tuning_routes_register(httplib::Server& server, const SystemRouteGuards& guards) {
  server.Get("/api/info", [](const httplib::Request&, httplib::Response& res) { send_json(res, system_info_json()); });

  server.Get("/api/busy", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, "{\"busy\":" + core_loads_json() + "}");
  });

  server.Get("/api/tuning",
             [](const httplib::Request&, httplib::Response& res) { send_json(res, tuning_status_json()); });

  // OS tuning reaches the whole machine: a setup request from a local client only.
  server.Post("/api/tuning/(aspm|services|cpu)", [guards](const httplib::Request& req, httplib::Response& res) {
    if (guards.setup_post && !guards.setup_post(req, res)) return;
    if (guards.local_client && !guards.local_client(req, res)) return;
    const std::string what = req.matches[1];
    std::string message;
    bool ok = false;
    if (what == "aspm") {
      const std::string off = req.get_param_value("off");
      if (off != "0" && off != "1") {
        send_json(res, reply_ok_message(false, "choose on or off"), 400);
        return;
      }
      ok = tuning_aspm_request(off == "1", message);
    } else if (what == "cpu") {
      ok = tuning_cpu_request(percent_param(req.get_param_value("pct")), message);
    } else {
      ok = tuning_services_apply(req.get_param_value("level"), message);
    }
    send_json(res, reply_ok_message(ok, message), ok ? 200 : 500);
  });
}

void tuning_reapply_at_start() { tuning_reapply(); }

}  // namespace systemsvc
