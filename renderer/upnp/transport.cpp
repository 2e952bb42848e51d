#include "renderer/upnp/transport.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/suite_files.h"
#include "platform/cpu.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/avtransport.h"
#include "renderer/upnp/avtransport_state.h"
#include "renderer/upnp/engine_ports.h"
#include "renderer/upnp/gena.h"
#include "renderer/upnp/player_events.h"
#include "renderer/upnp/upnp_device.h"

// The setup page's live status: bumps its generation and wakes its streams.
// Weak until the setup page's status hub defines it.
__attribute__((weak)) void status_changed() {}

namespace {

// The transport thread waits for ever and is never joined: its mutex and
// condition variable must outlive static destruction, or the exit of the
// process would block destroying a condition variable that has a waiter.
struct TransportSync {
  std::mutex mutex;  // the transport mutex: guards flags and holds only
  std::condition_variable wake;
  uint32_t flags = 0;
  int holds = 0;
};
TransportSync& transport_sync() {
  static TransportSync& s = *new TransportSync;
  return s;
}

struct ModuleConfig {
  std::mutex mutex;  // guards config (written once by transport_start)
  Config config;
};
ModuleConfig& module_config() {
  static ModuleConfig& m = *new ModuleConfig;
  return m;
}

std::atomic<const TransportPorts*> g_ports{nullptr};

void transport_thread(Config cfg) {
  std::string error;
  platform::thread_priority_set(platform::ThreadPriority::below_normal, &error);
  for (;;) {
    uint32_t flags = 0;
    TransportSync& s = transport_sync();
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.wake.wait(lock, [&s] { return s.flags != 0 && s.holds <= 0; });
      flags = s.flags;
      s.flags = 0;
    }
    transport_pass(cfg, flags);
  }
}

}  // namespace

TransportPorts transport_ports_real() {
  TransportPorts p{};
  p.ssdp_playing = ssdp_set_playing;
  p.playing_events = playing_events_set;
  p.status_changed = status_changed;
  p.gena_notify = gena_notify_changes;
  p.gena_wait_drained = gena_wait_drained;
  return p;
}

const TransportPorts& transport_ports() {
  const TransportPorts* p = g_ports.load(std::memory_order_acquire);
  if (p) return *p;
  static const TransportPorts real = transport_ports_real();
  return real;
}

void transport_ports_set(const TransportPorts* ports) { g_ports.store(ports, std::memory_order_release); }

void transport_post(uint32_t event_bits) {
  TransportSync& s = transport_sync();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.flags |= event_bits;
  }
  s.wake.notify_one();
}

void transport_hold() {
  TransportSync& s = transport_sync();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.holds;
}

void transport_release() {
  TransportSync& s = transport_sync();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.holds;
  }
  s.wake.notify_one();
}

int transport_hold_count() {
  TransportSync& s = transport_sync();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.holds;
}

void transport_start(const Config& settings) {
  {
    ModuleConfig& m = module_config();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.config = settings;
  }
  std::thread(transport_thread, settings).detach();
}

void transport_stop(int grace_ms) {
  Config cfg;
  {
    ModuleConfig& m = module_config();
    std::lock_guard<std::mutex> lock(m.mutex);
    cfg = m.config;
  }
  // One last event with the values of the moment, whatever the hold count.
  const TransportPorts& ports = transport_ports();
  ports.gena_notify(cfg, cfg.openHome ? (kGenaAvTransport | kGenaOpenHome) : kGenaAvTransport);
  ports.gena_wait_drained(grace_ms < 0 ? 0u : static_cast<uint32_t>(grace_ms));
}

uint32_t transport_gena_mask(uint32_t flags, uint32_t engine_state, bool open_home) {
  uint32_t mask = 0;
  if ((flags & ~0xE04u) && engine_state != ENGINE_STATE_STARTING && engine_state != ENGINE_STATE_PAUSED)
    mask |= kGenaAvTransport;
  if (open_home && (flags & ~0xA04u) && engine_state != ENGINE_STATE_STARTING) mask |= kGenaOpenHome;
  if (flags & kTransportVolume) mask |= kGenaRenderingControl;
  return mask;
}

void transport_pass(const Config& cfg, uint32_t flags) {
  const TransportPorts& ports = transport_ports();
  if (cfg.openHome)
    playlist_on_engine_events(flags);
  else if (flags & kTransportNextTrack)
    avt_now_playing_next();

  EngineStatus status{};
  engine_ports().status(&status);
  const uint32_t state = status.state;
  ports.ssdp_playing(state == ENGINE_STATE_STARTING || state == ENGINE_STATE_PLAYING);

  if (flags & kTransportState) {
    if (log_enabled())
      log_write(LOG_INFO, "events",
                "transport state: " + avt_state_name(state) + (status.error ? " (error)" : ""));
    // Paused counts as playing for the named events: only STOPPED is stopped.
    ports.playing_events(state != ENGINE_STATE_STOPPED);
  }

  ports.status_changed();

  uint32_t mask = transport_gena_mask(flags, state, cfg.openHome);
  if (mask) ports.gena_notify(cfg, mask);
}
