/*
 * Finds plug-in programs in the subfolders of one folder, runs each as a child process under a
 * supervisor thread, and forwards requests below /plugins/ID/ to the loopback port that run was
 * given. Supervisors, HTTP workers and stop() share the Plugin objects: port, token, state and
 * process group are guarded by lock_, while running is atomic. Each run gets a new token through
 * its environment; forwarded requests carry it to the plug-in, and the plug-in must present it on
 * /pluginapi/. The host has to be started before its routes are hooked in, and stop() may arrive
 * at any stage of a run.
 */
#include "server/setup/plugins.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/http_server.h"
#include "common/ini.h"
#include "common/local_peers.h"
#include "common/log.h"
#include "common/setup_http.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/random.h"
#include "server/foundation/server_log.h"
#include "server/foundation/xml.h"
#include "server/library/scan.h"
#include "server/setup/setup_api.h"
#include "server/upnp/http_front.h"

namespace plugins {
namespace {

const char* const kChannel = "plugins";
const char* const kTokenHeader = "X-Plugin-Token";
const char* const kTokenVariable = "ORVIK_PLUGIN_TOKEN";
const char* const kKeepsEnding = "failed: it keeps ending at start-up (see the log)";
constexpr uint64_t kIniMax = 64 * 1024;
// The longest a run's end waits for what it left behind to be ended.
constexpr int kLeftoversEndMs = 5000;

void log_info(const std::string& text) {
  if (log_enabled() && log_info_on()) log_write(LOG_INFO, kChannel, text);
}
void log_warn(const std::string& text) {
  if (log_enabled()) log_write(LOG_WARN, kChannel, text);
}
void log_error(const std::string& text) {
  if (log_enabled()) log_write(LOG_ERROR, kChannel, text);
}

// Ends what ended runs left running (see supervise); says so when there was any.
void end_leftovers(const std::string& whose) {
  // The call names no plug-in, so whose only labels the log line. It may block for up to
  // kLeftoversEndMs, so it is made without lock_ held.
  const int ended = platform::process_end_strays(kLeftoversEndMs);
  if (ended > 0)
    log_warn(whose + " had left " + std::to_string(ended) + " process(es) running; they were ended");
}

// The id becomes a URL segment and a folder name. Leaving out dots and slashes keeps it one plain
// name, and the same characters are the ones the route patterns accept.
bool id_valid(const std::string& id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// Only a bare file name passes, so joining it to the plug-in's folder cannot lead out of that
// folder.
bool exe_valid(const std::string& exe) {
  return !exe.empty() && exe != "." && exe != ".." && exe.find_first_of("\\/:") == std::string::npos;
}

// Equal in time that does not depend on where the texts differ.
bool same_secret(const std::string& a, const std::string& b) {
  // Only the length can show early, and tokens made here all have 32 characters.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits are collected with OR and never cleared, so the loop runs to the end wherever
  // the first difference is.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A decoded path as a request target: bytes outside the path characters of
// RFC 3986 percent-encoded.
std::string path_encoded(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative char, 0xC3 would give a negative index into kHex. A
  // percent sign or question mark is encoded as well, so a decoded "a?b" becomes "a%3Fb" and does
  // not start a query.
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void send_text(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain");
}

}  // namespace

void thread_below_normal_once() {
  // One flag per thread, so repeated calls cost nothing. It is set before the attempt, and a
  // failure is neither reported nor tried again.
  thread_local bool done = false;
  if (done) return;
  done = true;
  platform::thread_priority_set(platform::ThreadPriority::below_normal, nullptr);
}

std::shared_ptr<Plugin> plugin_read_ini(const std::string& folder, const std::string& data_folder) {
  std::string text;
  // A folder whose plugin.ini cannot be read is skipped without a log line; the refusals further
  // down do log their reason.
  if (!platform::file_read_all(platform::path_join(folder, "plugin.ini"), text, kIniMax)) return nullptr;
  auto plugin = std::make_shared<Plugin>();
  std::string exe;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline ends at the text's end; at then becomes size + 1 and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // A byte order mark would otherwise become part of the first key, and that line would be
    // ignored as unknown.
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    line = trim(line);
    // Section headers are skipped like comments, so a key counts whichever section it stands in.
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    // Split at the first equals sign, so the value may contain more: "name=a=b" gives "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    std::string* field = key == "id"            ? &plugin->id
                         : key == "name"        ? &plugin->name
                         : key == "version"     ? &plugin->version
                         : key == "button"      ? &plugin->button
                         : key == "description" ? &plugin->description
                         : key == "exe"         ? &exe
                                                : nullptr;
    if (field) *field = value;  // a repeated key keeps its last value
  }
  if (!id_valid(plugin->id) || !exe_valid(exe)) {
    log_warn("ignoring " + folder + ": plugin.ini needs a valid id and an exe in the same folder");
    return nullptr;
  }
  // The order matters: with only id and exe given, name takes the id and button then takes that
  // name.
  if (plugin->name.empty()) plugin->name = plugin->id;
  if (plugin->button.empty()) plugin->button = plugin->name;
  plugin->folder = folder;
  plugin->program = platform::path_join(folder, exe);
  platform::DirItem item;
  // Checked while scanning, so a missing program is never listed or given a supervisor.
  if (!platform::path_stat(plugin->program, item) || !item.is_file) {
    log_warn("ignoring plugin " + plugin->id + ": " + plugin->program + " not found");
    return nullptr;
  }
  // Only the path is set here; supervise creates the folder before each run.
  plugin->data_folder = platform::path_join(platform::path_join(data_folder, "Plugins"), plugin->id);
  plugin->state = "starting";
  return plugin;
}

std::string plugin_token_make() {
  unsigned char bytes[16];
  // An empty result means that no random bytes were available, and supervise then refuses to start
  // the plug-in. Otherwise 16 bytes give 32 hex digits, high half first: 0x0A becomes "0a".
  if (!platform::random_bytes(bytes, sizeof bytes)) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Owns read_fd and closes it at the end. It uses no Host member, so the detached thread running it
// does not depend on the Host's lifetime. It ends when a read returns nothing, normally once the
// last holder of the write end has gone.
void plugin_output_reader(int read_fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const long got = platform::pipe_read_some(read_fd, buffer, sizeof buffer);
    if (got <= 0) break;
    // With logging off the pipe is still drained; a full pipe would block the plug-in in its next
    // write.
    if (!log_enabled()) continue;
    pending.append(buffer, static_cast<size_t>(got));
    // One read may hold several lines and the start of another. Whole lines are written out, then
    // erased in one step, and the rest waits for the next read.
    size_t start = 0;
    for (;;) {
      const size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) log_write_plugin_line(line);
      start = nl + 1;
    }
    pending.erase(0, start);
    // A plug-in that never ends its line must not grow the server's memory.
    while (pending.size() >= kOutputLineMax) {
      log_write_plugin_line(pending.substr(0, kOutputLineMax));
      pending.erase(0, kOutputLineMax);
    }
  }
  // What came after the last newline is still logged when the pipe ends.
  if (!pending.empty() && log_enabled()) log_write_plugin_line(pending);
  platform::fd_close(&read_fd);
}

std::string plugin_starting_page(const std::string& name) {
  // The page reloads itself every 3 seconds until the plug-in answers. The name comes from
  // plugin.ini and is escaped before it goes into the HTML.
  return "<!doctype html><meta charset=utf-8><meta http-equiv=refresh content=3><p style=\"font-family:sans-serif\">" +
         server::xml_escape(name) + " is starting&hellip;</p>";
}

std::string plugin_upstream_path(const std::string& target, const std::string& path, const std::string& id) {
  const std::string prefix = "/plugins/" + id;
  std::string upstream;
  // The character after the prefix must end the id: for the id "demo", "/plugins/demo2/a" does not
  // match, while "/plugins/demo/a?x=1" does and becomes "/a?x=1".
  const bool raw_has_prefix =
      target.compare(0, prefix.size(), prefix) == 0 &&
      (target.size() == prefix.size() || target[prefix.size()] == '/' || target[prefix.size()] == '?');
  if (raw_has_prefix) {
    upstream = target.size() > prefix.size() ? target.substr(prefix.size()) : "/";
  } else {
    // The browser encoded part of the prefix: take the decoded path, encoded
    // again, and the query as it came.
    upstream = path.size() > prefix.size() ? path_encoded(path.substr(prefix.size())) : "/";
    // For "/plugins/dem%6F/a%20b?x=1" the decoded path gives "/a%20b" again, and "?x=1" is added
    // from the raw target.
    const size_t q = target.find('?');
    if (q != std::string::npos) upstream += target.substr(q);
  }
  // "/plugins/demo?x=1" leaves "?x=1", which becomes "/?x=1"; a request target has to begin with a
  // slash.
  if (upstream.empty() || upstream[0] != '/') upstream.insert(0, "/");
  return upstream;
}

std::string plugin_location(const std::string& location, const std::string& id) {
  // "/login" from the plug-in "demo" becomes "/plugins/demo/login", since the plug-in does not
  // know its prefix. "//other/a" also begins with a slash and gets the prefix, so it stays on this
  // server. Relative and full addresses pass unchanged.
  if (!location.empty() && location[0] == '/') return "/plugins/" + id + location;
  return location;
}

// ---- Host ----

Host::Host(std::string plugins_folder, std::string data_folder, int server_port, Timings timings, Callbacks callbacks)
    : plugins_folder_(std::move(plugins_folder)),
      data_folder_(std::move(data_folder)),
      server_port_(server_port),
      timings_(timings),
      callbacks_(std::move(callbacks)) {
  // Empty callbacks are replaced here, so the API handlers can call both without testing them.
  if (!callbacks_.folders) callbacks_.folders = setup_live_folders;
  if (!callbacks_.rescan)
    callbacks_.rescan = [](const std::vector<std::string>& folders) { library::library_set_folders(folders, false); };
}

Host::~Host() {
  // Stopping comes before the joins: it wakes the supervisors that are pausing and kills the runs
  // the others wait for. They use the Host's members, so they must have ended before those go.
  stop();
  for (std::thread& t : supervisors_)
    if (t.joinable()) t.join();
}

void Host::start() {
  // A second call does nothing. The flag is not guarded, so start() expects to be called from one
  // thread.
  if (started_) return;
  started_ = true;
  // A process a plugin starts in a session of its own (setsid) leaves the
  // plugin's process group; as a subreaper this process still gets it back
  // when its parents end, and ends it with the run.
  int error = 0;
  if (!platform::process_become_subreaper(&error))
    log_warn("cannot adopt what plugins leave running (error " + std::to_string(error) + ": " +
             platform::error_text(error) + "): a helper a plugin starts in a session of its own may outlive it");
  std::vector<platform::DirItem> items;
  if (!platform::list_directory(plugins_folder_, items)) {
    log_info("no plugins installed");
    return;
  }
  // Name order: the same on every file system, so the first of two folders
  // with one id is always the same one.
  std::sort(items.begin(), items.end(),
            [](const platform::DirItem& a, const platform::DirItem& b) { return a.name < b.name; });
  for (const platform::DirItem& item : items) {
    if (item.name.empty() || item.name[0] == '.') continue;
    const std::string folder = platform::path_join(plugins_folder_, item.name);
    // A symbolic link counts as a plug-in folder when it leads to a directory.
    if (!item.is_dir && !(item.is_symlink && platform::path_is_directory(folder))) continue;
    std::shared_ptr<Plugin> plugin = plugin_read_ini(folder, data_folder_);
    if (!plugin) continue;
    {
      // The lock covers only the duplicate check and the insertion. It must be released before
      // set_state below, which takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(lock_);
      const bool taken = std::any_of(list_.begin(), list_.end(),
                                     [&](const std::shared_ptr<Plugin>& p) { return p->id == plugin->id; });
      if (taken) {
        log_warn("ignoring a second plugin with id " + plugin->id);
        continue;
      }
      list_.push_back(plugin);
    }
    log_info("found " + plugin->name + " " + plugin->version + " (" + plugin->id + ")");
    try {
      // The thread holds its own shared_ptr, so the Plugin lives as long as its supervisor.
      supervisors_.emplace_back([this, plugin] { supervise(plugin); });
    } catch (const std::system_error& e) {
      // The plug-in stays in the list with this state, so the reason can be seen, and the scan
      // goes on with the next folder.
      set_state(*plugin,
                "failed: could not start " + plugin->program + " (error " + std::to_string(e.code().value()) + ")");
      log_error(plugin->id + ": could not start its supervisor: " + e.what());
    }
  }
}

// Does not join the supervisors; they notice stopping_ and return on their own, and the destructor
// waits for them.
void Host::stop() {
  std::vector<int> groups;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The flag and the list of groups belong to one locked step: a supervisor that records its
    // process group later sees stopping_ at that moment and kills the group itself.
    stopping_ = true;
    for (const auto& p : list_)
      if (p->process_group > 0) groups.push_back(p->process_group);
  }
  wake_.notify_all();
  // Done without lock_, which the supervisors need to record that their runs ended. All groups are
  // killed before the first wait, so they shut down side by side and not one after another.
  for (int group : groups) platform::process_kill_group(group);
  // As each run ends, what it started comes to this process: end that too.
  for (int group : groups) platform::process_wait_pid(group, 2000);
  if (!groups.empty()) end_leftovers("the plugins");
}

// Takes lock_ itself, so it must not be called with the lock held; supervise writes the state
// directly where it already has it.
void Host::set_state(Plugin& plugin, const std::string& text) {
  std::lock_guard<std::mutex> lock(lock_);
  plugin.state = text;
}

bool Host::sleep_unless_stopped(uint64_t ms) {
  std::unique_lock<std::mutex> lock(lock_);
  // True when the whole pause passed, false on a stop. The condition is tested before waiting, so
  // a stop that came earlier ends the pause at once.
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Each pass of the loop is one run: new port and token, spawn, wait for the end, clean up, then
// decide about another. The thread returns on a stop, on a failed start or after too many quick
// failures in a row.
void Host::supervise(std::shared_ptr<Plugin> plugin) {
  thread_below_normal_once();
  int quick_failures = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (stopping_) return;
    }
    // Repeated for every run, so a data folder deleted in the meantime is there again at the next
    // start.
    platform::make_dirs(platform::path_join(data_folder_, "Plugins"));
    platform::make_dirs(plugin->data_folder);
    const int port = platform::loopback_free_port();
    const std::string token = plugin_token_make();
    {
      // Port and token change in one step, so a request cannot pair the new port with the old
      // token.
      std::lock_guard<std::mutex> lock(lock_);
      plugin->port = port;
      plugin->token = token;
    }

    int error = 0;
    platform::PipeEnds pipe;
    platform::ChildProcess child;
    bool started = false;
    // Without a token nothing is spawned; EIO stands in as the error shown in the state.
    if (token.empty()) {
      error = EIO;
    } else if (platform::pipe_create(&pipe, 0, &error)) {
      platform::SpawnOptions options;
      // Both streams share one pipe, so output and errors reach the log through the same reader.
      options.stdout_fd = pipe.write_fd;
      options.stderr_fd = pipe.write_fd;
      options.kill_with_parent = true;
      options.own_process_group = true;  // what it starts ends with it
      options.subreaper = true;          // and stays below it, whichever session it is in
      options.below_normal = true;
      options.any_processor = true;  // not on the server's own cores
      options.working_folder = plugin->folder;
      options.environment = {{kTokenVariable, token}};
      // The token stays off the command line, which every local user can read.
      const std::vector<std::string> argv = {plugin->program,
                                             "--port",
                                             std::to_string(port),
                                             "--server-port",
                                             std::to_string(server_port_),
                                             "--data",
                                             plugin->data_folder};
      started = platform::process_spawn(argv, options, &child, &error);
      // The child has its own copy. While the server kept this one open, the reader would never
      // see the end of the pipe. It is closed after a failed spawn too.
      platform::fd_close(&pipe.write_fd);
    }
    if (!started) {
      platform::fd_close(&pipe.read_fd);
      // A start that fails is final: the thread returns without a retry and without counting it as
      // a quick failure.
      const std::string state = "failed: could not start " + plugin->program + " (error " + std::to_string(error) + ")";
      {
        std::lock_guard<std::mutex> lock(lock_);
        plugin->state = state;
        plugin->token.clear();
      }
      log_error(plugin->id + ": " + state);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      // The child leads its own group, so its pid is also the group's number; 0 stands for no run.
      plugin->process_group = child.pid;
      if (stopping_) platform::process_kill_group(child.pid);  // stop() ran while it started
    }
    try {
      // The descriptor is copied because pipe belongs to this pass of the loop, which the detached
      // reader may outlast.
      const int fd = pipe.read_fd;
      std::thread([fd] {
        thread_below_normal_once();
        plugin_output_reader(fd);
      }).detach();
    } catch (const std::system_error&) {
      platform::fd_close(&pipe.read_fd);  // the plug-in's writes then fail; it runs on
    }
    log_info(plugin->id + " " + plugin->version + " started on 127.0.0.1:" + std::to_string(port));
    // Set only after port and token are in place, as proxy() forwards once it sees running and a
    // token.
    plugin->running.store(true);
    set_state(*plugin, "running");
    // Monotonic time, so a change of the system clock cannot make a run look quick or long.
    const uint64_t began = platform::monotonic_ms();

    // Waits without a time limit and without reaping, so the pid cannot be given to another
    // process yet.
    platform::process_wait_ended(child, -1);
    plugin->running.store(false);
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Cleared before the reap: after it the number may be reused, and stop() must not send a
      // kill to a stranger.
      plugin->process_group = 0;
      plugin->token.clear();  // a run that ended opens no callbacks
    }
    // Its id is still held until the reap, so the group is its own.
    platform::process_kill_group(child.pid);
    int code = 0;
    // The reap, which frees the pid and fetches the exit code for the log.
    platform::process_wait(&child, -1, &code);
    // The run's own processes that left its group came to this process as
    // their parent ended: nothing of a run outlives it.
    end_leftovers(plugin->id);
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (stopping_) return;
    }

    // The length of the run decides, not its exit code. One run of at least quick_run_ms sets the
    // count back to 0, so four quick ends, a long run and another quick end leave it at 1.
    const bool quick = platform::monotonic_ms() - began < timings_.quick_run_ms;
    quick_failures = quick ? quick_failures + 1 : 0;
    const bool give_up = quick_failures >= kQuickFailuresMax;
    // The cast prints the code as unsigned, so -1 appears as 4294967295.
    log_warn(plugin->id + " ended (exit code " + std::to_string(static_cast<unsigned>(code)) + ")" +
             (give_up ? " - five quick failures in a row, not restarting it" : " - restarting it"));
    if (give_up) {
      // The plug-in stays listed with this state, and with its supervisor gone it is not started
      // again by this Host.
      set_state(*plugin, kKeepsEnding);
      return;
    }
    set_state(*plugin, "starting");
    if (!sleep_unless_stopped(quick ? timings_.pause_after_quick_ms : timings_.pause_after_long_ms)) return;
  }
}

// Copies the rows under the lock, so list_json can build its text without holding up the
// supervisors.
std::vector<ListRow> Host::snapshot() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<ListRow> rows;
  for (const auto& p : list_) rows.push_back({p->id, p->name, p->version, p->button, p->description, p->state});
  return rows;
}

std::string Host::list_json() const {
  std::string out = "{\"plugins\":[";
  bool first = true;
  for (const ListRow& r : snapshot()) {
    if (!first) out += ',';
    first = false;
    // The texts from plugin.ini are free-form and the state may contain a path, so every value is
    // quoted for JSON.
    out += "{\"id\":" + setup_json_quote(r.id) + ",\"name\":" + setup_json_quote(r.name) +
           ",\"version\":" + setup_json_quote(r.version) + ",\"button\":" + setup_json_quote(r.button) +
           ",\"description\":" + setup_json_quote(r.description) + ",\"state\":" + setup_json_quote(r.state) + "}";
  }
  return out + "]}";
}

std::shared_ptr<Plugin> Host::find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& p : list_)
    if (p->id == id) return p;
  return nullptr;
}

void Host::current(const Plugin& plugin, int* port, std::string* token, std::string* state) const {
  // All three values are read under one lock and belong to the same moment; a null pointer skips a
  // value.
  std::lock_guard<std::mutex> lock(lock_);
  if (port) *port = plugin.port;
  if (token) *token = plugin.token;
  if (state) *state = plugin.state;
}

size_t Host::proxies_held() const {
  std::lock_guard<std::mutex> lock(proxy_lock_);
  return proxies_;
}

// The plug-in lane has room beyond the forwarded requests held, so that the
// next one hears "busy" from here.
static_assert(kProxyMax < kPluginWorkers, "the plug-in lane outnumbers the forwarded requests");

// Both limits are tested before anything changes, so a refusal leaves no trace, not even a map
// entry. Each true must be matched by exactly one proxy_release for the same address.
bool Host::proxy_admit(const std::string& client) {
  std::lock_guard<std::mutex> lock(proxy_lock_);
  auto it = proxies_by_client_.find(client);
  const size_t mine = it == proxies_by_client_.end() ? 0 : it->second;
  if (proxies_ >= kProxyMax || mine >= kProxyPerClient) return false;
  ++proxies_by_client_[client];
  ++proxies_;
  return true;
}

void Host::proxy_release(const std::string& client) {
  std::lock_guard<std::mutex> lock(proxy_lock_);
  --proxies_;
  auto it = proxies_by_client_.find(client);
  // The entry goes when its count reaches 0, so the map holds only clients with a request under
  // way and does not grow with every address seen.
  if (it != proxies_by_client_.end() && --it->second == 0) proxies_by_client_.erase(it);
}

bool Host::api_check(const httplib::Request& req) const {
  // Compared as text, so a call over another loopback address such as ::1 is refused; plug-ins
  // have to use 127.0.0.1.
  if (req.remote_addr != "127.0.0.1") return false;
  const std::string token = req.get_header_value(kTokenHeader);
  if (token.empty()) return false;
  std::lock_guard<std::mutex> lock(lock_);
  bool found = false;
  // The comparison stands before "|| found" so that it still runs after a match, and the time does
  // not tell which plug-in matched. Empty tokens belong to plug-ins without a run and match
  // nothing.
  for (const auto& p : list_) found = (!p->token.empty() && same_secret(p->token, token)) || found;
  return found;
}

// A multipart form as the HTTP server hands it over, part by part, written
// again as one body with a boundary of our own: the server parses such forms
// itself and keeps no raw copy.
static bool multipart_rebuilt(const httplib::ContentReader& reader, size_t max_bytes, std::string& body,
                              std::string& content_type) {
  const std::string boundary = "----orvik" + plugin_token_make();
  // Quotes and line breaks would end the quoted value or begin a new header line, so a name such
  // as a"b is written as a%22b.
  auto quoted = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"')
        out += "%22";
      else if (c == '\r')
        out += "%0D";
      else if (c == '\n')
        out += "%0A";
      else
        out += c;
    }
    return out;
  };
  // True once a part has begun. The line break that closes a part's data is written by the next
  // part or after the last one.
  bool open = false;
  bool fits = true;
  reader(
      [&](const httplib::MultipartFormData& part) {
        if (open) body += "\r\n";
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(part.name) + "\"";
        if (!part.filename.empty()) body += "; filename=\"" + quoted(part.filename) + "\"";
        body += "\r\n";
        if (!part.content_type.empty()) body += "Content-Type: " + quoted(part.content_type) + "\r\n";
        body += "\r\n";
        open = true;
        // Tested after the part's header was added, so body can pass the limit by one header;
        // false then stops the reader and the caller discards the body.
        fits = body.size() <= max_bytes;
        return fits;
      },
      [&](const char* data, size_t n) {
        fits = body.size() + n <= max_bytes;
        if (fits) body.append(data, n);
        return fits;
      });
  if (!fits) return false;
  if (open) body += "\r\n";
  // A form without parts becomes just this closing line. The content type is replaced with it, as
  // the browser's boundary no longer fits the body.
  body += "--" + boundary + "--\r\n";
  content_type = "multipart/form-data; boundary=" + boundary;
  return true;
}

void Host::proxy_post(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  // A body that says it is too large is refused before a byte of it is read.
  const std::string length = req.get_header_value("Content-Length");
  // Only an early refusal: text that is not a number reads as 0 and passes, as does a missing
  // header, and the bytes are counted again while reading.
  if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kProxyBodyMax)
    return send_text(res, 413, "The request is too large for a plugin.");
  std::string body;
  std::string content_type = req.get_header_value("Content-Type");
  bool fits = true;
  if (req.is_multipart_form_data()) {
    fits = multipart_rebuilt(reader, kProxyBodyMax, body, content_type);
  } else {
    reader([&](const char* data, size_t n) {
      // The sum is tested before the append, so body never holds more than kProxyBodyMax;
      // returning false ends the read.
      fits = body.size() + n <= kProxyBodyMax;
      if (fits) body.append(data, n);
      return fits;
    });
  }
  if (!fits) return send_text(res, 413, "The request is too large for a plugin.");
  proxy(req, res, &body, content_type);
}

// Sends on the calling thread and tells how it ended. The result is answered only if the send
// succeeded and the guard had not given up first; a failure the guard did not cause is reported as
// failed.
Host::ProxyEnd Host::send_watched(httplib::Client& client, httplib::Request& up, httplib::Response& answer,
                                  httplib::Error& error, const std::atomic<bool>& head_seen) const {
  // The plug-in is waited for on this thread; a guard beside it ends the
  // request when the browser has gone or the answer head is late, so that
  // the slot and the worker come back at once.
  const std::shared_ptr<httpserver::AnswerWatch> watch = httpserver::current_answer();
  // Counted from before the send, so the time to connect is included.
  const auto first_byte_end =
      std::chrono::steady_clock::now() + std::chrono::seconds(timings_.proxy_first_byte_timeout_s);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  ProxyEnd why = ProxyEnd::answered;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(m);
    // The guard looks every 250 ms, so a vanished client or a late answer is noticed up to that
    // much later; a finished send wakes it at once.
    while (!cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return done; })) {
      // The first reason is kept; later ticks only repeat the stop.
      if (why == ProxyEnd::answered) {
        if (watch && watch->client_gone())
          why = ProxyEnd::client_gone;
        else if (!head_seen.load() && std::chrono::steady_clock::now() >= first_byte_end)
          why = ProxyEnd::first_byte;
      }
      // Asked again on every tick: a stop that came before the connection
      // was made would not reach it.
      if (why != ProxyEnd::answered) client.stop();
    }
  });
  const bool sent = client.send(up, answer, error);
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  // After the join the guard no longer runs, so why can be read without the lock.
  guard.join();
  if (sent && why == ProxyEnd::answered) return ProxyEnd::answered;
  return why == ProxyEnd::answered ? ProxyEnd::failed : why;
}

// Answers 404 for an unknown id, then 503 with the waiting page while there is no run, then 503
// when the slots are taken; only after that is the plug-in contacted. A null post_body means GET.
void Host::proxy(const httplib::Request& req, httplib::Response& res, const std::string* post_body,
                 const std::string& post_type) {
  const std::string id = req.matches.size() > 1 ? req.matches[1].str() : std::string();
  std::shared_ptr<Plugin> plugin;
  std::string name, token;
  int port = 0;
  {
    // Name, token and port are copied so that the lock is not held during the network wait; the
    // shared_ptr keeps the Plugin alive.
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& p : list_)
      if (p->id == id) plugin = p;
    if (plugin) {
      name = plugin->name;
      token = plugin->token;
      port = plugin->port;
    }
  }
  if (!plugin) return send_text(res, 404, "No such plugin.");
  // Both are tested because supervise changes them at separate moments when a run begins or ends.
  if (!plugin->running.load() || token.empty()) {
    res.status = 503;
    res.set_header("Retry-After", "3");
    res.set_content(plugin_starting_page(name), "text/html; charset=utf-8");
    return;
  }
  const std::string client_address = req.remote_addr;
  if (!proxy_admit(client_address)) {
    res.set_header("Retry-After", "2");
    return send_text(res, 503, "Too many plugin requests at once; try again shortly.");
  }
  // Gives the slot back on every return below. It refers to client_address, which is declared
  // before it and therefore outlives it.
  struct Release {
    Host* host;
    const std::string& client;
    ~Release() { host->proxy_release(client); }
  } release{this, client_address};

  // Built from nothing: apart from the headers named below, what the browser sent, cookies
  // included, does not reach the plug-in.
  httplib::Request up;
  up.method = "GET";
  up.path = plugin_upstream_path(req.target, req.path, id);
  up.set_header(kTokenHeader, token);
  // "X-Setup" vouches for the setup page; a page served under another host
  // name (DNS rebinding) does not get to pass it on.
  for (const char* name_of : {"X-Setup", "Accept", "Accept-Language"}) {
    if (!req.has_header(name_of)) continue;
    if (std::string(name_of) == "X-Setup" && !netpolicy::host_header_allowed(req.get_header_value("Host"))) continue;
    up.set_header(name_of, req.get_header_value(name_of));
  }
  if (post_body) {
    up.method = "POST";
    up.body = *post_body;
    up.set_header("Content-Type", post_type.empty() ? "application/octet-stream" : post_type);
  }
  std::string body;
  bool too_large = false;
  std::atomic<bool> head_seen{false};
  // Called when the answer's head has arrived. It tells the guard so and refuses a declared length
  // above the limit before the body is read.
  up.response_handler = [&](const httplib::Response& head) {
    head_seen = true;
    const std::string length = head.get_header_value("Content-Length");
    if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kProxyAnswerMax) {
      too_large = true;
      return false;
    }
    return true;
  };
  // Counts the bytes that really arrive, which covers answers without a declared length. Returning
  // false makes the send fail, and too_large tells that failure from a broken connection.
  up.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (body.size() + n > kProxyAnswerMax) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  };

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(timings_.proxy_connect_timeout_s, 0);
  client.set_read_timeout(timings_.proxy_read_timeout_s, 0);
  client.set_write_timeout(timings_.proxy_read_timeout_s, 0);
  client.set_url_encode(false);  // the target goes on as the browser sent it
  httplib::Response answer;
  httplib::Error error = httplib::Error::Success;
  const ProxyEnd end = send_watched(client, up, answer, error, head_seen);
  if (end != ProxyEnd::answered) {
    if (end == ProxyEnd::client_gone) {
      log_info("a request for " + name + " from " + client_address + " was dropped: its client went away");
      // The client has gone, so this mainly ends the handler with a definite status.
      return send_text(res, 502, name + " did not answer before the client went away.");
    }
    if (end == ProxyEnd::first_byte) {
      log_warn(name + " did not answer a request from " + client_address + " within " +
               std::to_string(timings_.proxy_first_byte_timeout_s) + " s");
      return send_text(res, 504,
                       name + " did not answer within " + std::to_string(timings_.proxy_first_byte_timeout_s) + " s.");
    }
    // Shifting right by 20 turns bytes into MiB for the message.
    if (too_large)
      return send_text(res, 502,
                       name + " sent an answer larger than " + std::to_string(kProxyAnswerMax >> 20) + " MiB.");
    return send_text(res, 502, name + " did not answer (" + httplib::to_string(error) + ").");
  }
  if (answer.status < 200 || answer.status > 599)
    return send_text(res, 502,
                     name + " sent an answer that cannot be passed on (status " + std::to_string(answer.status) + ").");
  res.status = answer.status;
  // Only these three headers and the content type go back to the browser; others from the plug-in,
  // such as Set-Cookie, are dropped.
  for (const char* header : {"Cache-Control", "Location", "Content-Disposition"}) {
    if (!answer.has_header(header)) continue;
    std::string value = answer.get_header_value(header);
    if (std::string(header) == "Location") value = plugin_location(value, id);
    res.set_header(header, value);  // refuses a value with a line break
  }
  const std::string type = answer.get_header_value("Content-Type");
  res.set_content(std::move(body), type.empty() ? "application/octet-stream" : type);
}

void Host::api_folders(const httplib::Request& req, httplib::Response& res) const {
  if (!api_check(req)) {
    res.status = 403;
    return;
  }
  // Every control character escaped, DEL included.
  std::string doc = "{\"folders\":[";
  bool first = true;
  for (const std::string& folder : callbacks_.folders()) {
    if (!first) doc += ',';
    first = false;
    for (char c : setup_json_quote(folder)) {
      if (c == '\x7f')
        doc += "\\u007f";
      else
        doc += c;
    }
  }
  doc += "]}";
  res.status = 200;
  res.set_content(doc, "application/json; charset=utf-8");
}

void Host::api_rescan(const httplib::Request& req, httplib::Response& res) const {
  if (!api_check(req)) {
    res.status = 403;
    return;
  }
  log_info("a plugin asked for a library rescan");
  // The folders are asked for at the moment of the call, so the rescan uses the current list and
  // not the one from start-up.
  callbacks_.rescan(callbacks_.folders());
  res.status = 200;
  res.set_content("{\"ok\":true}", "application/json");
}

void Host::register_routes(httplib::Server& server) {
  // Without the final slash the browser would resolve a relative link such as "a.css" to
  // /plugins/a.css, outside the plug-in.
  server.Get(R"(/plugins/([a-z0-9_\-]+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/plugins/" + req.matches[1].str() + "/");
  });
  server.Get(R"(/plugins/([a-z0-9_\-]+)/.*)",
             [this](const httplib::Request& req, httplib::Response& res) { proxy(req, res, nullptr, ""); });
  // Taking a ContentReader leaves the body unread when the handler is called, which lets
  // proxy_post refuse a declared size first.
  server.Post(R"(/plugins/([a-z0-9_\-]+)/.*)",
              [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                proxy_post(req, res, reader);
              });
  server.Get("/pluginapi/folders",
             [this](const httplib::Request& req, httplib::Response& res) { api_folders(req, res); });
  server.Post("/pluginapi/rescan",
              [this](const httplib::Request& req, httplib::Response& res) { api_rescan(req, res); });
}

}  // namespace plugins

namespace {
std::atomic<plugins::Host*> g_host{nullptr};
}

void plugins_start(const ServerSettings& settings) {
  // A second call is ignored. The test and the store below are separate steps, so the calls have
  // to come from one thread.
  if (g_host.load()) return;
  // Never destroyed: the HTTP workers and the stop paths use it until the exit.
  const std::string program_folder = platform::executable_dir();
  // Without its own folder the server looks nowhere else (never the working folder).
  const std::string folder =
      program_folder.empty() ? std::string("/nonexistent") : platform::path_join(program_folder, "Plugins");
  auto* host = new plugins::Host(folder, data_folder(), settings.httpPort);
  // Published before start(), so a stop during the scan already reaches the host and its
  // supervisors find stopping_ set.
  g_host.store(host);
  host->start();
  // Hooked in after the scan, so the list is complete when the first request can ask for it.
  setup_set_plugin_hooks([host] { return host->list_json(); },
                         [host](httplib::Server& server, const ServerSettings&) { host->register_routes(server); });
}

void plugins_stop() {
  // Does nothing if no host was created. The host is kept, so requests still being handled can go
  // on using it.
  if (plugins::Host* host = g_host.load()) host->stop();
}
