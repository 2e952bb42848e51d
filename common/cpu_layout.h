#pragma once
// The suite's plan of processor cores: the OS keeps core 0, the render thread
// gets one logical processor of a fast core, the audio engine another whole
// fast core, the renderer's UPnP process and the media server the remaining
// (preferably efficiency) cores. Worked out once per process, written to
// "cpu-layout.json" for the other programs, and used to place processes and
// threads. Also holds the machine-wide DAC-probe lock.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cpu.h"

constexpr int kCpuMaxLogical = 64;
constexpr int kCpuMaxPerCore = 8;
constexpr int kCpuMinCores = 4;
// Version of the role rules, written as "rules" so that readers can tell
// plans made by other rules apart.
constexpr int kCpuLayoutRules = 2;
constexpr int kCpuLayoutLockWaitMs = 5000;
constexpr int kDacProbeWaitMs = 60000;

inline constexpr const char* kCpuLayoutMutex = "Global\\OrvikAudioCoreLayout";
inline constexpr const char* kDacProbeMutex = "Global\\OrvikSorvaneNetworkRenderer.DacProbe";
inline constexpr const char* kAudioCoreEnv = "ORVIK_AUDIO_CORE";

// Up to 64 logical processor numbers (or, for the position lists, core
// positions) in order.
struct CpuRole {
  int count = 0;
  int numbers[kCpuMaxLogical] = {};
};

// A core's "position" is its index in the core order: cores sorted by their
// lowest logical processor number. Position 0 is the OS's core.
struct CpuLayout {
  bool valid = false;           // the topology listed at least one logical processor
  char name[49] = {};           // processor name, safe to write into JSON unescaped
  unsigned int logical = 0;     // logical processors counted
  unsigned int physical = 0;    // physical cores counted
  bool hyperthreading = false;  // logical > physical
  bool hybrid = false;          // efficiency classes differ
  bool avx_fma = false;         // instruction-set flags, never set
  bool avx2 = false;
  bool avx512 = false;
  bool pinning_possible = false;  // physical >= 4 ("meets_minimum")
  char signature[1024] = {};      // processor list (+ ";audio=N" for a valid chosen audio core)
  char layout_text[128] = {};     // one-line summary of the plan
  CpuRole render;
  CpuRole engine;
  CpuRole upnp;
  int performance_cores = 0;  // cores of the highest efficiency class
  int e_cores = 0;            // lower-class cores (positions 1+) sharing the last P-core's L3
  int low_power_cores = 0;    // lower-class cores outside it; left to the OS
  int render_core_position = -1;
  int engine_core_position = -1;
  CpuRole server;
  CpuRole upnp_core_positions;
  CpuRole server_core_positions;
  char description[200] = {};  // the plan in words, for the setup page
  // Kept beside the plan and written into "cpu-layout.json":
  int automatic_audio_core = -1;  // first logical processor of the automatic render core
  int chosen_audio_core = -1;     // the user's validated choice
};

// The process's layout, built from the machine (or injected) topology on the
// first call. The first call must come before other threads use it.
const CpuLayout& cpu_layout_get();

// Builds a layout from a topology: the processor name, the counts, the audio
// core choice ("ORVIK_AUDIO_CORE", else "audio-core.txt", which then sets
// "ORVIK_AUDIO_CORE" for child processes) and the roles. A topology without
// processors gives an invalid layout.
void cpu_layout_build_from(const platform::CpuTopology& topology, CpuLayout& out);

// Where the layout file lives.
std::string cpu_layout_path();
// The exact bytes of "cpu-layout.json" for a layout (readers search it for
// pieces such as "\"pinning\": true", so every blank matters).
std::string cpu_layout_json(const CpuLayout& layout, bool pinning, const std::string& written_by,
                            const platform::LocalTime& decided);
// Writes "cpu-layout.json" under the layout mutex (5 s wait): 1 written, 0
// already up to date (same signature, rules and pinning), -1 not written with
// `error` set.
int cpu_layout_write(bool pinning, const std::string& written_by, std::string& error);
// The same for a given layout and lock wait.
int cpu_layout_write_for(const CpuLayout& layout, bool pinning, const std::string& written_by,
                         std::string& error, int lock_wait_ms);

// The role in words ("none", "core 11", "logical processors 8, 9"), cut to
// the buffer.
void cpu_role_describe(const CpuRole& role, char* buffer, size_t size);
void cpu_role_describe_in(const CpuLayout& layout, const CpuRole& role, char* buffer, size_t size);

// The processor ids of a role as the placement calls take them; 0 on failure
// with `error` set.
int cpu_set_ids(const CpuRole& role, std::vector<int>& ids, std::string& error);
int cpu_set_ids_in(const CpuLayout& layout, const CpuRole& role, std::vector<int>& ids, std::string& error);
// Places the whole process / the calling thread on the role.
bool cpu_place_process(const CpuRole& role, std::string& error);
bool cpu_place_thread(const CpuRole& role, std::string& error);

// Machine-wide lock around DAC probing and listing, recursive for one thread.
// Waits at most 60 s; when that runs out the caller goes on without the lock
// and its unlock is harmless.
void dac_probe_lock();
void dac_probe_unlock();
