#pragma once
// Clocks and local time, injectable where tests need to move time.

#include <cstdint>
#include <ctime>

namespace platform {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};

LocalTime local_time_now();
// Milliseconds since boot (CLOCK_MONOTONIC).
uint64_t monotonic_ms();
void sleep_ms(uint64_t ms);

}  // namespace platform
