#pragma once
// Which power control the System tab's restart and shut-down use: the
// setting "control=" in "power.conf" in the data folder. "systemctl" restarts
// or switches off this machine for real; "record" only writes each request to
// "power-requests.txt" beside it (tests, demonstrations); anything else, or no
// file, refuses the request: a System tab must not take a machine down unless
// its owner allowed it.

#include <memory>
#include <string>

#include "platform/power.h"

namespace systemsvc {

// nullptr with the refusal's message when the setting allows no control.
std::unique_ptr<platform::PowerControl> power_control_for_requests(std::string& refusal);

}  // namespace systemsvc
