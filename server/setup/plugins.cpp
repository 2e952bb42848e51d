#include "server/setup/plugins.h"

#include "common/log.h"

void plugins_start(const ServerSettings&) {
  if (log_info_on()) log_write(LOG_INFO, "plugins", "no plug-ins installed");
}
