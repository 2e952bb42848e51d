/*
 * Holds the settings that the System tab changes for other programs: small text files for the page
 * link and the audio core, ports read from ini files, and the Media Server's service. The saving
 * functions return false with a text for the user in message, and the reading ones fall back to a
 * default when a file is missing or unusable. An audio core choice is tied to the layout signature
 * it was made under. Switching the service goes through a replaceable environment, copied under a
 * lock before use.
 */
#include "system/service/other_programs.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/ini.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "platform/service_manager.h"
#include "system/service/core_layout_view.h"
#include "system/service/system_log.h"
#include "system/service/system_util.h"

namespace systemsvc {

namespace {

constexpr size_t kSmallFileMax = 4096;

std::mutex g_env_lock;  // guards g_env
ServerSwitchEnv g_env;

// Hands out a copy, so the lock is not held during the service calls and waits that follow. An
// environment without a manager gets the platform's; a manager that was set is not owned here and
// must outlive its use.
ServerSwitchEnv switch_env() {
  std::lock_guard<std::mutex> lock(g_env_lock);
  ServerSwitchEnv env = g_env;
  if (!env.manager) env.manager = &platform::service_manager();
  return env;
}

// False for an empty string. Together with the three-character limit at the callers this keeps
// std::stoul from throwing.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_candidate(const std::string& signature, unsigned cpu) {
  std::vector<unsigned> list = audio_core_candidates(signature);
  return std::find(list.begin(), list.end(), cpu) != list.end();
}

int port_of(const std::string& ini, int fallback) {
  std::string v = ini_read_value(ini, "httpPort");
  if (v.empty()) return fallback;
  int port = ini_parse_int(v);
  return port >= 1 && port <= 65535 ? port : fallback;
}

}  // namespace

bool page_link_save(const std::string& value, std::string& message) {
  if (value != "ip" && value != "name") {
    message = "choose IP address or Computer name";
    return false;
  }
  data_folder_path();
  if (!file_write_atomic(data_file_path("page-link.conf"), "link=" + value + "\r\n")) {
    message = "the setting could not be saved";
    return false;
  }
  sys_info(kTopicSystem, std::string("configuration page link: ") + (value == "ip" ? "IP address" : "computer name"));
  message = "Saved.";
  return true;
}

std::string page_link_read() {
  std::string text;
  // Only link=name selects the name; a missing, short or different file gives ip.
  if (file_read_limited(data_file_path("page-link.conf"), text, kSmallFileMax) && text.size() > 8 &&
      text.find("link=name") != std::string::npos)
    return "name";
  return "ip";
}

bool audio_core_save(const std::string& choice, std::string& message) {
  const std::string signature = core_layout_signature(core_layout_read());
  if (signature.empty()) {
    message = "the Renderer has not written its core layout yet";
    return false;
  }
  std::string cpu;
  if (choice == "auto") {
    cpu = "auto";
  } else if (choice.size() <= 3 && all_digits(choice)) {
    unsigned n = static_cast<unsigned>(std::stoul(choice));
    if (!is_candidate(signature, n)) {
      message = "CPU " + choice +
                " cannot be chosen: it does not exist, or it is on core 0, which stays with Windows";
      return false;
    }
    // Written back from the number, so "003" is stored as "3".
    cpu = std::to_string(n);
  } else {
    message = "choose Automatic or a CPU";
    return false;
  }
  data_folder_path();
  // With the signature "0.0.1,1.0.1,2.1.1" a choice of 2 gives the lines cpu=2 and
  // signature=0.0.1,1.0.1,2.1.1. audio_core_read compares the second line to drop a choice made
  // for another layout.
  if (!file_write_atomic(data_file_path("audio-core.txt"), "cpu=" + cpu + "\r\nsignature=" + signature + "\r\n")) {
    message = "the choice could not be saved";
    return false;
  }
  sys_info(kTopicSystem, "audio core: " + (cpu == "auto" ? std::string("Automatic") : "CPU " + cpu) +
                             " saved (used when the Renderer and the Media Server next start)");
  message = "Saved. Used when the Renderer and the Media Server next start (restart the PC).";
  return true;
}

int audio_core_read(const std::string& signature) {
  std::string text;
  if (!file_read_limited(data_file_path("audio-core.txt"), text, kSmallFileMax)) return -1;
  std::string saved_cpu, saved_signature;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("cpu=", 0) == 0) saved_cpu = line.substr(4);
    else if (line.rfind("signature=", 0) == 0) saved_signature = line.substr(10);
    pos = end + 1;
  }
  // The empty check matters: without it an unknown layout would match a file that has no signature
  // line.
  if (signature.empty() || signature != saved_signature) return -1;
  // Also rejects "auto", so -1 means both automatic and no usable choice.
  if (saved_cpu.size() > 3 || !all_digits(saved_cpu)) return -1;
  unsigned n = static_cast<unsigned>(std::stoul(saved_cpu));
  // Checked again because the file can be edited by hand after it was saved.
  return is_candidate(signature, n) ? static_cast<int>(n) : -1;
}

int renderer_http_port() { return port_of(renderer_ini_path(), 8300); }
int server_http_port() { return port_of(server_ini_path(), 9400); }

void server_switch_env_set(const ServerSwitchEnv& env) {
  std::lock_guard<std::mutex> lock(g_env_lock);
  g_env = env;
}

bool server_service_enabled() {
  ServerSwitchEnv env = switch_env();
  platform::ServiceStartType type;
  // A service that cannot be queried counts as enabled; only a start type that was read as
  // Disabled says otherwise.
  if (!env.manager->connect(false, nullptr) || !env.manager->query_start_type(kServerServiceName, &type)) return true;
  return type != platform::ServiceStartType::Disabled;
}

namespace {

bool wait_for_state(platform::ServiceManager& manager, platform::ServiceState wanted, const ServerSwitchEnv& env) {
  const uint64_t start = platform::monotonic_ms();
  for (;;) {
    platform::ServiceState state;
    // Looks before checking the time, so even a wait of 0 ms takes one look. A failed query counts
    // as not there yet.
    if (manager.query_state(kServerServiceName, &state) && state == wanted) return true;
    if (platform::monotonic_ms() - start >= env.wait_ms) return false;
    platform::sleep_ms(env.poll_ms);
  }
}

}  // namespace

// Returns true only when the service was also confirmed in the wanted state. The start type is
// changed first because a disabled service cannot be started, and because switching off then holds
// from the next start even if the stop fails. message is filled either way.
bool media_server_switch(bool on, std::string& message) {
  if (installed_version("server").empty()) {
    message = "the Media Server is not installed on this PC";
    return false;
  }
  ServerSwitchEnv env = switch_env();
  platform::ServiceManager& manager = *env.manager;
  uint32_t error = 0;
  if (!manager.connect(false, &error)) {
    message = "the Media Server's service could not be opened";
    if (error != 0)
      message += " (error " + std::to_string(error) + ": " + platform::error_text(static_cast<int>(error)) + ")";
    return false;
  }
  if (!manager.service_exists(kServerServiceName)) {
    message = "the Media Server is not installed as a service";
    return false;
  }
  if (!manager.set_start_type(kServerServiceName,
                              on ? platform::ServiceStartType::Automatic : platform::ServiceStartType::Disabled,
                              &error)) {
    message = "the Media Server's service could not be changed (error " + std::to_string(error) + ")";
    return false;
  }
  const std::string wait_s = std::to_string(env.wait_ms / 1000);
  bool ok = true;
  if (on) {
    error = 0;
    // Already running is as good as started; the state is still awaited below.
    bool asked = manager.start_service(kServerServiceName, {}, &error) || error == platform::kServiceErrorAlreadyRunning;
    if (!asked) {
      ok = false;
      message = "The Media Server is on, but could not be started now (error " + std::to_string(error) +
                ") - it starts with the computer.";
    } else if (!wait_for_state(manager, platform::ServiceState::Running, env)) {
      ok = false;
      message = "The Media Server is on, but it was not running after " + wait_s +
                " s - see its log, or restart the computer.";
    } else {
      message = "The Media Server is on.";
    }
  } else {
    error = 0;
    bool asked = manager.stop_service(kServerServiceName, &error);
    // A service that was not active needs no wait: asked is false, so the next test is skipped and
    // the success text is set.
    if (!asked && error != platform::kServiceErrorNotActive) {
      ok = false;
      message = "The Media Server is off from the next start, but it could not be stopped now (error " +
                std::to_string(error) + ").";
    } else if (asked && !wait_for_state(manager, platform::ServiceState::Stopped, env)) {
      ok = false;
      message = "The Media Server is off from the next start, but it had not stopped after " + wait_s + " s.";
    } else {
      message = "The Media Server is off. Its settings and library are kept.";
    }
  }
  sys_info(kTopicSystem, std::string("Media Server switched ") + (on ? "on" : "off") + " on the System tab" +
                             (ok ? "" : " - " + message));
  return ok;
}

}  // namespace systemsvc
