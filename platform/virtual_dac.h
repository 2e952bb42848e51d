#pragma once
// The virtual DAC: render devices declared in an INI file, for machines without
// a DAC and for tests. The file is named by the environment variable
// ORVIK_VIRTUAL_DACS; without it one default device exists. Each section is one
// device; the section name is the endpoint's friendly name:
//
//   [Virtual USB DAC]
//   id=virtual-usb-dac-1
//   usb=1
//   rates=44100,48000,88200,96000,176400,192000,352800,384000
//   formats=16,24,32/24,32   ; 24 = 3-byte packed, 32/24 = 24 valid bits in 4 bytes
//   dsd=1                    ; declares DSD: takes DoP at the DoP carrier rates
//   periodFrames=480         ; device period; 0 = 10 ms
//   volume=-100,0,0.5        ; hardware volume min, max, step in dB; absent = none
//   mute=1                   ; hardware mute
//   present=1                ; 0 = unplugged (the file is re-read when it changes)
//   capture=/some/folder     ; absent = discard
//   clock=real               ; real = one period per period of wall time; fast = as fed
//
// The kernel-streaming view of the same device (platform/ks_pin.h):
//
//   ks=both                  ; render pins: wavert, wavecyclic, both, none (no filter)
//   ksName=USB DAC           ; the filter's friendly name; absent = the section name
//   terminal=0x301           ; the pin category's terminal type; absent = none
//   rtBufferFrames=7057      ; WaveRT buffer the driver hands out; 0 = as asked
//   positionRegister=32      ; width of the play-position register: 0 (none), 16, 32, 64
//   packetCount=1            ; 1 counts played halves, 0 not offered, stuck = never moves
//   audioPosition=1          ; the play position can be read
//   framing=480              ; WaveCyclic allocator framing in frames; 0 = not reported
//   nodes=2                  ; topology nodes, all muted when the device appears
//   refuseMute=1             ; nodes that refuse a mute request (comma list)
//   cancelDelayMs=0          ; a cancelled packet completes this much later
//
// Pins capture like the exclusive clients: WaveRT writes each half as the
// device begins to play it, WaveCyclic each packet as it is played.
//
// With capture set, every exclusive open writes capture-NNNN.wav (the next free
// number from 0001) holding a WAVE_FORMAT_EXTENSIBLE header and exactly the bytes
// the client released, silence included; with clock=real, capture-NNNN.json
// beside it at close: {"frames": N, "underruns": N, "rate": N, "channels": N,
// "containerBytes": N, "validBits": N}.
//
// A fast clock takes each buffer holding audio as soon as it is released; a
// buffer of silence (released silent, all zero, or DoP idle frames) still waits
// for its period of wall time, so an idle open device does not fill the disk.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace platform {

struct VirtualDacFormat {
  uint32_t containerBits = 0;
  uint32_t validBits = 0;
};

struct VirtualDacConfig {
  std::string name;  // section name = endpoint friendly name
  std::string id;
  bool usb = true;
  std::vector<uint32_t> rates;
  std::vector<VirtualDacFormat> formats;
  bool dsd = false;
  uint32_t periodFrames = 0;  // 0 = 10 ms at the stream's rate
  bool hasVolume = false;
  double volumeMinDb = 0, volumeMaxDb = 0, volumeStepDb = 0;
  bool hasMute = false;
  bool present = true;
  std::string capture;  // folder; empty = discard
  bool realClock = true;
  // Kernel-streaming view.
  bool ksWaveRT = true, ksWaveCyclic = true;
  std::string ksName;  // empty = name
  uint16_t terminalType = 0;
  uint32_t rtBufferFrames = 0;
  uint32_t positionRegisterBits = 32;
  uint8_t packetCount = 1;  // 0 none, 1 counts, 2 stuck
  bool audioPosition = true;
  uint32_t framingFrames = 0;
  uint32_t topologyNodes = 2;
  std::vector<uint32_t> refuseMute;
  uint32_t cancelDelayMs = 0;
};

// What the pins of a device have seen since the process started (tests).
struct VirtualDacKsStats {
  uint32_t pinsCreated = 0;
  uint32_t pendingAtClose = 0;   // packets still with the device when a pin closed
  uint32_t notifications = 0;
  uint32_t packetsPlayed = 0;
  uint32_t underruns = 0;        // periods the device had nothing to play
  std::vector<bool> nodeMuted;   // topology nodes' mutes
};
VirtualDacKsStats virtual_dac_ks_stats(const std::string& id);

// Parses the INI text. Devices with a bad value are left out; every problem is
// described in errors ("line 7: rates: ..."). Unknown keys are reported too.
std::vector<VirtualDacConfig> virtual_dac_parse(const std::string& text, std::vector<std::string>* errors);

// The device that exists when ORVIK_VIRTUAL_DACS is not set.
VirtualDacConfig virtual_dac_default();

// The rates at which the device accepts a format: its rates, plus the DoP
// carrier rates for 24- and 32-bit formats when it declares DSD.
bool virtual_dac_supports(const VirtualDacConfig& dac, const AudioFormat& format);

// The 68-byte WAVE_FORMAT_EXTENSIBLE header for dataBytes of audio.
std::vector<uint8_t> virtual_dac_wav_header(const AudioFormat& format, uint64_t dataBytes);

// The devices as currently declared (re-reading the file when it changed) and
// the problems found in it.
std::vector<VirtualDacConfig> virtual_dac_devices(std::vector<std::string>* errors = nullptr);

// The virtual DAC as an AudioSystem (what audio_system() returns by default).
AudioSystem& virtual_dac_system();

}  // namespace platform
