/*
 * Fills DirItem records from directory entries and reads regular files at given offsets. A
 * RandomFile holds one source at a time, a descriptor or bytes in memory; each way of opening
 * closes the old source first, and a failed open leaves the object closed. Its reads use pread,
 * which does not move the file position, so they need no seek and can be const. The file_*
 * functions that take a descriptor leave its ownership with the caller. path_within compares text
 * only, so paths go through resolution first.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Seconds from 1601 to 1970. Times 10000000 units per second this is 116444736000000000, the
// FILETIME of Unix time 0.
constexpr int64_t kFiletimeUnixOffset = 11644473600LL;

// Sets only the type flags, size and time; name, hidden and the link fields keep what the caller
// put there. A FIFO or device ends with both flags false and size 0.
void fill_from_stat(const struct stat& st, DirItem& out) {
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_file = S_ISREG(st.st_mode);
  out.size = out.is_file ? static_cast<uint64_t>(st.st_size) : 0;
  out.mtime = filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

uint64_t filetime_from_unix(int64_t seconds, int64_t nanoseconds) {
  return static_cast<uint64_t>((seconds + kFiletimeUnixOffset) * 10000000LL + nanoseconds / 100);
}

// Entries come in readdir order, which is not sorted. out is emptied even when the folder cannot
// be opened.
bool list_directory(const std::string& path, std::vector<DirItem>& out) {
  out.clear();
  const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* dir = ::fdopendir(dfd);
  // On success the stream owns dfd and closedir closes it; only after a failure must it be closed
  // by hand.
  if (!dir) {
    ::close(dfd);
    return false;
  }
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirItem item;
    item.name = name;
    item.hidden = name[0] == '.';
    struct stat st {};
    // An entry removed since readdir returned it fails here and is left out; the rest of the
    // listing goes on.
    if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      item.is_symlink = true;
      struct stat target {};
      // Flags 0 follow the link. A dangling link, or one to a folder or FIFO, is still listed,
      // with size and mtime 0.
      if (::fstatat(dfd, d->d_name, &target, 0) == 0 && S_ISREG(target.st_mode)) {
        item.is_file = true;
        item.size = static_cast<uint64_t>(target.st_size);
        item.mtime = filetime_from_unix(target.st_mtim.tv_sec, target.st_mtim.tv_nsec);
        const std::string full = path + "/" + name;
        if (char* resolved = ::realpath(full.c_str(), nullptr)) {
          std::string r = resolved;
          std::free(resolved);
          // "/music/a.flac" has its last slash at 6, so the name kept is "a.flac".
          const size_t slash = r.rfind('/');
          item.link_target_name = slash == std::string::npos ? r : r.substr(slash + 1);
        }
      }
      // A link to a directory stays neither file nor directory: never entered.
    } else {
      fill_from_stat(st, item);
    }
    out.push_back(std::move(item));
  }
  ::closedir(dir);
  return true;
}

bool path_stat(const std::string& path, DirItem& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  fill_from_stat(st, out);
  return true;
}

bool path_is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RandomFile::open(const std::string& path) {
  close();
  // O_NONBLOCK: a FIFO put in place of a file must not hang the reader; only
  // regular files are kept open (the flag changes nothing for them).
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return false;
  struct stat st {};
  // Asks the open descriptor, not the name, so the file judged is the file that will be read.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close();
    return false;
  }
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
  return true;
}

bool RandomFile::open_sequential(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd_ >= 0;
}

RandomFile::Inside RandomFile::open_sequential_inside(const std::string& path, const std::vector<std::string>& folders,
                                                     std::string* real_path) {
  close();
  // O_PATH opens nothing: whatever the name leads to now is pinned and
  // looked at before a byte of it is read.
  const int pinned = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (pinned < 0) return Inside::not_found;
  // An O_PATH descriptor cannot be read from. Its /proc link serves twice: readlink gives the
  // file's real path, and opening it gives a readable descriptor for the same file.
  const std::string self = "/proc/self/fd/" + std::to_string(pinned);
  Inside result = Inside::opened;
  struct stat st {};
  std::string real;
  if (::fstat(pinned, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = Inside::not_a_file;
  } else {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(self.c_str(), buffer, sizeof buffer);
    // readlink adds no terminating zero and cuts long paths silently. A full buffer may hold a cut
    // path, so it counts as no path and ends as outside.
    if (n > 0 && static_cast<size_t>(n) < sizeof buffer) real.assign(buffer, static_cast<size_t>(n));
    // A file without a real path lies inside no folder.
    if (real.empty() ||
        std::none_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_within(real, f); }))
      result = Inside::outside;
  }
  if (result == Inside::opened) {
    // Opened through the pinned descriptor: the very file that was checked.
    fd_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat opened {};
    if (fd_ >= 0 && (::fstat(fd_, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) close();
    if (fd_ < 0) result = Inside::not_found;
  }
  // close may change errno, so the value left by the steps above is put back after it.
  const int saved = errno;
  ::close(pinned);
  errno = saved;
  if (result == Inside::opened) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Filled for outside too, and empty for not_a_file. When the first open fails, the function has
  // already returned and the caller's string is untouched.
  if (real_path) *real_path = std::move(real);
  return result;
}

void RandomFile::open_bytes(std::string bytes) {
  close();
  bytes_ = std::move(bytes);
  // The flag, not the length, marks the source as open, so an empty string is an open source of
  // size 0.
  in_memory_ = true;
}

void RandomFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second close harmless: the system may already have given it to
  // another file.
  fd_ = -1;
  in_memory_ = false;
  bytes_.clear();
}

size_t RandomFile::read_some_at(uint64_t offset, void* buffer, size_t n) const {
  if (in_memory_) {
    if (offset >= bytes_.size()) return 0;
    // The check above keeps this subtraction from wrapping. With 3 bytes, offset 2 and n = 2, one
    // byte is copied.
    const size_t k = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, k);
    return k;
  }
  // A larger offset would turn negative as off_t.
  if (fd_ < 0 || offset > static_cast<uint64_t>(LLONG_MAX)) return 0;
  size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  // pread may return fewer bytes than asked, so the loop goes on until n, the end of the file or
  // an error; bytes read before an error still count.
  while (done < n) {
    const ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

bool RandomFile::read_at(uint64_t offset, void* buffer, size_t n) const {
  if (n == 0) return is_open();
  return read_some_at(offset, buffer, n) == n;
}

uint64_t RandomFile::size() const {
  if (in_memory_) return bytes_.size();
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int file_open_regular(const std::string& path) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer that may never
  // come, and the reader with it; the flag changes nothing for a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which could overwrite it.
    errno = ENODEV;
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags as a whole, so the present ones are read first and only
  // O_NONBLOCK is taken out.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool file_size_of(int fd, uint64_t* size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

void file_advise_sequential(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

long file_read_some_at(int fd, uint64_t offset, void* buffer, size_t n) {
  return static_cast<long>(::pread(fd, buffer, n, static_cast<off_t>(offset)));
}

// The size is taken once: a file that shrinks before the read gives false, and bytes added later
// are not read. A size equal to cap is accepted.
bool file_read_all(const std::string& path, std::string& out, uint64_t cap) {
  out.clear();
  RandomFile f(path);
  if (!f.is_open()) return false;
  const uint64_t n = f.size();
  if (n > cap) return false;
  out.resize(static_cast<size_t>(n));
  return f.read_at(0, out.data(), out.size());
}

bool file_remove(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::string path_real(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string out = resolved;
  std::free(resolved);
  return out;
}

bool path_within(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  // "/music" holds "/music/a" but not "/music2/a"; "/" holds everything.
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

}  // namespace platform
