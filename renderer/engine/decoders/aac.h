#pragma once
// AAC over libfaad2: one raw AAC packet in, its frames out (interleaved
// stereo, signed 32-bit, left-justified). The library gives nothing for the
// first packet; that packet's frames are made up as silence, so one packet
// always gives one frame and the trims counted in packets hold.

#include <cstddef>
#include <cstdint>
#include <vector>

struct AacDecoder;

// Null with a reason when the stream cannot be decoded.
AacDecoder* aac_open(const uint8_t* asc, size_t asc_len, uint32_t rate, uint32_t channels, const char** reason);
// The frames of one packet (valid until the next call), or -1 when the
// decoder cannot go on; a damaged packet the library refuses gives 0 frames.
long aac_decode(AacDecoder* d, const uint8_t* packet, size_t n, const int32_t** frames);
// The frames still inside the decoder at the end (none for this library).
long aac_drain(AacDecoder* d, const int32_t** frames);
uint32_t aac_output_rate(const AacDecoder* d);
void aac_close(AacDecoder* d);
