/*
 * Fits the shared SsdpResponder to the renderer. renderer_ssdp_setup turns the settings into a
 * set-up, and ssdp_responder_thread runs the process-wide responder with it until it ends. The
 * remaining functions forward to that same object, so the transport and stop code can reach the
 * running loop without holding a pointer to it.
 */
#include "renderer/upnp/ssdp_responder.h"

#include <string>

#include "renderer/foundation/config.h"

namespace {

// Process-wide and never destroyed: stop handlers reach it until the exit.
SsdpResponder& responder() {
  static SsdpResponder* r = new SsdpResponder();
  return *r;
}

}  // namespace

SsdpResponderSetup renderer_ssdp_setup(const Config& settings, const std::vector<SsdpAnnouncement>& announcements,
                                       std::function<bool()> ready) {
  SsdpResponderSetup s;
  s.host = settings.bindIp;  // empty: the LAN address once the responder starts
  s.http_port = settings.httpPort;
  s.announcements = announcements;
  s.server = kRendererSsdpServer;
  s.texts.bind_failed = "could not bind SSDP socket to port " + std::to_string(kSsdpPort) +
                        " (already in use by another UPnP responder?)";
  s.texts.join_failed_retry = " -- trying any interface";
  s.texts.error_as_text = true;
  s.texts.join_any_failed = "could not join SSDP multicast group -- discovery may not work";
  s.texts.multicast_if_failed = "could not set outbound multicast interface to ";
  // Uses the host it is handed, not settings.bindIp, which may be empty until the responder has
  // picked an address.
  s.texts.listening = [](const std::string& host, int, const std::vector<SsdpAnnouncement>& list) {
    return "SSDP responder listening on " + std::string(kSsdpGroup) + ":" + std::to_string(kSsdpPort) + " for " +
           std::to_string(list.size()) + " device(s), advertising LAN IP " + host;
  };
  // One set at the stop plus the thread's repeat: a device with three targets sends six goodbye
  // messages in all.
  s.goodbye.sets = 1;
  s.goodbye.thread_repeats = true;
  s.ready = std::move(ready);
  return s;
}

void ssdp_responder_thread(const Config& settings, const std::vector<SsdpAnnouncement>& announcements,
                           std::function<bool()> ready) {
  responder().run(renderer_ssdp_setup(settings, announcements, std::move(ready)));
}

void ssdp_set_playing(bool playing) { responder().set_playing(playing); }

void ssdp_reannounce(bool byebye_first) { responder().reannounce(byebye_first); }

void ssdp_byebye() { responder().byebye(); }
