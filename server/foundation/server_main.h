#pragma once
// OrvikServer: main and its modes, the console and service runs, the stop
// paths and the run sequence.

#include <string>

#include "server/foundation/settings.h"

int server_main(int argc, char** argv);
int server_run(ServerSettings settings);
bool running_as_service();
// Restart for new settings: a helper instance as a service, "--wait-pid" in a console.
void service_restart_for_settings();

inline constexpr const char* kServerProduct = "Orvik Sorvane Media Server";
inline constexpr const char* kServerVersion = "0.4.12";
