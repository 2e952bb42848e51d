#pragma once
// SOAP control requests of the renderer's HTTP front: the action name, the
// answer envelopes, the memo for polled actions, faults, and the handler that
// keeps the transport thread's events behind the answer.

#include <functional>
#include <string>

#include <httplib.h>

#include "common/soap.h"

struct Config;

// One service's action table: (settings, action name, request body) -> the
// out-arguments, or SoapFault to refuse.
using SoapActionTable =
    std::function<SoapArgs(const Config& config, const std::string& action, const std::string& body)>;

// The action named by the SOAPACTION header (any case of the header name),
// empty when the header is missing or names none.
std::string soap_action_name(const httplib::Request& req);

// True for the actions control points poll (GetPositionInfo, GetTransportInfo,
// GetProtocolInfo): not logged, answered from the memo.
bool soap_is_polled(const std::string& action);

// The response envelope; the service type is the OpenHome URN for an OpenHome
// service name, else "urn:schemas-upnp-org:service:" + service + ":1".
std::string soap_response_body(const std::string& service, const std::string& action, const SoapArgs& out_args);

// The same text, reused from the last answer of service#action while the
// out-arguments are unchanged.
std::string soap_response_memo(const std::string& service, const std::string& action, const SoapArgs& out_args);

// Fills the response with the fault envelope and status 500 (no EXT header).
void soap_fault_response(httplib::Response& res, int code, const std::string& description);

// The route body of a control URL: holds a playerevents::Hold from before the
// action until the answer has been written, so events the action causes go
// out after its answer; a SoapFault or any other exception becomes a fault.
void soap_handle_action(const httplib::Request& req, httplib::Response& res, const Config& config,
                        const std::string& service, const SoapActionTable& table);
