#pragma once
// The media server's settings: "OrvikServer.ini" in the data folder, a few
// command-line switches, the first-run identity and the restart test.

#include <cstdint>
#include <string>
#include <vector>

#include "common/settings_place.h"

struct TagFolder {
  std::string folder;
  std::string layout;
  bool write = false;
};

struct ServerSettings {
  std::string friendlyName;
  std::string udn;
  int32_t httpPort = 9400;
  int32_t eventPort = 9401;
  std::string bindIp;
  std::vector<std::string> folders;
  bool localFiles = false;
  bool tagViews = true;
  std::vector<std::string> tagsOn{"composer"};
  std::vector<TagFolder> tagFolders;
  std::string updateMode = "ask";
  bool pinCores = true;
  std::string logFile;
  int32_t logLevel = 1;
  // Album lookups: the MusicBrainz web service (the administrator's choice,
  // so local addresses are allowed), the contact address it asks clients to
  // name, extra trust anchors for every web fetch, and the cover cache.
  std::string musicBrainzUrl = "https://musicbrainz.org";
  std::string musicBrainzContact = "admin@localhost";
  std::string webCaFile;
  int32_t coverCacheMax = 32;
  bool installService = false;
  bool uninstallService = false;
  int32_t restartServiceAfter = 0;
  int32_t waitPid = 0;
  std::string iniPath;
  // What the load refused: unknown keys and switches, values that are kept at
  // what they were. Each also went to standard error as it was read; the run
  // logs them once its log is open.
  std::vector<std::string> loadMessages;
};

ServerSettings settings_defaults();
// True when an argument asks for the usage ("--help", "-h", "-?", "/?").
bool settings_help_asked(int argc, char** argv);
// The usage: the switches, and where the settings are made.
std::string settings_usage_text();
ServerSettings settings_load(int argc, char** argv);
ServerSettings settings_load_file(const std::string& path);
bool settings_read_ini(ServerSettings& s, const std::string& path);
void settings_set_key(ServerSettings& s, const std::string& key, const std::string& value);
// The commented template; empty when a value holds a line break (refused).
std::string settings_text(const ServerSettings& s);
bool settings_save(const ServerSettings& s, const std::string& path);
bool settings_restart_equal(const ServerSettings& a, const ServerSettings& b);
// What tells two folder settings apart: where the folder really is, so that
// "/music", "/music/", "/etc/../music" and a link to it are one folder. A path
// that cannot be resolved (a disk that is not there) stands for itself,
// without trailing slashes.
std::string settings_folder_identity(const std::string& path);

std::string data_folder();
// The folder data_folder() names, and why it is that one.
const settingsplace::Place& settings_place();
inline constexpr const char* kServerIniName = "OrvikServer.ini";
std::string default_friendly_name();
std::string default_log_path();
std::string make_udn();
