#pragma once
// OS tuning: PCIe link power management and the CPU speed of the active power
// plan, the files that remember the choices ("os-tuning.conf") and the
// services that OS tuning disabled ("os-tuning-services.txt"), the status
// answer of GET /api/tuning and the re-apply at start.
//
// Nothing is kept in memory between requests: each one reads the choices,
// changes the plan and saves. tuning_lock() serialises every operation that
// reads and writes the files or the system; the status answer reads without it.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/power_plan.h"

namespace systemsvc {

// The contents of "os-tuning.conf".
struct TuningChoices {
  bool aspm_off = false;
  std::string services = "none";  // "none", "regular" or "dedicated"
  std::string aspm_was;           // scheme + "," + on mains + "," + on battery
  int cpu = 100;                  // 50..99 fixed, 100 the plan's own setting
  std::string cpu_was;            // scheme + ",minAC,minDC,maxAC,maxDC,boostAC,boostDC"
};

// One service that OS tuning disabled, as it was before.
struct TuningServiceRow {
  std::string name;        // key name (for a per-user instance, with its suffix)
  int start_type = 3;      // 2 Automatic, 3 Manual, 4 Disabled
  bool delayed = false;    // delayed automatic start
  bool was_running = false;
  std::string list_name;   // the level table's name that made OS tuning disable it
};

constexpr size_t kTuningConfReadMax = 4096;
constexpr size_t kTuningServicesReadMax = 1048576;

std::mutex& tuning_lock();

// "<data folder>/os-tuning.conf".
std::string tuning_conf_path();
// The services file lives in an owner-only folder: its rows decide which
// services the System service enables again.
std::string tuning_private_folder();
std::string tuning_services_path();

TuningChoices tuning_conf_parse(const std::string& text);
std::string tuning_conf_format(const TuningChoices& choices);
TuningChoices tuning_conf_read();
bool tuning_conf_write(const TuningChoices& choices);

// Rows are taken only for names of the services tables (the list name, or a
// per-user instance of it) with start types 2 to 4.
std::vector<TuningServiceRow> tuning_services_parse(const std::string& text);
std::string tuning_services_format(const std::vector<TuningServiceRow>& rows);
std::vector<TuningServiceRow> tuning_services_read();
// An empty list deletes the file (success).
bool tuning_services_write(const std::vector<TuningServiceRow>& rows);

// The provider the choices are applied to: the Linux controls when
// "power-plan.conf" in the data folder says "controls=linux" and the machine
// has them, else the simulated plan.
platform::PowerPlan& tuning_power_plan();

struct ProcessorState {
  bool ok = false;
  platform::PowerSchemeId scheme;
  uint32_t min_ac = 0, min_dc = 0, max_ac = 0, max_dc = 0;
  bool boost_readable = false;
  uint32_t boost_ac = 0, boost_dc = 0;
};
ProcessorState processor_state_read();

// "Off", "Moderate power savings", "Maximum power savings" or "?".
const char* aspm_value_name(long value);

// GET /api/tuning.
std::string tuning_status_json();
// "name":..,"baseMhz":..,"nowMhz":.. (three members, no braces).
std::string cpu_description_json();

// POST /api/tuning/aspm and /api/tuning/cpu: true when the change was made and saved.
bool tuning_aspm_request(bool off, std::string& message);
bool tuning_cpu_request(int percent, std::string& message);
// Under the lock already, for the request and the re-apply.
bool tuning_aspm_apply(bool off, TuningChoices& choices, std::string& message);
bool tuning_cpu_apply(int percent, TuningChoices& choices, std::string& message);

// At start: puts ASPM Off and a fixed CPU speed back when the active plan lost them.
void tuning_reapply();

}  // namespace systemsvc
