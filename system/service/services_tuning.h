#pragma once
// The third OS tuning setting: a services level. "regular" disables the
// services a music PC does not need, "dedicated" those and more; every service
// disabled is first recorded as it was ("os-tuning-services.txt"), so that a
// lower level, or "none", puts it back exactly. Services that another enabled
// service needs, that are protected, or that are Disabled already are left alone.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class OsServices;
}

namespace systemsvc {

// The level tables (Windows' service key names, compared without regard to case).
const std::vector<std::string>& tuning_regular_services();
const std::vector<std::string>& tuning_dedicated_services();
// "regular": the regular table; "dedicated": regular then dedicated; else none.
std::vector<std::string> tuning_level_services(const std::string& level);
// "Everyday-use laptop or desktop", "Dedicated audio PC or DIY music server", "Disabled".
std::string tuning_level_description(const std::string& level);
// True when list_name is in the tables and name is list_name or a per-user
// instance of it (list_name + "_" + letters and digits), without regard to case.
bool tuning_service_name_known(const std::string& name, const std::string& list_name);

// The services level change, under tuning_lock(); true when the level could be saved.
bool tuning_services_apply(const std::string& level, std::string& message);

// The waits of a start or stop (tests shorten them) and the provider.
struct ServicesTuningEnv {
  platform::OsServices* services = nullptr;  // platform::os_services()
  uint64_t wait_ms = 15000;
  uint64_t poll_ms = 100;
};
void services_tuning_env_set(const ServicesTuningEnv& env);

}  // namespace systemsvc
