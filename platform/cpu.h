#pragma once
// Processor topology, CPU placement and thread priorities.
//
// Topology comes from /sys/devices/system/cpu: the core of a logical
// processor is its lowest thread sibling, its L3 group the ordinal of the
// level-3 cache that covers it, its efficiency class the rank of its
// cpu_capacity (or 1 for the hybrid "cpu_core" PMU's processors), else 0.
// Tests inject a topology instead of the machine's.

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct CpuLogicalInfo {
  int number = 0;            // logical processor number
  int core = 0;              // lowest logical processor number of its core
  int efficiency_class = 0;  // higher is faster
  int l3_group = -1;         // ordinal of its level-3 cache, -1 when none is known
};

struct CpuTopology {
  std::vector<CpuLogicalInfo> processors;  // ascending number, numbers below 64 only
  std::string name;                        // processor name as reported, "" when unknown
};

// Where the machine's topology is read from; tests point these at fake trees.
struct CpuTopologySources {
  std::string cpu_root = "/sys/devices/system/cpu";
  std::string devices_root = "/sys/devices";  // hybrid PMU folders cpu_core/, cpu_atom/
  std::string cpuinfo_path = "/proc/cpuinfo";
};

// Reads the topology from the given sources; false when no logical processor
// is found. At most 64 processors, numbers 0..63.
bool cpu_topology_read_from(const CpuTopologySources& sources, CpuTopology& out);
// The process's view: the injected topology when one is set, else the machine's.
bool cpu_topology_read(CpuTopology& out);
// Replaces the machine's topology for this process (std::nullopt restores it).
// An injected topology without processors reads as "no information".
void cpu_topology_inject(std::optional<CpuTopology> fake);

// Parses a sysfs CPU list such as "0-3,8,10-11".
std::vector<int> cpu_list_parse(const std::string& text);

// Puts every thread of the process on the given logical processors; threads
// started later inherit the placement from their creator.
bool cpu_place_process(const std::vector<int>& cpus, std::string* error);
// Puts the calling thread on the given logical processors.
bool cpu_place_thread(const std::vector<int>& cpus, std::string* error);
// The logical processors the calling thread may run on.
std::vector<int> cpu_thread_allowed();

// Thread priorities as nice values; background also gets idle I/O priority.
enum class ThreadPriority {
  normal,        // nice 0 (only when the process may lower its nice value again)
  below_normal,  // nice 5
  lowest,        // nice 19
  background,    // nice 19 + idle I/O class
};

bool thread_priority_set(ThreadPriority priority, std::string* error);
// The same for every thread of the process (nice is per thread on Linux).
bool process_priority_set(ThreadPriority priority, std::string* error);

// Real-time scheduling for an audio render thread (the "Pro Audio" class):
// SCHED_FIFO at kProAudioPriority. Refused without the privilege; the caller
// logs the error text and runs on at normal priority.
constexpr int kProAudioPriority = 70;
bool thread_pro_audio_begin(std::string* error);
// Back to normal time-sharing scheduling.
void thread_pro_audio_end();

}  // namespace platform
