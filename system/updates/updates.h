#pragma once
// The System service's update machinery: the online check with its background
// thread, the update state and modes behind the System tab's update card, the
// hand-over of an install to the updater, and the watch of the running update
// until it ends (finishing it when its updater ended first).
//
// This library sits below the System service; what it needs of the service
// (installed versions, the log, whether it runs as a service, the other
// programs' INI values) comes through UpdatesHost, set once at start.
//
// Lock order: the check lock (a whole check), then the result lock or the
// updates lock; never the reverse.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "system/updates/manifest.h"

namespace updates {

struct UpdatesSettings {
  // The maker's website (websiteUrl). Empty until a deployment sets it: no
  // check is made, so nothing about this computer is sent anywhere.
  std::string website_base;
  std::string user_agent = "OrvikUpdateClient/1.0";
  std::string public_key_hex;  // 128 hex digits; empty: the built-in default
  std::string ca_file;
};
// The built-in manifest public key (X then Y, hex): all zeros, which verifies
// nothing until the deployment sets updatePublicKey.
extern const char* const kDefaultUpdatePublicKey;
// "[Updates]" of "<data>/Orvik System/OrvikSystem.ini"; a missing file or key
// keeps the default. An updatePublicKey that is not 128 hex digits is
// reported in *warning and the default kept.
UpdatesSettings updates_settings_load(const std::string& data_folder, std::string* warning = nullptr);
// "<data>/Orvik System/OrvikSystem.ini".
std::string settings_path(const std::string& data_folder);

struct UpdatesHost {
  std::string data_folder;   // "<ProgramData>/Orvik Audio"
  std::string updater_path;  // the updater beside the System service
  UpdatesSettings settings;
  std::function<std::string(const std::string& name)> installed_version;
  std::function<bool()> running_as_service;
  std::function<bool()> log_info_enabled;
  std::function<void(const std::string& text)> log_info;  // topic "updates"
  std::function<void(const std::string& text)> log_warn;  // topic "updates"
  std::function<void(int limit_s)> network_wait;
  // The value of "updateMode" in the renderer's and the media server's INI.
  std::function<std::string()> renderer_update_mode;
  std::function<std::string()> server_update_mode;
  // Starts the updater outside the service's control group, in the working
  // folder given; false with an error number.
  std::function<bool(const std::vector<std::string>& argv, const std::string& working_folder, int* error)>
      start_detached;
  // Whether the renderer plays, and the wait until it has stayed stopped for
  // ms (false when limit_ms passed first). Default: the renderer's events.
  std::function<bool()> renderer_is_playing;
  std::function<bool(uint64_t ms, uint64_t limit_ms)> renderer_wait_stopped;
  // Called after each check (the service hands freed memory back there).
  std::function<void()> after_check;
  // Background check schedule in seconds (tests shorten it).
  std::vector<uint64_t> retry_delays_s = {0, 60, 120, 300, 600, 1800};
  uint64_t recheck_s = 86400;
  uint64_t stopped_for_ms = 600000;
  uint64_t stopped_wait_limit_ms = 12ull * 3600 * 1000;
  // How often a running update is looked at until it ends (0: not watched),
  // and how long each service it stopped may take to run again when the
  // System service finishes an interrupted update.
  uint64_t running_update_poll_ms = 2000;
  uint64_t service_start_limit_ms = 60000;
  uint64_t service_poll_ms = 200;
};

// Sets the host (before any other call; the web settings follow its settings).
void updates_host_set(UpdatesHost host);
// A copy: the host may be set again while threads of this library run.
UpdatesHost updates_host();

// ---- online check
CheckContext check_context_fill();
std::string check_run_once(const std::string& reason);
UpdateManifest check_manifest_get();
// The last check as the update card shows it: {"state":..., "error":...}
// with the state "unset" (no website is set, so no check is made), "none"
// (no check has ended yet), "ok" (the website answered, with no manifest or
// one that can be used) or "failed" (the error says why).
std::string check_state_json();
void check_set_done_hook(std::function<void()> hook);
// False when the thread could not be started.
bool check_thread_start();

// ---- update state and requests
struct UpdatesState {
  CheckContext context;
  UpdateManifest manifest;
  OfferedUpdate offer;
};

std::string updates_mode_read();
bool updates_set_mode(const std::string& mode, std::string* message);
UpdatesState updates_state_load();
bool updates_check_request(std::string* message);
bool updates_install_request(bool force, std::string* message);
void updates_later();
void updates_auto_trigger();
std::string updates_status_json();
bool renderer_is_playing();
bool renderer_wait_stopped(uint64_t ms, uint64_t limit_ms);
void update_result_correct();

// ---- install hand-over
std::string updates_folder_path();
std::string updating_json_path();
void updates_install(const std::string& reason);
bool updater_prepare_and_start(const UpdatesState& state, const UpdateManifest& manifest, std::string* error);
bool updating_json_write(const std::string& by, const UpdateManifest& manifest);

// ---- a running update, until it ends
// Watches "updating.json" on a thread of its own until the update ends (at
// most one watcher; started at start-up and after each hand-over). When the
// updater ended without finishing, the System service finishes for it:
// update_interrupted_finish.
void updates_watch_running_update();
// When "updating.json" tells of an update whose updater has ended without
// finishing: records it as failed in "update-result.json" (unless the updater
// wrote its result and only the record's removal was left), starts again the
// services the record names, deletes the downloaded installers and the record,
// and sets the status text. Holds the updater's mutex meanwhile. True when it
// finished one.
bool update_interrupted_finish();
// The updater's argument vector for an install (the program path first).
std::vector<std::string> updater_arguments(const std::string& updater, const std::string& installer,
                                           const UpdateManifest& manifest);
// The installer's file name: "setup-" + suite + ".exe" (the entry's suite,
// else the manifest's).
std::string installer_file_name(const UpdateManifest& manifest);
// Manifest values that reach a file name or the updater's arguments:
// suite texts of digits and dots, a 64-digit lower-case hex hash, a size.
bool manifest_values_safe(const UpdateManifest& manifest, std::string* why);

// Waits for the background threads of this library that tests started
// (check requests, installs) to finish; for tests only.
void updates_wait_idle_for_tests();
// Waits up to limit_ms for the watcher of the running update to end; for
// tests only.
bool updates_wait_watch_ended_for_tests(uint64_t limit_ms);
// Lets a test start the background check afresh after an ok check.
void check_stop_reset_for_tests();

}  // namespace updates
