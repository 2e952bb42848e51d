#pragma once
// The setup page's handlers and documents, shared by the route table and the tests.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "renderer/foundation/config.h"

constexpr const char* kSetupVersion = "0.8.1.2";
constexpr const char* kSetupProduct = "Orvik Sorvane Network Renderer";

// ---- route table ---------------------------------------------------------------

// Every route of the page and its API on the server; `running` must outlive it.
void setup_routes_register_all(httplib::Server& server, const Config& running, const std::string& page_host);

// ---- settings document ------------------------------------------------------------

struct RamFigures {
  uint64_t totalMb = 0;
  uint64_t freeMb = 0;
  uint64_t installedMb = 0;
};
RamFigures ram_figures_now();
// The budget both buffer settings share (the stream buffer counts twice).
uint64_t buffers_budget_mb(const RamFigures& ram);

std::string setup_settings_json(const Config& saved, const Config& running);
std::string setup_ram_json();
std::string setup_cpu_json();
std::string setup_eq_bands_json(const EqChannel& channel);
std::string setup_eq_channel_json(const EqChannel& channel);
std::string setup_eq_json(bool enabled, bool separate, const EqChannel& left, const EqChannel& right, double preamp);
std::string setup_profiles_json(const Config& cfg);

// ---- validation ------------------------------------------------------------------

using SettingsErrors = std::map<std::string, std::string>;

void setup_validate_settings(const httplib::Request& req, Config& cfg, SettingsErrors& errors);
bool ups_bits_valid(int value);
bool ups_pace_valid(int value);
// Empty, or the message for a channel whose bands together rise above +6.05 dB.
std::string eq_gain_check(const EqChannel& channel);

// ---- EQ response (the same formulas as the page's graph) --------------------------

// Gain in dB of the channel's enabled bands and subsonic filter at f (fs 48 kHz).
double eq_response_db(const EqChannel& channel, double f);
struct EqPeak {
  double db = 0.0;
  double freq = 0.0;
};
// The largest response over 2001 log-spaced frequencies from 1 Hz to 22 kHz and
// every enabled band's own frequency; the preamp is not part of it.
EqPeak eq_peak_gain(const EqChannel& channel);

// ---- device scan -------------------------------------------------------------------

struct DeviceScanEntry {
  int index = 0;
  std::string name;
  std::string backend;
  std::string bits;
  std::string rates;
  std::string mode;
  std::string dop;
  bool hasDop = false;
  int dsd = -1;
  bool hasDsd = false;
  std::string vol;
  bool hasVol = false;
};

// Runs the listing child; all it printed goes to `output`. True when `error` stayed empty.
bool device_listing_run(bool full, std::string& output, std::string& error);
std::vector<DeviceScanEntry> device_listing_parse(const std::string& text);
void device_scan(const Config& running, bool full, bool fresh);
void probe_result_read(const Config& running, std::vector<DeviceScanEntry>& entries);
std::string setup_devices_json();
uint32_t devices_generation();
// Tests: replaces the listing child (empty function: the real child again).
using DeviceListingRunner = bool (*)(bool full, std::string& output, std::string& error);
void device_listing_set_runner(DeviceListingRunner runner);
// Tests: back to the state before the first scan.
void device_scan_reset_for_tests();

// ---- status and events ---------------------------------------------------------------

std::string setup_status_json(const Config& running);
void setup_events(const Config& running, const httplib::Request& req, httplib::Response& res);
std::string track_source_text(const std::string& uri);
std::string this_computer_name();
std::string ascii_lower(const std::string& text);
size_t setup_event_clients();

// ---- saving, restarts, probe -------------------------------------------------------------

void setup_save_settings(const Config& running, const std::string& page_host, const httplib::Request& req,
                         httplib::Response& res);
void setup_eq_enabled(const Config& running, const httplib::Request& req, httplib::Response& res);
void setup_upsample_enabled(const Config& running, const httplib::Request& req, httplib::Response& res);
void setup_engine_restart(const Config& running, const std::string& page_host, const httplib::Request& req,
                          httplib::Response& res);
void setup_regenerate_udn(const Config& running, const std::string& page_host, const httplib::Request& req,
                          httplib::Response& res);
void setup_probe_dac(const Config& running, const std::string& page_host, const httplib::Request& req,
                     httplib::Response& res);
void dsd_setting_write(const Config& running, bool live);
// Serialises every read-change-write of the settings file by the page.
std::mutex& settings_write_mutex();

// The program restart: by default a new instance of this program (console) or
// the service restart helper. Tests replace it; the replacement's result is what
// the restart reports.
using SelfRestart = bool (*)();
void restart_self_set(SelfRestart restart);
void restart_self_async();

// ---- EQ filter files ---------------------------------------------------------------------

constexpr size_t kEqFileMax = 262144;
// The folders the chooser may show: the EQ folder beside the settings file and
// the user's home folder, each resolved.
std::vector<std::string> eq_allowed_roots(const Config& running);
// The page's path as a checked absolute path below one of the roots, with
// every link resolved; false when refused.
bool setup_local_path(const std::string& in, const std::vector<std::string>& roots, std::string& out);
std::string eq_drives_json(const std::vector<std::string>& roots);
bool eq_folder_json(const std::string& path, const std::vector<std::string>& roots, std::string& doc);
bool eq_file_read(const std::string& path, const std::vector<std::string>& roots, std::string& bytes,
                  std::string& error);
bool eq_file_export(const std::string& folder, const std::string& chan, const std::string& text,
                    const std::vector<std::string>& roots, std::string& name, std::string& error);
// Natural order: digit runs as numbers, letters without regard to case.
bool natural_less(const std::string& a, const std::string& b);

// ---- log view -------------------------------------------------------------------------

std::string read_file_tail(const std::string& path, size_t limit);
void setup_log_view(const Config& running, const httplib::Request& req, httplib::Response& res);
void setup_log_clear(const Config& running, const httplib::Request& req, httplib::Response& res);

// ---- page ------------------------------------------------------------------------------

// The page document, built into the program.
const std::string& setup_page_html();
