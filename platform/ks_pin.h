#pragma once
// The pin-shaped view of the output devices, for the kernel-streaming back end:
// render filters with their pins (data ranges, streaming interfaces, category),
// topology nodes with their mutes, pin creation at a format, the pin state,
// allocator framing, and the two ways of streaming:
//
// - cyclic buffer (WaveRT): the device maps one buffer, signals a notification
//   event at each half and offers a play-position register, a packet count and
//   a play position;
// - packets (WaveCyclic): the caller submits buffers one by one; each completes
//   with its own event once the device has played it.
//
// The same devices appear as endpoints of audio_device.h; an endpoint names the
// filter its connector leads to (AudioEndpointInfo::connectedFilter).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace platform {

// A WaveCyclic packet is still with the device.
inline constexpr uint32_t AUDIO_PENDING = 0x000003E5u;
// The packet was cancelled before the device played it.
inline constexpr uint32_t AUDIO_E_CANCELLED = 0x800703E3u;

enum class KsState { Stop, Acquire, Pause, Run };

// One audio data range of a pin (PCM).
struct KsDataRange {
  uint32_t minRate = 0, maxRate = 0;
  uint32_t minBits = 0, maxBits = 0;
  uint32_t channels = 2;
};

struct KsPinInfo {
  bool renderSink = false;       // data flows in, the pin is a sink
  bool waveRT = false;           // offers looped streaming (standard interface 1)
  bool waveCyclic = false;       // offers streaming (standard interface 0)
  uint16_t terminalType = 0;     // category as a USB terminal type; 0 = none
  std::vector<KsDataRange> ranges;
};

struct KsFilterInfo {
  std::string path;          // interface path: "\\?\" instance "#{category}" ...
  std::string friendlyName;  // the device's friendly name
  std::string containerId;   // "{...}"; kAudioNoContainerId when none
};

// A WaveCyclic packet: the caller owns the buffer and must keep it (and the
// packet) alive until the packet is no longer pending.
struct KsPacket {
  uint8_t* data = nullptr;
  uint32_t bytes = 0;     // frame extent
  uint32_t used = 0;      // data used
  AudioEvent done;        // set when the packet completes (or is cancelled)
  std::atomic<uint32_t> status{AUDIO_OK};  // AUDIO_PENDING while with the device
};

class KsPin {
 public:
  virtual ~KsPin() = default;  // closes the pin handle
  virtual uint32_t set_state(KsState state) = 0;
  // WaveCyclic: the allocator framing (frame size in bytes and frame count);
  // AUDIO_E_NOT_FOUND when the driver does not report one.
  virtual uint32_t allocator_framing(uint32_t* frameSize, uint32_t* frames) = 0;

  // WaveRT: the cyclic buffer; the size may differ from the one asked for.
  virtual uint32_t rt_buffer(uint32_t requestedBytes, uint8_t** buffer, uint32_t* size) = 0;
  virtual uint32_t rt_register_notification(AudioEvent* event) = 0;
  // The play-position register's width in bits; AUDIO_E_NOT_FOUND when none.
  virtual uint32_t rt_position_register(uint32_t* widthBits) = 0;
  // Reads the register (the low widthBits bits are meaningful).
  virtual uint64_t rt_read_position_register() = 0;
  // The number of halves the device has played, 32 bits.
  virtual uint32_t rt_packet_count(uint32_t* count) = 0;
  // Play and write offsets in bytes.
  virtual uint32_t audio_position(uint64_t* playOffset, uint64_t* writeOffset) = 0;

  // WaveCyclic: submits a packet; AUDIO_PENDING when queued.
  virtual uint32_t write_stream(KsPacket* packet) = 0;
  // Cancels every pending packet; their events are set once each is cancelled.
  virtual uint32_t cancel_io() = 0;

  // Called (on a thread of the implementation) when the device is being
  // removed; the registration ends when the returned object is destroyed.
  virtual std::unique_ptr<AudioDeviceWatch> watch_removal(std::function<void()> callback) = 0;
};

class KsFilter {
 public:
  virtual ~KsFilter() = default;
  virtual const KsFilterInfo& info() const = 0;
  virtual uint32_t pin_count() = 0;
  virtual uint32_t pin_info(uint32_t pinId, KsPinInfo* out) = 0;
  // Number of topology nodes; AUDIO_E_DEVICE_INVALIDATED when unplugged.
  virtual uint32_t topology_nodes(uint32_t* count) = 0;
  // Sets a node's mute; AUDIO_E_FAIL when the node refuses.
  virtual uint32_t set_node_mute(uint32_t node, bool mute) = 0;
  // Creates a pin at the format (WaveRT or WaveCyclic interface); a refused
  // format gives AUDIO_E_UNSUPPORTED_FORMAT.
  virtual uint32_t create_pin(uint32_t pinId, bool waveRT, const AudioFormat& format, std::unique_ptr<KsPin>* out) = 0;
};

using KsFilterPtr = std::shared_ptr<KsFilter>;

// The present kernel-streaming render filters of the process's audio system.
std::vector<KsFilterPtr> ks_render_filters();

// A filter over any device of the layer, for systems without pins of their own
// (ALSA): one WaveCyclic render pin whose packets feed an exclusive client, data
// ranges from the client's format tests, no topology nodes.
KsFilterPtr ks_filter_over_device(const AudioDevicePtr& device);
// The interface path of that filter for a device instance id.
std::string ks_adapter_filter_path(const std::string& instanceId);

}  // namespace platform
