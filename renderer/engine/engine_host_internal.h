#pragma once
// What the engine host's two files share: the host record (the child, its
// pipes and generation, the tracks sent to it, the hooks) and the status cache,
// with their locks, and the few calls each file makes of the other. The child's
// start, watch and restart are engine_host.cpp; the requests on the command
// channel, the status cache and the local-file addresses are
// engine_host_requests.cpp. Only those two files include this.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/process.h"
#include "renderer/engine/engine_host.h"
#include "renderer/engine/engine_protocol.h"

namespace engine_host_internal {

struct HostTrack {
  std::string uri;
  std::string contentType;
  uint32_t durationMs = 0;
  std::string localUrl;  // "file:///" address of a media-server track of this PC, else empty

  const std::string& sent_uri() const { return localUrl.empty() ? uri : localUrl; }
};

struct HostState {
  std::mutex restart_lock;  // held through start, stop, settings restart and the restart worker
  std::mutex request_lock;  // one request in flight; also guards closing the request pipe

  std::mutex lock;  // host lock: guards everything below
  std::condition_variable cv;
  EngineEventCallback callback = nullptr;
  void* callback_data = nullptr;
  void (*simple_callback)(uint32_t) = nullptr;
  std::string device_key = "default";
  std::string settings_path;
  platform::ChildProcess process;
  int request_fd = -1;
  uint32_t generation = 0;
  bool running = false;
  bool started = false;
  bool start_failed = false;
  bool pipe_ended = false;
  bool stopping = false;
  bool stop_asked = false;  // a stop waits for the restart lock: a launch in progress gives way
  bool died = false;
  bool reply_ready = false;
  uint32_t reply_result = 0;
  std::string reply_data;
  uint64_t launch_time_ms = 0;
  uint64_t last_heard_ms = 0;  // steady clock: the running child's last message
  bool watchdog_started = false;
  uint32_t restart_count = 0;
  uint32_t interrupts = 0;  // counts stops and settings restarts; ends a restart worker's wait
  EngineStartReport start_report;
  HostTrack current;
  HostTrack next;
  EngineHostHooks hooks;
};

struct CacheState {
  std::mutex lock;  // cache lock: guards the status and URI caches and their generation
  EngineStatus status;
  bool status_valid = false;
  uint64_t status_taken_ms = 0;
  std::string uri;
  bool uri_valid = false;
  uint32_t generation = 0;
};

// Never destroyed: detached reader, relay and restart threads may still use the
// state while the process exits.
HostState& host();
CacheState& cache();

EngineHostHooks hooks_copy();
// The hooks' clock, else the monotonic clock.
uint64_t now_ms();
void host_log(int level, const std::string& text);
// Real time for the hang watch, whatever clock the tests give the host.
uint64_t steady_ms();
void cache_drop();
// Drops the caches and calls the event callback; never with the host lock held.
void host_notify(uint32_t bits);
// A child of generation g that stopped answering: nothing more is sent to it,
// and it is killed (engine_host.cpp).
void child_hung(uint32_t g, const std::string& why);

// The command channel (engine_host_requests.cpp).
bool status_fetch(EngineStatus* out);
void send_track(uint8_t kind, const HostTrack& t);
// Sends the stored tracks to a new child; no play request: it stays stopped
// until a control point asks to play.
void replay();

}  // namespace engine_host_internal
