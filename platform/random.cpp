/*
 * Fills a buffer from getrandom, unless a replacement function is installed, whose answer is then
 * returned as it is.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace platform {

namespace {
std::atomic<RandomSource> g_source{nullptr};
}  // namespace

void random_source_inject(RandomSource source) { g_source.store(source); }

bool random_bytes(void* buffer, size_t count) {
  if (RandomSource source = g_source.load()) return source(buffer, count);
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // One call may give fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace platform
