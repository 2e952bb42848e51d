/*
 * Simulates Windows service control on top of one text catalog. The service calls take the
 * object's lock, parse the file afresh and work on that temporary copy; those that change
 * something write the whole catalog back, so nothing but the path stays in memory between calls.
 * Flags scripted in the catalog decide which calls fail and with which number, stored through the
 * optional error pointer. os_services() picks the provider: an injected one first, otherwise a
 * catalog object for the current data folder.
 */
#include "platform/os_services.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/file_text.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr size_t kCatalogCap = 1 << 20;

void set_error(uint32_t* error, uint32_t value) {
  if (error) *error = value;
}

std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty pieces, because parse finds fields by position: "Fax | 10 | 3 | 0 | STOPPED |
// Spooler |" has six separators and gives seven fields, the last one empty.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(trim(s.substr(start, at == std::string::npos ? std::string::npos : at - start)));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// Text that doesn't start with a number gives 0, which the scripted error fields treat as no
// error.
uint32_t number(const std::string& s, int base) {
  return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, base));
}

// The first of two equal names wins. The pointer reaches into c.entries, so it holds only while
// the catalog lives and its vector isn't resized.
SimulatedOsServices::Entry* find(SimulatedOsServices::Catalog& c, const std::string& name) {
  std::string key = lower(name);
  for (auto& e : c.entries)
    if (lower(e.name) == key) return &e;
  return nullptr;
}

// Writes a neighbouring ".tmp" file and renames it over the target, which keeps its old content
// until the new text is written in full. Rename can't cross file systems, hence the same folder.
bool write_replace(const std::string& path, const std::string& data, uint32_t* error) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_error(error, static_cast<uint32_t>(errno));
    return false;
  }
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // close stands first so that it runs even after a failed write; the other order would
  // short-circuit and leak the descriptor.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    // A short write fails the size test without setting errno, so EIO stands in for zero. Stored
    // before unlink, which could overwrite errno.
    set_error(error, static_cast<uint32_t>(errno ? errno : EIO));
    ::unlink(tmp.c_str());
  }
  return ok;
}

}  // namespace

// The default path is resolved once, here, so a later change of the environment doesn't move this
// object to another file.
SimulatedOsServices::SimulatedOsServices(std::string catalog_path) : path_(std::move(catalog_path)) {
  if (path_.empty()) path_ = path_join(path_join(suite_data_dir(), "service-manager"), "os-services.txt");
}

// Rows are in the format parse reads: "WSearch | 10 | 2 | 1 | RUNNING" is type 0x10, start type 2,
// delayed and running. Types are hexadecimal, so "e0" rows carry the 0x80 bit of a per-user
// instance and "60" rows don't.
std::string SimulatedOsServices::default_catalog() {
  // Windows' services of a typical desktop, as OS tuning finds them: the
  // services it may disable, what depends on them, and per-user instances of
  // the signed-in user (suffix "_2b7c5").
  return
      "# Simulated Windows services: name | type | start type | delayed | state | depends on | flags\n"
      "DiagTrack | 10 | 2 | 0 | RUNNING | |\n"
      "dmwappushservice | 10 | 3 | 0 | STOPPED | |\n"
      "WerSvc | 20 | 3 | 0 | STOPPED | |\n"
      "wercplsupport | 20 | 3 | 0 | STOPPED | |\n"
      "XblAuthManager | 20 | 3 | 0 | STOPPED | |\n"
      "XblGameSave | 20 | 3 | 0 | STOPPED | |\n"
      "XboxGipSvc | 20 | 3 | 0 | STOPPED | |\n"
      "XboxNetApiSvc | 20 | 3 | 0 | STOPPED | |\n"
      "BcastDVRUserService | 60 | 3 | 0 | STOPPED | |\n"
      "BcastDVRUserService_2b7c5 | e0 | 3 | 0 | STOPPED | |\n"
      "MapsBroker | 20 | 2 | 1 | STOPPED | |\n"
      "RetailDemo | 20 | 3 | 0 | STOPPED | |\n"
      "wisvc | 20 | 3 | 0 | STOPPED | |\n"
      "Fax | 10 | 3 | 0 | STOPPED | Spooler |\n"
      "spectrum | 10 | 3 | 0 | STOPPED | |\n"
      "perceptionsimulation | 10 | 3 | 0 | STOPPED | |\n"
      "SharedRealitySvc | 20 | 3 | 0 | STOPPED | |\n"
      "VacSvc | 20 | 3 | 0 | STOPPED | |\n"
      "WalletService | 20 | 3 | 0 | STOPPED | |\n"
      "SmsRouter | 20 | 3 | 0 | STOPPED | |\n"
      "p2psvc | 20 | 3 | 0 | STOPPED | p2pimsvc, PNRPsvc |\n"
      "p2pimsvc | 20 | 3 | 0 | STOPPED | |\n"
      "PNRPsvc | 20 | 3 | 0 | STOPPED | p2pimsvc |\n"
      "PNRPAutoReg | 20 | 3 | 0 | STOPPED | PNRPsvc |\n"
      "SNMPTRAP | 10 | 3 | 0 | STOPPED | |\n"
      "WMPNetworkSvc | 10 | 3 | 0 | STOPPED | |\n"
      "SysMain | 20 | 2 | 0 | RUNNING | |\n"
      "WSearch | 10 | 2 | 1 | RUNNING | |\n"
      "PcaSvc | 20 | 3 | 0 | RUNNING | |\n"
      "Spooler | 10 | 2 | 0 | RUNNING | |\n"
      "stisvc | 20 | 3 | 0 | STOPPED | |\n"
      "lfsvc | 20 | 3 | 0 | STOPPED | |\n"
      "PhoneSvc | 20 | 3 | 0 | STOPPED | |\n"
      "SEMgrSvc | 20 | 3 | 0 | STOPPED | |\n"
      "TrkWks | 20 | 2 | 0 | RUNNING | |\n"
      "RemoteRegistry | 20 | 4 | 0 | STOPPED | |\n"
      "icssvc | 20 | 3 | 0 | STOPPED | |\n"
      "AJRouter | 20 | 3 | 0 | STOPPED | |\n"
      "CscService | 20 | 3 | 0 | STOPPED | |\n"
      "workfolderssvc | 20 | 3 | 0 | STOPPED | |\n"
      "TabletInputService | 20 | 3 | 0 | RUNNING | |\n"
      "WbioSrvc | 10 | 3 | 0 | STOPPED | |\n"
      "bthserv | 20 | 3 | 0 | RUNNING | |\n"
      "BthAvctpSvc | 20 | 3 | 0 | RUNNING | bthserv |\n"
      "DPS | 20 | 2 | 0 | RUNNING | |\n"
      "WdiServiceHost | 20 | 3 | 0 | RUNNING | DPS |\n"
      "WdiSystemHost | 20 | 3 | 0 | STOPPED | DPS |\n"
      "diagsvc | 20 | 3 | 0 | STOPPED | |\n"
      "InventorySvc | 20 | 3 | 0 | STOPPED | |\n"
      "DusmSvc | 20 | 2 | 0 | RUNNING | |\n"
      "WpnService | 20 | 2 | 0 | RUNNING | |\n"
      "WpnUserService | 60 | 2 | 0 | STOPPED | | protected\n"
      "WpnUserService_2b7c5 | e0 | 2 | 0 | RUNNING | |\n"
      "CDPSvc | 20 | 2 | 1 | RUNNING | |\n"
      "CDPUserSvc | 60 | 2 | 0 | STOPPED | |\n"
      "CDPUserSvc_2b7c5 | e0 | 2 | 0 | RUNNING | |\n"
      "OneSyncSvc | 60 | 2 | 1 | STOPPED | |\n"
      "OneSyncSvc_2b7c5 | e0 | 2 | 1 | RUNNING | |\n"
      "PimIndexMaintenanceSvc | 60 | 3 | 0 | STOPPED | |\n"
      "PimIndexMaintenanceSvc_2b7c5 | e0 | 3 | 0 | RUNNING | |\n"
      "UnistoreSvc | 60 | 3 | 0 | STOPPED | | protected\n"
      "UnistoreSvc_2b7c5 | e0 | 3 | 0 | RUNNING | |\n"
      "UserDataSvc | 60 | 3 | 0 | STOPPED | | protected\n"
      "UserDataSvc_2b7c5 | e0 | 3 | 0 | RUNNING | |\n"
      "MessagingService | 60 | 3 | 0 | STOPPED | |\n"
      "MessagingService_2b7c5 | e0 | 3 | 0 | STOPPED | |\n"
      "dot3svc | 20 | 3 | 0 | STOPPED | Eaphost |\n"
      "Eaphost | 20 | 3 | 0 | STOPPED | |\n"
      "IKEEXT | 20 | 3 | 0 | STOPPED | |\n"
      "SstpSvc | 20 | 3 | 0 | RUNNING | |\n"
      "RasMan | 20 | 3 | 0 | RUNNING | SstpSvc |\n"
      "RasAuto | 20 | 3 | 0 | STOPPED | RasMan |\n"
      "SharedAccess | 20 | 3 | 0 | STOPPED | RasMan |\n"
      "DsSvc | 20 | 3 | 0 | STOPPED | |\n"
      "NcdAutoSetup | 20 | 3 | 0 | RUNNING | |\n"
      "NcbService | 20 | 3 | 0 | RUNNING | |\n"
      "WebClient | 20 | 3 | 0 | STOPPED | |\n"
      "NaturalAuthentication | 20 | 3 | 0 | STOPPED | |\n"
      "WwanSvc | 20 | 3 | 0 | STOPPED | |\n"
      "wlpasvc | 20 | 3 | 0 | STOPPED | |\n"
      "wcncsvc | 20 | 3 | 0 | STOPPED | |\n"
      "lltdsvc | 20 | 3 | 0 | STOPPED | |\n"
      "diagnosticshub.standardcollector.service | 10 | 3 | 0 | STOPPED | |\n"
      "TroubleshootingSvc | 20 | 3 | 0 | STOPPED | |\n"
      "DevicePickerUserSvc | 60 | 3 | 0 | STOPPED | |\n"
      "DevicePickerUserSvc_2b7c5 | e0 | 3 | 0 | STOPPED | |\n"
      "Tcpip | 1 | 0 | 0 | RUNNING | |\n"
      "Winmgmt | 20 | 2 | 0 | RUNNING | |\n";
}

SimulatedOsServices::Catalog SimulatedOsServices::parse(const std::string& text) {
  Catalog c;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Has to come before the field count check, which would drop this line because it has no "|".
    if (line.compare(0, 11, "open-error=") == 0) {
      c.open_error = number(line.substr(11), 10);
      continue;
    }
    std::vector<std::string> f = split(line, '|');
    if (f.size() < 5 || f[0].empty()) continue;
    Entry e;
    e.name = f[0];
    e.config.type = number(f[1], 16);
    e.config.start_type = number(f[2], 10);
    e.config.delayed = f[3] == "1";
    // Exact match: other words, misspelt ones included, read as stopped. The words must agree with
    // those service_state_name gives to format, or a state would change on the next save and load.
    e.config.state = f[4] == "RUNNING"        ? ServiceState::Running
                     : f[4] == "STOP_PENDING" ? ServiceState::StopPending
                                              : ServiceState::Stopped;
    if (f.size() > 5 && !f[5].empty())
      for (const std::string& d : split(f[5], ','))
        if (!d.empty()) e.depends_on.push_back(d);
    // Flags may come in any order and unknown words are ignored. The lengths are those of the
    // prefixes: "refuse=1072" passes the 7-character test and substr(7) leaves "1072".
    if (f.size() > 6) {
      std::istringstream words(f[6]);
      std::string w;
      while (words >> w) {
        if (w == "protected") e.protect = true;
        else if (w == "registry-fails") e.registry_fails = true;
        else if (w == "stop-hangs") e.stop_hangs = true;
        else if (w.compare(0, 7, "refuse=") == 0) e.refuse = number(w.substr(7), 10);
        else if (w.compare(0, 12, "start-error=") == 0) e.start_error = number(w.substr(12), 10);
        else if (w.compare(0, 11, "stop-error=") == 0) e.stop_error = number(w.substr(11), 10);
      }
    }
    c.entries.push_back(std::move(e));
  }
  return c;
}

// Rebuilds the text from parsed data alone, so comments and lines that parse skipped are not
// carried over. Flags that are zero or false are left out and read back as defaults.
std::string SimulatedOsServices::format(const Catalog& c) {
  std::string out = "# Simulated Windows services: name | type | start type | delayed | state | depends on | flags\n";
  if (c.open_error) out += "open-error=" + std::to_string(c.open_error) + "\n";
  for (const Entry& e : c.entries) {
    char type[16];
    // Must match base 16 in parse: 224 is written as "e0", while a decimal "224" would be read
    // back as 0x224.
    std::snprintf(type, sizeof type, "%x", e.config.type);
    out += e.name + " | " + type + " | " + std::to_string(e.config.start_type) + " | " +
           (e.config.delayed ? "1" : "0") + " | " + service_state_name(e.config.state) + " | ";
    for (size_t i = 0; i < e.depends_on.size(); ++i) out += (i ? ", " : "") + e.depends_on[i];
    out += " |";
    if (e.protect) out += " protected";
    if (e.refuse) out += " refuse=" + std::to_string(e.refuse);
    if (e.registry_fails) out += " registry-fails";
    if (e.start_error) out += " start-error=" + std::to_string(e.start_error);
    if (e.stop_error) out += " stop-error=" + std::to_string(e.stop_error);
    if (e.stop_hangs) out += " stop-hangs";
    out += "\n";
  }
  return out;
}

// Expects lock_ to be held already, like load_entry and save; the mutex isn't recursive, so
// locking it again here would deadlock. When the file can't be read, the default catalog is
// written and parsed in its place, and failing to write it fails the load.
bool SimulatedOsServices::load(Catalog& out, uint32_t* error) {
  std::string text;
  if (!read_text_file(path_, text)) {
    text = default_catalog();
    make_dirs(path_parent(path_));
    if (!write_replace(path_, text, error)) return false;
  }
  if (text.size() > kCatalogCap) text.resize(kCatalogCap);
  out = parse(text);
  return true;
}

bool SimulatedOsServices::save(const Catalog& catalog, uint32_t* error) {
  return write_replace(path_, format(catalog), error);
}

SimulatedOsServices::Entry* SimulatedOsServices::load_entry(Catalog& c, const std::string& name,
                                                          uint32_t* error) {
  if (!load(c, error)) return nullptr;
  Entry* e = find(c, name);
  if (!e) set_error(error, kServiceErrorDoesNotExist);
  return e;
}

bool SimulatedOsServices::open(uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  Catalog c;
  if (!load(c, error)) return false;
  // Only this call looks at open_error; query, list and the changes work regardless.
  if (c.open_error) {
    set_error(error, c.open_error);
    return false;
  }
  return true;
}

bool SimulatedOsServices::query(const std::string& name, OsServiceConfig& out, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  Catalog c;
  Entry* e = load_entry(c, name, error);
  if (!e) return false;
  out = e->config;
  return true;
}

bool SimulatedOsServices::list(std::vector<std::pair<std::string, uint32_t>>& out, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  Catalog c;
  if (!load(c, error)) return false;
  out.clear();
  for (const Entry& e : c.entries) out.emplace_back(e.name, e.config.type);
  return true;
}

bool SimulatedOsServices::set_start_type(const std::string& name, uint32_t start_type, bool delayed,
                                         uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  Catalog c;
  Entry* e = load_entry(c, name, error);
  if (!e) return false;
  // The order of the checks decides which number the caller sees: a service both protected and
  // refusing reports 5, and the range of start_type is tested last.
  if (e->protect) {
    set_error(error, kServiceErrorAccessDenied);
    return false;
  }
  if (e->refuse) {
    set_error(error, e->refuse);
    return false;
  }
  if (start_type > kStartDisabled) {
    set_error(error, 87);
    return false;
  }
  e->config.start_type = start_type;
  // Other start types leave the stored flag alone, so a delayed service set to manual becomes
  // delayed automatic again when registry_set writes 2 to "Start".
  if (start_type == kStartAutomatic) e->config.delayed = delayed;
  return save(c, error);
}

// Doesn't look at protect or refuse, so it can change a service that set_start_type turns away;
// registry_fails is what blocks it. Value names are case-sensitive, unlike service names, and
// failures give no reason.
bool SimulatedOsServices::registry_set(const std::string& name, const std::string& value_name, uint32_t value) {
  std::lock_guard<std::mutex> hold(lock_);
  Catalog c;
  if (!load(c, nullptr)) return false;
  Entry* e = find(c, name);
  if (!e || e->registry_fails) return false;
  if (value_name == "Start") {
    if (value > kStartDisabled) return false;
    e->config.start_type = value;
  } else if (value_name == "DelayedAutostart") {
    e->config.delayed = value != 0;
  } else {
    return false;
  }
  return save(c, nullptr);
}

bool SimulatedOsServices::start(const std::string& name, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  Catalog c;
  Entry* e = load_entry(c, name, error);
  if (!e) return false;
  // Compares with Stopped rather than Running, so a service left in STOP_PENDING also gets the
  // already running error.
  if (e->config.state != ServiceState::Stopped) {
    set_error(error, kServiceErrorAlreadyRunning);
    return false;
  }
  // Comes before start_error, so a disabled service reports that even when a start failure is
  // scripted for it.
  if (e->config.start_type == kStartDisabled) {
    set_error(error, kServiceErrorDisabled);
    return false;
  }
  if (e->start_error) {
    set_error(error, e->start_error);
    return false;
  }
  e->config.state = ServiceState::Running;
  return save(c, error);
}

bool SimulatedOsServices::stop(const std::string& name, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  Catalog c;
  Entry* e = load_entry(c, name, error);
  if (!e) return false;
  if (e->config.state == ServiceState::Stopped) {
    set_error(error, kServiceErrorNotActive);
    return false;
  }
  if (e->stop_error) {
    set_error(error, e->stop_error);
    return false;
  }
  // Dependents in STOP_PENDING block the stop as running ones do. Callers stop them first: if B
  // depends on A, B and then A.
  std::string key = lower(e->name);
  for (const Entry& other : c.entries) {
    if (other.config.state == ServiceState::Stopped) continue;
    for (const std::string& d : other.depends_on)
      if (lower(d) == key) {
        set_error(error, kServiceErrorDependentsRunning);
        return false;
      }
  }
  // A hanging stop still succeeds once the state is saved, so callers must query the state to
  // learn whether the service really stopped.
  e->config.state = e->stop_hangs ? ServiceState::StopPending : ServiceState::Stopped;
  return save(c, error);
}

// Finds direct dependents only: in the default catalog SstpSvc gives RasMan, but not RasAuto,
// which depends on RasMan. An unknown name is an error, not an empty list.
bool SimulatedOsServices::dependents(const std::string& name, bool active_only, std::vector<std::string>& out,
                                     uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  Catalog c;
  if (!load_entry(c, name, error)) return false;
  out.clear();
  std::string key = lower(name);
  for (const Entry& e : c.entries) {
    if (active_only && e.config.state == ServiceState::Stopped) continue;
    for (const std::string& d : e.depends_on)
      if (lower(d) == key) {
        out.push_back(e.name);
        break;
      }
  }
  return true;
}

namespace {
std::mutex g_services_mu;  // guards the two below
OsServices* g_injected_services = nullptr;
// One catalog per data folder seen, kept for the process's life (callers hold references).
std::vector<std::unique_ptr<SimulatedOsServices>> g_catalogs;
}  // namespace

// The path is worked out on each call, so a changed ProgramData leads to a new object while
// earlier references stay valid: unique_ptr keeps the objects in place as the vector grows. Equal
// paths share one object and thus one file lock.
OsServices& os_services() {
  std::lock_guard<std::mutex> hold(g_services_mu);
  if (g_injected_services) return *g_injected_services;
  std::string path = path_join(path_join(suite_data_dir(), "service-manager"), "os-services.txt");
  for (auto& c : g_catalogs)
    if (c->catalog_path() == path) return *c;
  g_catalogs.push_back(std::make_unique<SimulatedOsServices>(path));
  return *g_catalogs.back();
}

// Takes no ownership, so the injected object must live until it is replaced or reset. References
// handed out earlier still lead to the former provider.
void os_services_inject(OsServices* services) {
  std::lock_guard<std::mutex> hold(g_services_mu);
  g_injected_services = services;
}

}  // namespace platform
