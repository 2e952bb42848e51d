#pragma once
// FLAC and Ogg FLAC through libFLAC's stream decoder (row 'f', "FLAC").

#include <cstdint>

#include "renderer/engine/decoders/decoder_api.h"

struct FlacSeekPoint {
  uint64_t sample;  // first sample of the frame
  uint64_t offset;  // bytes from the first frame (the audio offset)
};

// What a seek needs of a FLAC stream; valid from its STREAMINFO until the next
// flac_begin.
struct FlacSeekInfo {
  uint32_t present;  // 1 once STREAMINFO was seen
  uint32_t sampleRate;
  uint32_t channels;
  uint32_t bitsPerSample;
  uint64_t totalSamples;  // per channel, 0 = unknown
  uint32_t minBlockSize;
  uint32_t maxBlockSize;
  uint32_t minFrameSize;  // bytes
  uint32_t maxFrameSize;
  uint64_t audioOffset;  // "fLaC" plus every metadata block with its header
  uint8_t md5[16];
  uint32_t seekPointCount;  // 0 to 1024
  FlacSeekPoint seekPoints[1024];
};

void flac_prepare();
void flac_begin(const DecoderParams& params);
int flac_decode();
void flac_end();

// Copies the published record under the decoder lock; returns its present flag.
bool flac_copy_seek_info(FlacSeekInfo* out);

// Keeps at most 1024 of a seek table's points: every d-th real point starting
// with the first (d = 1, or ceil(real / 1024)); placeholders are skipped.
// `points` has n entries; returns the count written to kept.
uint32_t flac_thin_seek_table(const FlacSeekPoint* points, uint32_t n, FlacSeekPoint* kept);
