#pragma once
// Random bytes from the system's cryptographic generator, for secrets such as
// per-run tokens.

#include <cstddef>

namespace platform {

// Fills the buffer; false only when the system's generator cannot be read.
bool random_bytes(void* buffer, size_t count);

// Tests replace the generator (nullptr restores the system's).
using RandomSource = bool (*)(void* buffer, size_t count);
void random_source_inject(RandomSource source);

}  // namespace platform
