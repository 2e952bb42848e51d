/*
 * Builds the paths of the suite's files under the ProgramData root, reads those files in bounded
 * amounts and picks single values out of INI text and one-line JSON. Both INI lookups go through
 * file_read_limited on each call and keep nothing between calls, so a changed file is seen at
 * once. They answer an empty string alike for an unreadable file, a missing key and an empty
 * value. Among the path builders data_folder_path alone creates its folder, so a first write
 * depends on it or on another creator.
 */
#include "system/service/system_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/network_wait.h"
#include "common/suite_files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace systemsvc {

namespace {

// Bounds both INI lookups: a key that lies beyond the first 256 KiB counts as missing.
constexpr size_t kIniReadMax = 262144;
constexpr size_t kInstalledValueMax = 253;  // what fits a 254-byte buffer with its terminator
constexpr size_t kReadChunk = 16384;

}  // namespace

std::string program_data_path() { return platform::program_data_dir(); }

std::string data_folder_path() {
  std::string dir = platform::path_join(program_data_path(), "Orvik Audio");
  ::mkdir(dir.c_str(), 0755);  // an existing folder or a failure: the callers' writes tell
  return dir;
}

// Joins the folder name itself instead of calling data_folder_path, so that a mere lookup leaves
// the disk unchanged.
std::string data_file_path(std::string_view name) {
  return platform::path_join(platform::path_join(program_data_path(), "Orvik Audio"), std::string(name));
}

std::string exe_folder_path() {
  std::string dir = platform::executable_dir();
  return dir.empty() ? "." : dir;
}

std::string renderer_ini_path() {
  return platform::path_join(data_file_path("Orvik Renderer"), "OrvikRenderer.ini");
}

std::string server_ini_path() {
  return platform::path_join(data_file_path("Orvik Server"), "OrvikServer.ini");
}

std::string installed_ini_path() { return data_file_path("installed.ini"); }

uint64_t file_size_of(const std::string& path) {
  struct stat st;
  // Any stat failure gives 0 too, so 0 does not tell an empty file from a missing one.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool file_read_limited(const std::string& path, std::string& text, size_t limit) {
  text.clear();
  // Non-blocking open: a FIFO put in a file's place must not hang a worker.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // Checks the opened descriptor, not the path, so the file tested is the file read. Folders and
  // FIFOs open without an error and are turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  char chunk[kReadChunk];
  while (text.size() < limit) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  // An error halfway discards what was already read, so callers do not parse a partial file as a
  // whole one.
  if (!ok) {
    text.clear();
    return false;
  }
  // Whole chunks are appended, so the text can overshoot: with limit 4 a 10-byte file arrives in
  // one read and is cut back to 4 here.
  if (text.size() > limit) text.resize(limit);
  return true;
}

bool file_read_tail(const std::string& path, std::string& text, size_t limit) {
  text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The window is fixed by the size at this moment. Bytes appended later are not read, and if the
  // file shrinks, pread returns 0 and the text is cut to what arrived.
  const uint64_t start = size > limit ? size - limit : 0;
  text.resize(static_cast<size_t>(size - start));
  size_t got = 0;
  bool ok = true;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, &text[got], text.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(ok ? got : 0);
  if (!ok) return false;
  if (start > 0) {
    // Begin at a whole line: the cut may fall inside a line or a character.
    size_t nl = text.find('\n');
    // Without a newline in the window nothing is erased, so one very long line still yields its
    // end.
    text.erase(0, nl == std::string::npos ? 0 : nl + 1);
  }
  return true;
}

bool file_write_atomic(const std::string& path, std::string_view bytes) {
  return file_write_atomic_via(path + ".new", path, bytes) == AtomicWrite::ok;
}

std::string ini_read_value(const std::string& ini_path, const std::string& key) {
  std::string text;
  if (key.empty() || !file_read_limited(ini_path, text, kIniReadMax)) return {};
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = platform::trim_view(rest.substr(0, end));
    // The npos test ends the loop after a last line without a newline: npos + 1 wraps to 0 and
    // would start the text over.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    // The renderer's per-DAC sections hold keys of the same names.
    if (line.substr(0, 5) == "[DAC ") return {};
    // Other section lines are passed over, which is why a key matches in any section. The DAC test
    // must stay above this line, which would skip that header as well.
    if (line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (platform::trim_view(line.substr(0, eq)) == key) return std::string(platform::trim_view(line.substr(eq + 1)));
  }
  return {};
}

std::string installed_version(const std::string& name) {
  std::string text;
  if (name.empty() || !file_read_limited(installed_ini_path(), text, kIniReadMax)) return {};
  bool in_section = false;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = platform::trim_view(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      in_section = line == "[Installed]";
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || platform::trim_view(line.substr(0, eq)) != name) continue;
    std::string_view value = platform::trim_view(line.substr(eq + 1));
    // The first matching key decides: a value that is too long ends the search with an empty
    // result, and later duplicates are not tried.
    return value.size() > kInstalledValueMax ? std::string() : std::string(value);
  }
  return {};
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Unsigned, because with a signed char the UTF-8 bytes from 0x80 up would be negative and fall
  // into the control character branch.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string json_scan_string(std::string_view json, std::string_view name) {
  std::string pattern;
  pattern.reserve(name.size() + 5);
  pattern += '"';
  pattern += name;
  pattern += "\":\"";
  // The pattern's leading quote keeps "version" from matching inside "xversion". The first match
  // wins, and a blank on either side of the colon prevents one.
  size_t at = json.find(pattern);
  if (at == std::string_view::npos) return {};
  size_t start = at + pattern.size();
  size_t end = json.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(json.substr(start, end - start));
}

std::string utc_minute_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%MZ", &tm);
  return buf;
}

void network_wait_ready(const std::string& preferred, int limit_s) {
  // The shared wait logs on channel "network"; the System service log takes
  // those lines (system_log_init routes the shared log into it).
  network_wait(preferred, limit_s);
}

}  // namespace systemsvc
