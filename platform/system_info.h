#pragma once
// What the System tab shows about the machine beyond topology and memory:
// per-processor busy and total times, uptime, the OS release, processor
// frequencies; and owner-only folders for files that decide what the System
// service changes.
//
// Linux: /proc/stat, /proc/uptime, /etc/os-release, cpufreq's
// base_frequency / cpuinfo_max_freq / scaling_cur_freq and /proc/cpuinfo.
// Every source path can be pointed at a fake tree for tests.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct SystemInfoSources {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  std::string os_release_path = "/etc/os-release";
};

// Busy and total time per logical processor in 100-ns units, indexed by
// processor number; a processor missing from /proc/stat (offline) has 0 for
// both. Total is every state but guest time (counted inside user already);
// busy is total less idle and iowait.
struct CpuTimes {
  std::vector<uint64_t> busy;
  std::vector<uint64_t> total;
};

// Parses /proc/stat text ("cpuN user nice system idle iowait irq softirq steal
// ..." in clock ticks). Lines that do not read are skipped; processor numbers
// of 1024 and above are ignored.
CpuTimes cpu_times_parse(const std::string& proc_stat, long ticks_per_second);
// The machine's times; empty lists when /proc/stat cannot be read.
CpuTimes cpu_times_read(const SystemInfoSources& sources = {});

// Seconds since boot from /proc/uptime; 0 when unreadable.
uint64_t uptime_seconds(const SystemInfoSources& sources = {});
uint64_t uptime_parse(const std::string& proc_uptime);

// PRETTY_NAME of os-release (quotes removed), else NAME + " " + VERSION; "" when unknown.
std::string os_release_name(const SystemInfoSources& sources = {});
std::string os_release_parse(const std::string& text);

// The processor's nominal frequency in MHz (cpufreq base_frequency, else
// cpuinfo_max_freq, else the first "cpu MHz" of /proc/cpuinfo); 0 when unknown.
unsigned cpu_base_mhz(const SystemInfoSources& sources = {});
// The highest present frequency over the logical processors in MHz
// (scaling_cur_freq, else "cpu MHz" of /proc/cpuinfo); 0 when unknown.
unsigned cpu_now_mhz(const SystemInfoSources& sources = {});

// Makes sure a folder exists that only this process's user can enter: created
// 0700 when missing; an existing one must be a real folder (not a link) owned
// by that user, and loses any group or other bits. False, with an English
// reason, when that cannot be had.
bool private_folder_ensure(const std::string& path, std::string* error);

}  // namespace platform
