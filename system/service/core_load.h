#pragma once
// GET /api/busy: how busy each logical processor was since the previous
// request, and what kind of core it is ("audio" for the renderer's render
// cores, "P" or "E" on hybrid processors, else ""). The previous sample is
// kept between requests; a missing or stale one (over 120 s) is replaced by
// one taken 500 ms before the answer.

#include <functional>
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace systemsvc {

// Busy and total times per logical processor, in 100-ns units.
using CpuTimesSample = platform::CpuTimes;

// One text per logical processor: "P" for the fastest class and "E" for the
// others on a processor with more than one efficiency class, else "".
std::vector<std::string> cpu_kinds(size_t count);
CpuTimesSample cpu_times_sample();

// The JSON array that GET /api/busy sends as {"busy":<array>}.
std::string core_loads_json();

// Tests: where samples come from (empty: the machine), and forgetting the
// previous sample.
void core_load_sampler_set(std::function<CpuTimesSample()> sampler);
void core_load_reset();

}  // namespace systemsvc
