#pragma once
// Uncompressed audio (row 'p', "PCM"): WAV, RF64, BW64, AIFF, AIFC, and raw PCM
// whose format comes with the choice (audio/L16, audio/L24, a seek reopen).

#include <cstdint>

#include "renderer/engine/decoders/decoder_api.h"

// Where the samples of a WAV or AIFF file lie, for a seek.
struct PcmSeekInfo {
  uint32_t present;  // 1 after a WAV or AIFF head was understood
  uint64_t dataOffset;
  uint64_t dataBytes;  // 0 = unknown
  uint32_t rate;
  uint32_t bytesPerSample;
  uint32_t channels;
  uint8_t bigEndian;
  uint8_t isFloat;
  uint32_t validBits;
};

void pcm_prepare();
void pcm_begin(const DecoderParams& params);
int pcm_decode();

// Copies the published record under the decoder lock; returns its present flag.
bool pcm_copy_seek_info(PcmSeekInfo* out);
