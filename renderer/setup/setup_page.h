#pragma once
// What the rest of the renderer calls in its setup page.

#include <string>
#include <vector>

struct Config;

// Keeps the console's standard error for a new instance after a restart from
// the page; called at start before standard error is pointed at the log.
void restart_keep_console();
// Hands the page's routes to the HTTP front and the page's device scan to the
// DAC watch (setup_bind_dac_watch); called once at start, before the watch starts.
void setup_page_install();
void setup_bind_dac_watch();
// Start-up: forgets earlier probe results, lists and probes every device and
// rewrites the DSD setting of every known DAC. Runs before the engine starts.
void devices_reset_at_start(const Config& settings);
// The distinct device names of the last scan, in listing order.
std::vector<std::string> scan_device_names();
// The DSD declaration (1 or 0) the last scan found for exactly this device
// name; -1 when unknown, for "default" and for the empty name.
int scan_device_index(const std::string& device_name);
// A device arrived: a full scan (through an engine restart while nothing plays).
void devices_changed(const Config& running);
// Devices were only removed: a plain listing.
void devices_rescan_notify(const Config& running);
