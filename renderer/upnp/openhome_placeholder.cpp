// Placeholders of the OpenHome side until its services land: the names and
// types are final, the playlist does nothing, and the follower keeps the
// PlayerState record up to date the way AVTransport does without OpenHome.

#include <string>
#include <vector>

#include "common/log.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/avtransport.h"
#include "renderer/upnp/upnp_device.h"

void openhome_init(const Config&, const std::string&) {
  if (log_enabled()) log_write(LOG_INFO, "openhome", "OpenHome on: Product, Playlist, Info, Time, Volume");
}

const std::vector<std::string>& openhome_service_names() {
  static const std::vector<std::string> names{"Product", "Playlist", "Info", "Time", "Volume"};
  return names;
}

std::string openhome_service_type(const std::string& name) {
  return "urn:av-openhome-org:service:" + name + ":1";
}

bool openhome_is_service(const std::string& name) {
  for (const std::string& n : openhome_service_names())
    if (n == name) return true;
  return false;
}

std::map<std::string, std::string> openhome_evented_values(const Config&, const std::string&) { return {}; }

void playlist_on_engine_events(uint32_t flags) {
  if (flags & 2) avt_now_playing_next();
}

void playlist_release_source() {}
void playlist_stop_autoplay() {}
