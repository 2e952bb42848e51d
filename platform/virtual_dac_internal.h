#pragma once
// Between the virtual DAC's registry (virtual_dac.cpp) and its streams and
// volume (virtual_dac_stream.cpp). Not for use outside the virtual DAC.

#include <functional>
#include <memory>
#include <string>

#include "platform/virtual_dac.h"

namespace platform::vdac {

// A device's hardware volume state; it belongs to the device (by id) for the
// life of the process.
struct VolumeState {
  double levelDb = 0;
  bool muted = false;
  bool initialised = false;
};

// The current declaration of a device (re-reading the file when it changed);
// false when it is not declared.
bool current_config(const std::string& id, VirtualDacConfig* out, bool* present);
bool is_present(const std::string& id);
// One exclusive stream per device: false when the device is taken.
bool claim_exclusive(const std::string& id);
void release_exclusive(const std::string& id);
// Runs f on a present device's declaration and volume state under the registry
// lock; AUDIO_E_DEVICE_INVALIDATED when the device is absent.
uint32_t with_volume(const std::string& id, const std::function<uint32_t(const VirtualDacConfig&, VolumeState&)>& f);

std::unique_ptr<AudioClient> make_client(const std::string& id);
std::unique_ptr<AudioVolume> make_volume(const std::string& id);

}  // namespace platform::vdac
