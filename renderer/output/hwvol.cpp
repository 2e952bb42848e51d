/*
 * Binds one endpoint and maps a 0..100 volume onto its decibel range, and describes endpoints for
 * the listing without touching that binding. A bind looks up the name, activates the volume
 * control of a USB device and stores its capabilities; reading and setting then rely on those
 * stored values, so the bind must come first. Without a usable range, setting the volume fails and
 * reading it gives 100.
 */
#include "renderer/output/hwvol.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/audio_device.h"
#include "renderer/output/wasapi_backend.h"
#include "renderer/output/wdmks_backend.h"

namespace {

// The binding; callers serialise every call that touches it.
platform::AudioDevicePtr g_device;
std::unique_ptr<platform::AudioVolume> g_volume;  // only for a USB device
HwVolumeCaps g_caps;

// The endpoint map is asked before the name search, so a match there wins. A null or empty name
// finds nothing.
platform::AudioDevicePtr find_endpoint(const char* name) {
  if (!name || !*name) return nullptr;
  platform::AudioDevicePtr d = wdmks_resolve_endpoint(name);
  if (!d) d = wasapi_endpoint_by_name(name);
  return d;
}

void describe(const HwVolumeCaps& c, char* text, size_t size) {
  if (c.hasVolume) {
    std::snprintf(text, size, "db,%.2f,%.2f,%d", c.minDb, c.maxDb, static_cast<int>(c.hasMute));
  } else {
    std::snprintf(text, size, "none,%d", static_cast<int>(c.hasMute));
  }
}

}  // namespace

void hwvol_release() {
  g_volume.reset();
  g_device.reset();
  std::memset(&g_caps, 0, sizeof g_caps);
}

// The earlier binding is gone even when the new name is not found. A device whose volume control
// fails to activate still counts as bound, with all caps 0.
bool hwvol_bind(const char* name, HwVolumeCaps* out) {
  hwvol_release();
  if (out) std::memset(out, 0, sizeof *out);
  platform::AudioDevicePtr d = find_endpoint(name);
  if (!d) return false;
  g_device = d;
  if (endpoint_is_usb(*d)) {
    std::unique_ptr<platform::AudioVolume> v;
    if (d->activate_volume(&v) == platform::AUDIO_OK) {
      g_volume = std::move(v);
      hwvol_read_caps(g_volume.get(), &g_caps);
    }
  }
  if (out) *out = g_caps;
  return true;
}

bool hwvol_device_active() { return g_device && g_device->active(); }

// Stops at the first failure and leaves the remaining fields 0. Mute is recorded before the range
// is read, so a device with an unusable range keeps its mute.
void hwvol_read_caps(platform::AudioVolume* volume, HwVolumeCaps* caps) {
  std::memset(caps, 0, sizeof *caps);
  uint32_t mask = 0;
  if (!volume || volume->hardware_support(&mask) != platform::AUDIO_OK) return;
  caps->hasMute = (mask & platform::AUDIO_HW_MUTE) ? 1 : 0;
  if (!(mask & platform::AUDIO_HW_VOLUME)) return;
  float mn = 0, mx = 0, inc = 0;
  if (volume->volume_range(&mn, &mx, &inc) != platform::AUDIO_OK || !(mx > mn)) return;
  caps->hasVolume = 1;
  caps->rangeKnown = 1;
  caps->minDb = mn;
  caps->maxDb = mx;
  // A range of -127.5 to 0 dB with an increment of 0.5 gives 255 steps; an increment of 0 gives 0.
  caps->steps = inc > 0 ? static_cast<int32_t>(std::floor((static_cast<double>(mx) - mn) / inc + 0.5)) : 0;
}

bool hwvol_get(int* volume, bool* mute) {
  *volume = 100;
  *mute = false;
  bool ok = true;
  if (g_volume && g_caps.hasVolume) {
    float level = 0;
    if (g_volume->level_db(&level) != platform::AUDIO_OK) {
      ok = false;
    } else if (g_caps.minDb < g_caps.maxDb) {
      // Adding 0.5 before floor rounds halves up: -49.5 dB on -100..0 is 50.5 percent and becomes
      // 51. Levels outside the range are clamped.
      double v = std::floor((level - g_caps.minDb) / (g_caps.maxDb - g_caps.minDb) * 100.0 + 0.5);
      *volume = static_cast<int>(v < 0 ? 0 : (v > 100 ? 100 : v));
    }
  }
  if (g_volume && g_caps.hasMute) {
    bool m = false;
    if (g_volume->mute(&m) != platform::AUDIO_OK) {
      ok = false;
    } else {
      *mute = m;
    }
  }
  // With nothing bound no read is tried and ok stays true, so the device has to be checked as
  // well.
  return g_device ? ok : false;
}

bool hwvol_set(int volume) {
  if (!g_volume || !g_caps.hasVolume) return false;
  int v = volume < 0 ? 0 : (volume > 100 ? 100 : volume);
  // On a range of -127.5..0 dB, 50 gives -63.75 dB.
  double level = g_caps.minDb + (g_caps.maxDb - g_caps.minDb) * v / 100.0;
  return g_volume->set_level_db(static_cast<float>(level)) == platform::AUDIO_OK;
}

bool hwvol_set_mute(bool mute) {
  if (!g_volume || !g_caps.hasMute) return false;
  return g_volume->set_mute(mute) == platform::AUDIO_OK;
}

void hwvol_describe_device(platform::AudioDevice* endpoint, bool activate, char* text, size_t size) {
  HwVolumeCaps caps;
  std::memset(&caps, 0, sizeof caps);
  if (endpoint && activate) {
    std::unique_ptr<platform::AudioVolume> v;
    if (endpoint->activate_volume(&v) == platform::AUDIO_OK) hwvol_read_caps(v.get(), &caps);
  }
  describe(caps, text, size);
}

void hwvol_describe_by_name(const char* name, char* text, size_t size) {
  HwVolumeCaps caps;
  std::memset(&caps, 0, sizeof caps);
  platform::AudioDevicePtr d = find_endpoint(name);
  if (d && endpoint_is_usb(*d)) {
    std::unique_ptr<platform::AudioVolume> v;
    if (d->activate_volume(&v) == platform::AUDIO_OK) hwvol_read_caps(v.get(), &caps);
  }
  describe(caps, text, size);
}
