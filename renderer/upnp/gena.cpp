#include "renderer/upnp/gena.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "common/gena_port.h"
#include "common/log.h"
#include "common/net.h"
#include "common/suite_files.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/gena_table.h"
#include "renderer/upnp/upnp_device.h"

namespace {

std::mutex& path_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}
// The subscriptions file; empty until gena_start. Guarded by path_mutex().
std::string& subscriptions_path() {
  static std::string& p = *new std::string;
  return p;
}

int64_t system_now() { return static_cast<int64_t>(std::time(nullptr)); }
std::atomic<int64_t (*)()> g_clock{nullptr};

void log_gena(int level, const std::string& message) {
  if (log_enabled()) log_write(level, "gena", message);
}

void lower_priority() {
  thread_local bool lowered = false;
  if (lowered) return;
  std::string error;
  platform::thread_priority_set(platform::ThreadPriority::below_normal, &error);
  lowered = true;
}

// The callback's host as url_parse_http gives it; empty for any other URL.
std::string callback_host(const std::string& url) {
  std::string host, path;
  int port = 0;
  if (!url_parse_http(url, host, port, path)) return "";
  return host;
}

std::string header(const GenaHeaders& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void set_subscribed_headers(GenaReply& reply, const std::string& sid) {
  reply.headers["SID"] = sid;
  reply.headers["TIMEOUT"] = "Second-" + std::to_string(kGenaTimeoutSec);
}

std::string local_address_of(int socket) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

std::mutex& gena_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}

std::map<std::string, Subscription>& gena_table() {
  static auto& table = *new std::map<std::string, Subscription>;
  return table;
}

int64_t gena_now() {
  int64_t (*clock)() = g_clock.load();
  return clock ? clock() : system_now();
}

void gena_set_clock(int64_t (*now)()) { g_clock.store(now); }

std::map<std::string, Subscription> gena_subscriptions_copy() {
  std::lock_guard<std::mutex> lock(gena_lock());
  return gena_table();
}

void gena_subscriptions_clear() {
  std::lock_guard<std::mutex> lock(gena_lock());
  gena_table().clear();
}

bool gena_is_jplay_agent(const std::string& user_agent, const std::string& callback_url) {
  if (ascii_lower(user_agent).find("jplay") != std::string::npos) return true;
  std::string host, path;
  int port = 0;
  return url_parse_http(callback_url, host, port, path) && path == "/Event";
}

bool gena_is_standard_agent(const std::string& user_agent, const std::string& callback_url) {
  return !gena_is_jplay_agent(user_agent, callback_url);
}

std::string gena_path_service(const std::string& path) {
  static const std::regex& pattern = *new std::regex(R"(/renderer/(\w+))");  // outlives exit for connection threads
  std::smatch m;
  if (std::regex_search(path, m, pattern)) return m[1].str();
  return "";
}

std::string gena_subscriptions_path(const Config& cfg) {
  const std::string& settings = cfg.settingsPath;
  size_t sep = settings.find_last_of("/\\");
  if (sep == std::string::npos) return "OrvikRenderer.subscriptions";
  return settings.substr(0, sep + 1) + "OrvikRenderer.subscriptions";
}

bool gena_make_room_locked(int64_t now) {
  auto& table = gena_table();
  if (table.size() < kGenaSubscriptionsMax) return true;
  std::vector<std::pair<int64_t, std::string>> expired;
  for (const auto& [sid, sub] : table)
    if (sub.expiry <= now) expired.emplace_back(sub.expiry, sid);
  std::sort(expired.begin(), expired.end());
  for (const auto& e : expired) {
    if (table.size() < kGenaSubscriptionsMax) break;
    table.erase(e.second);
  }
  return table.size() < kGenaSubscriptionsMax;
}

GenaReply& gena_handle_subscribe(GenaReply& reply, const Config& cfg, const std::string& service,
                                 const GenaHeaders& headers, const GenaPeer& peer) {
  const int64_t now = gena_now();
  std::string renew_sid = header(headers, "sid");
  if (!renew_sid.empty()) {
    std::lock_guard<std::mutex> lock(gena_lock());
    auto it = gena_table().find(renew_sid);
    if (it == gena_table().end()) {
      reply.status = 412;
      return reply;
    }
    it->second.expiry = now + kGenaTimeoutSec;
    set_subscribed_headers(reply, renew_sid);
    return reply;
  }

  std::string callback;
  if (!gena_callback_url(header(headers, "callback"), callback)) {
    reply.status = 412;
    return reply;
  }
  const std::string new_host = callback_host(callback);
  if (!new_host.empty()) {
    std::string host, path;
    int port = 0;
    url_parse_http(callback, host, port, path);
    if (port < 1 || port > 65535) {
      log_gena(LOG_WARN, "SUBSCRIBE from " + peer.address + " refused: callback " + callback + " names no valid port");
      reply.status = 412;
      return reply;
    }
  }
  // An http callback must lead back to the subscriber or its own network;
  // other URLs are never contacted.
  if (!new_host.empty() && !gena_callback_host_allowed(new_host, peer.address, peer.subnet)) {
    log_gena(LOG_WARN, "SUBSCRIBE from " + peer.address + " refused: callback host " + new_host +
                           " is neither the subscriber nor on its network");
    reply.status = 412;
    return reply;
  }

  const std::string user_agent = header(headers, "user-agent");
  const bool standard = gena_is_standard_agent(user_agent, callback);

  // Takeover: the newest control point owns the renderer's events.
  std::map<std::string, int> dropped;
  {
    std::lock_guard<std::mutex> lock(gena_lock());
    auto& table = gena_table();
    for (auto it = table.begin(); it != table.end();) {
      std::string host = callback_host(it->second.callbackUrl);
      if (host != new_host) {
        ++dropped[host];
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [host, count] : dropped)
    log_gena(LOG_INFO, "new controller " + new_host + " takes over: dropped " + std::to_string(count) +
                           " subscription(s) of " + host);

  const std::string sid = "uuid:" + gena_new_sid();
  std::vector<std::string> replaced;
  bool full = false, peer_full = false;
  {
    std::lock_guard<std::mutex> lock(gena_lock());
    auto& table = gena_table();
    for (auto it = table.begin(); it != table.end();) {
      if (it->second.service == service && it->second.callbackUrl == callback) {
        replaced.push_back(it->first);
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    // A control point may not fill the table for everyone else: a SUBSCRIBE
    // may name a callback on another host, which the takeover then keeps.
    if (gena_subscriptions_of(table, peer.address, now) >= kGenaSubscriptionsPerPeerMax) {
      peer_full = true;
    } else if (!gena_make_room_locked(now)) {
      full = true;
    } else {
      Subscription sub;
      sub.callbackUrl = callback;
      sub.service = service;
      sub.expiry = now + kGenaTimeoutSec;
      sub.standardEventing = standard;
      sub.senderBusy = !standard;  // held until the initial event has gone out
      sub.userAgent = user_agent;
      sub.subscriber = peer.address;
      table[sid] = std::move(sub);
    }
  }
  if (peer_full) {
    static PeerWarnings& warnings = *new PeerWarnings;
    if (warnings.due(peer.address, now))
      log_gena(LOG_WARN, "SUBSCRIBE from " + peer.address + " refused: it holds " +
                             std::to_string(kGenaSubscriptionsPerPeerMax) + " subscriptions already");
    reply.status = 503;
    return reply;
  }
  if (full) {
    log_gena(LOG_WARN, "SUBSCRIBE from " + peer.address + " refused: " + std::to_string(kGenaSubscriptionsMax) +
                           " subscriptions are held and none has expired");
    reply.status = 503;
    return reply;
  }
  for (const std::string& old : replaced)
    log_gena(LOG_INFO, "SUBSCRIBE replaces " + service + " SID=" + old + " (same callback " + callback + ")");
  log_gena(LOG_INFO, "SUBSCRIBE accepted: " + service + " SID=" + sid + " callback=" + callback + " user-agent=\"" +
                         user_agent + "\" eventing=" + (standard ? "standard" : "JPLAY-compatible"));

  if (standard) {
    if (!gena_initial_event_later(cfg, sid))
      log_gena(LOG_WARN, "no initial event for SID=" + sid + ": the event senders are overloaded");
  } else {
    // JPLAY expects its first event before the SUBSCRIBE answer.
    gena_initial_event(cfg, sid);
  }
  set_subscribed_headers(reply, sid);
  return reply;
}

GenaReply& gena_handle_unsubscribe(GenaReply& reply, const GenaHeaders& headers) {
  std::string sid = header(headers, "sid");
  if (sid.empty()) {
    reply.status = 412;
    return reply;
  }
  {
    std::lock_guard<std::mutex> lock(gena_lock());
    if (gena_table().erase(sid) == 0) {
      reply.status = 412;
      return reply;
    }
  }
  log_gena(LOG_INFO, "UNSUBSCRIBE: SID=" + sid);
  return reply;
}

GenaReply& gena_route_request(GenaReply& reply, const Config& cfg, const std::string& method,
                              const std::string& service, const GenaHeaders& headers, const GenaPeer& peer) {
  if (method == "SUBSCRIBE") return gena_handle_subscribe(reply, cfg, service, headers, peer);
  if (method == "UNSUBSCRIBE") return gena_handle_unsubscribe(reply, headers);
  reply.status = 405;
  return reply;
}

void gena_reply(int socket, const GenaReply& reply) {
  send_all(socket, gena_reply_text(reply.status, reply.headers, reply.body));
}

namespace {
// The event port's connections, shared out per peer address.
PeerShares& connections() {
  static PeerShares& shares = *new PeerShares(kGenaConnectionsMax, kGenaConnectionsPerPeerMax);
  return shares;
}
}  // namespace

size_t gena_open_connections() { return connections().held(); }

void gena_handle_connection(Config cfg, int socket, std::string peer) {
  if (connections().take(peer) != PeerShares::Take::taken) {
    socket_close(socket);
    return;
  }
  PeerShares::Unit unit(connections(), peer);
  gena_serve_connection(cfg, socket, peer);
}

void gena_serve_connection(const Config& cfg, int socket, const std::string& peer) {
  lower_priority();
  // A peer that never finishes its head must not hold this thread (one of
  // the few the event port has) for long: the whole head has a deadline.
  std::string buffer;
  if (!gena_read_head(socket, buffer)) {
    socket_close(socket);
    return;
  }

  GenaRequest request = gena_parse_request(buffer);
  std::string service = gena_path_service(request.path);
  if (log_enabled())
    log_write(LOG_INFO, "event-server",
              "from " + peer + ": " + request.method + " " + request.path + " (service=" + service + ")");

  GenaReply reply;
  if (request.lineBreakInHeader && (request.method == "SUBSCRIBE" || request.method == "UNSUBSCRIBE")) {
    // A header that smuggles a line break is never taken into a subscription.
    reply.status = 412;
  } else {
    GenaPeer who{peer, gena_interface_subnet(local_address_of(socket))};
    gena_route_request(reply, cfg, request.method, service, request.headers, who);
  }
  gena_reply(socket, reply);
  socket_close(socket);
}

void gena_listener_thread(const Config& settings) {
  lower_priority();
  const std::string port_text = std::to_string(settings.eventPort);
  const int fd = gena_port_open(settings.eventPort);
  if (fd < 0) {
    if (log_enabled())
      log_write(LOG_ERROR, "event-server",
                "could not bind event listener to port " + port_text +
                    " (in use by another program? change eventPort in the ini file)");
    return;
  }
  if (log_enabled()) log_write(LOG_INFO, "event-server", "GENA event listener started on port " + port_text);
  gena_port_serve(fd, connections(), "event-server",
                  [settings](int socket, const std::string& peer) { gena_serve_connection(settings, socket, peer); });
}

void gena_start(const Config& settings) {
  const std::string path = gena_subscriptions_path(settings);
  {
    std::lock_guard<std::mutex> lock(path_mutex());
    subscriptions_path() = path;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return;

  const int64_t now = gena_now();
  struct Kept {
    int count = 0;
    std::string userAgent;
  };
  std::map<std::string, Kept> by_host;
  int kept = 0;
  {
    std::lock_guard<std::mutex> lock(gena_lock());
    std::string line;
    while (std::getline(in, line)) {
      std::string sid;
      Subscription sub;
      if (!gena_parse_subscription_line(line, sid, sub)) continue;
      if (!(sub.expiry > now) || sid.empty() || sub.callbackUrl.empty()) continue;
      // No subscription outlives what a SUBSCRIBE now could give it.
      sub.expiry = std::min(sub.expiry, now + kGenaTimeoutSec);
      // A file holding more than the table takes keeps the first lines.
      if (gena_table().size() >= kGenaSubscriptionsMax && !gena_table().count(sid)) continue;
      Kept& k = by_host[callback_host(sub.callbackUrl)];
      ++k.count;
      if (k.userAgent.empty()) k.userAgent = sub.userAgent;
      gena_table()[sid] = std::move(sub);
      ++kept;
    }
  }
  if (kept > 0) {
    std::string list;
    for (const auto& [host, k] : by_host) {
      if (!list.empty()) list += ", ";
      list += host + " \"" + k.userAgent + "\" (" + std::to_string(k.count) + ")";
    }
    log_gena(LOG_INFO, std::to_string(kept) + " subscription(s) kept from before the restart: " + list);
  }
}

void gena_save_subscriptions() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(path_mutex());
    path = subscriptions_path();
  }
  if (path.empty()) return;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(gena_lock());
    const int64_t now = gena_now();
    for (const auto& [sid, sub] : gena_table())
      if (now < sub.expiry) text += gena_subscription_line(sid, sub);
  }
  // Written beside and moved over the old file, so a stop that is cut short
  // never leaves half a file for the next start. A failure is not reported.
  file_write_atomic(path, text);
}

bool gena_has_openhome_subscriber() {
  std::lock_guard<std::mutex> lock(gena_lock());
  for (const auto& [sid, sub] : gena_table())
    if (openhome_is_service(sub.service)) return true;
  return false;
}
