#pragma once
// The RenderingControl:1 service and the renderer's hardware-volume front.
//
// Volume and mute act on the DAC's own volume control; the renderer never
// scales samples. renderer_volume_get/set and renderer_mute_set (declared in
// upnp_device.h) are the one way every part of the renderer reads or changes
// them: they bind the engine's output device's volume control on demand,
// move the binding when the device changes and retry a failed bind of the
// same device at most every 2 s. Without a hardware volume reads answer 100,
// not muted, and changes do nothing.
//
// The volume mutex serialises binding, reading and setting.

#include <cstdint>
#include <string>

#include "common/soap.h"
#include "renderer/output/hwvol.h"

struct Config;

// The action table: 401 "Invalid Action" for an unknown action, 402
// "Missing DesiredVolume" for SetVolume without its argument.
SoapArgs rcs_dispatch_action(const Config& cfg, const std::string& action, const std::string& body);

// The evented pairs "Mute" ("1"/"0") and "Volume" (0-100), from one engine
// status read.
SoapArgs rcs_volume_values();

// The log line describing a bound device's volume capabilities.
std::string hwvol_caps_text(const HwVolumeCaps& caps);

// Leading integer of a DesiredVolume text (blanks, a sign, digits; 0 without
// digits), clamped to 0..100.
int rcs_parse_volume(const std::string& text);
// "1", "true", "True", "TRUE", "yes", "Yes", "YES" mute; anything else unmutes.
bool rcs_parse_mute(const std::string& text);

// What the volume front asks of the output side; tests replace it.
struct VolumePorts {
  std::string (*device_key)();  // the engine host's output-device key
  bool (*bind)(const char* name, HwVolumeCaps* caps);
  bool (*device_active)();
  void (*release)();
  bool (*get)(int* volume, bool* mute);
  bool (*set)(int volume);
  bool (*set_mute)(bool mute);
  uint64_t (*monotonic_ms)();  // clock of the 2 s retry
};
// Null restores the real ones (and forgets the binding state); the struct
// must outlive its use.
void volume_ports_set(const VolumePorts* ports);
VolumePorts volume_ports_real();
