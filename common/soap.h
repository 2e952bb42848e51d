#pragma once
// SOAP control pieces shared by the renderer and the media server: the fault
// an action throws to refuse, the action name from the SOAPACTION header, the
// body size check and the two envelope formats.

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

// An action's refusal: answered with HTTP 500 and a UPnP fault envelope
// carrying the code and the description (what()).
struct SoapFault : std::runtime_error {
  SoapFault(const std::string& description, int error_code)
      : std::runtime_error(description), code(error_code) {}
  int code;
};

// Out-arguments of an action, and the in-argument map of a request: ordered
// by byte-wise name comparison, which is the order an answer lists them in.
using SoapArgs = std::map<std::string, std::string>;

// Builds SoapArgs from (name, value) pairs; when a name repeats the first
// value stays.
SoapArgs soap_args(std::initializer_list<std::pair<std::string, std::string>> pairs);

// Largest request body a SOAP action reads. Real requests (DIDL-Lite metadata
// included) stay far below it; a larger body is refused with a fault instead
// of being scanned.
constexpr size_t kSoapBodyMax = 256 * 1024;
constexpr int kSoapBodyTooLargeCode = 501;
inline constexpr const char* kSoapBodyTooLargeText = "request body too large";

// Throws SoapFault (kSoapBodyTooLargeCode) when the body is above kSoapBodyMax.
void soap_check_body_size(const std::string& body);

// The action name in a SOAPACTION header value: the word characters after the
// last "#" that only an optional double quote and white space follow. Empty
// when the header has no such part.
std::string soap_action_from_header(const std::string& header_value);

// <u:ActionResponse xmlns:u="service type"> with each argument as
// <Name>escaped value</Name> in the map's order.
std::string soap_response_envelope(const std::string& service_type, const std::string& action,
                                   const SoapArgs& out_args);

// The UPnP fault envelope (s:Client / UPnPError) with the code and the
// escaped description.
std::string soap_fault_envelope(int code, const std::string& description);
