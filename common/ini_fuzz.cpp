// libFuzzer target: settings file bytes through the INI reader and the value
// parsers the settings use.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const IniLine& line : ini_parse(text)) {
    (void)parse_bool(line.value);
    (void)ini_parse_int(line.value);
    size_t used = 0;
    (void)ini_parse_double(line.value, &used);
    if (used > line.value.size()) __builtin_trap();
    double whole = 0;
    if (ini_parse_double_whole(line.value, whole)) (void)ini_format_double(whole);
    (void)ini_split_list(line.value);
    if (!ini_value_safe(ini_value_cut(line.value))) __builtin_trap();
  }
  return 0;
}
