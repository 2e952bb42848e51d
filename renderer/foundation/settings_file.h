#pragma once
// The renderer's settings file "OrvikRenderer.ini": where it lives, reading it
// into a Config, writing it back from its commented template, the start-up load,
// and the settings messages kept until logging is up.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/ini.h"  // trim, parse_bool, exe_dir, path_beside
#include "common/settings_place.h"
#include "renderer/foundation/config.h"

inline constexpr const char* kRendererIniName = "OrvikRenderer.ini";

// The settings folder: the program folder when "OrvikRenderer.ini" is there, else
// <data folder>/Orvik Renderer (created when missing), and the program folder
// again when that cannot be used. Fixed at the first call.
std::string config_dir();
// The folder config_dir() names, and why it is that one.
const settingsplace::Place& config_place();
// config_dir() + "/OrvikRenderer.log".
std::string default_log_path();

// The full start-up load: settings file, command line (--help exits here), the
// release-time correction, and outside the one-shot modes the first-run identity
// and the filled-in name and images folder.
Config config_load(int argc, const char* const* argv);
// config_load with the settings file at settings_path (its folder is the settings
// folder); config_load uses config_dir() + "/OrvikRenderer.ini".
Config config_load_path(const std::string& settings_path, int argc, const char* const* argv);
// Defaults, the path remembered, the file read; no command line, no first-run work.
Config config_load_file(const std::string& path);
// Reads the file into cfg; false (cfg untouched) when it cannot be opened.
bool config_read_ini(Config& cfg, const std::string& path);
// Writes the whole file through a temporary file; false when it was not written
// (the old file then stays as it was).
bool config_save(const Config& cfg, const std::string& path);
// The text config_save writes.
std::string config_ini_text(const Config& cfg);

// True when the command line asked for a one-shot mode (device list, self-tests,
// engine child, service install/uninstall, restart step).
bool config_one_shot_mode(const Config& cfg);

// The kept settings messages: at most 64 distinct texts until logging starts,
// after that each message is logged at WARN on channel "config" when logging is on.
class SettingsNoteStore {
public:
    void note(const std::string& message);
    // Hands over the kept messages and switches to logging.
    std::vector<std::string> take();

private:
    std::mutex mutex_;  // guards kept_ and logging_started_
    std::vector<std::string> kept_;
    bool logging_started_ = false;
};

// Keeps a settings message until logging starts (at most 64, no duplicates),
// afterwards logs it at WARN on channel "config" when logging is on.
void config_note(const std::string& message);
// Hands over the kept messages and switches config_note to logging.
std::vector<std::string> config_notes_take();

// Every message passed to config_note is also handed to the observer (empty: none),
// so a caller can see the messages of one load.
void config_note_set_observer(std::function<void(const std::string&)> observer);
