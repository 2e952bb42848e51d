#include "platform/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace platform {
namespace {

// The memory file's name shows in /proc as "memfd:<name>": the source's own
// name tells which file a running copy came from.
std::string memory_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 200) name.resize(200);
  return name.empty() ? std::string("sealed") : name;
}

int memory_file_create(const std::string& name) {
  // Systems that refuse executable memory files by default want MFD_EXEC
  // said; older ones do not know the flag and answer EINVAL.
  int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return fd;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SealedFile::SealedFile(SealedFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
  other.size_ = 0;
}

SealedFile& SealedFile::operator=(SealedFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
    other.size_ = 0;
  }
  return *this;
}

void SealedFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

bool sealed_file_copy(const std::string& path, uint64_t max_bytes,
                      const std::function<bool(const void* data, size_t size)>& on_bytes, SealedFile* out,
                      int* error_number) {
  int scratch = 0;
  if (!error_number) error_number = &scratch;
  out->close();
  // O_NONBLOCK: the open of a FIFO would otherwise wait for a writer.
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) {
    *error_number = errno;
    return false;
  }
  auto fail = [&](int error, int copy) {
    ::close(in);
    if (copy >= 0) ::close(copy);
    *error_number = error;
    return false;
  };
  struct stat st {};
  if (::fstat(in, &st) != 0) return fail(errno, -1);
  if (!S_ISREG(st.st_mode)) return fail(ENODEV, -1);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(EFBIG, -1);
  const int flags = ::fcntl(in, F_GETFL);
  if (flags >= 0) ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK);

  const int copy = memory_file_create(memory_name(path));
  if (copy < 0) return fail(errno, -1);
  std::vector<char> buffer(65536);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, copy);
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) return fail(EFBIG, copy);
    // The piece goes into the copy before anybody looks at it: what on_bytes
    // sees is exactly what the copy holds.
    if (!write_all(copy, buffer.data(), static_cast<size_t>(n))) return fail(errno, copy);
    if (on_bytes && !on_bytes(buffer.data(), static_cast<size_t>(n))) return fail(ECANCELED, copy);
  }
  if (::fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return fail(errno, copy);
  ::close(in);
  out->fd_ = copy;
  out->size_ = total;
  *error_number = 0;
  return true;
}

}  // namespace platform
