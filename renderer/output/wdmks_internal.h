#pragma once
// What the kernel-streaming files share and nobody else includes: the module
// state of the selected device and its open pin, and the filter and pin steps
// that opening a stream takes. wdmks_filters.cpp walks the filters, reads
// their pins' data ranges, maps them to endpoints, picks and creates the pin;
// wdmks_backend.cpp opens the stream on it and runs the WaveRT or WaveCyclic loop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ks_pin.h"
#include "renderer/output/device_list.h"
#include "renderer/output/output.h"

namespace wdmks_internal {

constexpr int kPackets = 4;

struct CyclicPacket {
  std::vector<uint8_t> buffer;
  platform::KsPacket ks;
};

// Module state. Start and stop run on the engine's request thread; between them
// only the render thread opens, feeds and closes the pin. The dispatchers read
// the atomics; the removal callback touches only the removal flag and the stop
// event.
struct WdmksModule {
  // Selected device.
  platform::KsFilterPtr filter;
  std::string filterPath;
  std::string displayName;
  bool resolved = false;
  uint32_t pinId = 0;
  bool waveRT = false;
  int channel = -1;
  std::unique_ptr<platform::KsPin> pin;
  platform::AudioDevicePtr endpoint;
  char device[256] = {0};
  uint32_t latencyMs = 0;
  OutputSettings settings{};
  DeviceCaps caps{};
  // Streaming.
  std::atomic<uint32_t> openedRate{0};
  std::atomic<uint32_t> openedValidBits{0};
  std::atomic<uint32_t> bytesPerSample{0};
  uint32_t sourceBitsAtOpen = 0;
  uint32_t blockAlign = 0;
  std::atomic<uint32_t> periodFrames{0};
  std::atomic<uint8_t> open{0};
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> removal{0};
  std::unique_ptr<platform::AudioEvent> stopEvent, wakeEvent, formatReadyEvent;
  std::unique_ptr<platform::AudioThread> renderThread;
  std::unique_ptr<platform::AudioDeviceWatch> removalWatch;
  // WaveRT.
  uint8_t* rtBuffer = nullptr;
  uint32_t rtSize = 0;
  uint32_t halfFrames[2] = {0, 0};
  std::unique_ptr<platform::AudioEvent> notifyEvent;
  int nextHalf = 0;
  uint32_t registerWidth = 0;  // 0 = no register
  std::atomic<int> positionSource{0};
  bool canReadPosition = false;
  // WaveCyclic.
  std::unique_ptr<CyclicPacket> packets[kPackets];
  uint32_t packetFrames = 0;
  uint32_t lastSubmitStatus = 0;
};

extern WdmksModule g_k;

// wdmks_filters.cpp
// Forgets the selected filter and pin.
void clear_selection();
// Selects a filter by list number or display-name prefix, else through the
// endpoint map by an endpoint's name; 1 when selected.
int wdmks_select_or_map(const std::string& name);
// Picks the selected filter's render pin, WaveRT before WaveCyclic; 1 when found.
int find_render_pin();
// Unmutes the selected filter's topology nodes that take a mute.
void clear_topology_mute();
// Creates the selected pin at a format (the one pin instance); 1 on success.
int create_pin_at_format(const WaveFormat* format);

}  // namespace wdmks_internal
