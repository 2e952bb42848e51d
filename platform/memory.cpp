/*
 * Works out total, available and installed memory from the text files Linux offers. One parser
 * serves both the caller's paths and the machine's own, and each reader then raises the installed
 * figure if the online memory blocks add up to more than the total. Injected figures come before
 * any file is read. The injected value and the cached block count have separate locks, so a slow
 * count does not hold up an injection.
 */
#include "platform/memory.h"

#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/file_text.h"
#include "platform/paths.h"

namespace platform {

namespace {

std::mutex g_inject_mu;  // guards g_injected
std::optional<MemoryFigures> g_injected;

// Online memory blocks times the block size; 0 when the folder is not there.
uint64_t installed_from_blocks(const std::string& memory_root) {
  std::string text;
  if (!read_text_file(path_join(memory_root, "block_size_bytes"), text)) return 0;
  uint64_t block = std::strtoull(text.c_str(), nullptr, 16);  // written in hexadecimal
  if (block == 0) return 0;
  uint64_t online = 0;
  DIR* d = opendir(memory_root.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    // Only "memory" followed by a digit is a block folder. Index 6 can be read because the six
    // matching characters are followed at least by the terminator.
    if (std::strncmp(e->d_name, "memory", 6) != 0 || e->d_name[6] < '0' || e->d_name[6] > '9') continue;
    std::string state;
    if (read_text_file(path_join(path_join(memory_root, e->d_name), "online"), state) && !state.empty() &&
        state[0] == '1')
      ++online;
  }
  closedir(d);
  // Three online blocks of 8000000 hexadecimal bytes give 3 * 128 MiB = 384 MiB.
  return online * block;
}

}  // namespace

MemoryFigures memory_figures_parse(const std::string& meminfo) {
  MemoryFigures f;
  bool have_total = false, have_avail = false;
  std::istringstream lines(meminfo);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    const char* value = line.c_str() + colon + 1;
    char* end = nullptr;
    unsigned long long kb = std::strtoull(value, &end, 10);
    // No digits after the colon: the line is skipped, so its key counts as absent.
    if (end == value) continue;
    if (key == "MemTotal") {
      f.total_bytes = kb * 1024ull;
      have_total = true;
    } else if (key == "MemAvailable") {
      f.available_bytes = kb * 1024ull;
      have_avail = true;
    }
  }
  f.ok = have_total && have_avail;
  // Half a result is dropped, so a failed parse leaves zeros in all the figures, installed
  // included.
  if (!f.ok) f = MemoryFigures{};
  f.installed_bytes = f.total_bytes;
  return f;
}

MemoryFigures memory_figures_read_from(const std::string& meminfo_path, const std::string& memory_root) {
  std::string text;
  if (!read_text_file(meminfo_path, text)) return MemoryFigures{};
  MemoryFigures f = memory_figures_parse(text);
  if (f.ok) {
    uint64_t installed = installed_from_blocks(memory_root);
    // A count of 0 means unknown and so leaves the total in place.
    if (installed > f.installed_bytes) f.installed_bytes = installed;
  }
  return f;
}

MemoryFigures memory_figures() {
  {
    std::lock_guard<std::mutex> guard(g_inject_mu);
    if (g_injected) return *g_injected;
  }
  std::string text;
  if (!read_text_file("/proc/meminfo", text)) return MemoryFigures{};
  MemoryFigures f = memory_figures_parse(text);
  if (!f.ok) return f;
  // Counting the online blocks reads a file per block (hundreds on a large
  // machine); memory is seldom added or taken away, so the count is kept a minute.
  static std::mutex blocks_mu;
  static uint64_t blocks_installed = 0;
  static std::chrono::steady_clock::time_point blocks_at;
  static bool blocks_read = false;
  uint64_t installed = 0;
  {
    std::lock_guard<std::mutex> guard(blocks_mu);
    const auto now = std::chrono::steady_clock::now();
    // The lock is held while counting, so callers arriving together wait for one count. A result
    // of 0 is kept for the minute too.
    if (!blocks_read || now - blocks_at > std::chrono::minutes(1)) {
      blocks_installed = installed_from_blocks("/sys/devices/system/memory");
      blocks_at = now;
      blocks_read = true;
    }
    installed = blocks_installed;
  }
  if (installed > f.installed_bytes) f.installed_bytes = installed;
  return f;
}

void memory_figures_inject(std::optional<MemoryFigures> fake) {
  std::lock_guard<std::mutex> guard(g_inject_mu);
  g_injected = fake;
}

void memory_return_free() { malloc_trim(0); }

}  // namespace platform
