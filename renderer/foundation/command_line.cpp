/*
 * Turns the process arguments into fields of a Config record and deals with the help options.
 * command_line_apply walks the arguments once from left to right and writes into the caller's
 * record as it goes, so a repeated option keeps its last value. Unknown arguments and missing
 * values are reported through config_note and do not stop the walk. config_apply_command_line
 * wraps that walk and ends the process when help was asked for.
 */
#include "renderer/foundation/command_line.h"

#include <cstdio>
#include <cstdlib>

#include "common/ini.h"
#include "renderer/foundation/settings_file.h"

const std::string& command_line_usage() {
    // The port is always the default: the page is found before any setting is known.
    static const std::string text =
        "Orvik Sorvane Network Renderer\n\n"
        "Start it with no options. Every setting is made on the setup page:\n\n"
        "    http://<this PC>:8300/renderer/setup\n\n"
        "which control points open from their renderer-setup link. Settings are\n"
        "kept in OrvikRenderer.ini next to the program, created on first run.\n";
    return text;
}

bool command_line_apply(Config& cfg, int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        // A null entry is read as an empty string, because building a std::string from a null
        // pointer is undefined.
        const std::string arg = argv[i] ? argv[i] : "";
        // The value of an option that takes one: the next argument, consumed.
        auto value = [&]() -> std::string {
            // i is captured by reference, so the increment also makes the loop skip the value. The
            // next argument is taken whatever it looks like, even another option's name.
            if (i + 1 < argc) return argv[++i] ? argv[i] : "";
            // The caller still assigns the empty string returned after this message, so a missing
            // value overwrites the field's earlier content.
            config_note("Missing value for " + arg);
            return std::string();
        };
        if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") return true;
        // Matching is exact and case-sensitive. value() may run only inside the matching branch,
        // since each call uses up an argument.
        if (arg == "--list-devices") cfg.listDevices = true;
        else if (arg == "--list-devices-full") cfg.listDevices = cfg.listDevicesFull = true;
        else if (arg == "--engine") cfg.engine = true;
        else if (arg == "--engine-selftest") cfg.selftestFile = value();
        else if (arg == "--eq-selftest") cfg.eqSelftest = true;
        else if (arg == "--selftest-rate") cfg.selftestRate = ini_parse_int(value());
        else if (arg == "--selftest-container") cfg.selftestContainer = ini_parse_int(value());
        else if (arg == "--selftest-dop") cfg.selftestDop = true;
        else if (arg == "--selftest-seek") cfg.selftestSeek = ini_parse_int(value());
        else if (arg == "--selftest-upsample") {
            const std::string v = trim(value());
            // Anything but these two spellings gives -1, the missing value included.
            cfg.selftestUpsample = (v == "standard" || v == "1") ? 1 : -1;
        }
        else if (arg == "--selftest-ratio") cfg.selftestRatio = ini_parse_int(value());
        else if (arg == "--install-service") cfg.installService = true;
        else if (arg == "--uninstall-service") cfg.uninstallService = true;
        else if (arg == "--no-boot-wait") cfg.noBootWait = true;
        else if (arg == "--restart-service-after") cfg.restartServiceAfter = ini_parse_int(value());
        else if (arg == "--wait-pid") cfg.waitPid = ini_parse_int(value());
        else if (arg == "--volume") value();  // accepted for old control scripts, no effect
        else if (arg == "--mute") {
        }
        else config_note("Ignoring command-line argument " + arg + " -- all settings are made on the setup page.");
    }
    return false;
}

void config_apply_command_line(Config& cfg, int argc, const char* const* argv) {
    if (!command_line_apply(cfg, argc, argv)) return;
    std::fputs(command_line_usage().c_str(), stdout);
    std::fflush(stdout);
    std::exit(0);
}
