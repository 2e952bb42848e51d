#pragma once
// What the System tab sets for the other two programs ("page-link.conf",
// "audio-core.txt"), their HTTP ports from their INI files, and the media
// server's on/off switch through its service.

#include <cstdint>
#include <string>

namespace platform {
class ServiceManager;
}

namespace systemsvc {

inline constexpr const char* kServerServiceName = "OrvikServer";

// "link=ip" or "link=name" + CR LF into "page-link.conf".
bool page_link_save(const std::string& value, std::string& message);
// "name" when the file holds "link=name" (and is longer than 8 bytes), else "ip".
std::string page_link_read();

// "cpu=auto|N" + CR LF + "signature=S" + CR LF into "audio-core.txt", where S
// is the renderer's layout signature now.
bool audio_core_save(const std::string& choice, std::string& message);
// The saved CPU for this signature when it is still a candidate; -1 otherwise.
int audio_core_read(const std::string& signature);

// httpPort of the renderer's / media server's INI when 1..65535, else 8300 / 9400.
int renderer_http_port();
int server_http_port();

// Service control for the switch; tests give a simulated manager.
struct ServerSwitchEnv {
  platform::ServiceManager* manager = nullptr;  // platform::service_manager()
  uint64_t wait_ms = 15000;                     // for RUNNING or STOPPED
  uint64_t poll_ms = 250;
};
void server_switch_env_set(const ServerSwitchEnv& env);

// False only when the media server's service exists and is Disabled.
bool server_service_enabled();
// On: start type Automatic, then start and wait for RUNNING. Off: Disabled,
// then stop and wait for STOPPED. False when it is not installed, the
// service cannot be changed, or it did not reach the state in time.
bool media_server_switch(bool on, std::string& message);

}  // namespace systemsvc
