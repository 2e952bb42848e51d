/*
 * Checks the EQ's design, processing and bookkeeping through its public functions. Responses are
 * compared with a separate calculation of the cookbook formulas, and processed sines are measured
 * by correlation against the level the design predicts. Most tests go through eq_configure, then
 * eq_prepare_rate, then a query or eq_process, all on the module's single shared state, which the
 * fixture puts back after each test.
 */
#include "renderer/dsp/eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Gives both channels the same bands, with the switch on. There is no bounds check, so at most 20
// bands may be passed.
EqSettings settings_with(std::initializer_list<ChannelEqBand> bands, double preamp = 0.0) {
  EqSettings s;
  s.on = 1;
  for (const ChannelEqBand& b : bands) s.left.bands[s.left.count++] = b;
  s.right = s.left;
  s.preampDb = preamp;
  return s;
}

// Puts the same samples in both channels. Scaling by 2147483647 lets an amplitude of 1.0 reach
// full scale without overflowing int32_t.
std::vector<int32_t> sine(double hz, double rate, size_t frames, double amplitude) {
  std::vector<int32_t> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    double x = amplitude * std::sin(2 * kPi * hz * double(i) / rate);
    v[2 * i] = v[2 * i + 1] = int32_t(std::lrint(x * 2147483647.0));
  }
  return v;
}

// Correlates one channel with a complex tone at hz, which gives the amplitude relative to full
// scale. The window should hold whole cycles: 24000 frames at 48 kHz hold 50 cycles of 100 Hz.
// from skips the filter's settling time.
double level(const std::vector<int32_t>& v, size_t from, size_t n, double hz, double rate, int ch) {
  std::complex<double> acc = 0;
  for (size_t i = 0; i < n; ++i)
    acc += double(v[2 * (from + i) + ch]) * std::polar(1.0, -2 * kPi * hz * double(i) / rate);
  return 2 * std::abs(acc) / double(n) / 2147483648.0;
}

// The cookbook's magnitude, from its coefficients computed here on their own.
double cookbook_db(uint32_t type, double fs, double f0, double gain, double q, double f) {
  double A = std::pow(10, gain / 40), w0 = 2 * kPi * f0 / fs, c = std::cos(w0);
  double al = std::sin(w0) / (2 * q), k = 2 * std::sqrt(A) * al;
  double b[3], a[3];
  if (type == 1) {
    b[0] = A * ((A + 1) - (A - 1) * c + k);
    b[1] = 2 * A * ((A - 1) - (A + 1) * c);
    b[2] = A * ((A + 1) - (A - 1) * c - k);
    a[0] = (A + 1) + (A - 1) * c + k;
    a[1] = -2 * ((A - 1) + (A + 1) * c);
    a[2] = (A + 1) + (A - 1) * c - k;
  } else if (type == 2) {
    b[0] = A * ((A + 1) + (A - 1) * c + k);
    b[1] = -2 * A * ((A - 1) + (A + 1) * c);
    b[2] = A * ((A + 1) + (A - 1) * c - k);
    a[0] = (A + 1) - (A - 1) * c + k;
    a[1] = 2 * ((A - 1) - (A + 1) * c);
    a[2] = (A + 1) - (A - 1) * c - k;
  } else {
    b[0] = 1 + al * A;
    b[1] = -2 * c;
    b[2] = 1 - al * A;
    a[0] = 1 + al / A;
    a[1] = -2 * c;
    a[2] = 1 - al / A;
  }
  // z here is e^(-jw), the delay z^-1 of the transfer function, hence the rising powers.
  std::complex<double> z = std::polar(1.0, -2 * kPi * f / fs);
  std::complex<double> h = (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z);
  return 20 * std::log10(std::abs(h));
}

class Eq : public ::testing::Test {
 protected:
  // Default settings have no bands and the switch off, so the next test starts with an EQ that is
  // neither configured nor active.
  void TearDown() override { eq_configure(EqSettings{}, 0); }
};

TEST_F(Eq, NothingThatChangesTheSoundIsBitPerfect) {
  // Gains of 0 and 0.004 dB are below the 0.005 dB threshold, and the -3 dB preamp does not count
  // by itself. The second configuration sits exactly on the threshold, which is enough.
  eq_configure(settings_with({{0, 1000, 0.0, 1}, {1, 100, 0.004, 0.7}}, -3.0), 0);
  EXPECT_FALSE(eq_configured());
  EXPECT_FALSE(eq_prepare_rate(44100, false, false));
  std::vector<int32_t> in = sine(1000, 44100, 256, 0.5), out = in;
  eq_process(out.data(), 256);
  EXPECT_EQ(out, in);
  eq_configure(settings_with({{0, 1000, 0.005, 1}}), 0);
  EXPECT_TRUE(eq_configured());
}

TEST_F(Eq, MagnitudeFollowsTheCookbookOverALogSweep) {
  struct Band {
    uint32_t type;
    double f0, gain, q;
  };
  // Type 7 is not a defined type and has to come out as a peak, as cookbook_db's last branch
  // computes it.
  const Band bands[] = {{0, 1000, 6, 1.4}, {1, 120, -4.5, 0.7}, {2, 8000, 3, 0.9}, {7, 300, -9, 4}};
  for (const Band& b : bands)
    for (double fs : {44100.0, 96000.0}) {
      eq_configure(settings_with({{b.type, b.f0, b.gain, b.q}}, -1.5), 0);
      ASSERT_TRUE(eq_prepare_rate(uint32_t(fs), false, false));
      for (int i = 0; i <= 60; ++i) {
        double f = 20 * std::pow(1000.0, i / 60.0);
        if (f >= fs / 2) break;
        // eq_response_db includes the preamp, so its -1.5 dB is added to the expected level.
        double want = cookbook_db(b.type, fs, b.f0, b.gain, b.q, f) - 1.5;
        EXPECT_NEAR(eq_response_db(0, f), want, 1e-9) << b.type << " at " << f;
        EXPECT_NEAR(eq_response_db(1, f), want, 1e-9);
      }
    }
  // A channel other than 0 or 1 gives 0 even while the EQ is active.
  EXPECT_EQ(eq_response_db(2, 1000), 0.0);
}

TEST_F(Eq, ProcessedTonesHaveTheDesignedLevel) {
  eq_configure(settings_with({{0, 1000, 6, 1.0}, {2, 6000, -6, 0.7}}, -6.0), 0);
  ASSERT_TRUE(eq_prepare_rate(48000, false, false));
  for (double hz : {100.0, 1000.0, 3000.0, 12000.0}) {
    // Without the reset, the end of the previous tone would still ring in the histories.
    eq_request_reset();
    std::vector<int32_t> v = sine(hz, 48000, 48000, 0.25);
    eq_process(v.data(), 48000);
    double want = 0.25 * std::pow(10, eq_response_db(0, hz) / 20);
    EXPECT_NEAR(level(v, 24000, 24000, hz, 48000, 0) / want, 1.0, 1e-4) << hz;
    // 24-bit words: nothing below bit 8.
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(v[i] & 0xFF, 0);
  }
}

// Recovers each section's Q from its coefficients. The slopes 6 and 60 check the two ends: they
// are designed as 12 and 48 dB per octave.
TEST_F(Eq, SubsonicSectionsAreButterworthPairs) {
  struct Row {
    uint32_t slope;
    std::vector<double> q;
  };
  const Row rows[] = {{12, {0.7071}},
                      {24, {0.5412, 1.3066}},
                      {36, {0.5176, 0.7071, 1.9319}},
                      {48, {0.5098, 0.6013, 0.9000, 2.5629}},
                      {6, {0.7071}},
                      {60, {0.5098, 0.6013, 0.9000, 2.5629}}};
  for (const Row& r : rows) {
    ChannelEq c;
    c.subsonicOn = 1;
    c.subsonicHz = 25;
    c.subsonicSlope = r.slope;
    c.bands[c.count++] = {0, 1000, 3, 1};
    BiquadSection s[kEqMaxSections];
    uint32_t n = build_channel(c, s, 0, 48000);
    ASSERT_EQ(n, r.q.size() + 1) << r.slope;
    double w0 = 2 * kPi * 25 / 48000;
    for (size_t k = 0; k < r.q.size(); ++k) {
      // Inverts a2 = (1 - alpha) / (1 + alpha) from the design; Q then follows from alpha =
      // sin(w0) / (2 Q).
      double alpha = (1 - s[k].a2) / (1 + s[k].a2);
      EXPECT_NEAR(std::sin(w0) / (2 * alpha), r.q[k], 1e-4) << r.slope << " section " << k;
      EXPECT_FALSE(s[k].b1IsA1);
    }
    EXPECT_TRUE(s[n - 1].b1IsA1);  // the band comes after the subsonic sections
    // The whole high-pass: -3 dB of each Butterworth order at the corner, flat above.
    EXPECT_NEAR(biquad_cascade_db(s, n - 1, 25, 48000), -3.0103, 0.01);
    EXPECT_NEAR(biquad_cascade_db(s, n - 1, 2000, 48000), 0.0, 0.001);
  }
}

TEST_F(Eq, BandsLeftOutAtLowRatesAndUnevenChannels) {
  // The limit is 0.49 x rate: 21609 Hz at 44.1 kHz lets the 20 kHz band in, 15680 Hz at 32 kHz
  // leaves it out. The EQ stays active in both cases.
  EqSettings s = settings_with({{0, 20000, 3, 1}});
  eq_configure(s, 0);
  ASSERT_TRUE(eq_prepare_rate(44100, false, false));
  EXPECT_STREQ(eq_describe(), "EQ at 44100 Hz, 1 section(s) (left 1, right 1)");
  ASSERT_TRUE(eq_prepare_rate(32000, false, false));
  EXPECT_STREQ(eq_describe(),
               "EQ at 32000 Hz, 0 section(s) (left 0, right 0) - every band is left out at this "
               "rate: the preamp alone");
  s.left.bands[0] = {0, 1000, 3, 0};  // Q 0 is designed as 0.7071
  s.left.bands[1] = {1, 100, 2, 0.7};
  s.left.bands[2] = {2, 5000, -2, 0.7};
  s.left.count = 3;
  eq_configure(s, 0);
  ASSERT_TRUE(eq_prepare_rate(44100, false, false));
  EXPECT_STREQ(eq_describe(), "EQ at 44100 Hz, 3 section(s) (left 3, right 1)");
  BiquadSection q0 = eq_design_section(0, 44100, 1000, 3, 0.7071);
  double l[32][5], r[32][5];
  // Three sections do not fit a capacity of 2, so nothing is exported.
  EXPECT_EQ(eq_export_sections(l, r, 2), 0u);
  ASSERT_EQ(eq_export_sections(l, r, 32), 3u);
  // Exact equality is right here: both sides run the same design code on the same numbers, since a
  // Q of 0 is replaced before the design.
  EXPECT_EQ(l[0][0], q0.b0);
  EXPECT_EQ(r[1][0], 1.0);  // pass-through rows beyond the right channel's one section
  EXPECT_EQ(r[1][3], 0.0);
}

TEST_F(Eq, GenerationHistoriesAndNotPcm) {
  eq_configure(settings_with({{0, 1000, 6, 1}}), 0);
  ASSERT_TRUE(eq_prepare_rate(44100, false, false));
  uint32_t g = eq_generation();
  ASSERT_TRUE(eq_prepare_rate(44100, false, false));
  // The generation moves when sections are designed, not with each prepare.
  EXPECT_EQ(eq_generation(), g);
  ASSERT_TRUE(eq_prepare_rate(48000, false, false));
  EXPECT_EQ(eq_generation(), g + 1);
  EXPECT_FALSE(eq_prepare_rate(48000, true, false));
  EXPECT_STREQ(eq_describe(), "EQ not applied (not PCM: DoP or DSD)");
  EXPECT_FALSE(eq_prepare_rate(48000, false, true));
  EXPECT_STREQ(eq_describe(), "EQ not applied (DSD)");
  eq_set_on(false);
  // The switch is tested before the DoP flag, so the description stays empty instead of naming
  // DoP.
  EXPECT_FALSE(eq_prepare_rate(48000, true, false));
  EXPECT_STREQ(eq_describe(), "");
  EXPECT_FALSE(eq_active());
  // Drops any earlier request, so that the checks below see their own.
  eq_take_reset();
  eq_request_reset();
  EXPECT_TRUE(eq_take_reset());
  EXPECT_FALSE(eq_take_reset());
}

TEST_F(Eq, FullScaleThroughABoostIsLimitedAndCounted) {
  eq_configure(settings_with({{1, 1000, 6, 0.7}}), 0);
  ASSERT_TRUE(eq_prepare_rate(44100, false, false));
  // 100 Hz lies well inside the shelf, so the sine comes out at nearly twice full scale and is
  // over the limit for about two thirds of the time.
  std::vector<int32_t> v = sine(100, 44100, 4410, 1.0);
  EXPECT_EQ(eq_limited_count(), 0u);
  eq_process(v.data(), 4410);
  uint64_t limited = eq_limited_count();
  EXPECT_GT(limited, 1000u);
  int32_t top = 0;
  for (int32_t x : v) top = std::max(top, x);
  // The largest 24-bit value, 8388607, in the upper bits of the word.
  EXPECT_EQ(top, 0x7FFFFF00);
  eq_count_limited(0);
  eq_count_limited(5);
  EXPECT_EQ(eq_limited_count(), limited + 5);
}

TEST_F(Eq, PeakGainOfAChannelsSettings) {
  ChannelEq c;
  c.bands[c.count++] = {0, 1000, 6, 2};
  c.bands[c.count++] = {0, 1100, 6, 2};
  double hz = 0;
  double peak = eq_peak_gain(c, &hz);
  EXPECT_GT(peak, 10.0);  // two overlapping boosts add up
  EXPECT_GT(hz, 1000.0);
  EXPECT_LT(hz, 1100.0);
  ChannelEq cut;
  cut.bands[cut.count++] = {0, 1000, -6, 2};
  // A cut alone never lifts the level above 0 dB, so the largest level is found far from its
  // centre.
  EXPECT_NEAR(eq_peak_gain(cut), 0.0, 0.01);
}

TEST_F(Eq, SettingsThatCannotBeDesignedAreLeftOut) {
  const double nan = std::nan("");
  EqSettings s = settings_with({{0, nan, 3, 1}, {0, 1000, INFINITY, 1}, {0, 2000, 3, nan},
                                {1, 100, 2, 0.7}},
                               nan);
  s.left.subsonicOn = 1;
  s.left.subsonicHz = -5;
  s.right = s.left;
  eq_configure(s, 0);
  ASSERT_TRUE(eq_prepare_rate(48000, false, false));
  // Left: the NaN-frequency band, the infinite boost and the subsonic filter;
  // a Q that is not a number counts as none (0.7071).
  EXPECT_STREQ(eq_describe(), "EQ at 48000 Hz, 2 section(s) (left 2, right 2)");
  // The NaN preamp has been replaced by 0 dB.
  EXPECT_EQ(eq_preamp_gain(), 1.0);
  std::vector<int32_t> v = sine(1000, 48000, 4800, 0.5);
  eq_process(v.data(), 4800);
  // Also shows that no bad coefficient got into the cascade: to_word24 turns NaN into 0, so the
  // measured level would collapse.
  EXPECT_NEAR(level(v, 2400, 2400, 1000, 48000, 0), 0.5 * std::pow(10, eq_response_db(0, 1000) / 20),
              1e-3);
}

}  // namespace
