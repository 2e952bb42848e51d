#pragma once
// What the rest of the renderer calls in its setup page.

#include <string>
#include <vector>

struct Config;

// Hands the page's routes to the HTTP front; called once at start.
void setup_page_install();
void devices_reset_at_start(const Config& settings);
std::vector<std::string> scan_device_names();
int scan_device_index(const std::string& device_name);
void devices_changed(const Config& running);
void devices_rescan_notify(const Config& running);
