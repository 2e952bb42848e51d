#pragma once
// The one way a floating-point sample becomes an audio-frame sample: x * 2^31
// in double precision, clipped to the 32-bit range, truncated toward zero.

#include <cstdint>

inline int32_t float_to_sample(double x) {
  double v = x * 2147483648.0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}
