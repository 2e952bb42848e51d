// Verifying a downloaded installer: SHA-256 of a 200 MB file with the
// updater's own reader (64 KiB reads, OpenSSL), beside sha256sum on the same
// file in the same run. The file is read once first so both read from the
// page cache. Goal: at least 0.9 times sha256sum's speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "system/updates/web_client.h"

namespace {

constexpr size_t kSize = 200u * 1000u * 1000u;

const std::string& installer_file() {
  // Never destroyed: the exit handler that deletes the file still reads it.
  static const std::string& path = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvik-sha-bench-" + std::to_string(::getpid()) + ".bin";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> block(1 << 20);
    uint32_t x = 12345;
    for (char& c : block) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    for (size_t done = 0; done < kSize; done += block.size()) {
      const size_t n = std::min(block.size(), kSize - done);
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    }
    ::close(fd);
    std::string hex;
    uint64_t size = 0;
    updates::file_sha256_hex(p, &hex, &size);  // into the page cache
    return p;
  }());
  static const int cleanup = std::atexit([] { ::unlink(installer_file().c_str()); });
  (void)cleanup;
  return path;
}

void BM_UpdaterSha256(benchmark::State& state) {
  const std::string& path = installer_file();
  for (auto _ : state) {
    std::string hex;
    uint64_t size = 0;
    if (!updates::file_sha256_hex(path, &hex, &size) || size != kSize) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Sha256sum(benchmark::State& state) {
  const std::string cmd = "sha256sum '" + installer_file() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(BM_UpdaterSha256)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_MAIN();
