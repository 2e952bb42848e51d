// The renderer's events: bodies from the services' current values (LastChange
// in the standard or JPLAY-compatible form, OpenHome property sets sent only
// when they changed), which subscriptions a change reaches, and the initial
// event (200 ms after a standard SUBSCRIBE, before the answer for JPLAY).
// Queueing, SEQ and delivery are the core's (common/gena_core).

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/delayed_tasks.h"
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

void gena_queue_event(const std::string& sid, const std::string& body) { gena_core().queue_event(sid, body); }

void gena_send_queued(const std::string& sid) { gena_core().send_queued(sid); }

void gena_send_notify(const std::string& sid, const std::string& body) { gena_core().send_notify(sid, body); }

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

bool gena_initial_event_later(const Config& cfg, const std::string& sid) {
  return delayed_events().add(std::chrono::milliseconds(200), [cfg, sid] { gena_initial_event(cfg, sid); });
}

size_t gena_sender_threads() { return sender_pool().thread_count(); }

uint32_t gena_wait_drained(uint32_t limit_ms) { return gena_core().wait_drained(limit_ms); }
