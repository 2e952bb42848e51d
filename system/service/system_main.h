#pragma once
// The System service program: command line, service glue, the server run
// with its listen loop, and the program's own CPU placement.

#include <string>

namespace systemsvc {

inline constexpr const char* kSystemDisplayName = "Orvik System";
inline constexpr const char* kSystemServiceName = "OrvikSystem";
inline constexpr const char* kSystemVersion = "0.4.0.4";

int system_main(int argc, char** argv);

// Serves the System tab on the port until the process ends.
int system_server_run(int port);

// Below-normal priority and, with a usable core layout, off the renderer's
// render and engine CPUs.
void system_place_self();

bool running_as_service();

// The port a console run serves on without "--port": ORVIK_SYSTEM_PORT when
// it holds 1..65535, else 80.
int system_default_port();

}  // namespace systemsvc
