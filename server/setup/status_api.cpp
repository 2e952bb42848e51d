/*
 * Answers the setup page's requests for status, log, folders, rescans and updates, mostly as JSON
 * built by hand. The handlers that change something test the setup guard before they act, and a
 * failed action is usually answered with HTTP status 200 and "ok":false, so clients must read the
 * body. The shared state here is the count of held update waits, in all and per client, with their
 * time limit, all under g_wait_lock. A wait is admitted, sleeps without the lock, and is then
 * released exactly once.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "common/log.h"
#include "common/setup_http.h"
#include "common/status.h"
#include "common/suite_files.h"
#include "platform/files.h"
#include "platform/volumes.h"
#include "server/enrich/foldertag.h"
#include "server/foundation/server_log.h"
#include "server/foundation/server_main.h"
#include "server/library/index.h"
#include "server/library/scan.h"
#include "server/library/text.h"
#include "server/setup/setup_api.h"
#include "server/upnp/gena.h"
#include "server/upnp/http_front.h"

namespace {

// The log view shows at most the last 256 KiB (262144 bytes) of the file.
constexpr size_t kLogViewMax = 262144;

// Writes six decimals, so 1.5 becomes "1.500000". The decimal mark follows the C locale, and JSON
// needs it to be a point. Text beyond the buffer is cut by snprintf, not written past the end.
std::string fixed6(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", value);
  return buf;
}

bool info_on() { return log_enabled() && log_info_on(); }

std::string client_text(const httplib::Request& req) {
  return req.remote_addr + " (" + req.get_header_value("User-Agent") + ")";
}

// The text is quoted for JSON, so a path with quotes or backslashes in it cannot break the answer.
std::string error_body(const std::string& text) {
  return "{\"ok\":false,\"error\":" + setup_json_quote(text) + "}";
}

// Update-wait requests held now, in all and per client address. Their lane
// has room beyond them, so that the next one hears "busy" from here.
static_assert(kUpdateWaitMax < kLongPollWorkers, "the long-poll lane outnumbers the waits");
std::mutex g_wait_lock;  // guards the three below
size_t g_waits = 0;
// A client has an entry only while it holds a wait, which keeps the map from growing with each
// address ever seen.
std::map<std::string, size_t> g_waits_by_client;
// Five minutes. Read once at the start of each wait.
int g_wait_limit_ms = 300000;

// Takes a slot if both the total and the client's own count have room. The two counters move
// together under the lock, and each true answer must be paired with one wait_release for the same
// client text.
bool wait_admit(const std::string& client) {
  std::lock_guard<std::mutex> lock(g_wait_lock);
  size_t& mine = g_waits_by_client[client];
  if (g_waits >= kUpdateWaitMax || mine >= kUpdateWaitPerClient) {
    // The lookup above made a zero entry for an unknown client. It is removed again on refusal,
    // while a client that already holds waits keeps its count.
    if (mine == 0) g_waits_by_client.erase(client);
    return false;
  }
  ++mine;
  ++g_waits;
  return true;
}

// Call it only after a successful wait_admit. The total is unsigned, so one release too many at
// zero would wrap to a huge number and make later admissions fail.
void wait_release(const std::string& client) {
  std::lock_guard<std::mutex> lock(g_wait_lock);
  --g_waits;
  auto it = g_waits_by_client.find(client);
  if (it != g_waits_by_client.end() && --it->second == 0) g_waits_by_client.erase(it);
}

// Drops quotes, backslashes and control characters instead of escaping them, so the result can
// stand between literal quotes. For example, a"b becomes ab. The cast matters where char is
// signed: without it, bytes of UTF-8 letters would be negative and be dropped too.
std::string update_text_cleaned(const std::string& text) {
  std::string out;
  for (char ch : text)
    if (ch != '"' && ch != '\\' && static_cast<unsigned char>(ch) >= 0x20) out += ch;
  return out;
}

}  // namespace

// The library numbers come from one copy of the status, while subscribers and tag results are
// asked for separately and may be slightly newer. The tag results go in unquoted, so they must
// already be a JSON value.
std::string server_status_json() {
  const library::LibraryStatus st = library::library_status();
  std::string j;
  j.reserve(512);
  j += "{\"instance\":" + setup_json_quote(setup_instance_id());
  j += ",\"scanning\":" + json_bool(st.scanning);
  j += ",\"full\":" + json_bool(st.full);
  j += ",\"scanSec\":" + fixed6(st.scanSec);
  j += ",\"lastScanFull\":" + json_bool(st.lastScanFull);
  j += ",\"filesSeen\":" + std::to_string(st.filesSeen);
  j += ",\"tracks\":" + std::to_string(st.tracks);
  j += ",\"folders\":" + std::to_string(st.folders);
  j += ",\"albums\":" + std::to_string(st.albums);
  j += ",\"artists\":" + std::to_string(st.artists);
  j += ",\"tagged\":" + std::to_string(st.tagged);
  j += ",\"embeddedArt\":" + std::to_string(st.embeddedArt);
  j += ",\"lastScanRead\":" + std::to_string(st.lastScanRead);
  j += ",\"fromCache\":" + json_bool(st.fromCache);
  j += ",\"lastScan\":" + setup_json_quote(st.lastScan);
  j += ",\"lastScanSec\":" + fixed6(st.lastScanSec);
  j += ",\"updateId\":" + std::to_string(st.updateId);
  j += ",\"subscribers\":" + std::to_string(gena_subscriber_count());
  j += ",\"problems\":" + json_string_array(st.problems);
  j += ",\"tagResults\":" + enrich::foldertag_status_json() + "}";
  return j;
}

std::string setup_log_path(const ServerSettings& running) {
  return running.logFile.empty() ? default_log_path() : running.logFile;
}

// Returns the end of the file, or an empty text if it cannot be opened. With 1000 bytes and a
// limit of 400, reading starts at 600 and the text up to the first line feed is dropped, as it is
// probably half a line. If those 400 bytes hold no line feed, the result is empty.
std::string log_tail_read(const std::string& path, size_t max_bytes) {
  platform::RandomFile file;
  if (!file.open_sequential(path)) return "";
  const uint64_t size = file.size();
  const uint64_t start = size > max_bytes ? size - max_bytes : 0;
  std::string text(static_cast<size_t>(size - start), '\0');
  // The file can shrink between the size query and the read, so the text is cut to what was really
  // read; otherwise NUL bytes would trail it.
  text.resize(file.read_some_at(start, text.data(), text.size()));
  if (start > 0) {
    const size_t lf = text.find('\n');
    text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
  }
  return text;
}

void log_get(const ServerSettings& running, const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  cds_stats_report();
  const std::string path = setup_log_path(running);
  platform::DirItem item;
  res.status = 200;
  // A missing file is no HTTP error here: the answer is a plain sentence with status 200, shown
  // where the log would be.
  if (!platform::path_stat(path, item)) {
    res.set_content("There is no log file (" + path + ").", "text/plain; charset=utf-8");
    return;
  }
  // Pushes out what stdio still holds for stderr, so that lines redirected to the log file are
  // there before it is read.
  std::fflush(stderr);
  res.set_content(log_tail_read(path, kLogViewMax), "text/plain; charset=utf-8");
}

// Empties the log in one of two ways. A configured log file goes through the logger's own
// log_clear; without one, the file at the default path is truncated directly and must already
// exist.
void log_clear_post(const ServerSettings& running, const httplib::Request& req, httplib::Response& res) {
  const std::string client = client_text(req);
  // The header is tested alone first, so that this refusal gets its own log line and message. The
  // full guard below then also covers the Host.
  if (!setup_header_ok(req)) {
    if (log_enabled())
      log_write(LOG_WARN, "setup",
                "clear log refused: not from the setup page (no X-Setup header) - " + client);
    return send_json(res, "{\"ok\":false,\"error\":\"Refused: not from the setup page.\"}", 403);
  }
  if (!setup_guard_ok(req)) return send_forbidden(res);
  const std::string product = std::string(kServerProduct) + " " + kServerVersion;
  if (!running.logFile.empty()) {
    if (log_clear()) {
      if (info_on()) log_write(LOG_INFO, "setup", product + " - log cleared from the setup page by " + client);
      return send_json(res, "{\"ok\":true}", 200);
    }
    if (log_enabled())
      log_write(LOG_ERROR, "setup",
                "clear log failed: the log file could not be emptied (error " + std::to_string(errno) + ") - " +
                    client);
    return send_json(res, error_body("Could not clear the log file."), 200);
  }
  const std::string path = setup_log_path(running);
  int err = 0;
  if (platform::file_truncate_existing(path, &err)) {
    if (info_on())
      log_write(LOG_INFO, "setup", product + " - log file " + path + " cleared from the setup page by " + client);
    return send_json(res, "{\"ok\":true}", 200);
  }
  if (log_enabled())
    log_write(LOG_WARN, "setup",
              "clear log failed: " + path + " could not be emptied (error " + std::to_string(err) + ") - " + client);
  send_json(res, error_body("Could not clear " + path + "."), 200);
}

std::string drives_json() {
  std::vector<platform::MountEntry> mounts = platform::mounts_read();
  // A mount point mounted over again shows its last mount; bind mounts of
  // files (containers) are no folders.
  std::vector<std::pair<platform::MountEntry, platform::VolumeKind>> shown;
  for (const platform::MountEntry& m : mounts) {
    const platform::VolumeKind kind = platform::volume_kind(m);
    // An earlier entry for the same mount point is removed before the new one is judged. So a disk
    // at /mnt that is later covered by a mount of kind Skip disappears from the list, as its files
    // can no longer be reached there.
    shown.erase(std::remove_if(shown.begin(), shown.end(),
                               [&](const auto& s) { return s.first.mount_point == m.mount_point; }),
                shown.end());
    if (kind == platform::VolumeKind::Skip || !platform::path_is_directory(m.mount_point)) continue;
    shown.emplace_back(m, kind);
  }
  std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
    return library::natural_compare_utf8(a.first.mount_point, b.first.mount_point) < 0;
  });
  std::string j = "{\"path\":\"\",\"parent\":null,\"drives\":[";
  bool first = true;
  for (const auto& [m, kind] : shown) {
    // Starts at zero, so a volume whose space is not filled in shows as 0 and not as random
    // numbers.
    uint64_t total = 0, free_bytes = 0;
    platform::volume_space(m.mount_point, total, free_bytes);
    const char* kind_text = kind == platform::VolumeKind::Optical     ? "Optical drive"
                            : kind == platform::VolumeKind::Removable ? "Removable drive"
                                                                       : "Local disk";
    if (!first) j += ',';
    first = false;
    // Turns bytes into units of 2^30: 2147483648 bytes give 2.000000.
    const double gib = 1.0 / (1024.0 * 1024.0 * 1024.0);
    j += "{\"path\":" + setup_json_quote(m.mount_point) + ",\"name\":" + setup_json_quote(m.mount_point) +
         ",\"label\":" + setup_json_quote(m.device) + ",\"kind\":" + setup_json_quote(kind_text) +
         ",\"totalGb\":" + fixed6(static_cast<double>(total) * gib) +
         ",\"freeGb\":" + fixed6(static_cast<double>(free_bytes) * gib) + "}";
  }
  return j + "]}";
}

// Lists the subfolders of an absolute path as JSON. On false, out is left as it was. Trailing
// slashes are trimmed, so "/music/" is answered as "/music", but the root keeps its single slash.
bool folder_list_json(const std::string& path_in, std::string& out) {
  std::string path = path_in;
  // A NUL inside the text is refused because system calls would stop at it and open a different,
  // shorter path.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::vector<platform::DirItem> items;
  if (!platform::list_directory(path, items)) return false;
  // Links and hidden folders are left out, and so are names that are not valid UTF-8, which could
  // not be put into JSON unchanged.
  std::vector<std::string> names;
  for (const platform::DirItem& it : items)
    if (it.is_dir && !it.is_symlink && !it.hidden && library::utf8_valid(it.name)) names.push_back(it.name);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return library::natural_compare_utf8(a, b) < 0; });
  // The cut comes after the sort, so the names kept are the first in natural order, and
  // "truncated" tells the client that there are more.
  const bool cut = names.size() > kFolderListMax;
  if (cut) names.resize(kFolderListMax);
  std::string parent;
  if (path != "/") {
    // "/music/jazz" has the parent "/music". For "/music" the last slash is at 0, and cutting
    // there would give an empty text, so "/" is set instead. The root itself keeps an empty
    // parent.
    const size_t slash = path.rfind('/');
    parent = slash == 0 ? "/" : path.substr(0, slash);
  }
  out = "{\"path\":" + setup_json_quote(path) + ",\"parent\":" + setup_json_quote(parent) +
        ",\"dirs\":" + json_string_array(names);
  if (cut) out += ",\"truncated\":true";
  out += "}";
  return true;
}

void folders_get(const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard_ok(req)) return send_forbidden(res);
  const std::string path = form_value(req, "path");
  // No path means the top level, which is the list of volumes and not the root folder.
  if (path.empty()) return send_json(res, drives_json(), 200);
  std::string doc;
  if (folder_list_json(path, doc)) return send_json(res, doc, 200);
  send_json(res, error_body("can't open " + path), 404);
}

void rescan_post(const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard_ok(req)) return send_forbidden(res);
  const bool full = form_value(req, "full") == "1";
  if (info_on())
    log_write(LOG_INFO, "setup", std::string(full ? "full rescan" : "rescan") + " requested from " + req.remote_addr);
  // Handing over the current folder list again is what asks for the scan. The answer says only
  // that the request was passed on, not how the scan went.
  library::library_set_folders(setup_live_folders(), full);
  send_json(res, "{\"ok\":true}", 200);
}

// Affects waits that begin afterwards; those already held keep the limit they copied. A negative
// value counts as zero.
void update_wait_set_limit_ms(int ms) {
  std::lock_guard<std::mutex> lock(g_wait_lock);
  g_wait_limit_ms = ms;
}

// A long poll: the answer is held back until there is an update text, the limit passes or the
// client is gone. If a text is there at once, no slot is taken. Between admission and release
// there must be no early return, or the slot stays taken until the process ends.
void update_wait_get(const httplib::Request& req, httplib::Response& res) {
  std::string text = update_in_progress_text();
  if (text.empty()) {
    if (!wait_admit(req.remote_addr)) {
      // Every wait slot is taken: the page asks again a few seconds later.
      res.set_header("Retry-After", "5");
      return send_json(res, "{\"updating\":\"\",\"busy\":true}", 503);
    }
    int limit_ms = 0;
    {
      // The limit is copied so that the lock is not held during the wait. Holding it would stop
      // other clients from being admitted or released for up to five minutes.
      std::lock_guard<std::mutex> lock(g_wait_lock);
      limit_ms = g_wait_limit_ms;
    }
    // A page that was closed or reloaded gives its slot back within a second.
    text = update_wait_ms(static_cast<uint64_t>(std::max(limit_ms, 0)), [] { return httpserver::client_gone(); });
    wait_release(req.remote_addr);
  }
  send_json(res, "{\"updating\":\"" + update_text_cleaned(text) + "\"}", 200);
}

std::string server_update_status_json() {
  // Only the value 1 counts as playing; any other result is reported as false.
  return "{\"updateMode\":\"ask\",\"rendererPlaying\":" + json_bool(renderer_playing_read() == 1) +
         ",\"updating\":" + setup_json_quote(update_notice_text()) + ",\"service\":" + json_bool(running_as_service()) +
         "}";
}

// Runs the action named in the path. The called function fills the message, which goes both to the
// log and to the page.
void update_action_post(const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard_ok(req)) return send_forbidden(res);
  const std::string action = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
  std::string message;
  bool ok = false;
  if (action == "install") {
    ok = update_install_moved(message);
  } else if (action == "mode") {
    ok = update_mode_moved(form_value(req, "mode"), message);
  } else {
    // This is the branch for "later": nothing is stored here, and only the message is sent back.
    ok = true;
    message = "hidden until the next check";
  }
  if (info_on())
    log_write(LOG_INFO, "setup", "update " + action + " from " + req.remote_addr + ": " + message);
  send_json(res, "{\"ok\":" + json_bool(ok) + ",\"message\":" + setup_json_quote(message) + "}", 200);
}
