// The renderer program's entry: one-shot modes, the CPU placement done before
// anything else runs, and the run sequence that brings up logging, the network,
// the audio engine child and the SSDP, HTTP and GENA servers.

#include "renderer/foundation/renderer_main.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cpu_layout.h"
#include "common/log.h"
#include "common/net.h"
#include "common/network_wait.h"
#include "common/status.h"
#include "common/suite_files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "renderer/engine/engine_host.h"
#include "renderer/engine/local_play.h"
#include "renderer/engine/engine_main.h"
#include "renderer/foundation/config.h"
#include "renderer/foundation/renderer_service.h"
#include "renderer/foundation/settings_file.h"
#include "renderer/output/dac_watch.h"
#include "renderer/setup/setup_page.h"
#include "renderer/upnp/http_front.h"
#include "renderer/upnp/playlist_file.h"
#include "renderer/upnp/upnp_device.h"

namespace {

constexpr const char* kProductLine = "Orvik Sorvane Network Renderer 0.8.1.2";

// Notes gathered before logging exists; main thread only.
struct CpuNote {
  bool warning;
  std::string text;
};
std::vector<CpuNote> g_cpu_notes;

void cpu_note(bool warning, std::string text) { g_cpu_notes.push_back({warning, std::move(text)}); }

std::string error_or_unknown(const std::string& error) { return error.empty() ? "unknown" : error; }

// Works out the layout, writes "cpu-layout.json" and places the process on the
// UPnP cores when pinning is on and possible.
void place_process(const Config& config) {
  const CpuLayout& layout = cpu_layout_get();
  const bool pinning = config.pinCores && layout.pinning_possible;

  std::string summary = std::string(layout.name) + ": " + std::to_string(layout.physical) + " cores, " +
                        std::to_string(layout.logical) + " threads";
  if (layout.hybrid) summary += ", hybrid (P/E cores)";
  summary += "; layout: ";
  summary += layout.layout_text;
  cpu_note(false, summary);

  if (!layout.pinning_possible) {
    cpu_note(true, std::to_string(layout.physical) + " cores, " + std::to_string(layout.logical) +
                       " threads: fewer than the 4 cores needed" +
                       (config.pinCores ? " - core pinning is not used" : " - core pinning is not available"));
  }

  std::string error;
  int written = cpu_layout_write(pinning, kProductLine, error);
  if (written > 0)
    cpu_note(false, "core layout written to " + cpu_layout_path());
  else if (written < 0)
    cpu_note(true, "core layout not written: " + error_or_unknown(error));

  if (pinning) {
    char description[161];
    cpu_role_describe(layout.upnp, description, sizeof description);
    std::string place_error;
    if (cpu_place_process(layout.upnp, place_error))
      cpu_note(false, std::string("UPnP process placed on ") + description);
    else
      cpu_note(true, "UPnP process not placed on a core: " + error_or_unknown(place_error));
  }
}

// Console stop: goodbye, engine down, exit 0. Runs on the signal thread.
bool console_ctrl_handler(int control_type) {
  switch (control_type) {
    case platform::kConsoleCtrlC:
    case platform::kConsoleCtrlBreak:
    case platform::kConsoleClose:
    case platform::kConsoleLogoff:
    case platform::kConsoleShutdown:
      break;
    default:
      return false;
  }
  // Before the engine stops, so that nothing the shutdown does is saved.
  playlist_save_now();
  ssdp_byebye();
  engine_host_stop();
  // As at a service stop: control points stay subscribed across a restart.
  gena_save_subscriptions();
  fflush(stdout);
  fflush(stderr);
  std::_Exit(0);
}

// Standard error becomes the log file (append) or the null device; true when
// the log file is open.
bool open_log(const std::string& log_file) {
  if (!log_file.empty() && std::freopen(log_file.c_str(), "a", stderr) != nullptr) return true;
  if (std::freopen(platform::null_device(), "w", stderr) == nullptr) {
    // Nothing sensible is left to write to; lines are dropped.
  }
  return false;
}

void write_banner(const Config& config, const std::string& address) {
  std::string banner;
  banner += std::string(kProductLine) + " - \"" + config.friendlyName + "\"\n";
  banner += "Setup page: http://" + host_name_or(address) + ":" + std::to_string(config.httpPort) +
            "/renderer/setup\n";
  banner += "Logging to " + config.logFile + "\n";
  banner += "Close this window or press Ctrl+C to stop.\n\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

std::vector<SsdpAnnouncement> renderer_announcements(const Config& config) {
  SsdpAnnouncement a;
  a.udn = config.udn;
  a.device_type = "urn:schemas-upnp-org:device:MediaRenderer:1";
  a.description_path = "/renderer/description.xml";
  a.service_types = {"urn:schemas-upnp-org:service:AVTransport:1",
                     "urn:schemas-upnp-org:service:RenderingControl:1",
                     "urn:schemas-upnp-org:service:ConnectionManager:1"};
  if (config.openHome)
    for (const std::string& name : openhome_service_names()) a.service_types.push_back(openhome_service_type(name));
  return {a};
}

}  // namespace

int renderer_run(Config config) {
  const bool as_service = running_as_service();

  if (config.waitPid > 0) platform::process_wait_pid(config.waitPid, 15000);

  if (!as_service) restart_keep_console();
  const bool logging = open_log(config.logFile);
  log_configure(config.debug, logging);
  // Said at every start, log or none: a settings file beside the program is
  // read instead of the data folder's, and a user must be able to see that
  // (first, before a wait for the network that may be long).
  settingsplace::say(config_place(), kRendererIniName);
  if (log_enabled())
    log_write(config_place().why == settingsplace::Why::data_folder ? LOG_INFO : LOG_WARN, "main",
              settingsplace::console_line(config_place(), kRendererIniName));

  for (const std::string& message : config_notes_take())
    if (log_enabled()) log_write(LOG_WARN, "main", message);
  for (const CpuNote& note : g_cpu_notes)
    if (log_enabled()) log_write(note.warning ? LOG_WARN : LOG_INFO, "cpu", note.text);
  g_cpu_notes.clear();

  winsock_start();

  if (as_service) {
    service_report_running();
    network_wait(config.bindIp, 30);
    if (!started_noboot()) {
      if (log_enabled())
        log_write(LOG_INFO, "main",
                  "network ready - waiting 20 s before the DACs are tested and the audio engine starts");
      std::this_thread::sleep_for(std::chrono::milliseconds(20000));
    }
  } else {
    platform::signals_set_handler(console_ctrl_handler);
    network_wait(config.bindIp, 30);
  }

  if (config.bindIp.empty()) config.bindIp = lan_address();
  const std::string address = config.bindIp;

  if (log_enabled()) write_banner(config, address);

  if (log_enabled()) {
    std::string line = std::string(kProductLine) + " starting";
    if (as_service) line += " as a service";
    line += ": friendly-name=\"" + config.friendlyName + "\"";
    line += " udn=" + config.udn;
    line += " http-port=" + std::to_string(config.httpPort);
    line += " event-port=" + std::to_string(config.eventPort);
    line += " ip=" + address;
    line += " device=\"" + config.outputDevice + "\"";
    line += " config=" + config.settingsPath;
    log_write(LOG_INFO, "main", line);
  }
  if (address == "127.0.0.1" && log_enabled())
    log_write(LOG_WARN, "main",
              "could not detect a LAN address -- control points on other machines will not find this "
              "renderer; set bindIp in the ini file");

  if (config.openHome) openhome_init(config, address);
  transport_start(config);
  gena_start(config);
  setup_page_install();
  devices_reset_at_start(config);
  local_play_install();
  static const EngineHostVolume engine_volume{renderer_volume_get, renderer_volume_set, renderer_mute_set};
  engine_host_set_volume_port(&engine_volume);
  if (!engine_host_start(config, transport_post) && log_enabled())
    log_write(LOG_ERROR, "main", "audio engine failed to start -- the setup page is still available");

  ProductInfo& product = product_info();
  product.product = "renderer";
  product.version = "0.8.1.2";
  product.release_date = "2026-12-16";
  playing_events_set(false);
  static const DacHostHooks dac_host_hooks{
      [] { engine_host_restart(true); },
      [] { return engine_host_device_key(); },
      [] { return engine_device_caps_known(); },
      [] {
        transport_post(1024);
        ssdp_reannounce(!gena_has_openhome_subscriber());
      },
  };
  dac_watch_set_host_hooks(&dac_host_hooks);
  dac_watch_start(config);

  std::vector<SsdpAnnouncement> announcements = renderer_announcements(config);

  // Each thread owns copies of its arguments. SSDP starts once the HTTP port
  // is bound: a control point that fetches the description on the first
  // announcement finds it there, and a port another copy holds is never
  // announced as this one's.
  std::promise<bool> http_bound;
  std::shared_future<bool> bound = http_bound.get_future().share();
  std::thread http([config, address, &http_bound] {
    http_front_thread(config, address, [&http_bound](bool ok) { http_bound.set_value(ok); });
  });
  std::thread ssdp([config, announcements, bound] {
    ssdp_responder_thread(config, announcements, [bound] { return bound.get(); });
  });
  std::thread gena([config] { gena_listener_thread(config); });

  if (log_enabled()) log_write(LOG_INFO, "main", "all subsystem threads started");
  service_report_running();

  ssdp.join();
  http.join();
  gena.join();

  engine_host_stop();
  winsock_stop();
  // All three servers ended by themselves because they could not bind: report
  // a failure, so that the service manager starts the renderer again.
  return 1;
}

int renderer_main(int argc, char** argv) {
  // Stop signals are taken by the signal thread only: block them and start that
  // thread before any other thread exists, so every thread inherits the mask.
  // Until a handler is set (console run), a signal takes its default action.
  platform::signals_start();

  Config config = config_load(argc, argv);

  if (config.listDevices || config.listDevicesFull) {
    engine_list_devices_main(config.listDevicesFull);
    return 0;
  }
  if (config.eqSelftest) return eq_selftest_main(config);
  if (!config.selftestFile.empty())
    return engine_selftest_main(config.selftestFile, config.selftestRate, config.selftestContainer,
                                config.selftestDop, config.selftestSeek, config.selftestUpsample,
                                config.selftestRatio);
  if (config.engine) return engine_main(config);
  if (config.installService) return service_install(config.noBootWait);
  if (config.uninstallService) return service_uninstall();
  if (config.restartServiceAfter > 0) return service_restart_after(config.restartServiceAfter);

  unsetenv("ORVIK_AUDIO_CORE");
  place_process(config);

  if (service_dispatch([&config] { return renderer_run(config); })) return service_exit_code();
  return renderer_run(config);
}
