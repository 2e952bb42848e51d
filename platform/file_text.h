#pragma once
// Whole-file reads of the small text files the platform layer looks at
// (/proc and /sys entries, the service manager's unit and state files).

#include <string>

namespace platform {

// Reads the whole file into text; false (text untouched) when it cannot be
// opened. Entries of /proc and /sys report no size, so this reads to the end
// rather than by the size the file claims.
bool read_text_file(const std::string& path, std::string& text);

}  // namespace platform
