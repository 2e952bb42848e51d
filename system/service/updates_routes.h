#pragma once
// The System tab's update card: GET "/api/updates" and POST
// "/api/updates/(refresh|install|later|mode)", and the start of the online
// check with the server.

#include <httplib.h>

#include "system/service/system_routes.h"

namespace systemsvc {

void updates_routes_register(httplib::Server& server, const SystemRouteGuards& guards);

// Hands the update code what it needs of this program, then starts the
// background online check. Called once, after the routes are registered.
void updates_start();

}  // namespace systemsvc
