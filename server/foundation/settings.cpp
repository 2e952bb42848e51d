/*
 * Turns the ini file and the command line into a ServerSettings and writes one back as text.
 * settings_load starts from the defaults, finds the file through settings_place, lets
 * settings_read_ini lay the file's values over them, and then takes the arguments. A key=value
 * line reaches settings_set_key, which adds a load message where it refuses a value. A new setting
 * needs a branch in settings_set_key and a line in settings_text. The folder is chosen once per
 * process, so the paths built from it stay the same.
 */
#include "server/foundation/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include "common/ini.h"
#include "common/net.h"
#include "common/settings_place.h"
#include "common/suite_files.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "server/foundation/server_main.h"

namespace {

constexpr const char* kIniName = kServerIniName;

// Compares byte by byte in lower case. The casts to unsigned char are needed because tolower is
// undefined for negative values, and the size check keeps the index from wrapping when the tail is
// longer than the text.
bool ends_with_ci(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) !=
        std::tolower(static_cast<unsigned char>(tail[i])))
      return false;
  return true;
}

std::string bool_text(bool b) { return b ? "1" : "0"; }

// A refused key, switch or value, kept for the log; the readers put it on
// standard error too (the console at start-up).
void load_message(ServerSettings& s, const std::string& text) { s.loadMessages.push_back(text); }

// A whole decimal number from lo to hi, nothing else; std::nullopt otherwise.
std::optional<int32_t> whole_number(const std::string& text, int32_t lo, int32_t hi) {
  if (text.empty()) return std::nullopt;
  const size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // A sign alone is refused, and at most nine digits pass, so stol and the cast to int32_t below
  // cannot overflow: 999999999 is read, 1000000000 is not.
  if (i == text.size() || text.size() - i > 9) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  const int32_t v = static_cast<int32_t>(std::stol(text));
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// The field still holds the value in force, so the message can name what is kept: with 9400 set,
// "httpPort=0" leaves 9400 and says so.
void set_port(ServerSettings& s, int32_t& field, const std::string& key, const std::string& value) {
  if (const auto v = whole_number(value, 1, 65535)) {
    field = *v;
    return;
  }
  load_message(s, "Bad value in ini file: " + key + "=" + value + " - a port is a number from 1 to 65535; keeping " +
                      std::to_string(field));
}

// The value is put in lower case first, so "Off" and "NO" count as false. A word that neither
// parse_bool nor the list below knows leaves the field alone and adds a message.
void set_bool(ServerSettings& s, bool& field, const std::string& key, const std::string& value) {
  std::string word;
  for (char c : value) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parse_bool(word)) {
    field = true;
  } else if (word == "0" || word == "false" || word == "no" || word == "off") {
    field = false;
  } else {
    load_message(s, "Bad value in ini file: " + key + "=" + value + " - it takes 1 or 0; keeping " +
                        bool_text(field));
  }
}

// Declared early because settings_read_ini, outside this namespace, calls it before its definition
// further down.
bool read_ini(ServerSettings& s, const std::string& path);

}  // namespace

ServerSettings settings_defaults() { return ServerSettings{}; }

// Looks at every argument, so the switch counts wherever it stands: "--install-service -h" shows
// the usage and installs nothing.
bool settings_help_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "-?" || a == "/?") return true;
  }
  return false;
}

// Joins the path itself instead of asking settings_place, whose first call may prepare the data
// folder; showing the usage should not touch the disk.
std::string settings_usage_text() {
  return std::string(kServerProduct) + " " + kServerVersion +
         "\n"
         "Usage: OrvikServer [switch]\n"
         "Without a switch the server runs in this console until Ctrl+C.\n"
         "  --install-service            install the server as a system service and start it\n"
         "  --uninstall-service          stop the service and remove it\n"
         "  --name-test NAME...          show the tags folder tagging takes from file names\n"
         "  --album-test TRACKS REPORT   run the album enrichment on a track list\n"
         "  --help                       show this text\n"
         "(--wait-pid and --restart-service-after are the server's own, for its restarts.)\n"
         "Settings are read at start from " +
         platform::path_join(platform::path_join(platform::suite_data_dir(), "Orvik Server"), kIniName) +
         "\n(or from the " + kIniName + " beside the program, when there is one).\n";
}

// Decided by the first call and kept in a static, so a settings file put beside the program later
// counts only from the next start. The order is: the program's folder when an ini file is there,
// the data folder when it can be prepared, and otherwise the program's folder again with the
// reason in p.problem.
const settingsplace::Place& settings_place() {
  static const settingsplace::Place place = [] {
    settingsplace::Place p;
    const std::string exe = platform::executable_dir();
    p.data_folder = platform::path_join(platform::suite_data_dir(), "Orvik Server");
    platform::DirItem st;
    // A directory of that name does not make the installation portable; it has to be a file.
    if (platform::path_stat(platform::path_join(exe, kIniName), st) && st.is_file) {
      p.folder = exe;  // a portable installation
      p.why = settingsplace::Why::file_beside_program;
      return p;
    }
    const char* pd = std::getenv("ProgramData");
    const std::string root = platform::program_data_dir();
    if ((pd && *pd && std::strlen(pd) < 260) || !root.empty()) {
      // An empty problem means the folder can be used. Otherwise control runs on to the program's
      // folder below, and the text stays in the result for whoever reports the place.
      p.problem = settingsplace::prepare_data_folder(p.data_folder);
      if (p.problem.empty()) {
        p.folder = p.data_folder;
        return p;
      }
    } else {
      p.problem = "no data folder is known (ProgramData is not set)";
    }
    p.folder = exe;
    p.why = settingsplace::Why::data_folder_unusable;
    return p;
  }();
  return place;
}

// Follows the choice of settings_place, so in a portable installation the default log and the
// library cache lie beside the program too.
std::string data_folder() { return settings_place().folder; }

std::string default_log_path() { return platform::path_join(data_folder(), "OrvikServer.log"); }

// Cuts the host name at its first dot and then to 15 characters: "musicbox.lan" gives "musicbox".
// If nothing is left, as with a name that starts with a dot, "Linux" stands in.
std::string default_friendly_name() {
  std::string name = host_name_or("");
  const size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  if (name.size() > 15) name.resize(15);  // a computer name, not a DNS name
  if (name.empty()) name = "Linux";
  return "Orvik Sorvane Media Server (" + name + ")";
}

// Writes 32 hex digits with dashes before digits 9, 13, 17 and 21, the 8-4-4-4-12 form of a UUID.
// Digit 13 is fixed at 4, the version for random UUIDs, and digit 17 is 8 plus 0 to 3, so 8, 9, a
// or b, as the variant bits require.
std::string make_udn() {
  std::random_device rd;
  std::mt19937 gen(rd());
  static const char* hex = "0123456789abcdef";
  std::string out = "uuid:";
  for (int i = 1; i <= 32; ++i) {
    if (i == 9 || i == 13 || i == 17 || i == 21) out += '-';
    const uint32_t draw = gen();
    if (i == 13)
      out += '4';
    else if (i == 17)
      out += hex[8 + (draw & 3)];
    else
      out += hex[draw & 15];
  }
  return out;
}

// For a key with a single value the last accepted line wins, while folder and tagFolder add an
// entry each time, so applying a whole new set needs a fresh ServerSettings. Key names must match
// in case. Messages are only collected here; settings_read_ini prints them.
void settings_set_key(ServerSettings& s, const std::string& key, const std::string& value) {
  if (key == "friendlyName") s.friendlyName = value;
  else if (key == "udn") s.udn = value;
  else if (key == "httpPort") set_port(s, s.httpPort, key, value);
  else if (key == "eventPort") set_port(s, s.eventPort, key, value);
  else if (key == "bindIp") s.bindIp = value;
  else if (key == "folder") {
    // An empty folder line is dropped without a message.
    if (!value.empty()) s.folders.push_back(value);
  } else if (key == "localFiles") set_bool(s, s.localFiles, key, value);
  else if (key == "tagViews") set_bool(s, s.tagViews, key, value);
  else if (key == "tagsFromNames" || key == "pinCores") {
  } else if (key == "tagFolder") {
    // Splits at the first two bars: "artist-album|write|/music/a" has them at 12 and 18, so the
    // folder starts at 19 and may hold further bars itself. A line without a second bar or with
    // nothing after it is refused.
    const size_t a = value.find('|');
    const size_t b = a == std::string::npos ? a : value.find('|', a + 1);
    if (b == std::string::npos || b + 1 >= value.size()) {
      load_message(s, "Bad value in ini file: tagFolder=" + value +
                          " - it takes <layout>|<server or write>|<folder>; the line is left out");
      return;
    }
    TagFolder f;
    f.layout = value.substr(0, a);
    // Any word other than "write" leaves the flag false, so a mistyped mode means server.
    f.write = value.substr(a + 1, b - a - 1) == "write";
    f.folder = value.substr(b + 1);
    s.tagFolders.push_back(f);
  } else if (key == "updateMode") {
    if (value == "ask" || value == "fixes" || value == "all")
      s.updateMode = value;
    else
      load_message(s, "Bad value in ini file: updateMode=" + value + " - it takes ask, fixes or all; keeping " +
                          s.updateMode);
  } else if (key == "tagsOn") {
    // Cleared first, so the line replaces the list instead of adding to it; an empty value
    // therefore leaves no optional tags on.
    s.tagsOn.clear();
    size_t start = 0;
    // After the last piece start is one past the size, which ends the loop. For "a," the second
    // pass starts at the size and finds an empty piece; such pieces are dropped, so "a,,b" gives a
    // and b.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      const std::string piece = trim(value.substr(start, comma - start));
      if (!piece.empty()) s.tagsOn.push_back(piece);
      start = comma + 1;
    }
  } else if (key == "logFile") {
    // An old default of another product is moved to this one's own log.
    const std::string old = "/Dravel/Keldon.log";
    // Both spellings have the same length, so one size check serves both. A value that is just
    // this tail with nothing before it is kept as written.
    if ((ends_with_ci(value, old) || ends_with_ci(value, "\\Dravel\\Keldon.log")) && value.size() > old.size())
      s.logFile = default_log_path();
    else
      s.logFile = value;
  } else if (key == "logLevel") {
    // The wide range lets through any number of up to nine digits, so one outside 0 to 2 is moved
    // to the nearest level instead of refused: 7 gives 2 and -1 gives 0, each with a message.
    // Other text keeps the level already set.
    if (const auto v = whole_number(value, -999999999, 999999999)) {
      s.logLevel = std::clamp(*v, 0, 2);
      if (s.logLevel != *v)
        load_message(s, "Bad value in ini file: logLevel=" + value + " - it takes 0, 1 or 2; using " +
                            std::to_string(s.logLevel));
    } else {
      load_message(s, "Bad value in ini file: logLevel=" + value + " - it takes 0, 1 or 2; keeping " +
                          std::to_string(s.logLevel));
    }
  } else if (key == "musicBrainzUrl") {
    // rfind with position 0 tests only the start of the text. One slash at the end is dropped, so
    // an address gives the same setting with or without it.
    if (value.rfind("https://", 0) == 0 || value.rfind("http://", 0) == 0)
      s.musicBrainzUrl = value.back() == '/' ? value.substr(0, value.size() - 1) : value;
    else
      load_message(s, "Bad value in ini file: musicBrainzUrl=" + value + " - it takes an http or https address; keeping " +
                          s.musicBrainzUrl);
  } else if (key == "musicBrainzContact") {
    s.musicBrainzContact = value;
  } else if (key == "webCaFile") {
    s.webCaFile = value;
  } else if (key == "coverCacheMax") {
    const auto v = whole_number(value, 1, 1000);
    if (v)
      s.coverCacheMax = *v;
    else
      load_message(s, "Bad value in ini file: coverCacheMax=" + value + " - it takes 1 to 1000; keeping " +
                          std::to_string(s.coverCacheMax));
  } else {
    // The message is the only trace of an unknown key: settings_text does not write it back, so it
    // is gone after the next save.
    load_message(s, "Unknown setting in ini file: " + key);
  }
}

// Prints only what this read added, from index before on, so messages already in s are not shown
// twice. False means the file could not be read, and s is then unchanged.
bool settings_read_ini(ServerSettings& s, const std::string& path) {
  const size_t before = s.loadMessages.size();
  const bool read = read_ini(s, path);
  for (size_t i = before; i < s.loadMessages.size(); ++i) std::fprintf(stderr, "%s\n", s.loadMessages[i].c_str());
  return read;
}

namespace {

// A music folder listed twice would be scanned twice: every track twice, or,
// where the two lines name it alike, a second root that finds nothing new and
// makes every later scan keep the old library. The first line is kept.
void drop_repeated_folders(ServerSettings& s) {
  // The two lists grow together, so a position found in identities names the same folder in kept.
  // With "/music" followed by "/music/", the second line is left out and the message quotes the
  // first spelling.
  std::vector<std::string> kept, identities;
  for (const std::string& folder : s.folders) {
    std::string identity = settings_folder_identity(folder);
    const auto same = std::find(identities.begin(), identities.end(), identity);
    if (same != identities.end()) {
      load_message(s, "Bad value in ini file: folder=" + folder + " - the same folder as " +
                          kept[static_cast<size_t>(same - identities.begin())] + "; the line is left out");
      continue;
    }
    identities.push_back(std::move(identity));
    kept.push_back(folder);
  }
  s.folders = std::move(kept);
}

bool read_ini(ServerSettings& s, const std::string& path) {
  std::string text;
  if (!platform::file_read_all(path, text, 16u * 1024 * 1024)) return false;
  // A UTF-8 byte order mark would otherwise stick to the first line, and a key there would not be
  // recognised.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.erase(0, 3);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trim(text.substr(start, nl - start));
    start = nl + 1;
    // Section headings are skipped like comments, so a key means the same under any heading and
    // its name must be unique in the whole file.
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first "=" splits, so a value may contain more of them. A "#" after the value is not
    // a comment but part of it.
    settings_set_key(s, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  // Needs the complete list, so it runs after the last line.
  drop_repeated_folders(s);
  return true;
}

}  // namespace

// A file that cannot be read gives the defaults with iniPath set. Unlike settings_load, this makes
// up no identity or friendly name and writes nothing, so it can be used just to look at a file.
ServerSettings settings_load_file(const std::string& path) {
  ServerSettings s = settings_defaults();
  s.iniPath = path;
  settings_read_ini(s, path);
  return s;
}

// Builds the whole file anew, so comments a user added by hand are not carried over. An empty
// result means that ini_value_safe refused a value; a finished text always has at least the
// banner, so the two cannot be confused.
std::string settings_text(const ServerSettings& s) {
  std::vector<std::string> values = {s.friendlyName, s.udn, s.bindIp, s.updateMode, s.logFile};
  for (const auto& f : s.folders) values.push_back(f);
  for (const auto& t : s.tagsOn) values.push_back(t);
  for (const auto& t : s.tagFolders) values.insert(values.end(), {t.folder, t.layout});
  for (const auto& v : values)
    if (!ini_value_safe(v)) return {};
  // The "#" in front makes read_ini skip these lines.
  static const char* const kBanner[17] = {
      "#    ____       _ _       ",        "#   / __ \\_____(_) /__    ",       "#  / / / / ___/ / //_/    ",
      "# / /_/ / /  / / ,<       ",        "# \\____/_/  /_/_/|_|      ",       "#                         ",
      "#    _____                               ", "#   / ___/___  ______   _____  _____ ",
      "#   \\__ \\/ _ \\/ ___/ | / / _ \\/ ___/", "#  ___/ /  __/ /   | |/ /  __/ /    ",
      "# /____/\\___/_/    |___/\\___/_/     ", "#                         ",
      "#   music library for the network",  "#   ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",  "#",
      "#",                                 "#"};
  std::string o;
  for (const char* line : kBanner) o += std::string(line) + "\n";
  o += "#\n";
  o += "# Orvik Sorvane Media Server settings. Lines starting with # are comments.\n";
  o += "# Written by the setup page - make changes there:\n";
  o += "#   http://<this PC>:" + std::to_string(s.httpPort) + "/setup\n";
  o += "# (Only edit this file by hand if the page cannot be reached, e.g. its\n";
  o += "# port is taken by another program; restart the server afterwards.)\n";
  o += "\n[UPnP]\n";
  o += "# Name shown in control points. Empty = Orvik Sorvane Media Server (<computer name>).\n";
  o += "friendlyName=" + s.friendlyName + "\n";
  o += "# Device identity. Generated on first run - leave it alone so control\n";
  o += "# points keep recognising this server.\n";
  o += "udn=" + s.udn + "\n";
  o += "httpPort=" + std::to_string(s.httpPort) + "\n";
  o += "eventPort=" + std::to_string(s.eventPort) + "\n";
  o += "# LAN address to advertise. Empty = auto-detect.\n";
  o += "bindIp=" + s.bindIp + "\n";
  o += "\n[Library]\n";
  o += "# Music folders on this PC's own disks: one folder = one line each.\n";
  // One line for each folder, which settings_set_key adds back in the same order.
  for (const auto& f : s.folders) o += "folder=" + f + "\n";
  o += "# 1 = tracks are offered as their file paths (file:///...) for a\n";
  o += "# renderer on this PC that opens the files itself; renderers on other\n";
  o += "# computers can't play from this server then. 0 = http links.\n";
  o += "localFiles=" + bool_text(s.localFiles) + "\n";
  o += "# 1 = the top level also lists Albums, Artists, Album Artists, Genres,\n";
  o += "# Composers, Years; 0 = Folders only (each album appears once to a\n";
  o += "# control point that crawls everything). Search works either way.\n";
  o += "tagViews=" + bool_text(s.tagViews) + "\n";
  o += "# Folder tagging: folders whose tracks get missing tags from folder and\n";
  o += "# file names in the library scan (a real tag is never replaced):\n";
  o += "#   tagFolder=<layout>|<server or write>|<folder>\n";
  o += "# layouts: artist-album, artist-album-year, file-name. write = also\n";
  o += "# written into the WAV files there that have no tags.\n";
  // The three parts stand in the order settings_set_key splits them. The folder comes last because
  // a bar inside it survives there; one inside the layout would shift the parts.
  for (const auto& t : s.tagFolders)
    o += "tagFolder=" + t.layout + "|" + (t.write ? "write" : "server") + "|" + t.folder + "\n";
  o += "# Updates: ask (default) or all (every update installs by itself).\n";
  o += "updateMode=" + s.updateMode + "\n";
  o += "# 1 = on a 4-core CPU, this server on core 1 (core 0 left to the system;\n";
  o += "# the renderer uses 1-3 the same way). Plugins are not placed.\n";
  o += "pinCores=" + bool_text(s.pinCores) + "\n";
  o += "# Optional tags sent to control points, comma-separated (setup page).\n";
  // settings_set_key splits at commas, so a tag name must not contain one. An empty list is
  // written as "tagsOn=" and read back as no tags.
  std::string tags;
  for (size_t i = 0; i < s.tagsOn.size(); ++i) tags += (i ? "," : "") + s.tagsOn[i];
  o += "tagsOn=" + tags + "\n";
  o += "\n[Logging]\n";
  o += "# Empty = no log at all.\n";
  o += "logFile=" + s.logFile + "\n";
  o += "# 0 warnings only, 1 normal, 2 debug (every Browse, bytes sent).\n";
  o += "logLevel=" + std::to_string(s.logLevel) + "\n";
  o += "\n[Lookups]\n";
  o += "# MusicBrainz web service for album lookups, and the contact address\n";
  o += "# sent with every request, as the service asks.\n";
  o += "musicBrainzUrl=" + s.musicBrainzUrl + "\n";
  o += "musicBrainzContact=" + s.musicBrainzContact + "\n";
  o += "# PEM file of extra trusted certificates for web fetches (empty = system store only).\n";
  o += "webCaFile=" + s.webCaFile + "\n";
  o += "# Album covers kept in memory for the untagged-albums page.\n";
  o += "coverCacheMax=" + std::to_string(s.coverCacheMax) + "\n";
  return o;
}

bool settings_save(const ServerSettings& s, const std::string& path) {
  const std::string text = settings_text(s);
  if (text.empty()) return false;  // a value with a line break would add keys
  // The helper file lies in the same folder as the target, since a file can be replaced in one
  // step only within one file system.
  return file_write_atomic_via(path + ".tmp", path, text) == AtomicWrite::ok;
}

std::string settings_folder_identity(const std::string& path) {
  std::string real = platform::path_real(path);
  if (!real.empty()) return real;
  // Reached when path_real gives nothing: the text itself then serves, without its end slashes, so
  // "/music//" and "/music" still match. The loop stops at one character, which keeps the root "/"
  // intact.
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// server_run hands its threads copies of the settings, so a new port, for example, does not reach
// a running thread through them. Differences in the library folders alone leave the result true.
bool settings_restart_equal(const ServerSettings& a, const ServerSettings& b) {
  return a.friendlyName == b.friendlyName && a.udn == b.udn && a.httpPort == b.httpPort &&
         a.eventPort == b.eventPort && a.bindIp == b.bindIp && a.logFile == b.logFile && a.logLevel == b.logLevel &&
         a.pinCores == b.pinCores;
}

// Reads the file first and the arguments second; the switches choose a mode or a wait and do not
// override values from the file. Only a run that will serve goes on to create a missing identity
// and save it.
ServerSettings settings_load(int argc, char** argv) {
  ServerSettings s = settings_defaults();
  s.iniPath = platform::path_join(data_folder(), kIniName);
  const bool read = settings_read_ini(s, s.iniPath);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--install-service") {
      s.installService = true;
    } else if (a == "--uninstall-service") {
      s.uninstallService = true;
    } else if (a == "--restart-service-after" || a == "--wait-pid") {
      // The value is the next argument and is stepped over here, so it is not reported as unknown.
      // When the switch stands last, the value is empty text.
      const std::string v = i + 1 < argc ? argv[++i] : "";
      (a == "--wait-pid" ? s.waitPid : s.restartServiceAfter) = ini_parse_int(v);
    } else {
      load_message(s, "Ignoring command-line argument " + a + " - all settings are made on the setup page.");
      std::fprintf(stderr, "%s\n", s.loadMessages.back().c_str());
    }
  }
  // The service modes end in server_main before server_run, so they need neither an identity nor a
  // name and leave the settings file alone.
  if (!s.installService && !s.uninstallService && s.restartServiceAfter == 0) {
    if (s.udn.empty()) {
      s.udn = make_udn();
      // This second copy is what goes to disk: the file's own values plus the new udn. The
      // friendly name made up below for this run stays out of it.
      ServerSettings second = settings_defaults();
      second.iniPath = s.iniPath;
      read_ini(second, s.iniPath);  // its messages were given by the first read
      second.udn = s.udn;
      // A default log is chosen only when no file was read and the data folder is not the
      // program's. In a file that was read, an empty logFile means no log and is respected.
      if (!read && data_folder() != platform::executable_dir() && second.logFile.empty()) {
        second.logFile = default_log_path();
        s.logFile = second.logFile;
      }
      platform::DirItem st;
      if (!read && platform::path_stat(s.iniPath, st)) {
        // The file is there but cannot be read: writing would replace the settings in it.
        std::fprintf(stderr, "Could not read %s - running on defaults; the file is left as it is.\n",
                     s.iniPath.c_str());
      } else if (!settings_save(second, s.iniPath)) {
        std::fprintf(stderr, "Could not write %s - running on defaults; the device UUID will change on every start.\n",
                     s.iniPath.c_str());
      }
    }
    // Set after the save, so the file keeps the name empty and a renamed computer shows its new
    // name at the next start.
    if (s.friendlyName.empty()) s.friendlyName = default_friendly_name();
  }
  return s;
}
