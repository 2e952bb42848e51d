/*
 * Builds log lines and sends them to one process-wide file and to standard error. system_log_init
 * stores the level and the flag, routes the shared helpers' lines through shared_log_sink and
 * opens the file. The sys_ functions and the sink test the flags first and then call
 * system_log_write, which tests none of them itself.
 */
#include "system/service/system_log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/log.h"
#include "system/service/system_util.h"

namespace systemsvc {

namespace {

std::mutex g_lock;                 // guards g_file and every write
std::FILE* g_file = nullptr;
std::atomic<int> g_level{1};       // set under g_lock, read without it
std::atomic<bool> g_enabled{false};

const char* level_prefix(int level) {
  switch (level) {
    case kSysDebug: return "[DEBUG] ";
    case kSysWarn: return "[WARN] ";
    case kSysError: return "[ERROR] ";
    default: return "";
  }
}

// Passes the helper's level on unchanged, so its numbers are read as SystemLogLevel: at level 0 a
// 1 is dropped, while 0, 2 and 3 still get through.
void shared_log_sink(int level, const std::string& channel, const std::string& message) {
  if (!g_enabled.load()) return;
  if (level == kSysInfo && !system_log_info_enabled()) return;
  system_log_write(level, channel, message);
}

}  // namespace

std::string system_log_path() { return data_file_path("OrvikSystem.log"); }

std::string system_log_line(int level, const std::string& topic, const std::string& text) {
  std::string line = level_prefix(level);
  line += topic;
  line += ": ";
  line += text;
  return line;
}

void system_log_init(int level, bool enabled) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_level = level;
  g_enabled = enabled;
  log_configure(false, enabled);
  log_set_sink(&shared_log_sink);
  // A repeated call keeps the handle it already has, and switching logging off does not close it.
  if (!enabled || g_file) return;
  data_folder_path();
  std::string path = system_log_path();
  // Must come before the open: on Linux, removing a file that is already open would leave later
  // lines in a file without a name.
  if (file_size_of(path) > kSystemLogKeepMax) std::remove(path.c_str());
  // Appending, one whole line per write: the install run and the service it
  // starts may both have the file open.
  g_file = std::fopen(path.c_str(), "ae");
}

void system_log_write(int level, const std::string& topic, const std::string& text) {
  // Built before the lock is taken, so other threads wait only for the stamp and the output.
  std::string line = system_log_line(level, topic, text);
  std::lock_guard<std::mutex> lock(g_lock);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string full = std::string(stamp) + " " + line + "\n";
  if (g_file) {
    std::fwrite(full.data(), 1, full.size(), g_file);
    std::fflush(g_file);
  }
  std::fwrite(full.data(), 1, full.size(), stderr);
  std::fflush(stderr);
}

bool system_log_enabled() { return g_enabled.load(); }
bool system_log_info_enabled() { return g_level.load() > 0; }

void sys_info(const std::string& topic, const std::string& text) {
  if (system_log_enabled() && system_log_info_enabled()) system_log_write(kSysInfo, topic, text);
}
void sys_warn(const std::string& topic, const std::string& text) {
  if (system_log_enabled()) system_log_write(kSysWarn, topic, text);
}
void sys_error(const std::string& topic, const std::string& text) {
  if (system_log_enabled()) system_log_write(kSysError, topic, text);
}

void system_log_close() {
  std::lock_guard<std::mutex> lock(g_lock);
  // The cleared pointer lets a later system_log_init open the file again; lines written in between
  // reach standard error only.
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
}

}  // namespace systemsvc
