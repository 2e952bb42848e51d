#pragma once
// For the decoder fuzz targets: runs one decoder of the table through the real
// decode thread over an in-memory stream that has ended, into an output that
// takes every frame at once. A run that neither ends nor fails on a finite
// stream is a fault (the transport would wait for it for ever): it traps.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "renderer/engine/decoder.h"

namespace decoder_fuzz {

struct State {
  std::mutex streamLock;
  std::vector<uint8_t> data;
  size_t pos = 0;
  std::mutex outputLock;
  std::vector<uint8_t> scratch = std::vector<uint8_t>(1 << 16);
  std::mutex wakeLock;
  std::condition_variable wake;
};

inline State& state() {
  static State s;
  return s;
}

inline uint64_t take(uint8_t* dest, uint64_t n, bool* ended) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.streamLock);
  size_t k = size_t(std::min<uint64_t>(n, s.data.size() - s.pos));
  if (k) memcpy(dest, s.data.data() + s.pos, k);
  s.pos += k;
  *ended = k == 0;
  return k;
}
inline void lock() { state().outputLock.lock(); }
inline void unlock() { state().outputLock.unlock(); }
inline uint8_t* write_position() { return state().scratch.data(); }
inline uint64_t writable_run() { return state().scratch.size(); }
inline void advance_write(uint64_t) {}
inline uint32_t generation() { return 0; }
inline void rates(uint32_t out[20]) { memset(out, 0, 20 * sizeof(uint32_t)); }
inline void pending(const PendingTrackFormat&, bool) {}
inline void format_ready() {}
inline void engine_wake() {
  { std::lock_guard<std::mutex> lk(state().wakeLock); }
  state().wake.notify_all();
}

inline const DecoderPorts kPorts = {take,     lock,       unlock,  write_position, writable_run, advance_write,
                                    generation, rates,    pending, format_ready,   engine_wake,  nullptr};

// Decodes the bytes with the decoder of that letter; the run state it ended in.
inline uint32_t run(char letter, const DecoderParams& params, const uint8_t* data, size_t size) {
  static const bool started = [] {
    dec_set_ports(&kPorts);
    dec_init(0);
    // The decode thread must be ended before the statics go at exit.
    atexit([] {
      dec_shutdown();
      dec_set_ports(nullptr);
    });
    return true;
  }();
  (void)started;
  State& s = state();
  {
    std::lock_guard<std::mutex> lk(s.streamLock);
    s.data.assign(data, data + size);
    s.pos = 0;
  }
  dec_select(letter, &params);
  if (!dec_start_run()) return 0;
  dec_wake();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::unique_lock<std::mutex> lk(s.wakeLock);
  for (;;) {
    uint32_t r = dec_run_state();
    if (r == DEC_FINISHED || r == DEC_FAILED) break;
    if (std::chrono::steady_clock::now() > deadline) __builtin_trap();
    s.wake.wait_for(lk, std::chrono::milliseconds(5));
  }
  lk.unlock();
  bool decoded = false;
  return dec_take_result(&decoded);
}

}  // namespace decoder_fuzz
