// The DAC state and the play gate of the renderer process. The state is worked
// out once at start and again on `dac_state_refresh`; following hot-plugging by
// itself (the watch thread) is not built yet.

#include "renderer/output/dac_watch.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/status.h"
#include "platform/audio_device.h"
#include "renderer/engine/engine_host.h"
#include "renderer/foundation/config.h"
#include "renderer/setup/setup_page.h"
#include "renderer/upnp/upnp_device.h"

namespace {

std::atomic<int> g_dac_state{DAC_READY};
std::string g_watched_name;  // written by dac_watch_start before anything reads it
std::mutex g_refresh_lock;   // serialises dac_state_refresh

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string dac_name_normalize(const std::string& text) {
  // "Speakers (2- USB DAC)" -> "Speakers (USB DAC)": Windows numbers a device
  // that comes back under another port, and so may the device layer.
  size_t open = text.find('(');
  if (open == std::string::npos) return text;
  size_t i = open + 1;
  size_t digits = i;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == i || digits + 1 >= text.size() || text[digits] != '-' || text[digits + 1] != ' ') return text;
  return text.substr(0, i) + text.substr(digits + 2);
}

std::vector<std::string> dac_endpoint_names() {
  std::vector<std::string> names;
  for (const platform::AudioDevicePtr& device : platform::audio_active_render_devices())
    if (device) names.push_back(device->info().name);
  return names;
}

std::string dac_find_endpoint(const std::vector<std::string>& names, const std::string& key) {
  for (const std::string& name : names)
    if (starts_with(name, key)) return name;
  const std::string normal_key = dac_name_normalize(key);
  for (const std::string& name : names)
    if (starts_with(dac_name_normalize(name), normal_key)) return name;
  return {};
}

int dac_state_compute() {
  const std::string key = dac_section_key(engine_host_device_key());
  const std::vector<std::string> names = dac_endpoint_names();
  if (key != "default" && !dac_find_endpoint(names, key).empty()) return DAC_READY;
  for (const std::string& scanned : scan_device_names())
    if (!dac_find_endpoint(names, dac_section_key(scanned)).empty()) return DAC_NEEDS_SETUP;
  if (key != "default") return DAC_NONE;
  return names.empty() ? DAC_NONE : DAC_NEEDS_SETUP;
}

void dac_watch_start(const Config& run_config) {
  g_watched_name = run_config.friendlyName;
  g_dac_state.store(dac_state_compute());
  if (g_dac_state.load() != DAC_READY && log_enabled())
    log_write(LOG_INFO, "dac-watch", "renderer name \"" + dac_name_with_state(g_watched_name) + "\"");
}

void dac_state_refresh() {
  std::lock_guard<std::mutex> lock(g_refresh_lock);
  int now = dac_state_compute();
  int before = g_dac_state.exchange(now);
  if (before == now) return;
  if (log_enabled())
    log_write(LOG_INFO, "dac-watch", "renderer name now \"" + dac_name_with_state(g_watched_name) + "\"");
  transport_post(1024);
  ssdp_reannounce(!gena_has_openhome_subscriber());
}

std::string dac_name_with_state(const std::string& name) {
  switch (g_dac_state.load()) {
    case DAC_NONE: return name + " [No DAC]";
    case DAC_NEEDS_SETUP: return name + " [Setup DAC]";
    default: return name;
  }
}

bool dac_blocks_playback() { return g_dac_state.load() != DAC_READY; }

std::string dac_block_reason() {
  const std::string key = dac_section_key(engine_host_device_key());
  if (key == "default") return "Need to setup DAC";
  if (dac_find_endpoint(dac_endpoint_names(), key).empty()) return "DAC not connected";
  if (engine_device_caps_known()) return playback_block_reason();
  return "Need to setup DAC";
}
