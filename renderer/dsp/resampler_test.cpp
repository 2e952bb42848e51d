/*
 * Runs whole signals through the resampler and checks length, tone position, refused arguments and
 * limiting at full scale. The resample helper follows the order a caller has to keep: create,
 * process in pieces, drain until nothing comes, free.
 */
#include "renderer/dsp/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<int32_t> resample(uint32_t in_rate, uint32_t out_rate, const std::vector<int32_t>& in,
                              size_t piece) {
  // Preset to a non-null text, so that the null check below proves a successful create cleared it.
  const char* error = "unset";
  Resampler* r = resampler_create(in_rate, out_rate, 4096, &error);
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(error, nullptr);
  std::vector<int32_t> out;
  const int32_t* o = nullptr;
  for (size_t at = 0; at < in.size() / 2; at += piece) {
    // Each result is appended before the next call, because the returned pointer is good for no
    // longer than that.
    uint64_t m = resampler_process(r, in.data() + 2 * at, std::min(piece, in.size() / 2 - at), &o);
    if (m) out.insert(out.end(), o, o + 2 * m);
  }
  uint64_t m;
  while ((m = resampler_drain(r, &o)) > 0) out.insert(out.end(), o, o + 2 * m);
  resampler_free(r);
  return out;
}

std::vector<int32_t> sine(double hz, double rate, size_t frames, double amplitude) {
  std::vector<int32_t> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    double x = amplitude * std::sin(2 * kPi * hz * double(i) / rate);
    v[2 * i] = int32_t(std::lrint(x * 2147483647.0));
    // The right channel is inverted, so swapped or mixed channels fail the comparison.
    v[2 * i + 1] = int32_t(std::lrint(-x * 2147483647.0));
  }
  return v;
}

TEST(Resampler, LengthWithinTwoFramesAndToneInPlace) {
  struct Row {
    uint32_t in, out;
    size_t frames, piece;
  };
  // The row with a piece of 10000 passes its 5000 frames in one call, above the 4096 announced,
  // and so takes the path for oversized input. The 17-frame row expects 18.5 frames, so 17 to 20
  // are accepted.
  const Row rows[] = {{44100, 48000, 100000, 4096}, {22050, 352800, 30001, 4096},
                      {96000, 44100, 77777, 1000},  {8000, 44100, 12345, 4096},
                      {48000, 44100, 5000, 10000},  {44100, 48000, 17, 4096}};
  for (const Row& r : rows) {
    std::vector<int32_t> out = resample(r.in, r.out, sine(1000, r.in, r.frames, 0.5), r.piece);
    double exact = double(r.frames) * r.out / r.in;
    EXPECT_NEAR(double(out.size() / 2), exact, 2.0) << r.in << " -> " << r.out;
    // The short rows are checked for length alone.
    if (r.frames < 10000) continue;
    // Away from the ends the tone is where a 1 kHz sine at the new rate is.
    double worst = 0;
    size_t n = out.size() / 2;
    // Uses the middle half of the output, away from the filter's run-in and run-out. Since k
    // counts from the first output frame, a delay left in the output would show as an error.
    for (size_t k = n / 4; k < 3 * n / 4; ++k) {
      double want = 0.5 * std::sin(2 * kPi * 1000 * double(k) / r.out);
      worst = std::max(worst, std::fabs(out[2 * k] / 2147483648.0 - want));
      worst = std::max(worst, std::fabs(out[2 * k + 1] / 2147483648.0 + want));
    }
    // On the 32-bit scale this is about 2147 units.
    EXPECT_LT(worst, 1e-6) << r.in << " -> " << r.out;
  }
}

TEST(Resampler, RefusesUnusableRates) {
  const char* error = nullptr;
  EXPECT_EQ(resampler_create(0, 48000, 4096, &error), nullptr);
  EXPECT_NE(error, nullptr);
  EXPECT_EQ(resampler_create(44100, 48000, 0, &error), nullptr);
  // A factor of 352800 is beyond the limit of 256, and so is 3072000 to 8000 further down, a
  // factor of 384 in the other direction.
  EXPECT_EQ(resampler_create(1, 352800, 4096, &error), nullptr);
  EXPECT_STREQ(error, "the rates are too far apart");
  EXPECT_EQ(resampler_create(3072000, 8000, 4096, &error), nullptr);
  EXPECT_TRUE(resampler_available());
  // A null resampler must yield 0 frames, and freeing one must do nothing.
  EXPECT_EQ(resampler_process(nullptr, nullptr, 1, nullptr), 0u);
  EXPECT_EQ(resampler_drain(nullptr, nullptr), 0u);
  resampler_free(nullptr);
}

TEST(Resampler, FullScaleIsLimitedNotWrapped) {
  // Half periods of 50 frames, starting with the negative one.
  std::vector<int32_t> square(2 * 20000);
  for (size_t i = 0; i < square.size() / 2; ++i)
    square[2 * i] = square[2 * i + 1] = (i / 50) % 2 ? 0x7FFFFFFF : int32_t(0x80000000);
  std::vector<int32_t> out = resample(44100, 48000, square, 4096);
  // A full-scale square rings beyond full scale: those peaks are held there,
  // so inside each half period the sign is the square's.
  int held = 0;
  for (size_t k = 0; k < out.size() / 2; ++k) {
    // Output position in input frames: k = 96 lies at 88.2, in the second half period, at phase
    // 38.2.
    double t = double(k) * 44100.0 / 48000.0;
    double phase = std::fmod(t, 50.0);
    // Skips the ten frames on either side of an edge, where the sign is still changing.
    if (phase < 10 || phase > 40) continue;
    bool high = (size_t(t) / 50) % 2 != 0;
    // A peak that wrapped round instead of being limited would have the opposite sign.
    ASSERT_EQ(out[2 * k] > 0, high) << k;
    if (out[2 * k] == 0x7FFFFFFF || out[2 * k] == int32_t(0x80000000)) ++held;
  }
  // Without a sample at the limit the signal would not have tested the limiting.
  EXPECT_GT(held, 0);
}

}  // namespace
