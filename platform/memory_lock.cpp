#include "platform/memory_lock.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

size_t memory_page_size() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

void* memory_commit(uint64_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX) return nullptr;
  void* p = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void memory_release(void* block, uint64_t bytes) {
  if (block && bytes) munmap(block, static_cast<size_t>(bytes));
}

namespace {

// Raises the locked-memory limit by `bytes`: the soft limit up to the hard one,
// and both when the process may (CAP_SYS_RESOURCE). Failure is not an error of
// its own; the mlock that follows tells whether it was enough.
void raise_lock_limit(uint64_t bytes) {
  rlimit lim{};
  if (getrlimit(RLIMIT_MEMLOCK, &lim) != 0) return;
  if (lim.rlim_cur == RLIM_INFINITY) return;
  rlim_t want = lim.rlim_cur + static_cast<rlim_t>(bytes);
  if (want < lim.rlim_cur) want = RLIM_INFINITY;  // overflow
  if (lim.rlim_max == RLIM_INFINITY || want <= lim.rlim_max) {
    rlimit raised{want, lim.rlim_max};
    setrlimit(RLIMIT_MEMLOCK, &raised);
    return;
  }
  rlimit both{want, want};
  if (setrlimit(RLIMIT_MEMLOCK, &both) == 0) return;
  rlimit to_hard{lim.rlim_max, lim.rlim_max};
  setrlimit(RLIMIT_MEMLOCK, &to_hard);
}

}  // namespace

int memory_lock(void* block, uint64_t bytes) {
  if (!block || bytes == 0) return EINVAL;
  raise_lock_limit(bytes);
  if (mlock(block, static_cast<size_t>(bytes)) != 0) return errno ? errno : ENOMEM;
  return 0;
}

const char* memory_error_text(int error) { return strerror(error); }

}  // namespace platform
