#pragma once
// Sample-rate conversion for tracks whose rate the DAC cannot play or that lie
// above the rate cap: interleaved stereo 32-bit frames in and out, fed at most
// `max_frames` input frames a call, drained at the end of the track. Built on
// libsoxr, linear phase, at its highest precision; over a whole track the
// output length is within two frames of the exact ratio.

#include <cstdint>

struct Resampler;

bool resampler_available();
// What is used, for the log.
const char* resampler_description();

// nullptr with *error set when the rates are unusable or the library refuses.
Resampler* resampler_create(uint32_t in_rate, uint32_t out_rate, uint32_t max_frames,
                            const char** error);
// Takes up to max_frames frames (more are taken in pieces); returns the frames
// produced; *out stays valid until the next call.
uint64_t resampler_process(Resampler* r, const int32_t* in, uint64_t frames, const int32_t** out);
// The rest of the output at the end of a track, a piece a call; 0 when all is out.
uint64_t resampler_drain(Resampler* r, const int32_t** out);
void resampler_free(Resampler* r);
