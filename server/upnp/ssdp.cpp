/*
 * Fills in the media server's side of the shared SSDP responder and runs it. The announcement for
 * a UDN goes into a set-up together with the address, port, log texts and goodbye timing, and the
 * thread function hands that set-up to run. Thread, goodbye and serving check all reach the same
 * process-wide responder, so a stop can come from another thread, even before run is called.
 */
#include "server/upnp/ssdp.h"

#include <utility>

#include "server/upnp/gena.h"

namespace {

// Process-wide and never destroyed: stop handlers reach it until the exit.
SsdpResponder& responder() {
  static SsdpResponder* r = new SsdpResponder();
  return *r;
}

}  // namespace

SsdpAnnouncement server_ssdp_announcement(const std::string& udn) {
  SsdpAnnouncement a;
  a.udn = udn;
  a.device_type = "urn:schemas-upnp-org:device:MediaServer:1";
  a.description_path = "/description.xml";
  a.service_types = {"urn:schemas-upnp-org:service:ContentDirectory:1",
                     "urn:schemas-upnp-org:service:ConnectionManager:1"};
  return a;
}

SsdpResponderSetup server_ssdp_setup(const ServerSettings& settings, const std::string& advertised_address,
                                     SsdpAnnouncement announcement, std::function<bool()> ready) {
  SsdpResponderSetup s;
  s.host = advertised_address;
  s.http_port = settings.httpPort;
  // Exactly one announcement goes in, which is why the listening line can take its location from
  // entry 0.
  s.announcements = {std::move(announcement)};
  s.server = kServerUpnpServer;
  s.texts.bind_failed = "could not bind SSDP socket to port " + std::to_string(kSsdpPort);
  s.texts.join_failed_retry = " - trying any interface";
  s.texts.error_as_text = false;
  s.texts.join_any_failed = "could not join the SSDP multicast group - discovery may not work";
  s.texts.multicast_if_failed = "could not set the outbound multicast interface to ";
  s.texts.listening = [](const std::string& host, int port, const std::vector<SsdpAnnouncement>& list) {
    return "SSDP responder listening on " + std::string(kSsdpGroup) + ":" + std::to_string(kSsdpPort) +
           ", advertising " + ssdp_location(host, port, list.at(0));
  };
  // With three messages to a set (root device, UDN and device type), two sets make six byebye
  // messages.
  s.goodbye.sets = 2;
  s.goodbye.gap_ms = 100;
  s.goodbye.linger_ms = 250;
  s.goodbye.report = true;
  s.goodbye.thread_repeats = false;
  s.ready = std::move(ready);
  return s;
}

void ssdp_server_thread(ServerSettings settings, std::string advertised_address, SsdpAnnouncement announcement,
                        std::function<bool()> ready) {
  responder().run(server_ssdp_setup(settings, advertised_address, std::move(announcement), std::move(ready)));
}

bool ssdp_server_serving() { return responder().serving(); }

void ssdp_server_byebye() { responder().byebye(); }
