#pragma once
// INI reading and writing shared by the suite's programs.
//
// Format: lines split at LF (a CR before it is trimmed away); after trimming
// " \t\r\n" a line is empty, a comment ("#" or ";" first), a section line
// ("[" name "]") or a key line split at the first "=", both sides trimmed.
// Anything else is ignored. Values are taken as they stand: no quotes, no escapes,
// so a value can never hold a line break (the writer helpers cut it there).

#include <string>
#include <vector>

#include "platform/text.h"

// Removes " \t\r\n" from both ends; a text of only those characters becomes empty.
using platform::trim;
// True for exactly "1", "true", "yes" or "on" (case-sensitive).
bool parse_bool(const std::string& text);

// The folder of the running program without a trailing "/"; "." when unknown.
std::string exe_dir();
// The path with its last component (after the last "/" or "\") replaced by name;
// just the name when the path has no separator.
std::string path_beside(const std::string& path, const std::string& name);

// Leading decimal integer: blanks skipped, optional sign, the digits up to the
// first other character; 0 when there are none. Saturates at the int range.
int ini_parse_int(const std::string& text);
// Longest decimal floating-point number at the start (sign, digits, ".", exponent);
// 0 when there is none. *used receives the number of characters it took.
double ini_parse_double(const std::string& text, size_t* used = nullptr);
// True when the whole text (non-empty) is one decimal floating-point number.
bool ini_parse_double_whole(const std::string& text, double& out);
// At most six significant digits, no trailing zeros ("-3", "0.7071", "1000").
std::string ini_format_double(double value);
// Splits at every ",", each item trimmed; "" gives one empty item.
std::vector<std::string> ini_split_list(const std::string& value);

struct IniLine {
    enum class Kind { Section, Pair };
    Kind kind = Kind::Pair;
    std::string name;   // the section name, or the key
    std::string value;  // the value of a key line
    int line = 0;       // 1-based line number in the file
};

// Parses file bytes (a leading UTF-8 byte-order mark is skipped) into the section
// and key lines in file order.
std::vector<IniLine> ini_parse(const std::string& text);
// Reads a whole file; false when it cannot be opened or read.
bool ini_read_file(const std::string& path, std::string& text);

// True when the text holds no CR and no LF.
bool ini_value_safe(const std::string& value);
// The text up to its first CR or LF.
std::string ini_value_cut(const std::string& value);
// "key=value\n" with the value cut at a line break.
std::string ini_pair_line(const std::string& key, const std::string& value);

// Writes the bytes to path + ".tmp", flushes them to disk and moves the file over
// path (then syncs the folder). An existing file's permissions are kept. On any
// failure the temporary file is removed, the old file stays and false is returned.
bool ini_write_atomic(const std::string& path, const std::string& bytes);
