/*
 * Turns each channel's band settings into a cascade of second-order sections and runs it, with a
 * preamp, over interleaved 32-bit stereo frames. eq_configure stores the settings and decides
 * whether they change the sound; eq_prepare_rate then designs the sections for a track's rate and
 * raises g_active, without which eq_process and eq_export_sections do nothing. A new eq_configure
 * lowers g_active again, so eq_prepare_rate has to follow before audio is changed. The design is
 * kept twice: per channel in g_sections for level queries, and paired left and right in the g_b0
 * to g_a2 arrays for processing and export.
 */
#include "renderer/dsp/eq.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "renderer/dsp/fp_mode.h"
#include "renderer/dsp/upsampler.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Module state. eq_configure runs on the thread that applies settings, never
// beside eq_prepare_rate; the processing state belongs to the decode thread.
bool g_configured = false;
// Also read by the status request, on another thread.
std::atomic<bool> g_active{false};
// The user's switch. eq_process tests g_active instead, so a change here takes effect at the next
// eq_prepare_rate.
std::atomic<int> g_on{0};
// Rate the current sections were designed for; 0 forces a new design, since eq_prepare_rate turns
// a rate of 0 away before comparing.
uint32_t g_designed_rate = 0;
uint32_t g_section_count = 0;
ChannelEq g_left, g_right;
double g_preamp_db = 0.0;
double g_preamp_gain = 1.0;
std::atomic<uint64_t> g_limited{0};
BiquadSection g_sections[2][kEqMaxSections];
uint32_t g_counts[2] = {0, 0};
std::atomic<int> g_reset_requested{0};
uint32_t g_generation = 0;
char g_description[160] = "";
// Must not be zero: xorshift32 maps 0 to 0, and the dither would stop.
uint32_t g_dither_state = 0x12345678u;
int g_log_level = 0;

// Processing arrays: both channels side by side.
struct Pair {
  double l, r;
};
Pair g_b0[kEqMaxSections], g_b1[kEqMaxSections], g_b2[kEqMaxSections], g_a1[kEqMaxSections],
    g_a2[kEqMaxSections], g_s1[kEqMaxSections], g_s2[kEqMaxSections];
// Set where section k has b1 equal to a1 in both channels, because one branch in eq_process serves
// the pair.
bool g_peak[kEqMaxSections];

bool log_on() { return g_log_level >= 2; }

// The preamp is not considered, so a preamp with flat bands still counts as no change. A NaN gain
// fails the comparison and does not count either.
bool changes_sound(const ChannelEq& c) {
  if (c.subsonicOn) return true;
  for (uint32_t i = 0; i < c.count && i < 20; ++i)
    if (std::fabs(c.bands[i].gainDb) >= 0.005) return true;
  return false;
}

// Compares all 20 entries, also those past count, which relies on unused entries being equal. The
// result only affects what eq_configure logs.
bool same_channel(const ChannelEq& a, const ChannelEq& b) {
  if (a.count != b.count || a.subsonicOn != b.subsonicOn || a.subsonicHz != b.subsonicHz ||
      a.subsonicSlope != b.subsonicSlope)
    return false;
  for (int i = 0; i < 20; ++i) {
    const ChannelEqBand &x = a.bands[i], &y = b.bands[i];
    if (x.type != y.type || x.freq != y.freq || x.gainDb != y.gainDb || x.q != y.q) return false;
  }
  return true;
}

// b0 + b1 + b2 comes to zero, which puts a double zero at 0 Hz and blocks DC completely.
BiquadSection highpass(double rate, double freq, double q) {
  double w0 = 2.0 * kPi * freq / rate;
  double c = std::cos(w0), alpha = std::sin(w0) / (2.0 * q);
  double a0 = 1.0 + alpha;
  BiquadSection s;
  s.b0 = (1.0 + c) / 2.0 / a0;
  s.b1 = -(1.0 + c) / a0;
  s.b2 = s.b0;
  s.a1 = -2.0 * c / a0;
  s.a2 = (1.0 - alpha) / a0;
  s.b1IsA1 = false;
  return s;
}

bool finite_section(const BiquadSection& s) {
  return std::isfinite(s.b0) && std::isfinite(s.b1) && std::isfinite(s.b2) && std::isfinite(s.a1) &&
         std::isfinite(s.a2);
}

// Writes the sections that can be designed to out, packed without gaps, and returns how many. out
// needs room for kEqMaxSections: 4 subsonic sections plus 20 bands fill its 24 exactly.
uint32_t build_quiet(const ChannelEq& channel, BiquadSection* out, int index, double rate,
                     bool log) {
  uint32_t n = 0;
  // A corner the rate cannot carry (or not a number) would make the cascade
  // unstable: the filter is left out rather than turning the audio into noise.
  bool subsonic_fits = channel.subsonicHz > 0.0 && channel.subsonicHz < 0.49 * rate;
  if (channel.subsonicOn && !subsonic_fits && log && log_on())
    ENGINE_LOG("EQ %s subsonic filter (%.1f Hz) left out at %.0f Hz", index == 1 ? "right" : "left",
               channel.subsonicHz, rate);
  if (channel.subsonicOn && subsonic_fits) {
    // Each filter order gives 6 dB per octave and each section covers two orders: 24 dB per octave
    // is order 4, two sections. Slopes below 12 are raised to order 2, and those giving more than
    // order 8 are held there.
    uint32_t order = channel.subsonicSlope / 6;
    uint32_t sections;
    if (order < 2) {
      order = 2;
      sections = 1;
    } else if (order > 8) {
      order = 8;
      sections = 4;
    } else {
      sections = order / 2;
    }
    for (uint32_t k = 1; k <= sections && n < kEqMaxSections; ++k) {
      // Q of the k-th Butterworth pole pair. For order 4, k = 1 gives 1 / (2 cos(pi/8)) = 0.5412
      // and k = 2 gives 1 / (2 cos(3 pi/8)) = 1.3066; together they are 3 dB down at the corner.
      double q = 1.0 / (2.0 * std::cos((2.0 * k - 1.0) * kPi / (2.0 * order)));
      out[n++] = highpass(rate, channel.subsonicHz, q);
    }
  }
  uint32_t count = channel.count > 20 ? 20 : channel.count;
  for (uint32_t i = 0; i < count && n < kEqMaxSections; ++i) {
    const ChannelEqBand& b = channel.bands[i];
    BiquadSection section;
    bool fits = b.freq > 0.0 && b.freq < 0.49 * rate;  // false for NaN too
    if (fits) {
      section = eq_design_section(b.type, rate, b.freq, b.gainDb, b.q > 0.0 ? b.q : 0.7071);
      // A good frequency is not enough: an infinite gain makes A infinite and the coefficients
      // with it, and one such section would spoil every later sample through the filter history.
      fits = finite_section(section);
    }
    if (!fits) {
      if (log && log_on())
        ENGINE_LOG("EQ %s band %u (%.1f Hz) left out at %.0f Hz", index == 1 ? "right" : "left",
                   i + 1, b.freq, rate);
      continue;
    }
    out[n++] = section;
  }
  return n;
}

inline uint32_t xorshift32(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The difference of two 16-bit halves has a triangular distribution between -65535/65536 and
// +65535/65536, that is just under one 24-bit step either way.
inline double tpdf(uint32_t r) {
  return (double(r & 0xFFFF) - double(r >> 16)) / 65536.0;
}

// Takes a value in 24-bit steps and returns it in the upper 24 bits of the word: 8388607 becomes
// 0x7FFFFF00. NaN and range are handled before the cast, since converting an unrepresentable
// double to int32_t is undefined; the shift is done unsigned because of negative values.
inline int32_t to_word24(double v) {
  double r = std::nearbyint(v);  // ties to even in the default rounding mode
  if (r != r) r = 0.0;
  if (r > 8388607.0) r = 8388607.0;
  if (r < -8388608.0) r = -8388608.0;
  return int32_t(uint32_t(int32_t(r)) << 8);
}

}  // namespace

BiquadSection eq_design_section(uint32_t type, double rate, double freq, double gain_db,
                                double q) {
  // Divided by 40, not 20, because A enters both numerator and denominator. At the centre of a
  // peak the response is (alpha A) / (alpha / A) = A squared: for 6 dB, A is 1.4125 and the gain
  // 1.995.
  double A = std::pow(10.0, gain_db / 40.0);
  double w0 = 2.0 * kPi * freq / rate;
  double c = std::cos(w0), alpha = std::sin(w0) / (2.0 * q);
  double b0, b1, b2, a0, a1, a2;
  if (type == 1 || type == 2) {
    double k = 2.0 * std::sqrt(A) * alpha;
    if (type == 1) {
      b0 = A * ((A + 1) - (A - 1) * c + k);
      b1 = 2 * A * ((A - 1) - (A + 1) * c);
      b2 = A * ((A + 1) - (A - 1) * c - k);
      a0 = (A + 1) + (A - 1) * c + k;
      a1 = -2 * ((A - 1) + (A + 1) * c);
      a2 = (A + 1) + (A - 1) * c - k;
    } else {
      b0 = A * ((A + 1) + (A - 1) * c + k);
      b1 = -2 * A * ((A - 1) + (A + 1) * c);
      b2 = A * ((A + 1) + (A - 1) * c - k);
      a0 = (A + 1) - (A - 1) * c + k;
      a1 = 2 * ((A - 1) - (A + 1) * c);
      a2 = (A + 1) - (A - 1) * c - k;
    }
  } else {
    b0 = 1 + alpha * A;
    b1 = -2 * c;
    b2 = 1 - alpha * A;
    a0 = 1 + alpha / A;
    a1 = -2 * c;
    a2 = 1 - alpha / A;
  }
  BiquadSection s;
  s.b0 = b0 / a0;
  s.b1 = b1 / a0;
  s.b2 = b2 / a0;
  s.a1 = a1 / a0;
  s.a2 = a2 / a0;
  // Types above 2 get the peak formulas too but not this mark, so they run through the general
  // branch, which computes the same filter.
  s.b1IsA1 = type == 0;
  return s;
}

uint32_t build_channel(const ChannelEq& channel, BiquadSection* out, int channel_index,
                       double rate) {
  return build_quiet(channel, out, channel_index, rate, true);
}

// Evaluates each section's numerator and denominator on the unit circle. 10 log10 of the squared
// magnitudes is the level in dB, and levels of sections in series add up; an empty cascade gives 0
// dB.
double biquad_cascade_db(const BiquadSection* s, uint32_t count, double f, double fs) {
  double w = 2.0 * kPi * f / fs;
  double total = 0.0;
  for (uint32_t i = 0; i < count; ++i) {
    double nr = s[i].b0 + s[i].b1 * std::cos(w) + s[i].b2 * std::cos(2 * w);
    double ni = -(s[i].b1 * std::sin(w) + s[i].b2 * std::sin(2 * w));
    double dr = 1.0 + s[i].a1 * std::cos(w) + s[i].a2 * std::cos(2 * w);
    double di = -(s[i].a1 * std::sin(w) + s[i].a2 * std::sin(2 * w));
    total += 10.0 * std::log10((nr * nr + ni * ni) / (dr * dr + di * di));
  }
  return total;
}

void log_channel(const char* label, const ChannelEq& c) {
  if (!log_on()) return;
  if (c.subsonicOn)
    ENGINE_LOG("EQ %s: subsonic filter %.1f Hz, %u dB/octave", label, c.subsonicHz,
               c.subsonicSlope);
  uint32_t count = c.count > 20 ? 20 : c.count;
  for (uint32_t i = 0; i < count; ++i) {
    const ChannelEqBand& b = c.bands[i];
    const char* type = b.type == 1 ? "low shelf" : b.type == 2 ? "high shelf" : "peak";
    ENGINE_LOG("EQ %s band %u: %s %.1f Hz, %+.1f dB, Q %.3f", label, i + 1, type, b.freq,
               b.gainDb, b.q);
  }
}

void eq_configure(const EqSettings& settings, int log_level) {
  g_configured = false;
  g_active = false;
  g_log_level = log_level;
  // The same rate may come again with different bands, so the old design must not be taken as
  // current.
  g_designed_rate = 0;
  g_on.store(settings.on ? 1 : 0);
  g_left = settings.left;
  g_right = settings.right;
  if (g_left.count > 20) g_left.count = 20;
  if (g_right.count > 20) g_right.count = 20;
  // A value outside -12 to 0 dB is replaced by 0 dB, not moved to the nearest limit; NaN fails
  // both comparisons and ends there as well.
  g_preamp_db = settings.preampDb >= -12.0 && settings.preampDb <= 0.0 ? settings.preampDb : 0.0;
  g_preamp_gain = std::pow(10.0, g_preamp_db / 20.0);
  g_limited.store(0);
  const char* on_text = settings.on ? "on" : "off";
  if (!changes_sound(g_left) && !changes_sound(g_right)) {
    if (log_on())
      ENGINE_LOG("EQ: %s, nothing set that changes the sound - not applied, bit-perfect",
                 on_text);
    return;
  }
  // Set even when the switch is off, so that eq_set_on(true) can bring the EQ in at the next
  // eq_prepare_rate without new settings.
  g_configured = true;
  bool same = same_channel(g_left, g_right);
  if (log_on())
    ENGINE_LOG(
        "EQ: %s, %s, left %u band(s)%s, right %u band(s)%s, preamp %.1f dB, PCM only, output "
        "24-bit, path A4 (%s)",
        settings.on ? "on" : "off (can be switched on from the setup page)",
        same ? "both channels the same" : "separate channels", g_left.count,
        g_left.subsonicOn ? " + subsonic" : "", g_right.count,
        g_right.subsonicOn ? " + subsonic" : "", g_preamp_db, ups_isa_name(ups_best_isa()));
  log_channel(same ? "both" : "left", g_left);
  if (!same) log_channel("right", g_right);
}

bool eq_prepare_rate(uint32_t rate, bool dop, bool dsd_source) {
  g_description[0] = '\0';
  if (!g_configured || !eq_is_on()) {
    g_active = false;
    return false;
  }
  // DoP words carry DSD bits, which a gain or filter would destroy. Clearing the designed rate
  // makes the next PCM track start with a fresh design and empty histories.
  if (dop || dsd_source) {
    g_active = false;
    g_designed_rate = 0;
    snprintf(g_description, sizeof g_description, "%s",
             dop ? "EQ not applied (not PCM: DoP or DSD)" : "EQ not applied (DSD)");
    return false;
  }
  if (rate == 0) {
    g_active = false;
    g_designed_rate = 0;
    return false;
  }
  // At an unchanged rate the sections, histories and generation are all kept.
  if (rate != g_designed_rate) {
    g_counts[0] = build_channel(g_left, g_sections[0], 0, rate);
    g_counts[1] = build_channel(g_right, g_sections[1], 1, rate);
    g_section_count = g_counts[0] > g_counts[1] ? g_counts[0] : g_counts[1];
    // A default section passes its input through. It fills up the shorter channel, so both can run
    // the same number of sections.
    const BiquadSection pass;
    for (uint32_t k = 0; k < kEqMaxSections; ++k) {
      const BiquadSection& l = k < g_counts[0] ? g_sections[0][k] : pass;
      const BiquadSection& r = k < g_counts[1] ? g_sections[1][k] : pass;
      g_b0[k] = {l.b0, r.b0};
      g_b1[k] = {l.b1, r.b1};
      g_b2[k] = {l.b2, r.b2};
      g_a1[k] = {l.a1, r.a1};
      g_a2[k] = {l.a2, r.a2};
      g_peak[k] = l.b1IsA1 && r.b1IsA1;
      g_s1[k] = {0, 0};
      g_s2[k] = {0, 0};
    }
    g_designed_rate = rate;
    ++g_generation;
    // The histories have just been cleared, which answers any pending request.
    g_reset_requested.store(0);
  }
  // Active even with no section left: the preamp and the dithered 24-bit output still apply.
  g_active = true;
  snprintf(g_description, sizeof g_description, "EQ at %u Hz, %u section(s) (left %u, right %u)%s",
           rate, g_section_count, g_counts[0], g_counts[1],
           g_section_count == 0 ? " - every band is left out at this rate: the preamp alone" : "");
  return true;
}

void eq_process(int32_t* frames, uint64_t n) {
  if (!g_active) return;
  // Taking the request with exchange serves it once. It comes before the check for an empty block,
  // so such a block clears the histories too.
  if (g_reset_requested.exchange(0)) {
    for (uint32_t k = 0; k < kEqMaxSections; ++k) g_s1[k] = g_s2[k] = {0, 0};
  }
  if (n == 0) return;
  FlushToZero ftz;
  const double scale = g_preamp_gain * (1.0 / 2147483648.0);
  const uint32_t count = g_section_count;
  uint64_t limited = 0;
  uint32_t dither = g_dither_state;
  for (uint64_t i = 0; i < n; ++i) {
    double xl = double(frames[2 * i]) * scale, xr = double(frames[2 * i + 1]) * scale;
    for (uint32_t k = 0; k < count; ++k) {
      double yl = g_b0[k].l * xl + g_s1[k].l, yr = g_b0[k].r * xr + g_s1[k].r;
      // Transposed direct form II. With b1 equal to a1, b1 x - a1 y shortens to a1 (x - y). g_s1
      // has to be updated before g_s2, as it needs the g_s2 of the previous sample.
      if (g_peak[k]) {
        g_s1[k].l = g_a1[k].l * (xl - yl) + g_s2[k].l;
        g_s1[k].r = g_a1[k].r * (xr - yr) + g_s2[k].r;
      } else {
        g_s1[k].l = (g_b1[k].l * xl - g_a1[k].l * yl) + g_s2[k].l;
        g_s1[k].r = (g_b1[k].r * xr - g_a1[k].r * yr) + g_s2[k].r;
      }
      g_s2[k].l = g_b2[k].l * xl - g_a2[k].l * yl;
      g_s2[k].r = g_b2[k].r * xr - g_a2[k].r * yr;
      xl = yl;
      xr = yr;
    }
    double vl = xl * 8388608.0, vr = xr * 8388608.0;
    // Tested before the dither is added: a sample that only the dither pushes over the end is
    // clamped by to_word24 but not counted. One frame can count twice.
    if (vl > 8388607.0 || vl < -8388608.0) ++limited;
    if (vr > 8388607.0 || vr < -8388608.0) ++limited;
    // Two generator steps per frame give the two channels different dither.
    uint32_t r1 = xorshift32(dither);
    uint32_t r2 = xorshift32(r1);
    dither = r2;
    frames[2 * i] = to_word24(vl + tpdf(r2));
    frames[2 * i + 1] = to_word24(vr + tpdf(r1));
  }
  g_dither_state = dither;
  if (limited) g_limited.fetch_add(limited);
}

bool eq_set_on(bool on) { return g_on.exchange(on ? 1 : 0) != 0; }
bool eq_is_on() { return g_on.load() != 0; }
bool eq_configured() { return g_configured; }
bool eq_active() { return g_active; }
uint32_t eq_generation() { return g_generation; }
double eq_preamp_gain() { return g_preamp_gain; }
const char* eq_describe() { return g_description; }

void eq_request_reset() { g_reset_requested.exchange(1); }
// Clears the request while reporting it, so eq_process will not see a request taken here.
bool eq_take_reset() { return g_reset_requested.exchange(0) != 0; }

void eq_count_limited(uint64_t n) {
  if (n) g_limited.fetch_add(n);
}
uint64_t eq_limited_count() { return g_limited.load(); }

double eq_response_db(int channel, double freq) {
  if (!g_active || g_designed_rate == 0 || channel < 0 || channel > 1) return 0.0;
  return biquad_cascade_db(g_sections[channel], g_counts[channel], freq, g_designed_rate) +
         g_preamp_db;
}

// Works on a copy of the settings with its own design at 48 kHz, independent of the prepared rate
// and of g_active.
double eq_peak_gain(const ChannelEq& channel, double* freq_out) {
  ChannelEq c = channel;
  if (c.count > 20) c.count = 20;
  BiquadSection s[kEqMaxSections];
  uint32_t n = build_quiet(c, s, 0, 48000.0, true);
  double best = -1000.0, best_f = 0.0;
  auto at = [&](double f) {
    // 23520 is 0.49 x 48000, the limit that bands are held to; written this way the test also
    // rejects NaN.
    if (!(f > 0.0 && f < 23520.0)) return;
    double v = biquad_cascade_db(s, n, f, 48000.0);
    if (v > best) {
      best = v;
      best_f = f;
    }
  };
  // Logarithmic sweep from 1 Hz (i = 0) through 148 Hz (i = 1000) to 22 kHz, about 0.5 % per step.
  // The band frequencies are tried separately because a narrow peak can lie between two steps.
  for (int i = 0; i <= 2000; ++i) at(std::pow(22000.0, i / 2000.0));
  for (uint32_t i = 0; i < c.count; ++i) at(c.bands[i].freq);
  if (freq_out) *freq_out = best_f;
  return best;
}

// All or nothing: with too little capacity no row is written. The preamp is not part of the rows
// and comes from eq_preamp_gain; a return of 0 can also mean an active EQ with the preamp alone.
uint32_t eq_export_sections(double (*left)[5], double (*right)[5], uint32_t capacity) {
  if (!g_active || g_section_count == 0 || capacity < g_section_count) return 0;
  for (uint32_t k = 0; k < g_section_count; ++k) {
    double l[5] = {g_b0[k].l, g_b1[k].l, g_b2[k].l, g_a1[k].l, g_a2[k].l};
    double r[5] = {g_b0[k].r, g_b1[k].r, g_b2[k].r, g_a1[k].r, g_a2[k].r};
    memcpy(left[k], l, sizeof l);
    memcpy(right[k], r, sizeof r);
  }
  return g_section_count;
}
