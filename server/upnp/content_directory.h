#pragma once
// ContentDirectory:1 and ConnectionManager:1 actions of the media server.
//
// The SOAP front parses a request into an action name and an argument map and
// calls one dispatch function per service with the request's context. An
// action answers with ordered (name, value) pairs of plain UTF-8 text (the
// front escapes them) or throws SoapFault with its UPnP code and text.
// The *_call forms catch the fault and give it back as a value.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/soap.h"
#include "server/library/index.h"
#include "server/upnp/answer_text.h"

namespace server {

// Reply pairs, in the order they are written.
using SoapPairs = std::vector<std::pair<std::string, std::string>>;
// In-arguments: element name -> decoded text.
using SoapArgMap = std::map<std::string, std::string>;

// Given by a caller that writes the answer as XML (the SOAP front): Browse
// and Search may hand their "Result" here already escaped as element text,
// and leave the pair's value empty. One of the two is set, or neither.
struct EscapedResult {
  std::shared_ptr<const std::string> kept;  // a listing Browse keeps
  AnswerText text;                          // or the listing written here as it was made
  bool written = false;                     // text holds the Result
};

struct SoapRequestContext {
  std::string base_url;        // "http://" + local address + ":" + port, no trailing "/"
  std::string client_address;  // remote address of the request
  EscapedResult* escaped_result = nullptr;
  // Where the answer's memory is asked for while it is written (null: no
  // bound); a refusal leaves the action with AnswerRefused.
  AnswerMeter* meter = nullptr;
};

// An action's answer as a value: fault_code 0 means success.
struct ActionOutcome {
  SoapPairs pairs;
  int fault_code = 0;
  std::string fault_text;
  bool ok() const { return fault_code == 0; }
};

// ---- ContentDirectory ----

// "Browse", "Search", "GetSystemUpdateID", "GetSearchCapabilities",
// "GetSortCapabilities"; anything else throws SoapFault 401 "Invalid Action".
// Browse and Search work on library_current() taken at their start.
SoapPairs cds_dispatch_action(const std::string& action, const SoapArgMap& args,
                              const SoapRequestContext& ctx);
// The same on a given snapshot (tests and benchmarks).
SoapPairs cds_dispatch_action(const std::string& action, const SoapArgMap& args,
                              const SoapRequestContext& ctx, const library::IndexPtr& index);
ActionOutcome cds_call(const std::string& action, const SoapArgMap& args,
                       const SoapRequestContext& ctx);
ActionOutcome cds_call(const std::string& action, const SoapArgMap& args,
                       const SoapRequestContext& ctx, const library::IndexPtr& index);

// One function per action. Browse and Search answer "Result", "NumberReturned",
// "TotalMatches", "UpdateID".
SoapPairs cds_browse(const SoapArgMap& args, const SoapRequestContext& ctx,
                     const library::IndexPtr& index);
SoapPairs cds_search(const SoapArgMap& args, const SoapRequestContext& ctx,
                     const library::IndexPtr& index);
SoapPairs cds_get_system_update_id();       // "Id"
SoapPairs cds_get_search_capabilities();    // "SearchCaps"
SoapPairs cds_get_sort_capabilities();      // "SortCaps" (empty)

// Called with the client address and whether it is a Search, once per Browse
// or Search before it is answered (the client statistics register here).
using CdsRequestCounter = std::function<void(const std::string& client_address, bool is_search)>;
void cds_set_request_counter(CdsRequestCounter counter);

// Live settings, read on every request.
void cds_set_local_files(bool on);
bool cds_local_files_enabled();
void cds_set_tag_views(bool on);
bool cds_tag_views_enabled();
void cds_set_enabled_tags(const std::vector<std::string>& keys);
std::vector<std::string> cds_enabled_tags_list();  // ascending byte order

// ---- ConnectionManager ----

// "GetProtocolInfo", "GetCurrentConnectionIDs", "GetCurrentConnectionInfo";
// anything else throws SoapFault 401 "Invalid Action".
SoapPairs connmgr_dispatch_action(const std::string& action, const SoapArgMap& args);
ActionOutcome connmgr_call(const std::string& action, const SoapArgMap& args);

SoapPairs cm_get_protocol_info();             // "Source", "Sink"
SoapPairs cm_get_current_connection_ids();    // "ConnectionIDs" = "0"
// Throws SoapFault 706 "Invalid connection reference" unless ConnectionID is
// absent or exactly "0".
SoapPairs cm_get_current_connection_info(const SoapArgMap& args);

}  // namespace server
