#pragma once
// OS tuning, system information and the core-load report on the System tab:
// GET "/api/info", GET "/api/busy", GET "/api/tuning", POST "/api/tuning/..."
// and what belongs to them.

#include <httplib.h>

#include "system/service/system_routes.h"

namespace systemsvc {

void tuning_routes_register(httplib::Server& server, const SystemRouteGuards& guards);

// Puts the saved OS tuning back at the start of the server run.
void tuning_reapply_at_start();

}  // namespace systemsvc
