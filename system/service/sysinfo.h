#pragma once
// What the System tab shows about the PC and how the audio programs use its
// cores: the answer of GET /api/info. Everything here only reads.

#include <string>

namespace systemsvc {

// GET /api/info: one object, members in a fixed order, no blanks.
std::string system_info_json();
// The "coreLayout" member: null without a layout file.
std::string core_layout_json();
// The "audioCore" member.
std::string audio_core_json();

// The processor name (blanks trimmed), "" when unknown.
std::string cpu_name();
// The machine's host name, "" when unknown.
std::string host_name();
// IPv4 addresses of the up adapters that are not loopback, link-local
// 169.254.x.x left out, joined with ", ".
std::string lan_ipv4_list();

}  // namespace systemsvc
