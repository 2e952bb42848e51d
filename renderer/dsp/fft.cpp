#include "renderer/dsp/fft.h"

#include <new>

#include "renderer/dsp/upsampler_design.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

// The radix-4 passes four butterflies at a time: the indexes of one pass are
// contiguous, so the forward and inverse passes below are the scalar ones on
// four lanes (AVX2, where the processor has it).
struct C4 {
  __m256d r, i;
};

__attribute__((target("avx2,fma"))) inline C4 ld(const double* r, const double* m) {
  return {_mm256_loadu_pd(r), _mm256_loadu_pd(m)};
}
__attribute__((target("avx2,fma"))) inline void st(double* r, double* m, C4 v) {
  _mm256_storeu_pd(r, v.r);
  _mm256_storeu_pd(m, v.i);
}
__attribute__((target("avx2,fma"))) inline C4 add(C4 a, C4 b) {
  return {_mm256_add_pd(a.r, b.r), _mm256_add_pd(a.i, b.i)};
}
__attribute__((target("avx2,fma"))) inline C4 sub(C4 a, C4 b) {
  return {_mm256_sub_pd(a.r, b.r), _mm256_sub_pd(a.i, b.i)};
}
// a x w with w = (wr, wi) as (real, imaginary).
__attribute__((target("avx2,fma"))) inline C4 mul(C4 a, __m256d wr, __m256d wi) {
  return {_mm256_fmsub_pd(a.r, wr, _mm256_mul_pd(a.i, wi)), _mm256_fmadd_pd(a.r, wi, _mm256_mul_pd(a.i, wr))};
}

__attribute__((target("avx2,fma"))) void forward_pass4(double* re, double* im, uint32_t n, uint32_t len,
                                                         const double* ct, const double* stb) {
  uint32_t half = len / 2, q = len / 4;
  for (uint32_t s = 0; s < n; s += len) {
    double* r = re + s;
    double* m = im + s;
    for (uint32_t i = 0; i < q; i += 4) {
      __m256d w1r = _mm256_loadu_pd(ct + half + i), w1i = _mm256_loadu_pd(stb + half + i);
      __m256d w2r = _mm256_loadu_pd(ct + half + i + q), w2i = _mm256_loadu_pd(stb + half + i + q);
      __m256d vr = _mm256_loadu_pd(ct + q + i), vi = _mm256_loadu_pd(stb + q + i);
      C4 a = ld(r + i, m + i), b = ld(r + i + half, m + i + half);
      C4 c = ld(r + i + q, m + i + q), d = ld(r + i + q + half, m + i + q + half);
      C4 x0 = add(a, b), x1 = mul(sub(a, b), w1r, w1i);
      C4 x2 = add(c, d), x3 = mul(sub(c, d), w2r, w2i);
      st(r + i, m + i, add(x0, x2));
      st(r + i + q, m + i + q, mul(sub(x0, x2), vr, vi));
      st(r + i + half, m + i + half, add(x1, x3));
      st(r + i + half + q, m + i + half + q, mul(sub(x1, x3), vr, vi));
    }
  }
}

__attribute__((target("avx2,fma"))) void inverse_pass4(double* re, double* im, uint32_t n, uint32_t len,
                                                         const double* ct, const double* stb) {
  uint32_t half = len / 2, q = len / 4;
  const __m256d neg = _mm256_set1_pd(-1.0);
  for (uint32_t s = 0; s < n; s += len) {
    double* r = re + s;
    double* m = im + s;
    for (uint32_t i = 0; i < q; i += 4) {
      __m256d vr = _mm256_loadu_pd(ct + q + i), vi = _mm256_mul_pd(neg, _mm256_loadu_pd(stb + q + i));
      C4 a = ld(r + i, m + i), b = mul(ld(r + i + q, m + i + q), vr, vi);
      C4 x0 = add(a, b), x2 = sub(a, b);
      C4 c = ld(r + i + half, m + i + half), d = mul(ld(r + i + half + q, m + i + half + q), vr, vi);
      C4 x1 = add(c, d), x3 = sub(c, d);
      __m256d w1r = _mm256_loadu_pd(ct + half + i), w1i = _mm256_mul_pd(neg, _mm256_loadu_pd(stb + half + i));
      __m256d w2r = _mm256_loadu_pd(ct + half + i + q);
      __m256d w2i = _mm256_mul_pd(neg, _mm256_loadu_pd(stb + half + i + q));
      C4 t = mul(x1, w1r, w1i);
      st(r + i, m + i, add(x0, t));
      st(r + i + half, m + i + half, sub(x0, t));
      t = mul(x3, w2r, w2i);
      st(r + i + q, m + i + q, add(x2, t));
      st(r + i + q + half, m + i + q + half, sub(x2, t));
    }
  }
}

// The pass of length 4 (forward: the last; inverse: the first) on one block of
// four points per register: the butterfly partners sit in the other 128-bit half
// (distance 2) or the neighbouring lane (distance 1).
__attribute__((target("avx2,fma"))) inline void cmul4(__m256d& r, __m256d& m, __m256d wr, __m256d wi) {
  __m256d t = _mm256_fmsub_pd(r, wr, _mm256_mul_pd(m, wi));
  m = _mm256_fmadd_pd(r, wi, _mm256_mul_pd(m, wr));
  r = t;
}

__attribute__((target("avx2,fma"))) void forward_len4(double* re, double* im, uint32_t n, const double* ct,
                                                        const double* stb) {
  // First level: twiddles 1 for (0, 2) and (1, 3) sums, w_4^0 and w_4^1 for the differences.
  const __m256d w1r = _mm256_setr_pd(1.0, 1.0, ct[2], ct[3]), w1i = _mm256_setr_pd(0.0, 0.0, stb[2], stb[3]);
  // Second level: twiddle w_2^0 on the differences.
  const __m256d w2r = _mm256_setr_pd(1.0, ct[1], 1.0, ct[1]), w2i = _mm256_setr_pd(0.0, stb[1], 0.0, stb[1]);
  for (uint32_t s = 0; s < n; s += 4) {
    __m256d r = _mm256_loadu_pd(re + s), m = _mm256_loadu_pd(im + s);
    __m256d pr = _mm256_permute2f128_pd(r, r, 1), pm = _mm256_permute2f128_pd(m, m, 1);
    __m256d ur = _mm256_permute2f128_pd(_mm256_add_pd(r, pr), _mm256_sub_pd(r, pr), 0x20);
    __m256d um = _mm256_permute2f128_pd(_mm256_add_pd(m, pm), _mm256_sub_pd(m, pm), 0x20);
    cmul4(ur, um, w1r, w1i);  // x0 x2 x1 x3
    __m256d sr = _mm256_permute_pd(ur, 5), sm = _mm256_permute_pd(um, 5);
    r = _mm256_unpacklo_pd(_mm256_add_pd(ur, sr), _mm256_sub_pd(ur, sr));
    m = _mm256_unpacklo_pd(_mm256_add_pd(um, sm), _mm256_sub_pd(um, sm));
    cmul4(r, m, w2r, w2i);
    _mm256_storeu_pd(re + s, r);
    _mm256_storeu_pd(im + s, m);
  }
}

// With ar..bi set, the pass reads the point-by-point product a x b instead of re, im.
__attribute__((target("avx2,fma"))) void inverse_len4(double* re, double* im, uint32_t n, const double* ct,
                                                        const double* stb, const double* ar = nullptr,
                                                        const double* ai = nullptr, const double* br = nullptr,
                                                        const double* bi = nullptr) {
  const __m256d vr = _mm256_setr_pd(1.0, ct[1], 1.0, ct[1]), vi = _mm256_setr_pd(0.0, -stb[1], 0.0, -stb[1]);
  const __m256d wr = _mm256_setr_pd(ct[2], ct[3], ct[2], ct[3]), wi = _mm256_setr_pd(-stb[2], -stb[3], -stb[2], -stb[3]);
  const __m256d high = _mm256_setr_pd(0.0, 0.0, -0.0, -0.0);
  for (uint32_t s = 0; s < n; s += 4) {
    __m256d r, m;
    if (ar) {
      __m256d xr = _mm256_loadu_pd(ar + s), xi = _mm256_loadu_pd(ai + s);
      __m256d yr = _mm256_loadu_pd(br + s), yi = _mm256_loadu_pd(bi + s);
      r = _mm256_fmsub_pd(xr, yr, _mm256_mul_pd(xi, yi));
      m = _mm256_fmadd_pd(xr, yi, _mm256_mul_pd(xi, yr));
    } else {
      r = _mm256_loadu_pd(re + s);
      m = _mm256_loadu_pd(im + s);
    }
    cmul4(r, m, vr, vi);
    __m256d sr = _mm256_permute_pd(r, 5), sm = _mm256_permute_pd(m, 5);
    __m256d ur = _mm256_unpacklo_pd(_mm256_add_pd(r, sr), _mm256_sub_pd(r, sr));  // x0 x2 x1 x3
    __m256d um = _mm256_unpacklo_pd(_mm256_add_pd(m, sm), _mm256_sub_pd(m, sm));
    __m256d tr = _mm256_permute2f128_pd(ur, ur, 0x11), tm = _mm256_permute2f128_pd(um, um, 0x11);
    cmul4(tr, tm, wr, wi);
    r = _mm256_add_pd(_mm256_permute2f128_pd(ur, ur, 0x00), _mm256_xor_pd(tr, high));
    m = _mm256_add_pd(_mm256_permute2f128_pd(um, um, 0x00), _mm256_xor_pd(tm, high));
    _mm256_storeu_pd(re + s, r);
    _mm256_storeu_pd(im + s, m);
  }
}

bool fft_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

}  // namespace
#endif

#if defined(__aarch64__)
#include <arm_neon.h>

namespace {

// The radix-4 passes two butterflies at a time on NEON, as the scalar ones on
// two lanes (every ARM64 processor has NEON).
struct C2 {
  float64x2_t r, i;
};

inline C2 ld(const double* r, const double* m) { return {vld1q_f64(r), vld1q_f64(m)}; }
inline void st(double* r, double* m, C2 v) {
  vst1q_f64(r, v.r);
  vst1q_f64(m, v.i);
}
inline C2 add(C2 a, C2 b) { return {vaddq_f64(a.r, b.r), vaddq_f64(a.i, b.i)}; }
inline C2 sub(C2 a, C2 b) { return {vsubq_f64(a.r, b.r), vsubq_f64(a.i, b.i)}; }
// a x w with w = (wr, wi) as (real, imaginary).
inline C2 mul(C2 a, float64x2_t wr, float64x2_t wi) {
  return {vfmsq_f64(vmulq_f64(a.r, wr), a.i, wi), vfmaq_f64(vmulq_f64(a.i, wr), a.r, wi)};
}

void forward_pass2(double* re, double* im, uint32_t n, uint32_t len, const double* ct, const double* stb) {
  uint32_t half = len / 2, q = len / 4;
  for (uint32_t s = 0; s < n; s += len) {
    double* r = re + s;
    double* m = im + s;
    for (uint32_t i = 0; i < q; i += 2) {
      float64x2_t w1r = vld1q_f64(ct + half + i), w1i = vld1q_f64(stb + half + i);
      float64x2_t w2r = vld1q_f64(ct + half + i + q), w2i = vld1q_f64(stb + half + i + q);
      float64x2_t vr = vld1q_f64(ct + q + i), vi = vld1q_f64(stb + q + i);
      C2 a = ld(r + i, m + i), b = ld(r + i + half, m + i + half);
      C2 c = ld(r + i + q, m + i + q), d = ld(r + i + q + half, m + i + q + half);
      C2 x0 = add(a, b), x1 = mul(sub(a, b), w1r, w1i);
      C2 x2 = add(c, d), x3 = mul(sub(c, d), w2r, w2i);
      st(r + i, m + i, add(x0, x2));
      st(r + i + q, m + i + q, mul(sub(x0, x2), vr, vi));
      st(r + i + half, m + i + half, add(x1, x3));
      st(r + i + half + q, m + i + half + q, mul(sub(x1, x3), vr, vi));
    }
  }
}

void inverse_pass2(double* re, double* im, uint32_t n, uint32_t len, const double* ct, const double* stb) {
  uint32_t half = len / 2, q = len / 4;
  for (uint32_t s = 0; s < n; s += len) {
    double* r = re + s;
    double* m = im + s;
    for (uint32_t i = 0; i < q; i += 2) {
      float64x2_t vr = vld1q_f64(ct + q + i), vi = vnegq_f64(vld1q_f64(stb + q + i));
      C2 a = ld(r + i, m + i), b = mul(ld(r + i + q, m + i + q), vr, vi);
      C2 x0 = add(a, b), x2 = sub(a, b);
      C2 c = ld(r + i + half, m + i + half), d = mul(ld(r + i + half + q, m + i + half + q), vr, vi);
      C2 x1 = add(c, d), x3 = sub(c, d);
      float64x2_t w1r = vld1q_f64(ct + half + i), w1i = vnegq_f64(vld1q_f64(stb + half + i));
      float64x2_t w2r = vld1q_f64(ct + half + i + q), w2i = vnegq_f64(vld1q_f64(stb + half + i + q));
      C2 t = mul(x1, w1r, w1i);
      st(r + i, m + i, add(x0, t));
      st(r + i + half, m + i + half, sub(x0, t));
      t = mul(x3, w2r, w2i);
      st(r + i + q, m + i + q, add(x2, t));
      st(r + i + q + half, m + i + q + half, sub(x2, t));
    }
  }
}

}  // namespace
#endif

int fft_plan_init(FftPlan* plan, uint32_t n) {
  if (!plan || n < 4 || (n & (n - 1)) != 0) return -1;
  double* c = new (std::nothrow) double[n];
  double* s = new (std::nothrow) double[n];
  if (!c || !s) {
    delete[] c;
    delete[] s;
    return -2;
  }
  c[0] = 1.0;
  s[0] = 0.0;
  for (uint32_t b = 1; b < n; b *= 2)
    for (uint32_t i = 0; i < b; ++i) {
      double t = double(i) / double(b);
      c[b + i] = sin_pi(t + 0.5);
      s[b + i] = -sin_pi(t);
    }
  plan->size = n;
  plan->cosTable = c;
  plan->sinTable = s;
  return 0;
}

void fft_plan_free(FftPlan* plan) {
  if (!plan) return;
  delete[] plan->cosTable;
  delete[] plan->sinTable;
  plan->cosTable = plan->sinTable = nullptr;
  plan->size = 0;
}

// Decimation in frequency; radix-4 passes where two levels remain, a radix-2
// pass for an odd level count. Each radix-4 pass equals two radix-2 passes of
// the same butterflies, so the output order is plain bit reversal.
void fft_forward(const FftPlan& plan, double* re, double* im) {
  const uint32_t n = plan.size;
  const double* ct = plan.cosTable;
  const double* st = plan.sinTable;
  uint32_t len = n;
  for (; len >= 4; len /= 4) {
    uint32_t half = len / 2, q = len / 4;
#if defined(__x86_64__)
    if (q >= 4 && fft_has_avx2()) {
      forward_pass4(re, im, n, len, ct, st);
      continue;
    }
    if (len == 4 && fft_has_avx2()) {
      forward_len4(re, im, n, ct, st);
      continue;
    }
#endif
#if defined(__aarch64__)
    if (q >= 2) {
      forward_pass2(re, im, n, len, ct, st);
      continue;
    }
#endif
    for (uint32_t s = 0; s < n; s += len)
      for (uint32_t i = 0; i < q; ++i) {
        // First level: (i, i + half) and (i + q, i + q + half), twiddles of len.
        double w1r = ct[half + i], w1i = st[half + i];
        double w2r = ct[half + i + q], w2i = st[half + i + q];
        double* r = re + s;
        double* m = im + s;
        double ar = r[i], ai = m[i], br = r[i + half], bi = m[i + half];
        double cr = r[i + q], ci = m[i + q], dr = r[i + q + half], di = m[i + q + half];
        double x0r = ar + br, x0i = ai + bi;
        double tr = ar - br, ti = ai - bi;
        double x1r = tr * w1r - ti * w1i, x1i = tr * w1i + ti * w1r;
        double x2r = cr + dr, x2i = ci + di;
        tr = cr - dr;
        ti = ci - di;
        double x3r = tr * w2r - ti * w2i, x3i = tr * w2i + ti * w2r;
        // Second level: pairs (i, i + q) and (i + half, i + half + q), twiddles of half.
        double vr = ct[q + i], vi = st[q + i];
        r[i] = x0r + x2r;
        m[i] = x0i + x2i;
        tr = x0r - x2r;
        ti = x0i - x2i;
        r[i + q] = tr * vr - ti * vi;
        m[i + q] = tr * vi + ti * vr;
        r[i + half] = x1r + x3r;
        m[i + half] = x1i + x3i;
        tr = x1r - x3r;
        ti = x1i - x3i;
        r[i + half + q] = tr * vr - ti * vi;
        m[i + half + q] = tr * vi + ti * vr;
      }
  }
  if (len == 2)
    for (uint32_t s = 0; s < n; s += 2) {
      double ar = re[s], ai = im[s];
      re[s] = ar + re[s + 1];
      im[s] = ai + im[s + 1];
      re[s + 1] = ar - re[s + 1];
      im[s + 1] = ai - im[s + 1];
    }
}

namespace {

// Inverse from the pass of length `len` on (4, or 8 after the radix-2 pass).
void inverse_from(const FftPlan& plan, double* re, double* im, uint32_t len);

}  // namespace

// Decimation in time from bit-reversed order, the mirror image of the forward
// transform with conjugate twiddles.
void fft_inverse(const FftPlan& plan, double* re, double* im) {
  const uint32_t n = plan.size;
  uint32_t levels = 0;
  while ((1u << levels) < n) ++levels;
  uint32_t len = 4;
  if (levels & 1) {
    for (uint32_t s = 0; s < n; s += 2) {
      double ar = re[s], ai = im[s];
      re[s] = ar + re[s + 1];
      im[s] = ai + im[s + 1];
      re[s + 1] = ar - re[s + 1];
      im[s + 1] = ai - im[s + 1];
    }
    len = 8;
  }
  inverse_from(plan, re, im, len);
}

void fft_product_inverse(const FftPlan& plan, const double* ar, const double* ai, const double* br,
                         const double* bi, double* re, double* im) {
  const uint32_t n = plan.size;
#if defined(__x86_64__)
  // An even level count starts with the length-4 pass: the product goes into it.
  if (fft_has_avx2() && (__builtin_ctz(n) & 1) == 0) {
    inverse_len4(re, im, n, plan.cosTable, plan.sinTable, ar, ai, br, bi);
    if (n > 4) inverse_from(plan, re, im, 16);
    return;
  }
#endif
  fft_cmul(ar, ai, br, bi, re, im, n);
  fft_inverse(plan, re, im);
}

namespace {

void inverse_from(const FftPlan& plan, double* re, double* im, uint32_t len) {
  const uint32_t n = plan.size;
  const double* ct = plan.cosTable;
  const double* st = plan.sinTable;
  for (; len <= n; len *= 4) {
    uint32_t q = len / 4, half = len / 2;
#if defined(__x86_64__)
    if (q >= 4 && fft_has_avx2()) {
      inverse_pass4(re, im, n, len, ct, st);
      continue;
    }
    if (len == 4 && fft_has_avx2()) {
      inverse_len4(re, im, n, ct, st);
      continue;
    }
#endif
#if defined(__aarch64__)
    if (q >= 2) {
      inverse_pass2(re, im, n, len, ct, st);
      continue;
    }
#endif
    // A radix-4 pass here is the two radix-2 levels of sizes len / 2 and len.
    for (uint32_t s = 0; s < n; s += len)
      for (uint32_t i = 0; i < q; ++i) {
        double* r = re + s;
        double* m = im + s;
        double vr = ct[q + i], vi = -st[q + i];
        // Level of size half: pairs (i, i + q) and (i + half, i + half + q).
        double ar = r[i], ai = m[i];
        double br = r[i + q] * vr - m[i + q] * vi, bi = r[i + q] * vi + m[i + q] * vr;
        double x0r = ar + br, x0i = ai + bi, x2r = ar - br, x2i = ai - bi;
        double cr = r[i + half], ci = m[i + half];
        double dr = r[i + half + q] * vr - m[i + half + q] * vi;
        double di = r[i + half + q] * vi + m[i + half + q] * vr;
        double x1r = cr + dr, x1i = ci + di, x3r = cr - dr, x3i = ci - di;
        // Level of size len: pairs (i, i + half) and (i + q, i + q + half).
        double w1r = ct[half + i], w1i = -st[half + i];
        double w2r = ct[half + i + q], w2i = -st[half + i + q];
        double tr = x1r * w1r - x1i * w1i, ti = x1r * w1i + x1i * w1r;
        r[i] = x0r + tr;
        m[i] = x0i + ti;
        r[i + half] = x0r - tr;
        m[i + half] = x0i - ti;
        tr = x3r * w2r - x3i * w2i;
        ti = x3r * w2i + x3i * w2r;
        r[i + q] = x2r + tr;
        m[i + q] = x2i + ti;
        r[i + q + half] = x2r - tr;
        m[i + q + half] = x2i - ti;
      }
  }
}

}  // namespace

void fft_cmul(const double* ar, const double* ai, const double* br, const double* bi, double* outr,
              double* outi, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    double r = ar[k] * br[k] - ai[k] * bi[k];
    double i = ai[k] * br[k] + ar[k] * bi[k];
    outr[k] = r;
    outi[k] = i;
  }
}
