/*
 * Checks the website for a signed update manifest, turns it into an offer and hands the
 * installation to a separate updater process. check_run_once stores each valid manifest, and
 * updates_state_load compares it with the installed suite. An install, confirmed or automatic,
 * passes through updates_install and updater_prepare_and_start, which write updating.json before
 * the updater starts. A watcher thread then follows that record until it is gone, or finishes the
 * update itself if the updater ended early. Shared state sits behind small mutexes, one per group
 * of fields, and long work runs on detached threads while callers get a short message.
 */
#include "system/updates/updates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/ini.h"
#include "common/suite_files.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/named_objects.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/service_manager.h"
#include "system/updates/running_update.h"
#include "system/updates/web_client.h"

namespace updates {

// The maker's deployment sets updatePublicKey to the key its manifests are
// signed with. Until then the built-in key is all zeros, which verifies
// nothing: no manifest is believed, so nothing is offered or installed.
const char* const kDefaultUpdatePublicKey =
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000";

namespace {

// The reference itself is fixed; updates_host_set assigns into the object. Readers go through
// updates_host(), which copies under this lock.
std::mutex g_host_mu;  // guards g_host while it is replaced
// Never destroyed: a check thread may still read it while the process exits.
UpdatesHost& g_host = *new UpdatesHost;

// ---- online check state
std::mutex g_check_mu;   // the check lock: one whole check at a time
// Separate from the check lock so that status readers take only this one and need not wait for a
// website call in progress. It guards g_last_check as well.
std::mutex g_result_mu;  // guards g_manifest
// Replaced only by a valid manifest, so a failed check leaves the last good offer in place.
UpdateManifest g_manifest;
// Held only to set or copy the hook, not while the hook runs, so a hook may itself set another
// one.
std::mutex g_hook_mu;  // guards g_done_hook
std::function<void()> g_done_hook;
// Set by the first good check from whatever caller. It ends the retry phase of the background
// thread, which then goes on to its daily checks; only the test reset clears it.
std::atomic<bool> g_stop{false};
// The outcome of the last check, for the update card (under g_result_mu).
struct LastCheck {
  bool done = false;
  bool usable = false;  // answered, with no manifest or one that can be used
  std::string error;
};
LastCheck g_last_check;
// The background thread waits on these until the process ends; they are never
// destroyed, since destroying a condition variable with a waiter blocks exit.
std::mutex& g_wake_mu = *new std::mutex;
std::condition_variable& g_wake = *new std::condition_variable;

// ---- updates state
std::mutex g_updates_mu;  // the updates lock: the fields below
std::string g_status_text;
// Set from the start of an install until the hand-over returns, and also while an interrupted
// update is being finished. Both paths test and set it under g_updates_mu, so they exclude each
// other.
bool g_installing = false;
bool g_checking = false;
// Hides the offer in the status until updates_auto_trigger runs again and clears it. It lives in
// memory only, so a restart forgets it.
bool g_later = false;
// Where the installer is downloaded to. updates_status_json reads the size of this file as the
// progress, so it is empty when the manifest's values give no usable name.
std::string g_setup_path;
// The expected installer size in bytes; 0 means there is no download to show.
uint64_t g_download_total = 0;
// The status text of the last hand-over, while it still stands: when that
// update ends, its outcome takes its place.
std::string g_handover_text;
// True while a thread waits for the music to stop before an automatic install; it keeps a second
// trigger from starting a second waiter.
std::atomic<bool> g_waiting{false};
// Held by updater_prepare_and_start, so that one download and hand-over runs at a time whoever
// calls it.
std::atomic<bool> g_preparing{false};
std::atomic<bool> g_watching{false};  // a thread watches the running update

// Threads started on behalf of requests, counted so tests can wait for them.
std::mutex g_threads_mu;
std::condition_variable& g_threads_cv = *new std::condition_variable;
int g_threads = 0;

// Runs f on a detached, counted thread and returns false when no thread could be started. f must
// not throw: the try covers only the creation, and an exception leaving a thread ends the process.
template <class F>
bool start_thread(F f) {
  {
    std::lock_guard<std::mutex> lock(g_threads_mu);
    // Counted before the thread exists; counting inside it would let updates_wait_idle_for_tests
    // see 0 while a thread is still about to begin.
    ++g_threads;
  }
  try {
    std::thread([f]() mutable {
      f();
      std::lock_guard<std::mutex> lock(g_threads_mu);
      --g_threads;
      g_threads_cv.notify_all();
    }).detach();
    return true;
  } catch (...) {
    std::lock_guard<std::mutex> lock(g_threads_mu);
    // The thread never ran, so its own decrement will not come and the count is taken back here.
    --g_threads;
    return false;
  }
}

void lower_priority() { platform::thread_priority_set(platform::ThreadPriority::lowest, nullptr); }

// updates_host() returns a copy; binding it to a const reference keeps that copy alive to the end
// of the function. Without a log_info_enabled callback the text is logged.
void info(const std::string& text) {
  const UpdatesHost& h = updates_host();
  if (h.log_info && (!h.log_info_enabled || h.log_info_enabled())) h.log_info(text);
}

void warn(const std::string& text) {
  const UpdatesHost& h = updates_host();
  if (h.log_warn) h.log_warn(text);
}

std::string installed(const std::string& name) {
  const UpdatesHost& h = updates_host();
  return h.installed_version ? h.installed_version(name) : std::string();
}

bool as_service() {
  const UpdatesHost& h = updates_host();
  return h.running_as_service && h.running_as_service();
}

std::string quote(std::string_view text) { return json_escape(text); }

// Suite versions become part of a file name and of the updater's arguments, so slashes, spaces and
// dashes are refused. "2.10.3" passes; "2.10-b", an empty text and anything over 64 characters do
// not.
bool all_digits_dots(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Lower-case digits only: a digest written with A to F is refused.
bool hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An entry lacking a URL, a 64-character digest or a size counts as no previous installer, not as
// an error. Whether the digest is really hex is tested later, in manifest_values_safe.
bool previous_usable(const UpdateEntry& p) { return !p.url.empty() && p.sha256.size() == 64 && p.size != 0; }

// The running update as this service sees it. A record whose updater ended
// without finishing reads as running until the watcher has finished it, and is
// not deleted here as stale: the watcher finishes the update from it.
UpdateEvent running_update_now() {
  // updates_install calls this with g_updates_mu held, so nothing here may take that lock on the
  // same thread. Starting the watcher is fine, since it takes the lock on its own thread.
  const RunningUpdateRecord r = running_update_record_read(updating_json_path());
  if (!running_update_interrupted(r, updater_running())) return update_running_read();
  updates_watch_running_update();
  UpdateEvent e;
  e.present = true;
  e.suite = r.suite;
  e.message = r.by;
  e.when = r.when;
  return e;
}

}  // namespace

std::string settings_path(const std::string& data_folder) {
  return platform::path_join(platform::path_join(data_folder, "Orvik System"), "OrvikSystem.ini");
}

// Starts from the defaults and overrides them from the [Updates] section; a missing file gives the
// defaults with no warning. Names are matched case-sensitively, and a key given twice takes its
// last accepted value.
UpdatesSettings updates_settings_load(const std::string& data_folder, std::string* warning) {
  UpdatesSettings s;
  std::string text;
  const std::string path = settings_path(data_folder);
  if (!ini_read_file(path, text)) return s;
  std::string section;
  for (const IniLine& line : ini_parse(text)) {
    if (line.kind == IniLine::Kind::Section) {
      section = line.name;
      continue;
    }
    // Lines before the first section header are skipped too, as section is still empty there.
    if (section != "Updates") continue;
    const std::string& key = line.name;
    if (key == "websiteUrl" && !line.value.empty()) {
      // Trailing slashes go, so "host/path//" becomes "host/path". A value of slashes only ends up
      // empty, which the rest of the code reads as no website set.
      std::string v = line.value;
      while (!v.empty() && v.back() == '/') v.pop_back();
      s.website_base = v;
    } else if (key == "userAgent" && !line.value.empty()) {
      s.user_agent = line.value;
    } else if (key == "webCaFile") {
      // Unlike the other keys, an empty value is accepted here and clears the setting.
      s.ca_file = line.value;
    } else if (key == "updatePublicKey" && !line.value.empty()) {
      ManifestKey k;
      if (manifest_key_parse(line.value, &k))
        s.public_key_hex = line.value;
      else if (warning)
        *warning = "updatePublicKey in " + path + " is not 128 hex digits - the built-in key is used";
    }
  }
  return s;
}

// Hands the user agent and CA file to the web client as well, so callers need not set those
// separately. The lock covers only the replacement of the host.
void updates_host_set(UpdatesHost host) {
  WebSettings w;
  w.user_agent = host.settings.user_agent;
  w.ca_file = host.settings.ca_file;
  web_settings_set(w);
  std::lock_guard<std::mutex> lock(g_host_mu);
  g_host = std::move(host);
}

// Returns a copy, so the caller works on one consistent snapshot and can call its callbacks
// without holding the lock. A later updates_host_set does not change a copy already taken.
UpdatesHost updates_host() {
  std::lock_guard<std::mutex> lock(g_host_mu);
  return g_host;
}

void check_stop_reset_for_tests() { g_stop.store(false); }

// ------------------------------------------------------------ online check

CheckContext check_context_fill() {
  const UpdatesHost& h = updates_host();
  CheckContext c;
  const std::string renderer = installed("renderer");
  const std::string server = installed("server");
  // The renderer stands for the product unless only the server is installed. With both installed
  // the result is "renderer"; with neither it is also "renderer", with an empty version.
  c.product = renderer.empty() && !server.empty() ? "server" : "renderer";
  c.version = c.product == "server" ? server : renderer;
  c.release_date = installed("releaseDate");
  c.updater_path = h.updater_path;
  c.website_base = h.settings.website_base;
  // An empty setting falls back to the built-in key.
  manifest_key_parse(h.settings.public_key_hex.empty() ? kDefaultUpdatePublicKey : h.settings.public_key_hex,
                     &c.manifest_key);
  return c;
}

// Makes one whole check and returns its outcome as JSON. The check lock is held to the end,
// including the done hook and after_check, so neither may call check_run_once on this thread: it
// would deadlock.
std::string check_run_once(const std::string& reason) {
  std::lock_guard<std::mutex> check_lock(g_check_mu);
  const CheckContext context = check_context_fill();
  CheckResult result = website_startup_call(context);
  {
    std::lock_guard<std::mutex> lock(g_result_mu);
    if (result.manifest.valid) g_manifest = result.manifest;
    g_last_check.done = true;
    // An answer without any manifest still counts as usable; a bad signature or a manifest problem
    // does not.
    g_last_check.usable = result.ok && !result.signature_bad && result.manifest_problem.empty();
    g_last_check.error = !result.ok              ? result.error
                         : result.signature_bad  ? "the update manifest's signature does not verify"
                         : !result.manifest_problem.empty()
                             ? "the update manifest cannot be used: " + result.manifest_problem
                             : std::string();
  }
  std::string line = "check (" + reason + "): " + (result.ok ? "ok" : "failed - " + result.error);
  if (result.manifest.valid) line += ", Orvik Audio suite " + result.manifest.suite;
  info(line);
  if (result.ok && !result.manifest_problem.empty())
    warn("check (" + reason + "): the update manifest cannot be used: " + result.manifest_problem +
         " - no update is offered");
  if (result.signature_bad)
    warn("check (" + reason + "): the update manifest's signature does not verify - no update is offered" +
         std::string(updates_host().settings.public_key_hex.empty()
                         ? " (no update key is set: set updatePublicKey in [Updates] of OrvikSystem.ini)"
                         : ""));
  // A manifest whose signature fails may be a passing fault of the website or
  // of the way there: the background check keeps trying as after a failure.
  if (result.ok && !result.signature_bad) {
    g_stop.store(true);
    {
      // The empty lock is needed. A waiter that has just seen g_stop false still holds g_wake_mu
      // until it sleeps, so passing through the lock here makes sure the notify below reaches it
      // and the stop is not missed until the deadline.
      std::lock_guard<std::mutex> lock(g_wake_mu);
    }
    g_wake.notify_all();
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(g_hook_mu);
      // Copied out so that the hook runs without g_hook_mu held.
      hook = g_done_hook;
    }
    if (hook) hook();
  }
  if (const UpdatesHost& h = updates_host(); h.after_check) h.after_check();
  // Here "ok" says only that the website call succeeded. A manifest with a bad signature still
  // gives true with an empty suite; check_state_json reports that case as "failed".
  // updates_check_request parses this text.
  return "{\"ok\":" + std::string(result.ok ? "true" : "false") + ",\"error\":" + quote(result.error) +
         ",\"suite\":" + quote(result.manifest.valid ? result.manifest.suite : std::string()) + "}";
}

std::string check_state_json() {
  // Four states come out: "unset" without a website, "none" before the first check has ended, then
  // "ok" or "failed" by the last check.
  if (updates_host().settings.website_base.empty()) return "{\"state\":\"unset\",\"error\":\"\"}";
  std::lock_guard<std::mutex> lock(g_result_mu);
  const char* state = !g_last_check.done ? "none" : g_last_check.usable ? "ok" : "failed";
  return std::string("{\"state\":\"") + state + "\",\"error\":" + quote(g_last_check.error) + "}";
}

UpdateManifest check_manifest_get() {
  std::lock_guard<std::mutex> lock(g_result_mu);
  return g_manifest;
}

void check_set_done_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_done_hook = std::move(hook);
}

namespace {

// Waits until delay_s passed or the stop flag was set; true when stopped.
bool wait_or_stop(uint64_t delay_s) {
  // A delay of 0 returns at once without touching the lock. Otherwise the predicate on g_stop
  // sends the thread back to sleep after a spurious wake-up, until the deadline.
  if (delay_s == 0) return g_stop.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(delay_s);
  std::unique_lock<std::mutex> lock(g_wake_mu);
  g_wake.wait_until(lock, deadline, [] { return g_stop.load(); });
  return g_stop.load();
}

void background_check() {
  lower_priority();
  // This copy lasts as long as the thread. A host set later reaches the checks, as check_run_once
  // reads the host again, but not the delays used here.
  const UpdatesHost& h = updates_host();
  if (h.settings.website_base.empty()) {
    info(std::string(kNoUpdateWebsite) + " (websiteUrl in [Updates] of " + settings_path(h.data_folder) +
         ") - no online check is made");
    return;
  }
  if (h.network_wait) h.network_wait(120);
  // Until the website has answered once: at start, then after 60, 120, 300,
  // 600 and every 1800 s. Then once a day, so that a long-running service
  // still learns of new releases.
  for (size_t k = 0; !g_stop.load(); ++k) {
    const auto& d = h.retry_delays_s;
    // The index stops at the last entry, so the last delay repeats for good: with three delays, k
    // = 5 uses d[2]. The first round does not wait, so d[0] matters only when it is the sole
    // entry.
    const uint64_t delay = d.empty() ? 0 : d[std::min(k, d.size() - 1)];
    if (wait_or_stop(k == 0 ? 0 : delay)) break;
    // Success shows only through g_stop, which the loop condition reads. A good check asked for by
    // a user ends this loop as well.
    check_run_once(k == 0 ? "at start-up" : "again after a failed check");
  }
  for (;;) {
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(h.recheck_s);
      std::unique_lock<std::mutex> lock(g_wake_mu);
      while (std::chrono::steady_clock::now() < deadline) g_wake.wait_until(lock, deadline);
    }
    // A failed daily check retries on the same daily schedule: the offer of
    // the last good check stays meanwhile.
    check_run_once("daily check");
  }
}

}  // namespace

// Call it once per process: each call starts its own background thread. True means only that the
// thread was started, not that a check succeeded.
bool check_thread_start() {
  try {
    std::thread(background_check).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// ------------------------------------------------------------ state, modes

std::string updates_mode_read() {
  const UpdatesHost& h = updates_host();
  std::string text;
  // A non-empty updates.conf decides alone: without "mode=all" in it the answer is "ask", whatever
  // the renderer or server say. Only when it is missing or empty is the renderer asked, then the
  // server; "ask" is the default.
  if (platform::file_read_all(platform::path_join(h.data_folder, "updates.conf"), text, 4096) && !text.empty())
    return text.find("mode=all") != std::string::npos ? "all" : "ask";
  const std::string r = h.renderer_update_mode ? h.renderer_update_mode() : std::string();
  if (!r.empty()) return r == "all" ? "all" : "ask";
  const std::string s = h.server_update_mode ? h.server_update_mode() : std::string();
  return s == "all" ? "all" : "ask";
}

// message must not be null. Switching to "all" triggers an install attempt right away instead of
// waiting for the next check.
bool updates_set_mode(const std::string& mode, std::string* message) {
  if (mode != "ask" && mode != "all") {
    *message = "unknown setting";
    return false;
  }
  const std::string path = platform::path_join(updates_host().data_folder, "updates.conf");
  if (file_write_atomic_via(path + ".new", path, "mode=" + mode + "\n") != AtomicWrite::ok) {
    *message = "could not save the setting";
    return false;
  }
  info(mode == "all" ? "install automatically" : "ask");
  *message = "saved";
  if (mode == "all") updates_auto_trigger();
  return true;
}

// Joins the installed versions with the last valid manifest. The offer stays at its default while
// there is no valid manifest or the installed suite version is unknown.
UpdatesState updates_state_load() {
  UpdatesState st;
  st.context = check_context_fill();
  st.manifest = check_manifest_get();
  const std::string suite = installed("suite");
  if (st.manifest.valid && !suite.empty()) {
    // The suite is compared as if it were a product named "suite": installed version on one side,
    // manifest version on the other. This is done on copies, so the returned context and manifest
    // keep their real products.
    CheckContext c = st.context;
    c.product = "suite";
    c.version = suite;
    UpdateManifest m = st.manifest;
    m.products["suite"] = m.suite;
    st.offer = update_availability(c, m);
  }
  return st;
}

bool updates_check_request(std::string* message) {
  if (updates_host().settings.website_base.empty()) {
    *message = std::string(kNoUpdateWebsite) + " (websiteUrl in [Updates] of OrvikSystem.ini)";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_updates_mu);
    // Testing and setting happen under one lock, so of two requests at the same moment only one
    // starts a check.
    if (g_installing || g_checking) {
      *message = "busy - try again in a moment";
      return false;
    }
    g_checking = true;
    g_status_text = "checking";
  }
  bool started = start_thread([] {
    lower_priority();
    const std::string summary = check_run_once("asked for on the System tab");
    const bool ok = summary.find("\"ok\":true") != std::string::npos;
    JsonValue v;
    std::string error;
    if (json_parse(summary, v)) error = json_get_string(v, "error");
    std::lock_guard<std::mutex> lock(g_updates_mu);
    g_checking = false;
    // updates_install does not look at g_checking, so an automatic install may have begun during
    // the check; its status text must then stand.
    if (!g_installing) g_status_text = ok ? "checked" : "check failed" + (error.empty() ? "" : ": " + error);
  });
  if (!started) {
    std::lock_guard<std::mutex> lock(g_updates_mu);
    g_checking = false;
    g_status_text.clear();
    *message = "could not start the check";
    return false;
  }
  *message = "checking";
  return true;
}

// The tests here give the user a reason straight away; updates_install repeats those that may
// change before its thread runs. With force set, only the music test is skipped.
bool updates_install_request(bool force, std::string* message) {
  if (running_update_now().present) {
    *message = "an update is already being installed";
    return false;
  }
  const UpdatesState st = updates_state_load();
  if (!st.offer.info.available) {
    *message = "no update available";
    return false;
  }
  if (!as_service()) {
    *message = "updates install only when Orvik System runs as the Linux service";
    return false;
  }
  if (renderer_is_playing() && !force) {
    *message = "music is playing - installing stops it";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_updates_mu);
    // g_installing is only read here, not set. Two requests may both get past this point, but
    // updates_install tests and sets it under the lock, so one of them returns without doing
    // anything.
    if (g_installing || g_checking) {
      *message = "busy - try again in a moment";
      return false;
    }
  }
  if (!start_thread([] {
        lower_priority();
        updates_install("confirmed on the System tab");
      })) {
    *message = "could not start the install";
    return false;
  }
  *message = "downloading " + st.offer.info.version;
  return true;
}

void updates_later() {
  std::lock_guard<std::mutex> lock(g_updates_mu);
  g_later = true;
}

// Installs the offer without asking when the mode is "all", the program runs as the service and no
// update is running. It returns at once; the wait for silence happens on its own thread.
void updates_auto_trigger() {
  {
    std::lock_guard<std::mutex> lock(g_updates_mu);
    g_later = false;
  }
  if (updates_mode_read() != "all" || !as_service()) return;
  if (!updates_state_load().offer.info.available || running_update_now().present) return;
  if (g_waiting.exchange(true)) return;
  if (!start_thread([] {
        lower_priority();
        const UpdatesHost& h = updates_host();
        const bool played = renderer_is_playing();
        bool quiet = true;
        if (played) quiet = renderer_wait_stopped(h.stopped_for_ms, h.stopped_wait_limit_ms);
        // Cleared before the outcome is looked at, so a later trigger can start a new wait whether
        // or not this one leads to an install.
        g_waiting.store(false);
        if (!quiet) {
          info("the update waits: music has been playing for too long - offered again at the next check");
          return;
        }
        // The wait can be long and the user may have switched to "ask" meanwhile, so the mode is
        // read again.
        if (updates_mode_read() != "all") return;
        updates_install(played ? "automatically, after 10 minutes of Stop" : "automatically, nothing playing");
      }))
    g_waiting.store(false);
}

bool renderer_is_playing() {
  const UpdatesHost& h = updates_host();
  if (h.renderer_is_playing) return h.renderer_is_playing();
  // Without a host callback, any reading other than 1 counts as not playing.
  return renderer_playing_read() == 1;
}

// True once playback has been stopped for ms in a row, false when limit_ms runs out first. If the
// renderer's events cannot be opened, there is nothing to wait for and the answer is true.
bool renderer_wait_stopped(uint64_t ms, uint64_t limit_ms) {
  const UpdatesHost& h = updates_host();
  if (h.renderer_wait_stopped) return h.renderer_wait_stopped(ms, limit_ms);
  const uint64_t deadline = platform::monotonic_ms() + limit_ms;
  for (;;) {
    // Opened afresh each round, so a renderer that has ended in the meantime is noticed.
    platform::NamedEvent playing, stopped;
    if (!playing.open(kRendererPlayingEvent) || !stopped.open(kRendererStoppedEvent)) return true;  // not running
    const uint64_t now = platform::monotonic_ms();
    if (now >= deadline) return false;
    if (!stopped.wait(static_cast<int64_t>(deadline - now))) return false;
    // Stopped: it must stay so for ms in a row; playing again starts afresh.
    if (!playing.wait(static_cast<int64_t>(ms))) return true;
  }
}

// Turns a stored "did not start" failure into a success when the service came up after all. It
// applies only if nothing was rolled back and the result's suite is the installed one; other
// failures stay as they are.
void update_result_correct() {
  const UpdateEvent r = update_result_read();
  if (!r.present || r.ok || r.rolled_back || r.suite.empty() || r.suite != installed("suite")) return;
  if (r.message != "Tavrin did not start after the update" && r.message != "Keldon did not start after the update")
    return;
  // Only when the services the message named run now.
  platform::ServiceManager& mgr = platform::service_manager();
  // rfind with position 0 tests whether the message begins with that word.
  const char* name = r.message.rfind("Tavrin", 0) == 0 ? "OrvikRenderer" : "OrvikServer";
  platform::ServiceState state = platform::ServiceState::Stopped;
  // A service that cannot be queried leaves the stored result untouched.
  if (!mgr.query_state(name, &state) || state != platform::ServiceState::Running) return;
  const std::string path = platform::path_join(updates_folder_path(), "update-result.json");
  const std::string body = "{\"ok\":true,\"rolled_back\":false,\"suite\":" + quote(r.suite) +
                           ",\"message\":\"updated\",\"when\":" + quote(r.when) + "}";
  file_write_atomic_via(path + ".new", path, body);
}

// Gathers everything that reads files or calls the host before taking g_updates_mu, so the lock is
// held only to copy fields.
std::string updates_status_json() {
  update_result_correct();
  const UpdatesState st = updates_state_load();
  const UpdateEvent running = running_update_now();
  const std::string mode = updates_mode_read();
  const bool playing = renderer_is_playing();
  const bool service = as_service();
  std::string setup_path;
  uint64_t total = 0;
  UpdateInfo offer = st.offer.info;
  std::string message;
  bool busy = false, later = false, installing = false;
  {
    std::lock_guard<std::mutex> lock(g_updates_mu);
    // Only the local copy of the offer is hidden. "later" below is worked out from st.offer, which
    // still tells whether there is something to come back to.
    if (g_later || running.present) offer.available = false;
    message = running.present ? "installing " + running.suite : g_status_text;
    installing = g_installing;
    setup_path = g_setup_path;
    total = g_download_total;
    busy = g_installing || g_checking || running.present;
    later = g_later && st.offer.info.available && !running.present;
  }
  std::string download;
  if (installing && total != 0) {
    platform::DirItem item;
    uint64_t done = platform::path_stat(setup_path, item) ? item.size : 0;
    // The share done is capped at the total: a file of 120 bytes against an announced 100 is shown
    // as 100 of 100. A file that does not exist yet counts as 0.
    download = ",\"download\":{\"done\":" + std::to_string(std::min(done, total)) + ",\"total\":" +
               std::to_string(total) + "}";
  }
  ProductInfo product;
  product.product = st.context.product;
  product.version = st.context.version;
  product.release_date = st.context.release_date;
  return "{\"orvik\":" + product_status_json(product, offer) + ",\"updateMode\":" + quote(mode) +
         ",\"busy\":" + json_bool_text(busy) + ",\"message\":" + quote(message) + download +
         ",\"waiting\":" + json_bool_text(g_waiting.load()) + ",\"later\":" + json_bool_text(later) +
         ",\"playing\":" + json_bool_text(playing) + ",\"service\":" + json_bool_text(service) +
         ",\"check\":" + check_state_json() + "}";
}

// ------------------------------------------------------------ install

std::string updates_folder_path() { return platform::path_join(updates_host().data_folder, "Updates"); }
std::string updating_json_path() { return platform::path_join(updates_host().data_folder, "updating.json"); }

std::string installer_file_name(const UpdateManifest& m) {
  return "setup-" + (m.installer.suite.empty() ? m.suite : m.installer.suite) + ".exe";
}

// Checked before any value is used in a path or on the updater's command line. why may be null and
// receives the first reason found.
bool manifest_values_safe(const UpdateManifest& m, std::string* why) {
  auto fail = [&](const char* text) {
    if (why) *why = text;
    return false;
  };
  if (!all_digits_dots(m.suite)) return fail("the manifest's suite version is not digits and dots");
  if (!m.installer.suite.empty() && !all_digits_dots(m.installer.suite))
    return fail("the installer's suite version is not digits and dots");
  if (!hex64(m.installer.sha256)) return fail("the installer's SHA-256 is not 64 hex digits");
  if (m.installer.size == 0) return fail("the installer's size is not a number");
  // The same previous_usable test decides in updater_arguments, so whatever is passed on as the
  // previous installer has been checked here.
  if (previous_usable(m.previous)) {
    if (!hex64(m.previous.sha256)) return fail("the previous installer's SHA-256 is not 64 hex digits");
    if (!m.previous.suite.empty() && !all_digits_dots(m.previous.suite))
      return fail("the previous installer's suite version is not digits and dots");
  }
  return true;
}

std::vector<std::string> updater_arguments(const std::string& updater, const std::string& installer,
                                           const UpdateManifest& m) {
  // The first element is the program itself, followed by pairs of name and value. An empty
  // previous suite is still added as an empty argument, so the pairs stay aligned.
  std::vector<std::string> argv{updater,         "--installer", installer,
                                "--sha256",      m.installer.sha256,
                                "--size",        std::to_string(m.installer.size),
                                "--suite",       m.suite};
  if (previous_usable(m.previous)) {
    argv.insert(argv.end(), {"--prev-url", m.previous.url, "--prev-sha256", m.previous.sha256, "--prev-size",
                             std::to_string(m.previous.size), "--prev-suite", m.previous.suite});
  }
  return argv;
}

bool updating_json_write(const std::string& by, const UpdateManifest& m) {
  const std::string body = "{\"suite\":" + json_write_string(m.suite) + ",\"by\":" + json_write_string(by) +
                           ",\"when\":" + json_write_string(utc_time_text()) + "}";
  return file_replace_atomic(updating_json_path(), body);
}

namespace {

bool copy_file(const std::string& from, const std::string& to, int* error) {
  std::string bytes;
  if (!platform::file_read_all(from, bytes, 1ull << 30)) {
    *error = errno ? errno : EIO;
    return false;
  }
  const std::string temp = to + "." + std::to_string(::getpid()) + ".tmp";
  if (file_write_atomic_via(temp, to, bytes) != AtomicWrite::ok) {
    *error = errno ? errno : EIO;
    return false;
  }
  // The copy has to be executable to be started; 0700 gives that to its owner alone.
  if (::chmod(to.c_str(), 0700) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

}  // namespace

bool updater_prepare_and_start(const UpdatesState& state, const UpdateManifest& m, std::string* error) {
  // This early return must not go through answer(), which would clear the flag that belongs to the
  // other call.
  if (g_preparing.exchange(true)) {
    if (error) *error = "an update is already being prepared";
    return false;
  }
  // Every exit from here on goes through this, so g_preparing is released on success and on
  // failure alike.
  auto answer = [&](bool ok, const std::string& text) {
    g_preparing.store(false);
    if (!ok && error) *error = text;
    return ok;
  };
  if (!m.valid) return answer(false, "no valid update manifest");
  std::string why;
  if (!manifest_values_safe(m, &why)) return answer(false, why);
  platform::make_dirs(updates_host().data_folder);
  const std::string folder = updates_folder_path();
  const std::string run = platform::path_join(folder, "run");
  if (!folder_create_system_only(folder))
    return answer(false, "cannot create the updates folder (the product must run as the Linux service)");
  // run holds the copy of the updater that is actually started. Both folders must exist before the
  // download writes into the first one.
  if (!folder_create_system_only(run)) return answer(false, "cannot create the updates folder");
  const std::string installer = platform::path_join(folder, installer_file_name(m));
  std::string download_error;
  if (!https_download_verified(m.installer.url, installer, m.installer.size, m.installer.sha256, &download_error))
    return answer(false, download_error);
  const std::string copy = platform::path_join(run, "orvikupdate");
  int code = 0;
  if (!copy_file(state.context.updater_path, copy, &code)) {
    ::unlink(installer.c_str());
    return answer(false,
                  "cannot copy orvikupdate (error " + std::to_string(code) + ": " + platform::errno_text(code) + ")");
  }
  const std::vector<std::string> argv = updater_arguments(copy, installer, m);
  // Written before the start, so the record is already there when the updater runs. If the start
  // fails it is removed again, or the update would keep reading as running.
  if (!updating_json_write(state.context.product, m)) {
    ::unlink(installer.c_str());
    return answer(false, "cannot write " + updating_json_path());
  }
  const UpdatesHost& h = updates_host();
  int start_error = 0;
  bool started = h.start_detached ? h.start_detached(argv, run, &start_error) : false;
  // A host without a start function fails with ENOSYS, so the message still names a cause.
  if (!h.start_detached) start_error = ENOSYS;
  if (!started) {
    ::unlink(installer.c_str());
    ::unlink(updating_json_path().c_str());
    return answer(false, "cannot start orvikupdate (error " + std::to_string(start_error) + ": " +
                             platform::errno_text(start_error) + ")");
  }
  return answer(true, {});
}

// Runs the whole hand-over on the calling thread, download included, so callers use a background
// thread. It returns silently if another install has begun or the offer is gone.
void updates_install(const std::string& reason) {
  const UpdatesState st = updates_state_load();
  const std::string version = st.offer.info.version;
  {
    std::lock_guard<std::mutex> lock(g_updates_mu);
    if (g_installing) return;
    if (running_update_now().present) {
      g_status_text = "an update is already being installed";
      return;
    }
    if (!st.offer.info.available) return;
    // update_interrupted_finish backs off while this is set, so a record written before the
    // updater is running is not taken for an interrupted update.
    g_installing = true;
    g_status_text = "downloading " + version;
    g_download_total = st.manifest.installer.size;
    std::string why;
    // Unusable values are not reported here: updater_prepare_and_start makes the same test and its
    // reason ends up in the status text.
    g_setup_path = manifest_values_safe(st.manifest, &why)
                       ? platform::path_join(updates_folder_path(), installer_file_name(st.manifest))
                       : std::string();
    // A file left by an earlier attempt would show as progress already made.
    if (!g_setup_path.empty()) ::unlink(g_setup_path.c_str());
  }
  info("installing " + version + " (" + reason + ")");
  std::string error;
  const bool started = updater_prepare_and_start(st, st.manifest, &error);
  std::string text = started ? "installing " + version + " - the Renderer and the Media Server stop and start again"
                             : "update not started: " + error;
  {
    std::lock_guard<std::mutex> lock(g_updates_mu);
    g_download_total = 0;
    g_installing = false;
    g_status_text = text;
    // Kept only after a successful start; handover_ended compares it with the status text to see
    // whether that text still stands.
    g_handover_text = started ? text : std::string();
  }
  info(text);
  if (started) updates_watch_running_update();
}

// ------------------------------------------------------------ running update

namespace {

// The update has ended and its record is gone: the hand-over text, if it still
// stands, gives way to the outcome.
// The status text for an update's stored outcome.
std::string outcome_status_text(const UpdateEvent& result) {
  if (result.ok) return "installed " + (result.suite.empty() ? std::string("the update") : result.suite);
  return (result.suite.empty() ? std::string("the update") : "update " + result.suite) + " failed: " + result.message;
}

void handover_ended() {
  const UpdateEvent result = update_result_read();
  std::lock_guard<std::mutex> lock(g_updates_mu);
  // If something else, such as "checked", has been written since the hand-over, it stays and the
  // outcome does not replace it.
  const bool stands = !g_handover_text.empty() && g_status_text == g_handover_text;
  g_handover_text.clear();
  if (stands && result.present) g_status_text = outcome_status_text(result);
}

}  // namespace

void updates_watch_running_update() {
  const uint64_t poll_ms = updates_host().running_update_poll_ms;
  // A poll time of 0 turns watching off. The exchange lets one watcher run at a time, so this can
  // be called freely.
  if (poll_ms == 0 || g_watching.exchange(true)) return;
  try {
    std::thread([poll_ms] {
      lower_priority();
      for (;;) {
        for (;;) {
          const RunningUpdateRecord r = running_update_record_read(updating_json_path());
          // The record is gone, so the updater has finished by itself and left its result.
          if (!r.exists) {
            handover_ended();
            break;
          }
          // When finishing is refused, for example because an updater or a new install holds it
          // off, the loop polls again.
          if (running_update_interrupted(r, updater_running()) && update_interrupted_finish()) break;
          platform::sleep_ms(poll_ms);
        }
        {
          std::lock_guard<std::mutex> lock(g_threads_mu);
          // Changed under g_threads_mu so that updates_wait_watch_ended_for_tests cannot miss the
          // change between its test and its sleep.
          g_watching.store(false);
          g_threads_cv.notify_all();
        }
        // A hand-over that came while this watcher was ending found it still set.
        if (!running_update_record_read(updating_json_path()).exists || g_watching.exchange(true)) break;
      }
    }).detach();
  } catch (...) {
    g_watching.store(false);
    warn("cannot watch the running update");
  }
}

bool update_interrupted_finish() {
  const std::string path = updating_json_path();
  // A cheap first look without the updater's mutex; it is repeated below once the mutex is held.
  if (!running_update_interrupted(running_update_record_read(path), updater_running())) return false;
  // Held while this finishes, so that no updater starts meanwhile and the
  // other programs see an update running.
  platform::NamedMutex mutex;
  if (!mutex.open(kUpdaterMutex) || !mutex.try_lock()) return false;
  const RunningUpdateRecord r = running_update_record_read(path);
  // Read again, since an updater may have finished or started before the mutex was taken. Holding
  // its mutex now, this code passes false: no updater is running.
  if (!running_update_interrupted(r, false)) return false;
  {
    std::lock_guard<std::mutex> lock(g_updates_mu);
    if (g_installing) return false;  // a new install is being prepared: it is finished first
    g_installing = true;
  }
  const UpdatesHost h = updates_host();
  const std::string folder = updates_folder_path();
  const std::string update = r.suite.empty() ? "the update" : "update " + r.suite;
  std::string status;
  platform::DirItem stored;
  // The updater wrote its result and was ended before it removed the record:
  // everything but the removal was done.
  if (platform::path_stat(platform::path_join(folder, "update-result.json"), stored) && stored.mtime >= r.mtime) {
    status = outcome_status_text(update_result_read());
  } else {
    std::string message = "orvikupdate ended before the update finished";
    if (!r.services.empty()) {
      platform::ServiceManager& mgr = platform::service_manager();
      uint32_t error = 0;
      const bool connected = mgr.connect(false, &error);
      std::string failed;
      for (const auto& name : r.services)
        if (!connected || !suite_service_start(mgr, name, h.service_start_limit_ms, h.service_poll_ms))
          failed += (failed.empty() ? "" : ", ") + name;
      message += failed.empty() ? "; the services were started again" : "; could not start again: " + failed;
    }
    status = update + " interrupted: " + message;
    warn(status);
    // The record goes all the same: the outcome stands in the log and the status.
    if (!update_result_write(folder, false, false, r.suite, message))
      warn("cannot write " + platform::path_join(folder, "update-result.json"));
  }
  update_downloads_remove(folder);
  // Removed only after the result was dealt with: the record is what marks the update as
  // unfinished, so if this process ends earlier, the next look finds it and finishes the job.
  platform::file_remove(path);
  {
    std::lock_guard<std::mutex> lock(g_updates_mu);
    g_installing = false;
    g_status_text = status;
    g_handover_text.clear();
  }
  // Released last, so no updater starts before the record is gone and the status is set.
  mutex.unlock();
  return true;
}

// Waits for the threads from start_thread only; the background check and the watcher are not
// counted.
void updates_wait_idle_for_tests() {
  std::unique_lock<std::mutex> lock(g_threads_mu);
  g_threads_cv.wait(lock, [] { return g_threads == 0; });
}

// Returns false if the watcher is still running after limit_ms.
bool updates_wait_watch_ended_for_tests(uint64_t limit_ms) {
  std::unique_lock<std::mutex> lock(g_threads_mu);
  return g_threads_cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [] { return !g_watching.load(); });
}

}  // namespace updates
