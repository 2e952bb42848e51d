/*
 * Picks single values out of the layout text with substring searches, so a key counts at its first
 * textual match, however deep it is nested. Callers read the text once with core_layout_read and
 * pass it to the other functions, which keep no state. Missing or unreadable input becomes an
 * empty string, an empty list or the caller's fallback. The string from core_layout_signature is
 * what audio_core_candidates takes apart.
 */
#include "system/service/core_layout_view.h"

#include <cstdlib>

#include "system/service/system_util.h"

namespace systemsvc {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits at s[i..]; false when there are none. Values beyond the range
// of unsigned count as unreadable.
bool read_unsigned(const std::string& s, size_t& i, unsigned& value) {
  size_t start = i;
  unsigned long long v = 0;
  while (i < s.size() && is_digit(s[i])) {
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    // Checked after each digit, so v is at most 4294967295 before it is multiplied and cannot
    // wrap. 4294967296 fails with value untouched.
    if (v > 0xffffffffull) return false;
    ++i;
  }
  if (i == start) return false;
  value = static_cast<unsigned>(v);
  return true;
}

}  // namespace

std::string core_layout_read() {
  std::string text;
  if (!file_read_limited(data_file_path("cpu-layout.json"), text, kCoreLayoutReadMax)) text.clear();
  return text;
}

bool core_layout_pinning_ok(const std::string& text) {
  return text.find("\"pinning\": true") != std::string::npos &&
         text.find("\"meets_minimum\": true") != std::string::npos;
}

std::string core_layout_signature(const std::string& text) {
  const std::string key = "\"signature\": \"";
  size_t at = text.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  size_t end = text.find('"', start);
  if (end == std::string::npos) return {};
  std::string sig = text.substr(start, end - start);
  size_t semi = sig.find(';');
  // "0.0.1,1.0.1;audio=3" becomes "0.0.1,1.0.1", so a changed audio suffix leaves the signature
  // equal to a saved one.
  if (semi != std::string::npos) sig.resize(semi);
  return sig;
}

std::vector<unsigned> core_layout_list(const std::string& text, const std::string& key) {
  std::vector<unsigned> out;
  size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return out;
  size_t open = text.find('[', at);
  size_t close = text.find(']', at);
  if (open == std::string::npos || close == std::string::npos || close < open) return out;
  std::string inner = text.substr(open + 1, close - open - 1);
  // With commas as blanks one skip loop serves both separators; reading ends where no digit
  // follows, which includes the end of the text.
  for (char& c : inner)
    if (c == ',') c = ' ';
  size_t i = 0;
  for (;;) {
    while (i < inner.size() && (inner[i] == ' ' || inner[i] == '\t' || inner[i] == '\r' || inner[i] == '\n')) ++i;
    unsigned v = 0;
    if (!read_unsigned(inner, i, v)) break;
    out.push_back(v);
  }
  return out;
}

int core_layout_number(const std::string& text, const std::string& key, int fallback) {
  size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return fallback;
  size_t i = at + key.size() + 3;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= text.size() || !(text[i] == '-' || is_digit(text[i]))) return fallback;
  bool negative = text[i] == '-';
  if (negative) ++i;
  long long v = 0;
  size_t digits = 0;
  // Ten digits cover the whole range of int and cannot overflow v; later digits are ignored.
  // -9999999999 is clamped to -2147483647.
  while (i < text.size() && is_digit(text[i]) && digits < 10) {
    v = v * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0) return fallback;
  if (v > 0x7fffffff) v = 0x7fffffff;
  return static_cast<int>(negative ? -v : v);
}

std::vector<unsigned> audio_core_candidates(const std::string& signature) {
  std::vector<unsigned> out;
  bool have_reference = false;
  unsigned reference = 0;
  size_t pos = 0;
  while (pos <= signature.size()) {
    size_t end = signature.find(',', pos);
    if (end == std::string::npos) end = signature.size();
    std::string token = signature.substr(pos, end - pos);
    size_t i = 0;
    unsigned cpu = 0, core = 0;
    // Both dots are required, so "0.0" can be neither the reference nor a candidate. In
    // "0.0.1,1.0.1,2.1.1" CPU 0 sets reference core 0, CPU 1 shares it and is left out, and CPU 2
    // on core 1 is returned.
    if (read_unsigned(token, i, cpu) && i < token.size() && token[i] == '.' && (++i, read_unsigned(token, i, core)) &&
        i < token.size() && token[i] == '.') {
      if (!have_reference) {
        have_reference = true;
        reference = core;
      } else if (core != reference) {
        out.push_back(cpu);
      }
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace systemsvc
