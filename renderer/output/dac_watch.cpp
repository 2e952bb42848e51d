// The DAC state and the play gate of the renderer process, and the watch thread
// that follows DACs being plugged in and out: it follows the configured DAC to a
// renumbered name, switches to the one connected DAC with saved settings, or
// takes a new DAC that is the only USB DAC connected, each time through the
// settings file and a restart of the audio engine.

#include "renderer/output/dac_watch.h"

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/status.h"
#include "platform/audio_device.h"
#include "renderer/foundation/config.h"
#include "renderer/foundation/settings_file.h"
#include "renderer/output/wdmks_backend.h"

namespace {

// Starts as ready, so dac_blocks_playback lets playback through until dac_watch_start stores a
// computed state.
std::atomic<int> g_dac_state{DAC_READY};
std::string g_watched_name;  // written by dac_watch_start before anything reads it
std::mutex g_refresh_lock;   // serialises dac_state_refresh

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Text comes back unchanged unless its first parenthesis is followed directly by digits and "- ".
// "DAC (24 bit)" therefore stays as it is. The closing parenthesis is not needed, so a shortened
// key normalizes the same way as a full name.
std::string dac_name_normalize(const std::string& text) {
  // "Speakers (2- USB DAC)" -> "Speakers (USB DAC)": Windows numbers a device
  // that comes back under another port, and so may the device layer.
  size_t open = text.find('(');
  if (open == std::string::npos) return text;
  size_t i = open + 1;
  size_t digits = i;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // The length test comes before text[digits + 1] is read, so a name ending in digits or in the
  // dash is not read past its end.
  if (digits == i || digits + 1 >= text.size() || text[digits] != '-' || text[digits + 1] != ' ') return text;
  return text.substr(0, i) + text.substr(digits + 2);
}

std::vector<std::string> dac_endpoint_names() {
  std::vector<std::string> names;
  for (const platform::AudioDevicePtr& device : platform::audio_active_render_devices())
    if (device) names.push_back(device->info().name);
  return names;
}

// The key is matched as a prefix, and the full endpoint name is returned, or an empty string if
// nothing matches. The first loop tries all names as they stand before numbering is ignored; with
// one loop, a renumbered twin listed earlier could win over the exact device.
std::string dac_find_endpoint(const std::vector<std::string>& names, const std::string& key) {
  for (const std::string& name : names)
    if (starts_with(name, key)) return name;
  const std::string normal_key = dac_name_normalize(key);
  for (const std::string& name : names)
    if (starts_with(dac_name_normalize(name), normal_key)) return name;
  return {};
}

namespace {

// Present by name among the endpoints, or through the endpoint map.
bool dac_present(const std::vector<std::string>& names, const std::string& key) {
  return !dac_find_endpoint(names, key).empty() || wdmks_resolve_endpoint(key.c_str()) != nullptr;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

void watch_log(int level, const std::string& text) {
  if (log_enabled()) log_write(level, "dac-watch", text);
}

}  // namespace

namespace {

// Set at start, before the watch thread runs; read by it.
std::atomic<const DacSetupHooks*> g_setup_hooks{nullptr};

// The acquire load pairs with the release store in the setter, so a table filled in before it was
// set is seen complete here.
const DacSetupHooks* setup_hooks() { return g_setup_hooks.load(std::memory_order_acquire); }

std::atomic<const DacHostHooks*> g_host_hooks{nullptr};

const DacHostHooks* host_hooks() { return g_host_hooks.load(std::memory_order_acquire); }

// Each port looks up its hook table when called, not when built, so hooks may be set after the
// ports exist. Without a table or an entry, the actions do nothing and the queries return an empty
// list, an empty string or -1.
DacWatchPorts default_ports() {
  DacWatchPorts p;
  p.restart_engine = [] {
    if (const DacHostHooks* h = host_hooks(); h && h->restart_engine) h->restart_engine();
  };
  p.devices_changed = [](const Config& c) {
    if (const DacSetupHooks* h = setup_hooks(); h && h->devices_changed) h->devices_changed(c);
  };
  p.devices_rescan_notify = [](const Config& c) {
    if (const DacSetupHooks* h = setup_hooks(); h && h->devices_rescan_notify) h->devices_rescan_notify(c);
  };
  p.scan_device_names = [] {
    const DacSetupHooks* h = setup_hooks();
    return h && h->scan_device_names ? h->scan_device_names() : std::vector<std::string>{};
  };
  p.scan_device_index = [](const std::string& n) {
    const DacSetupHooks* h = setup_hooks();
    return h && h->scan_device_index ? h->scan_device_index(n) : -1;
  };
  p.device_key = [] {
    const DacHostHooks* h = host_hooks();
    return h && h->device_key ? h->device_key() : std::string{};
  };
  p.announce = [] {
    if (const DacHostHooks* h = host_hooks(); h && h->announce) h->announce();
  };
  return p;
}

// Allocated once and not deleted, so the detached watch thread can still use the table while
// static objects are being destroyed at exit.
DacWatchPorts& ports() {
  static DacWatchPorts* p = new DacWatchPorts(default_ports());
  return *p;
}

}  // namespace

// The cases are tried in order: the configured DAC present gives ready, any scanned DAC present
// gives needs setup. With neither, a configured but absent DAC gives none, while the key "default"
// gives needs setup as long as some endpoint exists.
int dac_state_compute() {
  // When the devices cannot be listed nothing can be told: never "ready".
  if (!platform::audio_system().can_enumerate()) return DAC_UNKNOWN;
  const std::string key = dac_section_key(ports().device_key());
  const std::vector<std::string> names = dac_endpoint_names();
  if (key != "default" && dac_present(names, key)) return DAC_READY;
  for (const std::string& scanned : ports().scan_device_names())
    if (dac_present(names, dac_section_key(scanned))) return DAC_NEEDS_SETUP;
  if (key != "default") return DAC_NONE;
  return names.empty() ? DAC_NONE : DAC_NEEDS_SETUP;
}

std::vector<std::string> dac_usb_endpoint_names() {
  std::vector<std::string> names;
  for (const platform::AudioDevicePtr& device : platform::audio_active_render_devices()) {
    if (!device) continue;
    std::string e = device->info().enumeratorName;
    // Upper-casing makes the comparison below independent of case; the cast to unsigned char keeps
    // toupper defined for bytes above 127.
    for (char& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (e == "USB") names.push_back(device->info().name);
  }
  return names;
}

// Returns the key as it is spelled in cfg.dacs, which can differ from the name passed in: settings
// saved for "Speakers (USB DAC)" are found for "Speakers (2- USB DAC)". Callers need that spelling
// to move the entry. Empty means no saved settings.
std::string dac_saved_key(const Config& cfg, const std::string& name) {
  const std::string key = dac_section_key(name);
  if (cfg.dacs.count(key)) return key;
  const std::string normal = dac_name_normalize(key);
  for (const auto& entry : cfg.dacs)
    if (dac_name_normalize(entry.first) == normal) return entry.first;
  return {};
}

// Gives a name only if exactly one USB endpoint is active and it has no saved settings. Two USB
// DACs give an empty result even if just one of them is new.
std::string dac_only_new_usb_dac(const Config& cfg) {
  std::vector<std::string> usb = dac_usb_endpoint_names();
  if (usb.size() == 1 && dac_saved_key(cfg, usb[0]).empty()) return usb[0];
  return {};
}

// Changes the device name but keeps a "wdmks:" prefix, so following a renumbered DAC does not
// change the back end choice.
void dac_follow_device(Config& cfg, const std::string& name) {
  bool wdmks = cfg.outputDevice.compare(0, 6, "wdmks:") == 0;
  cfg.outputDevice = (wdmks ? "wdmks:" : "") + dac_section_key(name);
}

// saved must be an existing key of cfg.dacs, as returned by dac_saved_key. If the device now has
// another name, its entry moves to the new key, and the copy has to come before the erase. Only
// then are the settings applied, because they are looked up under the new key.
void dac_switch_saved(Config& cfg, const std::string& saved, const std::string& name) {
  const std::string k = dac_section_key(name);
  if (k != saved) {
    cfg.dacs[k] = cfg.dacs[saved];
    cfg.dacs.erase(saved);
  }
  config_apply_dac(cfg, k);
}

namespace {

// Changes c and writes it to the settings file; the engine is restarted only after a successful
// save, since it would otherwise come up without the new DAC in its settings.
void dac_take_new(const Config& watch, Config& c, const std::string& name, const std::string& prefix) {
  const std::string k = dac_section_key(name);
  c.outputDevice = k;
  config_apply_dac(c, k);
  int d = ports().scan_device_index(k);
  // Only a definite 1 turns DSD on. Both 0 and -1 leave it off and differ just in the log text.
  // The flag is set before the current settings are stored for this DAC.
  c.dsd = d == 1;
  dac_settings_store_current(c);
  // A settings file without a udn takes the one from the running configuration, so the save does
  // not leave it empty.
  if (c.udn.empty()) c.udn = watch.udn;
  if (config_save(c, watch.settingsPath)) {
    const char* dsd = d == 1   ? "declares DSD - DSD sent as DoP"
                      : d == 0 ? "does not declare DSD - DSD converted to PCM"
                               : "DSD support not known - DSD converted to PCM";
    watch_log(LOG_INFO, prefix + "; new DAC " + quoted(k) +
                            " is the only USB DAC connected - taken with the default settings (" + dsd +
                            "), saved, and the audio engine restarted");
    ports().restart_engine();
  } else {
    watch_log(LOG_WARN, "new DAC " + quoted(k) +
                            " connected, but the settings file could not be written - set it up on the setup page");
  }
}

// Arrival and removal notifications: the callback only flags and wakes.
struct WatchSignals {
  platform::AudioEvent wake;
  std::atomic<bool> arrival{false};
  std::atomic<bool> quit{false};
};

std::mutex g_signals_lock;
// Being weak, this does not keep the signals alive after the watch has ended; dac_watch_stop then
// finds nothing to stop.
std::weak_ptr<WatchSignals> g_signals;  // the running watch, for dac_watch_stop

}  // namespace

// Settings are read again from the file, because watch holds the values from start and the file
// may have changed since. A configured DAC that is still present ends the pass early; otherwise at
// most one change is saved, followed by an engine restart. The first pass looks through all
// endpoints, later passes rely on the scanned device list.
void dac_rescan(const Config& watch, bool firstPass) {
  if (!firstPass) ports().devices_changed(watch);
  Config c = config_load_file(watch.settingsPath);
  const std::string key = dac_section_key(c.outputDevice);
  const bool none = key == "default";
  const std::vector<std::string> names = dac_endpoint_names();
  if (!none) {
    const std::string found = dac_find_endpoint(names, key);
    // The configured name still matches as it stands, so nothing has to change. A nonempty result
    // that gets past this line matched only with its number ignored, which means the DAC was
    // renumbered.
    if (starts_with(found, key)) return;
    if (!found.empty()) {
      std::string saved = dac_saved_key(c, key);
      if (!saved.empty()) {
        // With saved settings the entry moves along to the new name; without them only the output
        // device name is changed.
        dac_switch_saved(c, saved, found);
      } else {
        dac_follow_device(c, found);
      }
      if (config_save(c, watch.settingsPath)) {
        watch_log(LOG_INFO, quoted(key) + " is now connected as " + quoted(dac_section_key(found)) +
                                " - following it with the same settings and restarting the audio engine");
        ports().restart_engine();
      }
      return;
    }
    // The DAC has no matching endpoint but is known to the endpoint map, so it counts as connected
    // and is not replaced by another one.
    if (wdmks_resolve_endpoint(key.c_str())) return;
  }
  const std::string prefix = none ? "no DAC set up" : quoted(key) + " is not connected";
  if (firstPass) {
    // Pairs of saved key and current endpoint name. The two can differ in numbering, and
    // dac_switch_saved needs both. Just one pair leads to a switch; with two or more the choice is
    // left to the user.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& n : names) {
      std::string s = dac_saved_key(c, n);
      if (!s.empty()) pairs.push_back({s, n});
    }
    if (pairs.size() == 1) {
      const std::string k = dac_section_key(pairs[0].second);
      dac_switch_saved(c, pairs[0].first, pairs[0].second);
      if (config_save(c, watch.settingsPath)) {
        watch_log(LOG_INFO, prefix + "; " + quoted(k) +
                                " is, with saved settings - switching to it with its own settings and restarting the "
                                "audio engine");
        ports().restart_engine();
      } else {
        watch_log(LOG_WARN, quoted(k) + " is connected with saved settings, but the settings file could not be written");
      }
    } else if (pairs.empty()) {
      // No connected DAC has saved settings, so a new one may be taken, provided it is the only
      // USB DAC.
      std::string n = dac_only_new_usb_dac(c);
      if (!n.empty()) dac_take_new(watch, c, n, prefix);
    } else {
      std::string list;
      for (const auto& p : pairs) list += (list.empty() ? "" : ", ") + quoted(dac_section_key(p.second));
      watch_log(LOG_INFO, prefix + "; more than one connected DAC has saved settings (" + list +
                              ") - not switching: choose one on the setup page");
    }
    return;
  }
  std::vector<std::string> scanned = ports().scan_device_names();
  // Saved settings are considered only if the scan found a single device. With none or several, s
  // stays empty and the new USB DAC check below decides.
  std::string s = scanned.size() == 1 ? dac_saved_key(c, scanned[0]) : std::string();
  if (!s.empty()) {
    const std::string k = dac_section_key(scanned[0]);
    dac_switch_saved(c, s, scanned[0]);
    if (config_save(c, watch.settingsPath)) {
      watch_log(LOG_INFO, prefix + "; " + quoted(k) + " is, with saved settings - switching to it and restarting the audio engine");
      ports().restart_engine();
    } else {
      watch_log(LOG_WARN, quoted(k) + " is connected with saved settings, but the settings file could not be written");
    }
    return;
  }
  std::string n = dac_only_new_usb_dac(c);
  if (n.empty()) {
    watch_log(LOG_INFO, prefix + "; " + std::to_string(scanned.size()) +
                            " DACs connected - not switching (a new DAC is taken automatically only when it is the "
                            "only USB DAC connected; otherwise choose it on the setup page)");
  } else {
    dac_take_new(watch, c, n, prefix);
  }
}

void dac_watch_set_setup_hooks(const DacSetupHooks* hooks) {
  g_setup_hooks.store(hooks, std::memory_order_release);
}

void dac_watch_set_host_hooks(const DacHostHooks* hooks) {
  g_host_hooks.store(hooks, std::memory_order_release);
}

// The table is replaced without a lock, so call this and the reset while no other thread is using
// the ports.
void dac_watch_set_ports(const DacWatchPorts& p) { ports() = p; }
void dac_watch_reset_ports() { ports() = default_ports(); }

namespace {

std::atomic<int> g_quiet_ms{1500};

// Takes its own copy of the configuration and owns the registration, so it depends on nothing in
// dac_watch_start after that returns. The first pass runs before any waiting, to deal with a DAC
// that was changed before the start.
void dac_watch_thread(Config watch, std::shared_ptr<WatchSignals> signals,
                      std::unique_ptr<platform::AudioDeviceWatch> registration) {
  dac_rescan(watch, true);
  dac_state_refresh();
  for (;;) {
    signals->wake.wait(-1);
    // Each further wake starts the quiet period again, so a burst of notifications is handled
    // once. With 1500 ms, events at 0, 1000 and 2000 ms lead to one pass at about 3500 ms. Quit
    // ends the loop at once.
    while (!signals->quit && signals->wake.wait(g_quiet_ms.load())) {
    }
    if (signals->quit) return;
    // Reading and clearing in one step keeps an arrival that comes in during the rescan for the
    // next round. A burst without an arrival only reports the change and never switches DACs.
    if (signals->arrival.exchange(false)) {
      dac_rescan(watch, false);
    } else {
      ports().devices_rescan_notify(watch);
    }
    dac_state_refresh();
  }
  (void)registration;  // lives as long as the thread
}

}  // namespace

// Zero or less restores 1500. A negative value must not get through, since -1 makes the wait
// endless and the quiet period would not run out.
void dac_watch_set_quiet_ms(int ms) { g_quiet_ms.store(ms > 0 ? ms : 1500); }

// The state is computed before the thread exists, so the name and the play gate are right as soon
// as this returns. If the event or the registration fails, that state stays in place and no watch
// runs.
void dac_watch_start(const Config& run_config) {
  g_watched_name = run_config.friendlyName;
  g_dac_state.store(dac_state_compute());
  if (g_dac_state.load() != DAC_READY && log_enabled())
    log_write(LOG_INFO, "dac-watch", "renderer name \"" + dac_name_with_state(g_watched_name) + "\"");
  auto signals = std::make_shared<WatchSignals>();
  if (!signals->wake.valid()) return;
  std::unique_ptr<platform::AudioDeviceWatch> registration =
      platform::audio_watch_devices([signals](platform::AudioDeviceChange change, const std::string&) {
        if (change == platform::AudioDeviceChange::Arrival) {
          signals->arrival.store(true, std::memory_order_release);
          std::atomic_thread_fence(std::memory_order_seq_cst);
        }
        signals->wake.set();
      });
  if (!registration) {
    watch_log(LOG_WARN, "could not watch for DACs being plugged in");
    return;
  }
  {
    // Published before the thread starts, so a stop that follows dac_watch_start finds the
    // signals.
    std::lock_guard<std::mutex> lock(g_signals_lock);
    g_signals = signals;
  }
  std::thread(dac_watch_thread, run_config, signals, std::move(registration)).detach();
}

// Only asks the thread to end and returns without waiting for it; a rescan in progress still
// finishes. Quit is set before the wake, so the woken thread sees it. Without a running watch this
// does nothing.
void dac_watch_stop() {
  std::shared_ptr<WatchSignals> s;
  {
    std::lock_guard<std::mutex> lock(g_signals_lock);
    s = g_signals.lock();
  }
  if (!s) return;
  s->quit = true;
  s->wake.set();
}

// The lock covers both computing and storing, so an older result cannot overwrite a newer one. The
// announcement is made only when the state changed, and with the lock still held, so the announce
// port must not call this function on the same thread.
void dac_state_refresh() {
  std::lock_guard<std::mutex> lock(g_refresh_lock);
  int now = dac_state_compute();
  int before = g_dac_state.exchange(now);
  if (before == now) return;
  if (now == DAC_UNKNOWN) {
    watch_log(LOG_WARN, "the audio devices could not be listed - DAC state unknown");
  } else if (log_enabled()) {
    log_write(LOG_INFO, "dac-watch", "renderer name now \"" + dac_name_with_state(g_watched_name) + "\"");
  }
  ports().announce();
}

// The state shows as a suffix: "Kitchen" becomes "Kitchen [No DAC]". Ready and unknown both leave
// the name plain.
std::string dac_name_with_state(const std::string& name) {
  switch (g_dac_state.load()) {
    case DAC_NONE: return name + " [No DAC]";
    case DAC_NEEDS_SETUP: return name + " [Setup DAC]";
    default: return name;
  }
}

// An unknown state blocks as well, although the name then carries no suffix.
bool dac_blocks_playback() { return g_dac_state.load() != DAC_READY; }

// Looks at the devices afresh instead of using the stored state. The order matters: no DAC chosen
// comes first, then one that cannot be found or listed, and only for a present DAC with known
// capabilities is the more detailed playback_block_reason used.
std::string dac_block_reason() {
  const std::string key = dac_section_key(ports().device_key());
  if (key == "default") return "Need to setup DAC";
  if (!platform::audio_system().can_enumerate() || !dac_present(dac_endpoint_names(), key)) return "DAC not connected";
  if (const DacHostHooks* h = host_hooks(); h && h->device_caps_known && h->device_caps_known())
    return playback_block_reason();
  return "Need to setup DAC";
}
