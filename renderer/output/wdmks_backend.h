#pragma once
// The kernel-streaming back end (WDM-KS) and its view of the devices: the
// filters (platform/ks_pin.h), the endpoint map between filters and WASAPI
// endpoints, the per-device pin probing, and streaming to a WaveRT pin (one
// cyclic buffer in two halves, refilled at each notification) or a WaveCyclic
// pin (four packets in flight, paced to real time).

#include <cstdint>
#include <string>

#include "platform/audio_device.h"
#include "renderer/output/output.h"

int wdmks_start(int logLevel, const OutputStartParams* params);
int wdmks_stop();

// Prints the WDM-KS list ("WDM-KS output devices:").
void wdmks_list_devices();

// The probe rates that the device's kernel-streaming pin offers (only while the
// selector is WASAPI); returns the count, 0 when the device has no pin.
int wdmks_device_rates(const char* name, uint32_t* list, int n);
// Probes the device for the WDM-KS back end (rates 20, bits 4); 1 success.
int wdmks_probe_unlocked(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet);
int wdmks_probe_locked(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet);
// After a WASAPI probe: 1 when the device also plays through WDM-KS, with its
// word lengths and record.
int wdmks_probe_extra(const char* name, const uint32_t* bits, uint32_t outBits[4], DeviceCaps* outRecord);
// An active endpoint for a device name through the endpoint map; null for "",
// "default" and list numbers.
platform::AudioDevicePtr wdmks_resolve_endpoint(const char* name);
// The endpoint id of the endpoint-map entry for a name, or "".
std::string wdmks_map_endpoint_id(const char* name);
// The endpoint map's display name for an endpoint id, or "".
std::string wdmks_map_display_name(const std::string& endpointId);
// The endpoint map's kernel-streaming name for an endpoint id, or "".
std::string wdmks_map_ks_name(const std::string& endpointId);

// Render thread only.
int wdmks_open_device(int reopen);
// Closes the pin: pending packets are cancelled and waited for (up to 1000 ms
// each) before their buffers are freed.
void wdmks_close();
void render_loop_wavert();
void render_loop_wavecyclic();
void wdmks_render_thread();
// The pin's removal notification: sets the removal flag and the stop event.
void wdmks_removal_callback();
// Entries of the endpoint map (built afresh).
int wdmks_map_size();

// Which buffer half a WaveRT notification fills when the driver offers no
// usable position register: the packet count or the play position is
// calibrated against plain alternation and, once eight readings agree, puts a
// late period right. Sources: 0 none, 1 packet count, 2 play position.
struct RtHalfPicker {
  int source = 0;
  bool canReadPosition = false;
  bool locked = false;
  int lockedRelation = 0;
  int kept = 0;
  int readings = 0;
  bool haveCount = false;
  uint32_t lastCount = 0;
  int sameCount = 0;

  void begin(int source, bool canReadPosition);
  // Each takes the half plain alternation would fill and returns the half to fill.
  int from_packet_count(int t, bool readOk, uint32_t count);
  int from_play_position(int t, bool readOk, uint64_t playOffset, uint32_t bufferBytes, uint32_t firstHalfBytes);
  int calibrate(int t, int h);
  static RtHalfPicker restart(int source, bool canReadPosition);
};

// The WaveCyclic pacing clock in 100-ns units: never more than the packets in
// flight ahead of real time; more than four packets behind restarts the clock.
struct CyclicPacer {
  uint32_t rate = 0;
  uint32_t packetFrames = 0;
  int64_t baseHns = 0;
  int64_t durationHns = 0;
  uint64_t framesSinceBase = 0;
  uint32_t restarts = 0;
  // The wait before the next packet is submitted (0 = now).
  int64_t next_wait(int64_t nowHns);
};

// What the open session looks like (tests and status).
struct WdmksSessionInfo {
  bool open = false;
  bool waveRT = false;
  uint32_t periodFrames = 0;
  int positionSource = 0;
  std::string displayName;
};
WdmksSessionInfo wdmks_session_info();

// Dispatch targets of the output layer.
DeviceCaps* wdmks_caps();
const OutputSettings* wdmks_settings();
uint32_t wdmks_opened_valid_bits();
uint32_t wdmks_container_bits();
void wdmks_format_ready();
void wdmks_wake();
