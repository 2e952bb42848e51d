#pragma once
// Physical memory figures (the stand-in for the memory status query): total
// and available from /proc/meminfo, installed from the online memory blocks.
// Tests inject figures instead of the machine's.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct MemoryFigures {
  bool ok = false;               // total and available were read
  uint64_t total_bytes = 0;      // MemTotal
  uint64_t available_bytes = 0;  // MemAvailable
  uint64_t installed_bytes = 0;  // online memory blocks, at least total_bytes; total_bytes when unknown
};

// Parses /proc/meminfo text; ok only when both MemTotal and MemAvailable are there.
MemoryFigures memory_figures_parse(const std::string& meminfo);
// Reads the figures from the given files (installed from memory_root's
// block_size_bytes and memoryN/online).
MemoryFigures memory_figures_read_from(const std::string& meminfo_path, const std::string& memory_root);
// The process's view: injected figures when set, else the machine's.
MemoryFigures memory_figures();
void memory_figures_inject(std::optional<MemoryFigures> fake);

// Gives the heap's free pages back to the system (after a large structure was
// replaced, so that the resident size shows what is in use).
void memory_return_free();

}  // namespace platform
