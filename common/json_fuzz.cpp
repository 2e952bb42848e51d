// libFuzzer target: JSON documents through the strict reader; what it accepts
// is read back through the member helpers and the escapers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace {

void walk(const JsonValue& v) {
  (void)json_write_string(v.string);
  (void)json_escape(v.string);
  for (const JsonValue& item : v.items) walk(item);
  for (const JsonMember& m : v.members) {
    (void)json_get_bool(v, m.name, false);
    (void)json_get_string(v, m.name);
    walk(m.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonValue value;
  if (json_parse(std::string_view(reinterpret_cast<const char*>(data), size), value)) walk(value);
  return 0;
}
