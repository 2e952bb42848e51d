#pragma once
// DSD from DSF and DSDIFF files (row 'd', "DSD"): sent as DoP (16 DSD bits
// per channel in each 24-bit frame at a sixteenth of the DSD rate) when the
// device takes it, else converted to PCM at an eighth of the DSD rate by the
// converter registered at start.

#include <cstddef>
#include <cstdint>

#include "renderer/engine/decoders/decoder_api.h"
#include "renderer/engine/decoders/dsd_header.h"

// The DSD-to-PCM converter, one context per channel: made with its history
// full of the DSD silence byte 0x69, reset to it, and translate turning n
// DSD bytes (read every `stride` bytes, earliest bit in bit 0 when lsb_first)
// into n float samples at one eighth of the DSD rate.
struct DsdPcmConverter {
  void* (*create)();
  void (*reset)(void* context);
  void (*translate)(void* context, size_t n, const uint8_t* in, ptrdiff_t stride, bool lsb_first, float* out);
  void (*destroy)(void* context);
};
// Registers the converter (null: none; a DSD track the device cannot take as
// DoP then fails with a clear line). Set before the first DSD track.
void dsd_set_pcm_converter(const DsdPcmConverter* converter);

void dsd_prepare();
void dsd_begin(const DecoderParams& params);
int dsd_decode();
void dsd_end();

// Copies the published record under the decoder lock; returns its present flag.
bool dsd_copy_seek_info(DsdSeekInfo* out);

// Bit order of a byte reversed (LSB-first DSF bytes to the DoP order).
uint8_t dop_bit_reverse(uint8_t b);
