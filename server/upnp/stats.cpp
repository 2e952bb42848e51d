/*
 * Keeps request and byte counts per client in one mutex-guarded table and logs a summary once a
 * client has been quiet for 30 seconds. No timer runs here: idle entries are flushed by the next
 * counted request from any client or by a report call, so a summary can come late. Idleness is
 * measured on a replaceable steady clock, while the printed times come from the system clock.
 */
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "common/log.h"
#include "server/upnp/http_front.h"

namespace {

struct ClientStats {
  uint64_t browse = 0;
  uint64_t search = 0;
  uint64_t bytes = 0;
  int64_t first = 0;  // system clock, 100 ns ticks since 1970
  int64_t last = 0;
  int64_t last_activity = 0;  // steady clock, ns
};

constexpr int64_t kQuietNs = 30'000'000'000;

std::mutex g_mutex;
std::map<std::string, ClientStats> g_table;

int64_t steady_now_default() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
int64_t (*g_steady)() = steady_now_default;

int64_t system_ticks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

std::string clock_text(int64_t ticks) {
  // 10,000,000 ticks of 100 ns make one second; the fraction is dropped.
  std::time_t t = static_cast<std::time_t>(ticks / 10000000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// With g_mutex held.
void flush_idle_locked() {
  const int64_t now = g_steady();
  for (auto it = g_table.begin(); it != g_table.end();) {
    const ClientStats& s = it->second;
    // Strictly less, so an entry quiet for exactly 30 s is flushed.
    if (now - s.last_activity < kQuietNs) {
      ++it;
      continue;
    }
    if (log_info_on()) {
      const uint64_t total = s.browse + s.search;
      std::string line = std::string(total > 100 ? "sync from " : "browsing from ") + it->first + ": " +
                         std::to_string(total) + " requests (" + std::to_string(s.browse) + " Browse, " +
                         std::to_string(s.search) + " Search";
      if (log_debug_on()) line += ", " + number_with_commas(s.bytes) + " bytes sent";
      line += ") " + clock_text(s.first) + " - " + clock_text(s.last);
      log_write(LOG_INFO, "cds", line);
    }
    // Erased even with info logging off, so old entries don't linger.
    it = g_table.erase(it);
  }
}

}  // namespace

std::string number_with_commas(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // For 1234567 commas go before i = 1 and i = 4, with 6 and 3 digits left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void cds_stats_count(const std::string& client, bool is_search) {
  if (!log_info_on()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Flushing before the lookup gives a client that returns after a quiet spell a fresh entry.
  flush_idle_locked();
  ClientStats& s = g_table[client];
  const int64_t now = system_ticks();
  // Both counts are zero only in a new entry, so this must precede the increment.
  if (s.browse == 0 && s.search == 0) s.first = now;
  ++(is_search ? s.search : s.browse);
  s.last = now;
  s.last_activity = g_steady();
}

void cds_stats_add_bytes(const std::string& client, uint64_t bytes) {
  if (!log_debug_on()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_table.find(client);
  // Bytes alone never create an entry or renew its activity time.
  if (it != g_table.end()) it->second.bytes += bytes;
}

void cds_stats_report() {
  std::lock_guard<std::mutex> lock(g_mutex);
  flush_idle_locked();
}

size_t cds_stats_clients() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_table.size();
}

void cds_stats_set_clock(int64_t (*steady_ns)()) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Null restores the real clock.
  g_steady = steady_ns ? steady_ns : steady_now_default;
}
