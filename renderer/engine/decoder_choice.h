#pragma once
// Which decoder reads a track (from the response head's hints, checked against
// the first bytes of the data), at which rate the output runs, and the
// engine-side switches of the upsampler that feed that choice.

#include <cstddef>
#include <cstdint>

#include "renderer/dsp/upsampler_control.h"
#include "renderer/engine/decoders/decoder_api.h"

// The data's own format from up to 64 first bytes. *name is "FLAC", "WAV",
// "AIFF", "Ogg Vorbis", "MP4", "AAC", "DSD" or "MP3".
bool decoder_sniff(const uint8_t* bytes, size_t n, DecoderChoice* choice, const char** name);
// The choice a MIME type names ("audio/flac", "audio/L16;rate=48000" ...).
bool decoder_from_content_type(const char* content_type, DecoderChoice* choice);
// The choice a URL's file extension names.
bool decoder_from_extension(const char* url, DecoderChoice* choice);
// The head's choice: the first of the response's content type, the control
// point's content type and the URL's extension that names a decoder; none when
// that decoder is not registered.
bool decoder_from_head(const char* response_type, const char* control_point_type,
                       const char* url, DecoderChoice* choice);

// What the first bytes say about the head's choice.
enum class DecoderVerdict {
  HeadStands,  // play with the head's choice
  Reopen,      // the data is another format: open again with the data's choice forced
  NotBuiltIn,  // the data's decoder is not registered: unsupported format
  NoDecoder,   // neither the head nor the data names a decoder: unsupported format
};

struct DecoderDecision {
  DecoderVerdict verdict;
  bool dataFound;
  DecoderChoice data;    // the data's choice when found
  const char* dataName;  // the data's name when found, else nullptr
};

// The decision of choose_decoder over the first bytes (the contiguous run at
// Buffer1's read position, at most 64 bytes).
DecoderDecision decoder_decide(const uint8_t* first, size_t n, bool head_has_choice,
                               const DecoderChoice& head, bool forced);

// The codec name shown for a track played with `choice`.
const char* decoder_codec_name(const DecoderChoice& choice, const char* data_name,
                               const char* response_type, const char* control_point_type,
                               const char* uri);

// Output rate for a track: its own rate, a whole multiple when upsampling, or a
// resampled device rate. device_rates is 0-terminated, at most 20 entries.
uint32_t dec_output_rate(uint32_t track_rate, const uint32_t* device_rates);

// The rate choices of dec_output_rate as pure functions.
// Largest device rate that is a whole multiple of the track rate (factor at
// most max_multiple, 0 = 64; at most max_rate when set) and within the budget;
// *too_costly gets the largest one refused only by the budget. 0 when none.
uint32_t dec_upsample_target(uint32_t track_rate, const uint32_t* device_rates,
                             uint32_t max_multiple, uint32_t max_rate,
                             bool (*budget_ok)(uint32_t rate, uint32_t factor),
                             uint32_t* too_costly);
// The resampler's target: the largest listed rate of the track's family (both
// multiples of 11025, or both not), else the largest listed rate.
uint32_t dec_resample_target(uint32_t track_rate, const uint32_t* device_rates);

// Back to the engine's start state: resampling off, upsampler switches at their
// defaults (dec_init calls it before the engine sets them).
void dec_choice_reset();

void dec_enable_resampling();
bool dec_resampling_enabled();

// Upsampler switches (UpsamplerSwitches), set at engine start and by a live
// settings change.
const UpsamplerSwitches& dec_upsampler_switches();

void dec_set_upsampling(bool on, uint32_t max_multiple, double level_db);
void dec_set_upsample_max_rate(uint32_t hz);
void dec_set_upsample_up_to(uint32_t hz);
// Not one of 16, 18, 20, 22, 24, 32: 24. Measures again when it changed and the
// budget check is on.
void dec_set_upsample_bits(uint32_t bits);
void dec_set_upsample_pace(bool on);
// Engine start: measures (or loads the speed cache) with the settings given.
void dec_upsampler_measure_start(bool on, uint32_t max_multiple, double level_db);
// Self-tests: the same with the budget check as given; measures only when it is on.
void dec_upsampler_measure_test(uint32_t max_multiple, bool budget_check, double level_db);
// The speed cache's file (at most 1023 characters) and its key
// "w1|0.4.3|<instruction set>|<CPU name>|placed" (or "not placed").
void dec_set_speed_cache(const char* path, const char* cpu_name, bool placed);
const char* dec_speed_cache_path();
const char* dec_speed_cache_key();

// Figures for the engine status.
struct UpsamplerStatus {
  uint32_t maxRate;   // 0 when upsampling is off
  uint32_t speedKhz;
  uint64_t limited;   // samples held at full scale
  uint32_t speedLo[6];  // zeros when off
  uint32_t speedHi[6];
};
void dec_upsampler_status(UpsamplerStatus* status);
// Written by the measurement.
void dec_set_upsampler_figures(uint32_t max_rate, double speed, const uint32_t lo[6],
                               const uint32_t hi[6]);
void dec_count_ups_limited(uint64_t n);
