// The upsampler's stage chain: the polyphase stage (time-domain blocks of dot
// products, or FFT block convolution with one spectrum per phase), the
// half-band doubling stages after it, the requantiser call and the latency
// drop. Each call runs through fixed pieces of stage buffers made at create.

#include <algorithm>
#include <cstring>

#include "renderer/dsp/fft.h"
#include "renderer/dsp/upsampler_internal.h"

namespace ups_internal {

namespace {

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

}  // namespace

uint32_t run_path(UpsamplerState* s, uint32_t n, uint64_t limit, bool drain) {
  return s->N ? path_fft(s, n, limit, drain) : path_time(s, n, limit);
}

}  // namespace ups_internal
