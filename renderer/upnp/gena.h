#pragma once
// The renderer's UPnP eventing (GENA) on top of the shared core
// (common/gena_core: table, bounds, callback checks, ordered NOTIFY, the event
// port): standard or JPLAY-compatible eventing per subscription, takeover by
// the newest control point, replacement of a same-callback subscription, the
// subscriptions file kept across restarts, and the event bodies of its
// services (LastChange forms and the OpenHome property sets).
//
// The GENA lock guards the table and every Subscription in it. It is never
// held across network I/O, while an event body is built from service values,
// or while sleeping.
//
// gena_start, gena_save_subscriptions, gena_has_openhome_subscriber and
// gena_listener_thread are declared in upnp_device.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/gena_core.h"
#include "common/gena_message.h"
#include "common/gena_subscription.h"
#include "common/soap.h"

struct Config;

struct GenaReply {
  int status = 200;
  std::map<std::string, std::string> headers;  // written in name order
  std::string body;
};

// --- Subscriptions (gena.cpp) ---

// The renderer's GENA core: one for the whole run.
GenaCore& gena_core();

// Reads one request from the socket, routes it, writes the reply and closes
// the socket. Owns the socket.
void gena_serve_connection(const Config& cfg, int socket, const std::string& peer);
// Event-port connections being served now.
size_t gena_open_connections();
GenaReply& gena_route_request(GenaReply& reply, const Config& cfg, const std::string& method,
                              const std::string& service, const GenaHeaders& headers, const GenaPeer& peer);
GenaReply& gena_handle_subscribe(GenaReply& reply, const Config& cfg, const std::string& service,
                                 const GenaHeaders& headers, const GenaPeer& peer);
GenaReply& gena_handle_unsubscribe(GenaReply& reply, const GenaHeaders& headers);

// JPLAY-compatible eventing: "jplay" in the user agent (any case) or a
// callback path of exactly "/Event".
bool gena_is_jplay_agent(const std::string& user_agent, const std::string& callback_url);
bool gena_is_standard_agent(const std::string& user_agent, const std::string& callback_url);

// "OrvikRenderer.subscriptions" beside the settings file.
std::string gena_subscriptions_path(const Config& cfg);

// The service named by an event path ("/renderer/<word>" anywhere), or empty.
std::string gena_path_service(const std::string& path);

// A copy of the table, and emptying it (tests and diagnostics).
std::map<std::string, Subscription> gena_subscriptions_copy();
void gena_subscriptions_clear();

// Seconds since 1970 as GENA uses them for expiry; tests may replace the clock
// (null restores the system clock).
int64_t gena_now();
void gena_set_clock(int64_t (*now)());

// --- Delivery (gena_delivery.cpp) ---

// Change mask bits: 1 every non-OpenHome service, 2 the OpenHome services,
// 4 RenderingControl.
void gena_notify_changes(const Config& cfg, uint32_t mask);
void gena_initial_event(const Config& cfg, const std::string& sid);
// The initial event 200 ms from now, through the sender pool; false when too
// many wait already.
bool gena_initial_event_later(const Config& cfg, const std::string& sid);
// Threads the sender pool runs now.
size_t gena_sender_threads();
// The LastChange property set of AVTransport or RenderingControl.
std::string gena_last_change_xml(const std::string& service, const SoapArgs& values, bool standard);
// The plain property set of the OpenHome services.
std::string gena_propertyset_xml(const SoapArgs& values);
// The evented values of a service; none for a service that events nothing.
std::optional<SoapArgs> gena_service_values(const Config& cfg, const std::string& service);
void gena_queue_event(const std::string& sid, const std::string& body);
// Delivers the queued bodies of a subscription one after another on the
// calling thread, then drops the sender flag (the JPLAY-compatible hold).
void gena_send_queued(const std::string& sid);
// Delivers one body now and waits for the outcome (SEQ and failures updated).
void gena_send_notify(const std::string& sid, const std::string& body);
// Polls every 20 ms until no subscription has a busy sender or queued bodies,
// at most limit_ms; the number still busy.
uint32_t gena_wait_drained(uint32_t limit_ms);
