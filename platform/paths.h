#pragma once
// Where the suite keeps its files.

#include <string>

namespace platform {

// The machine-wide data root that stands in for %ProgramData%: $ProgramData when
// set, else /var/lib as root, else $XDG_DATA_HOME (default ~/.local/share).
std::string program_data_dir();
// program_data_dir() + "/Orvik Audio".
std::string suite_data_dir();
// Path of the running program (/proc/self/exe).
std::string executable_path();
// The folder holding the running program.
std::string executable_dir();
// "/" join that does not double separators.
std::string path_join(const std::string& a, const std::string& b);
// Parent folder of a path ("" when it has none).
std::string path_parent(const std::string& path);
// Creates a folder and its parents; true when it exists afterwards.
bool make_dirs(const std::string& path);
// The null device ("NUL" on the original platform).
inline const char* null_device() { return "/dev/null"; }

}  // namespace platform
