/*
 * Reads machine facts from text files under replaceable roots and turns them into numbers or a
 * name. For processor times, uptime and the OS name, one function fetches the file and a separate
 * parse function works on the text alone, so it can be tested on plain strings. Unreadable input
 * gives an empty or zero result, not an error. The frequency functions try cpufreq first and fall
 * back to cpuinfo. private_folder_ensure stands apart: it changes the file system and reports a
 * reason when it fails.
 */
#include "platform/system_info.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/file_text.h"
#include "platform/paths.h"

namespace platform {

namespace {

// Bounds the lists in cpu_times_parse, which grow to the highest number seen: one line naming
// cpu99999 would otherwise size them for 100000 entries.
constexpr size_t kCpuNumbersMax = 1024;

bool read_u64(const std::string& path, uint64_t& out) {
  std::string text;
  if (!read_text_file(path, text)) return false;
  const char* s = text.c_str();
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s) return false;
  out = v;
  return true;
}

// "cpu MHz : 2400.000" values of /proc/cpuinfo.
std::vector<double> cpuinfo_mhz(const std::string& path) {
  std::vector<double> out;
  std::string text;
  if (!read_text_file(path, text)) return out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 7, "cpu MHz") != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    double v = std::strtod(line.c_str() + colon + 1, &end);
    // strtod moves end only when it read a number; the range check also drops NaN and keeps the
    // callers' casts to unsigned in range.
    if (end != line.c_str() + colon + 1 && v > 0 && v < 1e6) out.push_back(v);
  }
  return out;
}

std::vector<std::string> cpu_dirs(const std::string& root) {
  std::vector<std::string> out;
  DIR* d = opendir(root.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    // The digit test keeps cpu0 and cpu12 but leaves out neighbours such as cpufreq and cpuidle.
    if (std::strncmp(n, "cpu", 3) == 0 && n[3] >= '0' && n[3] <= '9') out.push_back(path_join(root, n));
  }
  closedir(d);
  return out;
}

}  // namespace

CpuTimes cpu_times_parse(const std::string& proc_stat, long ticks_per_second) {
  CpuTimes t;
  if (ticks_per_second <= 0) return t;
  const uint64_t unit = 10000000ull / static_cast<uint64_t>(ticks_per_second);  // 100-ns units per tick
  std::istringstream lines(proc_stat);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    const char* p = line.c_str() + 3;
    char* end = nullptr;
    unsigned long n = std::strtoul(p, &end, 10);
    // A blank must follow the number, so cpu0x is refused instead of being read as processor 0.
    if (end == p || n >= kCpuNumbersMax || (*end != ' ' && *end != '\t')) continue;
    uint64_t f[8] = {};
    int got = 0;
    p = end;
    while (got < 8) {
      while (*p == ' ' || *p == '\t') ++p;
      if (*p < '0' || *p > '9') break;
      f[got++] = std::strtoull(p, &end, 10);
      p = end;
    }
    if (got < 4) continue;  // user nice system idle are always there
    uint64_t total = 0;
    for (int i = 0; i < got; ++i) total += f[i];
    // f[4] is still 0 on a four-field line. For 10 2 3 80 5 1 1 0 the total is 102 and idle is 85,
    // so 17 ticks are busy; at 100 ticks a second that is stored as 1700000.
    uint64_t idle = f[3] + f[4];
    // Both lists grow together so they stay the same length; after cpu0 and cpu2, entry 1 is left
    // at 0.
    if (t.total.size() <= n) {
      t.total.resize(n + 1, 0);
      t.busy.resize(n + 1, 0);
    }
    t.total[n] = total * unit;
    t.busy[n] = idle < total ? (total - idle) * unit : 0;
  }
  return t;
}

CpuTimes cpu_times_read(const SystemInfoSources& sources) {
  std::string text;
  if (!read_text_file(path_join(sources.proc_root, "stat"), text)) return {};
  return cpu_times_parse(text, sysconf(_SC_CLK_TCK));
}

uint64_t uptime_parse(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  double v = std::strtod(s, &end);
  // Written as !(v >= 0) because NaN fails that comparison too; the upper limit keeps the cast to
  // an integer defined.
  if (end == s || !(v >= 0) || v > 1e12) return 0;
  return static_cast<uint64_t>(v);
}

uint64_t uptime_seconds(const SystemInfoSources& sources) {
  std::string text;
  if (!read_text_file(path_join(sources.proc_root, "uptime"), text)) return 0;
  return uptime_parse(text);
}

std::string os_release_parse(const std::string& text) {
  std::string pretty, name, version;
  std::istringstream lines(text);
  std::string line;
  // Strips one matching pair of quotes, then drops each backslash that has a character after it
  // and keeps that character. Bytes below 0x20 are left out, and the result is cut to 200 bytes.
  auto unquote = [](std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      if (static_cast<unsigned char>(v[i]) >= 0x20) out += v[i];
    }
    return out.substr(0, 200);
  };
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 12, "PRETTY_NAME=") == 0) pretty = unquote(line.substr(12));
    else if (line.compare(0, 5, "NAME=") == 0) name = unquote(line.substr(5));
    else if (line.compare(0, 8, "VERSION=") == 0) version = unquote(line.substr(8));
  }
  if (!pretty.empty()) return pretty;
  if (!name.empty() && !version.empty()) return name + " " + version;
  return name;
}

std::string os_release_name(const SystemInfoSources& sources) {
  std::string text;
  if (!read_text_file(sources.os_release_path, text)) return {};
  if (text.size() > 65536) text.resize(65536);
  return os_release_parse(text);
}

unsigned cpu_base_mhz(const SystemInfoSources& sources) {
  std::string cpu0 = path_join(sources.sys_root, "devices/system/cpu/cpu0/cpufreq");
  uint64_t khz = 0;
  // The || stops at the first file that reads, so cpuinfo_max_freq is asked only when
  // base_frequency is missing or holds no number.
  if ((read_u64(path_join(cpu0, "base_frequency"), khz) || read_u64(path_join(cpu0, "cpuinfo_max_freq"), khz)) &&
      khz > 0)
    return static_cast<unsigned>((khz + 500) / 1000);
  std::vector<double> mhz = cpuinfo_mhz(path_join(sources.proc_root, "cpuinfo"));
  return mhz.empty() ? 0 : static_cast<unsigned>(mhz.front() + 0.5);
}

unsigned cpu_now_mhz(const SystemInfoSources& sources) {
  uint64_t best = 0;
  for (const std::string& dir : cpu_dirs(path_join(sources.sys_root, "devices/system/cpu"))) {
    uint64_t khz = 0;
    if (read_u64(path_join(dir, "cpufreq/scaling_cur_freq"), khz) && khz > best) best = khz;
  }
  if (best > 0) return static_cast<unsigned>((best + 500) / 1000);
  double top = 0;
  for (double v : cpuinfo_mhz(path_join(sources.proc_root, "cpuinfo")))
    if (v > top) top = v;
  return static_cast<unsigned>(top + 0.5);
}

bool private_folder_ensure(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + path + " (" + std::strerror(errno) + ")");
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below.
  if (::lstat(path.c_str(), &st) != 0) return fail("cannot read " + path + " (" + std::strerror(errno) + ")");
  if (!S_ISDIR(st.st_mode)) return fail(path + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(path + " belongs to another user");
  // Mode 0755 has 055 under the mask and is reset to 0700; a folder without group or other bits
  // keeps its mode.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return fail("cannot make " + path + " private (" + std::strerror(errno) + ")");
  return true;
}

}  // namespace platform
