#include "renderer/output/hotplug.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "platform/audio_device.h"
#include "renderer/output/output.h"
#include "renderer/output/sink.h"
#include "renderer/output/wdmks_backend.h"

namespace {

// Written by wasapi_notify_init and hotplug_stop (the engine's request thread);
// the watcher thread reads the device name and the events while it runs.
struct Hotplug {
  std::string device;
  std::unique_ptr<platform::AudioEvent> change, quit;
  std::atomic<bool> quitting{false};
  std::unique_ptr<platform::AudioDeviceWatch> registration;
  std::unique_ptr<platform::AudioThread> thread;
};

Hotplug g_h;
std::atomic<int> g_settle_ms{1500};

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

int device_present(const std::string& device) {
  if (device.empty() || device == "default") return 0;
  for (const platform::AudioDevicePtr& d : platform::audio_active_render_devices())
    if (d && starts_with(d->info().name, device)) return 1;
  return wdmks_resolve_endpoint(device.c_str()) ? 1 : 0;
}

void request_reopen(int before) {
  const std::string device = g_h.device;
  for (;;) {
    platform::AudioEvent* events[2] = {g_h.quit.get(), g_h.change.get()};
    if (platform::audio_wait_any(events, 2, -1) == 0 || g_h.quitting) return;
    // Settle: a burst of changes is one change.
    for (;;) {
      int w = platform::audio_wait_any(events, 2, g_settle_ms.load());
      if (w == 0 || g_h.quitting) return;
      if (w < 0) break;
    }
    int now = device_present(device);
    if (now && !before) {
      bool wdmks = out_backend() == OUT_BACKEND_WDMKS;
      OUT_LOG(2, "audio endpoint change (%s) - scheduling %s reopen", "DAC connected", wdmks ? "WDM-KS" : "WASAPI");
      sink_lock();
      if (wdmks) {
        sink_state()->reopenWdmks = 1;
      } else {
        sink_state()->reopenWasapi = 1;
      }
      sink_unlock();
      sink_wake_engine();
    }
    before = now;
  }
}

}  // namespace

int hotplug_device_present() { return device_present(g_h.device); }

void hotplug_set_settle_ms(int ms) { g_settle_ms.store(ms > 0 ? ms : 1500); }

int wasapi_notify_init(const char* device, int logLevel) {
  hotplug_stop();
  (void)logLevel;  // the output modules' level is set by the back end's start
  g_h.device = device ? std::string(device).substr(0, 511) : std::string();
  g_h.quitting = false;
  g_h.change = std::make_unique<platform::AudioEvent>();
  g_h.quit = std::make_unique<platform::AudioEvent>();
  if (!g_h.change->valid() || !g_h.quit->valid()) return 0;
  platform::AudioEvent* change = g_h.change.get();
  g_h.registration = platform::audio_watch_devices([change](platform::AudioDeviceChange, const std::string&) {
    change->set();
  });
  if (!g_h.registration) {
    OUT_LOG(1, "unable to register for DAC hot-plug notifications");
    return 0;
  }
  // Presence at start is taken here, so that a change right after the start is
  // never mistaken for the state before it.
  int before = device_present(g_h.device);
  g_h.thread = std::make_unique<platform::AudioThread>();
  if (!g_h.thread->start([before] { request_reopen(before); }, 0)) {
    g_h.registration.reset();
    g_h.thread.reset();
    return 0;
  }
  OUT_LOG(2, "hot-plug monitoring active (tracking configured device)");
  return 1;
}

void hotplug_stop() {
  g_h.registration.reset();  // no callback runs after this
  g_h.quitting = true;
  if (g_h.quit) g_h.quit->set();
  if (g_h.thread) {
    if (!g_h.thread->join(3000)) {
      // It ends on its own; its events stay with it.
      g_h.thread->abandon();
      (void)g_h.change.release();
      (void)g_h.quit.release();
    }
    g_h.thread.reset();
  }
  g_h.change.reset();
  g_h.quit.reset();
}
