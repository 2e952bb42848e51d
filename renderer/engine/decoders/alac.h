#pragma once
// Apple Lossless, our own decoder: one MP4 sample is one packet of up to
// frame-length samples per channel; output is interleaved stereo, signed
// 32-bit, left-justified (mono doubled; of more channels the first pair).

#include <cstddef>
#include <cstdint>
#include <vector>

struct AlacConfig {
  uint32_t frameLength;
  uint8_t compatibleVersion;
  uint8_t bitDepth;
  uint8_t pb;  // history multiplier
  uint8_t mb;  // initial history
  uint8_t kb;  // Rice limit
  uint8_t channels;
  uint16_t maxRun;
  uint32_t maxFrameBytes;
  uint32_t sampleRate;
};

// The magic cookie (optionally behind "frma" and "alac" atom headers) → the
// configuration; false outside the limits.
bool alac_parse_cookie(const uint8_t* bytes, size_t n, AlacConfig* out);

struct AlacDecoder {
  AlacConfig config;
  std::vector<uint8_t> packet;  // padded copy (16 zero bytes after the packet)
  std::vector<int32_t> predictor, u, v, low;
};

// Null when the buffers cannot be had.
AlacDecoder* alac_create(const AlacConfig& config);
void alac_free(AlacDecoder* d);
// Decodes one packet into out (frameLength stereo frames); the frame count, or -1.
long alac_decode_packet(AlacDecoder* d, const uint8_t* packet, size_t n, int32_t* out);
