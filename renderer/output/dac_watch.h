#pragma once
// Keeps the DAC state of the renderer process: is the configured DAC connected
// and set up, and may playback start.

#include <functional>
#include <string>
#include <vector>

struct Config;

// Unknown: the devices could not be listed; playback is blocked and the name
// carries no suffix.
enum DacState : int { DAC_READY = 0, DAC_NONE = 1, DAC_NEEDS_SETUP = 2, DAC_UNKNOWN = 3 };

void dac_watch_start(const Config& run_config);
void dac_state_refresh();
std::string dac_name_with_state(const std::string& name);
bool dac_blocks_playback();
std::string dac_block_reason();

// Helpers of the state and the play gate.
std::string dac_name_normalize(const std::string& text);
std::vector<std::string> dac_endpoint_names();
// The first name that begins with the key, else the first whose normalised form
// begins with the normalised key; empty when none does.
std::string dac_find_endpoint(const std::vector<std::string>& names, const std::string& key);
int dac_state_compute();

// The names of the active endpoints that a USB bus enumerated.
std::vector<std::string> dac_usb_endpoint_names();
// The key of the device's saved per-DAC settings (exact, else by normalised
// form), or "".
std::string dac_saved_key(const Config& cfg, const std::string& name);
// The only connected USB DAC when it has no saved settings, else "".
std::string dac_only_new_usb_dac(const Config& cfg);
void dac_follow_device(Config& cfg, const std::string& name);
void dac_switch_saved(Config& cfg, const std::string& saved, const std::string& name);
// One pass of the watch over the settings file of the watch's configuration.
void dac_rescan(const Config& watch, bool firstPass);

// What the watch asks of the setup page. The page registers them at its start,
// before the watch starts (setup_page_install); until then the watch knows no
// scanned device and tells the page nothing.
struct DacSetupHooks {
  void (*devices_changed)(const Config& running);
  void (*devices_rescan_notify)(const Config& running);
  std::vector<std::string> (*scan_device_names)();
  int (*scan_device_index)(const std::string& device_name);
};
// The struct must outlive the watch; null forgets them.
void dac_watch_set_setup_hooks(const DacSetupHooks* hooks);

// What the watch asks of the engine host and the UPnP device. The renderer
// registers them at its start, before the watch starts; until then the watch
// restarts nothing, announces nothing and knows no engine device.
struct DacHostHooks {
  void (*restart_engine)();
  std::string (*device_key)();       // the engine child's device
  bool (*device_caps_known)();       // the engine has reported the device's formats
  void (*announce)();                // a changed name: OpenHome event and SSDP
};
// The struct must outlive the watch; null forgets them.
void dac_watch_set_host_hooks(const DacHostHooks* hooks);

// What the watch asks of the engine host and the setup page (tests replace them;
// by default they are the registered hooks).
struct DacWatchPorts {
  std::function<void()> restart_engine;
  std::function<void(const Config&)> devices_changed;
  std::function<void(const Config&)> devices_rescan_notify;
  std::function<std::vector<std::string>()> scan_device_names;
  std::function<int(const std::string&)> scan_device_index;
  std::function<std::string()> device_key;  // the engine child's device
  std::function<void()> announce;           // a changed name: OpenHome event and SSDP
};
void dac_watch_set_ports(const DacWatchPorts& ports);
void dac_watch_reset_ports();
// Ends the watch thread after its current pass (tests; the renderer never does).
void dac_watch_stop();
// The quiet period after a notification (tests shorten it).
void dac_watch_set_quiet_ms(int ms);
