#pragma once
// The engine host, the DAC watch and the clock as the transport services see
// them. By default every member is the real function; tests put a fake engine
// behind them so that actions, events and waits can be driven without a child
// process.

#include <cstddef>
#include <cstdint>
#include <string>

#include "renderer/engine/engine_protocol.h"

struct EnginePorts {
  void (*status)(EngineStatus* status);
  int (*play)();
  int (*pause)();
  int (*stop)();
  int (*next)();
  int (*skip_to_next)();
  int (*seek_ms)(uint32_t word);
  void (*set_current)(const std::string& uri, const std::string& content_type, uint32_t duration_ms);
  void (*set_next)(const std::string& uri, const std::string& content_type, uint32_t duration_ms);
  void (*current_uri)(char* buffer, size_t size);
  std::string (*block_reason)();  // why playback cannot start now; empty when it can
  uint64_t (*monotonic_ms)();
  void (*sleep_ms)(uint64_t ms);
};

// The ports in use (the real ones unless a test set others).
const EnginePorts& engine_ports();
// Replaces the ports; the struct must outlive its use. Null restores the real
// ones.
void engine_ports_set(const EnginePorts* ports);
// The real functions, for a fake that only replaces some of them.
EnginePorts engine_ports_real();

// Engine seek word: bits 0-29 are the target in ms, bits 30 and 31 are flags.
constexpr uint32_t kSeekTargetMask = 0x3FFFFFFFu;
constexpr uint32_t kSeekReopen = 1u << 30;
constexpr uint32_t kSeekBufferedOnly = 1u << 31;
