/*
 * Works out the data folder from the environment and offers small helpers for joining, splitting
 * and creating paths. Results are plain strings, and an empty one means there is no answer.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

std::string program_data_dir() {
  const char* pd = std::getenv("ProgramData");
  // A variable that is set but empty counts as unset, here and below.
  if (pd && *pd) return pd;
  if (geteuid() == 0) return "/var/lib";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share";
}

std::string suite_data_dir() { return path_join(program_data_dir(), "Orvik Audio"); }

std::string executable_path() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length comes from n.
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string executable_dir() { return path_parent(executable_path()); }

// Avoids a doubled slash at the seam: "/a/" and "/b" give "/a/b".
std::string path_join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return b.front() == '/' ? a + b.substr(1) : a + b;
  return b.front() == '/' ? a + b : a + "/" + b;
}

std::string path_parent(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return {};
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = path_parent(path);
  if (!parent.empty() && parent != path) make_dirs(parent);
  // The parent's result isn't needed, since mkdir fails without it. EEXIST covers a folder made by
  // someone else since the stat.
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  return false;
}

}  // namespace platform
