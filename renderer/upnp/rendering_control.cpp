/*
 * Answers RenderingControl actions by turning argument text into calls on the shared
 * hardware-volume front. rcs_dispatch_action picks a handler by exact action name, hands it the
 * arguments parsed from the SOAP body and returns whatever the handler wrote to its output. The
 * setters change the volume or mute first and post kTransportVolume to the transport afterwards.
 * The evented values take another path and come from the engine status.
 */
#include "renderer/upnp/rendering_control.h"

#include <cctype>
#include <map>

#include "common/xml_text.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/engine_ports.h"
#include "renderer/upnp/transport.h"
#include "renderer/upnp/upnp_device.h"

namespace {

using RcsHandler = void (*)(SoapArgs& out, const SoapArgs& in);

void set_volume(SoapArgs&, const SoapArgs& in) {
  auto it = in.find("DesiredVolume");
  if (it == in.end()) throw SoapFault("Missing DesiredVolume", 402);
  renderer_volume_set(rcs_parse_volume(it->second));
  transport_post(kTransportVolume);
}

void get_volume(SoapArgs& out, const SoapArgs&) {
  int volume = 100;
  renderer_volume_get(&volume, nullptr);
  out["CurrentVolume"] = std::to_string(volume);
}

void set_mute(SoapArgs&, const SoapArgs& in) {
  auto it = in.find("DesiredMute");
  // A missing DesiredMute counts as "0" and so unmutes, whereas SetVolume faults without its
  // argument.
  renderer_mute_set(rcs_parse_mute(it == in.end() ? "0" : it->second));
  transport_post(kTransportVolume);
}

void get_mute(SoapArgs& out, const SoapArgs&) {
  bool mute = false;
  renderer_volume_get(nullptr, &mute);
  out["CurrentMute"] = mute ? "1" : "0";
}

void list_presets(SoapArgs& out, const SoapArgs&) { out["CurrentPresetNameList"] = "FactoryDefaults"; }

void select_preset(SoapArgs&, const SoapArgs&) {}

}  // namespace

int rcs_parse_volume(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // At most one sign is taken, so "+-5" stops at the minus with no digits read and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping after every digit keeps the next product at 10009 or less, so no length of input
    // overflows: "99999999999999" stays at 1000 and ends as 100.
    if (value > 1000) value = 1000;  // already far beyond the clamp
  }
  if (negative) value = -value;
  if (value < 0) return 0;
  if (value > 100) return 100;
  return static_cast<int>(value);
}

bool rcs_parse_mute(const std::string& text) {
  return text == "1" || text == "true" || text == "True" || text == "TRUE" || text == "yes" || text == "Yes" ||
         text == "YES";
}

SoapArgs rcs_dispatch_action(const Config&, const std::string& action, const std::string& body) {
  // Never destroyed: HTTP workers may still answer while the process ends.
  static const auto& table = *new std::map<std::string, RcsHandler>{
      {"SetVolume", set_volume},     {"GetVolume", get_volume},       {"SetMute", set_mute},
      {"GetMute", get_mute},         {"ListPresets", list_presets},   {"SelectPreset", select_preset},
  };
  auto it = table.find(action);
  // Checked before the body is parsed, so an unknown action gets 401 whatever its body holds.
  if (it == table.end()) throw SoapFault("Invalid Action", 401);
  SoapArgs in = soap_argument(body);
  SoapArgs out;
  it->second(out, in);
  return out;
}

SoapArgs rcs_volume_values() {
  EngineStatus s{};
  engine_ports().status(&s);
  return SoapArgs{{"Mute", s.mute ? "1" : "0"}, {"Volume", std::to_string(s.volume)}};
}
