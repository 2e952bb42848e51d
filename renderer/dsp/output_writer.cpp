#include "renderer/dsp/output_writer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "renderer/dsp/eq.h"
#include "renderer/dsp/resampler.h"
#include "renderer/dsp/upsampler.h"
#include "renderer/dsp/upsampler_control.h"
#include "renderer/engine/decoder.h"

namespace {

constexpr uint64_t kFrameBytes = 8;
constexpr uint64_t kEqBlock = 2048;

// Decode thread only.
Resampler* g_resampler = nullptr;
int32_t g_eq_scratch[kEqBlock * 2];

void copy_frames(int32_t* dest, uint64_t first, uint64_t count, void* context, bool) {
  const int32_t* src = static_cast<const int32_t*>(context);
  memcpy(dest, src + first * 2, count * kFrameBytes);
}

}  // namespace

bool out_write_direct(uint64_t n, DecFillFn fill, void* context) {
  const DecoderPorts* ports = dec_ports();
  uint64_t done = 0;
  while (done < n) {
    ports->output_lock();
    if (!dec_running()) {
      dec_set_waiting_for_room(false);
      ports->output_unlock();
      return false;
    }
    uint64_t run = ports->output_writable_run() / kFrameBytes;
    if (run == 0) {
      // The sink clears the flag and wakes us once a good share of the ring is free.
      dec_set_waiting_for_room(true);
      ports->output_unlock();
      dec_wait_wake(-1);
      continue;
    }
    dec_set_waiting_for_room(false);
    uint8_t* at = ports->output_write_position();
    uint32_t stream_generation = dec_stream_generation();
    uint32_t output_generation = ports->output_generation();
    ports->output_unlock();

    uint64_t k = std::min(n - done, run);
    fill(reinterpret_cast<int32_t*>(at), done, k, context, true);
    std::atomic_thread_fence(std::memory_order_seq_cst);

    ports->output_lock();
    bool unchanged = dec_running() && stream_generation == dec_stream_generation() &&
                     output_generation == ports->output_generation() &&
                     at == ports->output_write_position();
    if (!unchanged) {
      // What was copied is not committed: nothing of an older stream shows up
      // behind the new one.
      ports->output_unlock();
      return false;
    }
    ports->output_advance_write(k * kFrameBytes);
    ports->output_unlock();
    done += k;
  }
  return true;
}

bool out_write_frames(const int32_t* frames, uint64_t n) {
  return out_write_direct(n, copy_frames, const_cast<int32_t*>(frames));
}

bool out_write_eq(const int32_t* frames, uint64_t n) {
  if (!eq_active()) return out_write_frames(frames, n);
  UpsamplerState* engine = eq_engine_state();
  for (uint64_t at = 0; at < n; at += kEqBlock) {
    uint64_t k = std::min(kEqBlock, n - at);
    const int32_t* block = frames + at * 2;
    if (engine) {
      if (eq_take_reset()) ups_eq_clear(engine);
      UpsamplerStats before{}, after{};
      ups_get_stats(engine, &before);
      const int32_t* out = nullptr;
      int m = ups_process(engine, block, int(k), &out);
      ups_get_stats(engine, &after);
      eq_count_limited(after.clipCount - before.clipCount);
      if (m > 0 && !out_write_frames(out, uint64_t(m))) return false;
    } else {
      memcpy(g_eq_scratch, block, k * kFrameBytes);
      eq_process(g_eq_scratch, k);
      if (!out_write_frames(g_eq_scratch, k)) return false;
    }
  }
  return true;
}

// No upsampled tail is ever recorded, so there is never anything to write over.
bool out_write_rejoin(const int32_t* frames, uint64_t n) { return out_write_frames(frames, n); }

void resample_drain() {
  UpsamplerState* ups = ups_track_state();
  if (ups) {
    const int32_t* out = nullptr;
    int m;
    while ((m = ups_drain(ups, &out)) > 0)
      if (!out_write_rejoin(out, uint64_t(m))) break;
  }
  if (g_resampler) {
    const int32_t* out = nullptr;
    uint64_t m;
    while ((m = resampler_drain(g_resampler, &out)) > 0)
      if (!out_write_eq(out, m)) break;
  }
}

void ups_release() {
  resampler_free(g_resampler);
  g_resampler = nullptr;
  ups_track_release();
}

Resampler* out_resampler() { return g_resampler; }

void out_set_resampler(Resampler* resampler) {
  if (g_resampler && g_resampler != resampler) resampler_free(g_resampler);
  g_resampler = resampler;
}

int out_find_join_mark(uint64_t) { return -1; }
void out_clear_joins() {}
bool out_undo_join() { return false; }
