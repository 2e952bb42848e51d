#pragma once
// The subscription table shared by the subscription side (gena.cpp) and the
// delivery side (gena_delivery.cpp). Both live for the whole process: sender
// and initial-event threads are detached and may still run while it ends.

#include <map>
#include <mutex>
#include <string>

#include "common/gena_subscription.h"

// The GENA lock (the core's): guards gena_table() and every Subscription in it.
std::mutex& gena_lock();
// SID -> Subscription, in byte order of the SID. Only under gena_lock().
std::map<std::string, Subscription>& gena_table();
