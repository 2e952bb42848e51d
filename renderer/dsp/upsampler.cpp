#include "renderer/dsp/upsampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "renderer/dsp/fft.h"
#include "renderer/dsp/fp_mode.h"
#include "renderer/dsp/upsampler_design.h"

namespace {

constexpr uint32_t kPiece = 256;  // input frames per pass of the half-band chain
constexpr uint32_t kMaxStages = 6;
constexpr uint32_t kShaperHistory = 5;
constexpr uint32_t kEqMax = 32;

#if defined(__x86_64__)
constexpr uint32_t kVectorIsa = 1;  // SSE2: the baseline of every x86_64 processor
#elif defined(__aarch64__)
constexpr uint32_t kVectorIsa = 3;  // NEON
#else
constexpr uint32_t kVectorIsa = 0;
#endif

// Two doubles in one register: SSE2 on x86_64, NEON on ARM64.
typedef double v2d __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
  v2d v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, v2d v) { memcpy(p, &v, sizeof v); }

using DotFn = double (*)(const double* a, const double* b, uint32_t n);
// out[2i + j] = a[i] . b[j] over n elements (i < 4, j < 2).
using FirBlockFn = void (*)(const double* const* a, const double* const* b, uint32_t n, double* out);
using CmulFn = void (*)(const double*, const double*, const double*, const double*, double*, double*,
                        uint32_t);
using HalfbandFn = void (*)(const double* c, uint32_t I, const double* v, double* out,
                            uint32_t count);

double dot_scalar(const double* a, const double* b, uint32_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  uint32_t j = 0;
  for (; j + 4 <= n; j += 4) {
    s0 += a[j] * b[j];
    s1 += a[j + 1] * b[j + 1];
    s2 += a[j + 2] * b[j + 2];
    s3 += a[j + 3] * b[j + 3];
  }
  for (; j < n; ++j) s0 += a[j] * b[j];
  return (s0 + s1) + (s2 + s3);
}

#if !defined(__aarch64__)  // ARM64 has its NEON forms below
double dot_vector(const double* a, const double* b, uint32_t n) {
  v2d s0 = {0, 0}, s1 = {0, 0}, s2 = {0, 0}, s3 = {0, 0};
  uint32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    s0 += load2(a + j) * load2(b + j);
    s1 += load2(a + j + 2) * load2(b + j + 2);
    s2 += load2(a + j + 4) * load2(b + j + 4);
    s3 += load2(a + j + 6) * load2(b + j + 6);
  }
  for (; j + 2 <= n; j += 2) s0 += load2(a + j) * load2(b + j);
  v2d s = (s0 + s1) + (s2 + s3);
  double r = s[0] + s[1];
  for (; j < n; ++j) r += a[j] * b[j];
  return r;
}
#endif

void fir_block_scalar(const double* const* a, const double* const* b, uint32_t n, double* out) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) {
      const double* x = a[i];
      const double* y = b[j];
      double s = 0.0;
      uint32_t t = 0;
      for (; t + 4 <= n; t += 4) s += (x[t] * y[t] + x[t + 1] * y[t + 1]) + (x[t + 2] * y[t + 2] + x[t + 3] * y[t + 3]);
      for (; t < n; ++t) s += x[t] * y[t];
      out[2 * i + j] = s;
    }
}

#if !defined(__aarch64__)  // ARM64 has its NEON forms below
// Eight two-lane accumulators; each pair of loads of b serves four vectors of a.
void fir_block_vector(const double* const* a, const double* const* b, uint32_t n, double* out) {
  v2d s[8] = {};
  uint32_t t = 0;
  for (; t + 2 <= n; t += 2) {
    v2d y0 = load2(b[0] + t), y1 = load2(b[1] + t);
    for (int i = 0; i < 4; ++i) {
      v2d x = load2(a[i] + t);
      s[2 * i] += x * y0;
      s[2 * i + 1] += x * y1;
    }
  }
  for (int i = 0; i < 8; ++i) {
    double r = s[i][0] + s[i][1];
    if (t < n) r += a[i / 2][t] * b[i % 2][t];
    out[i] = r;
  }
}
#endif

// out[2n] = v[n]; out[2n+1] = sum_k c_k (v[n-k] + v[n+1+k]).
void halfband_scalar(const double* c, uint32_t I, const double* v, double* out, uint32_t count) {
  for (uint32_t n = 0; n < count; ++n) {
    double s = 0.0;
    for (uint32_t k = 0; k < I; ++k) s += c[k] * (*(v + n - k) + v[n + 1 + k]);
    out[2 * n] = v[n];
    out[2 * n + 1] = s;
  }
}

#if !defined(__aarch64__)  // ARM64 has its NEON forms below
// Eight outputs a step in four independent accumulators (lanes hold
// neighbouring n), then four, then one at a time.
void halfband_vector(const double* c, uint32_t I, const double* v, double* out, uint32_t count) {
  uint32_t n = 0;
  for (; n + 8 <= count; n += 8) {
    v2d a0 = {0, 0}, a1 = {0, 0}, a2 = {0, 0}, a3 = {0, 0};
    const double* p = v + n;
    for (uint32_t k = 0; k < I; ++k) {
      v2d ck = {c[k], c[k]};
      const double* lo = p - k;
      const double* hi = p + 1 + k;
      a0 += ck * (load2(lo) + load2(hi));
      a1 += ck * (load2(lo + 2) + load2(hi + 2));
      a2 += ck * (load2(lo + 4) + load2(hi + 4));
      a3 += ck * (load2(lo + 6) + load2(hi + 6));
    }
    double* o = out + 2 * n;
    const v2d acc[4] = {a0, a1, a2, a3};
    for (int j = 0; j < 4; ++j) {
      o[4 * j] = p[2 * j];
      o[4 * j + 1] = acc[j][0];
      o[4 * j + 2] = p[2 * j + 1];
      o[4 * j + 3] = acc[j][1];
    }
  }
  for (; n + 2 <= count; n += 2) {
    v2d a = {0, 0};
    for (uint32_t k = 0; k < I; ++k) {
      v2d ck = {c[k], c[k]};
      a += ck * (load2(v + n - k) + load2(v + n + 1 + k));
    }
    out[2 * n] = v[n];
    out[2 * n + 1] = a[0];
    out[2 * n + 2] = v[n + 1];
    out[2 * n + 3] = a[1];
  }
  if (n < count) halfband_scalar(c, I, v + n, out + 2 * n, count - n);
}

void cmul_vector(const double* ar, const double* ai, const double* br, const double* bi,
                 double* outr, double* outi, uint32_t count) {
  uint32_t k = 0;
  for (; k + 2 <= count; k += 2) {
    v2d xr = load2(ar + k), xi = load2(ai + k), yr = load2(br + k), yi = load2(bi + k);
    store2(outr + k, xr * yr - xi * yi);
    store2(outi + k, xi * yr + xr * yi);
  }
  if (k < count) fft_cmul(ar + k, ai + k, br + k, bi + k, outr + k, outi + k, count - k);
}
#endif  // the generic two-lane forms

#if defined(__aarch64__)
// NEON (every ARM64 processor has it) with fused multiply-add.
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
#endif

#if defined(__x86_64__)
// AVX2 with fused multiply-add, chosen at run time where the processor has it.
typedef double v4d __attribute__((vector_size(32)));

__attribute__((target("avx2,fma"))) inline v4d load4(const double* p) {
  v4d v;
  memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((target("avx2,fma"))) void halfband_avx2(const double* c, uint32_t I, const double* v,
                                                         double* out, uint32_t count) {
  uint32_t n = 0;
  // Thirty-two outputs a step: one broadcast of c_k serves eight windows.
  for (; n + 32 <= count; n += 32) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const double* p = v + n;
    for (uint32_t k = 0; k < I; ++k) {
      __m256d ck = _mm256_broadcast_sd(c + k);
      const double* lo = p - k;
      const double* hi = p + 1 + k;
      a0 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo), _mm256_loadu_pd(hi)), a0);
      a1 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 4), _mm256_loadu_pd(hi + 4)), a1);
      a2 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 8), _mm256_loadu_pd(hi + 8)), a2);
      a3 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 12), _mm256_loadu_pd(hi + 12)), a3);
      a4 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 16), _mm256_loadu_pd(hi + 16)), a4);
      a5 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 20), _mm256_loadu_pd(hi + 20)), a5);
      a6 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 24), _mm256_loadu_pd(hi + 24)), a6);
      a7 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 28), _mm256_loadu_pd(hi + 28)), a7);
    }
    double* o = out + 2 * n;
    const __m256d acc[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    for (int j = 0; j < 8; ++j) {
      __m256d x = _mm256_loadu_pd(p + 4 * j);
      __m256d lo2 = _mm256_unpacklo_pd(x, acc[j]);
      __m256d hi2 = _mm256_unpackhi_pd(x, acc[j]);
      _mm256_storeu_pd(o + 8 * j, _mm256_permute2f128_pd(lo2, hi2, 0x20));
      _mm256_storeu_pd(o + 8 * j + 4, _mm256_permute2f128_pd(lo2, hi2, 0x31));
    }
  }
  for (; n + 16 <= count; n += 16) {
    // Even and odd k in separate accumulators: eight chains hide the FMA latency.
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    __m256d b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    const double* p = v + n;
    uint32_t k = 0;
    for (; k + 2 <= I; k += 2) {
      __m256d ck = _mm256_broadcast_sd(c + k);
      const double* lo = p - k;
      const double* hi = p + 1 + k;
      a0 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo), _mm256_loadu_pd(hi)), a0);
      a1 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 4), _mm256_loadu_pd(hi + 4)), a1);
      a2 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 8), _mm256_loadu_pd(hi + 8)), a2);
      a3 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 12), _mm256_loadu_pd(hi + 12)), a3);
      __m256d cj = _mm256_broadcast_sd(c + k + 1);
      b0 = _mm256_fmadd_pd(cj, _mm256_add_pd(_mm256_loadu_pd(lo - 1), _mm256_loadu_pd(hi + 1)), b0);
      b1 = _mm256_fmadd_pd(cj, _mm256_add_pd(_mm256_loadu_pd(lo + 3), _mm256_loadu_pd(hi + 5)), b1);
      b2 = _mm256_fmadd_pd(cj, _mm256_add_pd(_mm256_loadu_pd(lo + 7), _mm256_loadu_pd(hi + 9)), b2);
      b3 = _mm256_fmadd_pd(cj, _mm256_add_pd(_mm256_loadu_pd(lo + 11), _mm256_loadu_pd(hi + 13)), b3);
    }
    if (k < I) {
      __m256d ck = _mm256_broadcast_sd(c + k);
      const double* lo = p - k;
      const double* hi = p + 1 + k;
      a0 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo), _mm256_loadu_pd(hi)), a0);
      a1 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 4), _mm256_loadu_pd(hi + 4)), a1);
      a2 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 8), _mm256_loadu_pd(hi + 8)), a2);
      a3 = _mm256_fmadd_pd(ck, _mm256_add_pd(_mm256_loadu_pd(lo + 12), _mm256_loadu_pd(hi + 12)), a3);
    }
    a0 = _mm256_add_pd(a0, b0);
    a1 = _mm256_add_pd(a1, b1);
    a2 = _mm256_add_pd(a2, b2);
    a3 = _mm256_add_pd(a3, b3);
    double* o = out + 2 * n;
    const __m256d acc[4] = {a0, a1, a2, a3};
    for (int j = 0; j < 4; ++j) {
      // Interleave the passed-through samples with the interpolated ones.
      __m256d x = _mm256_loadu_pd(p + 4 * j);
      __m256d lo2 = _mm256_unpacklo_pd(x, acc[j]);  // x0 a0 x2 a2
      __m256d hi2 = _mm256_unpackhi_pd(x, acc[j]);  // x1 a1 x3 a3
      _mm256_storeu_pd(o + 8 * j, _mm256_permute2f128_pd(lo2, hi2, 0x20));
      _mm256_storeu_pd(o + 8 * j + 4, _mm256_permute2f128_pd(lo2, hi2, 0x31));
    }
  }
  if (n < count) halfband_vector(c, I, v + n, out + 2 * n, count - n);
}

// Four xorshift64 generators side by side; each 64-bit lane splits into a
// (left, right) pair of 32-bit dither values, which is the dither area's layout.
__attribute__((target("avx2,fma"))) void dither_avx2(uint64_t* gen, int32_t* d, uint32_t groups) {
  __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gen));
  for (uint32_t i = 0; i < groups; ++i) {
    g = _mm256_xor_si256(g, _mm256_slli_epi64(g, 13));
    g = _mm256_xor_si256(g, _mm256_srli_epi64(g, 7));
    g = _mm256_xor_si256(g, _mm256_slli_epi64(g, 17));
    __m256i low = _mm256_srai_epi32(_mm256_slli_epi32(g, 16), 16);
    __m256i high = _mm256_srai_epi32(g, 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 8 * i), _mm256_sub_epi32(low, high));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(gen), g);
}

__attribute__((target("avx2,fma"))) double dot_avx2(const double* a, const double* b, uint32_t n) {
  v4d s0 = {0, 0, 0, 0}, s1 = s0;
  uint32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    s0 += load4(a + j) * load4(b + j);
    s1 += load4(a + j + 4) * load4(b + j + 4);
  }
  v4d t = s0 + s1;
  double r = (t[0] + t[1]) + (t[2] + t[3]);
  for (; j < n; ++j) r += a[j] * b[j];
  return r;
}

__attribute__((target("avx2,fma"))) void fir_block_avx2(const double* const* a, const double* const* b, uint32_t n,
                                                          double* out) {
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  const double *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3], *b0 = b[0], *b1 = b[1];
  uint32_t t = 0;
  for (; t + 4 <= n; t += 4) {
    __m256d y0 = _mm256_loadu_pd(b0 + t), y1 = _mm256_loadu_pd(b1 + t);
    __m256d x = _mm256_loadu_pd(a0 + t);
    s0 = _mm256_fmadd_pd(x, y0, s0);
    s1 = _mm256_fmadd_pd(x, y1, s1);
    x = _mm256_loadu_pd(a1 + t);
    s2 = _mm256_fmadd_pd(x, y0, s2);
    s3 = _mm256_fmadd_pd(x, y1, s3);
    x = _mm256_loadu_pd(a2 + t);
    s4 = _mm256_fmadd_pd(x, y0, s4);
    s5 = _mm256_fmadd_pd(x, y1, s5);
    x = _mm256_loadu_pd(a3 + t);
    s6 = _mm256_fmadd_pd(x, y0, s6);
    s7 = _mm256_fmadd_pd(x, y1, s7);
  }
  // Four horizontal sums at once: out[0..3] and out[4..7].
  __m256d h01 = _mm256_hadd_pd(s0, s1), h23 = _mm256_hadd_pd(s2, s3);
  __m256d h45 = _mm256_hadd_pd(s4, s5), h67 = _mm256_hadd_pd(s6, s7);
  __m256d lo = _mm256_add_pd(_mm256_permute2f128_pd(h01, h23, 0x20), _mm256_permute2f128_pd(h01, h23, 0x31));
  __m256d hi = _mm256_add_pd(_mm256_permute2f128_pd(h45, h67, 0x20), _mm256_permute2f128_pd(h45, h67, 0x31));
  _mm256_storeu_pd(out, lo);
  _mm256_storeu_pd(out + 4, hi);
  for (; t < n; ++t)
    for (int i = 0; i < 8; ++i) out[i] += a[i / 2][t] * b[i % 2][t];
}

__attribute__((target("avx2,fma"))) void cmul_avx2(const double* ar, const double* ai,
                                                     const double* br, const double* bi, double* outr,
                                                     double* outi, uint32_t count) {
  uint32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    v4d xr = load4(ar + k), xi = load4(ai + k), yr = load4(br + k), yi = load4(bi + k);
    v4d r = xr * yr - xi * yi, i = xi * yr + xr * yi;
    memcpy(outr + k, &r, sizeof r);
    memcpy(outi + k, &i, sizeof i);
  }
  if (k < count) fft_cmul(ar + k, ai + k, br + k, bi + k, outr + k, outi + k, count - k);
}

// out[2i] = a[i], out[2i + 1] = b[i].
__attribute__((target("avx2,fma"))) void interleave2_avx2(const double* a, const double* b, double* out,
                                                            uint32_t count) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    __m256d x = _mm256_loadu_pd(a + i), y = _mm256_loadu_pd(b + i);
    __m256d lo = _mm256_unpacklo_pd(x, y), hi = _mm256_unpackhi_pd(x, y);
    _mm256_storeu_pd(out + 2 * i, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(out + 2 * i + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
  }
  for (; i < count; ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

inline uint64_t xorshift64(uint64_t s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

constexpr uint64_t kSeeds[4] = {0x9e3779b97f4a7c15ull, 0xd1b54a32d192ed03ull, 0x8cb92ba72f3d8dd7ull,
                                0xabc98388fb8fac03ull};

}  // namespace

struct UpsamplerState {
  UpsamplerConfig cfg{};
  uint32_t ratio = 1, L = 1, T = 1, S = 0, maxFrames = 0, isa = 0, filter = 0;
  double attenuation = 0;
  uint32_t latency = 0;
  DotFn dot = dot_scalar;
  FirBlockFn firBlock = fir_block_scalar;
  HalfbandFn halfband = halfband_scalar;
  CmulFn cmul = fft_cmul;

  double* coef = nullptr;  // L rows of T
  uint32_t N = 0, M = 0;
  FftPlan plan;
  double* specRe = nullptr;  // L x N
  double* specIm = nullptr;
  double *workRe = nullptr, *workIm = nullptr, *resRe = nullptr, *resIm = nullptr;
  double* phaseOut[2] = {nullptr, nullptr};  // L x M

  double* hist[2] = {nullptr, nullptr};
  size_t histLen = 0;
  size_t kept = 0;  // samples at the front kept from before
  uint32_t pending = 0;

  double* hbCoef[kMaxStages] = {};
  uint32_t hbI[kMaxStages] = {};
  uint32_t stageHist[kMaxStages + 1] = {};
  double* stage[kMaxStages + 1][2] = {};

  int32_t* out = nullptr;
  size_t outCap = 0;  // frames

  uint64_t inCount = 0, outCount = 0, toDrop = 0, clips = 0;

  double outputGain = 0;
  double scale = 0;
  int64_t maxCode = 0, minCode = 0;
  uint32_t shift = 0;
  uint32_t word = 0, dither = 0, order = 0;
  int64_t C[2][kShaperHistory] = {};
  int32_t dith[(kPiece + kShaperHistory) * 2] = {};
  uint64_t gen[4] = {};
  uint32_t genIndex = 0;

  bool eqOn = false;
  uint32_t eqCount = 0;
  double eqGain = 1.0;
  double eqCoef[2][kEqMax][5] = {};
  double eqS1[2][kEqMax] = {};
  double eqS2[2][kEqMax] = {};
};

struct UpsamplerSnapshot {
  size_t histLen = 0;
  uint32_t stageHist[kMaxStages + 1] = {};
  double* block = nullptr;
  size_t blockLen = 0;
  size_t kept = 0;
  uint32_t pending = 0;
  uint64_t inCount = 0, outCount = 0, toDrop = 0, clips = 0;
  int64_t C[2][kShaperHistory] = {};
  int32_t dith[(kPiece + kShaperHistory) * 2] = {};
  uint64_t gen[4] = {};
  uint32_t genIndex = 0;
  bool eqOn = false;
  uint32_t eqCount = 0;
  double eqGain = 1.0;
  double eqCoef[2][kEqMax][5] = {};
  double eqS1[2][kEqMax] = {};
  double eqS2[2][kEqMax] = {};
};

namespace {

void free_state(UpsamplerState* s) {
  if (!s) return;
  delete[] s->coef;
  fft_plan_free(&s->plan);
  delete[] s->specRe;
  delete[] s->specIm;
  delete[] s->workRe;
  delete[] s->workIm;
  delete[] s->resRe;
  delete[] s->resIm;
  for (int c = 0; c < 2; ++c) {
    delete[] s->phaseOut[c];
    delete[] s->hist[c];
  }
  for (uint32_t i = 0; i < kMaxStages; ++i) delete[] s->hbCoef[i];
  for (uint32_t i = 0; i <= kMaxStages; ++i)
    for (int c = 0; c < 2; ++c) delete[] s->stage[i][c];
  delete[] s->out;
  delete s;
}

template <typename T>
T* alloc(size_t n) {
  T* p = new (std::nothrow) T[n ? n : 1];
  if (p) memset(static_cast<void*>(p), 0, sizeof(T) * (n ? n : 1));
  return p;
}

void reset_requantiser(UpsamplerState* s) {
  s->genIndex = 0;
  memcpy(s->gen, kSeeds, sizeof s->gen);
  for (auto& ch : s->C)
    for (int64_t& w : ch) w = 0x80000000LL;
  memset(s->dith, 0, sizeof s->dith);
}

// ---- requantiser ----

inline void split_dither(uint64_t v, int32_t* pair) {
  pair[0] = int32_t(int16_t(v & 0xFFFF)) - int32_t(int16_t((v >> 16) & 0xFFFF));
  pair[1] = int32_t(int16_t((v >> 32) & 0xFFFF)) - int32_t(int16_t((v >> 48) & 0xFFFF));
}

#if defined(__aarch64__)
void dither_neon(uint64_t* gen, int32_t* d, uint32_t groups);
#endif

// Dither pairs for samples first .. first + count - 1 of the piece.
void make_dither(UpsamplerState* s, uint32_t count, uint32_t first = 0) {
  int32_t* d = s->dith + kShaperHistory * 2 + 2 * first;
  if (s->dither != 1) {
    memset(d, 0, sizeof(int32_t) * 2 * count);
    return;
  }
  uint32_t n = 0;
  // The four generators take turns; each runs on its own, so four at a time.
#if defined(__x86_64__)
  if (s->genIndex == 0 && count >= 4 && has_avx2()) {
    dither_avx2(s->gen, d, count / 4);
    n = count / 4 * 4;
  }
#endif
#if defined(__aarch64__)
  if (s->genIndex == 0 && count >= 4) {
    dither_neon(s->gen, d, count / 4);
    n = count / 4 * 4;
  }
#endif
  if (s->genIndex == 0) {
    uint64_t g0 = s->gen[0], g1 = s->gen[1], g2 = s->gen[2], g3 = s->gen[3];
    for (; n + 4 <= count; n += 4) {
      g0 = xorshift64(g0);
      g1 = xorshift64(g1);
      g2 = xorshift64(g2);
      g3 = xorshift64(g3);
      split_dither(g0, d + 2 * n);
      split_dither(g1, d + 2 * n + 2);
      split_dither(g2, d + 2 * n + 4);
      split_dither(g3, d + 2 * n + 6);
    }
    s->gen[0] = g0;
    s->gen[1] = g1;
    s->gen[2] = g2;
    s->gen[3] = g3;
  }
  for (; n < count; ++n) {
    uint64_t v = xorshift64(s->gen[s->genIndex]);
    s->gen[s->genIndex] = v;
    s->genIndex = (s->genIndex + 1) & 3;
    split_dither(v, d + 2 * n);
  }
}

inline int32_t full_scale_word(double v, uint64_t* clips) {
  if (v >= 2147483647.0) {
    ++*clips;
    return 0x7FFFFFFF;
  }
  if (v <= -2147483648.0) {
    ++*clips;
    return int32_t(0x80000000u);
  }
  return int32_t(std::nearbyint(v));
}

inline int64_t to_fixed(double v) {
  constexpr double kLimit = 4611686018427387904.0;  // 2^62: no overflow in the sums
  v = v > kLimit ? kLimit : v;
  v = v < -kLimit ? -kLimit : v;
#if defined(__x86_64__)
  return _mm_cvtsd_si64(_mm_set_sd(v));  // nearest, ties to even (the default mode)
#else
  return int64_t(std::nearbyint(v));
#endif
}

// Binomial weights of (1 - z^-1)^N.
constexpr int64_t kBinom[6][6] = {{1, 0, 0, 0, 0, 0},  {1, -1, 0, 0, 0, 0},   {1, -2, 1, 0, 0, 0},
                                  {1, -3, 3, -1, 0, 0}, {1, -4, 6, -4, 1, 0}, {1, -5, 10, -10, 5, -1}};

template <int N>
void shape_piece(UpsamplerState* s, const double* const* x, uint32_t count, int32_t* out) {
  const int64_t lo = s->minCode * (int64_t(1) << 32) + (int64_t(1) << 31) + 1;
  const int64_t hi = s->maxCode * (int64_t(1) << 32) + (int64_t(1) << 31);
  const int64_t min_code = s->minCode, max_code = s->maxCode;
  const int32_t* d = s->dith + kShaperHistory * 2;
  const uint32_t shift = s->shift;
  const double scale = s->scale;
  uint64_t clips = 0;
  for (int ch = 0; ch < 2; ++ch) {
    // The error words live in registers for the piece.
    int64_t C[kShaperHistory];
    for (uint32_t k = 0; k < kShaperHistory; ++k) C[k] = s->C[ch][k];
    const double* xs = x[ch];
    for (uint32_t n = 0; n < count; ++n) {
      int64_t a = to_fixed(xs[n] * scale);
      int64_t D = 0;
      for (int k = 0; k <= N; ++k) D += kBinom[N][k] * d[2 * (int(n) - k) + ch];
      int64_t F;
      if (N == 0) {
        F = int64_t(1) << 31;
      } else {
        F = 0;
        for (int k = 1; k <= N; ++k) F -= kBinom[N][k] * C[k - 1];
      }
      int64_t y = a + D * 65536 + F;
      int64_t code, e;
      if (y >= lo && y < hi) {
        code = y >> 32;
        e = y & 0xFFFFFFFFLL;
      } else {
        code = y < lo ? min_code : max_code;
        ++clips;
        e = int64_t(d[2 * n + ch]) * 65536 + (int64_t(1) << 31);
      }
      if (N > 0) {
        for (int k = N - 1; k > 0; --k) C[k] = C[k - 1];
        C[0] = e;
      }
      out[2 * n + ch] = int32_t(uint32_t(uint64_t(code) << shift));
    }
    for (uint32_t k = 0; k < kShaperHistory; ++k) s->C[ch][k] = C[k];
  }
  s->clips += clips;
}

#if defined(__x86_64__)
// Order 0 on four samples of each channel at a time, exactly as shape_piece<0>.
// The rounded sample a splits into ahi 2^32 + alo (alo in [0, 2^32]); with
// t = alo + d 2^16 the sum y = a + d 2^16 + 2^31 is in range when
// (min - ahi) 2^32 < t < (max - ahi) 2^32, and its code is ahi + floor(t / 2^32 + 1/2)
// clamped to the word. Every step is exact in doubles, so the codes and the clip
// count are the same bit for bit. With min + 1 <= ahi <= max - 3 the sum is in
// range whatever the dither (|t| < 2^33): only other lanes need the exact test.
struct Shape0Consts {
  __m256d scale, limit, nlimit, two32, inv32, half, dscale, minc, maxc, minb, maxb, safeLo, safeHi, step,
      magic;
};

struct Shape0Lane {
  __m256i word;  // code 2^shift as the low 32 bits of each 64-bit lane
  __m256d ahi, t, safe;
};

__attribute__((target("avx2,fma"), always_inline)) inline Shape0Lane shape0_lane(const Shape0Consts& k,
                                                                                  const double* x,
                                                                                  __m128i dither) {
  __m256d v = _mm256_mul_pd(_mm256_loadu_pd(x), k.scale);
  v = _mm256_max_pd(_mm256_min_pd(v, k.limit), k.nlimit);
  __m256d a = _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ahi from v rather than a: alo may then reach 2^32, which every step below takes exactly.
  __m256d ahi = _mm256_floor_pd(_mm256_mul_pd(v, k.inv32));
  __m256d alo = _mm256_fnmadd_pd(ahi, k.two32, a);
  __m256d t = _mm256_fmadd_pd(_mm256_cvtepi32_pd(dither), k.dscale, alo);
  __m256d code = _mm256_add_pd(ahi, _mm256_floor_pd(_mm256_fmadd_pd(t, k.inv32, k.half)));
  code = _mm256_max_pd(_mm256_min_pd(code, k.maxc), k.minc);
  __m256d safe = _mm256_and_pd(_mm256_cmp_pd(ahi, k.safeLo, _CMP_GE_OQ), _mm256_cmp_pd(ahi, k.safeHi, _CMP_LE_OQ));
  // 1.5 2^52 + w holds w's two's complement in its low mantissa bits (|w| < 2^51).
  return {_mm256_castpd_si256(_mm256_fmadd_pd(code, k.step, k.magic)), ahi, t, safe};
}

// Lanes of y out of range.
__attribute__((target("avx2,fma"))) inline uint32_t shape0_clips(const Shape0Consts& k, const Shape0Lane& l) {
  __m256d lowb = _mm256_fnmadd_pd(l.ahi, k.two32, k.minb);
  __m256d highb = _mm256_fnmadd_pd(l.ahi, k.two32, k.maxb);
  __m256d ok = _mm256_and_pd(_mm256_cmp_pd(l.t, lowb, _CMP_GT_OQ), _mm256_cmp_pd(l.t, highb, _CMP_LT_OQ));
  return 4u - uint32_t(__builtin_popcount(unsigned(_mm256_movemask_pd(ok))));
}

// With make: the dither of each group of four comes from the four generators
// here (as dither_avx2 makes it, stored at its place too), so the generators'
// serial chain overlaps the shaping.
__attribute__((target("avx2,fma"))) uint32_t shape0_avx2(UpsamplerState* s, const double* const* x,
                                                           uint32_t count, int32_t* out, bool make) {
  Shape0Consts k;
  k.scale = _mm256_set1_pd(s->scale);
  k.limit = _mm256_set1_pd(4611686018427387904.0);
  k.nlimit = _mm256_set1_pd(-4611686018427387904.0);
  k.two32 = _mm256_set1_pd(4294967296.0);
  k.inv32 = _mm256_set1_pd(1.0 / 4294967296.0);
  k.half = _mm256_set1_pd(0.5);
  k.dscale = _mm256_set1_pd(65536.0);
  k.minc = _mm256_set1_pd(double(s->minCode));
  k.maxc = _mm256_set1_pd(double(s->maxCode));
  k.minb = _mm256_set1_pd(double(s->minCode) * 4294967296.0);
  k.maxb = _mm256_set1_pd(double(s->maxCode) * 4294967296.0);
  k.safeLo = _mm256_set1_pd(double(s->minCode + 1));
  k.safeHi = _mm256_set1_pd(double(s->maxCode - 3));
  k.step = _mm256_set1_pd(std::ldexp(1.0, int(s->shift)));
  k.magic = _mm256_set1_pd(6755399441055744.0);
  const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  int32_t* d = s->dith + kShaperHistory * 2;
  const double* xl = x[0];
  const double* xr = x[1];
  uint64_t clips = 0;
  __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s->gen));
  uint32_t n = 0;
  for (; n + 4 <= count; n += 4) {
    __m256i pairs;
    if (make) {
      g = _mm256_xor_si256(g, _mm256_slli_epi64(g, 13));
      g = _mm256_xor_si256(g, _mm256_srli_epi64(g, 7));
      g = _mm256_xor_si256(g, _mm256_slli_epi64(g, 17));
      __m256i low = _mm256_srai_epi32(_mm256_slli_epi32(g, 16), 16);
      __m256i high = _mm256_srai_epi32(g, 16);
      pairs = _mm256_sub_epi32(low, high);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * n), pairs);
    } else {
      pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 2 * n));
    }
    // Dither pairs (L R) of four samples, split into the left and right lanes.
    __m256i dp = _mm256_permutevar8x32_epi32(pairs, split);
    Shape0Lane l = shape0_lane(k, xl + n, _mm256_castsi256_si128(dp));
    Shape0Lane r = shape0_lane(k, xr + n, _mm256_extracti128_si256(dp, 1));
    if (__builtin_expect(_mm256_movemask_pd(_mm256_and_pd(l.safe, r.safe)) != 15, 0))
      clips += shape0_clips(k, l) + shape0_clips(k, r);
    // Lane i of each holds sample i: the right word goes to the high half.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * n),
                        _mm256_blend_epi32(l.word, _mm256_slli_epi64(r.word, 32), 0xAA));
  }
  if (make) _mm256_storeu_si256(reinterpret_cast<__m256i*>(s->gen), g);
  s->clips += clips;
  return n;
}
#endif

#if defined(__aarch64__)
// Four xorshift64 generators in two registers; each 64-bit lane splits into a
// (left, right) pair of 32-bit dither values, which is the dither area's layout.
void dither_neon(uint64_t* gen, int32_t* d, uint32_t groups) {
  uint64x2_t g01 = vld1q_u64(gen), g23 = vld1q_u64(gen + 2);
  for (uint32_t i = 0; i < groups; ++i) {
    g01 = veorq_u64(g01, vshlq_n_u64(g01, 13));
    g23 = veorq_u64(g23, vshlq_n_u64(g23, 13));
    g01 = veorq_u64(g01, vshrq_n_u64(g01, 7));
    g23 = veorq_u64(g23, vshrq_n_u64(g23, 7));
    g01 = veorq_u64(g01, vshlq_n_u64(g01, 17));
    g23 = veorq_u64(g23, vshlq_n_u64(g23, 17));
    int32x4_t w = vreinterpretq_s32_u64(g01), x = vreinterpretq_s32_u64(g23);
    vst1q_s32(d + 8 * i, vsubq_s32(vshrq_n_s32(vshlq_n_s32(w, 16), 16), vshrq_n_s32(w, 16)));
    vst1q_s32(d + 8 * i + 4, vsubq_s32(vshrq_n_s32(vshlq_n_s32(x, 16), 16), vshrq_n_s32(x, 16)));
  }
  vst1q_u64(gen, g01);
  vst1q_u64(gen + 2, g23);
}

struct Shape0Neon {
  float64x2_t scale, limit, nlimit;
  int64x2_t lo, hi, half, minc, maxc, shift;
};

// One channel's two samples: their words, and the lanes that clipped added to *clips.
inline int32x2_t shape0_neon_pair(const Shape0Neon& k, const double* x, int32x2_t dither, uint64x2_t* clips) {
  float64x2_t v = vmulq_f64(vld1q_f64(x), k.scale);
  v = vmaxq_f64(vminq_f64(v, k.limit), k.nlimit);
  int64x2_t y = vaddq_s64(vaddq_s64(vcvtnq_s64_f64(v), vshlq_n_s64(vmovl_s32(dither), 16)), k.half);
  uint64x2_t below = vcltq_s64(y, k.lo);
  uint64x2_t ok = vandq_u64(veorq_u64(below, vdupq_n_u64(~uint64_t(0))), vcltq_s64(y, k.hi));
  int64x2_t code = vbslq_s64(ok, vshrq_n_s64(y, 32), vbslq_s64(below, k.minc, k.maxc));
  *clips = vaddq_u64(*clips, vshrq_n_u64(veorq_u64(ok, vdupq_n_u64(~uint64_t(0))), 63));
  return vmovn_s64(vshlq_s64(code, k.shift));
}

// Order 0 on two samples of each channel at a time, exactly as shape_tail0
// (integer lanes, so the codes and the clip count are the same bit for bit).
uint32_t shape0_neon(UpsamplerState* s, const double* const* x, uint32_t count, int32_t* out) {
  Shape0Neon k;
  k.scale = vdupq_n_f64(s->scale);
  k.limit = vdupq_n_f64(4611686018427387904.0);
  k.nlimit = vdupq_n_f64(-4611686018427387904.0);
  k.lo = vdupq_n_s64(s->minCode * (int64_t(1) << 32) + (int64_t(1) << 31) + 1);
  k.hi = vdupq_n_s64(s->maxCode * (int64_t(1) << 32) + (int64_t(1) << 31));
  k.half = vdupq_n_s64(int64_t(1) << 31);
  k.minc = vdupq_n_s64(s->minCode);
  k.maxc = vdupq_n_s64(s->maxCode);
  k.shift = vdupq_n_s64(int64_t(s->shift));
  const int32_t* d = s->dith + kShaperHistory * 2;
  uint64x2_t clips = vdupq_n_u64(0);
  uint32_t n = 0;
  for (; n + 2 <= count; n += 2) {
    int32x2x2_t dp = vld2_s32(d + 2 * n);  // (L0 L1) and (R0 R1)
    int32x2x2_t words;
    words.val[0] = shape0_neon_pair(k, x[0] + n, dp.val[0], &clips);
    words.val[1] = shape0_neon_pair(k, x[1] + n, dp.val[1], &clips);
    vst2_s32(out + 2 * n, words);
  }
  s->clips += vaddvq_u64(clips);
  return n;
}
#endif

// Order 0 for samples from `first` on within the piece (after a vector run).
void shape_tail0(UpsamplerState* s, const double* const* x, uint32_t first, uint32_t count,
                 int32_t* out) {
  const int64_t lo = s->minCode * (int64_t(1) << 32) + (int64_t(1) << 31) + 1;
  const int64_t hi = s->maxCode * (int64_t(1) << 32) + (int64_t(1) << 31);
  const int32_t* d = s->dith + kShaperHistory * 2 + 2 * first;
  for (uint32_t n = 0; n < count; ++n)
    for (int ch = 0; ch < 2; ++ch) {
      int64_t y = to_fixed(x[ch][n] * s->scale) + int64_t(d[2 * n + ch]) * 65536 + (int64_t(1) << 31);
      int64_t code;
      if (y >= lo && y < hi) {
        code = y >> 32;
      } else {
        code = y < lo ? s->minCode : s->maxCode;
        ++s->clips;
      }
      out[2 * n + ch] = int32_t(uint32_t(uint64_t(code) << s->shift));
    }
}

// Turns count samples per channel (full scale 1.0) into stereo words.
void requantise(UpsamplerState* s, const double* left, const double* right, uint32_t total,
                int32_t* out) {
  for (uint32_t at = 0; at < total; at += kPiece) {
    uint32_t count = std::min(kPiece, total - at);
    const double* x[2] = {left + at, right + at};
    int32_t* o = out + 2 * size_t(at);
    if (s->word == 0 || s->word == 32) {
      if (s->word == 32) make_dither(s, count);
      const int32_t* d = s->dith + kShaperHistory * 2;
      for (uint32_t n = 0; n < count; ++n)
        for (int ch = 0; ch < 2; ++ch) {
          double v = x[ch][n] * s->outputGain;
          if (s->word == 32) v += d[2 * n + ch] * (1.0 / 65536.0);
          o[2 * n + ch] = full_scale_word(v, &s->clips);
        }
    } else {
      bool fused = false;
#if defined(__x86_64__)
      fused = s->order == 0 && s->isa == 2 && s->dither == 1 && s->genIndex == 0;
#endif
      if (!fused) make_dither(s, count);
      switch (s->order) {
        case 0: {
          uint32_t done = 0;
#if defined(__x86_64__)
          if (s->isa == 2) done = shape0_avx2(s, x, count, o, fused);
#endif
#if defined(__aarch64__)
          if (s->isa == 3) done = shape0_neon(s, x, count, o);
#endif
          if (fused && done < count) make_dither(s, count - done, done);
          if (done < count) {
            const double* rest[2] = {x[0] + done, x[1] + done};
            // The scalar tail reads its dither from the same positions.
            shape_tail0(s, rest, done, count - done, o + 2 * done);
          }
          break;
        }
        case 1: shape_piece<1>(s, x, count, o); break;
        case 2: shape_piece<2>(s, x, count, o); break;
        case 3: shape_piece<3>(s, x, count, o); break;
        case 4: shape_piece<4>(s, x, count, o); break;
        default: shape_piece<5>(s, x, count, o); break;
      }
    }
    if (s->word != 0) {
      // The newest five pairs become d[n-1] .. d[n-5] of the next piece.
      memmove(s->dith, s->dith + count * 2, sizeof(int32_t) * kShaperHistory * 2);
    }
  }
}

// ---- the chain after the polyphase stage ----

// Stage buffer 0 holds c new samples per channel after its history: doubles
// them through every half-band stage and requantises into out.
uint32_t halfband_stages(UpsamplerState* s, uint32_t c, int32_t* out) {
  for (uint32_t i = 0; i < s->S; ++i) {
    uint32_t I = s->hbI[i];
    uint32_t h = s->stageHist[i];
    for (int ch = 0; ch < 2; ++ch) {
      double* buf = s->stage[i][ch];
      s->halfband(s->hbCoef[i], I, buf + (I - 1), s->stage[i + 1][ch] + s->stageHist[i + 1], c);
      memmove(buf, buf + c, sizeof(double) * h);
    }
    c *= 2;
  }
  requantise(s, s->stage[s->S][0], s->stage[s->S][1], c, out);
  return c;
}

// Drops the latency and applies the output limit to what a call produced.
uint32_t finish_output(UpsamplerState* s, uint64_t produced, uint64_t limit) {
  uint64_t drop = std::min<uint64_t>(s->toDrop, produced);
  s->toDrop -= drop;
  uint64_t keep = produced - drop;
  if (drop && keep) memmove(s->out, s->out + 2 * drop, keep * 8);
  if (keep > limit) keep = limit;
  s->outCount += keep;
  return uint32_t(keep);
}

// Polyphase stage, time domain: n frames from input position pos, into stage 0.
// Both channels at once in blocks of eight dot products: with two phases, two
// input positions of both channels against both phases; with more, four phases
// against both channels at one position.
void polyphase_time(UpsamplerState* s, size_t pos, uint32_t n) {
  const uint32_t L = s->L, T = s->T;
  const double* xl = s->hist[0] + pos;
  const double* xr = s->hist[1] + pos;
  double* yl = s->stage[0][0] + s->stageHist[0];
  double* yr = s->stage[0][1] + s->stageHist[0];
  if (L == 1) {
    memcpy(yl, xl, sizeof(double) * n);
    memcpy(yr, xr, sizeof(double) * n);
    return;
  }
  double sums[8];
  if (L == 2) {
    const double* phases[2] = {s->coef, s->coef + T};
    uint32_t k = 0;
    for (; k + 2 <= n; k += 2) {
      const double* inputs[4] = {xl + k, xl + k + 1, xr + k, xr + k + 1};
      s->firBlock(inputs, phases, T, sums);
      yl[2 * k] = sums[0];
      yl[2 * k + 1] = sums[1];
      yl[2 * k + 2] = sums[2];
      yl[2 * k + 3] = sums[3];
      yr[2 * k] = sums[4];
      yr[2 * k + 1] = sums[5];
      yr[2 * k + 2] = sums[6];
      yr[2 * k + 3] = sums[7];
    }
    for (; k < n; ++k)
      for (uint32_t p = 0; p < 2; ++p) {
        yl[2 * k + p] = s->dot(phases[p], xl + k, T);
        yr[2 * k + p] = s->dot(phases[p], xr + k, T);
      }
    return;
  }
  for (uint32_t k = 0; k < n; ++k) {
    const double* inputs[2] = {xl + k, xr + k};
    uint32_t p = 0;
    for (; p + 4 <= L; p += 4) {
      const double* c = s->coef + size_t(p) * T;
      const double* phases[4] = {c, c + T, c + 2 * size_t(T), c + 3 * size_t(T)};
      s->firBlock(phases, inputs, T, sums);
      for (uint32_t i = 0; i < 4; ++i) {
        yl[k * L + p + i] = sums[2 * i];
        yr[k * L + p + i] = sums[2 * i + 1];
      }
    }
    for (; p < L; ++p) {
      yl[k * L + p] = s->dot(s->coef + size_t(p) * T, xl + k, T);
      yr[k * L + p] = s->dot(s->coef + size_t(p) * T, xr + k, T);
    }
  }
}

uint32_t path_time(UpsamplerState* s, uint32_t n, uint64_t limit) {
  const size_t base = s->kept - (s->T - 1);  // always 0: the time path keeps T - 1
  uint64_t produced = 0;
  for (uint32_t at = 0; at < n; at += kPiece) {
    uint32_t k = std::min(kPiece, n - at);
    polyphase_time(s, base + at, k);
    produced += halfband_stages(s, k * s->L, s->out + 2 * produced);
  }
  uint32_t result = finish_output(s, produced, limit);
  size_t keep = s->T - 1;
  size_t end = s->kept + n;
  for (int ch = 0; ch < 2; ++ch) memmove(s->hist[ch], s->hist[ch] + end - keep, keep * 8);
  s->kept = keep;
  return result;
}

uint32_t path_fft(UpsamplerState* s, uint32_t n, uint64_t limit, bool drain) {
  const uint32_t T = s->T, L = s->L, N = s->N, M = s->M;
  size_t available = size_t(s->pending) + n;
  size_t taken = 0;
  uint64_t produced = 0;
  while (available - taken >= M || (drain && available > taken)) {
    uint32_t m = uint32_t(std::min<size_t>(M, available - taken));
    uint32_t len = T + m - 1;
    memcpy(s->workRe, s->hist[0] + taken, sizeof(double) * len);
    memcpy(s->workIm, s->hist[1] + taken, sizeof(double) * len);
    memset(s->workRe + len, 0, sizeof(double) * (N - len));
    memset(s->workIm + len, 0, sizeof(double) * (N - len));
    fft_forward(s->plan, s->workRe, s->workIm);
    // Two phases on AVX2 keep both results and interleave them straight into
    // stage buffer 0, piece by piece.
    const bool pair = L == 2 && s->isa == 2;
    for (uint32_t p = 0; p < L; ++p) {
      const double* gr = s->specRe + size_t(p) * N;
      const double* gi = s->specIm + size_t(p) * N;
      double* rr = s->resRe + (pair ? size_t(p) * N : 0);
      double* ri = s->resIm + (pair ? size_t(p) * N : 0);
      if (s->isa == 2) {
        fft_product_inverse(s->plan, s->workRe, s->workIm, gr, gi, rr, ri);
      } else {
        s->cmul(s->workRe, s->workIm, gr, gi, rr, ri, N);
        fft_inverse(s->plan, rr, ri);
      }
      if (pair) continue;
      double* ol = s->phaseOut[0];
      double* orr = s->phaseOut[1];
      for (uint32_t k = 0; k < m; ++k) {
        ol[size_t(k) * L + p] = rr[k];
        orr[size_t(k) * L + p] = ri[k];
      }
    }
    for (uint32_t at = 0; at < m; at += kPiece) {
      uint32_t k = std::min(kPiece, m - at);
#if defined(__x86_64__)
      if (pair) {
        interleave2_avx2(s->resRe + at, s->resRe + N + at, s->stage[0][0] + s->stageHist[0], k);
        interleave2_avx2(s->resIm + at, s->resIm + N + at, s->stage[0][1] + s->stageHist[0], k);
        produced += halfband_stages(s, k * L, s->out + 2 * produced);
        continue;
      }
#endif
      for (int ch = 0; ch < 2; ++ch)
        memcpy(s->stage[0][ch] + s->stageHist[0], s->phaseOut[ch] + size_t(at) * L,
               sizeof(double) * k * L);
      produced += halfband_stages(s, k * L, s->out + 2 * produced);
    }
    taken += m;
  }
  s->pending = uint32_t(available - taken);
  uint32_t result = finish_output(s, produced, limit);
  size_t keep = T - 1 + s->pending;
  for (int ch = 0; ch < 2; ++ch) memmove(s->hist[ch], s->hist[ch] + taken, keep * 8);
  s->kept = keep;
  return result;
}

uint32_t run_path(UpsamplerState* s, uint32_t n, uint64_t limit, bool drain) {
  return s->N ? path_fft(s, n, limit, drain) : path_time(s, n, limit);
}

// Scalar always; the build's two-lane kernels; AVX2+FMA where the processor has it.
bool isa_available(uint32_t isa) {
  if (isa == 0 || isa == kVectorIsa) return true;
#if defined(__x86_64__)
  if (isa == 2) return has_avx2();
#endif
  return false;
}

bool valid_word(uint32_t w) {
  return w == 16 || w == 18 || w == 20 || w == 22 || w == 24 || w == 32;
}

UpsamplerState* fail(UpsamplerState* s, const char** error, const char* text) {
  free_state(s);
  if (error) *error = text;
  return nullptr;
}

}  // namespace

UpsamplerState* ups_create(const UpsamplerConfig& cfg, const char** error) {
  if (cfg.inRate == 0 || cfg.outRate == 0 || cfg.channels != 2 || cfg.maxFrames < 1 ||
      cfg.maxFrames > 65536)
    return fail(nullptr, error, "invalid configuration");
  if (cfg.outRate % cfg.inRate != 0)
    return fail(nullptr, error, "the output rate is not a whole multiple of the input rate");
  uint32_t R = cfg.outRate / cfg.inRate;
  if (R < 1 || R > 64) return fail(nullptr, error, "the ratio must be 1 to 64");
  if (cfg.filter > 3) return fail(nullptr, error, "unknown filter");
  if (!(cfg.gainDb <= 0.0 && cfg.gainDb >= -24.0))
    return fail(nullptr, error, "the gain must be 0 to -24 dB");
  if (cfg.wordLength != 0) {
    if (!valid_word(cfg.wordLength))
      return fail(nullptr, error,
                  "the output word length must be 16, 18, 20, 22, 24 or 32 bits");
    if (cfg.dither > 1) return fail(nullptr, error, "unknown dither");
    if (cfg.noiseShaperOrder > 5)
      return fail(nullptr, error, "the noise shaper's order must be 0 to 5");
    if (cfg.wordLength == 32 && cfg.noiseShaperOrder != 0)
      return fail(nullptr, error, "a 32-bit output word takes no noise shaper");
  }
  UpsamplerState* s = new (std::nothrow) UpsamplerState;
  if (!s) return fail(nullptr, error, "out of memory");
  if (!isa_available(cfg.isa))
    return fail(s, error, "this build has no code for the chosen instruction set");
  s->cfg = cfg;
  s->isa = cfg.isa;
  if (cfg.isa == kVectorIsa && cfg.isa != 0) {
#if defined(__aarch64__)
    s->dot = dot_neon;
    s->firBlock = fir_block_neon;
    s->halfband = halfband_neon;
    s->cmul = cmul_neon;
#else
    s->dot = dot_vector;
    s->firBlock = fir_block_vector;
    s->halfband = halfband_vector;
    s->cmul = cmul_vector;
#endif
  }
#if defined(__x86_64__)
  if (cfg.isa == 2) {
    s->dot = dot_avx2;
    s->firBlock = fir_block_avx2;
    s->halfband = halfband_avx2;
    s->cmul = cmul_avx2;
  }
#endif
  s->ratio = R;
  s->maxFrames = cfg.maxFrames;
  s->filter = cfg.filter;

  bool all_halfband = false;
  if (R == 1) {
    s->L = 1;
  } else if ((R & (R - 1)) == 0 && cfg.inRate >= 88200) {
    all_halfband = true;
    s->L = 1;
    for (uint32_t r = R; r > 1; r /= 2) ++s->S;
  } else {
    s->L = R;
    while (s->L > 2 && s->L % 2 == 0) {
      s->L /= 2;
      ++s->S;
    }
  }
  filter_preset(cfg.filter, nullptr, nullptr, &s->attenuation);
  if (s->L > 1) {
    PolyphaseDesign d;
    int rc = design_polyphase(cfg.filter, s->L, &d);
    if (rc != 0) return fail(s, error, rc == -2 ? "out of memory" : "filter design failed");
    s->T = d.tapsPerPhase;
    s->latency = d.delay;
    s->coef = alloc<double>(size_t(s->L) * s->T);
    if (!s->coef) {
      design_free(&d);
      return fail(s, error, "out of memory");
    }
    for (uint32_t p = 0; p < s->L; ++p)
      for (uint32_t j = 0; j < s->T; ++j)
        s->coef[size_t(p) * s->T + j] = d.coefficients[p + s->L * (s->T - 1 - j)];
    design_free(&d);
  }
  s->outputGain = db_to_gain(cfg.gainDb) * 2147483648.0;
  s->word = cfg.wordLength;
  if (cfg.wordLength != 0) {
    s->dither = cfg.dither;
    s->order = cfg.noiseShaperOrder;
    if (cfg.wordLength < 32) {
      s->scale = db_to_gain(cfg.gainDb) * std::ldexp(1.0, int(cfg.wordLength) - 1 + 32);
      s->maxCode = (int64_t(1) << (cfg.wordLength - 1)) - 1;
      s->minCode = -(int64_t(1) << (cfg.wordLength - 1));
      s->shift = 32 - cfg.wordLength;
    }
    reset_requantiser(s);
  }
  if (s->L > 1 && cfg.noFft == 0) {
    uint32_t N = 64;
    while (N < 3 * s->T) N *= 2;
    s->N = N;
    s->M = N - s->T + 1;
    int rc = fft_plan_init(&s->plan, N);
    if (rc != 0) return fail(s, error, "out of memory");
    s->specRe = alloc<double>(size_t(s->L) * N);
    s->specIm = alloc<double>(size_t(s->L) * N);
    s->workRe = alloc<double>(N);
    s->workIm = alloc<double>(N);
    // Room for both phases' results when two are kept side by side.
    s->resRe = alloc<double>(2 * size_t(N));
    s->resIm = alloc<double>(2 * size_t(N));
    s->phaseOut[0] = alloc<double>(size_t(s->L) * s->M);
    s->phaseOut[1] = alloc<double>(size_t(s->L) * s->M);
    if (!s->specRe || !s->specIm || !s->workRe || !s->workIm || !s->resRe || !s->resIm ||
        !s->phaseOut[0] || !s->phaseOut[1])
      return fail(s, error, "out of memory");
    for (uint32_t p = 0; p < s->L; ++p) {
      double* gr = s->specRe + size_t(p) * N;
      double* gi = s->specIm + size_t(p) * N;
      const double* c = s->coef + size_t(p) * s->T;
      gr[0] = c[0];
      for (uint32_t j = 1; j < s->T; ++j) gr[N - j] = c[j];
      fft_forward(s->plan, gr, gi);
      for (uint32_t k = 0; k < N; ++k) {
        gr[k] /= N;
        gi[k] /= N;
      }
    }
  }
  s->histLen = size_t(s->T) + s->maxFrames + (s->N ? s->M - 2 : 0) - (s->N ? 0 : 1);
  s->hist[0] = alloc<double>(s->histLen);
  s->hist[1] = alloc<double>(s->histLen);
  s->outCap = (size_t(s->maxFrames) + (s->N ? s->M - 1 : 0)) * R;
  s->out = alloc<int32_t>(s->outCap * 2);
  if (!s->hist[0] || !s->hist[1] || !s->out) return fail(s, error, "out of memory");
  s->kept = s->T - 1;
  for (uint32_t i = 0; i < s->S; ++i) {
    double a = double(s->L) * double(1u << i);
    double b = all_halfband ? (i == 0 ? 5.0 / 12.0 : 7.0 / 12.0) : 0.5;
    int rc = design_halfband(&s->hbCoef[i], &s->hbI[i], a, b, s->attenuation + 20.0);
    if (rc != 0) return fail(s, error, rc == -2 ? "out of memory" : "filter design failed");
    s->stageHist[i] = 2 * s->hbI[i] - 1;
    s->latency = 2 * (s->latency + s->hbI[i]);
  }
  for (uint32_t i = 0; i <= s->S; ++i)
    for (int ch = 0; ch < 2; ++ch) {
      s->stage[i][ch] = alloc<double>(size_t(kPiece) * s->L * (1u << i) + s->stageHist[i]);
      if (!s->stage[i][ch]) return fail(s, error, "out of memory");
    }
  s->toDrop = s->latency;
  if (error) *error = nullptr;
  return s;
}

void ups_destroy(UpsamplerState* state) { free_state(state); }

int ups_process(UpsamplerState* s, const int32_t* in, int frames, const int32_t** out) {
  if (out) *out = nullptr;
  if (!s || !in || frames <= 0) return 0;
  uint32_t n = std::min<uint32_t>(uint32_t(frames), s->maxFrames);
  double* l = s->hist[0] + s->kept;
  double* r = s->hist[1] + s->kept;
  if (s->eqOn) {
    const double g = s->eqGain * (1.0 / 2147483648.0);
    for (uint32_t i = 0; i < n; ++i) {
      l[i] = in[2 * i] * g;
      r[i] = in[2 * i + 1] * g;
    }
    if (s->eqCount) {
      FlushToZero ftz;
      for (int ch = 0; ch < 2; ++ch) {
        double* x = ch ? r : l;
        for (uint32_t k = 0; k < s->eqCount; ++k) {
          const double* c = s->eqCoef[ch][k];
          double b0 = c[0], b1 = c[1], b2 = c[2], a1 = c[3], a2 = c[4];
          double s1 = s->eqS1[ch][k], s2 = s->eqS2[ch][k];
          for (uint32_t i = 0; i < n; ++i) {
            double xi = x[i];
            double y = b0 * xi + s1;
            s1 = b1 * xi - a1 * y + s2;
            s2 = b2 * xi - a2 * y;
            x[i] = y;
          }
          s->eqS1[ch][k] = s1;
          s->eqS2[ch][k] = s2;
        }
      }
    }
  } else {
    const double g = 1.0 / 2147483648.0;
    for (uint32_t i = 0; i < n; ++i) {
      l[i] = in[2 * i] * g;
      r[i] = in[2 * i + 1] * g;
    }
  }
  s->inCount += n;
  uint32_t m = run_path(s, n, UINT64_MAX, false);
  if (out) *out = m ? s->out : nullptr;
  return int(m);
}

int ups_drain(UpsamplerState* s, const int32_t** out) {
  if (out) *out = nullptr;
  if (!s) return 0;
  const uint64_t total = uint64_t(s->ratio) * s->inCount;
  // Enough rounds to get past a latency still to drop even in tiny blocks.
  uint64_t rounds = 64 + s->toDrop / (uint64_t(s->ratio) * s->maxFrames) + 2;
  for (uint64_t i = 0; i < rounds && s->outCount < total; ++i) {
    for (int ch = 0; ch < 2; ++ch) memset(s->hist[ch] + s->kept, 0, sizeof(double) * s->maxFrames);
    uint32_t m = run_path(s, s->maxFrames, total - s->outCount, true);
    if (m) {
      if (out) *out = s->out;
      return int(m);
    }
  }
  return 0;
}

void ups_reset(UpsamplerState* s) {
  if (!s) return;
  for (int ch = 0; ch < 2; ++ch) {
    memset(s->hist[ch], 0, sizeof(double) * s->histLen);
    for (uint32_t i = 0; i <= s->S; ++i)
      memset(s->stage[i][ch], 0,
             sizeof(double) * (size_t(kPiece) * s->L * (1u << i) + s->stageHist[i]));
  }
  s->kept = s->T - 1;
  s->pending = 0;
  s->inCount = s->outCount = 0;
  s->toDrop = s->latency;
  if (s->word) reset_requantiser(s);
  memset(s->eqS1, 0, sizeof s->eqS1);
  memset(s->eqS2, 0, sizeof s->eqS2);
  s->clips = 0;
}

int ups_set_eq(UpsamplerState* s, const EqSections* sections) {
  if (!s) return -1;
  s->eqOn = false;
  s->eqCount = 0;
  memset(s->eqS1, 0, sizeof s->eqS1);
  memset(s->eqS2, 0, sizeof s->eqS2);
  if (!sections) return 0;
  if (sections->count > kEqMax) return -1;
  memcpy(s->eqCoef[0], sections->left, sizeof s->eqCoef[0]);
  memcpy(s->eqCoef[1], sections->right, sizeof s->eqCoef[1]);
  s->eqGain = sections->gain;
  s->eqCount = sections->count;
  s->eqOn = true;
  return 0;
}

void ups_eq_clear(UpsamplerState* s) {
  if (!s) return;
  memset(s->eqS1, 0, sizeof s->eqS1);
  memset(s->eqS2, 0, sizeof s->eqS2);
}

void ups_eq_get_state(const UpsamplerState* s, void* buffer) {
  if (!s || !buffer) return;
  memcpy(buffer, s->eqS1, sizeof s->eqS1);
  memcpy(static_cast<char*>(buffer) + sizeof s->eqS1, s->eqS2, sizeof s->eqS2);
}

void ups_eq_set_state(UpsamplerState* s, const void* buffer) {
  if (!s || !buffer) return;
  memcpy(s->eqS1, buffer, sizeof s->eqS1);
  memcpy(s->eqS2, static_cast<const char*>(buffer) + sizeof s->eqS1, sizeof s->eqS2);
}
static_assert(sizeof(double) * 2 * 2 * 32 == kEqStateBytes, "two channels of s1 and s2");

void ups_get_stats(const UpsamplerState* s, UpsamplerStats* st) {
  if (!s || !st) return;
  memset(st, 0, sizeof *st);
  st->ratio = s->ratio;
  st->polyphaseFactor = s->L;
  st->tapsPerPhase = s->T;
  st->totalTaps = s->L * s->T;
  st->halfbandStages = s->S;
  st->latencyFrames = s->latency;
  st->stopbandDb = s->attenuation;
  st->isa = s->isa;
  st->clipCount = s->clips;
  st->wordLength = s->word;
  st->dither = s->dither;
  st->noiseShaperOrder = s->order;
}

void ups_stats_reset(UpsamplerState* s) {
  if (s) s->clips = 0;
}

namespace {

size_t block_len(const UpsamplerState* s) {
  size_t n = s->histLen;
  for (uint32_t i = 0; i <= kMaxStages; ++i) n += s->stageHist[i];
  return 2 * n;
}

bool same_shape(const UpsamplerState* s, const UpsamplerSnapshot* p) {
  return s->histLen == p->histLen && memcmp(s->stageHist, p->stageHist, sizeof p->stageHist) == 0;
}

}  // namespace

UpsamplerSnapshot* ups_snapshot_new(const UpsamplerState* s) {
  if (!s) return nullptr;
  UpsamplerSnapshot* p = new (std::nothrow) UpsamplerSnapshot;
  if (!p) return nullptr;
  p->histLen = s->histLen;
  memcpy(p->stageHist, s->stageHist, sizeof p->stageHist);
  p->blockLen = block_len(s);
  p->block = alloc<double>(p->blockLen);
  if (!p->block) {
    delete p;
    return nullptr;
  }
  return p;
}

int ups_snapshot_save(const UpsamplerState* s, UpsamplerSnapshot* p) {
  if (!s || !p || !same_shape(s, p)) return -1;
  double* b = p->block;
  for (int ch = 0; ch < 2; ++ch, b += s->histLen) memcpy(b, s->hist[ch], s->histLen * 8);
  for (uint32_t i = 0; i <= kMaxStages; ++i)
    for (int ch = 0; ch < 2 && s->stageHist[i]; ++ch, b += s->stageHist[i])
      memcpy(b, s->stage[i][ch], s->stageHist[i] * 8);
  p->kept = s->kept;
  p->pending = s->pending;
  p->inCount = s->inCount;
  p->outCount = s->outCount;
  p->toDrop = s->toDrop;
  p->clips = s->clips;
  memcpy(p->C, s->C, sizeof p->C);
  memcpy(p->dith, s->dith, sizeof p->dith);
  memcpy(p->gen, s->gen, sizeof p->gen);
  p->genIndex = s->genIndex;
  p->eqOn = s->eqOn;
  p->eqCount = s->eqCount;
  p->eqGain = s->eqGain;
  memcpy(p->eqCoef, s->eqCoef, sizeof p->eqCoef);
  memcpy(p->eqS1, s->eqS1, sizeof p->eqS1);
  memcpy(p->eqS2, s->eqS2, sizeof p->eqS2);
  return 0;
}

int ups_restore(UpsamplerState* s, const UpsamplerSnapshot* p) {
  if (!s || !p || !same_shape(s, p)) return -1;
  const double* b = p->block;
  for (int ch = 0; ch < 2; ++ch, b += s->histLen) memcpy(s->hist[ch], b, s->histLen * 8);
  for (uint32_t i = 0; i <= kMaxStages; ++i)
    for (int ch = 0; ch < 2 && s->stageHist[i]; ++ch, b += s->stageHist[i])
      memcpy(s->stage[i][ch], b, s->stageHist[i] * 8);
  s->kept = p->kept;
  s->pending = p->pending;
  s->inCount = p->inCount;
  s->outCount = p->outCount;
  s->toDrop = p->toDrop;
  s->clips = p->clips;
  memcpy(s->C, p->C, sizeof p->C);
  memcpy(s->dith, p->dith, sizeof p->dith);
  memcpy(s->gen, p->gen, sizeof p->gen);
  s->genIndex = p->genIndex;
  s->eqOn = p->eqOn;
  s->eqCount = p->eqCount;
  s->eqGain = p->eqGain;
  memcpy(s->eqCoef, p->eqCoef, sizeof p->eqCoef);
  memcpy(s->eqS1, p->eqS1, sizeof p->eqS1);
  memcpy(s->eqS2, p->eqS2, sizeof p->eqS2);
  return 0;
}

void ups_snapshot_free(UpsamplerSnapshot* p) {
  if (!p) return;
  delete[] p->block;
  delete p;
}

double ups_benchmark(uint32_t isa, uint32_t filter, uint32_t rate, uint32_t factor, uint32_t word,
                     uint32_t dither, uint32_t order, double (*clock)(), double seconds) {
  if (!clock || !(seconds > 0.0) || rate == 0 || factor < 2 || factor > 64) return 0.0;
  static int32_t block[1024 * 2];
  uint32_t x = 12345;
  for (int32_t& v : block) {
    x = x * 1664525u + 1013904223u;
    v = int32_t(x >> 8) - 0x800000;
  }
  UpsamplerConfig cfg{rate, rate * factor, 2, 1024, isa, filter, 0.0, word, dither, order, 0};
  UpsamplerState* s = ups_create(cfg, nullptr);
  if (!s) return 0.0;
  const int32_t* out = nullptr;
  ups_process(s, block, 1024, &out);
  double start = clock(), now = start;
  double frames = 0.0;
  do {
    frames += ups_process(s, block, 1024, &out);
    now = clock();
  } while (now - start < seconds);
  ups_destroy(s);
  return now > start ? frames / (now - start) : 0.0;
}

uint32_t ups_best_isa() {
#if defined(__x86_64__)
  if (has_avx2()) return 2;
#endif
  return kVectorIsa;
}

const char* ups_isa_name(uint32_t isa) {
  switch (isa) {
    case 0: return "scalar";
    case 1: return "SSE2";
    case 2: return "AVX2+FMA";
    case 3: return "NEON";
    default: return "?";
  }
}

const char* ups_filter_name(uint32_t filter) {
  switch (filter) {
    case 0: return "light";
    case 1: return "standard";
    case 2: return "long";
    case 3: return "extreme";
    default: return "?";
  }
}

const char* ups_dither_name(uint32_t dither) {
  switch (dither) {
    case 0: return "none";
    case 1: return "TPDF";
    default: return "?";
  }
}
