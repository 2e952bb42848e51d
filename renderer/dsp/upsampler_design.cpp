/*
 * Computes the upsampler's filter coefficients in double precision. A stop-band attenuation and a
 * transition width give the Kaiser window's shape and the filter length; both designers then
 * multiply window by sinc, through bessel_i0 and sinc_pi, and scale for unit gain. Each hands over
 * a new array that the caller must free.
 */
#include "renderer/dsp/upsampler_design.h"

#include <cmath>
#include <new>

namespace {

constexpr double kPi = 3.141592653589793;

struct Preset {
  double pass, stop, attenuation, lengthFactor;
};
constexpr Preset kPresets[4] = {
    {0.4535, 0.5, 140.0, 1.05},
    {0.4535, 0.5, 180.0, 1.15},
    {0.4762, 0.5, 200.0, 1.19},
    {0.4875, 0.5, 200.0, 1.19},
};

// sin(pi (x - a)) for y = pi (x - a) in [-pi/2, pi/2): Taylor series to y^27.
double sin_series(double y) {
  double term = y, sum = y, y2 = y * y;
  for (int j = 1; j <= 13; ++j) {
    term = term * -y2 / ((2.0 * j) * (2.0 * j + 1.0));
    sum += term;
  }
  return sum;
}

}  // namespace

int filter_preset(uint32_t number, double* pass_edge, double* stop_edge, double* attenuation_db) {
  if (number > 3) return 0;
  if (pass_edge) *pass_edge = kPresets[number].pass;
  if (stop_edge) *stop_edge = kPresets[number].stop;
  if (attenuation_db) *attenuation_db = kPresets[number].attenuation;
  return 1;
}

double bessel_i0(double x) {
  double q = x * x / 4.0, sum = 1.0, term = 1.0;
  for (int k = 1; k < 1000; ++k) {
    term = term * q / (double(k) * double(k));
    sum += term;
    if (term < 1e-22 * sum) break;
  }
  return sum;
}

double db_to_gain(double db) {
  double x = db * 0.11512925464970228;
  if (x > 709.0) x = 709.0;
  if (x < -745.0) return 0.0;
  // Splits x into k ln 2 + r so that the series gets a small r; ln 2 is subtracted in two parts to
  // save r's low digits. For -6 dB x is -0.6908, k is -1 and r is 0.0024, and 1.0024 halved gives
  // 0.5012.
  double k = std::floor(x * 1.4426950408889634 + 0.5);
  double r = x - k * 0.6931471803691238 - k * 1.9082149292705877e-10;
  double term = 1.0, sum = 1.0;
  for (int j = 1; j <= 20; ++j) {
    term = term * r / j;
    sum += term;
  }
  return std::ldexp(sum, int(k));
}

double sin_pi(double x) {
  // Reduces x to its distance from the nearest whole number: 1.25 gives a = 1 and sin(pi/4) =
  // 0.7071, negated because a is odd.
  double a = std::floor(x + 0.5);
  double s = sin_series(kPi * (x - a));
  if (std::fabs(a) < 9007199254740992.0 && std::fmod(std::fabs(a), 2.0) == 1.0) s = -s;
  return s;
}

double sinc_pi(double x) {
  if (x == 0.0) return 1.0;
  return sin_pi(x) / (kPi * x);
}

int design_polyphase(uint32_t preset, uint32_t L, PolyphaseDesign* out) {
  if (preset > 3 || L < 2 || L > 64 || !out) return -1;
  const Preset& p = kPresets[preset];
  double beta = 0.1102 * (p.attenuation - 8.7);
  double i0b = bessel_i0(beta);
  // Kaiser's length estimate, shared out over L phases. Preset 1 with L = 2 gives 297.4, so T is
  // 298, n is 596 and the delay 297.
  double taps = (((p.attenuation - 7.95) / (14.36 * (p.stop - p.pass) / L) + 1.0) * p.lengthFactor +
                 1.0) /
                L;
  uint32_t T = uint32_t(std::ceil(taps));
  uint32_t n = L * T;
  double* h = new (std::nothrow) double[n];
  if (!h) return -2;
  double m = (double(n) - 2.0) / 2.0;
  double u = (p.pass + p.stop) / 2.0 / L;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    double t = (double(i) - m) / m;
    double w = 1.0 - t * t;
    h[i] = 2.0 * u * sinc_pi(2.0 * u * (double(i) - m)) * bessel_i0(beta * std::sqrt(w > 0 ? w : 0)) /
           i0b;
  }
  h[n - 1] = 0.0;
  // Each phase is scaled to sum 1; otherwise a constant input would come out with a ripple from
  // phase to phase.
  for (uint32_t ph = 0; ph < L; ++ph) {
    double sum = 0.0;
    for (uint32_t j = ph; j < n; j += L) sum += h[j];
    for (uint32_t j = ph; j < n; j += L) h[j] /= sum;
  }
  out->coefficients = h;
  out->length = n;
  out->tapsPerPhase = T;
  out->factor = L;
  out->passEdge = p.pass;
  out->stopEdge = p.stop;
  out->attenuationDb = p.attenuation;
  out->delay = (n - 2) / 2;
  return 0;
}

void design_free(PolyphaseDesign* design) {
  if (!design) return;
  delete[] design->coefficients;
  design->coefficients = nullptr;
}

int design_halfband(double** out, uint32_t* count, double a, double b, double A) {
  if (!out || !count || a < 1.0 || b <= 0.0) return -1;
  double d = (a - 2.0 * b) / (2.0 * a);
  if (d < 0.05 || A < 60.0 || A > 240.0) return -1;
  // Lengths go 3, 7, 11 and so on, which keeps f odd and the outermost tap non-zero. With a = 2, b
  // = 0.4535 and A = 180 the estimate is 53.4, so n is 55, f 27 and I 14.
  uint32_t n = 3;
  while (((A - 7.95) / (14.36 * d) + 1.0) * 1.19 > n) n += 4;
  double beta = 0.1102 * (A - 8.7);
  uint32_t f = (n - 1) / 2;
  uint32_t I = (f + 1) / 2;
  double* c = new (std::nothrow) double[I];
  if (!c) return -2;
  double i0b = bessel_i0(beta), sum = 0.0;
  for (uint32_t i = 0; i < I; ++i) {
    double t = double(2 * i + 1) / double(f);
    double w = 1.0 - t * t;
    c[i] = bessel_i0(beta * std::sqrt(w > 0 ? w : 0)) * sinc_pi(double(2 * i + 1) / 2.0) / i0b;
    sum += c[i];
  }
  // Each value is used on both sides of the centre, so the side sums to one half.
  for (uint32_t i = 0; i < I; ++i) c[i] /= 2.0 * sum;
  *out = c;
  *count = I;
  return 0;
}
