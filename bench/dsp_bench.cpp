// Signal processing speed, each figure beside libsoxr's in the same run.
// xRealtime is seconds of input audio processed per second on one core.
//   BM_Upsample8x/<preset>: 44.1 kHz stereo x8 (352.8 kHz, 24-bit TPDF, order 0)
//     with the light/standard/long/extreme presets; corePercent is the share of
//     one core a real-time stream takes (the budget is 5 %).
//   BM_Upsample8xTimeDomain/1: the same with the standard preset on the
//     time-domain path (noFft: blocks of eight dot products).
//   BM_Soxr8x: libsoxr 44.1 -> 352.8 kHz at its highest precision, linear phase.
//   BM_Eq20Bands: the EQ's own 64-bit cascade, 20 peak bands, 24-bit TPDF out.
//   BM_Resample44to48Engine / BM_Resample44to48Soxr: the engine's resampler path
//     (32-bit frames in and out) against libsoxr alone on doubles.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "renderer/dsp/eq.h"
#include "renderer/dsp/resampler.h"
#include "renderer/dsp/upsampler.h"

namespace {

std::vector<int32_t> noise_block(size_t frames) {
  std::vector<int32_t> v(frames * 2);
  uint32_t x = 12345;
  for (int32_t& s : v) {
    x = x * 1664525u + 1013904223u;
    s = int32_t(x) / 4;
  }
  return v;
}

void upsample8x(benchmark::State& state, uint32_t no_fft) {
  uint32_t preset = uint32_t(state.range(0));
  UpsamplerConfig c{44100, 352800, 2, 4096, ups_best_isa(), preset, 0.0, 24, 1, 0, no_fft};
  UpsamplerState* s = ups_create(c, nullptr);
  std::vector<int32_t> in = noise_block(4096);
  const int32_t* out = nullptr;
  int64_t frames = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ups_process(s, in.data(), 4096, &out));
    frames += 4096;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ups_destroy(s);
  state.SetLabel(ups_filter_name(preset));
  state.counters["xRealtime"] = benchmark::Counter(double(frames) / 44100.0, benchmark::Counter::kIsRate);
  // Percent of one core a real-time 44.1 kHz stream takes (the budget is 5 %).
  state.counters["corePercent"] = frames ? 100.0 * seconds / (double(frames) / 44100.0) : 0.0;
}
void BM_Upsample8x(benchmark::State& state) { upsample8x(state, 0); }
BENCHMARK(BM_Upsample8x)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Upsample8xTimeDomain(benchmark::State& state) { upsample8x(state, 1); }
BENCHMARK(BM_Upsample8xTimeDomain)->Arg(1)->Unit(benchmark::kMillisecond);

void soxr_run(benchmark::State& state, double in_rate, double out_rate, unsigned long recipe) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t r = soxr_create(in_rate, out_rate, 2, nullptr, &io, &q, &rt);
  std::vector<int32_t> block = noise_block(4096);
  std::vector<double> in(block.size()), out(size_t(4096 * out_rate / in_rate + 64) * 2);
  for (size_t i = 0; i < in.size(); ++i) in[i] = block[i] / 2147483648.0;
  int64_t frames = 0;
  for (auto _ : state) {
    size_t used = 0, done = 0;
    soxr_process(r, in.data(), 4096, &used, out.data(), out.size() / 2, &done);
    benchmark::DoNotOptimize(done);
    frames += 4096;
  }
  soxr_delete(r);
  state.counters["xRealtime"] = benchmark::Counter(double(frames) / in_rate, benchmark::Counter::kIsRate);
}

void BM_Soxr8x(benchmark::State& state) {
  soxr_run(state, 44100, 352800, SOXR_32_BITQ | SOXR_LINEAR_PHASE);
}
BENCHMARK(BM_Soxr8x)->Unit(benchmark::kMillisecond);

void BM_Soxr8xVhq(benchmark::State& state) {
  soxr_run(state, 44100, 352800, SOXR_VHQ | SOXR_LINEAR_PHASE);
}
BENCHMARK(BM_Soxr8xVhq)->Unit(benchmark::kMillisecond);

void BM_Eq20Bands(benchmark::State& state) {
  EqSettings s;
  s.on = 1;
  for (uint32_t i = 0; i < 20; ++i) s.left.bands[i] = {0, 30.0 * (i + 1) * (i + 1), i % 2 ? 2.0 : -2.0, 1.0};
  s.left.count = 20;
  s.right = s.left;
  eq_configure(s, 0);
  eq_prepare_rate(44100, false, false);
  std::vector<int32_t> block = noise_block(2048);
  int64_t frames = 0;
  for (auto _ : state) {
    eq_process(block.data(), 2048);
    frames += 2048;
  }
  state.counters["xRealtime"] = benchmark::Counter(double(frames) / 44100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Eq20Bands)->Unit(benchmark::kMicrosecond);

void BM_Resample44to48Engine(benchmark::State& state) {
  Resampler* r = resampler_create(44100, 48000, 4096, nullptr);
  std::vector<int32_t> in = noise_block(4096);
  const int32_t* out = nullptr;
  int64_t frames = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(resampler_process(r, in.data(), 4096, &out));
    frames += 4096;
  }
  resampler_free(r);
  state.counters["xRealtime"] = benchmark::Counter(double(frames) / 44100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample44to48Engine)->Unit(benchmark::kMicrosecond);

void BM_Resample44to48Soxr(benchmark::State& state) {
  soxr_run(state, 44100, 48000, SOXR_32_BITQ | SOXR_LINEAR_PHASE);
}
BENCHMARK(BM_Resample44to48Soxr)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
