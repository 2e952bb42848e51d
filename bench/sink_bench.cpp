// The cost of one device period in the output sink: sink_read for 480 frames
// from the output ring into the device layout, on the render thread's path.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "renderer/dsp/ring_buffer.h"
#include "renderer/output/sink.h"

namespace {

bool not_running() { return false; }
bool no_wait() { return false; }
void nothing() {}
const SinkLinks kLinks = {not_running, no_wait, nothing, nothing, nothing};

// One period: bytes per sample, device valid bits, audio word, gain, DoP.
void period(benchmark::State& state, uint32_t bps, uint32_t deviceBits, uint32_t word, int32_t gain, uint8_t dop) {
  constexpr uint32_t kFrames = 480;
  sink_set_links(&kLinks);
  sink_free();
  ring_init(sink_ring(), 1 << 22);
  sink_reset_state();
  SinkState* s = sink_state();
  s->gainLeft = s->gainRight = gain;
  s->opened.rate = 48000;
  s->opened.validBits = deviceBits;
  s->opened.dop = dop;
  s->current.rate = s->pending.rate = 48000;
  s->current.wordBits = word;
  s->current.dop = dop;
  std::vector<int32_t> frames(2 * kFrames);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<int32_t>(i * 2654435761u);
  std::vector<uint8_t> dest(kFrames * 8);
  for (auto _ : state) {
    state.PauseTiming();
    RingBuffer* r = sink_ring();
    ring_reset(r);
    ring_write_bytes(r, frames.data(), frames.size() * 4);
    s->state = SINK_RUNNING;
    state.ResumeTiming();
    uint8_t changed = 0;
    benchmark::DoNotOptimize(sink_read(dest.data(), kFrames, bps, &changed));
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  sink_free();
  sink_set_links(nullptr);
}

void BM_SinkPeriodBitPerfect32(benchmark::State& st) { period(st, 4, 32, 32, 65536, 0); }
void BM_SinkPeriodPacked24(benchmark::State& st) { period(st, 3, 24, 24, 65536, 0); }
void BM_SinkPeriodDither16WithGain(benchmark::State& st) { period(st, 2, 16, 24, 40000, 0); }
void BM_SinkPeriodDop24(benchmark::State& st) { period(st, 3, 24, 0, 65536, 1); }

}  // namespace

BENCHMARK(BM_SinkPeriodBitPerfect32);
BENCHMARK(BM_SinkPeriodPacked24);
BENCHMARK(BM_SinkPeriodDither16WithGain);
BENCHMARK(BM_SinkPeriodDop24);
BENCHMARK_MAIN();
