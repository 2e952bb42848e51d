#pragma once
// The media server's log state on top of the shared log writer: level and
// on/off, plug-in output lines, and the update-in-progress text.

#include <string>

void server_log_configure(int level, bool on);
// One output line of a plug-in, filtered by its level word and dated when it
// carries only a time of day.
void log_write_plugin_line(const std::string& line);
// Whether a plug-in line would be written at this level, and its final form.
bool plugin_line_wanted(const std::string& line, int level);
std::string plugin_line_dated(const std::string& line, int year, int month, int day);

std::string update_in_progress_text();
std::string update_wait(int seconds);
