// GENA event delivery: event bodies from the services' current values, one
// FIFO per subscription (at most one NOTIFY of a subscription in flight), SEQ
// and failure counting, and the initial event. The NOTIFYs themselves run
// side by side on the shared delivery thread (common/gena_notify), so a
// subscriber that never answers delays only its own events.

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/delayed_tasks.h"
#include "common/gena_notify.h"
#include "common/low_priority_queue.h"
#include "platform/cpu.h"

#include "common/log.h"
#include "common/net.h"
#include "common/xml_text.h"
#include "platform/clock.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/avtransport_state.h"
#include "renderer/upnp/gena.h"
#include "renderer/upnp/gena_table.h"
#include "renderer/upnp/rendering_control.h"
#include "renderer/upnp/upnp_device.h"

namespace {

constexpr int kNotifyTimeoutMs = 5000;

void log_gena(int level, const std::string& message) {
  if (log_enabled()) log_write(level, "gena", message);
}

// The body of a service in one mode: a property set for OpenHome (the same in
// both modes), else the LastChange document.
std::string service_body(const std::string& service, const SoapArgs& values, bool standard) {
  if (openhome_is_service(service)) return gena_propertyset_xml(values);
  return gena_last_change_xml(service, values, standard);
}

void lower_priority_once() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  platform::thread_priority_set(platform::ThreadPriority::below_normal, nullptr);
}

// Builds the initial events from the services' values: a few threads, never
// more than kGenaSenderThreads. Lives as long as the process, like the table.
httpserver::WorkerPool& sender_pool() {
  static httpserver::WorkerPool& pool = *new httpserver::WorkerPool([] {
    httpserver::PoolSizes sizes;
    sizes.base_workers = 2;
    sizes.max_workers = kGenaSenderThreads;
    sizes.queue_limit = kGenaSenderQueueMax;
    return sizes;
  }());
  return pool;
}

bool run_in_pool(std::function<void()> task) {
  return sender_pool().enqueue([task = std::move(task)] {
    lower_priority_once();
    task();
  });
}

// Initial events wait 200 ms after their SUBSCRIBE: one thread holds them
// until due and hands them to the pool, instead of a sleeping thread each.
DelayedTasks& delayed_events() {
  static DelayedTasks& d = *new DelayedTasks(kGenaSenderQueueMax, [](DelayedTasks::Task task) {
    if (!run_in_pool(std::move(task))) log_gena(LOG_WARN, "event senders are overloaded: an initial event is dropped");
  });
  return d;
}

// What a NOTIFY's end does to its subscription: SEQ rises with every attempt;
// failures are counted, and an expired subscription that no longer answers
// goes.
void record_outcome(const std::string& sid, uint32_t seq, const GenaNotifyResult& result) {
  std::lock_guard<std::mutex> lock(gena_lock());
  auto it = gena_table().find(sid);
  if (it == gena_table().end()) return;
  Subscription& sub = it->second;
  if (result.answered) {
    if (sub.failures > 0) {
      log_gena(LOG_INFO, "NOTIFY to SID=" + sid + " answered again after " + std::to_string(sub.failures) + " failed");
      sub.failures = 0;
    }
    sub.seq += 1;
    return;
  }
  if (sub.failures++ == 0)
    log_gena(LOG_WARN, "NOTIFY failed for SID=" + sid + " seq=" + std::to_string(seq) + ": " + result.error +
                           " (further failures to it are counted, not logged)");
  if (sub.expiry < gena_now()) {
    log_gena(LOG_INFO, "dropping expired, unreachable subscription SID=" + sid + " (" + std::to_string(sub.failures) +
                           " NOTIFY(s) failed)");
    gena_table().erase(it);
    return;
  }
  sub.seq += 1;
}

// The callback and SEQ of a subscription; false when it is gone.
bool notify_target(const std::string& sid, std::string& url, uint32_t& seq) {
  std::lock_guard<std::mutex> lock(gena_lock());
  auto it = gena_table().find(sid);
  if (it == gena_table().end()) return false;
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
      std::lock_guard<std::mutex> lock(gena_lock());
      auto it = gena_table().find(sid);
      if (it == gena_table().end()) return;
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
    int port = 80;
    if (!notify_target(sid, url, seq)) return;
    if (!url_parse_http(url, host, port, path)) {
      log_gena(LOG_WARN, "GENA NOTIFY: could not parse callback URL " + url);
      continue;
    }
    std::string why;
    if (gena_notify_start(
            host, port, path, gena_notify_headers(sid, seq), body, kNotifyTimeoutMs,
            [sid, seq](const GenaNotifyResult& result) {
              record_outcome(sid, seq, result);
              send_next(sid);
            },
            &why))
      return;
    GenaNotifyResult refused;
    refused.error = why;
    record_outcome(sid, seq, refused);
  }
}

}  // namespace

std::optional<SoapArgs> gena_service_values(const Config& cfg, const std::string& service) {
  if (service == "AVTransport") return avt_last_change_values();
  if (service == "RenderingControl") return rcs_volume_values();
  if (openhome_is_service(service) && cfg.openHome) {
    SoapArgs values = openhome_evented_values(cfg, service);
    if (!values.empty()) return values;
  }
  return std::nullopt;
}

std::string gena_last_change_xml(const std::string& service, const SoapArgs& values, bool standard) {
  const bool master = standard && service == "RenderingControl";
  std::string vars;
  for (const auto& [name, value] : values)
    vars += "<" + name + (master ? " channel=\"Master\"" : "") + " val=\"" + xml_escape(value) + "\"/>";
  if (standard && service == "AVTransport") vars += "<TransportStatus val=\"OK\"/><TransportPlaySpeed val=\"1\"/>";
  const char* ns = master ? "urn:schemas-upnp-org:metadata-1-0/RCS/" : "urn:schemas-upnp-org:metadata-1-0/AVT/";
  std::string event = std::string("<Event xmlns=\"") + ns + "\"><InstanceID val=\"0\">" + vars + "</InstanceID></Event>";
  return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>" +
         xml_escape(event) + "</LastChange></e:property></e:propertyset>";
}

std::string gena_propertyset_xml(const SoapArgs& values) {
  return gena_propertyset_body(std::vector<std::pair<std::string, std::string>>(values.begin(), values.end()));
}

void gena_notify_changes(const Config& cfg, uint32_t mask) {
  // service -> (SID, standard) in SID order
  std::map<std::string, std::vector<std::pair<std::string, bool>>> selected;
  {
    std::lock_guard<std::mutex> lock(gena_lock());
    for (const auto& [sid, sub] : gena_table()) {
      const bool open_home = openhome_is_service(sub.service);
      if (((mask & 4) && sub.service == "RenderingControl") || (open_home && (mask & 2)) ||
          (!open_home && (mask & 1)))
        selected[sub.service].emplace_back(sid, sub.standardEventing);
    }
  }
  for (const auto& [service, subs] : selected) {
    std::optional<SoapArgs> values = gena_service_values(cfg, service);
    if (!values) continue;
    std::optional<std::string> bodies[2];  // [0] JPLAY-compatible, [1] standard
    const bool open_home = openhome_is_service(service);
    for (const auto& [sid, standard] : subs) {
      std::optional<std::string>& body = bodies[standard ? 1 : 0];
      if (!body) body = service_body(service, *values, standard);
      if (open_home) {
        // OpenHome control points get a body only when it differs from the last.
        {
          std::lock_guard<std::mutex> lock(gena_lock());
          auto it = gena_table().find(sid);
          if (it == gena_table().end() || it->second.lastBody == *body) continue;
          it->second.lastBody = *body;
        }
        gena_queue_event(sid, *body);
      } else {
        gena_queue_event(sid, *body);
      }
    }
  }
}

void gena_queue_event(const std::string& sid, const std::string& body) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(gena_lock());
    auto it = gena_table().find(sid);
    if (it == gena_table().end()) return;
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

void gena_sender_thread(std::string sid) { gena_send_queued(sid); }

void gena_send_queued(const std::string& sid) {
  std::unique_lock<std::mutex> lock(gena_lock());
  for (;;) {
    auto it = gena_table().find(sid);
    if (it == gena_table().end()) return;
    Subscription& sub = it->second;
    if (sub.pendingBodies.empty()) {
      sub.senderBusy = false;
      return;
    }
    std::string body = std::move(sub.pendingBodies.front());
    sub.pendingBodies.pop_front();
    lock.unlock();
    gena_send_notify(sid, body);
    lock.lock();
  }
}

void gena_send_notify(const std::string& sid, const std::string& body) {
  std::string url, host, path;
  uint32_t seq = 0;
  int port = 80;
  if (!notify_target(sid, url, seq)) return;
  if (!url_parse_http(url, host, port, path)) {
    log_gena(LOG_WARN, "GENA NOTIFY: could not parse callback URL " + url);
    return;
  }
  record_outcome(sid, seq, gena_notify_wait(host, port, path, gena_notify_headers(sid, seq), body, kNotifyTimeoutMs));
}

void gena_initial_event(const Config& cfg, const std::string& sid) {
  std::string service;
  bool standard = true;
  {
    std::lock_guard<std::mutex> lock(gena_lock());
    auto it = gena_table().find(sid);
    if (it == gena_table().end()) return;
    service = it->second.service;
    standard = it->second.standardEventing;
  }
  std::optional<SoapArgs> values = gena_service_values(cfg, service);
  if (values) {
    std::string body = service_body(service, *values, standard);
    {
      std::lock_guard<std::mutex> lock(gena_lock());
      auto it = gena_table().find(sid);
      if (it != gena_table().end()) it->second.lastBody = body;
    }
    if (standard) {
      gena_queue_event(sid, body);
      return;
    }
    gena_send_notify(sid, body);
  }
  // JPLAY-compatible: what was queued meanwhile follows, and the hold ends.
  if (!standard) gena_send_queued(sid);
}

void gena_initial_event_thread(Config cfg, std::string sid) {
  platform::sleep_ms(200);
  gena_initial_event(cfg, sid);
}

bool gena_initial_event_later(const Config& cfg, const std::string& sid) {
  return delayed_events().add(std::chrono::milliseconds(200), [cfg, sid] { gena_initial_event(cfg, sid); });
}

size_t gena_sender_threads() { return sender_pool().thread_count(); }

uint32_t gena_wait_drained(uint32_t limit_ms) {
  const uint64_t start = platform::monotonic_ms();
  for (;;) {
    uint32_t busy = 0;
    {
      std::lock_guard<std::mutex> lock(gena_lock());
      for (const auto& [sid, sub] : gena_table())
        if (sub.senderBusy || !sub.pendingBodies.empty()) ++busy;
    }
    if (busy == 0 || platform::monotonic_ms() - start >= limit_ms) return busy;
    platform::sleep_ms(20);
  }
}
