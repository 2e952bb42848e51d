#include "renderer/dsp/dsd_to_pcm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <new>

namespace {

constexpr int kTaps = 128;
constexpr int kTables = kTaps / 8;  // one per byte of history
static_assert((kTables & (kTables - 1)) == 0, "the history index wraps with a mask");

// Pass band to 24 kHz, stop band from 176.4 kHz (the output's Nyquist rate at
// DSD64) at about 106 dB: nothing folds back when the output is taken at one
// eighth of the rate, and the ultrasonic noise of the modulator stays mostly out.
constexpr double kPassHz = 24000.0;
constexpr double kStopHz = 176400.0;
constexpr double kDsd64Hz = 2822400.0;
constexpr double kAttenuationDb = 106.0;

// tables[t][b]: the filter's sum over the eight bits of byte b when it is the
// t-th newest byte of the history (t = 0 the newest). Within a byte bit 0 is the
// latest bit (MSB-first order); LSB-first input is bit-reversed before lookup.
double g_tables[kTables][256];
std::once_flag g_tables_once;

constexpr std::array<uint8_t, 256> make_reverse() {
  std::array<uint8_t, 256> r{};
  for (int b = 0; b < 256; ++b)
    for (int j = 0; j < 8; ++j)
      if (b & (1 << j)) r[b] = uint8_t(r[b] | (0x80 >> j));
  return r;
}
constexpr std::array<uint8_t, 256> kReverse = make_reverse();

double bessel_i0(double x) {
  double q = x * x / 4.0, sum = 1.0, term = 1.0;
  for (int k = 1; k < 500; ++k) {
    term *= q / (double(k) * k);
    sum += term;
    if (term < 1e-20 * sum) break;
  }
  return sum;
}

void make_tables() {
  const double pi = 3.14159265358979323846;
  double fc = (kPassHz + kStopHz) / 2.0 / kDsd64Hz;
  double beta = 0.1102 * (kAttenuationDb - 8.7);
  double centre = (kTaps - 1) / 2.0;
  double h[kTaps];
  double sum = 0.0;
  for (int i = 0; i < kTaps; ++i) {
    double x = i - centre;
    double sinc = 2.0 * fc * std::sin(2.0 * pi * fc * x) / (2.0 * pi * fc * x);
    double r = x / centre;
    double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(beta);
    h[i] = sinc * w;
    sum += h[i];
  }
  for (double& v : h) v /= sum;  // DC passes unchanged
  for (int t = 0; t < kTables; ++t)
    for (int b = 0; b < 256; ++b) {
      double acc = 0.0;
      for (int j = 0; j < 8; ++j) acc += ((b >> j) & 1) ? h[8 * t + j] : -h[8 * t + j];
      g_tables[t][b] = acc;
    }
}

}  // namespace

struct DsdToPcm {
  uint8_t history[kTables];
  unsigned pos;  // index of the newest byte
};

void dsd2pcm_init_tables() { std::call_once(g_tables_once, make_tables); }

DsdToPcm* dsd2pcm_new() {
  dsd2pcm_init_tables();
  DsdToPcm* c = new (std::nothrow) DsdToPcm;
  if (c) dsd2pcm_reset(c);
  return c;
}

void dsd2pcm_free(DsdToPcm* converter) { delete converter; }

void dsd2pcm_reset(DsdToPcm* converter) {
  if (!converter) return;
  for (uint8_t& b : converter->history) b = kDsdSilence;
  converter->pos = 0;
}

void dsd2pcm_translate(DsdToPcm* c, size_t n, const uint8_t* src, ptrdiff_t stride,
                       bool lsb_first, float* dst, ptrdiff_t dst_stride) {
  if (!c || !src || !dst) return;
  constexpr unsigned kMask = kTables - 1;
  unsigned pos = c->pos;
  for (size_t i = 0; i < n; ++i) {
    uint8_t byte = *src;
    src += stride;
    pos = (pos + 1) & kMask;
    c->history[pos] = lsb_first ? kReverse[byte] : byte;
    double acc = 0.0;
    for (unsigned t = 0; t < kTables; ++t) acc += g_tables[t][c->history[(pos - t) & kMask]];
    *dst = float(acc);
    dst += dst_stride;
  }
  c->pos = pos;
}

uint8_t dsd_bit_reverse(uint8_t byte) { return kReverse[byte]; }
