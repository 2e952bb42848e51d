// The upsampler's inner loops on ARM64: NEON (every ARM64 processor has it)
// with fused multiply-add, in place of the generic two-lane forms.

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cmath>

#include "renderer/dsp/fft.h"
#include "renderer/dsp/upsampler_internal.h"

namespace ups_internal {

double dot_neon(const double* a, const double* b, uint32_t n) {
  float64x2_t s0 = vdupq_n_f64(0.0), s1 = s0, s2 = s0, s3 = s0;
  uint32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    s0 = vfmaq_f64(s0, vld1q_f64(a + j), vld1q_f64(b + j));
    s1 = vfmaq_f64(s1, vld1q_f64(a + j + 2), vld1q_f64(b + j + 2));
    s2 = vfmaq_f64(s2, vld1q_f64(a + j + 4), vld1q_f64(b + j + 4));
    s3 = vfmaq_f64(s3, vld1q_f64(a + j + 6), vld1q_f64(b + j + 6));
  }
  for (; j + 2 <= n; j += 2) s0 = vfmaq_f64(s0, vld1q_f64(a + j), vld1q_f64(b + j));
  double r = vaddvq_f64(vaddq_f64(vaddq_f64(s0, s1), vaddq_f64(s2, s3)));
  for (; j < n; ++j) r += a[j] * b[j];
  return r;
}

// Eight two-lane accumulators, one per dot product; the two lanes are added at
// the end and a remaining odd element finishes each sum.
void fir_block_neon(const double* const* a, const double* const* b, uint32_t n, double* out) {
  float64x2_t s0 = vdupq_n_f64(0.0), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  const double *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3], *b0 = b[0], *b1 = b[1];
  uint32_t t = 0;
  for (; t + 2 <= n; t += 2) {
    float64x2_t y0 = vld1q_f64(b0 + t), y1 = vld1q_f64(b1 + t);
    float64x2_t x = vld1q_f64(a0 + t);
    s0 = vfmaq_f64(s0, x, y0);
    s1 = vfmaq_f64(s1, x, y1);
    x = vld1q_f64(a1 + t);
    s2 = vfmaq_f64(s2, x, y0);
    s3 = vfmaq_f64(s3, x, y1);
    x = vld1q_f64(a2 + t);
    s4 = vfmaq_f64(s4, x, y0);
    s5 = vfmaq_f64(s5, x, y1);
    x = vld1q_f64(a3 + t);
    s6 = vfmaq_f64(s6, x, y0);
    s7 = vfmaq_f64(s7, x, y1);
  }
  // Pairwise adds give two sums a register: out[0..1], out[2..3] ...
  vst1q_f64(out, vpaddq_f64(s0, s1));
  vst1q_f64(out + 2, vpaddq_f64(s2, s3));
  vst1q_f64(out + 4, vpaddq_f64(s4, s5));
  vst1q_f64(out + 6, vpaddq_f64(s6, s7));
  if (t < n)
    for (int i = 0; i < 8; ++i) out[i] = std::fma(a[i / 2][t], b[i % 2][t], out[i]);
}

// Eight outputs a step: four two-lane windows (lanes hold neighbouring n), with
// even and odd k in separate accumulators so that eight fused multiply-add
// chains hide their latency; then two at a time, then one.
void halfband_neon(const double* c, uint32_t I, const double* v, double* out, uint32_t count) {
  uint32_t n = 0;
  for (; n + 8 <= count; n += 8) {
    float64x2_t a0 = vdupq_n_f64(0.0), a1 = a0, a2 = a0, a3 = a0;
    float64x2_t b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    const double* p = v + n;
    uint32_t k = 0;
    for (; k + 2 <= I; k += 2) {
      const double* lo = p - k;
      const double* hi = p + 1 + k;
      float64x2_t ck = vld1q_dup_f64(c + k);
      a0 = vfmaq_f64(a0, ck, vaddq_f64(vld1q_f64(lo), vld1q_f64(hi)));
      a1 = vfmaq_f64(a1, ck, vaddq_f64(vld1q_f64(lo + 2), vld1q_f64(hi + 2)));
      a2 = vfmaq_f64(a2, ck, vaddq_f64(vld1q_f64(lo + 4), vld1q_f64(hi + 4)));
      a3 = vfmaq_f64(a3, ck, vaddq_f64(vld1q_f64(lo + 6), vld1q_f64(hi + 6)));
      float64x2_t cj = vld1q_dup_f64(c + k + 1);
      b0 = vfmaq_f64(b0, cj, vaddq_f64(vld1q_f64(lo - 1), vld1q_f64(hi + 1)));
      b1 = vfmaq_f64(b1, cj, vaddq_f64(vld1q_f64(lo + 1), vld1q_f64(hi + 3)));
      b2 = vfmaq_f64(b2, cj, vaddq_f64(vld1q_f64(lo + 3), vld1q_f64(hi + 5)));
      b3 = vfmaq_f64(b3, cj, vaddq_f64(vld1q_f64(lo + 5), vld1q_f64(hi + 7)));
    }
    if (k < I) {
      const double* lo = p - k;
      const double* hi = p + 1 + k;
      float64x2_t ck = vld1q_dup_f64(c + k);
      a0 = vfmaq_f64(a0, ck, vaddq_f64(vld1q_f64(lo), vld1q_f64(hi)));
      a1 = vfmaq_f64(a1, ck, vaddq_f64(vld1q_f64(lo + 2), vld1q_f64(hi + 2)));
      a2 = vfmaq_f64(a2, ck, vaddq_f64(vld1q_f64(lo + 4), vld1q_f64(hi + 4)));
      a3 = vfmaq_f64(a3, ck, vaddq_f64(vld1q_f64(lo + 6), vld1q_f64(hi + 6)));
    }
    const float64x2_t acc[4] = {vaddq_f64(a0, b0), vaddq_f64(a1, b1), vaddq_f64(a2, b2), vaddq_f64(a3, b3)};
    double* o = out + 2 * n;
    for (int j = 0; j < 4; ++j) {
      // Interleave the passed-through samples with the interpolated ones.
      float64x2_t x = vld1q_f64(p + 2 * j);
      vst1q_f64(o + 4 * j, vzip1q_f64(x, acc[j]));
      vst1q_f64(o + 4 * j + 2, vzip2q_f64(x, acc[j]));
    }
  }
  for (; n + 2 <= count; n += 2) {
    float64x2_t a = vdupq_n_f64(0.0);
    for (uint32_t k = 0; k < I; ++k)
      a = vfmaq_f64(a, vld1q_dup_f64(c + k), vaddq_f64(vld1q_f64(v + n - k), vld1q_f64(v + n + 1 + k)));
    float64x2_t x = vld1q_f64(v + n);
    vst1q_f64(out + 2 * n, vzip1q_f64(x, a));
    vst1q_f64(out + 2 * n + 2, vzip2q_f64(x, a));
  }
  if (n < count) halfband_scalar(c, I, v + n, out + 2 * n, count - n);
}

void cmul_neon(const double* ar, const double* ai, const double* br, const double* bi, double* outr,
               double* outi, uint32_t count) {
  uint32_t k = 0;
  for (; k + 2 <= count; k += 2) {
    float64x2_t xr = vld1q_f64(ar + k), xi = vld1q_f64(ai + k), yr = vld1q_f64(br + k), yi = vld1q_f64(bi + k);
    vst1q_f64(outr + k, vfmsq_f64(vmulq_f64(xr, yr), xi, yi));
    vst1q_f64(outi + k, vfmaq_f64(vmulq_f64(xi, yr), xr, yi));
  }
  if (k < count) fft_cmul(ar + k, ai + k, br + k, bi + k, outr + k, outi + k, count - k);
}

}  // namespace ups_internal

#endif
