/*
 * Sets the server's log level, filters and dates the output lines of plug-ins, and reports a suite
 * update that is installing. log_write_plugin_line asks plugin_line_wanted first, so a dropped
 * line costs no clock read. update_wait leads to update_wait_ms, which returns a text found at
 * once or else watches the data folder until a change, the time limit or give_up.
 */
#include "server/foundation/server_log.h"

#include <algorithm>
#include <cstdio>

#include "common/log.h"
#include "common/suite_files.h"
#include "platform/clock.h"
#include "platform/folder_watch.h"

void server_log_configure(int level, bool on) {
  log_configure(level > 1, on);
  log_set_level(level);
}

// The level word stands between the first "] [" and the next "]": in "[12:34:56.789] [DEBUG] text"
// it is DEBUG, which needs level 2. WARN and ERROR pass at any level; another word, or none, needs
// level 1.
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
  // A line that already starts with a full date has no colon at index 3 and stays as it is.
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
  return update_wait_ms(seconds > 0 ? static_cast<uint64_t>(seconds) * 1000 : 0, {});
}

std::string update_wait_ms(uint64_t ms, const std::function<bool()>& give_up) {
  // Watched before the first look, so that an update starting in between is seen.
  platform::FolderWatch watch(program_data_dir());
  std::string text = update_in_progress_text();
  if (!text.empty()) return text;
  const uint64_t end = platform::monotonic_ms() + ms;
  for (uint64_t now = platform::monotonic_ms(); now < end; now = platform::monotonic_ms()) {
    // "updating.json" is written beside and moved in: the events of one
    // write are taken together.
    const platform::FolderWatch::Wait w = watch.wait(std::min<uint64_t>(1000, end - now), 200);
    // Any change in the folder ends the wait, so the text read below may be empty well before the
    // time is up.
    if (w == platform::FolderWatch::Wait::changed) break;
    if (w == platform::FolderWatch::Wait::unwatched && !(text = update_in_progress_text()).empty()) return text;
    if (give_up && give_up()) break;
  }
  return update_in_progress_text();
}
