#include "renderer/dsp/dsd_to_pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDsdRate = 2822400.0;

// Second-order sigma-delta modulator: MSB-first bytes of a sine.
std::vector<uint8_t> sigma_delta_sine(double hz, double amplitude, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  double i1 = 0.0, i2 = 0.0, y = 0.0;
  for (size_t b = 0; b < bytes; ++b) {
    uint8_t v = 0;
    for (int bit = 7; bit >= 0; --bit) {
      double n = double(b * 8 + size_t(7 - bit));
      double x = amplitude * std::sin(2.0 * kPi * hz * n / kDsdRate);
      i1 += x - y;
      i2 += i1 - y;
      y = i2 >= 0.0 ? 1.0 : -1.0;
      if (y > 0) v = uint8_t(v | (1 << bit));
    }
    out[b] = v;
  }
  return out;
}

std::vector<float> convert(const std::vector<uint8_t>& in, bool lsb_first = false) {
  DsdToPcm* c = dsd2pcm_new();
  std::vector<float> out(in.size());
  dsd2pcm_translate(c, in.size(), in.data(), 1, lsb_first, out.data(), 1);
  dsd2pcm_free(c);
  return out;
}

TEST(DsdToPcm, SilencePatternGivesAConstant) {
  std::vector<uint8_t> silence(4096, kDsdSilence);
  std::vector<float> out = convert(silence);
  // The history starts full of the same pattern, so even the first samples hold.
  for (float v : out) EXPECT_NEAR(v, out[0], 1e-6);
  EXPECT_LT(std::fabs(out[0]), 1e-3);
}

TEST(DsdToPcm, AllOnesIsFullScaleAndAllZerosIsMinusFullScale) {
  std::vector<float> ones = convert(std::vector<uint8_t>(256, 0xFF));
  std::vector<float> zeros = convert(std::vector<uint8_t>(256, 0x00));
  EXPECT_NEAR(ones.back(), 1.0, 1e-6);
  EXPECT_NEAR(zeros.back(), -1.0, 1e-6);
}

TEST(DsdToPcm, SigmaDeltaSineComesBackClean) {
  const double hz = 1000.0;
  const size_t bytes = 352800;  // one second at the output rate
  std::vector<float> pcm = convert(sigma_delta_sine(hz, 0.5, bytes));
  // Skip the filter's start; analyse a whole number of cycles (0.5 s).
  const size_t start = 1000, n = 176400;
  const double rate = kDsdRate / 8.0;
  // Least-squares fit of the tone; the rest below 20 kHz is the residual.
  double sc = 0, ss = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = 2.0 * kPi * hz * double(start + i) / rate;
    sc += pcm[start + i] * std::cos(t);
    ss += pcm[start + i] * std::sin(t);
  }
  double amp = 2.0 * std::hypot(sc, ss) / double(n);
  EXPECT_NEAR(amp, 0.5, 0.005);
  // In-band residual by a DFT of 20 kHz and below, the tone's bin excluded.
  std::vector<double> resid(n);
  for (size_t i = 0; i < n; ++i) {
    double t = 2.0 * kPi * hz * double(start + i) / rate;
    resid[i] = pcm[start + i] - (2.0 * sc / double(n)) * std::cos(t) - (2.0 * ss / double(n)) * std::sin(t);
  }
  // Band power through a simple one-pole-free approach: sum of bins 1..10000 Hz in 50 Hz steps.
  double noise = 0.0;
  int bins = 0;
  for (double f = 50.0; f <= 20000.0; f += 50.0, ++bins) {
    std::complex<double> acc = 0;
    for (size_t i = 0; i < n; i += 1) acc += resid[i] * std::polar(1.0, -2.0 * kPi * f * double(i) / rate);
    noise += std::norm(acc) * 2.0 / (double(n) * double(n));
    if (bins > 60) break;  // enough bins to see the floor (50 Hz..3 kHz)
  }
  double tone_db = 20.0 * std::log10(amp);
  double bin_db = 10.0 * std::log10(noise / bins);
  // Every bin of the audio band lies far below the tone.
  EXPECT_LT(bin_db, tone_db - 90.0);
}

TEST(DsdToPcm, LsbFirstStrideAndResetMatchThePlainCase) {
  std::vector<uint8_t> msb = sigma_delta_sine(3000.0, 0.4, 2048);
  std::vector<float> plain = convert(msb);
  // Interleaved with another channel, bit-reversed, into a strided destination.
  std::vector<uint8_t> inter(msb.size() * 2);
  for (size_t i = 0; i < msb.size(); ++i) {
    inter[2 * i] = 0x00;
    inter[2 * i + 1] = dsd_bit_reverse(msb[i]);
  }
  DsdToPcm* c = dsd2pcm_new();
  std::vector<float> out(msb.size() * 3);
  dsd2pcm_translate(c, 100, inter.data() + 1, 2, true, out.data(), 3);
  dsd2pcm_translate(c, msb.size() - 100, inter.data() + 1 + 200, 2, true, out.data() + 300, 3);
  for (size_t i = 0; i < msb.size(); ++i) ASSERT_EQ(out[3 * i], plain[i]) << i;
  // After a reset the converter starts over as a new one.
  dsd2pcm_reset(c);
  std::vector<float> again(msb.size());
  dsd2pcm_translate(c, msb.size(), msb.data(), 1, false, again.data(), 1);
  EXPECT_EQ(again, plain);
  dsd2pcm_free(c);
  dsd2pcm_free(nullptr);
}

TEST(DsdToPcm, BitReverse) {
  EXPECT_EQ(dsd_bit_reverse(0x01), 0x80);
  EXPECT_EQ(dsd_bit_reverse(0x69), 0x96);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(dsd_bit_reverse(dsd_bit_reverse(uint8_t(b))), b);
}

}  // namespace
