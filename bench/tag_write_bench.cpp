// Tags written into 1,000 WAV files (the checked copy with the "id3 " chunk,
// flushed and moved over each file) beside a plain copy of the same files
// flushed to disk, in the same run. Goal: at most 1.5 x the plain copy.
//
// ORVIK_BENCH_WAV_KIB sets the size of each file (default 1024 KiB);
// TMPDIR the disk they are written on.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_write.h"
#include "server/enrich/tag_write.h"
#include "server/library/text.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 1000;

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string wav_bytes(size_t audio) {
  std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(176400) +
                    std::string("\x04\x00\x10\x00", 4);
  std::string data = "data" + le32(static_cast<uint32_t>(audio));
  data.resize(data.size() + audio, '\x11');
  const std::string body = "WAVE" + fmt + data;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

size_t file_bytes() {
  const char* kib = std::getenv("ORVIK_BENCH_WAV_KIB");
  return (kib && *kib ? static_cast<size_t>(std::atol(kib)) : 1024) * 1024;
}

struct Folder {
  fs::path dir;
  std::vector<fs::path> files;
  Folder() {
    dir = fs::temp_directory_path() / ("orvik-tag-write-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string bytes = wav_bytes(file_bytes());
    for (int i = 0; i < kFiles; ++i) {
      files.push_back(dir / (std::to_string(i) + " Track.wav"));
      std::ofstream(files.back(), std::ios::binary) << bytes;
    }
    ::sync();
  }
  ~Folder() { fs::remove_all(dir); }
};

enrich::FileTags tags_for(int i) {
  enrich::FileTags t;
  t.title = "Track " + std::to_string(i);
  t.album = "An Album of Some Length";
  t.artists = {"An Artist"};
  t.album_artists = {"An Artist"};
  t.date = "2001";
  t.track = static_cast<uint32_t>(i % 20 + 1);
  t.disc = 1;
  return t;
}

void BM_TagWrite1000Wavs(benchmark::State& state) {
  for (auto _ : state) {
    Folder f;
    std::vector<enrich::TagWriteJob> jobs;
    for (int i = 0; i < kFiles; ++i) {
      platform::FileStat st;
      platform::file_stat(f.files[i].string(), st);
      jobs.push_back({library::utf8_to_wide(f.files[i].string()), st.size, st.mtime, tags_for(i)});
    }
    const auto start = std::chrono::steady_clock::now();
    for (const enrich::TagWriteJob& j : jobs) {
      std::string error;
      if (!enrich::tags_write_file(j, error)) state.SkipWithError(error.c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(file_bytes()));
}

// The peer: each file copied to a new file and flushed, nothing more.
void BM_PlainCopyFsync1000Wavs(benchmark::State& state) {
  for (auto _ : state) {
    Folder f;
    const auto start = std::chrono::steady_clock::now();
    for (const fs::path& p : f.files) {
      platform::NewFile out;
      const std::string copy = p.string() + ".copy";
      if (out.create(copy) || out.copy_from(p.string(), fs::file_size(p)) || out.sync() || out.close())
        state.SkipWithError("copy failed");
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(file_bytes()));
}

}  // namespace

BENCHMARK(BM_PlainCopyFsync1000Wavs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TagWrite1000Wavs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
