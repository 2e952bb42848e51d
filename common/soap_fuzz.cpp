// libFuzzer target: a SOAP request as the front reads it. The first line is
// the SOAPACTION header value, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/soap.h"
#include "common/xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string header = input.substr(0, eol);
  const std::string body = eol == std::string::npos ? std::string() : input.substr(eol + 1);
  (void)soap_action_from_header(header);
  try {
    soap_check_body_size(body);
  } catch (const SoapFault&) {
    return 0;
  }
  const SoapArgs args = soap_argument(body);
  (void)soap_response_envelope("urn:schemas-upnp-org:service:AVTransport:1", "Fuzz", args);
  return 0;
}
