#include "system/service/system_main.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_server.h"
#include "common/ini.h"
#include "common/local_peers.h"
#include "common/low_priority_queue.h"
#include "common/service.h"
#include "common/setup_http.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/signals.h"
#include "platform/tcp_socket.h"
#include "system/service/core_layout_view.h"
#include "system/service/eula.h"
#include "system/service/system_log.h"
#include "system/service/system_routes.h"
#include "system/service/system_util.h"
#include "system/service/tuning_routes.h"
#include "system/service/updates_routes.h"

namespace systemsvc {

namespace {

constexpr uint64_t kPortRetryMs = 60000;
constexpr uint64_t kReplaceAfterMs = 60000;
constexpr size_t kBodyMax = 65536;
// How long a stop waits for the requests in progress (the stop hint's time).
constexpr uint64_t kStopWaitMs = 3000;

// The HTTP server while it serves, for the stop.
struct Serving {
  std::mutex mutex;  // guards server and ended
  std::condition_variable cv;
  httpserver::BoundedServer* server = nullptr;
  bool stopping = false;  // a stop ends the serving; the stop then ends the process
  bool ended = false;
};

// Never destroyed: the stop runs on the signal or stop thread until the exit.
Serving& serving() {
  static Serving* s = new Serving();
  return *s;
}

// Ends the serving and waits, at most kStopWaitMs, until the requests in
// progress have been answered; at once when nothing is served yet.
void serving_stop() {
  Serving& s = serving();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.stopping = true;
  if (!s.server) return;
  s.server->stop();
  s.cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&s] { return s.ended; });
}

ServiceDefinition system_service_definition() {
  ServiceDefinition s;
  s.name = kSystemServiceName;
  s.display_name = kSystemDisplayName;
  s.description =
      "Orvik Sorvane: serves the System tab of the setup pages at this computer's own address - the licence "
      "agreement and software updates for the Network Renderer and the Media Server.";
  s.firewall_rule = "Orvik System";
  s.firewall_rule_extra = {"protocol=TCP", "localport=80"};
  s.program_file = kSystemServiceName;
  s.dependencies = {"network-online.target"};
  s.stop_hint_ms = 3000;
  s.restart_failed_hint_ms = 3000;
  s.restart_delays_ms = {2000, 2000, 5000};
  s.failure_reset_s = 86400;
  return s;
}

ServiceHost& system_service() {
  // Never destroyed: the stop thread and the signal thread use it until the exit.
  static ServiceHost* host = new ServiceHost(system_service_definition(), ServiceStopWork{serving_stop, [] {}});
  return *host;
}

// The Part's reading of "--port": leading blanks and a sign, digits up to the
// first other character, 0 without a number.
int read_port(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  return v < 0 || v > 65535 ? 0 : static_cast<int>(v);
}

uint64_t port_retry_ms() {
  // Tests shorten the wait between two tries to bind.
  const char* v = std::getenv("ORVIK_SYSTEM_PORT_RETRY_MS");
  if (v && *v) {
    long ms = std::strtol(v, nullptr, 10);
    if (ms >= 10 && ms <= 3600000) return static_cast<uint64_t>(ms);
  }
  return kPortRetryMs;
}

bool peer_allowed(const std::string& peer) {
  netpolicy::LocalPeerFilter& filter = netpolicy::local_peer_filter();
  if (filter.allowed(peer)) return true;
  if (filter.warn_due(peer))
    sys_warn(kTopicNetwork, "refused a connection from " + peer + " - it is not on this computer's local network");
  return false;
}

std::string join_numbers(const std::vector<int>& list) {
  std::string s;
  for (size_t i = 0; i < list.size(); ++i) s += (i ? "," : "") + std::to_string(list[i]);
  return s;
}

// The signal behind a console control type, for the log.
const char* stop_signal_name(int control_type) {
  switch (control_type) {
    case platform::kConsoleCtrlC: return "SIGINT";
    case platform::kConsoleCtrlBreak: return "SIGQUIT";
    case platform::kConsoleClose: return "SIGHUP";
    case platform::kConsoleShutdown: return "SIGTERM";
    default: return nullptr;
  }
}

// A console run stops as the service does: the stop logged, the requests in
// progress answered, exit code 0. Runs on the signal thread.
bool console_stop(int control_type) {
  const char* name = stop_signal_name(control_type);
  if (!name) return false;
  sys_info(kTopicService, std::string("stop requested (") + name + ")");
  serving_stop();
  sys_info(kTopicService, "stopped");
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

bool running_as_service() { return system_service().running_as_service(); }

int system_default_port() {
  const char* v = std::getenv("ORVIK_SYSTEM_PORT");
  if (v && *v) {
    int p = read_port(v);
    if (p >= 1) return p;
  }
  return 80;
}

void system_place_self() {
  std::string error;
  platform::process_priority_set(platform::ThreadPriority::below_normal, &error);
  platform::CpuTopology topology;
  const int n = platform::cpu_topology_read(topology) ? static_cast<int>(topology.processors.size()) : 0;
  if (n > 64 || n == 0) {
    sys_info(kTopicSystem, "below-normal priority (more than 64 logical processors: no core placement)");
    return;
  }
  const std::string layout = core_layout_read();
  if (!core_layout_pinning_ok(layout)) {
    sys_info(kTopicSystem, "below-normal priority (no core layout with pinning on: Linux decides where it runs)");
    return;
  }
  std::vector<bool> keep(static_cast<size_t>(n), true);
  std::vector<int> off;
  for (const char* role : {"render", "engine"})
    for (unsigned c : core_layout_list(layout, role))
      if (c < static_cast<unsigned>(n) && keep[c]) {
        keep[c] = false;
        off.push_back(static_cast<int>(c));
      }
  std::vector<int> cpus;
  for (const auto& p : topology.processors)
    if (p.number < n && keep[static_cast<size_t>(p.number)]) cpus.push_back(p.number);
  if (cpus.empty()) {
    sys_warn(kTopicSystem, "the core layout leaves no core for Orvik System - Linux decides where it runs");
    return;
  }
  if (platform::cpu_place_process(cpus, &error))
    sys_info(kTopicSystem,
             "below-normal priority, off the Renderer's audio output and audio engine cores (" + join_numbers(off) + ")");
  else
    sys_warn(kTopicSystem, "could not keep off the audio cores (error " + error + ")");
}

int system_server_run(int port) {
  system_log_init(1, true);
  const bool as_service = running_as_service();
  // A service's stop signals are the service host's.
  if (!as_service) platform::signals_set_handler(console_stop);
  sys_info(kTopicSystem, std::string(kSystemDisplayName) + " " + kSystemVersion + " (suite " +
                             installed_version("suite") + ")" + (as_service ? ", Linux service" : ", console"));
  system_place_self();
  std::thread([] {
    platform::sleep_ms(kReplaceAfterMs);
    system_place_self();
  }).detach();
  tuning_reapply_at_start();

  httpserver::BoundedServer server;
  // A few workers at rest; more while a page and a benchmark ask at once.
  server.new_task_queue = [] {
    httpserver::PoolSizes sizes;
    sizes.base_workers = 4;
    sizes.max_workers = 32;
    sizes.queue_limit = 512;
    return new httpserver::LowPriorityQueue(sizes);
  };
  httpserver::ServerLimits limits;
  limits.connections_max = 256;
  limits.peer_allowed = peer_allowed;
  server.set_limits(limits);
  server.set_read_timeout(30, 0);
  server.set_payload_max_length(kBodyMax);
  server.set_keep_alive_max_count(100);
  server.set_tcp_nodelay(true);
  // A port another program, or a second copy, listens on stays taken.
  server.set_socket_options([](socket_t sock) { platform::tcp_listener_options_set(sock); });
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    httpserver::lower_thread_priority_once();
    // Everything on this port is the System tab: it reads only under a Host of
    // this machine. The redirect to the media server's page carries nothing to read.
    if ((req.method == "GET" || req.method == "HEAD") && req.path != "/setup" && !setup_host_allowed(req, res))
      return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  system_routes_set_port(port);
  system_routes_register(server, system_route_guards());
  updates_start();
  eula_marker_update();
  if (as_service) system_service().report_running();

  const uint64_t retry_ms = port_retry_ms();
  bool told = false;
  for (;;) {
    if (server.bind_to_port("0.0.0.0", port)) {
      sys_info(kTopicSystem, "System tab on port " + std::to_string(port));
      if (!as_service) {
        std::printf("Orvik System %s - the System tab is at http://localhost%s/\n", kSystemVersion,
                    port == 80 ? "" : (":" + std::to_string(port)).c_str());
        std::fflush(stdout);
      }
      {
        std::lock_guard<std::mutex> lock(serving().mutex);
        serving().server = &server;
      }
      server.listen_after_bind();
      std::unique_lock<std::mutex> lock(serving().mutex);
      serving().ended = true;
      serving().server = nullptr;
      serving().cv.notify_all();
      // The stop that ended the serving ends the process; returning from main
      // meanwhile would run the exit handlers under it.
      if (serving().stopping) serving().cv.wait(lock, [] { return false; });
      break;
    }
    if (!told) {
      sys_error(kTopicSystem, "cannot use port " + std::to_string(port) +
                                  " for the System tab - another program on this PC uses it; trying again every "
                                  "minute");
      told = true;
    }
    platform::sleep_ms(retry_ms);
  }
  return 0;
}

int system_main(int argc, char** argv) {
  // Stop signals are taken by the signal thread only: started before any other thread.
  platform::signals_start();
  int port = system_default_port();
  bool port_given = false;
  bool carry_over = false;
  std::string carry_version;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = read_port(argv[++i]);
      port_given = true;
    } else if (a == "--eula-accepted-before") {
      carry_over = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') carry_version = argv[++i];
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--install-service") {
      system_log_init(1, true);
      if (carry_over) eula_installer_carry_over(carry_version);
      return system_service().install(false);
    }
    if (a == "--uninstall-service") return system_service().uninstall();
  }
  if (system_service().dispatch([] { return system_server_run(80); })) return system_service().exit_code();
  if (port < 1) {
    std::fprintf(stderr, "OrvikSystem: --port needs a port number from 1 to 65535%s\n",
                 port_given ? "" : " (ORVIK_SYSTEM_PORT)");
    return 2;
  }
  return system_server_run(port);
}

}  // namespace systemsvc
