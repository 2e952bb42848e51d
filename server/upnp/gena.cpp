/*
 * Serves event subscriptions for the two UPnP services and tells subscribers when the library
 * changes. A listener passes each connection to a shared core, which parses the request and calls
 * back here for the decision and the reply text. A new subscription is stored in the core's table
 * and gets its first event from a timer a little later; library changes are queued for the
 * ContentDirectory subscribers. The core, shared by all threads, holds the subscriptions, while
 * this code supplies the service names and the event values.
 */
#include "server/upnp/gena.h"

#include <chrono>
#include <ctime>
#include <regex>

#include "common/delayed_tasks.h"
#include "common/gena_core.h"
#include "common/log.h"
#include "platform/cpu.h"
#include "server/library/index.h"
#include "server/upnp/dlna_profile.h"

namespace {

constexpr uint64_t kInitialEventDelayMs = 200;

// The flag belongs to the thread, so a thread that handles many connections changes its priority
// only once.
void lower_priority_once() {
  thread_local bool done = false;
  if (done) return;
  done = true;
  platform::thread_priority_set(platform::ThreadPriority::below_normal, nullptr);
}

GenaCore& core() {
  // Created on first use and deliberately never deleted: no destructor runs at exit while a
  // listener or sender thread may still be using it.
  static GenaCore& c = *new GenaCore([] {
    GenaCoreOptions o;
    o.notify_timeout_ms = kServerNotifyTimeoutMs;
    o.path_service = gena_event_path_service;
    return o;
  }());
  return c;
}

// Initial events wait their delay on one timer thread, not on the
// connection's thread (which would hold the peer's connection share).
DelayedTasks& initial_events() {
  static DelayedTasks& d = *new DelayedTasks(kGenaSenderQueueMax);
  return d;
}

// Info messages have a switch of their own; all other levels need only logging as such to be on.
void log_gena(int level, const std::string& text) {
  if (level == LOG_INFO ? log_info_on() : log_enabled()) log_write(level, "gena", text);
}

// Body and action stay empty; a caller that wants a follow-up step sets it afterwards.
ServerGenaReply reply_of(const GenaAnswer& answer) {
  ServerGenaReply reply;
  reply.status = answer.status;
  reply.headers = answer.headers;
  return reply;
}

}  // namespace

// "/event/ContentDirectory" gives "ContentDirectory"; anything else gives an empty string. The
// length test comes first, so the regex never runs on more than 256 characters. Whether the
// service exists is decided later, in gena_handle_subscribe.
std::string gena_event_path_service(const std::string& path) {
  static const std::regex pattern("^/event/(\\w+)$");
  std::smatch m;
  if (path.size() > 256 || !std::regex_match(path, m, pattern)) return "";
  return m[1].str();
}

// The names must match the variables marked as evented in the service descriptions. Values are
// read at the time of the call, so the update id is the current one. An unknown service has none.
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

// The checks run in order: service name, renewal, callback, then the table. The first that fails
// decides the status, and only a stored subscription gets an initial event.
ServerGenaReply gena_handle_subscribe(const std::string& service, const GenaHeaders& headers,
                                      const ServerGenaPeer& peer) {
  ServerGenaReply reply;
  if (service != "ContentDirectory" && service != "ConnectionManager") {
    reply.status = 412;
    return reply;
  }
  auto sid_header = headers.find("sid");
  // A SID marks a renewal, which needs no callback and sends no new initial event. An empty SID
  // header counts as a new subscription.
  if (sid_header != headers.end() && !sid_header->second.empty()) return reply_of(core().renew(sid_header->second));
  GenaCallback callback;
  // The result is zero when the callback is accepted, otherwise the HTTP status to answer with.
  if (const int refused = core().check_callback(headers, peer, callback)) {
    reply.status = refused;
    return reply;
  }
  const std::string sid = "uuid:" + gena_new_sid();
  Subscription sub;
  sub.callbackUrl = callback.url;
  sub.service = service;
  reply = reply_of(core().add(sid, std::move(sub), peer));
  if (reply.status != 200) return reply;
  log_gena(LOG_INFO, "SUBSCRIBE accepted: " + service + " SID=" + sid + " callback=" + callback.url);
  // A control point learns the SID from the reply; a NOTIFY that overtakes its
  // handling of the reply is refused as an unknown SID (GUPnP does so).
  reply.action = [sid, service] {
    if (!initial_events().add(std::chrono::milliseconds(kInitialEventDelayMs),
                              [sid, service] { gena_queue_event(sid, gena_propertyset(service)); }))
      log_gena(LOG_WARN, "no initial event for SID=" + sid + ": too many wait already");
  };
  return reply;
}

ServerGenaReply gena_handle_unsubscribe(const GenaHeaders& headers) { return reply_of(core().unsubscribe(headers)); }

// Any method other than these two is answered with 405.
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
  // Replies are written on several threads, so the reentrant gmtime_r is used instead of gmtime
  // with its shared buffer.
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return gena_reply_text(reply.status, reply.headers, reply.body,
                         {std::string("DATE: ") + date, std::string("SERVER: ") + kServerUpnpServer});
}

void gena_event_connection(int socket, const std::string& peer) {
  lower_priority_once();
  // The first callback answers a parsed request and returns the follow-up action beside the reply
  // text; the second makes a reply from a bare status.
  core().serve_connection(
      socket, peer,
      [](const std::string& method, const std::string& service, const GenaHeaders& headers, const GenaPeer& who) {
        ServerGenaReply reply = gena_handle_request(method, service, headers, who);
        return GenaOutcome{gena_event_reply_text(reply), std::move(reply.action)};
      },
      [](int status) {
        ServerGenaReply reply;
        reply.status = status;
        return gena_event_reply_text(reply);
      });
}

// The settings are taken by value, so the listener does not depend on the caller's copy staying
// alive.
void gena_event_listener(ServerSettings settings) {
  lower_priority_once();
  const std::string port = std::to_string(settings.eventPort);
  core().listen_and_serve(settings.eventPort,
                          "could not listen on event port " + port +
                              " (in use by another program? change it on the setup page)",
                          "GENA event listener on port " + port,
                          [](int socket, const std::string& peer) { gena_event_connection(socket, peer); });
}

void gena_queue_event(const std::string& sid, const std::string& body) { core().queue_event(sid, body); }

void gena_send_notify(const std::string& sid, const std::string& body) { core().send_notify(sid, body); }

// Expired subscriptions are removed first, so they get no event. The lock covers only the copying
// of the SIDs; building the body and queueing happen after its release. All subscribers get the
// same body, so it is built once, and not at all when nobody is subscribed.
void gena_library_changed() {
  core().prune_expired();
  std::vector<std::string> sids;
  {
    std::lock_guard<std::mutex> lock(core().lock());
    for (const auto& [sid, sub] : core().table_locked())
      if (sub.service == "ContentDirectory") sids.push_back(sid);
  }
  if (sids.empty()) return;
  const std::string body = gena_propertyset("ContentDirectory");
  for (const std::string& sid : sids) gena_queue_event(sid, body);
}

size_t gena_subscriber_count() { return core().size(); }

size_t gena_open_connections() { return core().connections().held(); }

size_t gena_prune_expired() { return core().prune_expired(); }

uint32_t gena_wait_drained(uint32_t limit_ms) { return core().wait_drained(limit_ms); }

// Initial events still waiting on the timer are not removed by this; they fire later with their
// old SID.
void gena_clear_subscriptions() { core().clear(); }

void gena_set_clock(int64_t (*now)()) { core().set_clock(now); }

std::optional<uint32_t> gena_subscription_seq(const std::string& sid) { return core().seq(sid); }
