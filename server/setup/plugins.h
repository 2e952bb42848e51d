#pragma once
// The media server's plug-ins: programs in the folders below the program
// folder's "Plugins", each described by a "plugin.ini". One supervisor thread
// per plug-in runs it on a free 127.0.0.1 port, relays its output into the log
// and restarts it when it ends, until it keeps ending at start-up.
//
// The plug-in protocol (server side): the program runs in its own folder with
//   "--port" <port> "--server-port" <httpPort> "--data" <data folder>
// and finds its per-run token in the environment variable ORVIK_PLUGIN_TOKEN
// (never on the command line, which every local user can read). It serves HTTP
// on 127.0.0.1:<port>, receives the token in "X-Plugin-Token" on every request
// the server forwards, and sends it back in the same header on its callbacks
// "/pluginapi/folders" and "/pluginapi/rescan". Every process of a run ends
// with it, also one in a session of its own: the program is a child subreaper
// (it adopts what its children leave behind and should reap it), and the
// server, a subreaper too, ends what comes back to it when a run ends.
//
// Browsers reach a plug-in's pages through the server's own port below
// "/plugins/<id>/"; "/api/plugins" lists the plug-ins for the setup page.

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/foundation/settings.h"

namespace plugins {

struct Plugin {
  std::string id, name, version, button, description;
  std::string state;  // guarded by the host's lock, as are port and token
  std::string folder;
  std::string program;
  std::string data_folder;
  int port = 0;
  std::string token;  // empty while no run is going on
  std::atomic<bool> running{false};
  int process_group = 0;  // guarded by the host's lock; 0 while none runs
};

// The supervisor's waits; tests shorten them.
struct Timings {
  uint64_t quick_run_ms = 30000;  // a run shorter than this is a quick failure
  uint64_t pause_after_quick_ms = 3000;
  uint64_t pause_after_long_ms = 1000;
  int proxy_connect_timeout_s = 5;
  int proxy_first_byte_timeout_s = 20;  // the plug-in's answer head must come within this
  int proxy_read_timeout_s = 60;        // then each read of its answer
};

// Quick failures in a row after which a plug-in is given up.
constexpr int kQuickFailuresMax = 5;

// What the callbacks act on; the defaults are the setup page's live folder
// list and a normal library rescan of it.
struct Callbacks {
  std::function<std::vector<std::string>()> folders;
  std::function<void(const std::vector<std::string>&)> rescan;
};

// Forwarded requests held at once, in all and per client address: each holds
// a worker of the plug-in lane until the plug-in answers, its first-byte
// deadline passes or its client goes. One address's share is well below the
// total, so that a few hosts asking a plug-in that hangs leave the others room.
constexpr size_t kProxyMax = 16;
constexpr size_t kProxyPerClient = 4;
// Largest plug-in answer passed on; a longer one gets 502.
constexpr size_t kProxyAnswerMax = 16 * 1024 * 1024;
// Largest request body forwarded (the HTTP front's own limit may be lower);
// a longer one gets 413.
constexpr size_t kProxyBodyMax = 16 * 1024 * 1024;
// Longest pending output line of a plug-in; a longer one is logged in pieces.
constexpr size_t kOutputLineMax = 64 * 1024;

struct ListRow {
  std::string id, name, version, button, description, state;
};

// The plug-ins of one server run: the list, its lock and the supervisors.
class Host {
 public:
  Host(std::string plugins_folder, std::string data_folder, int server_port, Timings timings = {},
       Callbacks callbacks = {});
  // Ends the supervisors and every plug-in process they started.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Discovers the plug-ins and starts their supervisors (once).
  void start();
  // Kills every running plug-in with what it started; the supervisors end.
  void stop();

  std::vector<ListRow> snapshot() const;
  std::string list_json() const;
  void register_routes(httplib::Server& server);

  // The callback guard: from 127.0.0.1 with the current token of a plug-in.
  bool api_check(const httplib::Request& req) const;
  // post_body: the body of a POST, to be sent with post_type; null for a GET.
  void proxy(const httplib::Request& req, httplib::Response& res, const std::string* post_body,
             const std::string& post_type);
  void proxy_post(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void api_folders(const httplib::Request& req, httplib::Response& res) const;
  void api_rescan(const httplib::Request& req, httplib::Response& res) const;

  // Test views: the plug-in with the id (empty when none), its port and token.
  std::shared_ptr<Plugin> find(const std::string& id) const;
  void current(const Plugin& plugin, int* port, std::string* token, std::string* state) const;
  size_t proxies_held() const;

 private:
  void supervise(std::shared_ptr<Plugin> plugin);
  void set_state(Plugin& plugin, const std::string& text);
  bool sleep_unless_stopped(uint64_t ms);
  bool proxy_admit(const std::string& client);
  void proxy_release(const std::string& client);
  enum class ProxyEnd { answered, failed, client_gone, first_byte };
  ProxyEnd send_watched(httplib::Client& client, httplib::Request& up, httplib::Response& answer,
                        httplib::Error& error, const std::atomic<bool>& head_seen) const;

  const std::string plugins_folder_;
  const std::string data_folder_;
  const int server_port_;
  const Timings timings_;
  Callbacks callbacks_;

  mutable std::mutex lock_;  // guards list_, stopping_, every plug-in's state, port, token, process_group
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Plugin>> list_;
  bool stopping_ = false;
  bool started_ = false;
  std::vector<std::thread> supervisors_;  // touched only by start and the destructor

  mutable std::mutex proxy_lock_;  // guards the two counts below
  size_t proxies_ = 0;
  std::map<std::string, size_t> proxies_by_client_;
};

// Reads "plugin.ini" in the folder; empty (after a warning, except for a
// folder without the file) when it does not describe a usable plug-in.
std::shared_ptr<Plugin> plugin_read_ini(const std::string& folder, const std::string& data_folder);
// 32 lower-case hexadecimal digits from the system's generator; empty when
// that cannot be read.
std::string plugin_token_make();
// Relays a plug-in's output into the log, line by line, until the pipe ends;
// closes the pipe.
void plugin_output_reader(int read_fd);
// The body of the page shown while a plug-in is not running.
std::string plugin_starting_page(const std::string& name);
// The upstream path for a request below "/plugins/<id>": the raw target
// (query and percent-encoding unchanged) without the prefix; path is the
// decoded path the route matched.
std::string plugin_upstream_path(const std::string& target, const std::string& path, const std::string& id);
// A plug-in's "Location" as the browser must see it.
std::string plugin_location(const std::string& location, const std::string& id);
// Sets the calling thread to below-normal priority the first time on a thread.
void thread_below_normal_once();

}  // namespace plugins

// The server's plug-ins: discovered in the program folder's "Plugins", with
// their data below the data folder's "Plugins"; hooks the list and the routes
// into the setup page. Called once, before the HTTP server starts.
void plugins_start(const ServerSettings& settings);
// Kills the running plug-ins with what they started (the stop paths).
void plugins_stop();
