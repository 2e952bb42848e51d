#pragma once
// The engine's byte rings: Buffer1 (encoded stream bytes) and the output ring
// (Buffer2, decoded frames, with Buffer3, the played history, behind its read
// position). Single producer, single consumer, one lock per ring.
//
// The caller holds the ring's lock around every operation except ring_init,
// ring_free, ring_reset and ring_set_history (those two take it themselves).
// Producers copy into ring_writable_run at write, fence (copy_fenced), then
// ring_advance_write; consumers take ring_readable_run at read, then
// ring_advance_read.

#include <atomic>
#include <cstdint>
#include <mutex>

// The ring's lock: recursive like the critical section the engine was designed
// around, and it spins a little before it sleeps because the holders keep it for
// short copies only.
class RingLock {
 public:
  explicit RingLock(int spin_count = 4000) : spin_(spin_count) {}
  RingLock(const RingLock&) = delete;
  RingLock& operator=(const RingLock&) = delete;

  void lock() {
    for (int i = 0; i < spin_; ++i)
      if (mutex_.try_lock()) return;
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
  int spin_;
};

struct RingBuffer {
  uint8_t* base = nullptr;           // start of the block; null when the ring has no memory
  uint8_t* read = nullptr;           // next byte to read
  uint8_t* write = nullptr;          // next byte to write
  uint8_t* end = nullptr;            // base + size
  uint64_t size = 0;                 // bytes in the block, a multiple of 8
  uint8_t* history_start = nullptr;  // oldest byte of kept history (already read)
  uint64_t history_capacity = 0;     // most bytes of history kept behind read; 0 = none
  RingLock lock;                     // the ring's critical section (spin count 4000)
};

// Makes the ring: size = bytes rounded down to a multiple of 8, at least 16; the
// block is committed, every page touched and the block locked in RAM. Returns 1
// (the lock is part of the record and always usable). A null base afterwards
// means the memory could not be had (size 0).
int ring_init(RingBuffer* r, uint64_t bytes);
// Releases the block; every pointer and the size become zero.
void ring_free(RingBuffer* r);
// Empties the ring and drops the history (takes the lock).
void ring_reset(RingBuffer* r);
// History capacity = bytes rounded down to 8, at most size - 16 (takes the lock).
void ring_set_history(RingBuffer* r, uint64_t bytes);

uint64_t ring_used_bytes(const RingBuffer* r);
uint64_t ring_free_bytes(const RingBuffer* r);
uint64_t ring_readable_run(const RingBuffer* r);
uint64_t ring_writable_run(const RingBuffer* r);
uint64_t ring_history_bytes(const RingBuffer* r);
void ring_advance_read(RingBuffer* r, uint64_t n);
void ring_advance_write(RingBuffer* r, uint64_t n);
// Moves read back by n, at most by the kept history.
void ring_rewind(RingBuffer* r, uint64_t n);
void ring_history_clear(RingBuffer* r);

// Copies n bytes in at write (in runs across the wrap, fenced before each
// advance); the caller holds the lock and offers no more than ring_free_bytes.
// Returns the bytes placed.
uint64_t ring_write_bytes(RingBuffer* r, const void* src, uint64_t n);
// Copies up to n unread bytes out and advances read; returns the bytes taken.
uint64_t ring_read_bytes(RingBuffer* r, void* dst, uint64_t n);

// Process-wide: bytes locked in RAM by every ring made so far, and the error
// number of the last ring that could not be locked (0 when none failed).
uint64_t ring_locked_total();
int ring_last_lock_error();
