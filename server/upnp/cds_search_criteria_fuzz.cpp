// Fuzz target: SearchCriteria reading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/soap.h"
#include "server/upnp/search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    server::cds_parse_search_criteria(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const SoapFault&) {
  }
  return 0;
}
