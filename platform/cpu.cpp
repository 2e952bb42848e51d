/*
 * Reads the processor layout from kernel text files and sets CPU affinity and scheduling priority
 * for threads. A topology read takes the online processors, looks up core, capacity and level-3
 * cache of each, then derives efficiency classes and cache groups from the whole set.
 * cpu_topology_read puts a short-lived cache in front of this, and an injected topology overrides
 * both; cache and injection have separate mutexes. The process-wide placement and priority calls
 * loop over the threads, because Linux keeps these settings per thread.
 */
#include "platform/cpu.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/file_text.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr int kMaxCpus = 64;

std::mutex g_inject_mu;  // guards g_injected
std::optional<CpuTopology> g_injected;

bool read_long(const std::string& path, long& value) {
  std::string text;
  if (!read_text_file(path, text)) return false;
  text = trim(text);
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  // Trailing characters make the whole value unreadable: "12" succeeds, "12kB" returns false
  // although value has already been written.
  return end && *end == '\0';
}

// The online logical processors: the "online" list when present, else every
// cpuN folder.
std::vector<int> online_cpus(const std::string& root) {
  std::string text;
  if (read_text_file(path_join(root, "online"), text)) {
    std::vector<int> cpus = cpu_list_parse(trim(text));
    if (!cpus.empty()) return cpus;
  }
  std::vector<int> cpus;
  if (DIR* d = opendir(root.c_str())) {
    while (dirent* e = readdir(d)) {
      const char* n = e->d_name;
      // A digit must follow the prefix, which leaves out neighbours such as cpufreq and cpuidle.
      if (std::strncmp(n, "cpu", 3) != 0 || n[3] < '0' || n[3] > '9') continue;
      char* end = nullptr;
      long v = std::strtol(n + 3, &end, 10);
      if (*end == '\0') cpus.push_back(static_cast<int>(v));
    }
    closedir(d);
  }
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

// Names a core by its lowest sibling, so the hardware threads of one core agree: with the list
// "2,10" both processors yield core 2. Without a readable list the processor counts as its own
// core.
int core_of(const std::string& cpu_dir, int number) {
  std::string text;
  for (const char* f : {"topology/thread_siblings_list", "topology/core_cpus_list"}) {
    if (read_text_file(path_join(cpu_dir, f), text)) {
      std::vector<int> sib = cpu_list_parse(trim(text));
      if (!sib.empty()) return *std::min_element(sib.begin(), sib.end());
    }
  }
  return number;
}

// The level-3 cache's CPU list text of one processor, "" when none is listed.
std::string l3_of(const std::string& cpu_dir) {
  std::string cache = path_join(cpu_dir, "cache");
  DIR* d = opendir(cache.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "index", 5) != 0) continue;
    std::string index = path_join(cache, e->d_name);
    long level = 0;
    std::string shared;
    // The number in the folder name is not the cache level, so the level file decides.
    if (read_long(path_join(index, "level"), level) && level == 3 &&
        read_text_file(path_join(index, "shared_cpu_list"), shared)) {
      found = trim(shared);
      break;
    }
  }
  closedir(d);
  return found;
}

std::string cpu_name_from(const std::string& cpuinfo_path) {
  std::string text;
  if (!read_text_file(cpuinfo_path, text)) return {};
  // x86 says "model name"; some ARM kernels only give "Hardware" or "Model".
  for (const char* key : {"model name", "Model", "Hardware", "cpu model"}) {
    // Each key gets a full pass over the text, so a key earlier in the list wins wherever its line
    // stands.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (trim(line.substr(0, colon)) != key) continue;
      std::string value = trim(line.substr(colon + 1));
      if (!value.empty()) return value;
    }
  }
  return {};
}

std::vector<pid_t> process_threads() {
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      tids.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
    }
    closedir(d);
  }
  // Falls back to the calling thread, so the list is never empty.
  if (tids.empty()) tids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
  return tids;
}

bool make_cpu_set(const std::vector<int>& cpus, cpu_set_t& set, std::string* error) {
  CPU_ZERO(&set);
  int n = 0;
  for (int c : cpus) {
    // CPU_SET takes only numbers below CPU_SETSIZE. Others are skipped, and the call fails only
    // when none remains.
    if (c < 0 || c >= CPU_SETSIZE) continue;
    CPU_SET(c, &set);
    ++n;
  }
  if (n == 0) {
    if (error) *error = "no logical processor to place on";
    return false;
  }
  return true;
}

void set_errno_text(std::string* error, const char* what, int err) {
  if (error) *error = std::string(what) + ": " + std::strerror(err);
}

// A higher nice value means less CPU time, 19 being the least. An unprivileged thread may raise
// its value but usually not lower it again, so a later return to normal can be refused.
int nice_of(ThreadPriority p) {
  switch (p) {
    case ThreadPriority::normal: return 0;
    case ThreadPriority::below_normal: return 5;
    case ThreadPriority::lowest:
    case ThreadPriority::background: return 19;
  }
  return 0;
}

// ioprio_set(IOPRIO_WHO_PROCESS, tid, class << 13 | data); glibc has no wrapper.
bool io_priority_set(pid_t tid, bool idle) {
  constexpr int kWhoProcess = 1;
  constexpr int kClassShift = 13;
  constexpr int kClassBestEffort = 2;
  constexpr int kClassIdle = 3;
  // Idle gives 3 << 13 = 24576; best effort at level 4 gives (2 << 13) | 4 = 16388.
  int value = idle ? (kClassIdle << kClassShift) : (kClassBestEffort << kClassShift) | 4;
  return syscall(SYS_ioprio_set, kWhoProcess, tid, value) == 0;
}

bool priority_set_for(pid_t tid, ThreadPriority priority, std::string* error) {
  // On Linux nice applies to the one thread whose id is given.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_of(priority)) != 0) {
    set_errno_text(error, "the thread priority could not be changed", errno);
    return false;
  }
  if (priority == ThreadPriority::background && !io_priority_set(tid, true)) {
    set_errno_text(error, "the idle I/O priority could not be set", errno);
    return false;
  }
  return true;
}

}  // namespace

// Turns a list such as "0-3,8" into 0, 1, 2, 3, 8. Malformed parts are skipped and the rest kept,
// so "x,5" gives 5; order and duplicates stay as written.
std::vector<int> cpu_list_parse(const std::string& text) {
  std::vector<int> out;
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    part = trim(part);
    if (part.empty()) continue;
    char* end = nullptr;
    long a = std::strtol(part.c_str(), &end, 10);
    if (end == part.c_str()) continue;
    long b = a;
    if (*end == '-') {
      const char* second = end + 1;
      b = std::strtol(second, &end, 10);
      if (end == second) continue;
    }
    // Rejects trailing text, negative numbers, reversed ranges, and spans above 4096 that would
    // flood the vector.
    if (*end != '\0' || a < 0 || b < a || b - a > 4096) continue;
    for (long v = a; v <= b; ++v) out.push_back(static_cast<int>(v));
  }
  return out;
}

// Fills out afresh and returns false when no processor was found; the name may be set even then.
// The vectors processors, capacity and l3_lists grow in step, so one index means the same
// processor in all three.
bool cpu_topology_read_from(const CpuTopologySources& sources, CpuTopology& out) {
  out = CpuTopology{};
  out.name = cpu_name_from(sources.cpuinfo_path);
  std::vector<int> cpus = online_cpus(sources.cpu_root);

  std::vector<long> capacity;
  bool capacity_known = true;
  std::vector<std::string> l3_lists;
  for (int number : cpus) {
    if (number < 0 || number >= kMaxCpus) continue;
    if (static_cast<int>(out.processors.size()) >= kMaxCpus) break;
    std::string dir = path_join(sources.cpu_root, "cpu" + std::to_string(number));
    CpuLogicalInfo info;
    info.number = number;
    info.core = core_of(dir, number);
    long cap = 0;
    if (read_long(path_join(dir, "cpu_capacity"), cap)) {
      capacity.push_back(cap);
    } else {
      capacity_known = false;
      // The zero keeps the indexes aligned; once one capacity is missing, none is used for
      // ranking.
      capacity.push_back(0);
    }
    l3_lists.push_back(l3_of(dir));
    out.processors.push_back(info);
  }
  if (out.processors.empty()) return false;

  // Efficiency class: rank of cpu_capacity when it tells the cores apart,
  // else the hybrid PMU split, else one class for all.
  std::set<long> distinct(capacity.begin(), capacity.end());
  std::string core_pmu;
  if (capacity_known && distinct.size() > 1) {
    // The set is sorted, so the position in it is the rank: capacities 446 and 1024 become classes
    // 0 and 1.
    for (size_t i = 0; i < out.processors.size(); ++i)
      out.processors[i].efficiency_class =
          static_cast<int>(std::distance(distinct.begin(), distinct.find(capacity[i])));
  } else if (read_text_file(path_join(sources.devices_root, "cpu_core/cpus"), core_pmu)) {
    std::vector<int> fast = cpu_list_parse(trim(core_pmu));
    for (CpuLogicalInfo& p : out.processors)
      p.efficiency_class = std::find(fast.begin(), fast.end(), p.number) != fast.end() ? 1 : 0;
  }

  // L3 groups are numbered in the order of their lowest processor.
  std::map<int, std::string> first_cpu_of_list;
  for (const std::string& list : l3_lists) {
    if (list.empty()) continue;
    std::vector<int> members = cpu_list_parse(list);
    if (members.empty()) continue;
    // Keyed by lowest member, so iteration follows processor order: "0-7" and "8-15" get keys 0
    // and 8 and become groups 0 and 1. Ordering by the text would put "16-23" before "8-15".
    first_cpu_of_list[*std::min_element(members.begin(), members.end())] = list;
  }
  std::map<std::string, int> ordinal;
  for (const auto& [first, list] : first_cpu_of_list) ordinal.emplace(list, static_cast<int>(ordinal.size()));
  for (size_t i = 0; i < out.processors.size(); ++i) {
    auto it = ordinal.find(l3_lists[i]);
    out.processors[i].l3_group = it == ordinal.end() ? -1 : it->second;
  }
  return true;
}

bool cpu_topology_read(CpuTopology& out) {
  {
    // An injected topology is returned at once, bypassing the cache, and one without processors
    // counts as a failed read.
    std::lock_guard<std::mutex> guard(g_inject_mu);
    if (g_injected) {
      out = *g_injected;
      return !out.processors.empty();
    }
  }
  // Reading /proc/cpuinfo and the topology folders costs milliseconds; pages
  // that show the processor ask for it on every refresh. CPUs seldom come or
  // go, so a read is kept for a few seconds.
  static std::mutex cache_mu;
  static std::optional<CpuTopology> cached;
  static bool cached_ok = false;
  static std::chrono::steady_clock::time_point cached_at;
  // Held across the read, so callers that arrive together wait for one read rather than each
  // making their own.
  std::lock_guard<std::mutex> guard(cache_mu);
  const auto now = std::chrono::steady_clock::now();
  // A failed read is kept as well, so it is not repeated until the five seconds have passed.
  if (!cached || now - cached_at > std::chrono::seconds(5)) {
    CpuTopology fresh;
    cached_ok = cpu_topology_read_from(CpuTopologySources{}, fresh);
    cached = std::move(fresh);
    cached_at = now;
  }
  out = *cached;
  return cached_ok;
}

void cpu_topology_inject(std::optional<CpuTopology> fake) {
  std::lock_guard<std::mutex> guard(g_inject_mu);
  if (fake) {
    std::sort(fake->processors.begin(), fake->processors.end(),
              [](const CpuLogicalInfo& a, const CpuLogicalInfo& b) { return a.number < b.number; });
  }
  g_injected = std::move(fake);
}

// Goes on after a refusal so that the other threads are still placed; error keeps the first
// reason. Threads that ended since they were listed (ESRCH) are no failure. Threads started later
// inherit the mask of the thread that creates them.
bool cpu_place_process(const std::vector<int>& cpus, std::string* error) {
  cpu_set_t set;
  if (!make_cpu_set(cpus, set, error)) return false;
  bool all = true;
  for (pid_t tid : process_threads()) {
    if (sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) {
      if (all) set_errno_text(error, "the placement was refused", errno);
      all = false;
    }
  }
  return all;
}

bool cpu_place_thread(const std::vector<int>& cpus, std::string* error) {
  cpu_set_t set;
  if (!make_cpu_set(cpus, set, error)) return false;
  // Pthread calls return the error code instead of setting errno, hence rc in the message.
  int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  if (rc != 0) {
    set_errno_text(error, "the placement was refused", rc);
    return false;
  }
  return true;
}

// An empty result means that the mask could not be read.
std::vector<int> cpu_thread_allowed() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

bool thread_priority_set(ThreadPriority priority, std::string* error) {
  return priority_set_for(static_cast<pid_t>(syscall(SYS_gettid)), priority, error);
}

// A failure does not stop the loop, so the remaining threads still get the new priority; the
// result is then false and error holds the first counted failure.
bool process_priority_set(ThreadPriority priority, std::string* error) {
  bool all = true;
  for (pid_t tid : process_threads()) {
    std::string e;
    if (!priority_set_for(tid, priority, &e) && errno != ESRCH) {
      if (all && error) *error = e;
      all = false;
    }
  }
  return all;
}

bool thread_pro_audio_begin(std::string* error) {
  struct sched_param param;
  std::memset(&param, 0, sizeof param);
  // Clamped to the system's maximum, since a value above it would make the call fail.
  param.sched_priority = std::min(kProAudioPriority, sched_get_priority_max(SCHED_FIFO));
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) {
    set_errno_text(error, "real-time scheduling refused", rc);
    return false;
  }
  return true;
}

void thread_pro_audio_end() {
  struct sched_param param;
  // SCHED_OTHER requires a static priority of 0, which the cleared struct provides.
  std::memset(&param, 0, sizeof param);
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

}  // namespace platform
