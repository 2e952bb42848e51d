/*
 * Checks the EQ by comparing levels computed from the filter design with levels measured on tones,
 * and by timing the processing. The measurements follow one path: eq_configure sets the bands,
 * eq_prepare_rate prepares them for a sample rate, and eq_tone_level or time_tone then pushes
 * blocks through eq_process, which works in place. Settings and filter state are shared by these
 * steps, so their order matters and checks must not overlap. Checks that can fail return a bool,
 * and eq_selftest combines these into its result.
 */
#include "renderer/engine/eq_selftest.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr double kTolerance = 0.01;        // dB, measured levels
constexpr double kDesignTolerance = 0.001;  // dB, designed levels
// Relative to the tone, so about -120 dBFS for a tone at -20 dBFS. Down there dither and 24-bit
// steps weigh heavily in a 0.01 dB comparison, so eq_response_check only asks that both levels lie
// below.
constexpr double kBelowDb = -100.0;
constexpr uint32_t kBlock = 2048;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Appends at ch.count, so the channel must start zeroed and the caller must stay within the size
// of bands.
void band(ChannelEq& ch, uint32_t type, double hz, double gain, double q) {
  ChannelEqBand& b = ch.bands[ch.count++];
  b.type = type;
  b.freq = hz;
  b.gainDb = gain;
  b.q = q;
}

// A tone through eq_process; the levels of both channels from a least-squares
// sine fit over the measured part.
void eq_tone_level(uint32_t rate, bool measure, double* out_l, double* out_r, double f, double total,
                   double measured) {
  // The fit uses the last m of n frames; the rest is settling. At 48 kHz with 3 s in total and 1 s
  // measured, n is 144000, m 48000 and fit_from 96000.
  const uint64_t n = uint64_t(rate * total), m = uint64_t(rate * measured);
  const uint64_t fit_from = n - m;
  // Without the reset, ringing left by the previous tone would run into this one.
  eq_request_reset();
  const double w = 2.0 * M_PI * f / rate, sw = std::sin(w), cw = std::cos(w);
  double s = 0.0, c = 1.0;
  std::vector<int32_t> block(2 * kBlock);
  std::vector<double> ss(kBlock), cs(kBlock);
  double sc = 0, s2 = 0, c2 = 0, ysl = 0, ycl = 0, ysr = 0, ycr = 0;
  for (uint64_t at = 0; at < n;) {
    uint32_t k = uint32_t(std::min<uint64_t>(kBlock, n - at));
    for (uint32_t i = 0; i < k; ++i) {
      ss[i] = s;
      cs[i] = c;
      // An amplitude of 0.1 of full scale is -20 dBFS, a peak of 214748365 in 32-bit samples.
      int32_t v = int32_t(std::llround(s * 0.1 * 2147483648.0));
      block[2 * i] = block[2 * i + 1] = v;
      double s1 = c * sw + s * cw, c1 = c * cw - s * sw;
      s = s1;
      c = c1;
    }
    // Rounding slowly changes the length of the rotated pair; scaling it back to 1 after each
    // block keeps the tone's amplitude constant.
    double len = std::sqrt(s * s + c * c);
    s /= len;
    c /= len;
    eq_process(block.data(), k);
    if (measure)
      for (uint32_t i = 0; i < k; ++i) {
        if (at + i < fit_from) continue;
        double yl = block[2 * i] / 2147483648.0, yr = block[2 * i + 1] / 2147483648.0;
        sc += ss[i] * cs[i];
        s2 += ss[i] * ss[i];
        c2 += cs[i] * cs[i];
        ysl += yl * ss[i];
        ycl += yl * cs[i];
        ysr += yr * ss[i];
        ycr += yr * cs[i];
      }
    at += k;
  }
  if (!measure) return;
  // Solves the two normal equations for y = a*sin + b*cos. The cross term sc keeps the result
  // right when the measured part is not a whole number of cycles, and sqrt(a*a + b*b) makes it
  // independent of the filter's phase shift.
  double det = s2 * c2 - sc * sc;
  auto level = [&](double ys, double yc) {
    double a = (c2 * ys - sc * yc) / det, b = (s2 * yc - sc * ys) / det;
    double amp = std::sqrt(a * a + b * b);
    // Relative to the input's 0.1, so an unchanged tone gives 0 dB. Exact silence has no logarithm
    // and becomes -999, which counts as below kBelowDb.
    return amp > 0 ? 20.0 * std::log10(amp / 0.1) : -999.0;
  };
  *out_l = level(ysl, ycl);
  *out_r = level(ysr, ycr);
}

// The largest deviation of one channel at one rate. A diff of -1 means no tone was compared yet,
// so the first is taken even when it differs by 0.
struct Worst {
  double diff = -1, freq = 0, measured = 0, expected = 0;
  unsigned below = 0;
};

bool eq_response_check(const char* label, const EqSettings& settings, const double* freqs, int nf,
                       const uint32_t* rates, int nr) {
  printf("Response, %s:\n", label);
  fflush(stdout);
  eq_configure(settings, 1);
  bool pass = true;
  for (int ri = 0; ri < nr; ++ri) {
    const uint32_t rate = rates[ri];
    if (!eq_prepare_rate(rate, false, false)) {
      printf("  %6u Hz: FAIL (the EQ did not start)\n", rate);
      pass = false;
      continue;
    }
    Worst worst[2];
    unsigned tones = 0;
    for (int fi = 0; fi < nf; ++fi) {
      const double f = freqs[fi];
      // Leaves out tones close to half the sample rate. At 44100 Hz the limit is 19845 Hz, so 20
      // kHz is skipped and 31 of the 32 frequencies in kEqTestFreqs remain.
      if (f >= 0.45 * rate) continue;
      double settling, measured, got[2];
      eq_tone_durations(f, &settling, &measured);
      eq_tone_level(rate, true, &got[0], &got[1], f, settling + measured, measured);
      ++tones;
      for (int ch = 0; ch < 2; ++ch) {
        double expected = eq_response_db(ch, f), diff;
        if (expected < kBelowDb && got[ch] < kBelowDb) {
          diff = 0;
          ++worst[ch].below;
        } else {
          diff = std::fabs(got[ch] - expected);
        }
        if (worst[ch].diff < 0 || diff > worst[ch].diff) {
          worst[ch].diff = diff;
          worst[ch].freq = f;
          worst[ch].measured = got[ch];
          worst[ch].expected = expected;
        }
      }
    }
    for (int ch = 0; ch < 2; ++ch) {
      const Worst& x = worst[ch];
      bool ok = x.diff <= kTolerance;
      printf("  %6u Hz %s: %s (%u tones, largest difference %.5e dB at %g Hz: measured %.6g dB, expected %.6g dB)",
             rate, ch ? "right" : "left ", ok ? "PASS" : "FAIL", tones, x.diff < 0 ? 0.0 : x.diff, x.freq,
             x.measured, x.expected);
      if (x.below) printf("; %u tone(s) expected below %.0f dB and measured below it", x.below, kBelowDb);
      printf("\n");
      if (!ok) pass = false;
    }
    fflush(stdout);
  }
  return pass;
}

EqSettings both(const ChannelEq& ch) {
  EqSettings s{};
  s.on = 1;
  s.left = s.right = ch;
  return s;
}

bool eq_selftest_design() {
  struct Row {
    uint32_t type;
    double hz, gain, q, expected;
  };
  // Type 0 must reach its full gain at its own frequency, types 1 and 2 half of it: 6 dB gives 3
  // and -8 dB gives -4.
  static const Row kRows[] = {{0, 35, -20, 30, -20},      {0, 1000, 6, 0.1, 6},   {0, 5000, -6.5, 2, -6.5},
                              {1, 100, 6, 0.707, 3},      {2, 8000, -8, 0.707, -4}};
  bool pass = true;
  for (unsigned i = 0; i < 5; ++i) {
    ChannelEq ch{};
    band(ch, kRows[i].type, kRows[i].hz, kRows[i].gain, kRows[i].q);
    eq_configure(both(ch), 1);
    eq_prepare_rate(48000, false, false);
    double level = eq_response_db(0, kRows[i].hz), d = std::fabs(level - kRows[i].expected);
    // Written as a negated <= so that a NaN level fails too; d > kDesignTolerance would be false
    // for it.
    if (!(d <= kDesignTolerance)) {
      printf("  band %u: %.6g dB at %g Hz, expected %.6g dB (difference %.5e dB)\n", i + 1, level, kRows[i].hz,
             kRows[i].expected, d);
      pass = false;
    }
  }
  // At its corner the filter must be down to half power, 10*log10(0.5) = -3.0103 dB, whatever the
  // slope. The loops make 16 cases.
  for (uint32_t slope : {12u, 24u, 36u, 48u})
    for (uint32_t rate : {44100u, 768000u})
      for (double corner : {1.0, 18.0}) {
        ChannelEq ch{};
        ch.subsonicOn = 1;
        ch.subsonicHz = corner;
        ch.subsonicSlope = slope;
        eq_configure(both(ch), 1);
        eq_prepare_rate(rate, false, false);
        double level = eq_response_db(0, corner);
        if (!(std::fabs(level - -3.0103) <= kDesignTolerance)) {
          printf("  subsonic %g Hz %u dB/oct at %u Hz: %.6g dB at %g Hz, expected -3.0103 dB\n", corner, slope, rate,
                 level, corner);
          pass = false;
        }
      }
  printf("Design (bands; subsonic filter 1 and 18 Hz, 12-48 dB/oct, 44.1 and 768 kHz): %s\n", pass ? "PASS" : "FAIL");
  return pass;
}

bool eq_selftest_bypass() {
  bool pass = true;
  auto expect = [&](bool active, bool want, const char* line) {
    if (active != want) {
      printf("%s", line);
      pass = false;
    }
  };
  EqSettings s;
  eq_selftest_bands(&s);
  s.on = 0;
  eq_configure(s, 1);
  expect(eq_prepare_rate(44100, false, false), false, "  EQ off: the EQ ran\n");

  eq_selftest_bands(&s);
  for (ChannelEq* ch : {&s.left, &s.right})
    for (uint32_t i = 0; i < ch->count; ++i) ch->bands[i].gainDb = 0;
  eq_configure(s, 1);
  expect(eq_prepare_rate(44100, false, false), false, "  flat: the EQ ran\n");
  s.right.subsonicOn = 1;
  s.right.subsonicHz = 18.0;
  s.right.subsonicSlope = 24;
  eq_configure(s, 1);
  expect(eq_prepare_rate(44100, false, false), true, "  subsonic filter alone: the EQ did not run\n");

  eq_selftest_bands(&s);
  eq_configure(s, 1);
  expect(eq_prepare_rate(176400, true, false), false, "  DoP: the EQ ran\n");
  expect(eq_prepare_rate(352800, false, true), false, "  DSD to PCM: the EQ ran\n");
  // Switched without a new eq_configure, so the bands set above must survive being turned off and
  // on.
  eq_set_on(false);
  expect(eq_prepare_rate(44100, false, false), false, "  switched off: the EQ ran\n");
  eq_set_on(true);
  expect(eq_prepare_rate(44100, false, false), true, "  switched on: the EQ did not run\n");
  printf("Bypass (off, flat, subsonic alone, DoP, DSD, switched off and on): %s\n", pass ? "PASS" : "FAIL");
  return pass;
}

void eq_selftest_levels() {
  EqSettings s;
  eq_selftest_bands(&s);
  eq_configure(s, 1);
  eq_prepare_rate(48000, false, false);
  printf("Levels at 48 kHz, built-in bands (left: -20 dB Q 30 at 35 Hz ...; right: -15 dB at 56 and 85 Hz ...):\n");
  for (double f : {35.0, 56.0, 85.0, 120.0, 1000.0, 15000.0}) {
    double l = 0, r = 0;
    eq_tone_level(48000, true, &l, &r, f, f < 1000 ? 3.0 : 1.2, 1.0);
    printf("  at %g Hz: left measured %.6g dB, expected %.6g dB; right measured %.6g dB, expected %.6g dB\n", f, l,
           eq_response_db(0, f), r, eq_response_db(1, f));
  }
}

// Makes and processes `frames` of a 1000 Hz tone at -20 dBFS in blocks; seconds taken.
double time_tone(uint32_t rate, uint64_t frames) {
  std::vector<int32_t> block(2 * kBlock);
  const double w = 2.0 * M_PI * 1000.0 / rate;
  double t0 = now_s();
  for (uint64_t at = 0; at < frames;) {
    uint32_t k = uint32_t(std::min<uint64_t>(kBlock, frames - at));
    for (uint32_t i = 0; i < k; ++i)
      block[2 * i] = block[2 * i + 1] = int32_t(std::llround(std::sin(w * double(at + i)) * 0.1 * 2147483648.0));
    eq_process(block.data(), k);
    at += k;
  }
  return now_s() - t0;
}

// Once the input stops, a recursive filter's state fades towards denormal numbers, which many
// processors handle much more slowly. Such a slowdown would show here as silence costing more than
// the tone.
bool eq_selftest_silence() {
  EqSettings s;
  eq_selftest_bands(&s);
  eq_configure(s, 1);
  eq_prepare_rate(192000, false, false);
  eq_request_reset();
  // 3 s of audio at 192 kHz. No reset follows, since the silence must start with the tone's filter
  // state still in place.
  double t1 = time_tone(192000, 576000);
  std::vector<int32_t> block(2 * kBlock);
  double t0 = now_s();
  for (int i = 0; i < 282; ++i) {
    // Cleared before every call because eq_process writes its output into the block. 282 blocks of
    // 2048 are 577536 frames, about 3 s like the tone.
    std::memset(block.data(), 0, block.size() * 4);
    eq_process(block.data(), kBlock);
  }
  double t2 = now_s() - t0;
  bool pass = t2 <= 2 * t1 + 0.005;
  printf("Silence after a tone (192 kHz): %s (tone %.2f ms, silence %.2f ms per second of audio)\n",
         pass ? "PASS" : "FAIL", t1 * 1000 / 3, t2 * 1000 / 3);
  return pass;
}

void eq_selftest_speed() {
  printf("Speed (CPU time per second of audio, both channels, this core):\n");
  for (uint32_t n : {10u, 20u}) {
    printf("  %2u bands:", n);
    ChannelEq ch{};
    // Spreads the bands evenly on a logarithmic scale from 30 Hz to 16 kHz; 10 bands lie a factor
    // of about 2 apart. Cut and boost alternate, so no band is flat.
    for (uint32_t i = 0; i < n; ++i)
      band(ch, 0, 30.0 * std::pow(16000.0 / 30.0, double(i) / (n - 1)), i % 2 ? 2.5 : -2.5, 1.4);
    eq_configure(both(ch), 1);
    for (uint32_t rate : {44100u, 192000u, 768000u}) {
      eq_prepare_rate(rate, false, false);
      eq_request_reset();
      double t = time_tone(rate, 2ull * rate);
      printf("  %g kHz %.2f ms", rate / 1000.0, t * 1000 / 2);
    }
    printf("\n");
  }
}

bool has_eq(const ChannelEq& ch) { return ch.count > 0 || ch.subsonicOn; }

}  // namespace

const double kEqTestFreqs[32] = {20,   25,   31.5, 35,   40,   50,   63,   80,   100,  125,   160,
                                 200,  250,  315,  400,  500,  630,  800,  1000, 1250, 1600,  2000,
                                 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};
const uint32_t kEqTestRates[10] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};

// Low tones get more time because filters ring longer there and a cycle takes longer. A 35 Hz tone
// settles for 2 s and is measured for 1 s, a 1 kHz tone for 0.2 s and 0.25 s.
void eq_tone_durations(double f, double* settling, double* measured) {
  *measured = f < 5 ? 4.0 : f < 30 ? 1.5 : f < 100 ? 1.0 : 0.25;
  *settling = f < 5 ? 8.0 : f < 30 ? 3.0 : f < 200 ? 2.0 : f < 1000 ? 0.5 : 0.2;
}

void eq_selftest_bands(EqSettings* s) {
  *s = EqSettings{};
  // The channels get different bands, so a mix-up of left and right shows in the measured levels.
  s->on = 1;
  band(s->left, 1, 40, 6, 0.707);
  band(s->left, 0, 35, -20, 30);
  band(s->left, 0, 120, 6, 0.1);
  band(s->left, 0, 1000, -3, 1.41);
  band(s->left, 2, 8000, -6, 0.707);
  band(s->left, 0, 15000, 4, 5);
  band(s->right, 0, 56, -15, 10.38);
  band(s->right, 0, 85, -15, 4.68);
  band(s->right, 2, 3000, 3, 0.9);
}

void eq_selftest_rew_bands(EqSettings* s) {
  *s = EqSettings{};
  s->on = 1;
  static const double kLeft[14][3] = {{35, -7.6, 4.0},    {39, -7.4, 16.04},  {43, 6.0, 2.0},     {44, -7.4, 18.54},
                                      {55, -11.5, 5.76},  {56, -12.5, 9.8},   {64, -11.3, 11.36}, {70, -7.9, 18.02},
                                      {76, -3.8, 27.65},  {85, -15.0, 5.31},  {93, -2.1, 30.0},   {102, -14.1, 4.22},
                                      {108, -15.0, 13.44}, {116, -15.0, 20.34}};
  static const double kRight[11][3] = {{39, -9.3, 3.93},  {56, -15.0, 10.38}, {58, -4.7, 17.43},  {64, -6.8, 6.22},
                                       {68, -3.0, 30.0},  {74, -2.6, 27.46},  {85, -15.0, 4.68},  {94, 6.0, 7.5},
                                       {100, -15.0, 4.17}, {106, -4.2, 22.82}, {115, -15.0, 10.69}};
  for (const auto& b : kLeft) band(s->left, 0, b[0], b[1], b[2]);
  for (const auto& b : kRight) band(s->right, 0, b[0], b[1], b[2]);
}

// Runs on after a failure: each check stands to the left of "&& pass", so it is called before an
// earlier result can cut it short.
int eq_selftest(const EqSettings* saved) {
  const double start = now_s();
  printf("Orvik Sorvane Network Renderer - EQ self-test (path A4, SSE2), left and right measured separately\n");
  printf("Tolerance %.2f dB; tones at -20 dBFS through the playback code (dither, 24-bit output)\n\n", kTolerance);
  bool pass = eq_selftest_design();
  pass = eq_selftest_bypass() && pass;
  fflush(stdout);

  EqSettings s;
  eq_selftest_bands(&s);
  pass = eq_response_check("built-in bands, different per channel (every type; Q 0.1 and 30; -20 and +6 dB)", s,
                           kEqTestFreqs, 32, kEqTestRates, 10) &&
         pass;
  eq_selftest_levels();
  eq_selftest_rew_bands(&s);
  pass = eq_response_check("real REW filters (Left.txt left, Right 3.txt right)", s, kEqTestFreqs, 32, kEqTestRates,
                           10) &&
         pass;

  EqSettings sub{};
  sub.on = 1;
  sub.left.subsonicOn = 1;
  sub.left.subsonicHz = 18.0;
  sub.left.subsonicSlope = 48;
  sub.right.subsonicOn = 1;
  sub.right.subsonicHz = 1.0;
  sub.right.subsonicSlope = 12;
  band(sub.left, 0, 45, -6, 8);
  static const double kSubFreqs[8] = {1, 2, 5, 10, 18, 20, 31.5, 63};
  static const uint32_t kSubRates[2] = {44100, 768000};
  pass = eq_response_check("subsonic filter (left 18 Hz 48 dB/oct, right 1 Hz 12 dB/oct), tones from 1 Hz", sub,
                           kSubFreqs, 8, kSubRates, 2) &&
         pass;

  if (saved && (has_eq(saved->left) || has_eq(saved->right))) {
    EqSettings copy = *saved;
    copy.on = 1;
    eq_configure(copy, 1);
    // A saved EQ with only flat bands has entries but changes nothing. Without this probe
    // eq_response_check would report every rate as a failure to start.
    if (eq_prepare_rate(48000, false, false))
      pass = eq_response_check("the EQ saved for the selected DAC", copy, kEqTestFreqs, 32, kEqTestRates, 10) && pass;
    else
      printf("Response, the EQ saved for the selected DAC: not tested (it changes nothing)\n");
  } else {
    printf("Response, the EQ saved for the selected DAC: none saved\n");
  }
  fflush(stdout);

  pass = eq_selftest_silence() && pass;
  eq_selftest_speed();
  fflush(stdout);
  pass = eq_selftest_playback() && pass;

  printf("\nResult: %s (%.0f s)\n", pass ? "PASS" : "FAIL", now_s() - start);
  fflush(stdout);
  return pass ? 0 : 1;
}
