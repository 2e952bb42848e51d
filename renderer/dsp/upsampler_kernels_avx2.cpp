// The upsampler's inner loops in AVX2 with fused multiply-add, compiled for
// that target function by function and chosen at run time where the processor
// has it (has_avx2). The requantiser's AVX2 forms stay beside the scalar
// shaper they must match bit for bit, in upsampler_requantise.cpp.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "renderer/dsp/fft.h"
#include "renderer/dsp/upsampler_internal.h"

namespace {

// Arithmetic operators on this type work lane by lane, so dot_avx2 and cmul_avx2 can be written as
// plain expressions; whether a product and a sum are fused is then left to the compiler.
typedef double v4d __attribute__((vector_size(32)));

// The memcpy makes a load from any address legal, so callers need no 32-byte alignment. The target
// attribute matches that of the callers, which lets the load be inlined into them.
__attribute__((target("avx2,fma"))) inline v4d load4(const double* p) {
  v4d v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

namespace ups_internal {

// Computes the same outputs as halfband_scalar in blocks of 32, then 16, then the rest. It reads
// v[-(I - 1)] up to v[count - 1 + I], so the caller must keep valid samples on both sides of the
// block. out must not overlap v, because later windows still read samples before their own
// position. With count = 55 the wide loop takes 32, the next takes 16 and halfband_vector gets 7.
__attribute__((target("avx2,fma"))) void halfband_avx2(const double* c, uint32_t I, const double* v,
                                                         double* out, uint32_t count) {
  uint32_t n = 0;
  // Thirty-two outputs a step: one broadcast of c_k serves eight windows.
  for (; n + 32 <= count; n += 32) {
    // Accumulator number j gathers the interpolated values for samples n + 4j to n + 4j + 3, one
    // per lane.
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const double* p = v + n;
    for (uint32_t k = 0; k < I; ++k) {
      __m256d ck = _mm256_broadcast_sd(c + k);
      // lo steps back and hi steps forward as k grows, keeping each pair equally far from the
      // midpoint between two samples. For n = 0 and k = 2, lane 0 adds v[-2] and v[3], both 2.5
      // away from 0.5.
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
      // The unpacks work inside each 128-bit half, so the halves must be regrouped to restore time
      // order: 0x20 joins the low halves into x0 a0 x1 a1, and 0x31 joins the high halves into x2
      // a2 x3 a3.
      _mm256_storeu_pd(o + 8 * j, _mm256_permute2f128_pd(lo2, hi2, 0x20));
      _mm256_storeu_pd(o + 8 * j + 4, _mm256_permute2f128_pd(lo2, hi2, 0x31));
    }
  }
  // Runs at most once, since fewer than 32 samples remain here.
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
      // The window for k + 1 lies one sample further out on each side, hence lo - 1 and hi + 1
      // without new pointers.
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
    // The split sums are added in a different order from the single chains of the 32-wide loop, so
    // the last bits of a result can depend on which loop handled the sample.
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
  // Up to 15 samples remain. Moving v forward keeps the history reachable, because the callee
  // reads it through negative offsets.
  if (n < count) halfband_vector(c, I, v + n, out + 2 * n, count - n);
}

// Dot product of n doubles, 0 when n is 0. With n = 13 the vector loop covers 8 elements and the
// scalar loop adds the other 5.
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

// Computes eight dot products in one pass: out[2i + j] is a[i] times b[j] summed over n, for four
// rows of a and two of b. Eight accumulators, two b vectors and one a vector need eleven of the
// sixteen vector registers, so the sums need not spill to memory.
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
  // Each hadd leaves half sums of two accumulators in both 128-bit halves. The permutes gather the
  // low half sums of s0 to s3 in one register and the high ones in another, so a single add gives
  // the four totals in output order.
  __m256d lo = _mm256_add_pd(_mm256_permute2f128_pd(h01, h23, 0x20), _mm256_permute2f128_pd(h01, h23, 0x31));
  __m256d hi = _mm256_add_pd(_mm256_permute2f128_pd(h45, h67, 0x20), _mm256_permute2f128_pd(h45, h67, 0x31));
  _mm256_storeu_pd(out, lo);
  _mm256_storeu_pd(out + 4, hi);
  // Up to three elements per row are left and are added onto the totals already stored, so out
  // must not overlap the inputs. For i = 5 the factors come from a[2] and b[1].
  for (; t < n; ++t)
    for (int i = 0; i < 8; ++i) out[i] += a[i / 2][t] * b[i % 2][t];
}

// Multiplies complex numbers held as separate real and imaginary arrays. For (1 + 2i)(3 + 4i) the
// real part is 3 - 8 = -5 and the imaginary part is 6 + 4 = 10.
__attribute__((target("avx2,fma"))) void cmul_avx2(const double* ar, const double* ai,
                                                     const double* br, const double* bi, double* outr,
                                                     double* outi, uint32_t count) {
  uint32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    // All four inputs are loaded before either result is stored, so within this loop an output
    // array may be exactly the same array as an input.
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
    // Same regrouping as in halfband_avx2: the first store holds a0 b0 a1 b1, the second a2 b2 a3
    // b3.
    _mm256_storeu_pd(out + 2 * i, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(out + 2 * i + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
  }
  for (; i < count; ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
}

// Must return true before any AVX2 function here is called, or the processor may meet an
// instruction it lacks. Both features are tested because the functions are compiled for both. The
// static keeps the answer after the first call, so asking again for every piece, as make_dither
// may do, stays cheap.
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

}  // namespace ups_internal

#endif
