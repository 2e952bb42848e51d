#include "server/foundation/server_log.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/log.h"
#include "common/suite_files.h"
#include "platform/clock.h"

void server_log_configure(int level, bool on) {
  log_configure(level > 1, on);
  log_set_level(level);
}

bool plugin_line_wanted(const std::string& line, int level) {
  std::string word;
  if (line.size() >= 3) {
    const size_t open = line.find("] [");
    if (open != std::string::npos) {
      const size_t close = line.find(']', open + 3);
      if (close != std::string::npos) word = line.substr(open + 3, close - open - 3);
    }
  }
  if (word == "DEBUG") return level >= 2;
  if (word == "WARN" || word == "ERROR") return true;
  return level >= 1;
}

std::string plugin_line_dated(const std::string& line, int year, int month, int day) {
  auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  if (line.size() >= 10 && line[0] == '[' && digit(1) && digit(2) && line[3] == ':' && line[6] == ':' &&
      line[9] == '.') {
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d ", year, month, day);
    return "[" + std::string(date) + line.substr(1);
  }
  return line;
}

void log_write_plugin_line(const std::string& line) {
  if (!log_enabled()) return;
  if (!plugin_line_wanted(line, log_level())) return;
  const platform::LocalTime t = platform::local_time_now();
  log_echo(plugin_line_dated(line, t.year, t.month, t.day));
}

std::string update_in_progress_text() {
  const UpdateEvent e = update_running_read();
  if (!e.present) return {};
  return e.suite.empty() ? "an update" : e.suite;
}

std::string update_wait(int seconds) {
  std::string text = update_in_progress_text();
  if (!text.empty()) return text;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return update_in_progress_text();
}
