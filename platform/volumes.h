#pragma once
// The machine's mounted volumes, for folder pickers: which file systems hold
// files a user would choose (not proc, sysfs, cgroup, tmpfs and the other
// kernel views), their sizes, and emptying a file in place.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct MountEntry {
  std::string device;       // "/dev/sda1", "server:/export", "overlay"
  std::string mount_point;  // octal escapes of the mount table decoded
  std::string fs_type;
};

// Lines of a mount table ("/proc/self/mounts" form); malformed lines skipped.
std::vector<MountEntry> mounts_parse(const std::string& table);
// The process's mount table; empty when it cannot be read.
std::vector<MountEntry> mounts_read();

enum class VolumeKind { Skip, LocalDisk, Removable, Optical };
// What a folder picker makes of a mount: kernel views, memory file systems
// and network shares are skipped.
VolumeKind volume_kind(const MountEntry& mount);

// Total bytes and bytes free to this process; false when the file system
// cannot be asked (both then 0).
bool volume_space(const std::string& path, uint64_t& total, uint64_t& free_bytes);

// Truncates an existing file to length 0; false with the error number when
// it does not exist or cannot be opened for writing.
bool file_truncate_existing(const std::string& path, int* error_number);

}  // namespace platform
