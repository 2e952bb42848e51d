/*
 * Covers the text side of a SOAP call: finding the action name in a header, refusing an oversized
 * body and writing the answer. A refusal is thrown as SoapFault, whose code and what() are the two
 * values soap_fault_envelope takes; a success goes through soap_response_envelope. Each function
 * works on its arguments alone and keeps no state.
 */
#include "common/soap.h"


#include "common/xml_text.h"

namespace {

constexpr const char* kEnvelopeOpen =
    "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n";

// Plain ranges do not depend on the locale, and bytes outside ASCII never match.
bool is_word_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

SoapArgs soap_args(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  SoapArgs args;
  for (const auto& p : pairs) args.emplace(p.first, p.second);  // emplace keeps the first
  return args;
}

void soap_check_body_size(const std::string& body) {
  // A body of exactly kSoapBodyMax bytes still passes.
  if (body.size() > kSoapBodyMax) throw SoapFault(kSoapBodyTooLargeText, kSoapBodyTooLargeCode);
}

std::string soap_action_from_header(const std::string& header_value) {
  // What the pattern #(\w+)"?\s*$ finds, scanned by hand: only the last "#"
  // can be followed by nothing but word bytes, a quote and white space, and
  // the scan needs no backtracking whatever the header holds.
  size_t hash = header_value.rfind('#');
  if (hash == std::string::npos) return {};
  size_t p = hash + 1;
  while (p < header_value.size() && is_word_byte(header_value[p])) ++p;
  if (p == hash + 1) return {};
  // Fixed before the quote and white space are skipped, so they stay out of the name: in
  // urn:x#Play" the hash is at 5 and end is 10, which gives the four characters Play.
  size_t end = p;
  if (p < header_value.size() && header_value[p] == '"') ++p;
  while (p < header_value.size() && is_space_byte(header_value[p])) ++p;
  // Something else follows the name, as in "#Play now", so there is no match.
  if (p != header_value.size()) return {};
  return header_value.substr(hash + 1, end - hash - 1);
}

std::string soap_response_envelope(const std::string& service_type, const std::string& action,
                                   const SoapArgs& out_args) {
  std::string text = kEnvelopeOpen;
  text += "<s:Body>\n<u:";
  text += action;
  text += "Response xmlns:u=\"";
  text += service_type;
  text += "\">";
  for (const auto& [name, value] : out_args) {
    text += '<';
    text += name;
    text += '>';
    // Only values are escaped. Argument names, action and service_type are written as they are and
    // must already be valid in XML.
    text += xml_escape(value);
    text += "</";
    text += name;
    text += '>';
  }
  text += "</u:";
  text += action;
  text += "Response>\n</s:Body>\n</s:Envelope>\n";
  return text;
}

std::string soap_fault_envelope(int code, const std::string& description) {
  std::string text = kEnvelopeOpen;
  text +=
      "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
      "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
  text += std::to_string(code);
  text += "</errorCode><errorDescription>";
  // Escaped because a description may hold "<" or "&", which would break the envelope.
  text += xml_escape(description);
  text += "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\n";
  return text;
}
