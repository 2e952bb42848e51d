#pragma once
// The format of the audio that follows, as the decode thread hands it to the
// output sink when a track starts.

#include <cstdint>

// What decode_start_track hands the sink for the audio that follows (its
// pending format).
struct PendingTrackFormat {
  uint32_t rate;               // output rate
  uint32_t bits;               // output bits (0 for DoP or none)
  uint8_t dop;                 // DoP carrier
  uint32_t dsdRate;            // DSD rate of the track, else 0
  uint32_t upsampledFrom;      // track rate when upsampling, else 0
  uint32_t fromBits;           // track bits when the upsampler or EQ requantises, else 0
  uint32_t outputWord;         // requantiser word length, else 0
  uint32_t noiseOrder;         // noise-shaper order
  uint32_t noiseFloorTenths;   // noise floor, tenths of a dB below full scale
  uint8_t trackEq;             // EQ applies to this track
};
