// libFuzzer target: XML text through the string helpers (unescaping, the first
// attribute and element of a name) and the escape/unescape round trip.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const std::string plain = xml_unescape(xml);
  if (xml_unescape(xml_escape(plain)) != plain) __builtin_trap();
  for (const char* name : {"res", "item", "dc:title", "CurrentURI", "protocolInfo", "duration", "a"}) {
    std::string attributes;
    (void)xml_element_text(xml, name, &attributes);
    (void)xml_attribute_text(xml, name);
    (void)xml_attribute_text(attributes, name);
  }
  return 0;
}
