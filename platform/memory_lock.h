#pragma once
// Large blocks of memory that stay resident: the engine's rings are made once
// and must never take a page fault while audio plays.

#include <cstddef>
#include <cstdint>

namespace platform {

// Page size of the machine (4096 when the system does not say).
size_t memory_page_size();

// Reserves and commits `bytes` of read-write memory in one block; null when the
// system refuses it.
void* memory_commit(uint64_t bytes);

// Gives a block from memory_commit back.
void memory_release(void* block, uint64_t bytes);

// Keeps a committed block in RAM. The per-process limit of locked memory is
// raised by `bytes` first where the system allows it. Returns 0 when the block
// is locked, else the system's error number (the block stays usable).
int memory_lock(void* block, uint64_t bytes);

// Text of an error number from memory_lock.
const char* memory_error_text(int error);

}  // namespace platform
