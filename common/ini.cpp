/*
 * Turns settings text into an ordered list of section and key lines, converts their values to
 * numbers, booleans or lists, and builds text that is written back in one atomic step. Text from
 * ini_read_file goes to ini_parse, and each entry's trimmed value can then go to the parser that
 * fits it. Nothing is remembered between calls except one C locale object.
 */
#include "common/ini.h"

#include <locale.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/suite_files.h"
#include "platform/paths.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_blanks(const std::string& s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

// Decimals are read in the C locale whatever the process locale says.
locale_t c_locale() {
    // Created on the first call and kept until the process ends, so later number reads reuse it.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

bool parse_bool(const std::string& text) {
    return text == "1" || text == "true" || text == "yes" || text == "on";
}

std::string exe_dir() {
    std::string dir = platform::executable_dir();
    return dir.empty() ? std::string(".") : dir;
}

std::string path_beside(const std::string& path, const std::string& name) {
    size_t pos = path.find_last_of("/\\");
    if (pos == std::string::npos) return name;
    return path.substr(0, pos + 1) + name;
}

int ini_parse_int(const std::string& text) {
    size_t i = skip_blanks(text, 0);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        v = v * 10 + (text[i] - '0');
        // Clamping at every digit keeps v * 10 far below the long long limit, however long the
        // text. The bound is INT_MAX + 1 so that "-2147483648" still reaches INT_MIN;
        // "99999999999" sticks at 2147483648 and is lowered to 2147483647 below.
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<int>(v);
}

double ini_parse_double(const std::string& text, size_t* used) {
    size_t start = skip_blanks(text, 0);
    size_t i = start;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Counts digits on both sides of the point, so ".5" and "5." are numbers while "." and "-" are
    // not.
    size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) {
        if (used) *used = 0;
        return 0.0;
    }
    // The exponent is taken only when a digit follows it: "1e3x" uses 3 characters, but "1e" uses
    // 1 and leaves the "e".
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && is_digit(text[j])) {
            while (j < text.size() && is_digit(text[j])) ++j;
            i = j;
        }
    }
    // Only the scanned span is converted, because strtod_l would itself accept "inf", "nan" and
    // hexadecimal. "0x10" is cut to "0" here.
    std::string number = text.substr(start, i - start);
    if (used) *used = i;
    return strtod_l(number.c_str(), nullptr, c_locale());
}

bool ini_parse_double_whole(const std::string& text, double& out) {
    size_t used = 0;
    double v = ini_parse_double(text, &used);
    // Skipped blanks count towards used, so " 5" would match its full size of 2; the first
    // character is therefore tested separately. On false, out keeps its old value.
    if (text.empty() || used != text.size() || text[0] == ' ' || text[0] == '\t') return false;
    out = v;
    return true;
}

std::string ini_format_double(double value) {
    char buf[64];
    value += 0.0;  // no "-0"
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    return std::string(buf, res.ptr);
}

std::vector<std::string> ini_split_list(const std::string& value) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) {
            items.push_back(trim(value.substr(start)));
            return items;
        }
        items.push_back(trim(value.substr(start, comma - start)));
        start = comma + 1;
    }
}

std::vector<IniLine> ini_parse(const std::string& text) {
    std::vector<IniLine> out;
    size_t pos = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
    int number = 0;
    // When no LF is left, end becomes the text size and pos passes it, which ends the loop. A
    // final LF gives one more empty line, which is skipped.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        ++number;
        std::string line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        IniLine entry;
        entry.line = number;
        if (line[0] == '[') {
            // The last "]" closes the name, so a name may contain "]" itself, and text after that
            // bracket is dropped.
            size_t close = line.rfind(']');
            entry.kind = IniLine::Kind::Section;
            entry.name = trim(close == std::string::npos || close == 0 ? line.substr(1)
                                                                        : line.substr(1, close - 1));
            out.push_back(std::move(entry));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        entry.kind = IniLine::Kind::Pair;
        entry.name = trim(line.substr(0, eq));
        entry.value = trim(line.substr(eq + 1));
        out.push_back(std::move(entry));
    }
    return out;
}

bool ini_read_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return false;
    // Assigned only on success, so a failed open leaves the caller's text as it was.
    text = buf.str();
    return true;
}

bool ini_value_safe(const std::string& value) {
    return value.find_first_of("\r\n") == std::string::npos;
}

std::string ini_value_cut(const std::string& value) {
    return value.substr(0, value.find_first_of("\r\n"));
}

std::string ini_pair_line(const std::string& key, const std::string& value) {
    return key + "=" + ini_value_cut(value) + "\n";
}

bool ini_write_atomic(const std::string& path, const std::string& bytes) {
    // The temporary file sits in the target's own folder, so the move stays within one directory.
    return file_write_atomic_via(path + ".tmp", path, bytes) == AtomicWrite::ok;
}
