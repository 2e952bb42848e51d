#pragma once
// A private copy of a file in memory, sealed so that its bytes can change no
// more, by anybody: what was checked on the way in is what is run or read
// afterwards, whatever happens to the file it came from.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

class SealedFile {
 public:
  SealedFile() = default;
  ~SealedFile() { close(); }
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;
  SealedFile(SealedFile&& other) noexcept;
  SealedFile& operator=(SealedFile&& other) noexcept;

  // Close-on-exec; SpawnOptions::exec_fd runs it.
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  friend bool sealed_file_copy(const std::string&, uint64_t,
                               const std::function<bool(const void*, size_t)>&, SealedFile*, int*);
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Copies the regular file at path into a new memory file that may be run,
// handing every piece to on_bytes (when given) as it goes in, then seals the
// copy against writes, growth, shrinking and further seals. A final symbolic
// link is not followed (ELOOP) and a FIFO or device is refused without
// waiting on it (ENODEV). A file of more than max_bytes fails with EFBIG,
// checked before the copy and again while it runs; on_bytes answering false
// stops it with ECANCELED. False with the error number otherwise.
bool sealed_file_copy(const std::string& path, uint64_t max_bytes,
                      const std::function<bool(const void* data, size_t size)>& on_bytes, SealedFile* out,
                      int* error_number);

}  // namespace platform
