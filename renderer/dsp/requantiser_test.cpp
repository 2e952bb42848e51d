// The requantiser, driven through ratio-1 engine states (no filter in the way).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "renderer/dsp/fft.h"
#include "renderer/dsp/requantiser.h"
#include "renderer/dsp/upsampler.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Interleaved stereo output of a whole run, with the clip count the engine state held at its end.
struct Quantised {
  std::vector<int32_t> out;
  uint64_t clips = 0;
};

// Feeds the input in pieces of up to 4096 frames through one state, so dither and shaper history
// carry over from piece to piece. With keep set, the state is handed to the caller, who must
// destroy it; otherwise it is destroyed here.
Quantised requantise(const std::vector<int32_t>& in, uint32_t rate, uint32_t word, uint32_t dither,
               uint32_t order, UpsamplerState** keep = nullptr) {
  UpsamplerConfig c{rate, rate, 2, 4096, ups_best_isa(), 1, 0.0, word, dither, order, 0};
  UpsamplerState* s = ups_create(c, nullptr);
  EXPECT_NE(s, nullptr);
  Quantised r;
  for (size_t at = 0; at < in.size() / 2; at += 4096) {
    const int32_t* o = nullptr;
    int m = ups_process(s, in.data() + 2 * at, int(std::min<size_t>(4096, in.size() / 2 - at)), &o);
    r.out.insert(r.out.end(), o, o + 2 * m);
  }
  UpsamplerStats st;
  // Read before the state may be destroyed below.
  ups_get_stats(s, &st);
  r.clips = st.clipCount;
  if (keep)
    *keep = s;
  else
    ups_destroy(s);
  return r;
}

std::vector<int32_t> constant(int32_t v, size_t frames) { return std::vector<int32_t>(2 * frames, v); }

TEST(Requantiser, HalfwayRoundsUpWithoutDither) {
  // 5.5 steps of a 24-bit word.
  Quantised r = requantise(constant(int32_t(5.5 * 256), 64), 48000, 24, 0, 0);
  // The input is 1408, midway between 5 x 256 = 1280 and 6 x 256 = 1536, and the upper one is
  // expected.
  for (int32_t v : r.out) EXPECT_EQ(v, 6 << 8);
}

TEST(Requantiser, ZeroInGivesZeroOutWithoutDitherAtEveryOrderAndWord) {
  for (uint32_t word : {16u, 18u, 20u, 22u, 24u, 32u})
    for (uint32_t order = 0; order <= (word == 32 ? 0u : 5u); ++order) {
      // 5000 frames take two calls, 4096 and 904, so the shaper's history is also carried across a
      // call. A 32-bit word is tried at order 0 alone.
      Quantised r = requantise(constant(0, 5000), 96000, word, 0, order);
      for (int32_t v : r.out) ASSERT_EQ(v, 0) << word << " order " << order;
    }
}

TEST(Requantiser, NoBitsBelowTheWordAndATpdfErrorBound) {
  std::vector<int32_t> in(2 * 20000);
  uint32_t x = 1;
  for (int32_t& v : in) {
    // A fixed seed and a wrapping 32-bit generator give the same input on each run.
    x = x * 1664525u + 1013904223u;
    v = int32_t(x) / 4;  // anywhere within -12 dB
  }
  for (uint32_t word : {16u, 18u, 20u, 22u, 24u}) {
    Quantised r = requantise(in, 44100, word, 1, 0);
    // For a 16-bit word low is 65535 and step is 65536; for 24 bits they are 255 and 256. The
    // error is measured in such steps, so one bound serves the different words.
    uint32_t low = (1u << (32 - word)) - 1;
    double step = std::ldexp(1.0, 32 - int(word));
    double worst = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(uint32_t(r.out[i]) & low, 0u) << word;
      worst = std::max(worst, std::fabs((double(r.out[i]) - double(in[i])) / step));
    }
    // TPDF of plus and minus one step, then rounding: below 1.5 steps.
    EXPECT_LT(worst, 1.5) << word;
    // Plain rounding could not be off by more than half a step.
    EXPECT_GT(worst, 1.0) << word;  // the dither does spread the error
    EXPECT_EQ(r.clips, 0u);
  }
}

TEST(Requantiser, TpdfOfSilenceAt16Bits) {
  Quantised r = requantise(constant(0, 30000), 44100, 16, 1, 0);
  std::map<int, int> codes;
  // The shift keeps the sign, so -65536 becomes code -1.
  for (int32_t v : r.out) ++codes[v >> 16];
  // Checked before the lookups below, because operator[] on a map adds a missing key and would
  // change the size.
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_GT(codes[0], codes[1]);
  EXPECT_GT(codes[0], codes[-1]);
  EXPECT_EQ(codes.begin()->first, -1);
  EXPECT_EQ(codes.rbegin()->first, 1);
}

TEST(Requantiser, ShaperKeepsTheMeanOfAQuarterStep) {
  // Plain rounding would turn a quarter step into 0 each time. The shaper feeds the rounding error
  // back, so the codes vary and their mean comes out at the input level.
  Quantised r = requantise(constant(1 << 14, 40000), 44100, 16, 0, 2);  // a quarter of 2^16
  double sum = 0;
  for (size_t i = 0; i < r.out.size(); i += 2) sum += r.out[i] >> 16;
  // Just the left channel is summed, so the divisor is the number of frames.
  EXPECT_NEAR(sum / (r.out.size() / 2), 0.25, 0.001);
}

TEST(Requantiser, OverloadIsLimitedCountedAndForgotten) {
  std::vector<int32_t> in(2 * 4800);
  for (size_t i = 0; i < in.size() / 2; ++i) {
    double a = i < 2400 ? 1.122 : 0.25;  // +1 dB, then a normal level
    double v = a * std::sin(2 * kPi * 1000 * double(i) / 48000) * 2147483647.0;
    // Limited before the cast, because 1.122 times full scale does not fit an int32_t and
    // converting it would be undefined.
    v = std::max(-2147483648.0, std::min(2147483647.0, v));
    in[2 * i] = in[2 * i + 1] = int32_t(v);
  }
  Quantised r = requantise(in, 48000, 24, 1, 5);
  EXPECT_GT(r.clips, 0u);
  int32_t top = 0, bottom = 0;
  for (int32_t v : r.out) top = std::max(top, v), bottom = std::min(bottom, v);
  // The highest 24-bit code has its low eight bits clear, hence 0x7FFFFF00 and not 0x7FFFFFFF. The
  // lowest int32_t is already a multiple of 256 and can be reached exactly.
  EXPECT_EQ(top, 0x7FFFFF00);
  EXPECT_EQ(bottom, int32_t(0x80000000));
  // Right after the overload the error is that of a working shaper again.
  double worst = 0;
  // Starts 100 frames after the level drops at frame 2400. Error history left over from the
  // limited samples would still show here if it were not dropped.
  for (size_t i = 2 * 2500; i < in.size(); ++i)
    worst = std::max(worst, std::fabs(double(r.out[i]) - double(in[i])) / 256.0);
  // The coefficients 1, 5, 10, 10, 5, 1 add up to 32 in magnitude, so the error stays below 32 x
  // 1.5 = 48 steps; 64 leaves some margin.
  EXPECT_LT(worst, 64.0);  // (1 - z^-1)^5 of an error below 1.5 steps
}

TEST(Requantiser, Word0And32) {
  std::vector<int32_t> in = {0x7FFFFFFF, int32_t(0x80000000), 12345, -5};
  // With a word of 0 the samples must come out unchanged, even though dither is 7 and the order is
  // 9. The clip count of 2 agrees with the two full-scale samples.
  Quantised r = requantise(in, 44100, 0, 7, 9);
  EXPECT_EQ(r.out[0], 0x7FFFFFFF);
  EXPECT_EQ(r.out[1], int32_t(0x80000000));
  EXPECT_EQ(r.out[2], 12345);
  EXPECT_EQ(r.out[3], -5);
  EXPECT_EQ(r.clips, 2u);
  Quantised d = requantise(constant(1000, 1000), 44100, 32, 1, 0);
  // At 32 bits a step is 1, so dither and rounding may move a sample by one unit at the most.
  for (int32_t v : d.out) EXPECT_NEAR(v, 1000, 1);
}

TEST(Requantiser, SameOutputAfterReset) {
  std::vector<int32_t> in = constant(777777, 9000);
  UpsamplerState* s = nullptr;
  // Keeps the state so that the same one can be reset and run again; this test then has to destroy
  // it.
  Quantised a = requantise(in, 88200, 20, 1, 4, &s);
  // Must restore both the dither generators and the shaper's error history, since either one left
  // as it was would change the second run.
  ups_reset(s);
  const int32_t* o = nullptr;
  std::vector<int32_t> again;
  for (size_t at = 0; at < 9000; at += 4096) {
    int m = ups_process(s, in.data() + 2 * at, int(std::min<size_t>(4096, 9000 - at)), &o);
    again.insert(again.end(), o, o + 2 * m);
  }
  EXPECT_EQ(again, a.out);
  ups_destroy(s);
}

TEST(Requantiser, DitherSequenceDoesNotDependOnThePieceSize) {
  // One frame a call takes the generators one by one; large pieces take four
  // at a time (in vector registers where the processor has them).
  std::vector<int32_t> in = constant(12345, 3001);
  UpsamplerConfig c{44100, 44100, 2, 4096, ups_best_isa(), 1, 0.0, 16, 1, 3, 0};
  UpsamplerState* big = ups_create(c, nullptr);
  c.maxFrames = 1;
  UpsamplerState* one = ups_create(c, nullptr);
  std::vector<int32_t> a, b;
  const int32_t* o = nullptr;
  // 3001 is 4 x 750 + 1, so the large piece ends with a single frame after the groups of four.
  int m = ups_process(big, in.data(), 3001, &o);
  a.assign(o, o + 2 * m);
  for (size_t i = 0; i < 3001; ++i) {
    m = ups_process(one, in.data() + 2 * i, 1, &o);
    b.insert(b.end(), o, o + 2 * m);
  }
  EXPECT_EQ(a, b);
  ups_destroy(big);
  ups_destroy(one);
}

TEST(Requantiser, EveryKernelSetGivesTheSameWordsAndClips) {
  // Noise, values on the rounding edges and an overload, at order 0 (where the
  // vector kernels requantise) and order 3.
  std::vector<int32_t> in(2 * 6000);
  uint32_t x = 7;
  for (size_t i = 0; i < in.size(); ++i) {
    // The first 2000 frames are full-range noise, the next 2000 lie half a step above a 24-bit
    // code, and the last 2000 alternate between the two extremes, negative on the left and
    // positive on the right.
    x = x * 1664525u + 1013904223u;
    if (i < 4000) in[i] = int32_t(x);
    else if (i < 8000) in[i] = int32_t((x >> 20) << 8) | 0x80;  // half-way at 24 bits
    else in[i] = i % 2 ? 0x7FFFFFFF : int32_t(0x80000000);
  }
  // Calls of 1000 frames, and of 997 (pieces that end between groups of four).
  for (size_t call : {size_t(1000), size_t(997)})
  for (uint32_t word : {16u, 24u})
    for (uint32_t order : {0u, 3u}) {
      std::vector<std::vector<int32_t>> outs;
      std::vector<uint64_t> clips;
      // A kernel set that cannot be created here is skipped, so the first one that can becomes the
      // reference for the others.
      for (uint32_t isa : {0u, 1u, 2u, 3u}) {
        UpsamplerConfig c{48000, 48000, 2, 4096, isa, 1, -0.0, word, 1, order, 0};
        UpsamplerState* st = ups_create(c, nullptr);
        if (!st) continue;
        std::vector<int32_t> o;
        // With 997 frames a call there are six full calls and one of 18, and 997 = 4 x 249 + 1
        // leaves a frame over each full call's groups of four.
        for (size_t at = 0; at < 6000; at += call) {
          const int32_t* p = nullptr;
          int m = ups_process(st, in.data() + 2 * at, int(std::min(call, 6000 - at)), &p);
          o.insert(o.end(), p, p + 2 * m);
        }
        UpsamplerStats stats;
        ups_get_stats(st, &stats);
        outs.push_back(o);
        clips.push_back(stats.clipCount);
        ups_destroy(st);
      }
      ASSERT_GE(outs.size(), 1u);
      // The overload has to clip: 0x7FFFFFFF is just under 2^23 steps of 24 bits, and rounding up
      // would need a code that does not exist.
      EXPECT_GT(clips[0], 0u);
      for (size_t k = 1; k < outs.size(); ++k) {
        EXPECT_EQ(outs[k], outs[0]) << word << " bits, order " << order << ", calls of " << call;
        EXPECT_EQ(clips[k], clips[0]);
      }
    }
}

// Audio-band power (0 to 22.05 kHz) of the requantisation error against a
// full-scale sine, by a Blackman-Harris periodogram.
double measured_noise_db(uint32_t word, uint32_t order, uint32_t rate) {
  const uint32_t n = 1 << 15, blocks = 8;
  std::vector<int32_t> in(2 * size_t(n) * blocks);
  uint32_t x = 99;
  for (int32_t& v : in) {
    x = x * 1664525u + 1013904223u;
    // About 36 dB below full scale, so dither and shaped noise have headroom and clipping does not
    // disturb the measurement.
    v = int32_t(x) / 64;
  }
  Quantised r = requantise(in, rate, word, 1, order);
  FftPlan plan;
  fft_plan_init(&plan, n);
  // Becomes 15 for n = 32768, the number of index bits to reverse below.
  uint32_t bits = 0;
  while ((1u << bits) < n) ++bits;
  std::vector<double> w(n), re(n), im(n);
  double wpow = 0;
  for (uint32_t i = 0; i < n; ++i) {
    double t = 2 * kPi * i / n;
    // The window's low side lobes keep the strong shaped noise at high frequencies from leaking
    // into the audio band. wpow collects its power so that it can be divided out again.
    w[i] = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    wpow += w[i] * w[i];
  }
  const double step = std::ldexp(1.0, 32 - int(word));
  double band = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    for (uint32_t i = 0; i < n; ++i) {
      // Index of the left sample; the right channel is not measured.
      size_t k = 2 * (size_t(b) * n + i);
      re[i] = w[i] * (double(r.out[k]) - double(in[k])) / step;
      im[i] = 0;
    }
    fft_forward(plan, re.data(), im.data());
    for (uint32_t i = 0; i < n; ++i) {
      // For example, index 1 of 15 bits becomes 1 << 14 = 16384, the bin at half the sample rate.
      uint32_t f = 0;  // bit-reversed index: the frequency bin
      for (uint32_t j = 0; j < bits; ++j)
        if (i & (1u << j)) f |= 1u << (bits - 1 - j);
      // Bins above n / 2 are negative frequencies and fold back, so both halves of the spectrum
      // count towards the band. Dividing by wpow * n turns the sum of the bins into the mean
      // square of the error.
      double hz = std::min(f, n - f) * double(rate) / n;
      if (hz < 22050.0) band += (re[i] * re[i] + im[i] * im[i]) / (wpow * n);
    }
  }
  fft_plan_free(&plan);
  band /= blocks;
  // A full-scale sine in steps has the power (2^(word-1))^2 / 2.
  double fs = std::ldexp(1.0, 2 * (int(word) - 1)) / 2;
  // At 16 bits fs is 2^29. Unshaped TPDF requantisation has an error power of 1/4 of a squared
  // step, so with the whole band counted the result is near -93.3 dB.
  return 10 * std::log10(band / fs);
}

TEST(Requantiser, NoiseFloorOfEachOrderMatchesTheModel) {
  struct Row {
    uint32_t word, rate;
  };
  // At both rates the audio band is just the lower part of the spectrum, where the shaper moves
  // noise out of the measured range.
  for (Row row : {Row{16, 176400}, Row{20, 352800}})
    for (uint32_t order = 0; order <= 5; ++order) {
      double model = ups_noise_floor_db(row.word, order, row.rate);
      double got = measured_noise_db(row.word, order, row.rate);
      EXPECT_NEAR(got, model, 0.5) << row.word << " bits, order " << order << " at " << row.rate;
    }
  // At 44100 Hz the band reaches the Nyquist frequency, so nearly the whole spectrum is summed.
  EXPECT_NEAR(measured_noise_db(16, 0, 44100), ups_noise_floor_db(16, 0, 44100), 0.5);
}

TEST(Requantiser, ModelFigures) {
  EXPECT_NEAR(ups_noise_floor_db(24, 0, 44100), -141.5, 0.05);
  // At four times 44100 Hz a quarter of the unshaped noise lies in the band, which puts order 0 at
  // 6 dB below the -141.5 above; eight times gives 9 dB.
  const double at176[6] = {-147.5, -154.5, -159.0, -162.8, -166.2, -169.4};
  for (uint32_t n = 0; n <= 5; ++n) EXPECT_NEAR(ups_noise_floor_db(24, n, 176400), at176[n], 0.05);
  EXPECT_NEAR(ups_noise_floor_db(24, 0, 352800), -150.5, 0.05);
}

}  // namespace
