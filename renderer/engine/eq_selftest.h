#pragma once
// The EQ self-test ("--eq-selftest"): design levels of the EQ's sections, sine
// tones at -20 dBFS through the playback cascade (dither and 24-bit output
// included) fitted by least squares against the designed level at every rate
// from 44.1 to 768 kHz, when the EQ must stay out of the path, the time silence
// takes after a tone, speed figures, and tracks played through the engine's
// decode thread with the EQ and the upsampler in the path. Findings go to
// standard output; 0 when everything passed, else 1.

#include "renderer/dsp/eq.h"

// saved: the EQ saved for the selected DAC (may be null).
int eq_selftest(const EqSettings* saved);

// Test band sets: clear the record and fill it, EQ on.
void eq_selftest_bands(EqSettings* s);
void eq_selftest_rew_bands(EqSettings* s);

// The EQ through the playback path (the decode thread, the upsampler, the
// output ring); true when every check passed.
bool eq_selftest_playback();

// The frequencies and rates the measurements use.
extern const double kEqTestFreqs[32];
extern const uint32_t kEqTestRates[10];
// Settling and measured seconds of a tone at f.
void eq_tone_durations(double f, double* settling, double* measured);
