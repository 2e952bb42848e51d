#pragma once
// Physical memory figures (the stand-in for the memory status query): total
// and available from /proc/meminfo, installed from the online memory blocks.
// Tests inject figures instead of the machine's.

#include <cstddef>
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

// Every block of at least bytes comes from the system on its own and goes back
// to it when freed, for the life of the process. The heap otherwise raises
// that bound to the largest block freed so far, and blocks under it stay in
// the heap of the thread that freed them. False when the heap refused (a
// sanitizer's heap does).
bool memory_large_blocks_from_system(size_t bytes);

}  // namespace platform
