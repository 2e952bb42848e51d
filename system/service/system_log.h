#pragma once
// The System service log: "OrvikSystem.log" in the data folder, appended to,
// deleted at start when larger than 1 MiB, every line flushed and also
// written to standard error. Line: local "%Y-%m-%d %H:%M:%S", a blank, the
// level prefix ("[DEBUG] ", none for info, "[WARN] ", "[ERROR] "), the topic,
// ": " and the text.

#include <cstdint>
#include <string>

namespace systemsvc {

// Topics.
inline constexpr const char* kTopicSystem = "system";
inline constexpr const char* kTopicService = "service";
inline constexpr const char* kTopicAgreement = "agreement";
inline constexpr const char* kTopicNetwork = "network";
inline constexpr const char* kTopicTuning = "tuning";
inline constexpr const char* kTopicUpdates = "updates";

enum SystemLogLevel : int { kSysDebug = 0, kSysInfo = 1, kSysWarn = 2, kSysError = 3 };

inline constexpr uint64_t kSystemLogKeepMax = 1048576;

// "<data folder>/OrvikSystem.log".
std::string system_log_path();

// Stores level and flag; with logging on, opens the file once (deleting it
// first when larger than 1 MiB). A file that cannot be opened leaves the log
// on standard error. Lines of the shared helpers (network wait, service glue)
// come here too.
void system_log_init(int level, bool enabled);
void system_log_write(int level, const std::string& topic, const std::string& text);
bool system_log_enabled();
bool system_log_info_enabled();

// The line without time and line break: prefix, topic, ": ", text.
std::string system_log_line(int level, const std::string& topic, const std::string& text);

// The usual guarded calls.
void sys_info(const std::string& topic, const std::string& text);
void sys_warn(const std::string& topic, const std::string& text);
void sys_error(const std::string& topic, const std::string& text);

// Closes the file (tests that move the data folder).
void system_log_close();

}  // namespace systemsvc
