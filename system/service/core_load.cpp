/*
 * Turns two readings of growing per-processor counters into busy percentages. Each request
 * subtracts the sample kept by the one before it, then leaves its own in its place, so an answer
 * normally covers the time between two requests. Processor kinds come from the topology, and the
 * render cores from the layout file override them. One mutex covers the whole exchange, so
 * overlapping requests run one after the other.
 */
#include "system/service/core_load.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/cpu.h"
#include "system/service/core_layout_view.h"
#include "system/service/system_util.h"

namespace systemsvc {

namespace {

constexpr int64_t kStaleNs = 120000000000;  // a previous sample older than this says nothing about now
constexpr auto kFreshSampleWait = std::chrono::milliseconds(500);

std::mutex g_load_mu;  // guards everything below; held for a whole request, its 500 ms wait included
std::function<CpuTimesSample()> g_sampler;
bool g_have_previous = false;
CpuTimesSample g_previous;
int64_t g_previous_ns = 0;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs with g_load_mu held, so an installed sampler must not call back into core_loads_json or
// core_load_reset: the mutex is not recursive.
CpuTimesSample take_sample() { return g_sampler ? g_sampler() : cpu_times_sample(); }

}  // namespace

std::vector<std::string> cpu_kinds(size_t count) {
  std::vector<std::string> kinds(count);
  platform::CpuTopology topology;
  if (!platform::cpu_topology_read(topology) || topology.processors.empty()) return kinds;
  int lowest = topology.processors.front().efficiency_class, highest = lowest;
  for (const platform::CpuLogicalInfo& p : topology.processors) {
    lowest = std::min(lowest, p.efficiency_class);
    highest = std::max(highest, p.efficiency_class);
  }
  // One class only, so there is nothing to tell apart and the texts stay empty.
  if (lowest >= highest) return kinds;
  for (const platform::CpuLogicalInfo& p : topology.processors)
    if (p.number >= 0 && static_cast<size_t>(p.number) < count)
      kinds[static_cast<size_t>(p.number)] = p.efficiency_class == highest ? "P" : "E";
  return kinds;
}

CpuTimesSample cpu_times_sample() { return platform::cpu_times_read(); }

std::string core_loads_json() {
  std::lock_guard<std::mutex> hold(g_load_mu);
  int64_t now = steady_ns();
  if (!g_have_previous || now - g_previous_ns > kStaleNs) {
    g_previous = take_sample();
    g_previous_ns = now;
    g_have_previous = true;
    std::this_thread::sleep_for(kFreshSampleWait);
    now = steady_ns();
  }
  CpuTimesSample current = take_sample();
  const size_t count = std::min(current.busy.size(), current.total.size());
  const std::vector<std::string> kinds = cpu_kinds(count);

  std::vector<unsigned> audio;
  const std::string layout = core_layout_read();
  if (core_layout_pinning_ok(layout)) audio = core_layout_list(layout, "render");

  std::string out = "[";
  bool first = true;
  for (size_t j = 0; j < count; ++j) {
    // A processor absent from the previous sample has nothing to subtract and is left out of this
    // answer.
    if (j >= g_previous.busy.size() || j >= g_previous.total.size()) continue;
    const uint64_t b0 = g_previous.busy[j], t0 = g_previous.total[j];
    const uint64_t b1 = current.busy[j], t1 = current.total[j];
    // Counters that went back would wrap in the unsigned subtraction, and an unchanged total would
    // divide by zero.
    if (b1 < b0 || t1 < t0 || t1 == t0) continue;
    const uint64_t d_busy = b1 - b0, d_total = t1 - t0;
    // Half of d_total is added to round to the nearest percent: 2 of 3 gives (200 + 1) / 3 = 67.
    uint64_t pct = d_busy > d_total ? 100 : (d_busy * 100 + d_total / 2) / d_total;
    pct = std::min<uint64_t>(pct, 100);
    const bool is_audio = std::find(audio.begin(), audio.end(), static_cast<unsigned>(j)) != audio.end();
    if (!first) out += ",";
    first = false;
    out += "{\"cpu\":" + std::to_string(j) + ",\"kind\":" + json_quote(is_audio ? "audio" : kinds[j]) +
           ",\"pct\":" + std::to_string(pct) + "}";
  }
  g_previous = std::move(current);
  g_previous_ns = now;
  return out + "]";
}

void core_load_sampler_set(std::function<CpuTimesSample()> sampler) {
  std::lock_guard<std::mutex> hold(g_load_mu);
  g_sampler = std::move(sampler);
}

void core_load_reset() {
  std::lock_guard<std::mutex> hold(g_load_mu);
  // This flag alone makes the next request take a fresh sample, so g_previous_ns can keep its old
  // value.
  g_have_previous = false;
  g_previous = {};
}

}  // namespace systemsvc
