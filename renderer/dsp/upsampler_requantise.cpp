// The upsampler's requantiser: the level for a 32-bit word, or the reduction
// to a shorter word with TPDF dither from four xorshift64 generators and an
// error-feedback noise shaper of order 0 to 5. The AVX2 and NEON forms of
// order 0 give the same codes and clip count bit for bit as the scalar shaper
// beside them; they make or read the same dither area.

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "renderer/dsp/upsampler_internal.h"

namespace ups_internal {

namespace {

inline uint64_t xorshift64(uint64_t s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

constexpr uint64_t kSeeds[4] = {0x9e3779b97f4a7c15ull, 0xd1b54a32d192ed03ull, 0x8cb92ba72f3d8dd7ull,
                                0xabc98388fb8fac03ull};

inline void split_dither(uint64_t v, int32_t* pair) {
  pair[0] = int32_t(int16_t(v & 0xFFFF)) - int32_t(int16_t((v >> 16) & 0xFFFF));
  pair[1] = int32_t(int16_t((v >> 32) & 0xFFFF)) - int32_t(int16_t((v >> 48) & 0xFFFF));
}

#if defined(__x86_64__)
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
#endif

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

}  // namespace

void reset_requantiser(UpsamplerState* s) {
  s->genIndex = 0;
  memcpy(s->gen, kSeeds, sizeof s->gen);
  for (auto& ch : s->C)
    for (int64_t& w : ch) w = 0x80000000LL;
  memset(s->dith, 0, sizeof s->dith);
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

}  // namespace ups_internal
