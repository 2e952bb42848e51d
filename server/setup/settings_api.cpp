/*
 * Serves the setup page's reads and writes of the media server's settings, and the restarts they
 * call for. A save passes the request guard, takes one lock, loads the settings file, lays the
 * submitted fields over it and writes it back only if none was refused. It then either replies and
 * restarts the process on a detached thread, or applies folders, tagging, views and tags to the
 * running server. Requests for a new device identity or a plain restart share the same lock and
 * restart claim, so one restart is under way at a time.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu_layout.h"
#include "common/ini.h"
#include "common/log.h"
#include "common/setup_http.h"
#include "common/suite_files.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "server/enrich/foldertag.h"
#include "server/foundation/server_main.h"
#include "server/library/index.h"
#include "server/library/scan.h"
#include "server/setup/plugins.h"
#include "server/setup/setup_api.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/didl.h"
#include "server/upnp/ssdp.h"

namespace {

// Serialises every read-change-write of the settings file by the page, and
// what a save applies after it: two saves at once would otherwise lose one.
std::mutex g_save_lock;

// Set once a restart is under way. The new instance reads the settings file
// as it starts, before this process has ended: a change saved now would be
// lost, and a second restart would start a second server on the same library
// and data files. Claimed and read under g_save_lock.
bool g_restart_pending = false;
std::string g_restart_url;  // where the restart under way will serve; under g_save_lock

// Both under g_save_lock.
bool restart_claim(const std::string& url) {
  // A refused claim leaves the first URL in place, so the 409 reply still names the address of the
  // restart already under way.
  if (g_restart_pending) return false;
  g_restart_pending = true;
  g_restart_url = url;
  return true;
}
// Clears the URL with the flag, so no later reply can carry the address of a restart that did not
// happen.
void restart_unclaim() {
  g_restart_pending = false;
  g_restart_url.clear();
}

// Takes g_save_lock itself, and std::mutex is not recursive: code already holding the lock must
// call restart_unclaim instead.
void restart_release() {
  std::lock_guard<std::mutex> lock(g_save_lock);
  restart_unclaim();
}

// Call with g_save_lock held, since it reads g_restart_url. The object is left open until the last
// line so that the optional field can be added.
void send_already_restarting(httplib::Response& res) {
  std::string body =
      "{\"ok\":false,\"restarting\":true,\"error\":\"The media server is already restarting: nothing was changed. "
      "Try again once it is back.\"";
  if (!g_restart_url.empty()) body += ",\"restartUrl\":" + setup_json_quote(g_restart_url);
  send_json(res, body + "}", 409);
}

void real_restart() {
  // The thread is started from inside the request handler, and httplib writes the reply only after
  // the handler returns. The pause gives that reply time to go out before the process ends.
  platform::sleep_ms(400);
  if (running_as_service()) service_restart_for_settings();
  // The new instance is told which process to wait for. Nothing else is on this list, so whatever
  // else it needs has to come from the settings file or its defaults.
  const std::vector<std::string> argv = {platform::executable_path(), "--wait-pid",
                                         std::to_string(platform::process_current_id())};
  platform::SpawnOptions options;
  // Hands the new instance this process's own standard input, output and error.
  options.stdin_fd = 0;
  options.stdout_fd = 1;
  options.stderr_fd = 2;
  platform::ChildProcess child;
  int err = 0;
  if (!platform::process_spawn(argv, options, &child, &err)) {
    if (log_enabled())
      log_write(LOG_ERROR, "setup", "restart failed: could not start a new instance (error " + std::to_string(err) + ")");
    restart_release();  // this process keeps serving: a later restart may try again
    return;
  }
  if (log_enabled() && log_info_on()) log_write(LOG_INFO, "setup", "restarting with the new settings");
  // Plugins stop and the SSDP goodbye goes out only once the new process exists. A failed spawn
  // has returned above, with this server still whole.
  plugins_stop();
  ssdp_server_byebye();
  // _Exit runs no static destructors or atexit handlers and need not flush stdio, so buffered
  // output has to be flushed first.
  std::fflush(nullptr);
  std::_Exit(0);
}

// Null selects real_restart; setup_restart_set can put another function in its place.
std::atomic<SetupRestart> g_restart{nullptr};

void restart_async() {
  // Loaded once, so the null test and the call see the same pointer even if it is replaced in
  // between.
  SetupRestart r = g_restart.load();
  // Detached, never joined: some callers still hold g_save_lock here, and real_restart takes that
  // lock when its spawn fails. Waiting for the thread under the lock would then deadlock.
  std::thread(r ? r : real_restart).detach();
}

bool info_on() { return log_enabled() && log_info_on(); }

// C atoi's reading (blanks, a sign, digits; none gives 0), without its overflow.
long leading_integer(const std::string& text) {
  // strtol sets errno only on failure, so a leftover ERANGE would otherwise be taken for an
  // overflow of this number.
  errno = 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  // Clamping keeps huge input out of range: 99999999999999999999 becomes LONG_MAX and fails the
  // port check, where a wrapped value might have passed it.
  return errno == ERANGE ? (v < 0 ? LONG_MIN : LONG_MAX) : v;
}

// The carriage return matters for folder lines too: split_lines cuts only at \n, so a lone \r
// inside a line gets as far as this test.
bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// C0 controls, DEL and the C1 controls (U+0080 to U+009F in UTF-8): none
// belongs in a name or a path, and a NUL or an escape sequence would reach the
// settings file, the log and what control points are sent.
bool has_control(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed. Without the cast each byte of a non-ASCII letter could be
    // negative, and so count as below 0x20.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // A C1 control is two bytes in UTF-8: C2 85 is refused, while C2 A0 (no-break space) and C3 A9
    // (é) pass. The size test covers a C2 that ends the text.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

// What is wrong with a folder line's text, for the message: "" when nothing.
std::string path_text_fault(const std::string& text) {
  // Tested first because line breaks are control characters as well, and would otherwise get the
  // less exact message.
  if (has_line_break(text)) return " (has a line break)";
  if (has_control(text)) return " (has a control character)";
  return "";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // With <= a start equal to the size still gets a turn, yielding an empty piece that is dropped;
  // start then becomes size + 1 and the loop ends. "/a\n\n/b" gives "/a" and "/b".
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = trim(text.substr(start, lf - start));
    if (!line.empty()) lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

// Drops trailing slashes for comparing: "/music//" becomes "/music", while "/" stays as it is.
// This is text only; links and ".." are not resolved.
std::string folder_key(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool layout_known(const std::string& layout) {
  int number = 0;
  return enrich::foldertag_layout_parse(layout, number);
}

// An absent field or a refused value leaves the port untouched, so the caller's comparison of the
// two ports works on the values that would be in force.
void port_field(const httplib::Request& req, const char* name, SettingsErrors& errors, int32_t& port) {
  if (!form_has(req, name)) return;
  const long v = leading_integer(form_value(req, name));
  // The range is checked on the long, before narrowing to 32 bits. "8080x" reads as 8080, while an
  // empty field reads as 0 and is refused.
  if (v >= 1024 && v <= 65535)
    port = static_cast<int32_t>(v);
  else
    errors[name] = "use a port from 1024 to 65535";
}

std::string join(const std::vector<std::string>& list, const char* sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? sep : "") + list[i];
  return out;
}

// Runs apart from the request because settings_post still holds g_save_lock when it calls this.
// Each call starts its own thread, so one save can start up to three.
void updated_library_thread() {
  std::thread([] {
    platform::thread_priority_set(platform::ThreadPriority::below_normal, nullptr);
    library::library_notify_changed();
  }).detach();
}

std::string restart_url_for(const std::string& host, int port) {
  return "http://" + host + ":" + std::to_string(port) + "/setup";
}

}  // namespace

void setup_restart_set(SetupRestart restart) {
  g_restart.store(restart);
  // Also drops any claim, so restarts can be asked for again. It takes g_save_lock, so the caller
  // must not hold it.
  restart_release();
}

// Uses the address this request arrived on, which the browser has just shown it can reach.
std::string setup_restart_url(const httplib::Request& req, int port) { return restart_url_for(req.local_addr, port); }

// Order counts: the same entries in another order are unequal, and settings_post then treats
// tagging as changed and rescans.
bool tag_folders_equal(const std::vector<TagFolder>& a, const std::vector<TagFolder>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].folder != b[i].folder || a[i].layout != b[i].layout || a[i].write != b[i].write) return false;
  return true;
}

// Paths compare exactly: the file systems here tell case apart.
bool tag_folder_inside(const std::string& folder, const std::vector<std::string>& music_folders) {
  const std::string tag = folder_key(folder);
  for (const std::string& music : music_folders) {
    const std::string root = folder_key(music);
    if (tag == root) return true;
    // The prefix must end at a path boundary. With root "/music", "/music/jazz" passes because its
    // character 6 is a slash, while "/musicals" fails. Root "/" already ends in the slash, hence
    // the test of its last character.
    if (root.size() < tag.size() && tag.compare(0, root.size(), root) == 0 &&
        (root.back() == '/' || tag[root.size()] == '/'))
      return true;
  }
  return false;
}

// Lays the submitted fields over s; an absent field keeps the value s came with. After an error s
// may be half changed, so pass a copy and drop it unless errors is empty.
void settings_validate(const httplib::Request& req, ServerSettings& s, SettingsErrors& errors) {
  if (form_has(req, "friendlyName")) {
    const std::string name = trim(form_value(req, "friendlyName"));
    if (has_line_break(name))
      errors["friendlyName"] = "must be one line";
    else if (has_control(name))
      errors["friendlyName"] = "must not contain control characters";
    else
      s.friendlyName = name;
  }
  if (form_has(req, "bindIp")) {
    const std::string ip = trim(form_value(req, "bindIp"));
    in_addr a{};
    // Empty is accepted and means no fixed address; settings_post then builds the restart URL from
    // the address the request came in on.
    if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &a) == 1)
      s.bindIp = ip;
    else
      errors["bindIp"] = "not an IPv4 address";
  }
  port_field(req, "httpPort", errors, s.httpPort);
  port_field(req, "eventPort", errors, s.eventPort);
  // Has to follow both port fields. It also catches a form that sends one port equal to the
  // other's saved value, and it replaces an earlier message for eventPort.
  if (s.httpPort == s.eventPort) errors["eventPort"] = "must differ from the HTTP port";

  if (form_has(req, "folders")) {
    // The submitted lines replace the whole list, so a field sent without any line leaves no
    // folders.
    s.folders.clear();
    std::vector<std::string> bad;
    std::vector<std::string> kept;  // the identities of s.folders
    for (const std::string& line : split_lines(form_value(req, "folders"))) {
      const std::string fault = path_text_fault(line);
      if (!fault.empty()) {
        bad.push_back(line + fault);
      } else if (line[0] != '/') {
        bad.push_back(line + " (not a local path)");
      } else if (!platform::path_is_directory(line)) {
        bad.push_back(line + " (not found)");
      } else if (std::string identity = settings_folder_identity(line);
                 std::find(kept.begin(), kept.end(), identity) == kept.end()) {
        // A line whose identity is already kept is dropped without an error, so the first spelling
        // of a folder is the one saved.
        kept.push_back(std::move(identity));
        s.folders.push_back(line);
      }
    }
    // All bad lines are gathered before the field fails, so one reply names each of them with its
    // reason.
    if (!bad.empty()) errors["folders"] = join(bad, ", ");
  }
  if (form_has(req, "tagFolders")) {
    // Must come after the folders field: the entries are checked against s.folders, which by now
    // holds the newly submitted list if there was one.
    s.tagFolders.clear();
    std::vector<std::string> bad;
    std::vector<std::string> kept;  // the identities of s.tagFolders
    for (const std::string& line : split_lines(form_value(req, "tagFolders"))) {
      // A line is layout|mode|path, split at the first two bars only, so the path may contain
      // bars: "L|write|/music/a|b" gives the folder "/music/a|b". Lines with fewer than two bars
      // are skipped.
      const size_t p1 = line.find('|');
      const size_t p2 = p1 == std::string::npos ? std::string::npos : line.find('|', p1 + 1);
      if (p2 == std::string::npos) continue;
      TagFolder t;
      t.layout = line.substr(0, p1);
      // Only the exact word "write" turns writing on; any other mode leaves it off.
      t.write = line.substr(p1 + 1, p2 - p1 - 1) == "write";
      t.folder = trim(line.substr(p2 + 1));
      if (t.folder.empty() || !layout_known(t.layout)) continue;
      const std::string fault = path_text_fault(t.folder);
      if (!fault.empty()) {
        bad.push_back(t.folder + fault);
      } else if (t.folder[0] != '/' || !platform::path_is_directory(t.folder)) {
        bad.push_back(t.folder + " (not found)");
      } else if (!tag_folder_inside(t.folder, s.folders)) {
        bad.push_back(t.folder + " (not inside a music folder)");
      } else if (std::string identity = settings_folder_identity(t.folder);
                 std::find(kept.begin(), kept.end(), identity) == kept.end()) {
        kept.push_back(std::move(identity));
        s.tagFolders.push_back(std::move(t));
      }
    }
    if (!bad.empty()) errors["tagFolders"] = join(bad, ", ");
  }
  if (form_has(req, "localFiles")) s.localFiles = form_value(req, "localFiles") == "1";
  if (form_has(req, "tagViews")) s.tagViews = form_value(req, "tagViews") == "1";
  if (form_has(req, "tagsOn")) {
    s.tagsOn.clear();
    const std::string text = form_value(req, "tagsOn");
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      const std::string key = trim(text.substr(start, comma - start));
      // Moved on before the key is examined, so the loop advances whatever becomes of this key. An
      // empty piece matches no table entry unless the table holds an empty key.
      start = comma + 1;
      const auto& table = server::cds_optional_tag_table();
      const bool known = std::any_of(table.begin(), table.end(), [&](const server::OptionalTag& t) { return key == t.key; });
      // Unknown and repeated keys are dropped without an error, and the rest keep the order in
      // which the form sent them.
      if (known && std::find(s.tagsOn.begin(), s.tagsOn.end(), key) == s.tagsOn.end()) s.tagsOn.push_back(key);
    }
  }
  if (form_has(req, "logToFile")) {
    if (form_value(req, "logToFile") == "1") {
      // A path already set is kept; the default is filled in only when logging to a file was off.
      if (s.logFile.empty()) s.logFile = default_log_path();
    } else {
      // An empty path is how "off" is stored: server_settings_json derives logToFile from it.
      s.logFile.clear();
    }
  }
  if (form_has(req, "logLevel")) {
    const long level = leading_integer(form_value(req, "logLevel"));
    if (level >= 0 && level <= 2)
      s.logLevel = static_cast<int32_t>(level);
    else
      errors["logLevel"] = "0, 1 or 2";
  }
}

// Takes two sets of settings: most fields show what the file holds, while name, udn and configPath
// come from the running server. So name and friendlyName can differ.
std::string server_settings_json(const ServerSettings& saved, const ServerSettings& running) {
  const CpuLayout& cpu = cpu_layout_get();
  std::string j;
  j.reserve(4096);
  j += "{\"version\":" + setup_json_quote(kServerVersion);
  j += ",\"name\":" + setup_json_quote(running.friendlyName);
  j += ",\"hostname\":" + setup_json_quote(platform::host_name());
  j += ",\"friendlyName\":" + setup_json_quote(saved.friendlyName);
  j += ",\"defaultName\":" + setup_json_quote(default_friendly_name());
  j += ",\"httpPort\":" + std::to_string(saved.httpPort);
  j += ",\"eventPort\":" + std::to_string(saved.eventPort);
  j += ",\"bindIp\":" + setup_json_quote(saved.bindIp);
  j += ",\"folders\":" + json_string_array(saved.folders);
  j += ",\"localFiles\":" + json_bool(saved.localFiles);
  j += ",\"tagViews\":" + json_bool(saved.tagViews);
  j += ",\"tagsOn\":" + json_string_array(saved.tagsOn);
  // Shown as on only if this processor allows pinning, whatever the file says; the saved value
  // itself is not changed.
  j += ",\"pinCores\":" + json_bool(saved.pinCores && cpu.pinning_possible);
  j += ",\"cpu\":{\"name\":" + setup_json_quote(cpu.name) + ",\"physical\":" + std::to_string(cpu.physical) +
       ",\"logical\":" + std::to_string(cpu.logical) + ",\"hybrid\":" + json_bool(cpu.hybrid) +
       ",\"minCores\":4,\"meetsMinimum\":" + json_bool(cpu.pinning_possible) +
       ",\"layoutText\":" + setup_json_quote(cpu.layout_text) + ",\"perfCores\":" +
       std::to_string(cpu.performance_cores) + ",\"eCores\":" + std::to_string(cpu.e_cores) + "}";
  j += ",\"tagFolders\":[";
  for (size_t i = 0; i < saved.tagFolders.size(); ++i) {
    const TagFolder& t = saved.tagFolders[i];
    j += (i ? ",{\"path\":" : "{\"path\":") + setup_json_quote(t.folder) + ",\"layout\":" + setup_json_quote(t.layout) +
         ",\"write\":" + json_bool(t.write) + "}";
  }
  j += "],\"optionalTags\":[";
  bool first = true;
  for (const server::OptionalTag& t : server::cds_optional_tag_table()) {
    j += first ? "{\"key\":" : ",{\"key\":";
    first = false;
    j += setup_json_quote(t.key) + ",\"label\":" + setup_json_quote(t.label) + ",\"help\":" +
         setup_json_quote(t.didl_form) + "}";
  }
  j += "],\"logFile\":" + setup_json_quote(saved.logFile);
  j += ",\"defaultLog\":" + setup_json_quote(default_log_path());
  j += ",\"logToFile\":" + json_bool(!saved.logFile.empty());
  j += ",\"logLevel\":" + std::to_string(saved.logLevel);
  j += ",\"udn\":" + setup_json_quote(running.udn);
  j += ",\"configPath\":" + setup_json_quote(running.iniPath);
  j += ",\"service\":" + json_bool(running_as_service());
  j += ",\"systemPort\":" + std::to_string(system_tab_port());
  j += "}";
  return j;
}

void settings_post(const ServerSettings& running, const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard_ok(req)) return send_forbidden(res);
  const std::string client = req.remote_addr;
  // Held until the function returns, so loading, checking, saving and applying form one step as
  // seen by other requests.
  std::unique_lock<std::mutex> lock(g_save_lock);
  if (g_restart_pending) return send_already_restarting(res);
  // Starts from the file, not from running, so fields the form does not send keep their last saved
  // values. The untouched copy serves to tell what changed.
  const ServerSettings before = settings_load_file(running.iniPath);
  ServerSettings s = before;
  SettingsErrors errors;
  settings_validate(req, s, errors);
  // Nothing has been written or applied yet, so a refused form leaves both the file and the
  // running server as they were.
  if (!errors.empty()) {
    std::string j = "{\"ok\":false,\"errors\":{";
    bool first = true;
    for (const auto& [field, message] : errors) {
      if (!first) j += ',';
      first = false;
      j += setup_json_quote(field) + ":" + setup_json_quote(message);
    }
    return send_json(res, j + "}}", 400);
  }
  // If the file has no identity, the one in use is saved with it, so the next start can keep it.
  if (s.udn.empty()) s.udn = running.udn;
  // Claimed before the file changes, under the lock: a second save cannot
  // slip in between and start a second instance.
  const bool restart = !settings_restart_equal(before, s);
  // Built from the new address and port, since that is where the next instance will listen.
  const std::string url = restart_url_for(s.bindIp.empty() ? req.local_addr : s.bindIp, s.httpPort);
  // The result can be ignored: the pending flag was found false above and the lock has been held
  // since.
  if (restart) restart_claim(url);
  if (!settings_save(s, running.iniPath)) {
    if (restart) restart_unclaim();
    return send_json(res, "{\"ok\":false,\"error\":" + setup_json_quote("could not write " + running.iniPath) + "}",
                     500);
  }
  if (info_on()) {
    log_write(LOG_INFO, "setup", "settings saved from " + client);
    if (s.localFiles != server::cds_local_files_enabled())
      log_write(LOG_INFO, "setup",
                std::string("local playback (file://) switched ") + (s.localFiles ? "ON" : "OFF") + " from " + client +
                    (s.localFiles ? ": tracks will be offered as file:/// paths"
                                  : ": tracks will be offered as http:// links"));
  }
  // The live updates further down are skipped on this path, because the new instance reads
  // everything from the file just saved.
  if (restart) {
    send_json(res, "{\"ok\":true,\"restartUrl\":" + setup_json_quote(url) + "}", 200);
    restart_async();
    return;
  }
  // Folders are compared with the live list but tagging with the file as it was before, so a
  // folder list saved earlier yet not in use is still picked up here.
  const bool folders_changed = s.folders != setup_live_folders();
  const bool tagging_changed = !tag_folders_equal(before.tagFolders, s.tagFolders);
  if (tagging_changed) {
    enrich::foldertag_log_settings(s);
    if (info_on()) log_write(LOG_INFO, "setup", "folder tagging changed from " + client + " - rescanning");
  }
  const bool rescan = folders_changed || tagging_changed;
  // A change in tagging alone also goes through library_set_folders, with the same folders,
  // because that call is what brings about the rescan.
  if (rescan) {
    setup_live_folders_set(s.folders);
    library::library_set_folders(s.folders, false);
  }
  if (s.localFiles != server::cds_local_files_enabled()) {
    // Switched before the notifying thread starts, so a control point that browses again on the
    // notice gets the new form of link.
    server::cds_set_local_files(s.localFiles);
    if (info_on())
      log_write(LOG_INFO, "setup",
                std::string("local playback (file://) is now ") + (s.localFiles ? "ON" : "OFF") +
                    " - control points are told to browse again");
    updated_library_thread();
  }
  if (s.tagViews != server::cds_tag_views_enabled()) {
    server::cds_set_tag_views(s.tagViews);
    if (info_on())
      log_write(LOG_INFO, "setup",
                std::string("top level: ") + (s.tagViews ? "Folders and the tag views" : "Folders only"));
    updated_library_thread();
  }
  // A sorted copy is compared, so the order of keys in the form does not matter; s, already saved,
  // keeps the form's order.
  std::vector<std::string> tags = s.tagsOn;
  std::sort(tags.begin(), tags.end());
  if (tags != server::cds_enabled_tags_list()) {
    server::cds_set_enabled_tags(tags);
    if (info_on())
      log_write(LOG_INFO, "setup",
                "optional tags sent: " + (tags.empty() ? std::string("none") : join(tags, ", ")) +
                    " - control points are told the library changed (re-sync JPLAY to pick it up)");
    updated_library_thread();
  }
  send_json(res, std::string("{\"ok\":true,\"rescan\":") + json_bool(rescan) + "}", 200);
}

void new_identity_post(const ServerSettings& running, const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard_ok(req)) return send_forbidden(res);
  std::unique_lock<std::mutex> lock(g_save_lock);
  const std::string url = setup_restart_url(req, running.httpPort);
  // The claim is both the test for a restart under way and the start of this one, so each later
  // failure has to undo it.
  if (!restart_claim(url)) return send_already_restarting(res);
  // Read afresh under the lock, so only the identity changes and other saved settings survive the
  // write.
  ServerSettings s = settings_load_file(running.iniPath);
  s.udn = make_udn();
  if (!settings_save(s, running.iniPath)) {
    restart_unclaim();
    return send_json(res, "{\"ok\":false,\"error\":" + setup_json_quote("could not write " + running.iniPath) + "}",
                     500);
  }
  if (info_on())
    log_write(LOG_INFO, "setup",
              "new device identity " + s.udn + " (was " + running.udn + "), requested from " + req.remote_addr);
  send_json(res, "{\"ok\":true,\"udn\":" + setup_json_quote(s.udn) + ",\"restartUrl\":" + setup_json_quote(url) + "}",
            200);
  restart_async();
}

void restart_post(const ServerSettings& running, const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard_ok(req)) return send_forbidden(res);
  const std::string url = setup_restart_url(req, running.httpPort);
  {
    // The lock covers only the claim and the refusal, which reads the stored URL. After that the
    // pending flag alone turns away other saves and restarts.
    std::lock_guard<std::mutex> lock(g_save_lock);
    if (!restart_claim(url)) return send_already_restarting(res);
  }
  if (info_on()) log_write(LOG_INFO, "setup", "restart requested from " + req.remote_addr);
  send_json(res, "{\"ok\":true,\"restartUrl\":" + setup_json_quote(url) + "}", 200);
  restart_async();
}
