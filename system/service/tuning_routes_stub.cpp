// Placeholder until the tuning and information routes land: registers nothing.
#include "system/service/tuning_routes.h"

namespace systemsvc {

void tuning_routes_register(httplib::Server&, const SystemRouteGuards&) {}

void tuning_reapply_at_start() {}

}  // namespace systemsvc
