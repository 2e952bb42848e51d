/*
 * Serves the end of the log file as plain text and empties the log on request. Both handlers
 * choose between the configured log file and the default path, and the running configuration
 * decides which, not the saved one. Viewing goes through read_file_tail, which bounds how much is
 * sent; clearing first checks where the request came from and answers in JSON.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/log.h"
#include "renderer/foundation/settings_file.h"
#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_http.h"

namespace {

constexpr size_t kLogViewMax = 262144;

std::string agent(const httplib::Request& req) {
  return req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "";
}

std::string log_path(const Config& running) {
  return running.logFile.empty() ? default_log_path() : running.logFile;
}

}  // namespace

// Returns at most limit bytes from the end of the file, or an empty string when it cannot be
// opened or examined.
std::string read_file_tail(const std::string& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return "";
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t start = size > limit ? size - limit : 0;
  std::string text;
  if (lseek(fd, static_cast<off_t>(start), SEEK_SET) >= 0) {
    char buf[65536];
    // The limit is tested again on each pass because the file can grow while it is being read.
    while (text.size() < limit) {
      const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - text.size()));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (start > 0) {
    // Reading began inside the file, probably in the middle of a line, so everything through the
    // first line feed is dropped. Without a line feed the text is kept whole.
    const size_t lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
  }
  return text;
}

void setup_log_view(const Config& running, const httplib::Request& req, httplib::Response& res) {
  if (log_enabled())
    log_write(LOG_INFO, "setup",
              "Show log request received from " + request_address(req) + " (User-Agent: " + agent(req) + ")");
  res.set_header("Cache-Control", "no-store");
  const std::string path = log_path(running);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    res.status = 200;
    res.set_content("There is no log file (" + path + ").", "text/plain; charset=utf-8");
    return;
  }
  // Pushes out text still buffered for stderr before the file is read, so that recent output is
  // not held back.
  std::fflush(stderr);
  res.status = 200;
  res.set_content(read_file_tail(path, kLogViewMax), "text/plain; charset=utf-8");
}

void setup_log_clear(const Config& running, const httplib::Request& req, httplib::Response& res) {
  const std::string addr = request_address(req);
  if (log_enabled())
    log_write(LOG_INFO, "setup", "Clear log request received from " + addr + " (User-Agent: " + agent(req) + ")");
  if (!is_setup_request(req)) {
    if (log_enabled()) log_write(LOG_WARN, "setup", "log clear refused (not from the setup page) from " + addr);
    return send_json(res, "{\"ok\":false,\"message\":\"Refused: not from the setup page\"}", 403);
  }
  const char* failed = "{\"ok\":false,\"message\":\"Could not clear the log file.\"}";
  // A configured log file is emptied through log_clear. Without one, the default file is truncated
  // directly further down. Failure to empty the file is answered with status 200 and "ok" false,
  // unlike the 403 for a refused request.
  if (!running.logFile.empty()) {
    if (log_clear()) {
      if (log_enabled())
        log_write(LOG_INFO, "setup",
                  "log cleared from the setup page by " + addr + " (Orvik Sorvane Network Renderer 0.8.1.2)");
      return send_json(res, "{\"ok\":true}", 200);
    }
    if (log_enabled())
      log_write(LOG_WARN, "setup", "log clear requested by " + addr + " failed: the log file could not be emptied");
    return send_json(res, failed, 200);
  }
  const std::string path = default_log_path();
  // There is no O_CREAT, so a missing default log counts as a failure and no empty file is made.
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    if (log_enabled())
      log_write(LOG_WARN, "setup",
                "log clear requested by " + addr + " failed: " + path + " could not be emptied (error " +
                    std::to_string(errno) + ")");
    return send_json(res, failed, 200);
  }
  close(fd);
  if (log_enabled())
    log_write(LOG_INFO, "setup",
              "log file " + path + " cleared from the setup page by " + addr +
                  " (Orvik Sorvane Network Renderer 0.8.1.2)");
  send_json(res, "{\"ok\":true}", 200);
}
