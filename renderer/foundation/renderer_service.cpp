#include "renderer/foundation/renderer_service.h"

#include <cstdio>
#include <cstdlib>

#include "renderer/engine/engine_host.h"
#include "renderer/upnp/playlist_file.h"
#include "renderer/upnp/upnp_device.h"

ServiceDefinition renderer_service_definition() {
  ServiceDefinition s;
  s.name = "OrvikRenderer";
  s.display_name = "Orvik Sorvane Network Renderer";
  s.description =
      "Orvik Sorvane Network Renderer. Plays music sent by control points such as JPLAY or mConnect, from "
      "servers such as MinimServer, Tidal and Qobuz. Set up at http://<this PC>:8300/renderer/setup";
  s.firewall_rule = "Orvik Renderer";
  s.program_file = "OrvikRenderer";
  // Audio, device and network services it needs, as systemd names them.
  s.dependencies = {"sound.target", "systemd-udevd.service", "network-online.target", "nss-lookup.target"};
  s.accept_preshutdown = true;
  s.stop_hint_ms = 30000;
  s.restart_failed_hint_ms = 8000;
  s.stop_timeout_ms = 60000;
  s.restart_delays_ms = {2000, 2000, 5000};
  s.failure_reset_s = 86400;
  return s;
}

RendererStopSteps renderer_stop_steps() {
  RendererStopSteps s;
  s.engine_host_stop = [](const std::function<void()>& step) { ::engine_host_stop(step); };
  s.transport_stop = [](int grace_ms) { ::transport_stop(grace_ms); };
  s.gena_save_subscriptions = [] { ::gena_save_subscriptions(); };
  s.ssdp_byebye = [] { ::ssdp_byebye(); };
  s.playlist_save = [] { ::playlist_save_now(); };
  return s;
}

ServiceStopWork renderer_stop_work(RendererStopSteps steps) {
  ServiceStopWork w;
  w.stop = [steps] {
    // Before the engine stops, so that nothing the shutdown does is saved.
    if (steps.playlist_save) steps.playlist_save();
    // The final events go out while the child is still releasing its memory; the
    // transport thread itself is not ended.
    auto transport_stop = steps.transport_stop;
    steps.engine_host_stop([transport_stop] { transport_stop(3000); });
    // Saved after the last events, so control points stay subscribed across a restart.
    steps.gena_save_subscriptions();
    steps.ssdp_byebye();
  };
  w.restart_failed = [steps] {
    if (steps.playlist_save) steps.playlist_save();
    steps.ssdp_byebye();
    steps.engine_host_stop({});
  };
  return w;
}

ServiceHost& renderer_service() {
  // Never destroyed: the stop thread and the signal thread use it until the exit.
  static ServiceHost* host = new ServiceHost(renderer_service_definition(), renderer_stop_work(renderer_stop_steps()));
  return *host;
}

int service_install(bool no_boot_wait) { return renderer_service().install(no_boot_wait); }
int service_uninstall() { return renderer_service().uninstall(); }
int service_restart_after(int process_id) { return renderer_service().restart_after(process_id); }

bool service_dispatch(std::function<int()> body) { return renderer_service().dispatch(std::move(body)); }
int service_exit_code() { return renderer_service().exit_code(); }
void service_main(const std::vector<std::string>& args) { renderer_service().service_main(args); }

uint32_t service_control_handler(uint32_t control, uint32_t event_type, void* event_data, void*) {
  return renderer_service().control(control, event_type, event_data);
}

void service_stop_sequence() {
  renderer_service().stop_sequence();
  std::fflush(nullptr);
  std::_Exit(0);  // not reached: the stop sequence ends the process
}

void service_report_status(platform::ServiceState state, uint32_t exit_code, uint32_t wait_hint_ms) {
  renderer_service().report_status(state, exit_code, wait_hint_ms);
}
void service_report_running() { renderer_service().report_running(); }
void service_report_stopping() { renderer_service().report_stopping(); }

void service_restart_for_settings() {
  renderer_service().restart_for_settings();
  std::fflush(nullptr);
  std::_Exit(1);  // not reached: both paths end the process
}

bool running_as_service() { return renderer_service().running_as_service(); }
bool started_noboot() { return renderer_service().started_noboot(); }
bool firewall_rule_add() { return renderer_service().firewall_rule_add(); }
void firewall_rule_delete() { renderer_service().firewall_rule_delete(); }
