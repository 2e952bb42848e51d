#pragma once
// Process-wide logging of the renderer and the media server, plus the engine
// child's lock-free line writer and a few engine-side helpers.

#include <cstddef>
#include <cstdint>
#include <string>

enum LogLevel : int { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3 };

// Level text: 0 "DEBUG", 1 "INFO", 2 "WARN", anything else "ERROR".
const char* log_level_text(int level);

void log_configure(bool verbose, bool logging_on);
// The media server's log level (0 warnings only, 1 normal, 2 debug; 1 until
// set) and the tests its callers make before they build a line.
void log_set_level(int level);
int log_level();
bool log_info_on();   // logging on and level above 0
bool log_debug_on();  // logging on and level above 1
bool log_enabled();
bool log_verbose();
// One "[date time.ms] [LEVEL] [channel] message" line on standard error.
void log_write(int level, const std::string& channel, const std::string& message);
// A program with a log format of its own (the System service) takes every
// log_write line instead of standard error. nullptr restores standard error.
using LogSink = void (*)(int level, const std::string& channel, const std::string& message);
void log_set_sink(LogSink sink);
// Writes a relayed line unchanged (plus "\n") when logging is on.
void log_echo(const std::string& line);
// Cuts the file behind standard error to length 0.
bool log_clear();

// Formats the renderer log line (no trailing newline handling beyond the "\n").
std::string log_format_line(int level, const std::string& channel, const std::string& message);

// Engine side.
const char* log_timestamp();
void engine_log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats exactly what engine_log_line would write (at most 2047 characters).
std::string engine_log_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
int engine_wsa_start();
uint64_t tick_ms();
void copy_fenced(void* dst, const void* src, size_t n);
const char* stristr(const char* text, const char* pattern);

// Engine lines begin with "time function:line ".
#define ENGINE_LOG(fmt, ...) \
  engine_log_line("%s %s:%d " fmt "\n", log_timestamp(), __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
