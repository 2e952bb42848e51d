#pragma once
// Hardware volume: the renderer's volume and mute act on the DAC's own volume
// control (its endpoint volume), never on the samples. The 0..100 scale maps
// linearly in dB onto the device's range: 0 is its minimum, 100 its maximum.
//
// Runs in the renderer process. The module has no lock of its own: the
// RenderingControl side holds its volume mutex around bind, get, set and mute.
// The two listing functions use only local records and may run on any thread.

#include <cstddef>
#include <cstdint>

namespace platform {
class AudioDevice;
class AudioVolume;
}

struct HwVolumeCaps {
  uint32_t hasVolume;   // a hardware volume with a usable dB range
  uint32_t hasMute;     // a hardware mute
  uint32_t rangeKnown;  // minDb and maxDb hold the device's range
  double minDb;
  double maxDb;
  int32_t steps;        // (max - min) / increment, rounded, when the increment is above 0
};

// Releases any earlier binding and binds the endpoint found for the name; true
// when one was found (also without hardware volume). out gets the caps.
bool hwvol_bind(const char* name, HwVolumeCaps* out);
// True when a device is bound and still present.
bool hwvol_device_active();
void hwvol_release();
// Volume 0..100 and mute of the bound device (100 and unmuted when there is
// nothing to read); false when nothing is bound or a read failed.
bool hwvol_get(int* volume, bool* mute);
bool hwvol_set(int volume);
bool hwvol_set_mute(bool mute);
// Fills caps from an endpoint volume.
void hwvol_read_caps(platform::AudioVolume* volume, HwVolumeCaps* caps);
// The listing's "{vol:...}" text: "db,%.2f,%.2f,%d" (min, max, hasMute) with a
// hardware volume, else "none,%d" (hasMute).
void hwvol_describe_device(platform::AudioDevice* endpoint, bool activate, char* text, size_t size);
void hwvol_describe_by_name(const char* name, char* text, size_t size);
