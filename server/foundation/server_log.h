#pragma once
// The media server's log state on top of the shared log writer: level and
// on/off, plug-in output lines, and the update-in-progress text.

#include <cstdint>
#include <functional>
#include <string>

void server_log_configure(int level, bool on);
// One output line of a plug-in, filtered by its level word and dated when it
// carries only a time of day.
void log_write_plugin_line(const std::string& line);
// Whether a plug-in line would be written at this level, and its final form.
bool plugin_line_wanted(const std::string& line, int level);
std::string plugin_line_dated(const std::string& line, int year, int month, int day);

// The text of the suite update installing now: the version "updating.json"
// names, "an update" when it names none, empty when none installs.
std::string update_in_progress_text();
// That text at once when an update installs; otherwise waits until something
// changes in the suite's data folder (a file there made, removed, renamed or
// written) or the time passes, and gives the text read again (empty when
// still none installs). While the folder cannot be watched the text is read
// once a second. give_up, asked once a second, ends the wait early (its
// client has gone, say).
std::string update_wait(int seconds);
std::string update_wait_ms(uint64_t ms, const std::function<bool()>& give_up);
