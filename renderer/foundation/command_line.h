#pragma once
// The renderer's command line: it only selects the one-shot modes and passes their
// parameters; every setting comes from the settings file.

#include <string>

#include "renderer/foundation/config.h"

// The text the help options print.
const std::string& command_line_usage();

// Records the options in cfg, walking the arguments after the program name.
// Returns true when a help option ("--help", "-h", "-?", "/?") was met; the walk
// stops there. Problems are settings messages (config_note).
bool command_line_apply(Config& cfg, int argc, const char* const* argv);

// command_line_apply; a help option prints the usage text to standard output and
// ends the process with exit code 0.
void config_apply_command_line(Config& cfg, int argc, const char* const* argv);
