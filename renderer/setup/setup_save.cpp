/*
 * Carries out what the setup page asks for: saving settings, switching EQ and upsampling, a new
 * UDN, a DAC probe and restarts, along with the rescans after device changes. A change to the
 * settings loads them from disk, edits them and writes them back under settings_write_mutex, so
 * that concurrent changes do not overwrite each other. A save then takes the mildest step that
 * suffices: live apply, engine restart or program restart. A program restart is claimed through
 * restart_pending, which turns away later changes from the page. dsd_setting_write locks the mutex
 * itself, so it must be called without it.
 */
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/log.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "renderer/engine/engine_host.h"
#include "renderer/foundation/renderer_service.h"
#include "renderer/foundation/settings_file.h"
#include "renderer/output/dac_watch.h"
#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_http.h"
#include "renderer/setup/setup_page.h"
#include "renderer/upnp/upnp_device.h"

void status_changed();

namespace {

const char* const kForbidden = "{\"ok\":false,\"message\":\"forbidden\"}";

// When set, this function runs in place of real_restart_self; null selects the real restart.
std::atomic<SelfRestart> self_restart_override{nullptr};

// Set once a program restart is under way: the new instance has read the
// settings file already and this process ends soon, so a change made now would
// be lost, and a second restart would start a second instance.
std::atomic<bool> restart_pending{false};

// exchange returns the old value, so of several simultaneous callers just one gets true. That
// caller must start the restart or call restart_release; after a successful start the flag stays
// set until the process ends.
bool restart_claim() { return !restart_pending.exchange(true); }
void restart_release() { restart_pending.store(false); }

// The url is left out by the EQ and upsampler switches, and the answer then has no restartUrl. The
// closing brace is added last, so the optional field still lands inside the object.
void send_already_restarting(httplib::Response& res, const std::string& url = std::string()) {
  std::string body =
      "{\"ok\":false,\"restarting\":true,\"message\":\"The renderer is already restarting: nothing was changed. Try "
      "again once it is back.\"";
  if (!url.empty()) body += ",\"restartUrl\":" + setup_json_quote(url);
  send_json(res, body + "}", 409);
}

// Reads the settings file; a file without an identity takes the running one.
Config load_saved(const Config& running) {
  Config c = config_load_file(running.settingsPath);
  // What is saved from this copy then keeps the identity already in use.
  if (c.udn.empty()) c.udn = running.udn;
  return c;
}

// The start report's reason; a child that ended before it reported gives none.
std::string engine_error_text(bool ok) {
  if (ok) return "";
  const std::string text = engine_host_start_report().failureText;
  return text.empty() ? kEngineStartFailedText : text;
}

std::string restart_url(const std::string& host, int port) {
  return "http://" + host + ":" + std::to_string(port) + "/renderer/setup";
}

std::string not_written(const std::string& path) {
  return "{\"ok\":false,\"message\":" + setup_json_quote("Could not write " + path) + "}";
}

// The texts begin with a space because they are appended to a finished sentence: "EQ on." with
// result 1 becomes "EQ on. This track can't be decoded again: ...". Other results add nothing.
std::string live_note(int result) {
  if (result == 1) return " This track can't be decoded again: the change applies from the next track.";
  if (result == -2) return " The audio engine is not running: applies when it starts.";
  return "";
}

std::string restart_failed_body() {
  return "{\"ok\":false,\"message\":\"Saved, but the renderer could not start a new instance: it still runs with the "
         "old settings. See the log.\"}";
}

// The console's standard error as this process got it, before it was pointed
// at the log file: the new instance writes there too.
std::atomic<int> console_error{-1};

// Console: the new instance is started now (it waits for this process to end),
// so a failed start is known before the page is answered. It carries on in this
// console: the terminal's Ctrl+C, and the run command that waits on the console's
// programs, reach it as they reached this one.
bool real_restart_self() {
  // As a service, true means only that the restart is scheduled. The 400 ms leave time for the
  // answer to reach the browser before the process goes away.
  if (running_as_service()) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      service_restart_for_settings();
    }).detach();
    return true;
  }
  int err = 0;
  // The new instance gets this process's id, so it knows whose end to wait for.
  const std::vector<std::string> argv = {platform::executable_path(), "--wait-pid",
                                         std::to_string(platform::process_current_id())};
  if (!platform::process_spawn_successor(argv, console_error.load(), nullptr, &err)) {
    if (log_enabled())
      log_write(LOG_ERROR, "setup",
                "restart failed: could not start a new instance (error " + std::to_string(err) +
                    ") -- still running with the old settings");
    return false;
  }
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (log_enabled()) log_write(LOG_INFO, "setup", "restarting with the new settings");
    // The farewell goes out while the process is still whole, then the engine is stopped. _Exit
    // runs no static destructors, which could otherwise destroy objects that other threads still
    // use; it need not flush stdio either, hence the fflush before it.
    ssdp_byebye();
    engine_host_stop();
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();
  return true;
}

bool restart_self_now() {
  SelfRestart r = self_restart_override.load();
  return r ? r() : real_restart_self();
}

}  // namespace

// Created on first use, so it is ready whatever the order of static initialisation. It is not
// recursive: a thread that holds it must not call anything that locks it again, such as
// dsd_setting_write.
std::mutex& settings_write_mutex() {
  static std::mutex m;
  return m;
}

// The first kept descriptor wins and later calls do nothing. If duplicating fails, console_error
// stays -1.
void restart_keep_console() {
  if (console_error.load() >= 0) return;
  int fd = platform::fd_duplicate(2);
  int none = -1;
  // When another thread stored its duplicate in between, the exchange fails and this one is
  // closed, so no descriptor leaks.
  if (fd >= 0 && !console_error.compare_exchange_strong(none, fd)) platform::fd_close(&fd);
}

// Also drops a claim left by an earlier restart, which would otherwise keep turning requests away.
void restart_self_set(SelfRestart restart) {
  self_restart_override.store(restart);
  restart_release();
}

// Does nothing while a restart is already under way. If the start fails the claim is given back,
// so a later call can try again.
void restart_self_async() {
  if (!restart_claim()) return;
  if (!restart_self_now()) restart_release();
}

// Validates the form into a copy of the saved settings, settles the DSD value for the chosen DAC,
// writes the file and then picks the way to apply it. Nothing is written when a field is invalid.
void setup_save_settings(const Config& running, const std::string& page_host, const httplib::Request& req,
                         httplib::Response& res) {
  if (!is_setup_request(req)) return send_json(res, kForbidden, 403);
  std::unique_lock<std::mutex> lock(settings_write_mutex());
  // Spares the work when a restart is already under way. The claim further down still decides,
  // since restart_self_async can claim without this lock.
  if (restart_pending.load()) return send_already_restarting(res, restart_url(page_host, running.httpPort));
  Config after = load_saved(running);
  // Copied after load_saved has filled in a missing UDN, so that addition does not itself count as
  // a change.
  const Config before = after;
  SettingsErrors errors;
  setup_validate_settings(req, after, errors);
  if (!errors.empty()) {
    std::string body = "{\"ok\":false,\"message\":\"Some settings are not valid.\",\"errors\":{";
    bool first = true;
    for (const auto& [k, v] : errors) {
      if (!first) body += ",";
      first = false;
      body += setup_json_quote(k) + ":" + setup_json_quote(v);
    }
    return send_json(res, body + "}}", 400);
  }
  const std::string new_key = dac_section_key(after.outputDevice);
  // With another DAC chosen, the DSD value of the previous one must not carry over: the new one's
  // stored value is used, or off when it has no section yet.
  if (new_key != dac_section_key(before.outputDevice)) {
    auto it = after.dacs.find(new_key);
    after.dsd = it != after.dacs.end() && it->second.dsd;
  }
  const int declared = scan_device_index(new_key);
  // What the device declares beats the stored value; -1 leaves it alone. With a stored value of
  // off, a declared 1 gives on, while -1 keeps off. This must be settled before
  // dac_settings_store_current takes the configuration.
  if (declared >= 0) after.dsd = declared == 1;
  dac_settings_store_current(after);
  // Claimed under the settings lock, before the file changes: a second save
  // cannot slip in between and start a second instance.
  const bool program_restart = !config_restart_equal(before, after);
  if (program_restart && !restart_claim())
    return send_already_restarting(res, restart_url(page_host, running.httpPort));
  if (!config_save(after, running.settingsPath)) {
    // Without this, a failed write would leave the claim set and each later save would be refused.
    if (program_restart) restart_release();
    return send_json(res, not_written(running.settingsPath), 500);
  }
  // Released before the engine calls, which can take a while, so that other settings requests need
  // not wait for them.
  lock.unlock();
  if (log_enabled())
    log_write(LOG_INFO, "setup", "settings saved to " + running.settingsPath + " from " + request_address(req));
  // Points to where the page will be after the change: the new port, and the new bind address if
  // there is one, otherwise the host the page was opened with. A port changed from 8200 to 8300
  // gives an address with 8300.
  const std::string url = setup_json_quote(restart_url(after.bindIp.empty() ? page_host : after.bindIp, after.httpPort));

  // Neither the program nor the engine needs a restart, so the running engine takes the change
  // over.
  if (config_restart_equal(before, after) && config_engine_equal(before, after)) {
    const int result = engine_apply_settings_live();
    dac_state_refresh();
    if (log_enabled()) log_write(LOG_INFO, "setup", "applied without a restart (" + std::to_string(result) + ")");
    const char* message =
        result == 1    ? "Saved and applied - this track can't be decoded again, so the change is heard from the next track."
        : result == -2 ? "Saved - the audio engine is not running: applies when it starts."
                       : "Saved and applied - no restart needed.";
    return send_json(res,
                     std::string("{\"ok\":true,\"live\":true,\"engineOk\":true,\"message\":") +
                         setup_json_quote(message) + ",\"restartUrl\":" + url + "}",
                     200);
  }
  // Only engine settings differ, so the engine restarts and this process goes on serving the page.
  // "ok" stays true even if the engine fails to start, because the settings are saved; engineOk
  // and engineError tell the rest.
  if (config_restart_equal(before, after)) {
    const bool ok = engine_host_restart(false);
    dac_state_refresh();
    const std::string error = engine_error_text(ok);
    return send_json(res,
                     "{\"ok\":true,\"engineOnly\":true,\"engineOk\":" + json_bool(ok) +
                         ",\"engineError\":" + setup_json_quote(error) + ",\"restartUrl\":" + url + "}",
                     200);
  }
  // The restart begins before the answer is sent, so a failure can still be reported. The new
  // settings stay in the file in that case, and the claim is released to allow another try.
  if (!restart_self_now()) {
    restart_release();
    return send_json(res, restart_failed_body(), 500);
  }
  send_json(res, "{\"ok\":true,\"restartUrl\":" + url + "}", 200);
}

void setup_eq_enabled(const Config& running, const httplib::Request& req, httplib::Response& res) {
  if (!is_setup_request(req)) return send_json(res, kForbidden, 403);
  // Only "1" means on; other text counts as off.
  const bool on = form_value(req, "on") == "1";
  // Held to the end, so the engine's switch and the saved one change together and two clicks
  // cannot interleave.
  std::lock_guard<std::mutex> lock(settings_write_mutex());
  if (restart_pending.load()) return send_already_restarting(res);
  // The engine is asked before the file is touched, because it can refuse: -1 ends the request
  // with the settings unchanged.
  const int result = engine_set_eq(on);
  if (result == -1)
    return send_json(res,
                     "{\"ok\":false,\"message\":\"No EQ bands are saved that change anything: add bands and Save "
                     "first.\"}",
                     400);
  Config c = load_saved(running);
  c.eqEnabled = on;
  dac_settings_store_current(c);
  if (!config_save(c, running.settingsPath)) {
    engine_set_eq(!on);
    return send_json(res, not_written(running.settingsPath), 500);
  }
  if (log_enabled())
    log_write(LOG_INFO, "setup",
              std::string("EQ switched ") + (on ? "on" : "off") + " from the setup page by " + request_address(req));
  send_json(res,
            "{\"ok\":true,\"message\":" + setup_json_quote(std::string("EQ ") + (on ? "on" : "off") + "." +
                                                           live_note(result)) +
                "}",
            200);
}

// Works the other way round from the EQ switch: the file is written first, since
// engine_apply_settings_live is passed no value, and a failed write returns before the engine is
// touched.
void setup_upsample_enabled(const Config& running, const httplib::Request& req, httplib::Response& res) {
  if (!is_setup_request(req)) return send_json(res, kForbidden, 403);
  const bool on = form_value(req, "on") == "1";
  std::unique_lock<std::mutex> lock(settings_write_mutex());
  if (restart_pending.load()) return send_already_restarting(res);
  Config c = load_saved(running);
  c.upsample = on;
  dac_settings_store_current(c);
  if (!config_save(c, running.settingsPath)) return send_json(res, not_written(running.settingsPath), 500);
  lock.unlock();
  const int result = engine_apply_settings_live();
  if (log_enabled())
    log_write(LOG_INFO, "setup",
              std::string("Orvik Upsampler switched ") + (on ? "on" : "off") + " from the setup page by " +
                  request_address(req));
  send_json(res,
            "{\"ok\":true,\"message\":" +
                setup_json_quote(std::string("Orvik Upsampler ") + (on ? "on" : "off") + "." + live_note(result)) + "}",
            200);
}

// Writes no settings, so it takes neither the lock nor the claim. The restart runs before the
// answer, which can therefore report whether the engine came up.
void setup_engine_restart(const Config& running, const std::string& page_host, const httplib::Request& req,
                          httplib::Response& res) {
  if (!is_setup_request(req)) return send_json(res, kForbidden, 403);
  if (restart_pending.load()) return send_already_restarting(res, restart_url(page_host, running.httpPort));
  if (log_enabled()) log_write(LOG_INFO, "setup", "audio engine restart requested from " + request_address(req));
  const bool ok = engine_host_restart(false);
  const std::string error = engine_error_text(ok);
  send_json(res,
            "{\"ok\":true,\"engineOnly\":true,\"engineOk\":" + json_bool(ok) + ",\"engineError\":" +
                setup_json_quote(error) + ",\"restartUrl\":" +
                setup_json_quote(restart_url(page_host, running.httpPort)) + "}",
            200);
}

void setup_regenerate_udn(const Config& running, const std::string& page_host, const httplib::Request& req,
                          httplib::Response& res) {
  if (!is_setup_request(req)) return send_json(res, kForbidden, 403);
  std::unique_lock<std::mutex> lock(settings_write_mutex());
  // A new identity always needs a program restart, so the claim is made at once, under the lock
  // and before the file changes. Both failure paths below release it.
  if (!restart_claim()) return send_already_restarting(res, restart_url(page_host, running.httpPort));
  Config c = config_load_file(running.settingsPath);
  // Needed for the log line only; a file without a UDN was running under the one in memory.
  const std::string old_udn = c.udn.empty() ? running.udn : c.udn;
  c.udn = make_udn();
  if (!config_save(c, running.settingsPath)) {
    restart_release();
    return send_json(res, not_written(running.settingsPath), 500);
  }
  lock.unlock();
  if (log_enabled())
    log_write(LOG_WARN, "setup", "UDN regenerated from " + request_address(req) + ": " + old_udn + " -> " + c.udn);
  if (!restart_self_now()) {
    restart_release();
    return send_json(res, restart_failed_body(), 500);
  }
  send_json(res,
            "{\"ok\":true,\"udn\":" + setup_json_quote(c.udn) + ",\"restartUrl\":" +
                setup_json_quote(restart_url(c.bindIp.empty() ? page_host : c.bindIp, c.httpPort)) + "}",
            200);
}

// Brings the stored DSD values in line with the last scan, so device_scan must come first. With
// live set, a change to the DAC in use may restart the engine; callers inside an engine restart or
// at start-up pass false.
void dsd_setting_write(const Config& running, bool live) {
  std::unique_lock<std::mutex> lock(settings_write_mutex());
  Config c = config_load_file(running.settingsPath);
  const std::string current = dac_section_key(c.outputDevice);
  bool changed = false;
  bool in_use_changed = false;
  for (auto& [key, dac] : c.dacs) {
    // Stands before the skip below, so this mark causes a rewrite even for a DAC that the scan
    // does not know.
    if (dac.legacyDopSeen) changed = true;
    const int declared = scan_device_index(key);
    // Unknown to the scan, for instance unplugged: the stored value is kept.
    if (declared < 0) continue;
    const bool wanted = declared == 1;
    if (dac.dsd == wanted) continue;
    dac.dsd = wanted;
    changed = true;
    // The DAC in use has its value in two places, its own section and c.dsd, and both must change
    // together.
    if (key == current) {
      in_use_changed = true;
      c.dsd = wanted;
    }
    if (log_enabled())
      log_write(LOG_INFO, "setup",
                "\"" + key + "\" " +
                    (wanted ? "declares DSD - DSD will be sent as DoP"
                            : "does not declare DSD - DSD will be converted to PCM"));
  }
  // With nothing to change the file is not rewritten.
  if (!changed) return;
  if (c.udn.empty()) c.udn = running.udn;
  if (!config_save(c, running.settingsPath)) {
    if (log_enabled()) log_write(LOG_WARN, "setup", "the DSD setting could not be written to " + running.settingsPath);
    return;
  }
  lock.unlock();
  if (!in_use_changed || !live) return;
  EngineStatus status;
  engine_status(&status);
  // A restart would cut off playback, so it happens only while stopped; otherwise the new value
  // waits for the next engine start.
  if (status.state == ENGINE_STATE_STOPPED) {
    engine_host_restart(false);
  } else if (log_enabled()) {
    log_write(LOG_INFO, "setup",
              "the DSD setting is used from the next start of the audio engine (something is playing now)");
  }
}

void setup_probe_dac(const Config& running, const std::string& page_host, const httplib::Request& req,
                     httplib::Response& res) {
  if (!is_setup_request(req)) return send_json(res, kForbidden, 403);
  if (restart_pending.load()) return send_already_restarting(res, restart_url(page_host, running.httpPort));
  EngineStatus status;
  engine_status(&status);
  // The probe goes through an engine restart, which would interrupt the music.
  if (status.state != ENGINE_STATE_STOPPED)
    return send_json(
        res, "{\"ok\":false,\"message\":\"Stop playback first: the DAC can only be probed while nothing plays.\"}",
        409);
  const std::string key = dac_section_key(load_saved(running).outputDevice);
  if (log_enabled())
    log_write(LOG_INFO, "setup", "probe of \"" + key + "\" requested from " + request_address(req));
  const Config* cfg = &running;
  // The scan runs as part of the engine restart. The settings lock is not held here, because
  // dsd_setting_write takes it inside the callback.
  const bool ok = engine_host_restart(true, [cfg] {
    device_scan(*cfg, true, true);
    dsd_setting_write(*cfg, false);
  });
  std::unique_lock<std::mutex> lock(settings_write_mutex());
  // Loaded afresh after the probe: dsd_setting_write may just have changed the file, and saving an
  // earlier copy would undo that.
  Config c = load_saved(running);
  dac_settings_store_current(c);
  if (!config_save(c, running.settingsPath))
    return send_json(res,
                     "{\"ok\":false,\"message\":" +
                         setup_json_quote("Probed, but could not write " + running.settingsPath) + "}",
                     500);
  lock.unlock();
  if (log_enabled()) log_write(LOG_INFO, "setup", "probe of \"" + key + "\" done; settings saved");
  const std::string error = engine_error_text(ok);
  send_json(res,
            "{\"ok\":true,\"engineOk\":" + json_bool(ok) + ",\"engineError\":" + setup_json_quote(error) +
                ",\"restartUrl\":" + setup_json_quote(restart_url(page_host, running.httpPort)) + "}",
            200);
}

void devices_reset_at_start(const Config& settings) {
  // The old results go before the scan, so it cannot build on them. A file that does not exist
  // makes remove fail, which does not matter here.
  std::remove(path_beside(settings.settingsPath, "OrvikRenderer.probe").c_str());
  std::remove(path_beside(settings.settingsPath, "OrvikRenderer.devices").c_str());
  device_scan(settings, true, true);
  dsd_setting_write(settings, false);
}

// While something plays, the scan runs beside the engine, with its last argument false. Otherwise
// it runs inside an engine restart, as for a requested probe.
void devices_changed(const Config& running) {
  EngineStatus status;
  engine_status(&status);
  if (status.state != ENGINE_STATE_STOPPED) {
    device_scan(running, true, false);
    // The state is read again in there: if playback has ended during the scan, the engine can be
    // restarted at once.
    dsd_setting_write(running, true);
  } else {
    const Config* cfg = &running;
    engine_host_restart(true, [cfg] {
      device_scan(*cfg, true, true);
      dsd_setting_write(*cfg, false);
    });
  }
  // Comes last in both cases, when the new scan is already in place.
  status_changed();
}

// Both scan flags are off, which gives the plain listing. No DSD value is written, since nothing
// arrived that could declare a new one.
void devices_rescan_notify(const Config& running) {
  device_scan(running, false, false);
  status_changed();
}
