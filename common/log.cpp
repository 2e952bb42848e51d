/*
 * Builds log lines and puts them on standard error by two routes. log_write and log_echo go
 * through stdio under one mutex, while engine_log_line formats into a stack buffer and makes a
 * direct write call without the mutex. The switches are atomics, so a caller can test them cheaply
 * before it builds a line. log_write does not test them itself, whereas log_echo does, and a sink
 * takes over the lines of log_write alone.
 */
#include "common/log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"

namespace {

std::mutex g_log_lock;
std::atomic<bool> g_logging_on{false};
std::atomic<bool> g_verbose{false};
// This is a verbosity, where a higher number lets more through, unlike the severity given to
// log_write. At 0 both log_info_on and log_debug_on are false, at 1 only info is on, at 2 both
// are.
std::atomic<int> g_level{1};
std::atomic<LogSink> g_sink{nullptr};

constexpr size_t kEngineLineMax = 2047;

std::string vformat_engine(const char* format, va_list ap) {
  char buf[kEngineLineMax + 1];
  int n = vsnprintf(buf, sizeof buf, format, ap);
  // vsnprintf returns the length it wanted, not what it stored. For 3001 wanted characters the
  // line becomes 2046 characters of text plus the newline. A line of exactly 2047 also comes this
  // way, and its last character is overwritten with a newline.
  if (n < 0 || static_cast<size_t>(n) > kEngineLineMax - 1) {
    // Keep a cut line ending with its newline, 2047 characters in all.
    buf[kEngineLineMax - 1] = '\n';
    buf[kEngineLineMax] = '\0';
    return std::string(buf, kEngineLineMax);
  }
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

const char* log_level_text(int level) {
  switch (level) {
    case 0: return "DEBUG";
    case 1: return "INFO";
    case 2: return "WARN";
    default: return "ERROR";
  }
}

void log_configure(bool verbose, bool logging_on) {
  std::lock_guard<std::mutex> lock(g_log_lock);
  g_verbose = verbose;
  g_logging_on = logging_on;
}

void log_set_level(int level) {
  std::lock_guard<std::mutex> lock(g_log_lock);
  g_level = level;
}
int log_level() { return g_level.load(std::memory_order_relaxed); }
bool log_info_on() { return log_enabled() && log_level() > 0; }
bool log_debug_on() { return log_enabled() && log_level() > 1; }

bool log_enabled() { return g_logging_on.load(std::memory_order_relaxed); }
bool log_verbose() { return g_verbose.load(std::memory_order_relaxed); }

std::string log_format_line(int level, const std::string& channel, const std::string& message) {
  platform::LocalTime t = platform::local_time_now();
  char head[64];
  snprintf(head, sizeof head, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", t.year, t.month, t.day,
           t.hour, t.minute, t.second, t.millisecond);
  std::string line;
  // The stamp, brackets and level take fewer than 64 characters, so the appends below normally
  // need no further allocation.
  line.reserve(64 + channel.size() + message.size());
  line += head;
  line += '[';
  line += log_level_text(level);
  line += "] [";
  line += channel;
  line += "] ";
  // The message is appended and never used as a format, so percent signs in it stay as they are.
  line += message;
  line += '\n';
  return line;
}

void log_set_sink(LogSink sink) { g_sink.store(sink); }

void log_write(int level, const std::string& channel, const std::string& message) {
  // The pointer is loaded once into a local, so a concurrent log_set_sink(nullptr) cannot slip in
  // between the test and the call. The sink runs without the log mutex held.
  if (LogSink sink = g_sink.load()) {
    sink(level, channel, message);
    return;
  }
  std::string line = log_format_line(level, channel, message);  // time read before the lock
  std::lock_guard<std::mutex> lock(g_log_lock);
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

void log_echo(const std::string& line) {
  if (!log_enabled()) return;
  std::lock_guard<std::mutex> lock(g_log_lock);
  fwrite(line.data(), 1, line.size(), stderr);
  fputc('\n', stderr);
  fflush(stderr);
}

bool log_clear() {
  std::lock_guard<std::mutex> lock(g_log_lock);
  // Text still buffered in stdio has to go out first, or it would land in the file after the cut.
  // The cut fails, and false is returned, when standard error is a terminal or a pipe.
  fflush(stderr);
  return ftruncate(fileno(stderr), 0) == 0;
}

const char* log_timestamp() {
  // Each thread has its own buffer, so the returned text is valid until the same thread calls
  // again. Using two stamps in one statement would show the same text twice.
  thread_local char buf[32];
  platform::LocalTime t = platform::local_time_now();
  snprintf(buf, sizeof buf, "[%04u-%02u-%02u %02u:%02u:%02u.%03u]", unsigned(t.year),
           unsigned(t.month), unsigned(t.day), unsigned(t.hour), unsigned(t.minute),
           unsigned(t.second), unsigned(t.millisecond));
  return buf;
}

std::string engine_log_format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = vformat_engine(format, ap);
  va_end(ap);
  return s;
}

void engine_log_line(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = vformat_engine(format, ap);
  va_end(ap);
  // One write call per line, so lines of different threads never interleave.
  ssize_t r = write(STDERR_FILENO, s.data(), s.size());
  (void)r;
}

int engine_wsa_start() { return 0; }  // BSD sockets need no start-up

uint64_t tick_ms() { return platform::monotonic_ms(); }

void copy_fenced(void* dst, const void* src, size_t n) {
  // memcpy may not be given null pointers even for zero bytes, hence the test. The fence after it
  // keeps the copied bytes ahead of atomic stores that the caller makes next.
  if (n) memcpy(dst, src, n);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

const char* stristr(const char* text, const char* pattern) {
  if (!text || !pattern) return nullptr;
  if (!*pattern) return text;
  // Folds ASCII letters only, so the result does not depend on the locale and other bytes must
  // match exactly.
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c); };
  for (const char* t = text; *t; ++t) {
    const char* a = t;
    const char* p = pattern;
    while (*a && *p && lower(static_cast<unsigned char>(*a)) == lower(static_cast<unsigned char>(*p))) {
      ++a;
      ++p;
    }
    // The pattern is used up, so it matched in full from t. If the text ends first, p still points
    // at a character and the search goes on.
    if (!*p) return t;
  }
  return nullptr;
}
