/*
 * Supplies the table of functions through which the transport services reach the engine, the DAC
 * watch and the clock. A table set by engine_ports_set is used until null is set; otherwise the
 * real one applies.
 */
#include "renderer/upnp/engine_ports.h"

#include <atomic>

#include "platform/clock.h"
#include "renderer/engine/engine_host.h"
#include "renderer/output/dac_watch.h"

namespace {

void current_uri_real(char* buffer, size_t size) { engine_current_uri(buffer, size); }
void sleep_real(uint64_t ms) { platform::sleep_ms(ms); }

std::atomic<const EnginePorts*> g_ports{nullptr};

}  // namespace

EnginePorts engine_ports_real() {
  EnginePorts p{};
  p.status = engine_status;
  p.play = engine_play;
  p.pause = engine_pause;
  p.stop = engine_stop;
  p.next = engine_next;
  p.skip_to_next = engine_skip_to_next;
  p.seek_ms = engine_seek_ms;
  p.set_current = engine_set_current;
  p.set_next = engine_set_next;
  p.current_uri = current_uri_real;
  p.block_reason = dac_block_reason;
  p.monotonic_ms = platform::monotonic_ms;
  p.sleep_ms = sleep_real;
  return p;
}

const EnginePorts& engine_ports() {
  // Acquire pairs with the release in engine_ports_set, so a thread that sees the pointer also
  // sees the filled struct.
  const EnginePorts* p = g_ports.load(std::memory_order_acquire);
  if (p) return *p;
  static const EnginePorts real = engine_ports_real();
  return real;
}

void engine_ports_set(const EnginePorts* ports) { g_ports.store(ports, std::memory_order_release); }
