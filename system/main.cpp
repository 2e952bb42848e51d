#include "system/service/system_log.h"
#include "system/service/system_util.h"

int main(int, char**) {
  systemsvc::system_log_init(1, true);
  systemsvc::sys_info(systemsvc::kTopicSystem, "Orvik System 0.4.0.4");
  return 0;
}
