// The upsampler's inner loops in portable code: the scalar forms every build
// has, and the generic two-lane vector forms (SSE2 on x86_64) that the compiler
// maps onto the baseline registers. ARM64 takes its NEON forms from
// upsampler_kernels_neon.cpp instead; AVX2+FMA lives in upsampler_kernels_avx2.cpp.

#include <cstring>

#include "renderer/dsp/fft.h"
#include "renderer/dsp/upsampler_internal.h"

namespace {

// Two doubles in one register: SSE2 on x86_64, NEON on ARM64.
typedef double v2d __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
  v2d v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, v2d v) { memcpy(p, &v, sizeof v); }

}  // namespace

namespace ups_internal {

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

}  // namespace ups_internal
