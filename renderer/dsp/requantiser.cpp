#include "renderer/dsp/requantiser.h"

#include <algorithm>
#include <cmath>

double ups_noise_floor_db(uint32_t bits, uint32_t order, uint32_t rate) {
  const double pi = 3.14159265358979323846;
  // The band ends at 22.05 kHz, or at the Nyquist frequency below 44.1 kHz.
  double w_max = rate ? std::min(pi, 138544.23602330987 / double(rate)) : pi;
  double h = w_max / 2000.0;
  double sum = 0.0;
  for (int i = 0; i < 2000; ++i) {
    double g = 2.0 * std::sin((i + 0.5) * h / 2.0);
    sum += std::pow(g * g, double(order));
  }
  double power = sum * h / pi;
  return 10.0 * std::log10(power) + 4.7712 - (6.0206 * bits + 1.7609);
}
