#pragma once
// DSD to PCM: one converter per channel turns 1-bit DSD bytes into PCM samples
// at one eighth of the DSD rate (DSD64, 2822400 Hz, gives 352800 Hz). Each
// input byte (8 DSD bits) gives one output sample: a 128-tap linear-phase
// low-pass FIR over the last 16 bytes, evaluated by byte lookup (one table of
// 256 partial sums per byte position), so a sample costs 16 lookups and adds.
//
// Levels: a DSD bit 1 counts +1, a bit 0 counts -1, and the filter passes DC
// unchanged, so a stream of all ones gives 1.0 (PCM full scale) and the DSD
// silence pattern 0x69 (four ones, four zeros) gives a constant close to 0.
//
// A converter's history starts full of the silence byte 0x69, so a track's
// first samples rise from silence instead of from a click; dsd2pcm_reset puts it
// back there for a new track or a seek. A converter is used by one thread at a
// time; the tables are shared and read-only once made.

#include <cstddef>
#include <cstdint>

struct DsdToPcm;

// The DSD byte that stands for silence.
constexpr uint8_t kDsdSilence = 0x69;

// Makes the shared tables. Optional: dsd2pcm_new makes them on first use; a
// decoder may call it once at registration so no later call pays for it.
void dsd2pcm_init_tables();

// A converter with its history full of kDsdSilence; nullptr when out of memory.
DsdToPcm* dsd2pcm_new();
void dsd2pcm_free(DsdToPcm* converter);  // nullptr allowed
// History back to kDsdSilence.
void dsd2pcm_reset(DsdToPcm* converter);

// Converts n input bytes, read at src[0], src[stride], src[2 * stride], ...
// (stride = the channel count for interleaved bytes, 1 for a channel's own
// block), into n samples written at dst[0], dst[dst_stride], ... The bytes hold
// the earliest DSD bit in bit 7, or in bit 0 when lsb_first is set (DSF files
// with 1 bit per sample). Full scale is 1.0; the filter's ripple lets a full
// DSD stream reach slightly beyond it, so callers limit when they convert.
void dsd2pcm_translate(DsdToPcm* converter, size_t n, const uint8_t* src, ptrdiff_t stride,
                       bool lsb_first, float* dst, ptrdiff_t dst_stride);

// A byte with its bit order reversed (bit 0 <-> bit 7); also used to pack DoP
// from LSB-first files.
uint8_t dsd_bit_reverse(uint8_t byte);
