#pragma once
// Reading the renderer's "cpu-layout.json" by text search: the System service
// relies on the member texts exactly as the renderer writes them, one member
// per line, and never parses the document as a whole.

#include <string>
#include <vector>

namespace systemsvc {

constexpr size_t kCoreLayoutReadMax = 65536;

// "<data folder>/cpu-layout.json" read whole up to 64 KiB; "" when missing.
std::string core_layout_read();
// "pinning": true and "meets_minimum": true (one blank after each colon).
bool core_layout_pinning_ok(const std::string& text);
// The "signature" string up to its first ';' (no ";audio=N"); "" when missing.
std::string core_layout_signature(const std::string& text);
// The numbers between the first '[' and ']' after "key" (in quotes); numbers
// are read until the first that does not read.
std::vector<unsigned> core_layout_list(const std::string& text, const std::string& key);
// The decimal number after "key": (blanks skipped), or fallback.
int core_layout_number(const std::string& text, const std::string& key, int fallback);
// The CPUs that may carry the audio output: every entry "cpu.core." of the
// signature after the first whose core differs from the first entry's core.
std::vector<unsigned> audio_core_candidates(const std::string& signature);

}  // namespace systemsvc
