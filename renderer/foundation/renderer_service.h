#pragma once
// The renderer as the system service "OrvikRenderer": its names, its stop work,
// and the process-wide service functions that main, the run sequence, the engine
// host and the setup page call.
//
// On this platform the service manager is systemd (or the simulated manager where
// systemd does not run): install writes the unit
// /etc/systemd/system/OrvikRenderer.service and runs systemctl; "started by the
// service manager" means the unit's ORVIK_SERVICE=1; stop requests arrive as
// SIGTERM on the signal thread.

#include <cstdint>
#include <functional>
#include <vector>

#include "common/service.h"

// "OrvikRenderer", its display name, description, firewall rule and dependencies;
// it accepts STOP, SHUTDOWN and PRESHUTDOWN.
ServiceDefinition renderer_service_definition();

// The calls the stop makes into the rest of the renderer (tests hand in fakes).
struct RendererStopSteps {
  // Stops the engine child; the step (when set) runs once the child closed the DAC.
  std::function<void(const std::function<void()>& step)> engine_host_stop;
  std::function<void(int grace_ms)> transport_stop;
  std::function<void()> gena_save_subscriptions;
  std::function<void()> ssdp_byebye;
  // Writes an OpenHome playlist change still waiting for its saver (may be empty).
  std::function<void()> playlist_save;
};

// engine_host_stop, transport_stop, gena_save_subscriptions and ssdp_byebye.
RendererStopSteps renderer_stop_steps();

// Stop: the engine stop, running during it transport_stop(3000) (the final GENA
// events go out), then the GENA subscriptions saved, then the SSDP goodbye.
// Restart helper not started: the SSDP goodbye, then the engine stop with no step.
ServiceStopWork renderer_stop_work(RendererStopSteps steps);

// The process's service, made on first use with the real stop steps.
ServiceHost& renderer_service();

// ---- one-shot modes (their results are the exit codes) ----
// "--install-service" ["--no-boot-wait"]: 0 installed and running, 1 otherwise.
int service_install(bool no_boot_wait);
// "--uninstall-service": 0 done (also when not installed), 1 no service manager.
int service_uninstall();
// "--restart-service-after <pid>": 0 the service was started, 1 otherwise.
int service_restart_after(int process_id);

// ---- the running service ----
// True when the service manager started this process: the service has run and
// ended by the time it returns, and main returns service_exit_code(). False (the
// body not run) in a console.
bool service_dispatch(std::function<int()> body);
// 0, or 1 when the run sequence returned non-zero (the service manager then
// counts a failure and restarts the renderer).
int service_exit_code();
void service_main(const std::vector<std::string>& args);
// kServiceNoError or kServiceErrorCallNotImplemented.
uint32_t service_control_handler(uint32_t control, uint32_t event_type, void* event_data, void* context);
// Reports STOP_PENDING, stops the engine (the final GENA events during it),
// saves the GENA subscriptions, says SSDP goodbye, reports STOPPED, exit code 0.
[[noreturn]] void service_stop_sequence();
void service_report_status(platform::ServiceState state, uint32_t exit_code, uint32_t wait_hint_ms);
// RUNNING; nothing in a console, and nothing once a stop is under way.
void service_report_running();
// STOP_PENDING again with the next check point, while a stop waits for the engine.
void service_report_stopping();
// The setup page's restart for new settings; ends the process (0 via the restart
// helper, 1 when the helper cannot be started so the service manager restarts it).
[[noreturn]] void service_restart_for_settings();
bool running_as_service();
bool started_noboot();
bool firewall_rule_add();
void firewall_rule_delete();
