// The renderer's hardware-volume front: which device is bound, when to bind
// again, and what happens without a hardware volume.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/log.h"
#include "platform/clock.h"
#include "renderer/engine/engine_host.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/rendering_control.h"
#include "renderer/upnp/upnp_device.h"

namespace {

// The shortest gap between two bind attempts on one device key, so that callers polling the volume
// of an absent device do not call bind every time.
constexpr uint64_t kRetryMs = 2000;

// The volume mutex guards the binding state below and every hwvol call.
struct VolumeState {
  std::mutex mutex;
  bool bound = false;
  std::string deviceName;  // the device key last tried or bound
  uint64_t retryAt = 0;    // before it, a failed bind of deviceName is not tried again
  HwVolumeCaps caps{};
};

VolumeState& state() {
  static VolumeState& s = *new VolumeState;  // used by threads that outlive main
  return s;
}

// Null selects the real ports. The table is not owned, so whoever passes one to volume_ports_set
// must keep it alive while it is in use.
std::atomic<const VolumePorts*> g_ports{nullptr};

const VolumePorts& ports() {
  const VolumePorts* p = g_ports.load(std::memory_order_acquire);
  if (p) return *p;
  static const VolumePorts real = volume_ports_real();
  return real;
}

void log_volume(int level, const std::string& message) {
  if (log_enabled()) log_write(level, "volume", message);
}

// Under the volume mutex: keeps the binding on the engine's current device.
void renderer_volume_bind(VolumeState& s) {
  const VolumePorts& p = ports();
  const std::string key = dac_section_key(p.device_key());
  if (s.bound) {
    if (key == s.deviceName && p.device_active()) return;
    // Reached when the engine moved to another key or the bound device went away. The release
    // comes first, since the code below may bind again in the same call.
    p.release();
    s.bound = false;
    if (key == s.deviceName) log_volume(LOG_INFO, "\"" + s.deviceName + "\" is no longer connected");
  }
  if (key.empty() || key == "default") {
    // With the name forgotten, the next real key counts as new and skips the retry wait.
    s.deviceName.clear();
    return;
  }
  const uint64_t now = p.monotonic_ms();
  // A new key is tried at once, while the same key waits for retryAt. Bound at 10000 ms, retryAt
  // is 12000: a device lost at 11000 waits until 12000, one lost at 60000 is tried again in the
  // same call.
  if (key != s.deviceName || now >= s.retryAt) {
    s.deviceName = key;
    s.retryAt = now + kRetryMs;
    s.caps = HwVolumeCaps{};
    if (p.bind(key.c_str(), &s.caps)) {
      s.bound = true;
      log_volume(LOG_INFO, "\"" + key + "\": " + hwvol_caps_text(s.caps));
    }
  }
}

}  // namespace

VolumePorts volume_ports_real() {
  VolumePorts p{};
  p.device_key = engine_host_device_key;
  p.bind = hwvol_bind;
  p.device_active = hwvol_device_active;
  p.release = hwvol_release;
  p.get = hwvol_get;
  p.set = hwvol_set;
  p.set_mute = hwvol_set_mute;
  p.monotonic_ms = platform::monotonic_ms;
  return p;
}

void volume_ports_set(const VolumePorts* ports) {
  VolumeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  g_ports.store(ports, std::memory_order_release);
  // Only the bookkeeping is cleared, without a call to release. A retryAt of 0 lets the next call
  // bind at once through the new table.
  s.bound = false;
  s.deviceName.clear();
  s.retryAt = 0;
  s.caps = HwVolumeCaps{};
}

std::string hwvol_caps_text(const HwVolumeCaps& caps) {
  std::string text;
  if (!caps.hasVolume) {
    text = "no hardware volume (stays at 100)";
  } else if (caps.rangeKnown) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "hardware volume %.1f to %.1f dB", caps.minDb, caps.maxDb);
    text = buffer;
  } else {
    text = "hardware volume, " + std::to_string(caps.steps) + " steps (no dB range)";
  }
  text += caps.hasMute ? ", hardware mute" : ", no hardware mute";
  return text;
}

void renderer_volume_get(int* volume, bool* mute) {
  VolumeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  renderer_volume_bind(s);
  int v = 100;
  bool m = false;
  if (s.bound) {
    // Separate locals keep a failed get from leaving half a result: the caller then sees 100 and
    // unmuted, as with no bound device.
    int dv = 100;
    bool dm = false;
    if (ports().get(&dv, &dm)) {
      v = dv;
      m = dm;
    }
  }
  if (volume) *volume = v;
  if (mute) *mute = m;
}

void renderer_volume_set(int volume) {
  VolumeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  renderer_volume_bind(s);
  // Without a hardware volume the request is dropped silently and the call still binds as a side
  // effect.
  if (!s.bound || !s.caps.hasVolume) return;
  if (!ports().set(volume)) log_volume(LOG_WARN, "setting the volume of \"" + s.deviceName + "\" failed");
}

void renderer_mute_set(bool mute) {
  VolumeState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  renderer_volume_bind(s);
  if (!s.bound || !s.caps.hasMute) return;
  if (!ports().set_mute(mute)) log_volume(LOG_WARN, "setting the mute of \"" + s.deviceName + "\" failed");
}
