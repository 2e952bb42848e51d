#pragma once
// "updating.json" as the System service and the updater share it, and what
// both do for the services an update stops: the record of a running update,
// the services the updater will start again (which it adds once it has noted
// them), how such a service is started and waited for, and the downloads an
// update leaves behind.
//
// An update is interrupted when its updater ended without finishing: the
// record is there, the updater's mutex is free, and either the updater had
// noted its services (it writes them holding the mutex, and removes the
// record before letting the mutex go) or the record is older than the time an
// updater takes to start.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class ServiceManager;
}

namespace updates {

// The suite's services that an update stops and starts again, in this order.
// Only these are ever started from a record: the record lies in the data
// folder, outside the root-only updates folder.
extern const char* const kRendererService;  // "OrvikRenderer", started with "noboot"
extern const char* const kServerService;    // "OrvikServer"
bool suite_service_known(const std::string& name);

// Starts the service when it is stopped (the renderer with the single argument
// "noboot") and waits until it runs, at most limit_ms in all, looking every
// poll_ms. One start per call: a service that stops again fails. A service
// that runs already counts as started.
bool suite_service_start(platform::ServiceManager& services, const std::string& name, uint64_t limit_ms,
                         uint64_t poll_ms);

struct RunningUpdateRecord {
  bool exists = false;  // the file is there (whether or not it reads)
  bool read = false;    // it is a JSON object of at most 16 KiB
  std::string suite, by, when;
  // The updater has noted the services it will start again (possibly none).
  bool services_noted = false;
  std::vector<std::string> services;  // known suite services only, in the file's order
  uint64_t mtime = 0;                 // FILETIME
  int64_t age_s = 0;                  // seconds since it was last written
};
RunningUpdateRecord running_update_record_read(const std::string& path);

// Rewrites the record with the services the updater will start again,
// keeping "suite", "by" and "when" (a missing record gets the given suite and
// the time now). file_replace_atomic.
bool running_update_record_note_services(const std::string& path, const std::string& suite,
                                         const std::vector<std::string>& services);

// The updater ended without finishing (see above); updater_holds_mutex is
// whether its mutex is held now.
bool running_update_interrupted(const RunningUpdateRecord& record, bool updater_holds_mutex);

// Writes "update-result.json" in the updates folder: one object without
// blanks, members ok, rolled_back, suite, message and when (the time now).
bool update_result_write(const std::string& updates_folder, bool ok, bool rolled_back, const std::string& suite,
                         const std::string& message);

// Deletes the installers an update downloads into the updates folder
// ("setup-*.exe", the previous one included). The names deleted.
std::vector<std::string> update_downloads_remove(const std::string& updates_folder);

}  // namespace updates
