#pragma once
// The machine's own services as OS tuning sees them: start types, the delayed
// automatic start flag, running state, dependencies, per-user service
// instances, start and stop, and the registry fallback for start types.
//
// There is no Linux counterpart of Windows' service configuration, so this is
// part of the simulated service manager (service_manager.h): it shares its
// folder ("<data folder>/service-manager") and its states and error numbers.
// The catalog file "os-services.txt" is made on first use with the Windows
// services that OS tuning knows, their usual start types and dependencies;
// tests write their own catalog to script protected services, refused
// changes, failed starts and stops that hang.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace platform {

// Start types: 0 Boot, 1 System, 2 Automatic, 3 Manual, 4 Disabled.
constexpr uint32_t kStartAutomatic = 2;
constexpr uint32_t kStartManual = 3;
constexpr uint32_t kStartDisabled = 4;
// Service type bit of a per-user service instance.
constexpr uint32_t kServiceUserInstance = 0x80;

constexpr uint32_t kServiceErrorAccessDenied = 5;
constexpr uint32_t kServiceErrorDependentsRunning = 1051;

struct OsServiceConfig {
  uint32_t type = 0x10;  // own process
  uint32_t start_type = kStartManual;
  bool delayed = false;
  ServiceState state = ServiceState::Stopped;
};

class OsServices {
 public:
  virtual ~OsServices() = default;
  // True when changes only go to a catalog file, not to this machine.
  virtual bool simulated() const { return false; }
  // Connects with the rights to enumerate services; false with error when refused.
  virtual bool open(uint32_t* error) = 0;
  // False (error 1060) when no such service is installed. Names compare without regard to case.
  virtual bool query(const std::string& name, OsServiceConfig& out, uint32_t* error) = 0;
  // Every installed service's key name, with its type, in catalog order.
  virtual bool list(std::vector<std::pair<std::string, uint32_t>>& out, uint32_t* error) = 0;
  // Changes the start type; for Automatic also the delayed flag.
  virtual bool set_start_type(const std::string& name, uint32_t start_type, bool delayed, uint32_t* error) = 0;
  // The registry fallback: writes "Start" (and "DelayedAutostart") of the
  // service's key directly.
  virtual bool registry_set(const std::string& name, const std::string& value_name, uint32_t value) = 0;
  // error: 1056 already running, 1058 disabled, or a scripted failure.
  virtual bool start(const std::string& name, uint32_t* error) = 0;
  // The stop control. error: 1062 not active, 1051 active dependents, or a
  // scripted refusal.
  virtual bool stop(const std::string& name, uint32_t* error) = 0;
  // Services that depend on this one (active ones only when asked).
  virtual bool dependents(const std::string& name, bool active_only, std::vector<std::string>& out,
                          uint32_t* error) = 0;
};

// The catalog file: one service per line, "|" between fields, blanks trimmed:
//   name | type (hex) | start type | delayed 0/1 | RUNNING or STOPPED | depends on (comma list) | flags
// flags, blank-separated: "protected" (changes refused with error 5),
// "refuse=N" (the direct change fails with N; the registry works),
// "registry-fails", "start-error=N", "stop-error=N", "stop-hangs" (a stop is
// accepted and the service stays STOP_PENDING). Lines starting "#" are comments.
// "open-error=N" alone on a line makes open() fail.
class SimulatedOsServices : public OsServices {
 public:
  // catalog_path default: <data folder>/service-manager/os-services.txt
  explicit SimulatedOsServices(std::string catalog_path = {});

  bool simulated() const override { return true; }
  bool open(uint32_t* error) override;
  bool query(const std::string& name, OsServiceConfig& out, uint32_t* error) override;
  bool list(std::vector<std::pair<std::string, uint32_t>>& out, uint32_t* error) override;
  bool set_start_type(const std::string& name, uint32_t start_type, bool delayed, uint32_t* error) override;
  bool registry_set(const std::string& name, const std::string& value_name, uint32_t value) override;
  bool start(const std::string& name, uint32_t* error) override;
  bool stop(const std::string& name, uint32_t* error) override;
  bool dependents(const std::string& name, bool active_only, std::vector<std::string>& out,
                  uint32_t* error) override;

  const std::string& catalog_path() const { return path_; }
  // The catalog made on first use.
  static std::string default_catalog();

  struct Entry {
    std::string name;
    OsServiceConfig config;
    std::vector<std::string> depends_on;
    bool protect = false;
    uint32_t refuse = 0;
    bool registry_fails = false;
    uint32_t start_error = 0;
    uint32_t stop_error = 0;
    bool stop_hangs = false;
  };
  struct Catalog {
    uint32_t open_error = 0;
    std::vector<Entry> entries;
  };
  static Catalog parse(const std::string& text);
  static std::string format(const Catalog& catalog);

 private:
  bool load(Catalog& out, uint32_t* error);
  // load, then the entry of that name; null (and the error set) when either fails.
  Entry* load_entry(Catalog& out, const std::string& name, uint32_t* error);
  bool save(const Catalog& catalog, uint32_t* error);

  std::string path_;
  std::mutex lock_;  // serialises read-modify-write of the catalog file
};

// The process's provider (the simulated catalog of the data folder); tests
// inject their own (nullptr restores it).
OsServices& os_services();
void os_services_inject(OsServices* services);

}  // namespace platform
