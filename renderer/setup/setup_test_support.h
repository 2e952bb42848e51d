#pragma once
// Shared by the setup tests: a temporary data folder set as ProgramData before
// anything reads it, and form requests built from field lists.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

namespace setup_test {

// Removes a test's temporary folder when the process ends.
struct RemovedAtExit {
  std::string path;
  ~RemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline const std::string& data_root() {
  static const std::string root = [] {
    char name[] = "/tmp/orvik-setup-XXXXXX";
    std::string path = mkdtemp(name);
    setenv("ProgramData", path.c_str(), 1);
    // Each test runs as a process of its own: left behind, these folders pile up in /tmp.
    static const RemovedAtExit removed{path};
    return path;
  }();
  return root;
}

inline httplib::Request form(const std::vector<std::pair<std::string, std::string>>& fields) {
  httplib::Request req;
  for (const auto& [k, v] : fields) req.params.emplace(k, v);
  return req;
}

}  // namespace setup_test
