// libFuzzer target: a datagram on the SSDP port as the responders read it, the
// search targets it selects and the answers built for them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ssdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kSsdpDatagramMax) return 0;  // the responders never take a longer one as a search
  const std::string datagram(reinterpret_cast<const char*>(data), size);
  if (!ssdp_is_search(datagram)) return 0;
  const std::string st = http_header_value(datagram, "ST");
  (void)http_header_value(datagram, "MAN");
  (void)http_header_value(datagram, "MX");
  if (st.find_first_of("\r\n") != std::string::npos) __builtin_trap();

  static const SsdpAnnouncement announcement{
      "uuid:5d1e7a52-0c41-4b7e-9d55-3f0a2b7c9e10", "urn:schemas-upnp-org:device:MediaServer:1",
      "/description.xml",
      {"urn:schemas-upnp-org:service:ContentDirectory:1", "urn:schemas-upnp-org:service:ConnectionManager:1"}};
  const std::string location = ssdp_location("192.168.1.20", 9400, announcement);
  for (const std::string& target : ssdp_search_targets(announcement, st)) {
    // Only our own targets are echoed: nothing of the sender's reaches the answer.
    bool ours = false;
    for (const std::string& t : ssdp_all_targets(announcement)) ours = ours || t == target;
    if (!ours) __builtin_trap();
    const std::string answer = ssdp_search_answer(location, announcement, target, "Linux UPnP/1.0 Test/1");
    if (answer.size() > 1024) __builtin_trap();
  }
  static SsdpSearchLog log;
  if (log.size() < 4096) (void)log.due(st, SsdpSearchLog::Clock::now());
  return 0;
}
