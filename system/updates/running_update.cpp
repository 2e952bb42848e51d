/*
 * Keeps the record of a running update and does the work around it: starting services and waiting
 * for them, reading and rewriting the record, judging whether the update was cut short, writing
 * its result and clearing its downloads. The record is read leniently into a struct whose flags
 * tell how far the reading got, and running_update_interrupted decides from those flags and the
 * file's age. Rewriting starts with a read, so members already there survive.
 */
#include "system/updates/running_update.h"

#include <ctime>

#include "common/json.h"
#include "common/suite_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/service_manager.h"
#include "system/updates/web_client.h"

namespace updates {

const char* const kRendererService = "OrvikRenderer";
const char* const kServerService = "OrvikServer";

bool suite_service_known(const std::string& name) { return name == kRendererService || name == kServerService; }

bool suite_service_start(platform::ServiceManager& mgr, const std::string& name, uint64_t limit_ms,
                         uint64_t poll_ms) {
  if (!mgr.service_exists(name)) return false;
  // The deadline is not moved by the start.
  const uint64_t deadline = platform::monotonic_ms() + limit_ms;
  // Limits the call to one start: if the service is found stopped again after it, the loop fails
  // at once and does not wait for the deadline.
  bool started = false;
  for (;;) {
    platform::ServiceState state;
    if (!mgr.query_state(name, &state)) return false;
    if (state == platform::ServiceState::Running) return true;
    if (state == platform::ServiceState::Stopped) {
      if (started) return false;
      uint32_t error = 0;
      std::vector<std::string> args;
      if (name == kRendererService) args.push_back("noboot");
      // A service that something else started between the query and this start is no failure; the
      // next round looks at its state as usual.
      if (!mgr.start_service(name, args, &error) && error != platform::kServiceErrorAlreadyRunning) return false;
      started = true;
    }
    // Tested after the look, so a limit of 0 still looks once, and can start a stopped service.
    if (platform::monotonic_ms() >= deadline) return false;
    platform::sleep_ms(poll_ms);
  }
}

RunningUpdateRecord running_update_record_read(const std::string& path) {
  RunningUpdateRecord r;
  platform::DirItem item;
  if (!platform::path_stat(path, item)) return r;
  r.exists = true;
  r.mtime = item.mtime;
  const uint64_t now = platform::filetime_from_unix(static_cast<int64_t>(std::time(nullptr)), 0);
  // Both times count units of 100 ns, so a difference of 1200000000 is 120 s. A file time ahead of
  // the clock gives 0, as the unsigned subtraction would otherwise wrap.
  r.age_s = now >= item.mtime ? static_cast<int64_t>((now - item.mtime) / 10000000) : 0;
  std::string text;
  JsonValue v;
  // A damaged or oversized record returns with exists and its age set, which is enough to judge
  // later whether it is stale.
  if (!platform::file_read_all(path, text, kUpdatingCap) || !json_parse(text, v) || v.type != JSON_OBJECT) return r;
  r.read = true;
  r.suite = json_get_string(v, "suite");
  r.by = json_get_string(v, "by");
  r.when = json_get_string(v, "when");
  for (const JsonMember& m : v.members) {
    if (m.name != "services" || m.value.type != JSON_ARRAY) continue;
    // Set for an empty list as well: "no services to start" is a finding, different from a record
    // that has no list yet.
    r.services_noted = true;
    for (const JsonValue& item_value : m.value.items)
      if (item_value.type == JSON_STRING && suite_service_known(item_value.string)) {
        // A name listed twice is kept once, at its first place.
        bool seen = false;
        for (const auto& s : r.services) seen = seen || s == item_value.string;
        if (!seen) r.services.push_back(item_value.string);
      }
    break;
  }
  return r;
}

bool running_update_record_note_services(const std::string& path, const std::string& suite,
                                         const std::vector<std::string>& services) {
  // When the old record cannot be read, its fields are empty: suite and time then come from the
  // argument and the clock, and "by" is written empty.
  const RunningUpdateRecord old = running_update_record_read(path);
  std::string list;
  for (const auto& name : services) list += (list.empty() ? "" : ",") + json_write_string(name);
  const std::string body = "{\"suite\":" + json_write_string(old.read ? old.suite : suite) +
                           ",\"by\":" + json_write_string(old.by) +
                           ",\"when\":" + json_write_string(old.read ? old.when : utc_time_text()) +
                           ",\"services\":[" + list + "]}";
  return file_replace_atomic(path, body);
}

bool running_update_interrupted(const RunningUpdateRecord& r, bool updater_holds_mutex) {
  if (!r.exists || updater_holds_mutex) return false;
  // An unreadable record has no noted services, so it counts as interrupted by its age alone.
  return r.services_noted || r.age_s > kUpdatingStaleSeconds;
}

bool update_result_write(const std::string& updates_folder, bool ok, bool rolled_back, const std::string& suite,
                         const std::string& message) {
  const std::string body = std::string("{\"ok\":") + json_bool_text(ok) + ",\"rolled_back\":" +
                           json_bool_text(rolled_back) + ",\"suite\":" + json_write_string(suite) +
                           ",\"message\":" + json_write_string(message) +
                           ",\"when\":" + json_write_string(utc_time_text()) + "}";
  return file_replace_atomic(platform::path_join(updates_folder, "update-result.json"), body);
}

std::vector<std::string> update_downloads_remove(const std::string& updates_folder) {
  std::vector<std::string> removed;
  std::vector<platform::DirItem> items;
  if (!platform::list_directory(updates_folder, items)) return removed;
  for (const auto& item : items) {
    // "setup-" and ".exe" take 10 characters, so at least one must stand between them:
    // "setup-1.exe" goes, "setup-.exe" stays. The length test also has to come before n.size() -
    // 4.
    const std::string& n = item.name;
    if (item.is_dir || n.size() <= 10 || n.compare(0, 6, "setup-") != 0 || n.compare(n.size() - 4, 4, ".exe") != 0)
      continue;
    // A file that cannot be deleted is left out of the result, and the loop goes on with the
    // others.
    if (platform::file_remove(platform::path_join(updates_folder, n))) removed.push_back(n);
  }
  return removed;
}

}  // namespace updates
