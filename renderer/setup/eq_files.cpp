/*
 * Lists folders, reads equaliser text files and exports new ones, all limited to a set of root
 * folders. eq_allowed_roots builds the list of roots, and the functions that take a path from the
 * caller pass it through setup_local_path before opening anything. Roots and requested paths are
 * both resolved to real paths first, so the comparison between them is not misled by symbolic
 * links. Failure is reported as false, and reading and exporting add a message.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "common/ini.h"
#include "common/log.h"
#include "platform/paths.h"
#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_http.h"

namespace {

bool ends_with_txt(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".txt";
}

// realpath fails when the path does not exist; out is then left as it was.
bool resolve(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return false;
  out = buf;
  return true;
}

bool below_root(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (path == root) return true;
    // The added slash keeps neighbours out: with the root /srv/eq, the path /srv/eq2 must not
    // match. The root "/" already ends in a slash, and a second one would match nothing.
    const std::string prefix = root == "/" ? root : root + "/";
    if (path.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool is_root(const std::string& path, const std::vector<std::string>& roots) {
  return std::find(roots.begin(), roots.end(), path) != roots.end();
}

// Falls back to the password database when HOME is unset or empty. An empty result means that no
// home folder was found.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

std::string json_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), natural_less);
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? "," : "") + setup_json_quote(names[i]);
  return s + "]";
}

}  // namespace

// Walks both names in step, taking a run of digits as one number and comparing other characters in
// lower case. Names that tie on both counts are still told apart at the end, which gives std::sort
// a fixed order.
bool natural_less(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = static_cast<unsigned char>(a[i]);
    const unsigned char cb = static_cast<unsigned char>(b[j]);
    if (std::isdigit(ca) && std::isdigit(cb)) {
      size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
      // A run of zeros alone has no other digit to find, so min turns the "not found" value into
      // the full length and the run becomes empty, which ranks below any other number.
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      // With leading zeros gone, the longer run is the larger number, so nothing is converted and
      // long runs cannot overflow. "10" against "2" is settled by two digits against one, while
      // "007" and "7" tie and the walk goes on behind them.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie;
      j = je;
      continue;
    }
    const int la = std::tolower(ca), lb = std::tolower(cb);
    if (la != lb) return la < lb;
    ++i;
    ++j;
  }
  // At least one name is used up here, so the one with nothing left comes first. Names equal up to
  // case or leading zeros, such as "EQ" and "eq", fall through to the plain byte comparison.
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;
}

std::vector<std::string> eq_allowed_roots(const Config& running) {
  std::vector<std::string> roots;
  std::string resolved;
  const std::string eq_dir = path_beside(running.settingsPath, "EQ");
  // Has to come before resolve, which fails for a folder that does not exist yet.
  platform::make_dirs(eq_dir);
  if (resolve(eq_dir, resolved)) roots.push_back(resolved);
  const std::string home = home_folder();
  if (!home.empty() && resolve(home, resolved) && !is_root(resolved, roots)) roots.push_back(resolved);
  return roots;
}

bool setup_local_path(const std::string& in, const std::vector<std::string>& roots, std::string& out) {
  // A zero byte would end the string early inside realpath, so the path checked would differ from
  // the one given. The search for "/.." also turns down names that merely begin with two dots.
  if (in.empty() || in[0] != '/' || in.find('\0') != std::string::npos || in.find("/..") != std::string::npos)
    return false;
  std::string path = in;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string resolved;
  if (!resolve(path, resolved) || !below_root(resolved, roots)) return false;
  out = resolved;
  return true;
}

std::string eq_drives_json(const std::vector<std::string>& roots) {
  std::string s = "{\"path\":\"\",\"parent\":null,\"drives\":[";
  const std::string home = home_folder();
  std::string home_resolved;
  resolve(home, home_resolved);
  for (size_t i = 0; i < roots.size(); ++i) {
    const bool is_home = roots[i] == home_resolved;
    s += (i ? "," : "") + std::string("{\"path\":") + setup_json_quote(roots[i]) +
         ",\"name\":" + setup_json_quote(is_home ? "Home" : "EQ") + ",\"label\":" +
         setup_json_quote(is_home ? "your home folder" : "the renderer's EQ folder") +
         ",\"kind\":\"Local disk\"}";
  }
  return s + "]}";
}

bool eq_folder_json(const std::string& path, const std::vector<std::string>& roots, std::string& doc) {
  std::string folder;
  if (!setup_local_path(path, roots, folder)) return false;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  std::vector<std::string> dirs, files;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;  // hidden entries, "." and ".."
    struct stat st {};
    // lstat describes the link itself, so symbolic links are left out of the listing instead of
    // being followed.
    if (lstat((folder + "/" + name).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) dirs.push_back(name);
    else if (S_ISREG(st.st_mode) && name.size() >= 5 && ends_with_txt(name) &&
             static_cast<uint64_t>(st.st_size) <= kEqFileMax)
      files.push_back(name);
  }
  closedir(dir);
  std::string parent;
  // A root gets an empty parent, so the listing offers no way up past it. For a folder such as
  // "/music" the text before the last slash is empty and stands for "/".
  if (!is_root(folder, roots)) {
    parent = folder.substr(0, folder.rfind('/'));
    if (parent.empty()) parent = "/";
  }
  doc = "{\"path\":" + setup_json_quote(folder) + ",\"parent\":" + setup_json_quote(parent) +
        ",\"dirs\":" + json_list(dirs) + ",\"files\":" + json_list(files) + "}";
  return true;
}

bool eq_file_read(const std::string& path, const std::vector<std::string>& roots, std::string& bytes,
                  std::string& error) {
  std::string file;
  if (path.size() <= 4 || !ends_with_txt(path)) {
    error = "not a .txt file on this PC";
    return false;
  }
  // The ending is checked again after resolving, because a link named like a .txt file can lead to
  // a file with another ending.
  if (!setup_local_path(path, roots, file) || !ends_with_txt(file)) {
    error = "not a .txt file on this PC";
    return false;
  }
  // O_NONBLOCK keeps open from waiting when the path is a named pipe. fstat then looks at the
  // opened descriptor, so the type and size checked belong to the file that is read.
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    error = "can't open the file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kEqFileMax) {
    close(fd);
    error = "the file is too large for a filter file";
    return false;
  }
  bytes.assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // One read may return fewer bytes than asked for. End of file or an error stops the loop early,
  // and the length check after it turns that into a failure.
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != bytes.size()) {
    error = "can't read the file";
    return false;
  }
  return true;
}

bool eq_file_export(const std::string& folder, const std::string& chan, const std::string& text,
                    const std::vector<std::string>& roots, std::string& name, std::string& error) {
  std::string dir;
  if (!setup_local_path(folder, roots, dir)) {
    error = "not a folder on this PC";
    return false;
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "can't open the folder";
    return false;
  }
  if (text.empty() || text.size() > kEqFileMax) {
    error = "nothing to write";
    return false;
  }
  std::string base = "Orvik-Sorvane-EQ";
  if (chan == "Left") base += "-Left";
  else if (chan == "Right") base += "-Right";
  else if (!chan.empty()) {
    error = "unknown channel";
    return false;
  }
  if (dir.back() != '/') dir += '/';
  // The first try has no number, then " (2)" up to " (99)" follow, as in "Orvik-Sorvane-EQ-Left
  // (2).txt".
  for (int attempt = 1; attempt <= 99; ++attempt) {
    const std::string candidate = base + (attempt == 1 ? "" : " (" + std::to_string(attempt) + ")") + ".txt";
    const std::string path = dir + candidate;
    // O_EXCL makes open fail when the name is taken, so an existing file is not overwritten and
    // the next number is tried.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error = "can't write in this folder";
      return false;
    }
    const ssize_t n = write(fd, text.data(), text.size());
    const bool ok = n == static_cast<ssize_t>(text.size());
    // close can report a write error late, so its result counts too. An incomplete file is removed
    // before failure is returned.
    if (close(fd) != 0 || !ok) {
      unlink(path.c_str());
      error = "can't write the file";
      return false;
    }
    name = candidate;
    return true;
  }
  error = "too many exported files in this folder";
  return false;
}
