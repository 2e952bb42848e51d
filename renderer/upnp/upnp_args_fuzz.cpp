// libFuzzer target: a SOAP body's arguments through the readers the actions
// apply to them (seek targets in every unit, volume, mute, OpenHome numbers and
// flags, the URI as it is logged).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/soap.h"
#include "common/xml_text.h"
#include "renderer/upnp/avtransport.h"
#include "renderer/upnp/openhome.h"
#include "renderer/upnp/rendering_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kSoapBodyMax) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : soap_argument(body)) {
    for (const char* unit : {"REL_TIME", "ABS_TIME", "TRACK_NR", "X_DLNA_REL_BYTE"}) {
      try {
        (void)avt_seek_target_ms(unit, value);
      } catch (const SoapFault&) {
      }
    }
    const int volume = rcs_parse_volume(value);
    if (volume < 0 || volume > 100) __builtin_trap();
    (void)rcs_parse_mute(value);
    (void)openhome_bool_arg(value);
    (void)openhome_unsigned_arg(value);
    (void)openhome_signed_arg(value);
    const std::string logged = uri_strip_query(value);
    if (logged.size() > value.size()) __builtin_trap();
  }
  return 0;
}
