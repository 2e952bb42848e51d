#pragma once
// Figures of the requantiser (TPDF dither and an error-feedback noise shaper of
// order 0 to 5) that the engine reports before any audio is requantised.

#include <cstdint>

// Audio-band (0 to 22.05 kHz) noise of TPDF-dithered requantisation to `bits`,
// shaped by (1 - z^-1)^order at `rate`, relative to a full-scale sine, in dBFS.
double ups_noise_floor_db(uint32_t bits, uint32_t order, uint32_t rate);
