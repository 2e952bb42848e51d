/*
 * Turns mount table text into entries, sorts an entry into a kind by its file system type and
 * mount point, and measures or empties what lies at a path. mounts_read hands the kernel's text to
 * mounts_parse, whose entries can then go to volume_kind, and their mount points to volume_space.
 * Nothing is cached between calls, so a later mounts_read sees new mounts.
 */
#include "platform/volumes.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/file_text.h"

namespace platform {

namespace {

// The mount table writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_octal(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs three characters after the backslash; a shorter or non-octal sequence is copied
    // unchanged. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      // A first digit of at most 3 keeps the value within one byte: \377 is 255.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<MountEntry> mounts_parse(const std::string& table) {
  std::vector<MountEntry> out;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    MountEntry m;
    if (!(fields >> m.device >> m.mount_point >> m.fs_type)) continue;
    // Decoded only after the split at whitespace, or a blank in a path would cut it in two.
    m.device = unescape_octal(m.device);
    m.mount_point = unescape_octal(m.mount_point);
    if (m.mount_point.empty() || m.mount_point[0] != '/') continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountEntry> mounts_read() {
  std::string text;
  if (!read_text_file("/proc/self/mounts", text)) return {};
  return mounts_parse(text);
}

VolumeKind volume_kind(const MountEntry& m) {
  static const char* const kSkipped[] = {
      "proc", "sysfs", "cgroup", "cgroup2", "tmpfs", "devtmpfs", "devpts", "mqueue", "debugfs", "tracefs",
      "securityfs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs", "autofs", "binfmt_misc", "nsfs",
      "ramfs", "rpc_pipefs", "nfsd", "selinuxfs", "efivarfs", "squashfs", "rootfs",
      // network shares are left out, as network drives are
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "afs", "ceph", "glusterfs", "fuse.sshfs"};
  for (const char* t : kSkipped)
    if (m.fs_type == t) return VolumeKind::Skip;
  if (starts_with(m.fs_type, "fuse.gvfs") || m.fs_type == "fuse.portal" || m.fs_type == "fuse.lxcfs")
    return VolumeKind::Skip;
  // The added slash makes "/dev" cover "/dev/shm" but not "/devel".
  for (const char* under : {"/proc", "/sys", "/dev", "/run/user", "/run/credentials"})
    if (m.mount_point == under || starts_with(m.mount_point, (std::string(under) + "/").c_str()))
      return VolumeKind::Skip;
  // Tested before the mount point, so a disc under /media/ is Optical, not Removable.
  if (m.fs_type == "iso9660" || m.fs_type == "udf") return VolumeKind::Optical;
  if (starts_with(m.mount_point, "/media/") || starts_with(m.mount_point, "/run/media/"))
    return VolumeKind::Removable;
  return VolumeKind::LocalDisk;
}

bool volume_space(const std::string& path, uint64_t& total, uint64_t& free_bytes) {
  total = free_bytes = 0;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return false;
  // Block counts are in units of f_frsize; widening first keeps the product from overflowing where
  // those types are 32 bits.
  total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  // f_bavail leaves out blocks reserved for root, unlike f_bfree.
  free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return true;
}

bool file_truncate_existing(const std::string& path, int* error_number) {
  // Without O_CREAT a missing file fails with ENOENT instead of being created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (error_number) *error_number = errno;
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace platform
