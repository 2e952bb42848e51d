#pragma once
// Writing a new file beside an existing one and moving it into place: the
// primitives of a replace that never leaves a half-written file behind, by
// path or inside a folder held open.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

struct FileStat {
  bool regular = false;
  uint64_t size = 0;
  uint64_t mtime = 0;  // FILETIME
  uint32_t mode = 0;   // permission bits (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t device = 0;  // with inode: which file it is, whatever its name
  uint64_t inode = 0;
};

// Attributes of what the path leads to (links followed). False when it cannot be read.
bool file_stat(const std::string& path, FileStat& out);
// Attributes of an open file. False when it cannot be read.
bool file_stat_open(const RandomFile& file, FileStat& out);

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
  // The same from a file already open (it keeps its offset-free reads).
  int copy_from(const RandomFile& src, uint64_t length);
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
  friend class FolderHandle;  // makes entries of a folder held open
  int copy_from_fd(int src, uint64_t length);
  int fd_ = -1;
};

// Moves from over to (replacing it). 0 or the error number. The folder entry
// is flushed only when asked: after a crash the name leads to the old file
// or to the new one, both whole when the new one was flushed first.
int file_replace(const std::string& from, const std::string& to, bool flush_folder = false);

// A folder held open. Its entries are read, made, removed and renamed
// relative to the folder itself and never through a link in an entry's
// place, so a folder renamed or swapped for a link after it was opened (and
// checked with real_path) cannot lead any of these steps elsewhere.
class FolderHandle {
 public:
  FolderHandle() = default;
  ~FolderHandle() { close(); }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  // Links along the path are followed; real_path says where the folder is.
  // 0 or the error number (ENOTDIR when the path ends at something else).
  int open(const std::string& path);
  void close();
  bool is_open() const { return fd_ >= 0; }
  // Where the opened folder lies now, every link resolved; empty when unknown.
  std::string real_path() const;
  // True when the opened folder is one of folders (real paths) or lies below one.
  bool lies_within(const std::vector<std::string>& folders) const;

  // The entry itself (a link is not followed, so it is not regular). False when there is none.
  bool entry_stat(const std::string& name, FileStat& out) const;
  // Opens an entry for reading when it is a regular file: never through a
  // link (ELOOP) and never waiting on a FIFO or device (ENODEV). 0 or the error number.
  int open_read(const std::string& name, RandomFile& file) const;
  // A new entry for writing, as NewFile::create: EEXIST when the name is taken, a link included.
  int create(const std::string& name, NewFile& file) const;
  // 0 or the error number (ENOENT when there is no such entry).
  int remove(const std::string& name) const;
  // Moves entry from over entry to, both in this folder. 0 or the error number.
  int rename(const std::string& from, const std::string& to) const;
  // Flushes the folder's entries to the disk. 0 or the error number.
  int sync() const;

 private:
  int fd_ = -1;
};

}  // namespace platform
