#pragma once
// Small stateless helpers every part of the System service uses: where its
// files live, small-file reads and atomic writes, the other programs' INI
// values, the installed versions, JSON quoting and scanning of its own
// one-line records, the UTC minute text and the network wait.
//
// Paths and texts are UTF-8 byte strings on this platform, so no wide-text
// conversions exist here.

#include <cstdint>
#include <string>
#include <string_view>

namespace systemsvc {

// The ProgramData root (platform::program_data_dir()).
std::string program_data_path();
// program_data_path() + "/Orvik Audio"; created when missing (its parents are
// not; a failure is ignored).
std::string data_folder_path();
// A file in the data folder (the folder is not created).
std::string data_file_path(std::string_view name);
// The folder of the running program ("." when it cannot be read).
std::string exe_folder_path();
// "<ProgramData>/Orvik Audio/Orvik Renderer/OrvikRenderer.ini".
std::string renderer_ini_path();
// "<ProgramData>/Orvik Audio/Orvik Server/OrvikServer.ini".
std::string server_ini_path();
// "<ProgramData>/Orvik Audio/installed.ini": the installed versions, section
// [Installed] with renderer=, server=, suite= and releaseDate=.
std::string installed_ini_path();

// The file's size; 0 when it does not exist.
uint64_t file_size_of(const std::string& path);
// Reads at most `limit` bytes from the start of a regular file. True also for
// an empty file; false (text empty) when it cannot be opened or read.
bool file_read_limited(const std::string& path, std::string& text, size_t limit);
// The last `limit` bytes of a file of any size, from the first line start
// within them (the whole file when it is smaller). True also when empty.
bool file_read_tail(const std::string& path, std::string& text, size_t limit);
// Writes path + ".new", flushes it and moves it over path. On failure the
// temporary file is gone and the old file stays.
bool file_write_atomic(const std::string& path, std::string_view bytes);

// The value of the first "key=value" line of an INI file (at most 256 KiB
// read), blanks trimmed around key and value, case-sensitive, any section;
// the search stops at the first "[DAC " section line. Empty when not found.
std::string ini_read_value(const std::string& ini_path, const std::string& key);
// Value of the section [Installed] of installed.ini, read afresh every call;
// empty when missing, empty or longer than 253 bytes ("not installed").
std::string installed_version(const std::string& name);

// JSON string literal: '"' and '\\' escaped with a backslash, every byte below
// 0x20 as \u00xx, all other bytes (UTF-8 included) copied.
std::string json_quote(std::string_view text);
// The raw characters after `"name":"` up to the next '"'; no unescaping.
// Empty when the pattern or the closing quote is missing.
std::string json_scan_string(std::string_view json, std::string_view name);

// The current UTC time as "%Y-%m-%dT%H:%MZ".
std::string utc_minute_text();

// Waits for a LAN address and internet access as the other programs do, with
// its lines in the System service log (topic "network"). No address: no
// limit; with an address, at most limit_s seconds for internet access.
void network_wait_ready(const std::string& preferred, int limit_s);

}  // namespace systemsvc
