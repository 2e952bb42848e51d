#pragma once
// What the upsampler's files share and nobody else includes: the engine state
// behind the opaque UpsamplerState, the kernel signatures with the scalar,
// two-lane (SSE2 or NEON) and AVX2+FMA forms that ups_create picks from, the
// requantiser and the stage chain. upsampler.cpp holds the public calls,
// upsampler_stages.cpp the polyphase and half-band chain, upsampler_requantise.cpp
// the dither and noise shaper, and the upsampler_kernels*.cpp files the inner loops.

#include <cstddef>
#include <cstdint>

#include "renderer/dsp/fft.h"
#include "renderer/dsp/upsampler.h"

namespace ups_internal {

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

using DotFn = double (*)(const double* a, const double* b, uint32_t n);
// out[2i + j] = a[i] . b[j] over n elements (i < 4, j < 2).
using FirBlockFn = void (*)(const double* const* a, const double* const* b, uint32_t n, double* out);
using CmulFn = void (*)(const double*, const double*, const double*, const double*, double*, double*,
                        uint32_t);
using HalfbandFn = void (*)(const double* c, uint32_t I, const double* v, double* out,
                            uint32_t count);

// upsampler_kernels.cpp: the scalar forms and, off ARM64, the generic two-lane ones.
double dot_scalar(const double* a, const double* b, uint32_t n);
void fir_block_scalar(const double* const* a, const double* const* b, uint32_t n, double* out);
// out[2n] = v[n]; out[2n+1] = sum_k c_k (v[n-k] + v[n+1+k]).
void halfband_scalar(const double* c, uint32_t I, const double* v, double* out, uint32_t count);
#if !defined(__aarch64__)
double dot_vector(const double* a, const double* b, uint32_t n);
void fir_block_vector(const double* const* a, const double* const* b, uint32_t n, double* out);
void halfband_vector(const double* c, uint32_t I, const double* v, double* out, uint32_t count);
void cmul_vector(const double* ar, const double* ai, const double* br, const double* bi,
                 double* outr, double* outi, uint32_t count);
#endif

#if defined(__aarch64__)
// upsampler_kernels_neon.cpp
double dot_neon(const double* a, const double* b, uint32_t n);
void fir_block_neon(const double* const* a, const double* const* b, uint32_t n, double* out);
void halfband_neon(const double* c, uint32_t I, const double* v, double* out, uint32_t count);
void cmul_neon(const double* ar, const double* ai, const double* br, const double* bi, double* outr,
               double* outi, uint32_t count);
#endif

#if defined(__x86_64__)
// upsampler_kernels_avx2.cpp: call only where has_avx2() holds.
double dot_avx2(const double* a, const double* b, uint32_t n);
void fir_block_avx2(const double* const* a, const double* const* b, uint32_t n, double* out);
void halfband_avx2(const double* c, uint32_t I, const double* v, double* out, uint32_t count);
void cmul_avx2(const double* ar, const double* ai, const double* br, const double* bi, double* outr,
               double* outi, uint32_t count);
// out[2i] = a[i], out[2i + 1] = b[i].
void interleave2_avx2(const double* a, const double* b, double* out, uint32_t count);
bool has_avx2();
#endif

}  // namespace ups_internal

// The engine state of one stream (opaque to callers).
struct UpsamplerState {
  UpsamplerConfig cfg{};
  uint32_t ratio = 1, L = 1, T = 1, S = 0, maxFrames = 0, isa = 0, filter = 0;
  double attenuation = 0;
  uint32_t latency = 0;
  ups_internal::DotFn dot = ups_internal::dot_scalar;
  ups_internal::FirBlockFn firBlock = ups_internal::fir_block_scalar;
  ups_internal::HalfbandFn halfband = ups_internal::halfband_scalar;
  ups_internal::CmulFn cmul = fft_cmul;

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

  double* hbCoef[ups_internal::kMaxStages] = {};
  uint32_t hbI[ups_internal::kMaxStages] = {};
  uint32_t stageHist[ups_internal::kMaxStages + 1] = {};
  double* stage[ups_internal::kMaxStages + 1][2] = {};

  int32_t* out = nullptr;
  size_t outCap = 0;  // frames

  uint64_t inCount = 0, outCount = 0, toDrop = 0, clips = 0;

  double outputGain = 0;
  double scale = 0;
  int64_t maxCode = 0, minCode = 0;
  uint32_t shift = 0;
  uint32_t word = 0, dither = 0, order = 0;
  int64_t C[2][ups_internal::kShaperHistory] = {};
  int32_t dith[(ups_internal::kPiece + ups_internal::kShaperHistory) * 2] = {};
  uint64_t gen[4] = {};
  uint32_t genIndex = 0;

  bool eqOn = false;
  uint32_t eqCount = 0;
  double eqGain = 1.0;
  double eqCoef[2][ups_internal::kEqMax][5] = {};
  double eqS1[2][ups_internal::kEqMax] = {};
  double eqS2[2][ups_internal::kEqMax] = {};
};

namespace ups_internal {

// upsampler_requantise.cpp
// Seeds the four dither generators and clears the shaper's error words.
void reset_requantiser(UpsamplerState* s);
// Turns count samples per channel (full scale 1.0) into stereo words.
void requantise(UpsamplerState* s, const double* left, const double* right, uint32_t total,
                int32_t* out);

// upsampler_stages.cpp: the polyphase stage (time domain or FFT blocks) and
// the half-band chain for n new input frames; returns the frames kept, at
// most limit, after the latency still to drop.
uint32_t run_path(UpsamplerState* s, uint32_t n, uint64_t limit, bool drain);

}  // namespace ups_internal
