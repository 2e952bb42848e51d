// Start-up placeholders of the setup page: the device scan is not built yet, so
// the scan knows no devices and a device change only drops the stale files.

#include <cstdio>

#include "platform/paths.h"
#include "renderer/foundation/config.h"
#include "renderer/setup/setup_page.h"

void devices_reset_at_start(const Config& settings) {
  std::string dir = platform::path_parent(settings.settingsPath);
  std::remove(platform::path_join(dir, "OrvikRenderer.probe").c_str());
  std::remove(platform::path_join(dir, "OrvikRenderer.devices").c_str());
}

std::vector<std::string> scan_device_names() { return {}; }
int scan_device_index(const std::string&) { return -1; }
void devices_changed(const Config&) {}
void devices_rescan_notify(const Config&) {}
