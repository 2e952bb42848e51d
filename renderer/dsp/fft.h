#pragma once
// The upsampler's complex FFT: power-of-two sizes, in place, unscaled. The
// forward transform leaves its result in bit-reversed order and the inverse
// takes that order back to natural order, so forward, a point-by-point product
// and inverse give the circular convolution times N without any reordering.

#include <cstdint>

struct FftPlan {
  uint32_t size = 0;
  double* cosTable = nullptr;  // at b + i (i < b): cos(pi i / b), for b = 1, 2, 4, ..., N/2
  double* sinTable = nullptr;  // -sin(pi i / b)
};

// 0, -1 (size not a power of two of at least 4) or -2 (out of memory).
int fft_plan_init(FftPlan* plan, uint32_t size);
void fft_plan_free(FftPlan* plan);
void fft_forward(const FftPlan& plan, double* re, double* im);
void fft_inverse(const FftPlan& plan, double* re, double* im);
void fft_cmul(const double* ar, const double* ai, const double* br, const double* bi, double* outr,
              double* outi, uint32_t count);
// fft_cmul into (re, im), then fft_inverse there, with the product taken into
// the first pass where the processor allows (the sums may differ in rounding).
void fft_product_inverse(const FftPlan& plan, const double* ar, const double* ai, const double* br,
                         const double* bi, double* re, double* im);
