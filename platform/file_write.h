#pragma once
// Writing a new file beside an existing one and moving it into place: the
// primitives of a replace that never leaves a half-written file behind.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct FileStat {
  bool regular = false;
  uint64_t size = 0;
  uint64_t mtime = 0;  // FILETIME
  uint32_t mode = 0;   // permission bits (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Attributes of what the path leads to (links followed). False when it cannot be read.
bool file_stat(const std::string& path, FileStat& out);

// A file made new for writing. Nothing of that name may exist (a link
// planted there is not followed), so the data lands in a file of our own.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile() { close(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // 0 or the system error number.
  int create(const std::string& path);
  // Copies the first `length` bytes of the file at src_path to the start of
  // this one (the kernel copies where it can). 0 or the error number.
  int copy_from(const std::string& src_path, uint64_t length);
  // All n bytes at the offset; 0 or the error number (ENOSPC for a full disk).
  int write_at(uint64_t offset, const void* data, size_t n);
  // Owner and permission bits as given; 0 or the error number.
  int set_owner_and_mode(uint32_t uid, uint32_t gid, uint32_t mode);
  // Flushes the data to the disk; 0 or the error number.
  int sync();
  // 0 or the error number of the close.
  int close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Moves from over to (replacing it). 0 or the error number. The folder entry
// is flushed only when asked: after a crash the name leads to the old file
// or to the new one, both whole when the new one was flushed first.
int file_replace(const std::string& from, const std::string& to, bool flush_folder = false);

}  // namespace platform
