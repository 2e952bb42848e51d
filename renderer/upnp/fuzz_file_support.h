#pragma once
// For fuzz targets whose parser reads a file: a private folder for the run,
// removed at exit, and a helper that puts the input into a file in it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz_file {

inline const std::string& folder() {
  // Never destroyed: the exit handler that removes the folder still reads it.
  static const std::string* dir = [] {
    auto* base = new std::string(std::filesystem::temp_directory_path().string() + "/orvik-fuzz-XXXXXX");
    if (!mkdtemp(base->data())) abort();
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder(), ec);
    });
    return base;
  }();
  return *dir;
}

inline void write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

}  // namespace fuzz_file
