#include "server/upnp/gena.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <regex>

#include "common/delayed_tasks.h"
#include "common/gena_notify.h"
#include "common/gena_port.h"
#include "common/gena_subscription.h"
#include "common/log.h"
#include "common/net.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "server/library/index.h"
#include "server/upnp/dlna_profile.h"

namespace {

std::mutex g_lock;  // the GENA lock: guards g_table
std::map<std::string, Subscription> g_table;
constexpr uint64_t kInitialEventDelayMs = 200;

int64_t system_now() { return static_cast<int64_t>(std::time(nullptr)); }
std::atomic<int64_t (*)()> g_now{system_now};
int64_t now_s() { return g_now.load()(); }

void log_gena(int level, const std::string& text) {
  if (level == LOG_DEBUG ? log_debug_on() : level == LOG_INFO ? log_info_on() : log_enabled())
    log_write(level, "gena", text);
}

void lower_priority_once() {
  thread_local bool done = false;
  if (done) return;
  done = true;
  platform::thread_priority_set(platform::ThreadPriority::below_normal, nullptr);
}

// The event port's connections, shared out per peer address.
PeerShares& connections() {
  static PeerShares& shares = *new PeerShares(kGenaConnectionsMax, kGenaConnectionsPerPeerMax);
  return shares;
}

// What a NOTIFY's end does to its subscription: SEQ rises with every attempt,
// and an expired subscription that no longer answers goes.
void record_outcome(const std::string& sid, uint32_t seq, const std::string& url, const GenaNotifyResult& result) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_table.find(sid);
  if (it == g_table.end()) return;
  if (result.answered)
    log_gena(LOG_DEBUG, "NOTIFY delivered: SID=" + sid + " seq=" + std::to_string(seq) + " service=" +
                            it->second.service);
  else
    log_gena(LOG_WARN, "NOTIFY failed for SID=" + sid + " seq=" + std::to_string(seq) + " (" + url + ")");
  if (!result.answered && it->second.expiry < now_s()) {
    log_gena(LOG_INFO, "dropping expired, unreachable subscription SID=" + sid);
    g_table.erase(it);
    return;
  }
  ++it->second.seq;
}

// The callback and SEQ of a subscription; false when it is gone.
bool notify_target(const std::string& sid, std::string& url, uint32_t& seq) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_table.find(sid);
  if (it == g_table.end()) return false;
  url = it->second.callbackUrl;
  seq = it->second.seq;
  return true;
}

// Starts the NOTIFY of the oldest queued body; its end starts the next. The
// sender flag stays set until the queue is empty or the subscription gone.
void send_next(const std::string& sid) {
  for (;;) {
    std::string body;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      auto it = g_table.find(sid);
      if (it == g_table.end()) return;
      Subscription& sub = it->second;
      if (sub.pendingBodies.empty()) {
        sub.senderBusy = false;
        return;
      }
      body = std::move(sub.pendingBodies.front());
      sub.pendingBodies.pop_front();
    }
    std::string url, host, path;
    uint32_t seq = 0;
    int port = 0;
    if (!notify_target(sid, url, seq)) return;
    if (!url_parse_http(url, host, port, path)) {
      log_gena(LOG_WARN, "NOTIFY: could not parse callback URL " + url);
      continue;
    }
    std::string why;
    if (gena_notify_start(
            host, port, path, gena_notify_headers(sid, seq), body, kServerNotifyTimeoutMs,
            [sid, seq, url](const GenaNotifyResult& result) {
              record_outcome(sid, seq, url, result);
              send_next(sid);
            },
            &why))
      return;
    GenaNotifyResult refused;
    refused.error = why;
    record_outcome(sid, seq, url, refused);
  }
}

// Under g_lock.
size_t prune_expired_locked(int64_t now) {
  size_t removed = 0;
  for (auto it = g_table.begin(); it != g_table.end();) {
    if (it->second.expiry < now && !it->second.senderBusy) {
      it = g_table.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// Initial events wait their delay on one timer thread, not on the
// connection's thread (which would hold the peer's connection share).
DelayedTasks& initial_events() {
  static DelayedTasks& d = *new DelayedTasks(kGenaSenderQueueMax);
  return d;
}

PeerWarnings& share_warnings() {
  static PeerWarnings& w = *new PeerWarnings;
  return w;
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

std::string gena_event_path_service(const std::string& path) {
  static const std::regex pattern("^/event/(\\w+)$");
  std::smatch m;
  if (path.size() > 256 || !std::regex_match(path, m, pattern)) return "";
  return m[1].str();
}

std::vector<std::pair<std::string, std::string>> gena_evented_variables(const std::string& service) {
  if (service == "ContentDirectory")
    return {{"SystemUpdateID", std::to_string(library::library_update_id())}, {"ContainerUpdateIDs", ""}};
  if (service == "ConnectionManager")
    return {{"SourceProtocolInfo", server::cm_source_protocol_info()},
            {"SinkProtocolInfo", ""},
            {"CurrentConnectionIDs", "0"}};
  return {};
}

std::string gena_propertyset(const std::string& service) {
  return gena_propertyset_body(gena_evented_variables(service), "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
}

ServerGenaReply gena_handle_subscribe(const std::string& service, const GenaHeaders& headers,
                                      const ServerGenaPeer& peer) {
  ServerGenaReply reply;
  if (service != "ContentDirectory" && service != "ConnectionManager") {
    reply.status = 412;
    return reply;
  }
  const int64_t now = now_s();
  auto sid_header = headers.find("sid");
  if (sid_header != headers.end() && !sid_header->second.empty()) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_table.find(sid_header->second);
    if (it == g_table.end()) {
      reply.status = 412;
      return reply;
    }
    it->second.expiry = now + kGenaTimeoutSec;
    reply.headers["SID"] = sid_header->second;
    reply.headers["TIMEOUT"] = "Second-" + std::to_string(kGenaTimeoutSec);
    return reply;
  }
  auto cb = headers.find("callback");
  std::string url;
  if (cb == headers.end() || !gena_callback_url(cb->second, url)) {
    reply.status = 412;
    return reply;
  }
  std::string host, path;
  int port = 0;
  if (!url_parse_http(url, host, port, path)) {
    reply.status = 412;
    return reply;
  }
  if (port < 1 || port > 65535) {
    log_gena(LOG_WARN, "SUBSCRIBE from " + peer.address + " refused: callback " + url + " names no valid port");
    reply.status = 412;
    return reply;
  }
  if (!gena_callback_host_allowed(host, peer.address, peer.subnet)) {
    log_gena(LOG_WARN, "SUBSCRIBE from " + peer.address + " refused: callback " + url +
                           " is neither the subscriber nor on its network");
    reply.status = 412;
    return reply;
  }
  const std::string sid = "uuid:" + gena_new_sid();
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // Every control point shares the table: one address may hold only its
    // share of it, so that its SUBSCRIBEs can never lock the others out.
    if (gena_subscriptions_of(g_table, peer.address, now) >= kGenaSubscriptionsPerPeerMax) {
      reply.status = 503;
      if (share_warnings().due(peer.address, now))
        log_gena(LOG_WARN, "SUBSCRIBE from " + peer.address + " refused: it holds " +
                               std::to_string(kGenaSubscriptionsPerPeerMax) + " subscriptions already");
      return reply;
    }
    if (g_table.size() >= kGenaSubscriptionsMax) prune_expired_locked(now);
    if (g_table.size() >= kGenaSubscriptionsMax) {
      reply.status = 503;
      return reply;
    }
    Subscription sub;
    sub.callbackUrl = url;
    sub.service = service;
    sub.seq = 0;
    sub.expiry = now + kGenaTimeoutSec;
    sub.subscriber = peer.address;
    g_table[sid] = std::move(sub);
  }
  log_gena(LOG_INFO, "SUBSCRIBE accepted: " + service + " SID=" + sid + " callback=" + url);
  // A control point learns the SID from the reply; a NOTIFY that overtakes its
  // handling of the reply is refused as an unknown SID (GUPnP does so).
  reply.action = [sid, service] {
    if (!initial_events().add(std::chrono::milliseconds(kInitialEventDelayMs),
                              [sid, service] { gena_queue_event(sid, gena_propertyset(service)); }))
      log_gena(LOG_WARN, "no initial event for SID=" + sid + ": too many wait already");
  };
  reply.headers["SID"] = sid;
  reply.headers["TIMEOUT"] = "Second-" + std::to_string(kGenaTimeoutSec);
  return reply;
}

ServerGenaReply gena_handle_unsubscribe(const GenaHeaders& headers) {
  ServerGenaReply reply;
  auto sid = headers.find("sid");
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = sid == headers.end() ? g_table.end() : g_table.find(sid->second);
  if (it == g_table.end()) {
    reply.status = 412;
    return reply;
  }
  g_table.erase(it);
  log_gena(LOG_INFO, "UNSUBSCRIBE: SID=" + sid->second);
  return reply;
}

ServerGenaReply gena_handle_request(const std::string& method, const std::string& service, const GenaHeaders& headers,
                                    const ServerGenaPeer& peer) {
  if (method == "SUBSCRIBE") return gena_handle_subscribe(service, headers, peer);
  if (method == "UNSUBSCRIBE") return gena_handle_unsubscribe(headers);
  ServerGenaReply reply;
  reply.status = 405;
  return reply;
}

std::string gena_event_reply_text(const ServerGenaReply& reply) {
  char date[64] = {};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return gena_reply_text(reply.status, reply.headers, reply.body,
                         {std::string("DATE: ") + date, std::string("SERVER: ") + kServerUpnpServer});
}

void gena_event_connection(int socket, const std::string& peer) {
  lower_priority_once();
  // The whole head, not only each receive, has a deadline: a peer trickling a
  // byte at a time cannot hold the connection for long.
  std::string buffer;
  if (!gena_read_head(socket, buffer)) {
    socket_close(socket);
    return;
  }
  GenaRequest request = gena_parse_request(buffer);
  const std::string service = gena_event_path_service(request.path);
  if (log_info_on()) log_write(LOG_INFO, "event-server", "from " + peer + ": " + request.method + " " + request.path);
  ServerGenaReply reply;
  if (request.lineBreakInHeader && (request.method == "SUBSCRIBE" || request.method == "UNSUBSCRIBE")) {
    reply.status = 412;  // a header that smuggles a line break never reaches a subscription
  } else {
    reply = gena_handle_request(request.method, service, request.headers,
                                ServerGenaPeer{peer, gena_interface_subnet(local_address_of(socket))});
  }
  send_all(socket, gena_event_reply_text(reply));
  shutdown(socket, SHUT_WR);
  socket_close(socket);
  if (reply.action) reply.action();
}

void gena_event_listener(ServerSettings settings) {
  lower_priority_once();
  const std::string port = std::to_string(settings.eventPort);
  const int fd = gena_port_open(settings.eventPort);
  if (fd < 0) {
    if (log_enabled())
      log_write(LOG_ERROR, "event-server",
                "could not listen on event port " + port + " (in use by another program? change it on the setup page)");
    return;
  }
  if (log_info_on()) log_write(LOG_INFO, "event-server", "GENA event listener on port " + port);
  gena_port_serve(fd, connections(), "event-server", [](int socket, const std::string& peer) {
    gena_event_connection(socket, peer);
  });
}

void gena_queue_event(const std::string& sid, const std::string& body) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_table.find(sid);
    if (it == g_table.end()) return;
    Subscription& sub = it->second;
    while (sub.pendingBodies.size() > kGenaQueueMax - 1) sub.pendingBodies.pop_front();
    sub.pendingBodies.push_back(body);
    if (!sub.senderBusy) {
      sub.senderBusy = true;
      start = true;
    }
  }
  if (start) send_next(sid);
}

void gena_send_notify(const std::string& sid, const std::string& body) {
  std::string url, host, path;
  uint32_t seq = 0;
  int port = 0;
  if (!notify_target(sid, url, seq)) return;
  if (!url_parse_http(url, host, port, path)) {
    log_gena(LOG_WARN, "NOTIFY: could not parse callback URL " + url);
    return;
  }
  record_outcome(sid, seq, url,
                 gena_notify_wait(host, port, path, gena_notify_headers(sid, seq), body, kServerNotifyTimeoutMs));
}

void gena_library_changed() {
  std::vector<std::string> sids;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    prune_expired_locked(now_s());
    for (const auto& [sid, sub] : g_table)
      if (sub.service == "ContentDirectory") sids.push_back(sid);
  }
  if (sids.empty()) return;
  const std::string body = gena_propertyset("ContentDirectory");
  for (const std::string& sid : sids) gena_queue_event(sid, body);
}

size_t gena_subscriber_count() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_table.size();
}

size_t gena_open_connections() { return connections().held(); }

size_t gena_prune_expired() {
  std::lock_guard<std::mutex> lock(g_lock);
  return prune_expired_locked(now_s());
}

uint32_t gena_wait_drained(uint32_t limit_ms) {
  const uint64_t end = platform::monotonic_ms() + limit_ms;
  for (;;) {
    uint32_t busy = 0;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      for (const auto& [sid, sub] : g_table)
        if (sub.senderBusy || !sub.pendingBodies.empty()) ++busy;
    }
    if (busy == 0 || platform::monotonic_ms() >= end) return busy;
    platform::sleep_ms(20);
  }
}

void gena_clear_subscriptions() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_table.clear();
}

void gena_set_clock(int64_t (*now)()) { g_now.store(now ? now : system_now); }

std::optional<uint32_t> gena_subscription_seq(const std::string& sid) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_table.find(sid);
  if (it == g_table.end()) return std::nullopt;
  return it->second.seq;
}
