#pragma once
// The library state that the store and the folder scan share, guarded by the
// library mutex (the atomics are read without it).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/library/index.h"

namespace library {

struct ScanState {
  std::mutex mutex;
  std::condition_variable wake;
  IndexPtr current;
  std::atomic<uint32_t> update_id{0};
  uint64_t last_fingerprint = 0;
  std::function<void()> listener;
  std::string cache_path;
  std::vector<std::string> folders;
  bool rescan_requested = false;
  bool full_requested = false;
  bool scan_running = false;
  bool running_full = false;
  int64_t scan_start_ns = 0;
  std::atomic<uint64_t> files_seen{0};
  std::string last_scan_text;
  double last_scan_seconds = 0;
  uint64_t last_scan_read = 0;
  bool last_scan_full = false;
  bool from_cache = false;
  std::vector<std::string> problems;
  bool thread_started = false;
};

ScanState& scan_state();
int64_t steady_ns();

}  // namespace library
