/*
 * Answers SUBSCRIBE and UNSUBSCRIBE requests for the renderer's events and carries the
 * subscriptions over a restart. A connection goes from gena_listener_thread through
 * gena_serve_connection to gena_route_request, which picks the handler. The table, its lock, the
 * clock and the checks on callbacks sit in one shared core; added here are the takeover by a new
 * control point, the replacing of duplicates and the choice of how the first event is sent.
 * gena_start has to run before gena_save_subscriptions, which writes nothing until the file path
 * is set.
 */
#include "renderer/upnp/gena.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <vector>

#include "common/log.h"
#include "common/net.h"
#include "common/suite_files.h"
#include "platform/cpu.h"
#include "platform/tcp_socket.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/gena_table.h"
#include "renderer/upnp/upnp_device.h"

namespace {

// Allocated and never freed, so a thread still running while the process exits does not meet a
// destroyed mutex.
std::mutex& path_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}
// The subscriptions file; empty until gena_start. Guarded by path_mutex().
std::string& subscriptions_path() {
  static std::string& p = *new std::string;
  return p;
}

void log_gena(int level, const std::string& message) {
  if (log_enabled()) log_write(level, "gena", message);
}

// The flag belongs to the thread, so repeated calls on one thread cost nothing. It is set whatever
// the outcome: a refused change is not tried again, and the work goes on at the old priority.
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

// A missing header and an empty one look the same to the caller, so an empty SID header is treated
// as a new subscription.
std::string header(const GenaHeaders& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Adds to the reply: headers of the same name are overwritten, others and the body stay.
GenaReply& answer_into(GenaReply& reply, const GenaAnswer& answer) {
  reply.status = answer.status;
  for (const auto& [name, value] : answer.headers) reply.headers[name] = value;
  return reply;
}

}  // namespace

// Built on the first call, with its options fixed from then on, and never destroyed, because
// connection threads may outlive the end of main.
GenaCore& gena_core() {
  static GenaCore& core = *new GenaCore([] {
    GenaCoreOptions o;
    // https and other callbacks are taken (the takeover counts them) but never contacted.
    o.other_schemes_taken = true;
    o.path_service = gena_path_service;
    o.service_in_log = true;
    return o;
  }());
  return core;
}

std::mutex& gena_lock() { return gena_core().lock(); }

// The caller must hold gena_lock() for as long as it uses the reference or an iterator into it.
std::map<std::string, Subscription>& gena_table() { return gena_core().table_locked(); }

int64_t gena_now() { return gena_core().now(); }

void gena_set_clock(int64_t (*now)()) { gena_core().set_clock(now); }

// Returns a copy so that the caller can walk it without the lock. The mutex is not recursive, so
// this must not be called by a thread that already holds gena_lock().
std::map<std::string, Subscription> gena_subscriptions_copy() {
  std::lock_guard<std::mutex> lock(gena_lock());
  return gena_table();
}

void gena_subscriptions_clear() {
  std::lock_guard<std::mutex> lock(gena_lock());
  gena_table().clear();
}

// Either sign is enough: "jplay" anywhere in the user agent in any case, or a callback path of
// exactly "/Event". The path comparison respects case, so "/event" does not count.
bool gena_is_jplay_agent(const std::string& user_agent, const std::string& callback_url) {
  if (ascii_lower(user_agent).find("jplay") != std::string::npos) return true;
  std::string host, path;
  int port = 0;
  return url_parse_http(callback_url, host, port, path) && path == "/Event";
}

bool gena_is_standard_agent(const std::string& user_agent, const std::string& callback_url) {
  return !gena_is_jplay_agent(user_agent, callback_url);
}

// Searches anywhere in the path and takes the word after "/renderer/":
// "/renderer/AVTransport/event" gives "AVTransport". Any other path gives an empty name.
std::string gena_path_service(const std::string& path) {
  static const std::regex& pattern = *new std::regex(R"(/renderer/(\w+))");  // outlives exit for connection threads
  std::smatch m;
  if (std::regex_search(path, m, pattern)) return m[1].str();
  return "";
}

// Keeps the file beside the settings file: "/a/b/x.ini" gives "/a/b/OrvikRenderer.subscriptions".
// Both kinds of slash are accepted, and a bare file name gives a path relative to the working
// directory.
std::string gena_subscriptions_path(const Config& cfg) {
  const std::string& settings = cfg.settingsPath;
  size_t sep = settings.find_last_of("/\\");
  if (sep == std::string::npos) return "OrvikRenderer.subscriptions";
  return settings.substr(0, sep + 1) + "OrvikRenderer.subscriptions";
}

// A request with a SID is a renewal and ends at once, without touching other subscriptions. A new
// one goes through callback check, takeover, adding and first event, in that order.
GenaReply& gena_handle_subscribe(GenaReply& reply, const Config& cfg, const std::string& service,
                                 const GenaHeaders& headers, const GenaPeer& peer) {
  const std::string renew_sid = header(headers, "sid");
  if (!renew_sid.empty()) return answer_into(reply, gena_core().renew(renew_sid));

  GenaCallback checked;
  // Any value but 0 is the HTTP status of the refusal. Checking before the takeover means that a
  // request with a bad callback cannot drop anybody.
  if (const int refused = gena_core().check_callback(headers, peer, checked)) {
    reply.status = refused;
    return reply;
  }
  const std::string& callback = checked.url;
  const std::string& new_host = checked.host;
  const std::string user_agent = header(headers, "user-agent");
  const bool standard = gena_is_standard_agent(user_agent, callback);

  // Takeover: the newest control point owns the renderer's events.
  std::map<std::string, int> dropped;
  {
    // The lock covers only the walk over the table. Hosts and counts are collected in dropped and
    // logged after it is released.
    std::lock_guard<std::mutex> lock(gena_lock());
    auto& table = gena_table();
    for (auto it = table.begin(); it != table.end();) {
      // Hosts are compared without port or path, so several programs on one machine share the
      // renderer. Callbacks that are not plain http all have the empty host and so count as one
      // controller.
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
  Subscription sub;
  sub.callbackUrl = callback;
  sub.service = service;
  sub.standardEventing = standard;
  sub.senderBusy = !standard;  // held until the initial event has gone out
  sub.userAgent = user_agent;
  // Removes rows with the same service and the same callback, so a control point that subscribes
  // again does not get its events twice. Its subscriptions to other services stay. The old SIDs
  // are only noted here and are logged once the new one has been accepted.
  const GenaAnswer added =
      gena_core().add(sid, std::move(sub), peer, [&](std::map<std::string, Subscription>& table) {
        for (auto it = table.begin(); it != table.end();) {
          if (it->second.service == service && it->second.callbackUrl == callback) {
            replaced.push_back(it->first);
            it = table.erase(it);
          } else {
            ++it;
          }
        }
      });
  if (added.status != 200) return answer_into(reply, added);
  for (const std::string& old : replaced)
    log_gena(LOG_INFO, "SUBSCRIBE replaces " + service + " SID=" + old + " (same callback " + callback + ")");
  log_gena(LOG_INFO, "SUBSCRIBE accepted: " + service + " SID=" + sid + " callback=" + callback + " user-agent=\"" +
                         user_agent + "\" eventing=" + (standard ? "standard" : "JPLAY-compatible"));

  // A standard subscriber's first event is handed to the event senders. If they cannot take it,
  // the subscription still stands and is answered with success; only the log tells.
  if (standard) {
    if (!gena_initial_event_later(cfg, sid))
      log_gena(LOG_WARN, "no initial event for SID=" + sid + ": the event senders are overloaded");
  } else {
    // JPLAY expects its first event before the SUBSCRIBE answer.
    gena_initial_event(cfg, sid);
  }
  return answer_into(reply, added);
}

GenaReply& gena_handle_unsubscribe(GenaReply& reply, const GenaHeaders& headers) {
  return answer_into(reply, gena_core().unsubscribe(headers));
}

// Method names must match exactly, in capitals; anything else gets 405.
GenaReply& gena_route_request(GenaReply& reply, const Config& cfg, const std::string& method,
                              const std::string& service, const GenaHeaders& headers, const GenaPeer& peer) {
  if (method == "SUBSCRIBE") return gena_handle_subscribe(reply, cfg, service, headers, peer);
  if (method == "UNSUBSCRIBE") return gena_handle_unsubscribe(reply, headers);
  reply.status = 405;
  return reply;
}

size_t gena_open_connections() { return gena_core().connections().held(); }

void gena_serve_connection(const Config& cfg, int socket, const std::string& peer) {
  lower_priority();
  // The handler holds cfg by reference, so the caller's Config must live until the connection has
  // been served. The second function builds bare replies from a status alone, without headers or
  // body.
  gena_core().serve_connection(
      socket, peer,
      [&cfg](const std::string& method, const std::string& service, const GenaHeaders& headers, const GenaPeer& who) {
        GenaReply reply;
        gena_route_request(reply, cfg, method, service, headers, who);
        return GenaOutcome{gena_reply_text(reply.status, reply.headers, reply.body), nullptr};
      },
      [](int status) { return gena_reply_text(status, {}, ""); });
}

void gena_listener_thread(const Config& settings) {
  lower_priority();
  const std::string port_text = std::to_string(settings.eventPort);
  // The settings are copied into the connection handler, so it does not depend on the caller's
  // object staying alive.
  gena_core().listen_and_serve(
      settings.eventPort,
      "could not bind event listener to port " + port_text +
          " (in use by another program? change eventPort in the ini file)",
      "GENA event listener started on port " + port_text,
      [settings](int socket, const std::string& peer) { gena_serve_connection(settings, socket, peer); });
}

void gena_start(const Config& settings) {
  const std::string path = gena_subscriptions_path(settings);
  {
    // The path is stored before the file is opened, because on a first start there is no file and
    // the function returns early, yet a later save needs the path.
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
      // A subscription expiring exactly now is already over: with now = 100, an expiry of 100 is
      // skipped and 101 is kept. Saving draws the line at the same place.
      if (!(sub.expiry > now) || sid.empty() || sub.callbackUrl.empty()) continue;
      // No subscription outlives what a SUBSCRIBE now could give it.
      sub.expiry = std::min(sub.expiry, now + kGenaTimeoutSec);
      // A file holding more than the table takes keeps the first lines.
      if (gena_table().size() >= kGenaSubscriptionsMax && !gena_table().count(sid)) continue;
      Kept& k = by_host[callback_host(sub.callbackUrl)];
      ++k.count;
      // The summary shows one user agent per host, the first that is not empty.
      if (k.userAgent.empty()) k.userAgent = sub.userAgent;
      // Has to come after the lines that read callbackUrl and userAgent, since the move may leave
      // sub empty.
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
    // Copies the path out, so that path_mutex() and the table lock are never held together here.
    std::lock_guard<std::mutex> lock(path_mutex());
    path = subscriptions_path();
  }
  if (path.empty()) return;
  std::string text;
  {
    // The text is made under the lock and written after it, so a slow disk does not hold up
    // requests. With no live subscription the text is empty and the file is still replaced, so old
    // entries do not come back at the next start.
    std::lock_guard<std::mutex> lock(gena_lock());
    const int64_t now = gena_now();
    for (const auto& [sid, sub] : gena_table())
      if (now < sub.expiry) text += gena_subscription_line(sid, sub);
  }
  // Written beside and moved over the old file, so a stop that is cut short
  // never leaves half a file for the next start. A failure is not reported.
  file_write_atomic(path, text);
}

// Judges by the service name stored with the subscription and stops at the first match.
bool gena_has_openhome_subscriber() {
  std::lock_guard<std::mutex> lock(gena_lock());
  for (const auto& [sid, sub] : gena_table())
    if (openhome_is_service(sub.service)) return true;
  return false;
}
