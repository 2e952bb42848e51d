#pragma once
// Directory listings and positioned file reads.
//
// A listing is readdir plus one fstatat per entry (symbolic links are not
// followed for the entry itself; a link's target is looked at separately).
// Times are given as FILETIME values: 100 ns units since 1601-01-01 UTC.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct FileStat;  // file_write.h

struct DirItem {
  std::string name;
  bool is_dir = false;       // a real directory (not a link to one)
  bool is_file = false;      // a regular file, or a link that ends at one
  bool is_symlink = false;   // the entry itself is a symbolic link
  bool hidden = false;       // the name begins with "."
  std::string link_target_name;  // last component of the link's resolved target
  uint64_t size = 0;
  uint64_t mtime = 0;  // FILETIME
};

// FILETIME of a POSIX time.
uint64_t filetime_from_unix(int64_t seconds, int64_t nanoseconds);

// Lists a folder ("." and ".." left out). False when it cannot be opened.
bool list_directory(const std::string& path, std::vector<DirItem>& out);
// Attributes of one path (links followed). False when it cannot be read.
bool path_stat(const std::string& path, DirItem& out);
bool path_is_directory(const std::string& path);

// A file opened for reading with positioned reads.
class RandomFile {
 public:
  RandomFile() = default;
  explicit RandomFile(const std::string& path) { open(path); }
  ~RandomFile() { close(); }
  RandomFile(const RandomFile&) = delete;
  RandomFile& operator=(const RandomFile&) = delete;

  bool open(const std::string& path);
  // The same for a file read front to back (streaming): the read-ahead hint
  // is sequential instead of random.
  bool open_sequential(const std::string& path);
  // open_sequential for a file that must lie inside one of folders (each
  // given by its real path, see path_real): true only for a regular file
  // whose real path is a folder's or below it, checked on the opened
  // descriptor itself, so that a link or a rename put in place of the file
  // after any earlier look cannot lead elsewhere. Links inside the path are
  // followed (a link from one album to another is fine); the file is looked
  // at before it is opened for reading, so no device or FIFO is ever opened.
  enum class Inside { opened, not_found, not_a_file, outside };
  Inside open_sequential_inside(const std::string& path, const std::vector<std::string>& folders,
                                std::string* real_path = nullptr);
  // Reads from bytes held in memory instead of a file (fuzzing, tests).
  void open_bytes(std::string bytes);
  void close();
  bool is_open() const { return fd_ >= 0 || in_memory_; }
  // True only when exactly n bytes were read at the offset (n = 0 is good).
  bool read_at(uint64_t offset, void* buffer, size_t n) const;
  // Bytes read, up to n (0 on error).
  size_t read_some_at(uint64_t offset, void* buffer, size_t n) const;
  uint64_t size() const;

 private:
  friend class FolderHandle;  // opens entries of a folder held open
  friend class NewFile;       // copies from an open file
  friend bool file_stat_open(const RandomFile& file, FileStat& out);
  int fd_ = -1;
  bool in_memory_ = false;
  std::string bytes_;
};

// Descriptor-level reads of one regular file, for a reader that hands the
// descriptor to another thread (the engine's local tracks).
//
// Opens the path for reading when it names a regular file, and never blocks on
// the way: a FIFO or a device in its place is refused (errno ENODEV, no
// descriptor kept). The descriptor then reads as usual (blocking reads),
// close-on-exec. -1 with errno set otherwise. Close it with fd_close (pipe.h).
int file_open_regular(const std::string& path);
// The open file's size; false when it cannot be read.
bool file_size_of(int fd, uint64_t* size);
// The file is read front to back (a read-ahead hint; nothing when refused).
void file_advise_sequential(int fd);
// One positioned read of at most n bytes: the count read, 0 at the end of the
// file, -1 with errno set on an error (an interrupted read included).
long file_read_some_at(int fd, uint64_t offset, void* buffer, size_t n);

// Whole file into memory; false when it cannot be read or is larger than cap.
bool file_read_all(const std::string& path, std::string& out, uint64_t cap);
bool file_remove(const std::string& path);
// The absolute path with "." and ".." and every link resolved; empty when it
// cannot be resolved (a missing part, no permission).
std::string path_real(const std::string& path);
// True when path is folder or lies below it (both real paths).
bool path_within(const std::string& path, const std::string& folder);

}  // namespace platform
