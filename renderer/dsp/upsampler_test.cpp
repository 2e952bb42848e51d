/*
 * Checks the filter design, the FFT and the finished engine, each against values that can be
 * worked out independently: tap counts, DC sums, measured frequency responses, a directly computed
 * circular convolution, and the timing and level of known signals. The engine tests build a
 * config, wrap the state in an owning pointer through make() and push interleaved stereo through
 * run(), which collects what the process calls return and then drains the rest. The test signals
 * carry opposite signs in the two channels, so a swapped or mixed channel shows up. Runs on the
 * same kernels and path must match bit for bit, while different kernels or paths may differ by two
 * units because they round differently.
 */
#include "renderer/dsp/upsampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "renderer/dsp/fft.h"
#include "renderer/dsp/upsampler_design.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The defaults describe the common case: two channels, filter 1, a 24-bit word with dither 1 and
// no noise shaping, on the best instruction set of the machine. Tests that compare sample values
// closely pass word 0, so that no dither disturbs them.
UpsamplerConfig config(uint32_t in, uint32_t out, uint32_t filter = 1, uint32_t word = 24,
                       uint32_t dither = 1, uint32_t order = 0, uint32_t max_frames = 4096) {
  // The values are matched by position, so this line must follow the order in which
  // UpsamplerConfig declares its members.
  return UpsamplerConfig{in, out, 2, max_frames, ups_best_isa(), filter, 0.0, word, dither, order, 0};
}

// Gives the state back through ups_destroy when a test ends, also when an ASSERT leaves it early.
// unique_ptr does not call the deleter for a null pointer, so a refused create needs no special
// case.
struct StateDeleter {
  void operator()(UpsamplerState* s) const { ups_destroy(s); }
};
using StatePtr = std::unique_ptr<UpsamplerState, StateDeleter>;

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use the fatal
// macros. After a failed create the caller therefore receives a null pointer and has to check it
// before use.
StatePtr make(const UpsamplerConfig& c) {
  // Starts as a non-null text so that the null check below proves that a successful create clears
  // the message, rather than leaving it untouched.
  const char* error = "unset";
  StatePtr s(ups_create(c, &error));
  EXPECT_TRUE(s) << (error ? error : "");
  EXPECT_EQ(error, nullptr);
  return s;
}

// Feeds the whole input in calls of `block` frames, then drains.
std::vector<int32_t> run(UpsamplerState* s, const std::vector<int32_t>& in, size_t block) {
  // Output is copied after each call, because the stage code writes every call's output from the
  // start of the state's buffer again. A block of 0 would never advance the loop, and the tests
  // keep block within the config's maxFrames.
  std::vector<int32_t> out;
  size_t frames = in.size() / 2;
  for (size_t at = 0; at < frames; at += block) {
    const int32_t* o = nullptr;
    // The last call takes what is left: 20000 frames in blocks of 4096 make four full calls and
    // one of 3616.
    int m = ups_process(s, in.data() + 2 * at, int(std::min(block, frames - at)), &o);
    // A call may return 0 frames while the latency is still being dropped or the FFT path is
    // holding input back for a full block; that is not the end of the stream.
    if (m > 0) out.insert(out.end(), o, o + 2 * m);
  }
  const int32_t* o = nullptr;
  // One drain call need not return the whole tail, so it is repeated until it yields nothing.
  int m;
  while ((m = ups_drain(s, &o)) > 0) out.insert(out.end(), o, o + 2 * m);
  return out;
}

// The right channel is the left one negated. The amplitude must not exceed 1, or the scaled value
// no longer fits in 32 bits.
std::vector<int32_t> sine(double hz, double rate, size_t frames, double amplitude) {
  std::vector<int32_t> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    double x = amplitude * std::sin(2 * kPi * hz * double(i) / rate);
    v[2 * i] = int32_t(std::lrint(x * 2147483647.0));
    v[2 * i + 1] = int32_t(std::lrint(-x * 2147483647.0));
  }
  return v;
}

// ---- filter design ----

TEST(UpsamplerDesign, TapsPerPhaseAndEveryPhaseSumsToOne) {
  // Phase p owns the coefficients p, p + L, p + 2L and so on. If each phase sums to 1, a constant
  // input gives the same constant at every output position; unequal sums would turn it into a
  // ripple at the input rate. The whole filter then sums to L, which the response test uses as its
  // reference level.
  struct Row {
    uint32_t preset;
    uint32_t taps[4];  // L = 2, 3, 5, 7
  };
  const Row rows[] = {{0, {209, 209, 209, 208}},
                      {1, {298, 298, 297, 297}},
                      {2, {670, 670, 670, 670}},
                      {3, {1275, 1274, 1274, 1274}}};
  const uint32_t factors[4] = {2, 3, 5, 7};
  for (const Row& r : rows)
    for (int i = 0; i < 4; ++i) {
      PolyphaseDesign d;
      ASSERT_EQ(design_polyphase(r.preset, factors[i], &d), 0);
      uint32_t L = factors[i];
      EXPECT_EQ(d.tapsPerPhase, r.taps[i]) << "preset " << r.preset << " L " << L;
      EXPECT_EQ(d.length, L * r.taps[i]);
      // With L 2 and 298 taps per phase the length is 596 and the delay 297 samples at the doubled
      // rate, the figure the latency check in StagePlans builds on.
      EXPECT_EQ(d.delay, (d.length - 2) / 2);
      for (uint32_t p = 0; p < L; ++p) {
        double sum = 0;
        for (uint32_t j = p; j < d.length; j += L) sum += d.coefficients[j];
        EXPECT_NEAR(sum, 1.0, 1e-13) << "phase " << p;
      }
      design_free(&d);
      EXPECT_EQ(d.coefficients, nullptr);
    }
  PolyphaseDesign d;
  // Factor 1 has no filter to design, since the polyphase stage only copies its input then. The
  // other calls try a factor above the range, an unknown preset and a null result pointer.
  EXPECT_EQ(design_polyphase(1, 1, &d), -1);
  EXPECT_EQ(design_polyphase(1, 65, &d), -1);
  EXPECT_EQ(design_polyphase(4, 2, &d), -1);
  EXPECT_EQ(design_polyphase(1, 2, nullptr), -1);
}

TEST(UpsamplerDesign, HalfbandLengths) {
  struct Row {
    double a, b;
    uint32_t I;
  };
  // "standard" plus 20 dB: 200 dB.
  const Row rows[] = {{1, 5.0 / 12, 49}, {2, 7.0 / 12, 20}, {4, 7.0 / 12, 12},
                      {2, 0.5, 17},      {4, 0.5, 12}};
  for (const Row& r : rows) {
    double* c = nullptr;
    uint32_t I = 0;
    ASSERT_EQ(design_halfband(&c, &I, r.a, r.b, 200.0), 0);
    EXPECT_EQ(I, r.I) << r.a << " " << r.b;
    double sum = 0;
    for (uint32_t i = 0; i < I; ++i) sum += c[i];
    EXPECT_NEAR(2 * sum, 1.0, 1e-14);  // the interpolated phase has a DC gain of 1
    delete[] c;
  }
  double* c = nullptr;
  uint32_t I = 0;
  // Here the band edge 0.5 meets its own image at 1 - 0.5, so no transition band is left to
  // design. The calls after it leave the accepted attenuation range on both sides, pass a null
  // result and use a first argument below 1.
  EXPECT_EQ(design_halfband(&c, &I, 1, 0.5, 200), -1);
  EXPECT_EQ(design_halfband(&c, &I, 2, 0.5, 250), -1);
  EXPECT_EQ(design_halfband(&c, &I, 2, 0.5, 50), -1);
  EXPECT_EQ(design_halfband(nullptr, &I, 2, 0.5, 200), -1);
  EXPECT_EQ(design_halfband(&c, &I, 0.5, 0.1, 200), -1);
}

TEST(UpsamplerDesign, SeriesFunctions) {
  EXPECT_EQ(bessel_i0(0), 1.0);
  EXPECT_NEAR(bessel_i0(1), 1.2660658777520082, 1e-15);
  EXPECT_EQ(db_to_gain(0), 1.0);
  EXPECT_NEAR(db_to_gain(-6.0206), 0.5, 1e-5);
  EXPECT_NEAR(db_to_gain(20), 10.0, 1e-13);
  // 10 to the power -325 lies below the smallest double, so the result must underflow to exactly
  // zero.
  EXPECT_EQ(db_to_gain(-6500), 0.0);
  EXPECT_EQ(sinc_pi(0), 1.0);
  EXPECT_NEAR(sin_pi(1), 0.0, 1e-16);
  EXPECT_NEAR(sin_pi(0.5), 1.0, 1e-15);
  // A negative argument beyond one full turn checks the range reduction: -2.25 half turns end at
  // the same place as -0.25.
  EXPECT_NEAR(sin_pi(-2.25), -std::sin(kPi * 0.25), 1e-15);
  EXPECT_NEAR(sinc_pi(0.5), 2 / kPi, 1e-15);
  double p, s, a;
  // filter_preset reports success as 1 and an unknown preset as 0, unlike the design functions,
  // which return 0 for success and -1 for a refusal.
  EXPECT_EQ(filter_preset(4, &p, &s, &a), 0);
  ASSERT_EQ(filter_preset(2, &p, &s, &a), 1);
  EXPECT_EQ(p, 0.4762);
  EXPECT_EQ(a, 200.0);
}

// Level of a filter at f (cycles per sample), dB relative to `dc`.
double level_db(const double* h, uint32_t n, double f, double dc) {
  std::complex<double> acc = 0;
  // Evaluates the transform directly at a single frequency, so f is not tied to the bins of an FFT
  // length.
  for (uint32_t i = 0; i < n; ++i) acc += h[i] * std::polar(1.0, -2 * kPi * f * i);
  // The tiny addend keeps the logarithm finite: an exact null reads as -6000 dB instead of minus
  // infinity.
  return 20 * std::log10(std::abs(acc) / dc + 1e-300);
}

// The design's band edges refer to the input rate, so they are divided by L to get cycles per
// sample of the filter, which runs at L times that rate. The pass band is scanned from 0 to its
// edge, the stop band from its edge to 0.5, and the stop band may miss the promised attenuation by
// 1 dB.
TEST(UpsamplerDesign, MeasuredStopBandAndRipple) {
  for (uint32_t preset = 0; preset < 4; ++preset)
    for (uint32_t L : {2u, 3u}) {
      PolyphaseDesign d;
      ASSERT_EQ(design_polyphase(preset, L, &d), 0);
      double worst_ripple = 0, worst_stop = -1000;
      for (int i = 0; i <= 400; ++i) {
        double f = d.passEdge / L * i / 400.0;
        worst_ripple = std::max(worst_ripple, std::fabs(level_db(d.coefficients, d.length, f, L)));
      }
      for (int i = 0; i <= 2000; ++i) {
        double f = d.stopEdge / L + (0.5 - d.stopEdge / L) * i / 2000.0;
        worst_stop = std::max(worst_stop, level_db(d.coefficients, d.length, f, L));
      }
      EXPECT_LT(worst_ripple, 1e-5) << "preset " << preset << " L " << L;
      EXPECT_LT(worst_stop, -d.attenuationDb + 1.0) << "preset " << preset << " L " << L;
      design_free(&d);
    }
  // A half-band stage after L 2 (band 0.5 of a = 2): the images from 1.5 on.
  double* c = nullptr;
  uint32_t I = 0;
  ASSERT_EQ(design_halfband(&c, &I, 2, 0.5, 200), 0);
  // Builds the full symmetric filter from its one stored side, with zeros at the even distances
  // from the centre. For I = 2 the length is 7 and the centre index 3; c[0] lands on 2 and 4, c[1]
  // on 0 and 6, and indices 1 and 5 stay zero.
  std::vector<double> h(4 * I - 1, 0.0);
  h[2 * I - 1] = 1.0;
  for (uint32_t k = 0; k < I; ++k) h[2 * I - 2 - 2 * k] = h[2 * I + 2 * k] = c[k];
  double worst = -1000, ripple = 0;
  for (int i = 0; i <= 1000; ++i) {
    worst = std::max(worst, level_db(h.data(), uint32_t(h.size()), 1.5 / 4 + 0.125 * i / 1000, 2));
    ripple = std::max(ripple, std::fabs(level_db(h.data(), uint32_t(h.size()), 0.5 / 4 * i / 1000, 2)));
  }
  EXPECT_LT(worst, -190.0);
  EXPECT_LT(ripple, 1e-6);
  delete[] c;
}

TEST(UpsamplerFft, ForwardProductInverseIsCircularConvolution) {
  FftPlan plan;
  // 12 is not a power of two and 2 is below the smallest size; a refused init leaves the plan free
  // to be set up again in the loop.
  EXPECT_EQ(fft_plan_init(&plan, 12), -1);
  EXPECT_EQ(fft_plan_init(&plan, 2), -1);
  for (uint32_t n : {4u, 8u, 16u, 64u, 128u, 1024u, 4096u}) {
    ASSERT_EQ(fft_plan_init(&plan, n), 0);
    std::vector<double> xr(n), xi(n), gr(n, 0), gi(n, 0);
    for (uint32_t k = 0; k < n; ++k) {
      xr[k] = std::sin(k * 0.37) + 0.1 * k;
      xi[k] = std::cos(k * 1.3);
    }
    // A three-tap kernel with taps at 0, 1 and n - 1. The last one acts as a tap at -1, so both
    // ends of the block wrap around and a linear convolution would fail. Its imaginary part is
    // zero, so the real and imaginary signals are filtered independently, which is what lets
    // path_fft carry left and right in one transform.
    gr[0] = 0.5;
    gr[1] = -0.25;
    gr[n - 1] = 0.125;
    std::vector<double> ar = xr, ai = xi;
    fft_forward(plan, ar.data(), ai.data());
    fft_forward(plan, gr.data(), gi.data());
    // The fused product and inverse gives the same convolution.
    std::vector<double> br(n), bi(n);
    // Must run before the separate product and inverse below, because those overwrite the spectrum
    // in ar and ai. Their in-place use also checks that fft_cmul accepts outputs that are its own
    // inputs.
    fft_product_inverse(plan, ar.data(), ai.data(), gr.data(), gi.data(), br.data(), bi.data());
    fft_cmul(ar.data(), ai.data(), gr.data(), gi.data(), ar.data(), ai.data(), n);
    fft_inverse(plan, ar.data(), ai.data());
    for (uint32_t k = 0; k < n; ++k) {
      // Adding n - 1 instead of subtracting 1 keeps the unsigned index from wrapping below zero at
      // k = 0.
      double er = 0.5 * xr[k] - 0.25 * xr[(k + n - 1) % n] + 0.125 * xr[(k + 1) % n];
      double ei = 0.5 * xi[k] - 0.25 * xi[(k + n - 1) % n] + 0.125 * xi[(k + 1) % n];
      // The inverse transform is unscaled, so the results are n times too large until divided
      // here.
      ASSERT_NEAR(ar[k] / n, er, 1e-12) << n << " " << k;
      ASSERT_NEAR(ai[k] / n, ei, 1e-12) << n << " " << k;
      ASSERT_NEAR(br[k] / n, er, 1e-12) << n << " " << k;
      ASSERT_NEAR(bi[k] / n, ei, 1e-12) << n << " " << k;
    }
    fft_plan_free(&plan);
  }
}

// ---- engine ----

TEST(UpsamplerEngine, StagePlans) {
  struct Row {
    uint32_t in, out, filter, L, T, stages;
  };
  // The ratio equals L times two to the number of stages: 352800 / 44100 is 8, or 2 x 2 x 2 with L
  // 2 and two stages. Odd factors such as 3 and 7 go to the polyphase stage. The rows from 96000
  // and 176400 have L 1 and a single tap, so half-band stages alone do the doubling there.
  const Row rows[] = {
      {44100, 88200, 1, 2, 298, 0},    {44100, 176400, 1, 2, 298, 1},
      {44100, 352800, 1, 2, 298, 2},   {96000, 384000, 1, 1, 1, 2},
      {44100, 132300, 1, 3, 298, 0},   {44100, 264600, 1, 3, 298, 1},
      {44100, 2822400, 1, 2, 298, 5},  {48000, 48000, 1, 1, 1, 0},
      {44100, 705600, 0, 2, 209, 3},   {176400, 352800, 3, 1, 1, 1},
      {44100, 308700, 2, 7, 670, 0},
  };
  for (const Row& r : rows) {
    StatePtr s = make(config(r.in, r.out, r.filter));
    ASSERT_TRUE(s);
    UpsamplerStats st;
    ups_get_stats(s.get(), &st);
    EXPECT_EQ(st.ratio, r.out / r.in);
    EXPECT_EQ(st.polyphaseFactor, r.L) << r.in << "->" << r.out;
    EXPECT_EQ(st.tapsPerPhase, r.T) << r.in << "->" << r.out;
    EXPECT_EQ(st.totalTaps, r.L * r.T);
    EXPECT_EQ(st.halfbandStages, r.stages) << r.in << "->" << r.out;
  }
  UpsamplerStats st;
  StatePtr s = make(config(44100, 352800));
  // Each doubling also doubles the delay gathered so far: 297 + 17 is 314, doubled 628, plus 12 is
  // 640, doubled 1280 frames at the output rate.
  ups_get_stats(s.get(), &st);
  // L 2 (T 298, delay 297), then stages of I 17 and 12.
  EXPECT_EQ(st.latencyFrames, 2u * (2u * (297u + 17u) + 12u));
  EXPECT_EQ(st.stopbandDb, 180.0);
}

TEST(UpsamplerEngine, RefusalsInOrder) {
  struct Row {
    UpsamplerConfig c;
    const char* text;
  };
  // Applies one edit to an otherwise valid config, so each row can only be refused for the field
  // it changes.
  auto c = [](auto f) {
    UpsamplerConfig x = config(44100, 88200);
    f(x);
    return x;
  };
  const Row rows[] = {
      {c([](UpsamplerConfig& x) { x.inRate = 0; }), "invalid configuration"},
      {c([](UpsamplerConfig& x) { x.channels = 1; }), "invalid configuration"},
      {c([](UpsamplerConfig& x) { x.maxFrames = 65537; }), "invalid configuration"},
      {c([](UpsamplerConfig& x) { x.outRate = 96000; }),
       "the output rate is not a whole multiple of the input rate"},
      {c([](UpsamplerConfig& x) { x.outRate = 44100 * 65; }), "the ratio must be 1 to 64"},
      {c([](UpsamplerConfig& x) { x.filter = 4; }), "unknown filter"},
      {c([](UpsamplerConfig& x) { x.gainDb = 0.5; }), "the gain must be 0 to -24 dB"},
      {c([](UpsamplerConfig& x) { x.gainDb = -25; }), "the gain must be 0 to -24 dB"},
      {c([](UpsamplerConfig& x) { x.wordLength = 17; }),
       "the output word length must be 16, 18, 20, 22, 24 or 32 bits"},
      {c([](UpsamplerConfig& x) { x.dither = 2; }), "unknown dither"},
      {c([](UpsamplerConfig& x) { x.noiseShaperOrder = 6; }),
       "the noise shaper's order must be 0 to 5"},
      {c([](UpsamplerConfig& x) {
         // Order 1 is valid by itself; it is the combination with a 32-bit word that must be
         // refused, hence two edits.
         x.wordLength = 32;
         x.noiseShaperOrder = 1;
       }),
       "a 32-bit output word takes no noise shaper"},
      {c([](UpsamplerConfig& x) { x.isa = 4; }),
       "this build has no code for the chosen instruction set"},
#if !defined(__x86_64__)
      {c([](UpsamplerConfig& x) { x.isa = 1; }),
       "this build has no code for the chosen instruction set"},
#endif
  };
  for (const Row& r : rows) {
    const char* error = nullptr;
    EXPECT_EQ(ups_create(r.c, &error), nullptr);
    EXPECT_STREQ(error, r.text);
  }
  // Word 0 checks neither dither nor order.
  UpsamplerConfig x = config(44100, 88200, 1, 0, 7, 9);
  // Dither 7 and order 9 would both be refused with a real word length, so success here shows that
  // the checks are skipped.
  const char* error = "unset";
  UpsamplerState* s = ups_create(x, &error);
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(error, nullptr);
  ups_destroy(s);
  ups_destroy(nullptr);
  EXPECT_EQ(ups_benchmark(0, 1, 44100, 1, 24, 1, 0, [] { return 0.0; }, 0.01), 0.0);
  // A null state yields 0, the same value as a call that has no output yet, and the null output
  // pointer is not written through.
  EXPECT_EQ(ups_process(nullptr, nullptr, 1, nullptr), 0);
}

TEST(UpsamplerEngine, DrainGivesExactlyRatioTimesInput) {
  // Small maxFrames values and blocks cover the cases where latency, held-back input and the drain
  // matter more than the steady stream. The total must still be exact: 100 frames at ratio 3 give
  // 300, however the calls are cut.
  struct Row {
    uint32_t in, out, maxFrames, noFft;
    size_t frames, block;
  };
  const Row rows[] = {
      {48000, 96000, 4096, 0, 20000, 4096}, {44100, 352800, 4096, 0, 30001, 1000},
      {44100, 352800, 1, 0, 3000, 1},       {44100, 352800, 1, 1, 500, 1},
      {44100, 132300, 7, 0, 100, 7},        {96000, 384000, 2, 0, 50, 2},
      {44100, 44100, 16, 0, 1000, 16},      {44100, 176400, 4096, 0, 10, 10},
      // Shorter than the latency, one frame a call: the drain needs far more
      // than 64 rounds of silence before its first frame.
      {44100, 352800, 1, 1, 50, 1},         {44100, 2822400, 1, 1, 3, 1},
  };
  for (const Row& r : rows) {
    UpsamplerConfig c = config(r.in, r.out, 1, 24, 1, 0, r.maxFrames);
    c.noFft = r.noFft;
    StatePtr s = make(c);
    std::vector<int32_t> in = sine(1000, r.in, r.frames, 0.5);
    std::vector<int32_t> out = run(s.get(), in, r.block);
    EXPECT_EQ(out.size() / 2, r.frames * (r.out / r.in))
        << r.in << "->" << r.out << " max " << r.maxFrames;
    // A drained stream stays empty: one more call must not produce further silence.
    const int32_t* o = nullptr;
    EXPECT_EQ(ups_drain(s.get(), &o), 0);
  }
  // The first calls give less than twice the input while the latency is dropped.
  StatePtr s = make(config(48000, 96000));
  std::vector<int32_t> in = sine(1000, 48000, 4096, 0.5);
  const int32_t* o = nullptr;
  EXPECT_LT(ups_process(s.get(), in.data(), 4096, &o), 2 * 4096);
}

TEST(UpsamplerEngine, ImpulseComesOutTimeAligned) {
  // The factors 2, 3, 8 and 64 cover an even and an odd polyphase stage and up to five half-band
  // stages, each with a different latency to drop.
  for (uint32_t out_rate : {88200u, 132300u, 352800u, 2822400u}) {
    StatePtr s = make(config(44100, out_rate, 1, 0));
    std::vector<int32_t> in(2 * 4000, 0);
    in[2 * 1500] = 1 << 30;
    in[2 * 1500 + 1] = -(1 << 30);
    std::vector<int32_t> out = run(s.get(), in, 4096);
    uint32_t R = out_rate / 44100;
    size_t peak = 0;
    for (size_t i = 0; i < out.size() / 2; ++i)
      if (std::abs(double(out[2 * i])) > std::abs(double(out[2 * peak]))) peak = i;
    // Dropping the latency puts input frame 1500 at exactly 1500 times the ratio, for example
    // 12000 at ratio 8. One frame too many or too few in toDrop moves the peak.
    EXPECT_EQ(peak, 1500u * R) << out_rate;
    // The low-pass keeps 0.95 of an impulse's height (its pass band ends below Nyquist).
    EXPECT_GT(out[2 * peak], 0.9 * (1 << 30));
    // Exact negation holds only while rounding treats both signs alike and no dither is added,
    // which is why this test uses word 0.
    EXPECT_EQ(out[2 * peak + 1], -out[2 * peak]);
  }
}

// Frequency and level of a tone by a DFT probe.
double tone_level(const std::vector<int32_t>& v, size_t from, size_t n, double hz, double rate) {
  // Correlates the left channel with a complex tone and scales by 2 / n to get its amplitude
  // relative to full scale. The window must hold whole cycles of both the tones present and the
  // probe, or one leaks into the reading of the other.
  std::complex<double> acc = 0;
  for (size_t i = 0; i < n; ++i)
    acc += double(v[2 * (from + i)]) * std::polar(1.0, -2 * kPi * hz * double(i) / rate);
  return 2 * std::abs(acc) / double(n) / 2147483648.0;
}

TEST(UpsamplerEngine, ToneKeepsItsPlaceAndLevelAndNoImageSurvives) {
  StatePtr s = make(config(44100, 352800, 1, 0));
  std::vector<int32_t> in = sine(1000, 44100, 44100, 0.5);
  std::vector<int32_t> out = run(s.get(), in, 4096);
  ASSERT_EQ(out.size(), 2u * 352800u);
  // 0.1 s in the middle: 100 whole cycles.
  EXPECT_NEAR(tone_level(out, 100000, 35280, 1000, 352800), 0.5, 1e-6);
  // The images of a 1 kHz tone at 44.1 k - 1 k and 44.1 k + 1 k are gone.
  EXPECT_LT(tone_level(out, 100000, 35280, 43100, 352800), 1e-8);
  // The probes at 43100, 45100 and 87200 Hz complete 4310, 4510 and 8720 whole cycles in the 0.1 s
  // window, so the strong 1 kHz tone adds nothing to them.
  EXPECT_LT(tone_level(out, 100000, 35280, 45100, 352800), 1e-8);
  // 87200 is 88200 - 1000: this image arises when the first half-band stage doubles the 88200 Hz
  // signal, so it tests that stage and not the polyphase filter.
  EXPECT_LT(tone_level(out, 100000, 35280, 87200, 352800), 1e-8);
}

TEST(UpsamplerEngine, TimePathAndFftPathAgree) {
  // Two phases (pairs of positions), three (single dot products), five and seven
  // (a group of four phases and the rest).
  for (uint32_t out_rate : {88200u, 132300u, 352800u, 220500u, 308700u}) {
    UpsamplerConfig c = config(44100, out_rate, 1, 0);
    StatePtr fft = make(c);
    c.noFft = 1;
    StatePtr time = make(c);
    std::vector<int32_t> in = sine(3000, 44100, 9000, 0.7);
    std::vector<int32_t> a = run(fft.get(), in, 4096);
    // 333 is odd, so the two-phase time path also has to run its single-position loop after the
    // pairs.
    std::vector<int32_t> b = run(time.get(), in, 333);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 2) << out_rate << " at " << i;
  }
}

TEST(UpsamplerEngine, BlockSizeDoesNotChangeTheOutput) {
  // Dither and third-order shaping are on, so equality also requires that their state advances per
  // sample and not per call. In path_fft the transforms cover the same stretches of the stream
  // whatever the call size, because pending input waits until M frames are there.
  UpsamplerConfig c = config(44100, 176400, 1, 24, 1, 3);
  StatePtr a = make(c);
  StatePtr b = make(c);
  std::vector<int32_t> in = sine(5000, 44100, 6000, 0.3);
  std::vector<int32_t> one = run(a.get(), in, 1);
  std::vector<int32_t> big = run(b.get(), in, 4096);
  EXPECT_EQ(one, big);
  // After a reset the same input gives the same output bit for bit.
  ups_reset(a.get());
  EXPECT_EQ(run(a.get(), in, 4096), big);
}

TEST(UpsamplerEngine, SnapshotContinuesTheStream) {
  UpsamplerConfig c = config(44100, 176400, 1, 24, 1, 2);
  StatePtr a = make(c);
  StatePtr b = make(c);
  std::vector<int32_t> in = sine(2000, 44100, 10000, 0.4);
  const int32_t* o = nullptr;
  // Moves the state off its starting point first, so that the snapshot has real history to carry.
  ups_process(a.get(), in.data(), 4096, &o);
  UpsamplerSnapshot* snap = ups_snapshot_new(a.get());
  ASSERT_NE(snap, nullptr);
  ASSERT_EQ(ups_snapshot_save(a.get(), snap), 0);
  int m = ups_process(a.get(), in.data() + 2 * 4096, 4096, &o);
  // Copied at once, since o is reused for the second state's output below.
  std::vector<int32_t> first(o, o + 2 * m);
  // The second state has processed nothing, so an exact match can only come from the snapshot,
  // including the filter history, the latency left to drop and the dither and shaper state.
  ASSERT_EQ(ups_restore(b.get(), snap), 0);
  m = ups_process(b.get(), in.data() + 2 * 4096, 4096, &o);
  EXPECT_EQ(std::vector<int32_t>(o, o + 2 * m), first);
  // Another shape is refused.
  StatePtr other = make(config(48000, 96000));
  // This engine has another ratio, so its buffers do not fit the snapshot; both directions must
  // refuse it.
  EXPECT_EQ(ups_snapshot_save(other.get(), snap), -1);
  EXPECT_EQ(ups_restore(other.get(), snap), -1);
  EXPECT_EQ(ups_snapshot_save(nullptr, snap), -1);
  ups_snapshot_free(snap);
  ups_snapshot_free(nullptr);
}

TEST(UpsamplerEngine, EqMode) {
  // At equal rates there is no filter and no half-band stage, and word 0 adds no dither, so the
  // output must equal the input exactly.
  StatePtr s = make(config(44100, 44100, 1, 0));
  EqSections eq{};
  eq.count = 33;
  EXPECT_EQ(ups_set_eq(s.get(), &eq), -1);
  // Refused: EQ mode stays off, the input passes unchanged.
  std::vector<int32_t> in = sine(1000, 44100, 100, 0.5);
  std::vector<int32_t> out = run(s.get(), in, 100);
  EXPECT_EQ(out, in);
  // One section of plain gain 0.5 and a gain of 2: unity overall.
  eq.count = 1;
  // The first entry of a section scales the current sample and the rest are zero. Multiplying by
  // 0.5 and then by 2 is exact in binary floating point, so the comparison can be exact too.
  eq.left[0][0] = eq.right[0][0] = 0.5;
  eq.gain = 2.0;
  ASSERT_EQ(ups_set_eq(s.get(), &eq), 0);
  ups_reset(s.get());
  EXPECT_EQ(run(s.get(), in, 100), in);
  // States travel out and in.
  eq.left[0][1] = 0.25;  // b1: a state is left after a block
  ASSERT_EQ(ups_set_eq(s.get(), &eq), 0);
  const int32_t* o = nullptr;
  ups_process(s.get(), in.data(), 100, &o);
  unsigned char saved[kEqStateBytes];
  ups_eq_get_state(s.get(), saved);
  ups_eq_clear(s.get());
  unsigned char cleared[kEqStateBytes];
  ups_eq_get_state(s.get(), cleared);
  // Proves that the saved state was not already empty; without this the round trip below would
  // pass even if nothing were stored.
  EXPECT_NE(memcmp(saved, cleared, sizeof saved), 0);
  ups_eq_set_state(s.get(), saved);
  // The buffer named cleared now receives the restored state, which must match the saved bytes.
  ups_eq_get_state(s.get(), cleared);
  EXPECT_EQ(memcmp(saved, cleared, sizeof saved), 0);
  EXPECT_EQ(ups_set_eq(s.get(), nullptr), 0);
}

TEST(UpsamplerEngine, Names) {
  EXPECT_STREQ(ups_isa_name(0), "scalar");
  EXPECT_STREQ(ups_isa_name(3), "NEON");
  EXPECT_STREQ(ups_isa_name(9), "?");
  EXPECT_STREQ(ups_filter_name(1), "standard");
  EXPECT_STREQ(ups_dither_name(1), "TPDF");
#if defined(__x86_64__)
  // SSE2 belongs to the x86-64 baseline, so the scalar set is never the best choice there.
  std::string best = ups_isa_name(ups_best_isa());
  EXPECT_TRUE(best == "SSE2" || best == "AVX2+FMA") << best;
#elif defined(__aarch64__)
  EXPECT_STREQ(ups_isa_name(ups_best_isa()), "NEON");
#endif
}

TEST(UpsamplerEngine, EveryKernelSetComputesTheSame) {
  // Two phases and half-band stages; seven phases (blocks of four phases); in
  // calls of 37 frames the kernels also run their short tails (a count that is
  // not a multiple of their step), with the other presets' tap counts.
  struct Case {
    uint32_t outRate, filter;
    size_t block;
  } cases[] = {{352800, 1, 4096}, {308700, 1, 4096}, {176400, 0, 37}, {352800, 2, 37}, {308700, 3, 37}};
  for (const Case& k : cases) {
    UpsamplerConfig c = config(44100, k.outRate, k.filter, 0);
    // The scalar kernels on the default path serve as the reference for the other sets.
    c.isa = 0;
    StatePtr sc = make(c);
    std::vector<int32_t> in = sine(7000, 44100, 5000, 0.6);
    std::vector<int32_t> b = run(sc.get(), in, k.block);
    for (uint32_t isa : {1u, 2u, 3u}) {
      c.isa = isa;
      // Only a probe: a null result means that this set cannot run here, and no message is wanted.
      StatePtr v(ups_create(c, nullptr));
#if defined(__aarch64__)
      if (isa == 3) {
        ASSERT_TRUE(v) << "every ARM64 processor has NEON";
      }
#endif
      if (!v) continue;  // not in this build or on this processor
      // Both paths are needed because they use different kernels. With two phases on AVX2 the FFT
      // path also takes its own route, keeping both results and interleaving them, while the other
      // sets multiply and invert in separate steps.
      for (uint32_t no_fft : {0u, 1u}) {
        c.noFft = no_fft;
        StatePtr w(ups_create(c, nullptr));
        std::vector<int32_t> a = run(w.get(), in, k.block);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
          ASSERT_NEAR(a[i], b[i], 2) << k.outRate << " filter " << k.filter << " block " << k.block << " isa "
                                     << isa << " noFft " << no_fft << " at " << i;
      }
      // Back to the default, so that the next set is probed with the same config as the first.
      c.noFft = 0;
    }
  }
}

}  // namespace
