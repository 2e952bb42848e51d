#pragma once
// The media server's GENA eventing on top of the shared core (common/gena_core):
// its two evented services, ContentDirectory and ConnectionManager, their
// property sets, the reply's DATE and SERVER lines, the initial event after
// the reply went out, and a SystemUpdateID event to every ContentDirectory
// subscriber after each library change (expired ones are swept first).
// Deliveries run on the shared delivery thread, never on the thread that
// changed the library.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/gena_core.h"
#include "server/foundation/settings.h"

inline constexpr const char* kServerUpnpServer = "Windows/10.0 UPnP/1.0 Keldon/0.4.12";
// Whole exchange of one NOTIFY: connect, send and the status line.
constexpr int kServerNotifyTimeoutMs = 5000;

struct ServerGenaReply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  std::function<void()> action;  // run after the reply went out and the socket closed
};

using ServerGenaPeer = GenaPeer;

// Listener thread body; returns at once when the port cannot be opened.
void gena_event_listener(ServerSettings settings);
// Serves one accepted connection (owns the socket).
void gena_event_connection(int socket, const std::string& peer);

ServerGenaReply gena_handle_request(const std::string& method, const std::string& service, const GenaHeaders& headers,
                                    const ServerGenaPeer& peer);
ServerGenaReply gena_handle_subscribe(const std::string& service, const GenaHeaders& headers,
                                      const ServerGenaPeer& peer);
ServerGenaReply gena_handle_unsubscribe(const GenaHeaders& headers);
// The reply text with DATE and SERVER.
std::string gena_event_reply_text(const ServerGenaReply& reply);
// "ContentDirectory" / "ConnectionManager" from "/event/<word>", else empty.
std::string gena_event_path_service(const std::string& path);

std::vector<std::pair<std::string, std::string>> gena_evented_variables(const std::string& service);
std::string gena_propertyset(const std::string& service);
// Queues one event body for one subscription; delivered in order by the senders.
void gena_queue_event(const std::string& sid, const std::string& body);
// Delivers one event now and waits for the outcome; updates SEQ or drops it.
void gena_send_notify(const std::string& sid, const std::string& body);
// The library-changed listener: queues the new SystemUpdateID to every
// ContentDirectory subscriber and returns.
void gena_library_changed();
size_t gena_subscriber_count();
// Event-port connections being served now.
size_t gena_open_connections();
// Removes subscriptions whose time ran out; the number removed.
size_t gena_prune_expired();
// Waits up to limit_ms for every queued event to be delivered; the number
// of subscriptions still busy (tests).
uint32_t gena_wait_drained(uint32_t limit_ms);

// Tests.
void gena_clear_subscriptions();
void gena_set_clock(int64_t (*now)());
std::optional<uint32_t> gena_subscription_seq(const std::string& sid);
