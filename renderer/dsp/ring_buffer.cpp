/*
 * A byte ring for 8-byte frames that can also keep bytes already read, so that reading may step
 * back. Going round the block come the history, the unread bytes and the free space, marked off by
 * history_start, read and write. Eight bytes stay unused, so equal read and write positions mean
 * empty and not full. Writers and readers copy one contiguous run at a time and then advance their
 * position. Just ring_reset and ring_set_history take the ring's lock; the other functions leave
 * locking to the caller.
 */
#include "renderer/dsp/ring_buffer.h"

#include <cstring>

#include "common/log.h"
#include "platform/memory_lock.h"

namespace {

// Adds up the bytes of successful locks; ring_free does not lower it.
std::atomic<uint64_t> g_locked_total{0};
std::atomic<int> g_last_lock_error{0};

// (a - b) modulo the ring size for two positions inside the block.
uint64_t ring_distance(const RingBuffer* r, const uint8_t* a, const uint8_t* b) {
  if (a >= b) return static_cast<uint64_t>(a - b);
  // The unsigned difference wraps and adding the size brings it back: offsets 8 and 56 in a
  // 64-byte ring give -48 + 64 = 16.
  return static_cast<uint64_t>(a - b) + r->size;
}

}  // namespace

int ring_init(RingBuffer* r, uint64_t bytes) {
  // Rounded down to whole 8-byte frames, so 70 becomes 64. The minimum of 16 leaves one usable
  // frame beside the unused one.
  uint64_t size = bytes & ~uint64_t{7};
  if (size < 16) size = 16;
  uint8_t* block = static_cast<uint8_t*>(platform::memory_commit(size));
  if (block) {
    // Touch every page so that it is really present before it is locked.
    size_t page = platform::memory_page_size();
    for (uint64_t off = 0; off < size; off += page) block[off] = 0;
    block[size - 1] = 0;
    // A refused lock is not fatal: the ring works on unlocked memory and the error is kept for
    // ring_last_lock_error.
    int error = platform::memory_lock(block, size);
    if (error == 0)
      g_locked_total.fetch_add(size);
    else
      g_last_lock_error.store(error);
  }
  r->base = block;
  r->read = r->write = r->history_start = block;
  r->history_capacity = 0;
  r->end = block ? block + size : nullptr;
  r->size = block ? size : 0;
  // Returned even without memory. Callers have to look at base; while it is null, the size queries
  // give 0 and the advances do nothing.
  return 1;
}

void ring_free(RingBuffer* r) {
  if (r->base) platform::memory_release(r->base, r->size);
  // With base null, a second call releases nothing.
  r->base = r->read = r->write = r->end = r->history_start = nullptr;
  r->size = 0;
  r->history_capacity = 0;
}

void ring_reset(RingBuffer* r) {
  std::lock_guard<RingLock> hold(r->lock);
  r->read = r->write = r->history_start = r->base;
}

void ring_set_history(RingBuffer* r, uint64_t bytes) {
  std::lock_guard<RingLock> hold(r->lock);
  uint64_t capacity = bytes & ~uint64_t{7};
  // Leaves at least one frame for data beside the unused one. In a 64-byte ring a request for 60
  // becomes 56, which is too much, and then 48.
  if (capacity + 16 > r->size) capacity = r->size > 16 ? r->size - 16 : 0;
  r->history_capacity = capacity;
  // History starts out empty, whatever was kept before.
  r->history_start = r->read;
}

uint64_t ring_used_bytes(const RingBuffer* r) {
  if (!r->base) return 0;
  return ring_distance(r, r->write, r->read);
}

uint64_t ring_history_bytes(const RingBuffer* r) {
  if (!r->base || r->history_capacity == 0) return 0;
  return ring_distance(r, r->read, r->history_start);
}

uint64_t ring_free_bytes(const RingBuffer* r) {
  if (!r->base) return 0;
  // History counts as taken, so the writer cannot overwrite bytes a rewind may still want. An
  // empty 64-byte ring without history has 56 bytes free.
  uint64_t taken = ring_used_bytes(r) + ring_history_bytes(r) + 8;
  return taken >= r->size ? 0 : r->size - taken;
}

uint64_t ring_readable_run(const RingBuffer* r) {
  if (!r->base) return 0;
  if (r->write >= r->read) return static_cast<uint64_t>(r->write - r->read);
  // Stops at the end of the block; the bytes that follow from the base take a second call.
  return static_cast<uint64_t>(r->end - r->read);
}

uint64_t ring_writable_run(const RingBuffer* r) {
  if (!r->base) return 0;
  uint64_t free = ring_free_bytes(r);
  uint64_t to_end = static_cast<uint64_t>(r->end - r->write);
  return free < to_end ? free : to_end;
}

void ring_advance_read(RingBuffer* r, uint64_t n) {
  if (!r->base) return;
  r->read += n;
  // A position is wrapped by one subtraction, so n must not be more than the unread bytes. Landing
  // exactly on end becomes base.
  if (r->read >= r->end) r->read -= r->size;
  if (r->history_capacity == 0) {
    r->history_start = r->read;
    return;
  }
  // With a capacity of 16 already filled, reading 8 more makes kept 24, and the oldest 8 are
  // dropped.
  uint64_t kept = ring_distance(r, r->read, r->history_start);
  if (kept > r->history_capacity) {
    uint64_t drop = kept - r->history_capacity;
    r->history_start += drop;
    if (r->history_start >= r->end) r->history_start -= r->size;
  }
}

// To be called after the bytes are in place, with n no larger than ring_writable_run, because from
// here on they count as unread.
void ring_advance_write(RingBuffer* r, uint64_t n) {
  if (!r->base) return;
  r->write += n;
  if (r->write >= r->end) r->write -= r->size;
}

// Turns history back into unread bytes, limited to what is kept. The free space does not change,
// as the bytes merely move from one count to the other.
void ring_rewind(RingBuffer* r, uint64_t n) {
  if (!r->base) return;
  uint64_t kept = ring_history_bytes(r);
  if (n > kept) n = kept;
  // With read at offset 8 and n = 24 in a 64-byte ring, the new offset is 8 + 64 - 24 = 48.
  if (static_cast<uint64_t>(r->read - r->base) < n)
    r->read = r->read + r->size - n;
  else
    r->read -= n;
}

void ring_history_clear(RingBuffer* r) { r->history_start = r->read; }

// Returns fewer than n bytes when the ring fills up. Data that cross the end of the block take two
// passes, and write moves after each copy, not before it.
uint64_t ring_write_bytes(RingBuffer* r, const void* src, uint64_t n) {
  const uint8_t* from = static_cast<const uint8_t*>(src);
  uint64_t placed = 0;
  while (placed < n) {
    uint64_t run = ring_writable_run(r);
    if (run == 0) break;
    if (run > n - placed) run = n - placed;
    copy_fenced(r->write, from + placed, static_cast<size_t>(run));
    ring_advance_write(r, run);
    placed += run;
  }
  return placed;
}

// Returns fewer than n bytes when the ring runs empty. Bytes read pass into the history if a
// capacity is set.
uint64_t ring_read_bytes(RingBuffer* r, void* dst, uint64_t n) {
  uint8_t* to = static_cast<uint8_t*>(dst);
  uint64_t taken = 0;
  while (taken < n) {
    uint64_t run = ring_readable_run(r);
    if (run == 0) break;
    if (run > n - taken) run = n - taken;
    memcpy(to + taken, r->read, static_cast<size_t>(run));
    ring_advance_read(r, run);
    taken += run;
  }
  return taken;
}

uint64_t ring_locked_total() { return g_locked_total.load(); }
int ring_last_lock_error() { return g_last_lock_error.load(); }
