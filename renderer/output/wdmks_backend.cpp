#include "renderer/output/wdmks_backend.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "renderer/output/device_list.h"
#include "renderer/output/sink.h"

namespace {

// Written at start on the engine's request thread, read by the dispatchers.
DeviceCaps g_caps;
OutputSettings g_settings;
char g_device[256];

}  // namespace

int wdmks_start(int logLevel, const OutputStartParams* params) {
  out_set_log_level(logLevel);
  OUT_LOG(2, "WDM-KS back end starting");
  sink_reset_state();
  std::memset(&g_caps, 0, sizeof g_caps);
  std::snprintf(g_device, sizeof g_device, "%s", params->device ? params->device : "default");
  g_settings.maxValidBits =
      (params->maxBits == 16 || params->maxBits == 24 || params->maxBits == 32) ? params->maxBits : 0;
  g_settings.native = params->native;
  if (params->latencyMs) OUT_LOG(2, "target latency: %u ms", params->latencyMs);
  if (g_settings.maxValidBits) OUT_LOG(2, "max bit depth: %u valid bits", g_settings.maxValidBits);
  OUT_LOG(2, "bit depth playback option: %s", g_settings.native ? "native" : "always max");
  out_set_cap_set(params->capSet);
  out_set_caps_known(0);
  return sink_init(logLevel, g_device, params->ringBytes, params->rateCaps ? params->rateCaps->rates : nullptr,
                   params->idleTimeoutMs);
}

int wdmks_stop() {
  OUT_LOG(2, "WDM-KS back end stopping");
  return 1;
}

void wdmks_list_devices() {
  std::fputs("WDM-KS output devices:\n", stdout);
  // Hook: the filter walk prints one line per kernel-streaming filter here.
  std::fputs("\n", stdout);
}

int wdmks_device_rates(const char*, uint32_t*, int) { return 0; }

int wdmks_probe_unlocked(const char* name, uint32_t*, uint32_t*, uint8_t capSet) {
  if (capSet) return 1;
  OUT_LOG(2, "WDM-KS device %s not found", name ? name : "");
  return 0;
}

int wdmks_probe_locked(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet) {
  dac_probe_lock();
  int r = wdmks_probe_unlocked(name, rates, bits, capSet);
  dac_probe_unlock();
  return r;
}

int wdmks_probe_extra(const char* name, const uint32_t*, uint32_t outBits[4], DeviceCaps* outRecord) {
  if (!name || !*name || out_backend() == OUT_BACKEND_WDMKS) return 0;
  std::memset(outBits, 0, 4 * sizeof(uint32_t));
  std::memset(outRecord, 0, sizeof *outRecord);
  OUT_LOG(2, "no WDM-KS for %s - only its WASAPI test is kept", name);
  return 0;
}

platform::AudioDevicePtr wdmks_resolve_endpoint(const char*) { return nullptr; }
std::string wdmks_map_endpoint_id(const char*) { return {}; }
std::string wdmks_map_display_name(const std::string&) { return {}; }
std::string wdmks_map_ks_name(const std::string&) { return {}; }

DeviceCaps* wdmks_caps() { return &g_caps; }
const OutputSettings* wdmks_settings() { return &g_settings; }
uint32_t wdmks_opened_valid_bits() { return 0; }
uint32_t wdmks_container_bits() { return 0; }
void wdmks_format_ready() {}
void wdmks_wake() {}
