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

// CPU time (user and system) of this process, all its threads, in seconds.
double process_cpu_seconds();
// CPU time of the child processes that have ended and been waited for, in
// seconds; the difference across a waited-for command is that command's cost.
double children_cpu_seconds();

}  // namespace platform
