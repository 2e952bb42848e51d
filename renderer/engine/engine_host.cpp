// The engine host's child: its start (pipes, process, reader, log relay, start
// report), the watch for a child that ended or stopped answering, the restart
// with back-off, the stop, and the settings restart. The requests on its
// command channel are engine_host_requests.cpp.

#include "renderer/engine/engine_host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "renderer/foundation/config.h"
#include "renderer/foundation/renderer_service.h"
#include "renderer/foundation/settings_file.h"
#include "renderer/engine/engine_host_internal.h"

namespace engine_host_internal {

// Never destroyed: detached reader, relay and restart threads may still use the
// state while the process exits.
HostState& host() {
  static HostState* s = new HostState;
  return *s;
}
CacheState& cache() {
  static CacheState* s = new CacheState;
  return *s;
}
EngineHostHooks hooks_copy() {
  std::lock_guard<std::mutex> g(host().lock);
  return host().hooks;
}

uint64_t now_ms() {
  uint64_t (*clock)() = nullptr;
  {
    std::lock_guard<std::mutex> g(host().lock);
    clock = host().hooks.monotonic_ms;
  }
  return clock ? clock() : platform::monotonic_ms();
}

void host_log(int level, const std::string& text) {
  if (log_enabled()) log_write(level, "engine", text);
}

// Real time for the hang watch, whatever clock the tests give the host.
uint64_t steady_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void cache_drop() {
  CacheState& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  c.status_valid = false;
  c.uri_valid = false;
  ++c.generation;
}

// Drops the caches and calls the event callback; never with the host lock held.
void host_notify(uint32_t bits) {
  cache_drop();
  EngineEventCallback cb;
  void* data;
  void (*simple)(uint32_t);
  {
    std::lock_guard<std::mutex> g(host().lock);
    cb = host().callback;
    data = host().callback_data;
    simple = host().simple_callback;
  }
  if (simple)
    simple(bits);
  else if (cb)
    cb(bits, data);
}

// A child of generation g that stopped answering: nothing more is sent to it,
// and it is killed. Its reader then sees the end of the reply pipe and starts
// the restart as for a child that ended, so a request it never answered is
// never carried out later.
void child_hung(uint32_t g, const std::string& why) {
  HostState& h = host();
  platform::ChildProcess child;
  {
    std::lock_guard<std::mutex> lk(h.lock);
    if (g != h.generation || !h.running || h.stopping) return;
    h.running = false;
    h.died = true;
    h.start_report.ready = false;
    child = h.process;
    h.cv.notify_all();
  }
  cache_drop();
  host_log(LOG_ERROR, "the audio engine " + why + " -- ending it and starting it again");
  // The reader's end of pipe sends the event, with no lock held; this may run
  // under the request lock.
  if (child.pid > 0) platform::process_kill(child);
}

}  // namespace engine_host_internal

using namespace engine_host_internal;

namespace {

constexpr uint32_t kBackoffMs[5] = {500, 2000, 5000, 15000, 30000};
constexpr uint64_t kQuickEndMs = 60000;  // a child that ends sooner counts towards the back-off
constexpr uint32_t kStopStepMs = 1000;
constexpr uint32_t kStopWarnEveryMs = 15000;
constexpr size_t kLogPieceMax = 65536;

// Closes the host's end of the request pipe. Under the request lock, so that no
// request is writing to a descriptor number that is being reused.
void close_request_pipe() {
  std::lock_guard<std::mutex> rq(host().request_lock);
  int fd;
  {
    std::lock_guard<std::mutex> g(host().lock);
    fd = host().request_fd;
    host().request_fd = -1;
  }
  platform::fd_close(&fd);
}

// Waits for a child whose request pipe is closed (it ends by itself at the end
// of that pipe), reporting progress each second; kills it after the bound. The
// child is reaped in every case. Returns the milliseconds waited.
uint64_t end_child(platform::ChildProcess* child, bool report_progress) {
  EngineHostHooks hooks = hooks_copy();
  auto t0 = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  };
  uint64_t next_warning = kStopWarnEveryMs;
  while (child->pid > 0) {
    uint64_t waited = elapsed_ms();
    if (waited >= hooks.kill_after_ms) {
      host_log(LOG_WARN, "the audio engine did not end within " + std::to_string(hooks.kill_after_ms / 1000) +
                             " s of the shutdown -- ending it");
      platform::process_kill(*child);
      // A process stuck inside the kernel cannot be reaped; the stop goes on.
      if (!platform::process_wait(child, 5000, nullptr))
        host_log(LOG_ERROR, "the audio engine process (pid " + std::to_string(child->pid) +
                                ") did not end after it was killed");
      break;
    }
    uint64_t step = std::min<uint64_t>(kStopStepMs, hooks.kill_after_ms - waited);
    if (platform::process_wait(child, static_cast<int>(step), nullptr)) break;
    if (report_progress) service_report_stopping();  // nothing outside a service stop
    if (elapsed_ms() >= next_warning) {
      host_log(LOG_WARN, "the audio engine is still shutting down after " + std::to_string(next_warning / 1000) +
                             " s -- waiting for it");
      next_warning += kStopWarnEveryMs;
    }
  }
  return elapsed_ms();
}

// A process left from an earlier launch (one that never reported ready, say).
void end_leftover_child() {
  platform::ChildProcess old;
  {
    std::lock_guard<std::mutex> g(host().lock);
    old = host().process;
    host().process = {};
  }
  if (old.pid <= 0) return;
  close_request_pipe();
  end_child(&old, false);
}

void restart_worker();

// Asks a running child that has been quiet for its status, so that a hung
// child is noticed within the silence limit even when nobody asks anything.
void watchdog_thread() {
  HostState& h = host();
  uint64_t wait_ms = 250;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    bool ask = false;
    {
      std::lock_guard<std::mutex> lk(h.lock);
      const uint64_t quiet = steady_ms() - h.last_heard_ms;
      const uint64_t limit = h.hooks.silence_limit_ms;
      const uint64_t answer_time = std::min<uint64_t>(h.hooks.reply_timeout_ms, limit);
      ask = h.running && !h.stopping && quiet + answer_time >= limit;
      // Sleep until the child could next be due, at most a second: a message
      // heard meanwhile only moves that later, so nothing is noticed later
      // than with 250 ms steps, and a quiet playing engine costs the parent
      // one wake-up a second instead of four.
      const uint64_t due = limit - answer_time;
      wait_ms = ask || quiet >= due ? 250 : std::clamp<uint64_t>(due - quiet, 250, 1000);
    }
    EngineStatus s;
    if (ask) status_fetch(&s);  // a time-out there declares the child hung
  }
}

// Reads one child's reply pipe; g is that child's generation.
void reader_thread(uint32_t g, int fd) {
  HostState& h = host();
  EngineMessage m;
  while (engine_message_read(fd, &m)) {
    {
      std::lock_guard<std::mutex> lk(h.lock);
      if (g == h.generation) h.last_heard_ms = steady_ms();
    }
    if (m.kind == ENGINE_EVENT) {
      PayloadReader r(m.payload);
      uint32_t bits = payload_get_u32(r);
      if (bits & ENGINE_EVENT_ADVANCED) {
        std::lock_guard<std::mutex> lk(h.lock);
        if (g == h.generation) {
          h.current = std::move(h.next);
          h.next = {};
        }
      }
      host_notify(bits);
    } else if (m.kind == ENGINE_REPLY || m.kind == ENGINE_STARTED || m.kind == ENGINE_START_FAILED) {
      std::lock_guard<std::mutex> lk(h.lock);
      if (g != h.generation) continue;
      if (m.kind == ENGINE_REPLY) {
        PayloadReader r(m.payload);
        h.reply_result = payload_get_u32(r);
        h.reply_data = std::string(payload_after_u32(m.payload));
        h.reply_ready = true;
      } else {
        h.start_report = engine_start_report_decode(m.kind, m.payload);
        if (m.kind == ENGINE_STARTED)
          h.started = true;
        else
          h.start_failed = true;
      }
      h.cv.notify_all();
    }
    // Other kinds are read and ignored.
  }
  platform::fd_close(&fd);

  bool unexpected = false;
  {
    std::lock_guard<std::mutex> lk(h.lock);
    if (g == h.generation) {
      unexpected = !h.stopping && !h.start_failed;
      h.running = false;
      h.start_report.ready = false;
      h.pipe_ended = true;
      if (unexpected) h.died = true;
      h.cv.notify_all();
    }
  }
  if (unexpected) {
    host_log(LOG_ERROR, "the audio engine process ended unexpectedly -- starting it again");
    host_notify(ENGINE_EVENT_STATE);
    std::thread(restart_worker).detach();
  }
}

// Copies one child's log pipe into the renderer's log, line by line.
void log_relay_thread(int fd) {
  std::string pending;
  char buf[4096];
  auto emit = [](const std::string& line) {
    void (*sink)(const std::string&) = nullptr;
    {
      std::lock_guard<std::mutex> g(host().lock);
      sink = host().hooks.log_line;
    }
    if (sink)
      sink(line);
    else
      log_echo(line);  // writes nothing while logging is off: the pipe is still drained
  };
  long n;
  while ((n = platform::pipe_read_some(fd, buf, sizeof buf)) > 0) {
    for (const std::string& line : engine_log_split(pending, std::string_view(buf, static_cast<size_t>(n))))
      emit(line);
  }
  if (!pending.empty()) emit(pending);
  platform::fd_close(&fd);
}

// Creates pipes and process, starts the reader and the log relay, waits for the
// start report. True when the child reported ready. Restart lock held.
bool launch() {
  HostState& h = host();
  end_leftover_child();
  EngineHostHooks hooks = hooks_copy();

  platform::PipeEnds req, rep, logp;
  int err = 0;
  bool made = platform::pipe_create(&req, 0, &err) && platform::pipe_create(&rep, kEngineReplyPipeBytes, &err) &&
              platform::pipe_create(&logp, kEngineReplyPipeBytes, &err);
  if (!made) {
    host_log(LOG_ERROR, "could not create the engine pipes (error " + std::to_string(err) + ")");
    for (int* fd : {&req.read_fd, &req.write_fd, &rep.read_fd, &rep.write_fd, &logp.read_fd, &logp.write_fd})
      platform::fd_close(fd);
    return false;
  }

  std::vector<std::string> argv = hooks.child_command;
  if (argv.empty()) argv = {platform::executable_path(), "--engine"};
  platform::SpawnOptions opt;
  opt.stdin_fd = req.read_fd;
  opt.stdout_fd = rep.write_fd;
  opt.stderr_fd = logp.write_fd;
  opt.kill_with_parent = true;   // stands in for the job object
  opt.own_process_group = true;  // the console's Ctrl+C reaches the renderer only, which stops the child
  platform::ChildProcess child;
  bool spawned = platform::process_spawn(argv, opt, &child, &err);
  platform::fd_close(&req.read_fd);
  platform::fd_close(&rep.write_fd);
  platform::fd_close(&logp.write_fd);
  if (!spawned) {
    host_log(LOG_ERROR, "could not start the audio engine process (error " + std::to_string(err) + ")");
    platform::fd_close(&req.write_fd);
    platform::fd_close(&rep.read_fd);
    platform::fd_close(&logp.read_fd);
    return false;
  }

  uint64_t launched = now_ms();
  uint32_t g;
  {
    std::lock_guard<std::mutex> lk(h.lock);
    g = ++h.generation;
    h.process = child;
    h.request_fd = req.write_fd;
    h.reply_ready = false;
    h.started = false;
    h.start_failed = false;
    h.pipe_ended = false;
    h.stopping = false;
    h.launch_time_ms = launched;
    h.last_heard_ms = steady_ms();
    if (!h.watchdog_started) {
      h.watchdog_started = true;
      std::thread(watchdog_thread).detach();
    }
  }
  std::thread(log_relay_thread, logp.read_fd).detach();
  std::thread(reader_thread, g, rep.read_fd).detach();

  std::unique_lock<std::mutex> lk(h.lock);
  h.cv.wait_for(lk, std::chrono::milliseconds(hooks.start_report_timeout_ms),
                [&] { return h.generation != g || h.started || h.start_failed || h.pipe_ended || h.stop_asked; });
  if (h.generation != g) return false;
  // Ctrl+C during start-up: the stop that waits for the restart lock ends the child.
  if (h.stop_asked && !h.started) return false;
  // A child that reported ready and ended at once is not running: the restart
  // worker that its end started takes over.
  if (h.started && !h.pipe_ended) {
    h.running = true;
    h.died = false;
    lk.unlock();
    host_log(LOG_INFO, "audio engine process started (pid " + std::to_string(child.pid) + ")");
    return true;
  }
  std::string why = h.start_failed ? "the audio engine could not start -- " + h.start_report.failureText
                                   : std::string("the audio engine process did not report ready");
  // A child that is still there but silent is hung: it is killed, and the end
  // of its pipe restarts it with the back-off like any child that ended.
  const bool hung = !h.start_failed && !h.pipe_ended;
  lk.unlock();
  host_log(LOG_ERROR, why + (hung ? " -- ending it" : ""));
  if (hung) platform::process_kill(child);
  return false;
}

void restart_worker() {
  HostState& h = host();
  std::lock_guard<std::mutex> restart(h.restart_lock);
  uint32_t delay;
  uint32_t interrupts_seen;
  platform::ChildProcess old;
  {
    std::lock_guard<std::mutex> lk(h.lock);
    if (h.stopping || h.running) return;
  }
  uint64_t now = now_ms();
  {
    std::lock_guard<std::mutex> lk(h.lock);
    if (now - h.launch_time_ms < kQuickEndMs)
      ++h.restart_count;
    else
      h.restart_count = 0;
    delay = kBackoffMs[std::min<uint32_t>(h.restart_count, 4)];
    old = h.process;
    h.process = {};
    interrupts_seen = h.interrupts;
  }
  close_request_pipe();
  end_child(&old, false);

  void (*sleep_hook)(uint32_t) = hooks_copy().restart_sleep;
  if (sleep_hook) {
    sleep_hook(delay);
  } else {
    std::unique_lock<std::mutex> lk(h.lock);
    h.cv.wait_for(lk, std::chrono::milliseconds(delay), [&] { return h.interrupts != interrupts_seen; });
  }
  {
    // A stop or a settings restart asked meanwhile: it decides what runs next.
    std::lock_guard<std::mutex> lk(h.lock);
    if (h.interrupts != interrupts_seen || h.stopping) return;
  }
  if (launch()) {
    replay();
    host_notify(ENGINE_EVENT_STATE);
  }
}

// Ends a stop or the first step of a settings restart early when a restart
// worker is waiting out its back-off.
void interrupt_restart_wait() {
  std::lock_guard<std::mutex> lk(host().lock);
  ++host().interrupts;
  host().cv.notify_all();
}

// The stop itself; restart lock held.
void shutdown_wait(const EngineHostAction& action) {
  HostState& h = host();
  platform::ChildProcess child;
  {
    std::lock_guard<std::mutex> lk(h.lock);
    h.stopping = true;
    child = h.process;
    h.process = {};
  }
  if (child.pid <= 0) {
    close_request_pipe();
    if (action) action();
    return;
  }
  engine_request(ENGINE_SHUTDOWN, {}, nullptr, nullptr);  // fails at once when the child is not running
  {
    // Requests from now on fail at once instead of waiting on a child that is going.
    std::lock_guard<std::mutex> lk(h.lock);
    h.running = false;
    h.cv.notify_all();
  }
  if (action) action();
  // The end of the request pipe makes the child shut down even when it never
  // got the request (it had not reported ready, or did not answer).
  close_request_pipe();
  uint64_t ms = end_child(&child, true);
  host_log(LOG_INFO, "the audio engine has shut down (" + std::to_string(ms) + " ms after the DAC was closed)");
  std::lock_guard<std::mutex> lk(h.lock);
  h.running = false;
  // The child is gone even when its reader thread has not yet seen the end of
  // the reply pipe: a stop must never leave the engine reported as ready.
  h.start_report.ready = false;
}

bool start_common(const Config& config, EngineEventCallback cb, void* data, void (*simple)(uint32_t)) {
  HostState& h = host();
  std::lock_guard<std::mutex> restart(h.restart_lock);
  {
    std::lock_guard<std::mutex> lk(h.lock);
    h.callback = cb;
    h.callback_data = data;
    h.simple_callback = simple;
    h.device_key = config.outputDevice;
    h.settings_path = config.settingsPath;
    h.restart_count = 0;
    h.stop_asked = false;
  }
  // The kill-with-parent spawner stands in for the job object; it is made by the
  // first launch and lives as long as the process.
  if (!launch()) return false;
  replay();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start, stop, restart

bool engine_host_start(const Config& config, EngineEventCallback callback, void* callback_data) {
  return start_common(config, callback, callback_data, nullptr);
}

bool engine_host_start(const Config& config, void (*callback)(uint32_t bits)) {
  return start_common(config, nullptr, nullptr, callback);
}

void engine_host_stop(const EngineHostAction& action) {
  HostState& h = host();
  {
    std::lock_guard<std::mutex> lk(h.lock);
    h.stop_asked = true;
  }
  interrupt_restart_wait();
  std::lock_guard<std::mutex> restart(h.restart_lock);
  shutdown_wait(action);
  std::lock_guard<std::mutex> lk(h.lock);
  h.stop_asked = false;
}

bool engine_host_restart(bool delete_probe_file, const EngineHostAction& action) {
  HostState& h = host();
  host_log(LOG_INFO, "restarting the audio engine with the new audio settings");
  interrupt_restart_wait();
  std::lock_guard<std::mutex> restart(h.restart_lock);
  shutdown_wait({});
  std::string settings_path;
  {
    std::lock_guard<std::mutex> lk(h.lock);
    settings_path = h.settings_path;
  }
  if (delete_probe_file) {
    std::error_code ec;
    std::filesystem::remove(platform::path_join(platform::path_parent(settings_path), "OrvikRenderer.probe"), ec);
  }
  if (action) action();
  Config fresh = config_load_file(settings_path);
  {
    std::lock_guard<std::mutex> lk(h.lock);
    h.device_key = fresh.outputDevice.empty() ? std::string("default") : fresh.outputDevice;
    h.restart_count = 0;
  }
  bool ok = launch();
  if (ok) replay();
  host_notify(ENGINE_EVENT_STATE);
  return ok;
}

EngineStartReport engine_host_start_report() {
  std::lock_guard<std::mutex> lk(host().lock);
  return host().start_report;
}

std::string engine_host_device_key() {
  std::lock_guard<std::mutex> lk(host().lock);
  return host().device_key;
}

// ---------------------------------------------------------------------------
// Log lines and hooks

std::vector<std::string> engine_log_split(std::string& pending, std::string_view chunk) {
  std::vector<std::string> lines;
  pending.append(chunk.data(), chunk.size());
  size_t start = 0;
  for (;;) {
    size_t nl = pending.find('\n', start);
    if (nl == std::string::npos) break;
    size_t end = nl;
    if (end > start && pending[end - 1] == '\r') --end;
    lines.emplace_back(pending, start, end - start);
    start = nl + 1;
  }
  pending.erase(0, start);
  if (pending.size() > kLogPieceMax) {
    lines.push_back(std::move(pending));
    pending.clear();
  }
  return lines;
}

void engine_host_set_hooks(const EngineHostHooks& hooks) {
  std::lock_guard<std::mutex> lk(host().lock);
  host().hooks = hooks;
}
