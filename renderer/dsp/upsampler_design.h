#pragma once
// Filter design of the upsampler engine: the Kaiser-windowed sinc of the
// polyphase stage and the half-band filters of the doubling stages, with the
// engine's own series functions so that a design is the same on every platform.
// Runs only when an engine state is made, never while audio is processed.

#include <cstdint>

// A preset's pass edge, stop edge (fractions of the input rate) and stop-band
// attenuation in dB; 1, or 0 for a number above 3 (nothing written then).
int filter_preset(uint32_t number, double* pass_edge, double* stop_edge, double* attenuation_db);

struct PolyphaseDesign {
  double* coefficients = nullptr;  // L x T prototype values; owned until design_free
  uint32_t length = 0;             // L x T
  uint32_t tapsPerPhase = 0;       // T
  uint32_t factor = 0;             // L
  double passEdge = 0, stopEdge = 0, attenuationDb = 0;
  uint32_t delay = 0;  // (L T - 2) / 2, in samples of the L-times rate
};

// 0, -1 (preset above 3, L outside 2..64, no output) or -2 (out of memory).
int design_polyphase(uint32_t preset, uint32_t factor, PolyphaseDesign* out);
void design_free(PolyphaseDesign* design);

// One side of an odd-symmetric half-band filter for a stage at rate multiple a
// that must pass 0..b of the input rate. *out gets I values (new[]), *count I.
// 0, -1 (bad arguments, transition below 0.05, attenuation outside 60..240 dB)
// or -2 (out of memory).
int design_halfband(double** out, uint32_t* count, double a, double b, double attenuation_db);

double bessel_i0(double x);
double db_to_gain(double db);
double sin_pi(double x);
double sinc_pi(double x);
