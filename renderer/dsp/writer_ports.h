#pragma once
// What the output writers and the upsampler control need of the decode thread
// that drives them: the output ring behind its lock, whether the run still goes
// on, the stream generation, the wait for room, and the upsampler's settings,
// speed cache and status figures. The engine registers its binding before any
// of them runs; tests register fakes. Without a registration the ports lead
// nowhere: no run goes on, nothing is known of the device, logging is off.

#include <cstdint>

#include "common/log.h"

struct RingBuffer;
struct UpsamplerSwitches;

struct WriterPorts {
  // The output lock (the output ring's lock). The calls below it expect it held.
  void (*output_lock)();
  void (*output_unlock)();
  uint8_t* (*output_write_position)();
  uint64_t (*output_writable_run)();  // bytes writable at the write position without wrapping
  void (*output_advance_write)(uint64_t bytes);
  uint32_t (*output_generation)();  // bumped each time the output side empties the ring
  // The output ring itself, for the gapless joins (null: no joins).
  RingBuffer* (*output_ring)();
  // The word length the device would be opened with at a rate for a source of
  // that many bits; 0 when none is known.
  uint32_t (*output_bits_at_rate)(uint32_t rate, uint32_t source_bits);

  // The decode run: true while it goes on; the stream generation (bumped by a
  // new selection and by a stop); the flag the sink clears when room came free,
  // and the wait for the decode thread's wake event (negative: no limit).
  bool (*running)();
  uint32_t (*stream_generation)();
  void (*set_waiting_for_room)(bool waiting);
  void (*wait_wake)(int timeout_ms);

  // The upsampler's switches, its speed cache (file and key), the figures the
  // measurement leaves for the status, and the count of samples held at full scale.
  const UpsamplerSwitches& (*switches)();
  const char* (*speed_cache_path)();
  const char* (*speed_cache_key)();
  void (*set_figures)(uint32_t max_rate, double speed, const uint32_t lo[6], const uint32_t hi[6]);
  void (*count_limited)(uint64_t samples);
  int (*log_level)();  // the engine log level (0 = off)
};

// The ports in use. Replacing them while a writer runs is not allowed.
const WriterPorts& writer_ports();
// Null returns to the ports that lead nowhere; the struct must outlive its use.
void writer_ports_set(const WriterPorts* ports);

// An engine log line written when the engine log level is at least `level`.
#define WRITER_LOG(level, fmt, ...)                                         \
  do {                                                                      \
    if (writer_ports().log_level() >= ((level) < 1 ? 1 : (level)))          \
      ENGINE_LOG(fmt __VA_OPT__(, ) __VA_ARGS__);                           \
  } while (0)
