#pragma once
// The only door between a decoder and the rest of the engine: read encoded
// bytes, announce the track's format, hand on frames, check whether the run
// still goes on. A decoder includes this header and nothing else of the engine.
//
// Frames are interleaved stereo, two signed 32-bit samples, left-justified (a
// b-bit sample shifted left by 32 - b), 8 bytes a frame. Mono is doubled; of
// more than two channels only the first two are played. A DoP track carries its
// DSD bytes in bits 23..8 of each sample.

#include <cstddef>
#include <cstdint>

#include "common/log.h"

// What a decoder's begin gets: the raw PCM format (raw streams and seek
// reopens), the container flags and the MP4 reopen position.
struct DecoderParams {
  uint32_t bytesPerSample;  // raw PCM only (2 or 3 for L16/L24)
  uint32_t rate;            // raw PCM only
  uint32_t channels;        // raw PCM only
  uint8_t bigEndian;        // PCM samples are big-endian (AIFF, L16/L24)
  uint8_t isFloat;          // raw PCM samples are 32-bit floats (seek reopen)
  uint8_t reserved1[2];
  uint32_t validBits;  // raw PCM only (seek reopen)
  uint8_t oggFlac;     // the FLAC stream is inside Ogg
  uint8_t adts;        // the AAC stream is ADTS, not MP4
  uint8_t reserved2[2];
  uint32_t sampleTableId;  // MP4 seek reopen: the kept sample table
  uint32_t firstSample;    // MP4 seek reopen: first sample to decode
  const char* url;         // the track's effective URI
};

// The choice of a decoder for one stream: the letters, then what begin gets.
struct DecoderChoice {
  char code;     // decoder letter
  char variant;  // 'o' Ogg FLAC (with 'f'); 'm' MP4 or 'a' ADTS (with 'a'); else 0
  uint8_t reserved0[6];
  DecoderParams params;
};

static_assert(sizeof(DecoderParams) == 40, "DecoderParams is the 40-byte tail of the choice");
static_assert(sizeof(DecoderChoice) == 48, "DecoderChoice is a fixed 48-byte record");
static_assert(offsetof(DecoderChoice, params) + offsetof(DecoderParams, oggFlac) == 28,
              "the Ogg FLAC flag is byte 28 of the choice");

// Results of a decode step.
enum DecodeStep : int {
  DEC_STEP_AGAIN = 2,   // call again
  DEC_STEP_ENDED = 3,   // the track ended after audio was played
  DEC_STEP_FAILED = 4,  // failed, or nothing playable
};

// One row of the decoder table.
struct DecoderDescriptor {
  char code;         // one-letter decoder code
  const char* name;  // display name
  void (*begin)(const DecoderParams& params);  // new stream; must not block
  void (*end)();                               // release resources
  int (*decode)();                             // one bounded step: DecodeStep
};

// The end shared by decoders without resources.
void dec_end_nothing();

// Reads up to n encoded bytes; waits while the stream has none but has not
// ended. Returns 0 with *end_of_stream set at the end, 0 without it when the run
// was stopped.
uint64_t dec_read(void* buffer, uint64_t n, bool* end_of_stream);
// True when exactly n bytes were read.
bool dec_read_exact(void* buffer, uint64_t n);
// Reads and drops n bytes in pieces of 4096; false when a read returns nothing.
bool dec_skip(uint64_t n);

// Announces the track's format, once per stream before the first frames.
// bits 0 means none (or DoP).
void decode_start_track(uint32_t rate, uint32_t bits, bool dop);
// The same for a DSD track (DoP at rate, or converted to PCM at rate), with the
// file's DSD rate shown while the track starts.
void decode_start_dsd_track(uint32_t rate, bool dop, uint32_t dsd_rate);

// What the output says for a DSD track: DoP permitted; whether the device takes
// DoP at the carrier rate (1 yes, 0 no, -1 its capabilities are unknown); the
// first of its supported rates (0 when the list is empty).
bool dec_dop_permitted();
int dec_device_takes_dop(uint32_t carrier_rate);
uint32_t dec_first_supported_rate();

// Writes count frames of the decoder's block, starting with frame `first`, to
// dest. into_ring is set when dest lies inside the output ring.
using DecFillFn = void (*)(int32_t* dest, uint64_t first, uint64_t count, void* context,
                           bool into_ring);
// Hands on n frames through fill; false when the run stopped or the track
// changed under it (the decoder then stops).
bool dec_deliver(uint64_t frames, DecFillFn fill, void* context);
// The same for ready frames.
bool dec_write(const int32_t* frames, uint64_t count);

// True when the first frames of a stream carry DoP markers: rate at least
// 176400, at least 32 frames, in every frame left and right top byte equal and
// 0x05 or 0xFA, alternating from frame to frame. top_bytes holds left, right,
// left, right ...
bool dop_markers_found(uint32_t rate, const uint8_t* top_bytes, uint32_t frames);

// Size of the whole file the stream belongs to, 0 when unknown: a bound for
// tables a container claims.
uint64_t dec_stream_length();

// True while the run goes on (run state 2); every wait of a decoder checks it.
bool dec_running();

// Copies a record that the control thread reads (a seek record) under the
// decoder lock, so a reader never sees it half-written.
void dec_copy_locked(void* dest, const void* src, size_t n);

// The engine log level given to dec_init (0 = logging off).
int dec_log_level();

// An engine log line written when the decoder log level is at least `level`.
#define DEC_LOG(level, fmt, ...)                                  \
  do {                                                            \
    if (dec_log_level() >= ((level) < 1 ? 1 : (level)))           \
      ENGINE_LOG(fmt __VA_OPT__(, ) __VA_ARGS__);                 \
  } while (0)
