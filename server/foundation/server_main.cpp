#include "server/foundation/server_main.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/net.h"
#include "common/network_wait.h"
#include "common/service.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "server/enrich/album_report.h"
#include "server/enrich/covers.h"
#include "server/enrich/foldertag.h"
#include "server/enrich/musicbrainz.h"
#include "server/library/web_fetch.h"
#include "server/foundation/server_cpu.h"
#include "server/foundation/server_log.h"
#include "server/library/scan.h"
#include "server/setup/plugins.h"
#include "server/setup/setup_api.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/gena.h"
#include "server/upnp/http_front.h"
#include "server/upnp/ssdp.h"

namespace {

ServiceDefinition server_service_definition() {
  ServiceDefinition s;
  s.name = "OrvikServer";
  s.display_name = kServerProduct;
  s.description = std::string(kServerProduct) +
                  ": serves the music library on this PC to control points such as JPLAY or mConnect. Set up at "
                  "http://<this PC>:9400/setup";
  s.firewall_rule = "Orvik Server";
  s.program_file = "OrvikServer";
  s.dependencies = {"network-online.target"};
  s.stop_hint_ms = 5000;
  s.restart_failed_hint_ms = 5000;
  s.restart_delays_ms = {2000, 2000, 5000};
  s.failure_reset_s = 86400;
  return s;
}

ServiceStopWork server_stop_work() {
  ServiceStopWork w;
  w.stop = [] {
    ssdp_server_byebye();
    plugins_stop();
  };
  w.restart_failed = [] {};
  return w;
}

ServiceHost& server_service() {
  // Never destroyed: the stop thread and the signal thread use it until the exit.
  static ServiceHost* host = new ServiceHost(server_service_definition(), server_stop_work());
  return *host;
}

bool console_ctrl_handler(int type) {
  switch (type) {
    case platform::kConsoleCtrlC:
    case platform::kConsoleCtrlBreak:
    case platform::kConsoleClose:
    case platform::kConsoleLogoff:
    case platform::kConsoleShutdown:
      ssdp_server_byebye();
      plugins_stop();
      std::fflush(nullptr);
      std::_Exit(0);
    default: return false;
  }
}

std::string join(const std::vector<std::string>& list, const char* sep) {
  std::string s;
  for (size_t i = 0; i < list.size(); ++i) s += (i ? sep : "") + list[i];
  return s;
}

// Runs a thread body or fails the start with a clear error and exit code 1.
std::thread start_thread(const char* what, std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    if (log_enabled()) log_write(LOG_ERROR, "main", std::string("could not start the ") + what + ": " + e.what());
    std::fprintf(stderr, "%s: could not start the %s: %s\n", kServerProduct, what, e.what());
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace

bool running_as_service() { return server_service().running_as_service(); }

void service_restart_for_settings() {
  plugins_stop();
  server_service().restart_for_settings();
  std::fflush(nullptr);
  std::_Exit(1);  // not reached: both paths end the process
}

int server_run(ServerSettings settings) {
  if (settings.waitPid != 0) platform::process_wait_pid(settings.waitPid, 15000);

  bool logging = false;
  if (!settings.logFile.empty()) logging = std::freopen(settings.logFile.c_str(), "a", stderr) != nullptr;
  if (!logging) std::freopen(platform::null_device(), "w", stderr);
  server_log_configure(settings.logLevel, logging);
  // Said at every start, log or none: a settings file beside the program is
  // read instead of the data folder's, and a user must be able to see that
  // (first, before a wait for the network that may be long).
  settingsplace::say(settings_place(), kServerIniName);
  if (log_enabled())
    log_write(settings_place().why == settingsplace::Why::data_folder ? LOG_INFO : LOG_WARN, "main",
              settingsplace::console_line(settings_place(), kServerIniName));

  winsock_start();
  const bool as_service = running_as_service();
  if (as_service)
    server_service().report_running();
  else
    platform::signals_set_handler(console_ctrl_handler);

  if (log_info_on())
    log_write(LOG_INFO, "main",
              std::string(kServerProduct) + " " + kServerVersion + " starting" + (as_service ? " as a service" : ""));
  // Already on the console, written while the settings were read.
  if (log_enabled())
    for (const std::string& m : settings.loadMessages) log_write(LOG_WARN, "main", m);

  server_cpu_place(settings.pinCores);

  network_wait(settings.bindIp, 30);
  const std::string address = settings.bindIp.empty() ? lan_address() : settings.bindIp;

  if (logging) {
    std::printf("%s %s - \"%s\"\n", kServerProduct, kServerVersion, settings.friendlyName.c_str());
    std::printf("Setup page: http://%s:%d/setup\n", host_name_or(address).c_str(), settings.httpPort);
    std::printf("Logging to %s\n", settings.logFile.c_str());
    std::printf("Close this window or press Ctrl+C to stop.\n\n");
    std::fflush(stdout);
  }
  if (log_info_on()) {
    log_write(LOG_INFO, "main",
              "friendly-name=\"" + settings.friendlyName + "\" udn=" + settings.udn + " ip=" + address +
                  " http-port=" + std::to_string(settings.httpPort) + " event-port=" +
                  std::to_string(settings.eventPort) + " config=" + settings.iniPath);
    for (const std::string& f : settings.folders) log_write(LOG_INFO, "main", "library folder: " + f);
  }
  if (settings.folders.empty() && log_enabled())
    log_write(LOG_WARN, "main", "no library folders set yet - add them on the setup page");
  if (address == "127.0.0.1" && log_enabled())
    log_write(LOG_WARN, "main",
              "could not detect a LAN address - control points on other machines will not find this server");
  if (!settings.tagViews && log_info_on()) log_write(LOG_INFO, "main", "top level: Folders only (tag views hidden)");
  enrich::foldertag_log_settings(settings);
  if (log_info_on()) {
    log_write(LOG_INFO, "main",
              "optional tags sent: " + (settings.tagsOn.empty() ? std::string("none") : join(settings.tagsOn, ", ")));
    log_write(LOG_INFO, "main",
              std::string("local playback (file://) is ") +
                  (settings.localFiles ? "ON: tracks are offered as file:/// paths"
                                       : "OFF: tracks are offered as http:// links"));
  }

  server::cds_set_local_files(settings.localFiles);
  server::cds_set_tag_views(settings.tagViews);
  server::cds_set_enabled_tags(settings.tagsOn);

  // The service asks every client to name itself and a way to reach its owner.
  library::web_fetch_configure(std::string("OrvikServer/") + kServerVersion + " ( " +
                                   settings.musicBrainzContact + " )",
                               settings.webCaFile);
  enrich::mb_configure(settings.musicBrainzUrl);
  enrich::cover_cache_set_max(static_cast<size_t>(settings.coverCacheMax));

  const std::string data = data_folder();
  enrich::enrich_load(data);
  enrich::foldertag_bind_library_scan();
  static const MediaStreamWatch stream_watch{enrich::enrich_stream_started, enrich::enrich_stream_ended};
  media_set_stream_watch(&stream_watch);
  try {
    library::library_load_cache(settings.folders, platform::path_join(data, "library.cache"), gena_library_changed);
  } catch (const std::system_error& e) {
    if (log_enabled()) log_write(LOG_ERROR, "main", std::string("could not start the library scan: ") + e.what());
    std::fprintf(stderr, "%s: could not start the library scan: %s\n", kServerProduct, e.what());
    return 1;
  }
  plugins_start(settings);
  setup_install();

  // SSDP starts once the HTTP port is bound: a control point that fetches the
  // description on the first announcement finds it there, and a port another
  // copy holds is never announced as this one's.
  std::promise<bool> http_bound;
  std::shared_future<bool> bound = http_bound.get_future().share();
  std::thread http = start_thread("HTTP server", [settings, &http_bound] {
    http_server_run(settings, [&http_bound](bool ok) { http_bound.set_value(ok); });
  });
  std::thread gena = start_thread("event listener", [settings] { gena_event_listener(settings); });
  std::thread ssdp = start_thread("SSDP responder", [settings, address, bound] {
    ssdp_server_thread(settings, address, server_ssdp_announcement(settings.udn), [bound] { return bound.get(); });
  });
  server_service().report_running();
  // The threads serve for the life of the process; each returns only when its
  // socket could not be set up, and the process runs on without it.
  http.join();
  gena.join();
  ssdp.join();
  // Nothing is left to serve, but the library scan and the stop paths still run.
  for (;;) platform::sleep_ms(3600 * 1000);
}

int server_main(int argc, char** argv) {
  // Stop signals are taken by the signal thread only: started before any other thread.
  platform::signals_start();
  log_configure(false, true);  // one-shot modes log to the console

  if (argc == 4 && std::string(argv[1]) == "--album-test") return enrich::album_test_run(argv[2], argv[3]);
  if (argc >= 3 && std::string(argv[1]) == "--name-test")
    return enrich::foldertag_name_test(std::vector<std::string>(argv + 2, argv + argc));
  // Before the settings are read: asking for the usage changes nothing.
  if (settings_help_asked(argc, argv)) {
    std::fputs(settings_usage_text().c_str(), stdout);
    return 0;
  }
  ServerSettings settings = settings_load(argc, argv);
  if (settings.installService) return server_service().install(false);
  if (settings.uninstallService) return server_service().uninstall();
  if (settings.restartServiceAfter != 0) return server_service().restart_after(settings.restartServiceAfter);

  if (server_service().dispatch([&settings] { return server_run(settings); })) return 0;
  return server_run(settings);
}
