#include "system/service/updates_routes.h"

#include <malloc.h>

#include "common/network_wait.h"
#include "platform/clock.h"
#include "platform/service_manager.h"
#include "system/service/system_log.h"
#include "system/service/system_main.h"
#include "system/service/system_util.h"
#include "system/updates/updates.h"

namespace systemsvc {

void updates_routes_register(httplib::Server& server, const SystemRouteGuards& guards) {
  server.Get("/api/updates", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, updates::updates_status_json());
  });
  server.Post("/api/updates/(refresh|install|later|mode)", [guards](const httplib::Request& req,
                                                                    httplib::Response& res) {
    if (guards.setup_post && !guards.setup_post(req, res)) return;
    const std::string action = req.matches[1];
    std::string message;
    bool ok = false;
    if (action == "refresh") {
      ok = updates::updates_check_request(&message);
    } else if (action == "install") {
      ok = updates::updates_install_request(req.get_param_value("force") == "1", &message);
    } else if (action == "later") {
      updates::updates_later();
      ok = true;
      message = "not now - offered again at the next check";
    } else {
      ok = updates::updates_set_mode(req.get_param_value("mode"), &message);
    }
    send_json(res, reply_ok_message(ok, message));
  });
}

void updates_start() {
  updates::UpdatesHost host;
  host.data_folder = data_folder_path();
  host.updater_path = exe_folder_path() + "/orvikupdate";
  std::string warning;
  host.settings = updates::updates_settings_load(host.data_folder, &warning);
  if (!warning.empty()) sys_warn(kTopicUpdates, warning);
  host.installed_version = [](const std::string& name) { return installed_version(name); };
  host.running_as_service = [] { return running_as_service(); };
  host.log_info_enabled = [] { return system_log_enabled() && system_log_info_enabled(); };
  host.log_info = [](const std::string& text) { sys_info(kTopicUpdates, text); };
  host.log_warn = [](const std::string& text) { sys_warn(kTopicUpdates, text); };
  // At most limit_s in all: without an address the shared wait has no limit,
  // and the check must still run (and fail, and be retried) without one.
  host.network_wait = [](int limit_s) {
    const uint64_t end = platform::monotonic_ms() + static_cast<uint64_t>(limit_s) * 1000;
    while (platform::monotonic_ms() < end && (ipv4_adapter_addresses("").empty() || !internet_connected()))
      platform::sleep_ms(1000);
  };
  host.renderer_update_mode = [] { return ini_read_value(renderer_ini_path(), "updateMode"); };
  host.server_update_mode = [] { return ini_read_value(server_ini_path(), "updateMode"); };
  // Outside the service's control group, so that the installer stopping this
  // service does not end the updater with it.
  host.start_detached = [](const std::vector<std::string>& argv, const std::string& folder, int* error) {
    uint32_t e = 0;
    const bool ok = platform::service_manager().start_helper_in(argv, folder, &e);
    *error = static_cast<int>(e);
    return ok;
  };
  // A check parses the system's certificate bundle; what it freed goes back
  // to the system, since the service idles most of its life.
  host.after_check = [] { malloc_trim(0); };
  updates::updates_host_set(std::move(host));
  updates::check_set_done_hook(updates::updates_auto_trigger);
  // An update that ran when this service started is followed to its end, and
  // finished here when its updater ended before it did.
  updates::updates_watch_running_update();
  if (!updates::check_thread_start()) sys_error(kTopicUpdates, "cannot start the online check");
}

}  // namespace systemsvc
