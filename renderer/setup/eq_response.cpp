/*
 * Computes the response of one equaliser channel in decibels and finds its highest point. Bands
 * and high-pass stages become second-order filter sections at a fixed rate of 48 kHz, and because
 * the sections act in series, their decibel values are added. eq_peak_gain samples eq_response_db,
 * so both follow the same rules on which bands count.
 */
#include <cmath>
#include <complex>

#include "renderer/setup/setup_api.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 48000.0;

struct Section {
  double b0, b1, b2, a1, a2;
};

// Dividing by a0 makes that coefficient 1, so it is not stored; section_db puts the 1.0 back in
// its denominator.
Section normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// RBJ Audio EQ Cookbook biquads.
Section band_section(const EqBand& band) {
  // The divisor is 40 because a is the square root of the linear gain: +12 dB gives about 2, and a
  // peak band reaches a * a, about 4, at its centre.
  const double a = std::pow(10.0, band.gain / 40.0);
  const double w0 = 2.0 * kPi * band.freq / kRate;
  const double cs = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * band.q);
  const double sa = 2.0 * std::sqrt(a) * alpha;
  switch (band.type) {
    case 1:
      return normalised(a * ((a + 1) - (a - 1) * cs + sa), 2 * a * ((a - 1) - (a + 1) * cs),
                        a * ((a + 1) - (a - 1) * cs - sa), (a + 1) + (a - 1) * cs + sa,
                        -2 * ((a - 1) + (a + 1) * cs), (a + 1) + (a - 1) * cs - sa);
    case 2:
      return normalised(a * ((a + 1) + (a - 1) * cs + sa), -2 * a * ((a - 1) + (a + 1) * cs),
                        a * ((a + 1) + (a - 1) * cs - sa), (a + 1) - (a - 1) * cs + sa,
                        2 * ((a - 1) - (a + 1) * cs), (a + 1) - (a - 1) * cs - sa);
    default:
      return normalised(1 + alpha * a, -2 * cs, 1 - alpha * a, 1 + alpha / a, -2 * cs, 1 - alpha / a);
  }
}

Section highpass_section(double freq, double q) {
  const double w0 = 2.0 * kPi * freq / kRate;
  const double cs = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * q);
  return normalised((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha);
}

double section_db(const Section& s, double f) {
  const double w = 2.0 * kPi * f / kRate;
  const std::complex<double> z1 = std::polar(1.0, -w);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> h = (s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2);
  const double mag = std::abs(h);
  // The floor keeps log10 away from zero and limits the result to -600 dB.
  return 20.0 * std::log10(mag > 1e-30 ? mag : 1e-30);
}

bool band_counts(const EqBand& band) { return band.enabled && eq_band_check(band).empty(); }

}  // namespace

double eq_response_db(const EqChannel& channel, double f) {
  double db = 0.0;
  int counted = 0;
  for (const auto& [number, band] : channel.bands) {
    // Bands that are off or fail their check do not use up one of the 20 places.
    if (!band_counts(band) || counted >= 20) continue;
    ++counted;
    db += section_db(band_section(band), f);
  }
  if (channel.subsonicOn && eq_subsonic_check(channel.subsonicSlope, channel.subsonicHz).empty()) {
    int order = static_cast<int>(std::lround(channel.subsonicSlope / 6.0));
    order = order < 2 ? 2 : (order > 8 ? 8 : order);
    // Each section of the Butterworth filter needs its own q. A slope of 24 gives order 4, so two
    // sections with q of about 0.54 and 1.31.
    for (int k = 1; k <= order / 2; ++k) {
      const double q = 1.0 / (2.0 * std::cos((2.0 * k - 1.0) * kPi / (2.0 * order)));
      db += section_db(highpass_section(channel.subsonicHz, q), f);
    }
  }
  return db;
}

EqPeak eq_peak_gain(const EqChannel& channel) {
  EqPeak peak{-1e300, 0.0};
  auto consider = [&](double f) {
    const double db = eq_response_db(channel, f);
    if (db > peak.db) peak = {db, f};
  };
  const double lo = std::log10(1.0);
  const double hi = std::log10(22000.0);
  // The 2001 points are evenly spaced on a logarithmic scale, each about 0.5% above the last.
  for (int i = 0; i <= 2000; ++i) consider(std::pow(10.0, lo + (hi - lo) * i / 2000.0));
  // A narrow band can peak between two sweep points, so its exact centre is tried as well.
  for (const auto& [number, band] : channel.bands)
    if (band_counts(band)) consider(band.freq);
  return peak;
}
