#include "platform/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace platform {

bool file_stat(const std::string& path, FileStat& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime = filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  out.mode = st.st_mode & 07777;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  return true;
}

int NewFile::create(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd_ < 0 ? errno : 0;
}

int NewFile::copy_from(const std::string& src_path, uint64_t length) {
  if (fd_ < 0) return EBADF;
  const int src = ::open(src_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return errno;
  int err = 0;
  uint64_t done = 0;
  bool kernel = true;
  while (done < length && kernel) {
    loff_t in = static_cast<loff_t>(done), out = static_cast<loff_t>(done);
    const ssize_t n = ::copy_file_range(src, &in, fd_, &out, static_cast<size_t>(std::min<uint64_t>(length - done, 1u << 30)), 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
    } else if (n == 0) {
      err = EIO;  // the source ended early
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      kernel = false;  // copy by hand below
    } else {
      err = errno;
      break;
    }
  }
  if (!err && done < length) {
    std::vector<char> buf(1u << 20);
    while (done < length) {
      const ssize_t n = ::pread(src, buf.data(), static_cast<size_t>(std::min<uint64_t>(length - done, buf.size())),
                                static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n == 0 ? EIO : errno;
        break;
      }
      err = write_at(done, buf.data(), static_cast<size_t>(n));
      if (err) break;
      done += static_cast<uint64_t>(n);
    }
  }
  ::close(src);
  return err;
}

int NewFile::write_at(uint64_t offset, const void* data, size_t n) {
  if (fd_ < 0) return EBADF;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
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
  fd_ = -1;
  return r == 0 ? 0 : errno;
}

int file_replace(const std::string& from, const std::string& to, bool flush_folder) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  if (!flush_folder) return 0;
  const std::string parent = path_parent(to);
  const std::string dir = parent.empty() ? std::string(".") : parent;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return 0;
}

}  // namespace platform
