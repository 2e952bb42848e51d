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

inline const std::string& data_root() {
  static const std::string root = [] {
    char name[] = "/tmp/orvik-setup-XXXXXX";
    std::string path = mkdtemp(name);
    setenv("ProgramData", path.c_str(), 1);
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
