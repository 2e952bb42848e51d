/*
 * Holds the steps of replacing a file: make a new one, copy or write at explicit offsets, set
 * owner and mode, sync, close, then rename it over the old name. NewFile and FolderHandle each own
 * one descriptor, -1 when closed, and their failing steps return an errno value. FolderHandle
 * resolves entries against its descriptor and stores the descriptors it opens straight into the
 * NewFile or RandomFile passed in. The new file has to be synced before the rename if a crash is
 * to leave either name state whole.
 */
#include "platform/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace platform {

namespace {

void file_stat_fill(const struct stat& st, FileStat& out) {
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime = filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // Drops the file type bits: 0100604 becomes 0604.
  out.mode = st.st_mode & 07777;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
}

}  // namespace

bool file_stat(const std::string& path, FileStat& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  file_stat_fill(st, out);
  return true;
}

bool file_stat_open(const RandomFile& file, FileStat& out) {
  struct stat st;
  if (file.fd_ < 0 || ::fstat(file.fd_, &st) != 0) return false;
  file_stat_fill(st, out);
  return true;
}

int NewFile::create(const std::string& path) {
  close();
  // O_EXCL fails with EEXIST on any existing name, even a dangling link. Mode 0600 keeps the data
  // to its owner until set_owner_and_mode runs.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd_ < 0 ? errno : 0;
}

int NewFile::copy_from(const std::string& src_path, uint64_t length) {
  if (fd_ < 0) return EBADF;
  const int src = ::open(src_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return errno;
  const int err = copy_from_fd(src, length);
  ::close(src);
  return err;
}

int NewFile::copy_from(const RandomFile& src, uint64_t length) {
  if (fd_ < 0) return EBADF;
  if (src.fd_ < 0) return EBADF;
  return copy_from_fd(src.fd_, length);
}

// Tries copy_file_range first and falls back to pread and write_at. Both use explicit offsets, so
// the file position of neither descriptor matters, and they share done, so the fallback resumes
// where the kernel stopped. After an error the part already copied stays in the file.
int NewFile::copy_from_fd(int src, uint64_t length) {
  int err = 0;
  uint64_t done = 0;
  bool kernel = true;
  while (done < length && kernel) {
    loff_t in = static_cast<loff_t>(done), out = static_cast<loff_t>(done);
    // Asks for at most 1 GiB per call and may get less; the loop goes on from what was really
    // copied.
    const ssize_t n = ::copy_file_range(src, &in, fd_, &out, static_cast<size_t>(std::min<uint64_t>(length - done, 1u << 30)), 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
    } else if (n == 0) {
      err = EIO;  // the source ended early
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      // These errors mean the kernel cannot copy between these two files, not that the data is
      // unreadable, so err stays 0 and the second loop takes over.
      kernel = false;  // copy by hand below
    } else {
      err = errno;
      break;
    }
  }
  if (!err && done < length) {
    // The 1 MiB buffer is allocated only when the fallback has work to do.
    std::vector<char> buf(1u << 20);
    while (done < length) {
      const ssize_t n = ::pread(src, buf.data(), static_cast<size_t>(std::min<uint64_t>(length - done, buf.size())),
                                static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // End of file before length is reported as EIO, so a short source never passes for a full
        // copy.
        err = n == 0 ? EIO : errno;
        break;
      }
      err = write_at(done, buf.data(), static_cast<size_t>(n));
      if (err) break;
      done += static_cast<uint64_t>(n);
    }
  }
  return err;
}

int NewFile::write_at(uint64_t offset, const void* data, size_t n) {
  if (fd_ < 0) return EBADF;
  const char* p = static_cast<const char*>(data);
  // pwrite may take fewer bytes than asked: with n = 5 and w = 3, the next round writes the
  // remaining 2 bytes at offset + 3. For n = 0 nothing is written and the result is 0.
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes must end the loop, which would otherwise spin.
    if (w <= 0) return w == 0 ? ENOSPC : errno;
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return 0;
}

int NewFile::set_owner_and_mode(uint32_t uid, uint32_t gid, uint32_t mode) {
  if (fd_ < 0) return EBADF;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno;
  // Skipped when both ids already match, so no change of owner is requested needlessly.
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd_, uid, gid) != 0) return errno;
  // After the owner: a change of owner clears the set-id bits.
  if (::fchmod(fd_, mode & 07777) != 0) return errno;
  return 0;
}

int NewFile::sync() {
  if (fd_ < 0) return EBADF;
  return ::fsync(fd_) == 0 ? 0 : errno;
}

int NewFile::close() {
  if (fd_ < 0) return 0;
  const int r = ::close(fd_);
  // Cleared even when the close failed: Linux has released the number by then, and closing it
  // again could hit a file opened since.
  fd_ = -1;
  return r == 0 ? 0 : errno;
}

int file_replace(const std::string& from, const std::string& to, bool flush_folder) {
  // rename swaps the name in one step but only within a file system; across two it fails with
  // EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  if (!flush_folder) return 0;
  const std::string parent = path_parent(to);
  // A bare file name has no parent part, so the current folder is flushed.
  const std::string dir = parent.empty() ? std::string(".") : parent;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The result stays 0 even if the folder cannot be opened or flushed, because the move itself has
  // already happened.
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return 0;
}

namespace {

// One component, so that no step can leave the folder by its name.
bool entry_name_ok(const std::string& name) {
  // A NUL is refused because c_str() would end there, and the system would see a shorter name than
  // the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

int FolderHandle::open(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd_ < 0 ? errno : 0;
}

void FolderHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string FolderHandle::real_path() const {
  if (fd_ < 0) return {};
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(self.c_str(), buffer, sizeof buffer);
  // readlink adds no terminator and cuts silently, so a completely filled buffer counts as
  // possibly truncated. The link is read anew on each call, which is why a renamed folder shows
  // its new path.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return {};
  return std::string(buffer, static_cast<size_t>(n));
}

bool FolderHandle::lies_within(const std::vector<std::string>& folders) const {
  const std::string real = real_path();
  // An unknown path counts as outside.
  return !real.empty() &&
         std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return path_within(real, f); });
}

bool FolderHandle::entry_stat(const std::string& name, FileStat& out) const {
  struct stat st;
  if (fd_ < 0 || !entry_name_ok(name) || ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  file_stat_fill(st, out);
  return true;
}

int FolderHandle::open_read(const std::string& name, RandomFile& file) const {
  // Closed first, so that after any failure below the caller holds no file.
  file.close();
  if (fd_ < 0) return EBADF;
  if (!entry_name_ok(name)) return EINVAL;
  // O_NONBLOCK: a FIFO in the file's place must not hang the reader.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st;
  // Checks the opened descriptor rather than the name, so the file tested is the one that will be
  // read even if the entry is swapped in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ENODEV;
  }
  file.fd_ = fd;
  return 0;
}

int FolderHandle::create(const std::string& name, NewFile& file) const {
  file.close();
  if (fd_ < 0) return EBADF;
  if (!entry_name_ok(name)) return EINVAL;
  // On failure this stores -1, which leaves file closed.
  file.fd_ = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return file.fd_ < 0 ? errno : 0;
}

int FolderHandle::remove(const std::string& name) const {
  if (fd_ < 0) return EBADF;
  if (!entry_name_ok(name)) return EINVAL;
  // With flags 0 this removes a file or a link itself, but not a folder.
  return ::unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : errno;
}

int FolderHandle::rename(const std::string& from, const std::string& to) const {
  if (fd_ < 0) return EBADF;
  if (!entry_name_ok(from) || !entry_name_ok(to)) return EINVAL;
  // Both names are resolved against the same descriptor, so the entry cannot leave this folder.
  return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? 0 : errno;
}

int FolderHandle::sync() const {
  if (fd_ < 0) return EBADF;
  // Covers the folder's entries, such as a finished rename; file data needs NewFile::sync.
  return ::fsync(fd_) == 0 ? 0 : errno;
}

}  // namespace platform
