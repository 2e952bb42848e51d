/*
 * Disables a level's list of Windows services and puts them back when another level is chosen.
 * tuning_services_apply drives it all: it restores recorded services that the new level does not
 * list, gathers candidates, leaves out those that an enabled service needs, then disables and
 * stops the rest. The record handled by tuning_services_read and tuning_services_write keeps each
 * service's earlier settings and is saved before anything is disabled, so that the change can be
 * undone. Names are compared in lower case throughout, as Windows ignores case in service names.
 */
#include "system/service/services_tuning.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "platform/os_services.h"
#include "system/service/system_log.h"
#include "system/service/tuning.h"

namespace systemsvc {

using platform::OsServiceConfig;
using platform::OsServices;
using platform::ServiceState;

namespace {

std::mutex g_env_mu;  // guards g_env
ServicesTuningEnv g_env;

// Returns a copy, so an operation keeps the same waits and manager even if services_tuning_env_set
// runs meanwhile. The manager it points to must outlive the operation.
ServicesTuningEnv env_now() {
  std::lock_guard<std::mutex> hold(g_env_mu);
  return g_env;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Separate from info() so that a caller can skip work done only for the log, such as the wait
// after a start in tuning_services_apply.
bool info_on() { return system_log_enabled() && system_log_info_enabled(); }
void info(const std::string& text) {
  if (info_on()) system_log_write(kSysInfo, kTopicTuning, text);
}
void warn(const std::string& text) {
  if (system_log_enabled()) system_log_write(kSysWarn, kTopicTuning, text);
}

using NameSet = std::set<std::string>;  // lower-cased service names

// One operation's view of the service manager.
struct Manager {
  OsServices& services;
  ServicesTuningEnv env;
};

// The numbers are the Start values of the Windows service registry. The delayed flag changes the
// name only for 2, Automatic.
std::string service_start_type_name(int start_type, bool delayed) {
  switch (start_type) {
    case 0: return "Boot";
    case 1: return "System";
    case 2: return delayed ? "Automatic (delayed)" : "Automatic";
    case 3: return "Manual";
    case 4: return "Disabled";
    default: return "unknown";
  }
}

// Asks at least once, even with a wait of 0, and treats a failed query as "not there yet". The
// steady clock keeps a change of the PC's time from shortening or stretching the wait.
bool service_wait_for_state(Manager& m, const std::string& name, ServiceState wanted) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m.env.wait_ms);
  for (;;) {
    OsServiceConfig c;
    if (m.services.query(name, c, nullptr) && c.state == wanted) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(m.env.poll_ms));
  }
}

// 0 changed, 1 changed in the registry (after a restart), 2 protected, 3 failed.
int service_start_type_set(Manager& m, const std::string& name, int start_type, bool delayed,
                           const std::string& label, bool protected_aware) {
  uint32_t e = 0;
  if (m.services.set_start_type(name, static_cast<uint32_t>(start_type), delayed, &e)) {
    info(name + ": " + label);
    return 0;
  }
  // Only the disabling step passes protected_aware, so there a refusal is final and the service is
  // left alone. Putting a service back goes on to the registry after the same error.
  if (protected_aware && e == platform::kServiceErrorAccessDenied) {
    info(name + ": left as it is - Windows protects it (error 5)");
    return 2;
  }
  // The delayed flag is written only for Automatic, the one type it applies to. registry_set
  // reports no error number, so e still holds the one from the direct call for both log lines.
  if (m.services.registry_set(name, "Start", static_cast<uint32_t>(start_type)) &&
      (start_type != platform::kStartAutomatic || m.services.registry_set(name, "DelayedAutostart", delayed ? 1 : 0))) {
    info(name + ": " + label + " in the registry (Windows refused the direct change, error " + std::to_string(e) +
         ") - takes effect after a restart");
    return 1;
  }
  warn(name + ": could not be changed (error " + std::to_string(e) + ")");
  return 3;
}

// Windows runs a per-user service as an instance with its own suffix for each sign-in. These are
// picked out by a type flag; if the list cannot be read the result is empty, and only the plain
// names are handled.
std::vector<std::string> user_service_instances_list(Manager& m) {
  std::vector<std::pair<std::string, uint32_t>> all;
  std::vector<std::string> out;
  if (!m.services.list(all, nullptr)) return out;
  for (auto& [name, type] : all)
    if (type & platform::kServiceUserInstance) out.push_back(name);
  return out;
}

// The underscore belongs to the prefix, so "CDPUserSvc" finds "CDPUserSvc_4a1b" but not a longer
// name that merely begins the same way. The first match is returned, or an empty string when there
// is none.
std::string user_service_instance_find(const std::vector<std::string>& instances, const std::string& list_name) {
  std::string prefix = lower(list_name) + "_";
  for (const std::string& n : instances)
    if (lower(n).compare(0, prefix.size(), prefix) == 0) return n;
  return {};
}

// Dependents (any state) that are installed, not Disabled and not recorded.
std::string service_dependents_in_use(Manager& m, const std::string& name, const NameSet& recorded) {
  std::vector<std::string> deps;
  std::string out;
  if (!m.services.dependents(name, false, deps, nullptr)) return out;
  for (const std::string& d : deps) {
    OsServiceConfig c;
    if (!m.services.query(d, c, nullptr) || c.start_type == platform::kStartDisabled) continue;
    // Recorded names are those already disabled by an earlier run or due to be disabled in this
    // one, so they do not hold a service back.
    if (recorded.count(lower(d))) continue;
    out += (out.empty() ? "" : ", ") + d;
  }
  return out;
}

bool service_stop_with_dependents(Manager& m, const std::string& name, const NameSet& disabled_now,
                                  NameSet& visited) {
  // visited is shared by the whole stopping step. A name met again returns true without another
  // attempt, which ends any circle and spares a service already handled as a dependent.
  if (!visited.insert(lower(name)).second) return true;
  OsServiceConfig c;
  uint32_t e = 0;
  if (!m.services.query(name, c, &e)) {
    info(name + ": could not be opened to stop (error " + std::to_string(e) + ")");
    return false;
  }
  std::vector<std::string> active;
  m.services.dependents(name, true, active, nullptr);
  // Windows refuses to stop a service while others that depend on it run, so those are stopped
  // first. Only dependents disabled in this run may be stopped; a single other one leaves this
  // service running for now.
  for (const std::string& d : active) {
    if (!disabled_now.count(lower(d)) || !service_stop_with_dependents(m, d, disabled_now, visited)) {
      info(name + ": left running - " + d + " depends on it");
      return false;
    }
  }
  if (m.services.stop(name, &e)) {
    bool stopped = service_wait_for_state(m, name, ServiceState::Stopped);
    info(name + (stopped ? ": stopped" : ": asked to stop, still stopping after 15 s"));
    return stopped;
  }
  // A service that was not running is already where the caller wants it, so this counts as
  // success.
  if (e == platform::kServiceErrorNotActive) return true;
  info(name + ": could not be stopped now (error " + std::to_string(e) + ") - stays disabled from the next restart");
  return false;
}

bool valid_level(const std::string& level) {
  return level == "none" || level == "regular" || level == "dedicated";
}

}  // namespace

const std::vector<std::string>& tuning_regular_services() {
  static const std::vector<std::string> names = {
      "DiagTrack",  "dmwappushservice", "WerSvc",          "wercplsupport",        "XblAuthManager",
      "XblGameSave", "XboxGipSvc",      "XboxNetApiSvc",   "BcastDVRUserService",  "MapsBroker",
      "RetailDemo", "wisvc",            "Fax",             "spectrum",             "perceptionsimulation",
      "SharedRealitySvc", "VacSvc",     "WalletService",   "SmsRouter",            "p2psvc",
      "p2pimsvc",   "PNRPsvc",          "PNRPAutoReg",     "SNMPTRAP",             "WMPNetworkSvc",
      "SysMain"};
  return names;
}

// Comes on top of the regular list and does not repeat it. The order carries no dependency rule,
// because tuning_services_apply looks up dependents itself.
const std::vector<std::string>& tuning_dedicated_services() {
  static const std::vector<std::string> names = {
      "WSearch",        "PcaSvc",        "Spooler",        "stisvc",
      "lfsvc",          "PhoneSvc",      "SEMgrSvc",       "TrkWks",
      "RemoteRegistry", "icssvc",        "AJRouter",       "CscService",
      "workfolderssvc", "TabletInputService", "WbioSrvc", "bthserv",
      "DPS",            "WdiServiceHost", "WdiSystemHost", "diagsvc",
      "InventorySvc",   "DusmSvc",       "WpnService",     "WpnUserService",
      "CDPSvc",         "CDPUserSvc",    "OneSyncSvc",     "PimIndexMaintenanceSvc",
      "UnistoreSvc",    "UserDataSvc",   "MessagingService", "dot3svc",
      "Eaphost",        "IKEEXT",        "RasMan",         "SstpSvc",
      "RasAuto",        "DsSvc",         "NcdAutoSetup",   "NcbService",
      "Browser",        "WebClient",     "NaturalAuthentication", "WwanSvc",
      "wlpasvc",        "wcncsvc",       "lltdsvc",        "diagnosticshub.standardcollector.service",
      "TroubleshootingSvc", "DevicePickerUserSvc"};
  return names;
}

// "none" gives an empty list, which makes tuning_services_apply put every recorded row back and
// look for no candidates.
std::vector<std::string> tuning_level_services(const std::string& level) {
  std::vector<std::string> out;
  if (level == "regular" || level == "dedicated") out = tuning_regular_services();
  if (level == "dedicated")
    out.insert(out.end(), tuning_dedicated_services().begin(), tuning_dedicated_services().end());
  return out;
}

std::string tuning_level_description(const std::string& level) {
  if (level == "regular") return "Everyday-use laptop or desktop";
  if (level == "dedicated") return "Dedicated audio PC or DIY music server";
  return "Disabled";
}

bool tuning_service_name_known(const std::string& name, const std::string& list_name) {
  // The dedicated level contains the regular one, so this set covers the names of both. It is
  // built once, on the first call.
  static const NameSet known = [] {
    NameSet s;
    for (const std::string& n : tuning_level_services("dedicated")) s.insert(lower(n));
    return s;
  }();
  std::string list = lower(list_name);
  if (!known.count(list)) return false;
  std::string n = lower(name);
  if (n == list) return true;
  // Accepts the list name plus "_" and at least one letter or digit. For "CDPUserSvc" (10
  // characters) the name must be longer than 11 with "_" at index 10: "CDPUserSvc_4a1b" passes,
  // "CDPUserSvc_" does not.
  if (n.size() <= list.size() + 1 || n.compare(0, list.size(), list) != 0 || n[list.size()] != '_') return false;
  return std::all_of(n.begin() + static_cast<long>(list.size()) + 1, n.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void services_tuning_env_set(const ServicesTuningEnv& env) {
  std::lock_guard<std::mutex> hold(g_env_mu);
  g_env = env;
}

// The result tells whether the choice was saved, not whether each service followed; a protected or
// failing service is only logged. The early returns give false before any service is disabled.
bool tuning_services_apply(const std::string& level, std::string& message) {
  if (!valid_level(level)) {
    message = "choose a level";
    return false;
  }
  // Held to the end, waits included, so nobody else using this lock can read or rewrite the record
  // between its read and its last write.
  std::lock_guard<std::mutex> hold(tuning_lock());
  ServicesTuningEnv env = env_now();
  Manager m{env.services ? *env.services : platform::os_services(), env};
  uint32_t error = 0;
  if (!m.services.open(&error)) {
    message = "Windows' service manager could not be opened (error " + std::to_string(error) +
              ") - nothing was changed";
    return false;
  }
  info("Windows services: level \"" + tuning_level_description(level) + "\" chosen on the System tab");

  const std::vector<std::string> table = tuning_level_services(level);
  NameSet in_level;
  for (const std::string& t : table) in_level.insert(lower(t));
  const std::vector<std::string> instances = user_service_instances_list(m);

  // Rows of the level stay disabled (K); every other row is put back (B).
  std::vector<TuningServiceRow> kept, back;
  // Sorted by list_name, because the name of a per-user instance changes with the sign-in. Going
  // from "dedicated" to "regular", "SysMain" is kept and "WSearch" is put back.
  for (TuningServiceRow& r : tuning_services_read()) (in_level.count(lower(r.list_name)) ? kept : back).push_back(r);

  for (TuningServiceRow& r : back) {
    OsServiceConfig c;
    if (!m.services.query(r.name, c, nullptr)) {
      std::string found;
      // Only a row recorded as an instance, whose name differs from its list name, is looked up
      // under the present sign-in.
      if (lower(r.name) != lower(r.list_name)) found = user_service_instance_find(instances, r.list_name);
      if (found.empty()) {
        info(r.name + ": not installed any more - skipped");
        // Cleared so that the start loop below passes this row by.
        r.was_running = false;
        continue;
      }
      r.name = found;  // the instance of the present sign-in
    }
    service_start_type_set(m, r.name, r.start_type, r.delayed,
                           "back to " + service_start_type_name(r.start_type, r.delayed), false);
  }
  // A loop of its own, so that all start types are back before the first start; a service cannot
  // start while one it depends on is still disabled. Manual services are not started here, even if
  // they ran before.
  for (const TuningServiceRow& r : back) {
    if (!r.was_running || r.start_type != platform::kStartAutomatic) continue;
    uint32_t e = 0;
    if (m.services.start(r.name, &e)) {
      // The wait serves only the log line, so it is skipped when info lines are off.
      if (info_on())
        info(r.name + (service_wait_for_state(m, r.name, ServiceState::Running)
                           ? ": started"
                           : ": asked to start, not running after 15 s"));
    } else if (e != platform::kServiceErrorAlreadyRunning) {
      info(r.name + ": could not be started now (error " + std::to_string(e) + ") - a restart starts it");
    }
  }
  // A failure is only logged here, because the write of the planned rows further down includes the
  // kept ones and ends the run if it fails.
  if (!back.empty() && !tuning_services_write(kept)) warn("os-tuning-services.txt could not be written");

  // Candidates: each table name, then its per-user instance; recorded names are skipped.
  NameSet recorded;
  for (const TuningServiceRow& r : kept) recorded.insert(lower(r.name));
  std::vector<TuningServiceRow> candidates;
  for (const std::string& t : table) {
    std::vector<std::string> names = {t};
    std::string instance = user_service_instance_find(instances, t);
    if (!instance.empty()) names.push_back(instance);
    for (const std::string& c : names) {
      // A recorded service keeps the settings saved when it was first disabled; reading it again
      // would replace them with its present ones.
      if (recorded.count(lower(c))) continue;
      OsServiceConfig cfg;
      // A service that is already Disabled is not recorded, so a later restore does not enable
      // what was off before.
      if (!m.services.query(c, cfg, nullptr) || cfg.start_type == platform::kStartDisabled) continue;
      TuningServiceRow r;
      r.name = c;
      r.start_type = static_cast<int>(cfg.start_type);
      r.delayed = cfg.delayed;
      // Paused and half-started services count as running too, so they are also asked to stop.
      r.was_running = cfg.state != ServiceState::Stopped;
      r.list_name = t;
      candidates.push_back(r);
      // From here on the candidate counts as disabled, so candidates that depend on one another do
      // not block each other.
      recorded.insert(lower(c));
    }
  }
  // A candidate that an enabled service needs stays as it is. Leaving one out
  // makes it an enabled dependent of the services it needs in turn, so the
  // check runs again until nothing more is left out.
  std::vector<bool> left_out(candidates.size(), false);
  // Say A is needed by B, and B by an enabled C. Pass 1 clears A, as B is recorded, then leaves B
  // out and erases it from recorded. Pass 2 finds B using A and leaves A out; pass 3 changes
  // nothing and ends the loop. Each repeat needs a new name left out, so it must end.
  for (bool again = true; again;) {
    again = false;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (left_out[i]) continue;
      std::string users = service_dependents_in_use(m, candidates[i].name, recorded);
      if (users.empty()) continue;
      info(candidates[i].name + ": left as it is - needed by " + users);
      left_out[i] = true;
      recorded.erase(lower(candidates[i].name));
      again = true;
    }
  }
  std::vector<TuningServiceRow> to_disable;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (!left_out[i]) to_disable.push_back(candidates[i]);

  std::vector<TuningServiceRow> planned = kept;
  planned.insert(planned.end(), to_disable.begin(), to_disable.end());
  // Written before the first change, so a run cut short still leaves the settings of whatever it
  // had disabled. Putting back a row that was never disabled just sets its own start type again.
  if (!tuning_services_write(planned)) {
    message = "the services' present settings could not be saved - no service was disabled";
    return false;
  }

  std::vector<TuningServiceRow> disabled_rows;
  NameSet disabled_now;
  int after_restart = 0;
  for (const TuningServiceRow& r : to_disable) {
    int result = service_start_type_set(m, r.name, platform::kStartDisabled, false, "disabled", true);
    // Results 2 and 3 mean that the service kept its start type, so it stays out of the final
    // record and is not stopped.
    if (result >= 2) continue;
    disabled_rows.push_back(r);
    disabled_now.insert(lower(r.name));
    if (result == 1) ++after_restart;
  }
  int stopped = 0;
  NameSet visited;
  // Stopping waits until every start type is set, because disabled_now must be complete before a
  // dependent is judged by it.
  for (const TuningServiceRow& r : disabled_rows)
    if (r.was_running && service_stop_with_dependents(m, r.name, disabled_now, visited)) ++stopped;

  std::vector<TuningServiceRow> final_rows = kept;
  final_rows.insert(final_rows.end(), disabled_rows.begin(), disabled_rows.end());
  if (!tuning_services_write(final_rows)) warn("os-tuning-services.txt could not be written");
  // Counts the kept rows as well: 20 kept and 5 newly disabled are reported as 25.
  const size_t in_all = final_rows.size();

  // The choices are read first and only the level is replaced, so the other tuning choices survive
  // the write.
  TuningChoices choices = tuning_conf_read();
  choices.services = level;
  const bool saved = tuning_conf_write(choices);

  info("Windows services: " + std::to_string(back.size()) + " put back, " + std::to_string(disabled_rows.size()) +
       " disabled (" + std::to_string(stopped) + " stopped now), " + std::to_string(in_all) +
       " disabled by OS Tuning in all");

  // With "none" nothing is kept or newly disabled, so this branch is then reached only when rows
  // were put back.
  if (!disabled_rows.empty() || !back.empty())
    message = level == "none" ? "Original settings restored."
                              : "Done. " + std::to_string(in_all) + " Windows services were disabled.";
  else
    message = "No changes necessary.";
  if (after_restart != 0 || !back.empty()) message += " Restart the PC to complete it.";
  if (!saved) message += " The choice could not be saved.";
  return saved;
}

}  // namespace systemsvc
