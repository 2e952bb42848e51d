// The public upsampler calls: ups_create checks the configuration, picks the
// kernels for the instruction set and lays out the stage chain with the filter
// design of upsampler_design.cpp; then processing (with the EQ cascade in
// front), drain, reset, EQ state, statistics, snapshots and the benchmark.
// The chain itself lives in upsampler_stages.cpp.

#include "renderer/dsp/upsampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "renderer/dsp/fft.h"
#include "renderer/dsp/fp_mode.h"
#include "renderer/dsp/upsampler_design.h"
#include "renderer/dsp/upsampler_internal.h"

using namespace ups_internal;

// Running state only: histories, counters, requantiser memory and EQ. Filters, output gain and
// word length are not in it, so it belongs to a state made from the same configuration. block
// holds both channels of hist, then the stage histories, stage by stage.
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

// Also releases a half-built state when ups_create fails, so a pointer must be null until its
// array is allocated.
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

// Returns zeroed memory, or null without throwing. A count of 0 still gets one element, so null
// can only mean that memory ran out.
template <typename T>
T* alloc(size_t n) {
  T* p = new (std::nothrow) T[n ? n : 1];
  if (p) memset(static_cast<void*>(p), 0, sizeof(T) * (n ? n : 1));
  return p;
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

// Builds in the order the sizes depend on: L and T fix the FFT length and block, these fix the
// history and output buffers, and the half-band designs must exist before the stage buffers are
// sized. On failure it releases what it has, sets error when given, and returns null.
UpsamplerState* ups_create(const UpsamplerConfig& cfg, const char** error) {
  if (cfg.inRate == 0 || cfg.outRate == 0 || cfg.channels != 2 || cfg.maxFrames < 1 ||
      cfg.maxFrames > 65536)
    return fail(nullptr, error, "invalid configuration");
  if (cfg.outRate % cfg.inRate != 0)
    return fail(nullptr, error, "the output rate is not a whole multiple of the input rate");
  uint32_t R = cfg.outRate / cfg.inRate;
  if (R < 1 || R > 64) return fail(nullptr, error, "the ratio must be 1 to 64");
  if (cfg.filter > 3) return fail(nullptr, error, "unknown filter");
  // Written as a negation so that a NaN gain is refused too.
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
  // Splits the ratio so that L * 2^S = R. From 96000 to 768000, R = 8 gives L = 1 and S = 3. From
  // 44100 to 352800 a polyphase stage stays: L goes 8, 4, 2 and S = 2. R = 12 ends at the odd
  // factor L = 3 with S = 2.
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
    // Deals the prototype out by phase, reversed, so a plain dot product runs along a history
    // stored oldest first. With L = 2 and T = 3, phase 1 gets d.coefficients 5, 3, 1; the newest
    // sample meets the lowest index.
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
      // Scales to output codes with 32 fraction bits below them. For 24 bits at 0 dB that is 2^55,
      // the codes run from -8388608 to 8388607, and shift = 8 is the distance to the top of a
      // 32-bit word.
      s->scale = db_to_gain(cfg.gainDb) * std::ldexp(1.0, int(cfg.wordLength) - 1 + 32);
      s->maxCode = (int64_t(1) << (cfg.wordLength - 1)) - 1;
      s->minCode = -(int64_t(1) << (cfg.wordLength - 1));
      s->shift = 32 - cfg.wordLength;
    }
    reset_requantiser(s);
  }
  if (s->L > 1 && cfg.noFft == 0) {
    // Takes the smallest power of two, from 64 up, that is at least 3 * T. T = 100 gives N = 512,
    // of which M = 512 - 100 + 1 = 413 results per block are free of circular wrap-around.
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
      // Puts tap j at index -j modulo N, so a product of spectra yields sums of c[j] * x[n + j],
      // the same as the direct dot product over the history.
      gr[0] = c[0];
      for (uint32_t j = 1; j < s->T; ++j) gr[N - j] = c[j];
      fft_forward(s->plan, gr, gi);
      for (uint32_t k = 0; k < N; ++k) {
        gr[k] /= N;
        gi[k] /= N;
      }
    }
  }
  // Room for T - 1 old samples, up to M - 1 still waiting for a full FFT block, and maxFrames new
  // ones: T = 100, M = 413 and 1024 frames need 99 + 412 + 1024 = 1535. Without the FFT nothing
  // waits.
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
    // A half-band stage doubles the rate, so the delay so far and its own hbI count twice in its
    // output frames: 100 with hbI = 10 becomes 220.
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

// Appends the input to the history as fractions of full scale, runs the EQ on it in place, then
// the chain. Frames above maxFrames are not taken, so the caller must split longer input. The
// return value counts output frames and can be 0; out points into the state's own buffer, which
// later output overwrites.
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
            // y needs s1 from the previous sample and the new s1 needs the old s2, so these three
            // lines cannot be reordered. a1 and a2 are subtracted, with the leading denominator
            // coefficient taken as 1.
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

// Pushes silence through until the output reaches ratio * inCount frames, so 1000 input frames at
// ratio 8 yield 8000 in all. Call it until it returns 0; a call hands out one block, cut at the
// total. The silence skips the EQ and is not added to inCount.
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

// Returns to the start of a stream without a new design. The zeroed history stands for silence
// before the first frame, and the latency is dropped again. EQ coefficients, gain and on/off state
// stay; only the EQ memory is cleared.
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

// Switches the EQ off first and on last, so null sections or a count above kEqMax leave it off;
// the latter returns -1. A count of 0 still applies the gain.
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

// Copies s1 of both channels, then s2, so buffer must hold kEqStateBytes: 2 * 2 * 32 doubles, 1024
// bytes.
void ups_eq_get_state(const UpsamplerState* s, void* buffer) {
  if (!s || !buffer) return;
  memcpy(buffer, s->eqS1, sizeof s->eqS1);
  memcpy(static_cast<char*>(buffer) + sizeof s->eqS1, s->eqS2, sizeof s->eqS2);
}

// Takes the layout of ups_eq_get_state. Call it after ups_set_eq, which clears this memory.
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

// Equal lengths make the block size and the copy walk agree; without this check a copy could run
// past a buffer.
bool same_shape(const UpsamplerState* s, const UpsamplerSnapshot* p) {
  return s->histLen == p->histLen && memcmp(s->stageHist, p->stageHist, sizeof p->stageHist) == 0;
}

}  // namespace

// Allocates the room and records the lengths only. ups_snapshot_save must fill it before
// ups_restore can use it; the save itself allocates nothing.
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
  // Stages without history are skipped, since ups_create allocates no buffers above S. ups_restore
  // must walk the block in this same order.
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

// Refuses a snapshot of another shape with -1 before touching the state. EQ settings come back
// too, replacing those set since the save.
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

// Measures output frames per second for blocks of 1024 input frames at 0 dB; clock must return
// seconds. One block is processed before timing starts and at least one is timed. Returns 0 for
// arguments it refuses or a configuration ups_create rejects.
double ups_benchmark(uint32_t isa, uint32_t filter, uint32_t rate, uint32_t factor, uint32_t word,
                     uint32_t dither, uint32_t order, double (*clock)(), double seconds) {
  if (!clock || !(seconds > 0.0) || rate == 0 || factor < 2 || factor > 64) return 0.0;
  static int32_t block[1024 * 2];
  uint32_t x = 12345;
  for (int32_t& v : block) {
    // The fixed seed gives the same noise on each run. x >> 8 has 24 bits, so samples span
    // -8388608 to 8388607, 1/256 of 32-bit full scale.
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

// The result can go straight into UpsamplerConfig::isa, as isa_available accepts both values.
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
