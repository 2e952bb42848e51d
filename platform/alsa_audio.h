#pragma once
// Real output devices through ALSA: every playback PCM of every sound card,
// opened as "hw:CARD=<id>,DEV=<n>" (exclusive by nature, no conversion in
// between, so what the back end writes is what the DAC gets), with the card's
// mixer as hardware volume and udev "sound" events as arrival and removal.
//
// Format rules, as for every device of the layer: 16 bits as S16_LE, 24 bits
// packed as S24_3LE, 24 valid bits in 32 as S32_LE whose significant bits are at
// least 24, 32 bits as S32_LE with 32 significant bits.
//
// ORVIK_ALSA_PCMS adds named PCMs of the ALSA configuration as devices (tests
// use a "file" PCM): entries separated by ";", each "pcm" or "pcm=Friendly name".
// They count as USB DACs, have no mixer and are always present.
//
// Which system a process uses (audio_system()): ORVIK_AUDIO_SYSTEM "alsa" or
// "virtual"; unset, the virtual DAC when ORVIK_VIRTUAL_DACS is set, else ALSA
// when the machine has a sound card or ORVIK_ALSA_PCMS names one, else the
// virtual DAC.

#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace platform {

struct AlsaPcmEntry {
  std::string pcm;   // ALSA PCM name
  std::string name;  // friendly name
};

// Parses ORVIK_ALSA_PCMS text; entries without a PCM name are left out.
std::vector<AlsaPcmEntry> alsa_parse_pcm_list(const std::string& text);

// The ALSA audio system (one per process).
AudioSystem& alsa_audio_system();

// The system audio_system() uses when none was set explicitly.
AudioSystem& default_audio_system();

}  // namespace platform
