#pragma once
// The setup helpers are shared with the media server's page.
#include "common/setup_http.h"
