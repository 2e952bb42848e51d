#pragma once
// The media server's plug-ins. None are installed by this build: starting them
// finds nothing and returns at once.

#include "server/foundation/settings.h"

void plugins_start(const ServerSettings& settings);
