/*
 * Compares the control setting with two exact words and hands the caller a power control to own;
 * refusal is filled only when nullptr is returned, and then serves as the reply's error text.
 */
#include "system/service/system_power.h"

#include "system/service/system_util.h"

namespace systemsvc {

std::unique_ptr<platform::PowerControl> power_control_for_requests(std::string& refusal) {
  const std::string conf = data_file_path("power.conf");
  const std::string control = ini_read_value(conf, "control");
  if (control == "systemctl") return std::make_unique<platform::SystemctlPowerControl>();
  if (control == "record") return std::make_unique<platform::RecordingPowerControl>(data_file_path("power-requests.txt"));
  refusal = "restart and shut-down from the System tab are not allowed on this computer (set control=systemctl in " +
            conf + ")";
  return nullptr;
}

}  // namespace systemsvc
