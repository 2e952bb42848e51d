/*
 * Puts finished stereo frames into the output ring and lets an upsampled track take back and
 * remake the ending of the one before it. Plain writes end in out_write_direct, which picks a run
 * under the lock, fills it unlocked and commits it after a second check. For a join,
 * resample_drain saves the engine state and the tail, out_join_track restores that state,
 * out_join_commit moves the write position back, and out_write_rejoin overwrites the tail. These
 * steps share the slots, the rewrite count and the last join's record, so they depend on that
 * order. out_undo_join can put the old ending back until the new track has written past it.
 */
#include "renderer/dsp/output_writer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "renderer/dsp/eq.h"
#include "renderer/dsp/resampler.h"
#include "renderer/dsp/upsampler.h"
#include "renderer/dsp/ring_buffer.h"
#include "renderer/dsp/upsampler_control.h"
#include "renderer/dsp/writer_ports.h"

namespace {

// One stereo frame is two int32_t samples, 2 * 4 bytes. Ring positions count in bytes, the
// writers' arguments in frames.
constexpr uint64_t kFrameBytes = 8;
// In frames, so the scratch buffer holds 4096 samples.
constexpr uint64_t kEqBlock = 2048;

// Decode thread only.
Resampler* g_resampler = nullptr;
int32_t g_eq_scratch[kEqBlock * 2];

// The context is the source array itself; first counts frames, hence the factor of two for the
// sample index.
void copy_frames(int32_t* dest, uint64_t first, uint64_t count, void* context, bool) {
  const int32_t* src = static_cast<const int32_t*>(context);
  memcpy(dest, src + first * 2, count * kFrameBytes);
}

}  // namespace

bool out_write_direct(uint64_t n, FrameFillFn fill, void* context) {
  const WriterPorts* ports = &writer_ports();
  uint64_t done = 0;
  while (done < n) {
    ports->output_lock();
    if (!ports->running()) {
      ports->set_waiting_for_room(false);
      ports->output_unlock();
      return false;
    }
    // A run ends at the latest where the ring wraps, since fill writes it as one flat array. With
    // n = 1000 and a run of 600, this pass writes 600 frames and the next asks for the other 400.
    uint64_t run = ports->output_writable_run() / kFrameBytes;
    if (run == 0) {
      // The sink clears the flag and wakes us once a good share of the ring is free.
      ports->set_waiting_for_room(true);
      ports->output_unlock();
      // The lock must be released before sleeping. After waking, the loop checks the run state and
      // the room afresh, so a wake without room just waits again.
      ports->wait_wake(-1);
      continue;
    }
    ports->set_waiting_for_room(false);
    uint8_t* at = ports->output_write_position();
    // Both generations and the position are noted under the lock, to be compared once the unlocked
    // fill is done.
    uint32_t stream_generation = ports->stream_generation();
    uint32_t output_generation = ports->output_generation();
    ports->output_unlock();

    uint64_t k = std::min(n - done, run);
    fill(reinterpret_cast<int32_t*>(at), done, k, context, true);
    // Keeps the stores of the samples ahead of the step that makes them visible through the write
    // position.
    std::atomic_thread_fence(std::memory_order_seq_cst);

    ports->output_lock();
    bool unchanged = ports->running() && stream_generation == ports->stream_generation() &&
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

// Works in blocks of 2048 frames; 5000 frames go out as 2048, 2048 and 904. A failed write ends
// the whole call.
bool out_write_eq(const int32_t* frames, uint64_t n) {
  if (!eq_active()) return out_write_frames(frames, n);
  UpsamplerState* engine = eq_engine_state();
  for (uint64_t at = 0; at < n; at += kEqBlock) {
    uint64_t k = std::min(kEqBlock, n - at);
    const int32_t* block = frames + at * 2;
    if (engine) {
      if (eq_take_reset()) ups_eq_clear(engine);
      // The engine's clip count is a running total, so the block's share is the difference around
      // ups_process.
      UpsamplerStats before{}, after{};
      ups_get_stats(engine, &before);
      const int32_t* out = nullptr;
      int m = ups_process(engine, block, int(k), &out);
      ups_get_stats(engine, &after);
      eq_count_limited(after.clipCount - before.clipCount);
      // The engine may give back a different number of frames than it took; with none there is
      // nothing to write.
      if (m > 0 && !out_write_frames(out, uint64_t(m))) return false;
    } else {
      // eq_process changes the samples in place, and the caller's frames are const.
      memcpy(g_eq_scratch, block, k * kFrameBytes);
      eq_process(g_eq_scratch, k);
      if (!out_write_frames(g_eq_scratch, k)) return false;
    }
  }
  return true;
}

namespace {

// Describes one tail in the ring: where it ends, how long it is, and the engine state from just
// before it was drained. Clearing used leaves the snapshot allocated for the next recording.
struct JoinSlot {
  bool used = false;
  UpsamplerSnapshot* snapshot = nullptr;
  bool eqActive = false;
  uint32_t eqGeneration = 0;
  uint8_t* ringEnd = nullptr;
  uint64_t tailBytes = 0;
  uint32_t outputGeneration = 0;
};

// Decode thread only (ring positions under the output lock).
JoinSlot g_slots[2];
// The slot filled by the latest drain, and the one the current track joined at. They are kept
// apart so that recording a new tail does not overwrite the joined one.
int g_write_slot = -1;
int g_joined_slot = -1;
std::vector<uint8_t> g_tail;  // the last tail exactly as written
bool g_tail_complete = false;
uint64_t g_rewrite_frames = 0;
struct LastJoin {
  bool active = false;
  uint8_t* ringEnd = nullptr;
  uint64_t tailBytes = 0;
  uint32_t outputGeneration = 0;
  bool eqActive = false;
  uint32_t eqGeneration = 0;
  std::vector<uint8_t> copy;
} g_last;
int g_pending_slot = -1;  // found by out_join_track, committed by out_join_commit

RingBuffer* ring() { return writer_ports().output_ring(); }

// Bytes forward from one position to another. In a ring of 100, from 90 to 10 gives 100 - 80 = 20.
// Equal positions give 0, so a full turn cannot be told from none.
uint64_t ring_distance(const RingBuffer* r, const uint8_t* from, const uint8_t* to) {
  return to >= from ? uint64_t(to - from) : r->size - uint64_t(from - to);
}

}  // namespace

uint8_t* out_ring_back(const RingBuffer* r, uint8_t* at, uint64_t bytes) {
  uint64_t off = uint64_t(at - r->base);
  bytes %= r->size;
  // In a ring of 100, going back 30 from offset 10 gives 100 - (30 - 10) = 80.
  return r->base + (off >= bytes ? off - bytes : r->size - (bytes - off));
}

// Splits the copy at the ring's end. It moves no ring position; that is left to the caller.
void out_ring_copy(RingBuffer* r, uint8_t* at, const uint8_t* bytes, uint64_t n) {
  while (n) {
    uint64_t run = std::min<uint64_t>(n, uint64_t(r->end - at));
    memcpy(at, bytes, run);
    bytes += run;
    n -= run;
    at += run;
    if (at == r->end) at = r->base;
  }
}

bool out_write_rejoin(const int32_t* frames, uint64_t n) {
  RingBuffer* r = ring();
  const WriterPorts* ports = &writer_ports();
  while (g_rewrite_frames && n && r) {
    ports->output_lock();
    // The loop condition read the count without the lock, and an undo may have cleared it since.
    if (!g_rewrite_frames) {
      ports->output_unlock();
      break;
    }
    if (!ports->running()) {
      ports->set_waiting_for_room(false);
      ports->output_unlock();
      return false;
    }
    // At most 65536 bytes, or 8192 frames, are copied per turn, which bounds how long the lock is
    // held.
    uint64_t run = std::min<uint64_t>(ring_writable_run(r), 65536) / kFrameBytes;
    run = std::min({run, n, g_rewrite_frames});
    if (run == 0) {
      ports->set_waiting_for_room(true);
      ports->output_unlock();
      ports->wait_wake(-1);
      continue;
    }
    // Unlike out_write_direct, this copies under the lock, so an undo cannot put the old tail back
    // halfway through a copy.
    memcpy(r->write, frames, run * kFrameBytes);
    ring_advance_write(r, run * kFrameBytes);
    g_rewrite_frames -= run;  // under the lock: an undo of the join clears it
    ports->output_unlock();
    frames += run * 2;
    n -= run;
  }
  return n == 0 || out_write_frames(frames, n);
}

void resample_drain() {
  UpsamplerState* ups = ups_track_state();
  const WriterPorts* ports = &writer_ports();
  RingBuffer* r = ring();
  if (ups) {
    // A track that ended before it had replaced the whole old tail is not recorded.
    bool recording = g_rewrite_frames == 0 && r != nullptr;
    // Takes the slot the current track did not join at: 1 after a join at 0, otherwise 0.
    int slot = g_joined_slot == 0 ? 1 : 0;
    if (g_joined_slot == -1) g_slots[1].used = false;
    g_slots[slot].used = false;
    g_write_slot = slot;
    JoinSlot& js = g_slots[slot];
    if (recording) {
      // Must come before the drain, which pushes the tail out of the engine. An existing snapshot
      // is reused if saving into it works, otherwise it is replaced.
      if (!js.snapshot || ups_snapshot_save(ups, js.snapshot) != 0) {
        ups_snapshot_free(js.snapshot);
        js.snapshot = ups_snapshot_new(ups);
        recording = js.snapshot && ups_snapshot_save(ups, js.snapshot) == 0;
      }
    }
    g_tail_complete = false;
    g_tail.clear();
    uint8_t* start = nullptr;
    uint32_t generation = 0;
    if (r) {
      ports->output_lock();
      start = r->write;
      generation = ports->output_generation();
      ports->output_unlock();
    }
    UpsamplerStats before{};
    ups_get_stats(ups, &before);
    bool written = true;
    uint64_t bytes = 0;
    const int32_t* out = nullptr;
    int m;
    while ((m = ups_drain(ups, &out)) > 0) {
      if (recording) {
        try {
          const uint8_t* p = reinterpret_cast<const uint8_t*>(out);
          if (g_tail.capacity() < g_tail.size() + m * kFrameBytes)
            g_tail.reserve(2 * (g_tail.size() + m * kFrameBytes));
          g_tail.insert(g_tail.end(), p, p + m * kFrameBytes);
        } catch (const std::bad_alloc&) {
          // Without memory for the copy the tail is still written; it just cannot be joined.
          recording = false;
        }
      }
      if (!out_write_rejoin(out, uint64_t(m))) {
        written = false;
        break;
      }
      bytes += uint64_t(m) * kFrameBytes;
    }
    if (recording && written && r) {
      ports->output_lock();
      // The slot counts only if the tail lies in the ring as one unbroken stretch. The length test
      // is needed because the distance alone hides full turns.
      if (ports->running() && ports->output_generation() == generation &&
          ring_distance(r, start, r->write) == bytes % r->size && bytes < r->size) {
        js.ringEnd = r->write;
        js.tailBytes = bytes;
        js.outputGeneration = generation;
        js.eqActive = eq_active();
        js.eqGeneration = eq_generation();
        js.used = true;
        g_tail_complete = true;
      }
      ports->output_unlock();
    }
    UpsamplerStats after{};
    ups_get_stats(ups, &after);
    // The counts are unsigned, so a total that went down gives 0 instead of wrapping to a huge
    // number.
    uint64_t growth = after.clipCount > before.clipCount ? after.clipCount - before.clipCount : 0;
    UpsTrackInfo info{};
    ups_track_info(&info);
    if (eq_active()) {
      eq_count_limited(growth);
      ups_save_eq_states(ups, info.trackRate, eq_generation());
    }
    ports->count_limited(growth);
    if (after.clipCount > 0)
      WRITER_LOG(1,
              "%llu samples of this upsampled track were held at full scale - the upsampling "
              "level (now %.1f dB) can be lowered on the setup page",
              (unsigned long long)after.clipCount, ports->switches().levelDb);
    if (g_slots[0].used || g_slots[1].used) ups_keep_track_state();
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
  ups_track_release(out_join_slot_in_use());
}

Resampler* out_resampler() { return g_resampler; }

void out_set_resampler(Resampler* resampler) {
  if (g_resampler && g_resampler != resampler) resampler_free(g_resampler);
  g_resampler = resampler;
}

// Needs the ring held still, so out_join_track calls it under the output lock. A slot qualifies if
// its tail ends at the write position, is unplayed along with the margin, and has its bytes saved:
// in g_tail after a drain, or in g_last.copy when the same tail was joined before.
int out_find_join_mark(uint64_t margin) {
  RingBuffer* r = ring();
  const WriterPorts* ports = &writer_ports();
  if (!r || !ports->running()) return -1;
  for (int i = 0; i < 2; ++i) {
    const JoinSlot& s = g_slots[i];
    if (!s.used || s.outputGeneration != ports->output_generation() || s.ringEnd != r->write ||
        ring_used_bytes(r) < margin + s.tailBytes)
      continue;
    if (i == g_write_slot && g_tail_complete) return i;
    if (g_last.active && s.ringEnd == g_last.ringEnd && s.tailBytes == g_last.tailBytes &&
        s.outputGeneration == g_last.outputGeneration)
      return i;
  }
  return -1;
}

bool out_join_slot_in_use() { return g_slots[0].used || g_slots[1].used; }

void out_clear_joins() {
  for (JoinSlot& s : g_slots) s.used = false;
  g_joined_slot = -1;
  g_rewrite_frames = 0;
  g_pending_slot = -1;
  g_last.active = false;
  ups_drop_kept_state();
}

bool out_join_track(uint32_t output_rate, std::string* note) {
  UpsamplerState* ups = ups_track_state();
  const WriterPorts* ports = &writer_ports();
  RingBuffer* r = ring();
  int slot = -1;
  g_pending_slot = -1;
  if (ups && r && ups_track_taken_over()) {
    ports->output_lock();
    // At 48000 Hz the margin is 384000 bytes, so a tail of 8000 bytes needs 392000 unread bytes in
    // the ring.
    slot = out_find_join_mark(uint64_t(output_rate) * kFrameBytes);
    if (slot >= 0 && ups_restore(ups, g_slots[slot].snapshot) == 0) {
      ups_stats_reset(ups);
      // Looks again after the restore, now without margin: the tail itself must still be wholly
      // unplayed.
      if (out_find_join_mark(0) != slot) slot = -1;
    } else {
      slot = -1;
    }
    if (slot >= 0) {
      // The fresh tail becomes the undo copy. When the slot was matched through g_last, the copy
      // already holds those bytes and must stay.
      if (slot == g_write_slot && g_tail_complete) g_last.copy.swap(g_tail);
      g_tail_complete = false;
      g_last.active = true;
      g_last.ringEnd = g_slots[slot].ringEnd;
      g_last.tailBytes = g_slots[slot].tailBytes;
      g_last.outputGeneration = g_slots[slot].outputGeneration;
      g_last.eqActive = g_slots[slot].eqActive;
      g_last.eqGeneration = g_slots[slot].eqGeneration;
      g_rewrite_frames = g_slots[slot].tailBytes / kFrameBytes;
      g_joined_slot = slot;
      g_pending_slot = slot;
    }
    ports->output_unlock();
  }
  if (slot < 0) {
    // The restore may already have changed the engine, so a track starting by itself resets it.
    ups_reset(ups);
    ups_track_set_taken_over(false);
    for (JoinSlot& s : g_slots) s.used = false;
    g_joined_slot = -1;
    g_rewrite_frames = 0;
    g_last.active = false;
    if (note)
      *note =
          "; starts by itself (the end of the track before is already playing, or the buffer was "
          "emptied)";
    return false;
  }
  if (note) {
    char text[200];
    snprintf(text, sizeof text,
             "; follows the track before without a gap - as one track (the last %.1f ms of the "
             "track before are made again with this track after them)",
             double(g_rewrite_frames) * 1000.0 / double(output_rate));
    *note = text;
  }
  return true;
}

void out_join_commit() {
  RingBuffer* r = ring();
  if (g_pending_slot < 0 || !r) return;
  const JoinSlot& s = g_slots[g_pending_slot];
  // Cleared before the position check, so a second call does nothing.
  g_pending_slot = -1;
  if (r->write != s.ringEnd) return;  // the ring moved: the writes will fail anyway
  r->write = out_ring_back(r, s.ringEnd, s.tailBytes);
}

bool out_join_keeps_eq(bool eq_on) {
  // With the EQ off on both sides its generation does not matter.
  return g_last.active && g_joined_slot >= 0 && g_last.eqActive == eq_on &&
         (!eq_on || g_last.eqGeneration == eq_generation());
}

bool out_undo_join() {
  RingBuffer* r = ring();
  const WriterPorts* ports = &writer_ports();
  if (!r || !g_last.active) return false;
  // The record stays: a track put in the withdrawn one's place joins the same
  // tail again, and an undo that does not apply now (a failed track that wrote
  // past the re-made part) can still be done when that track is taken out.
  g_rewrite_frames = 0;
  if (ports->output_generation() != g_last.outputGeneration ||
      g_last.copy.size() != g_last.tailBytes)
    return false;
  uint8_t* join_at = out_ring_back(r, g_last.ringEnd, g_last.tailBytes);
  uint64_t since = ring_distance(r, join_at, r->write);
  // The write position lies within the re-made part and it is all unread.
  if (since > g_last.tailBytes || ring_used_bytes(r) < since) return false;
  out_ring_copy(r, join_at, g_last.copy.data(), g_last.tailBytes);
  r->write = g_last.ringEnd;
  return true;
}
