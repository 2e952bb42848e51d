#pragma once
// Helpers shared by the output tests: a temporary folder with the suite's data
// folder and a virtual DAC declaration in it, links that stand in for the
// decode thread and the engine, and a bounded wait for a condition.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "renderer/output/sink.h"

namespace outtest {

inline std::atomic<bool> g_decoding{false};
inline std::atomic<bool> g_waits_for_room{false};
inline std::atomic<int> g_room_wakes{0};
inline std::atomic<int> g_engine_wakes{0};

inline bool decoding() { return g_decoding.load(); }
inline bool waits_for_room() { return g_waits_for_room.load(); }
inline void room_available() {
  g_waits_for_room = false;
  ++g_room_wakes;
}
inline void decoder_wake() {}
inline void engine_woken() { ++g_engine_wakes; }

inline const SinkLinks kLinks = {decoding, waits_for_room, room_available, decoder_wake, engine_woken};

inline void use_fake_links() {
  g_decoding = false;
  g_waits_for_room = false;
  g_room_wakes = 0;
  g_engine_wakes = 0;
  sink_set_links(&kLinks);
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << text;
  }
  std::filesystem::rename(tmp, path);
}

inline bool wait_until(const std::function<bool()>& done, int timeoutMs = 5000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// A temporary folder as ProgramData, with an optional virtual DAC declaration.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/orvik-output-XXXXXX";
    const char* made = mkdtemp(name);
    path_ = made ? made : "/tmp/orvik-output";
    setenv("ProgramData", path_.c_str(), 1);
  }
  ~TempFolder() {
    unsetenv("ORVIK_VIRTUAL_DACS");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void declare_dacs(const std::string& ini) {
    write_file(file("dacs.ini"), ini);
    setenv("ORVIK_VIRTUAL_DACS", file("dacs.ini").c_str(), 1);
  }

 private:
  std::string path_;
};

// Captures what is printed on standard output while it lives.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& file) : file_(file) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    FILE* f = fopen(file.c_str(), "wb");
    dup2(fileno(f), STDOUT_FILENO);
    fclose(f);
  }
  std::string finish() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    return read_file(file_);
  }
  ~StdoutCapture() {
    if (saved_ >= 0) finish();
  }

 private:
  std::string file_;
  int saved_ = -1;
};

}  // namespace outtest
