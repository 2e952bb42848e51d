/*
 * Builds the XML a UPnP control point reads to discover the server: the device description and the
 * action lists of its two services. The route functions at the end receive a request, have the
 * matching builder assemble the whole document as one string, and hand it to a shared helper that
 * logs and sends it. Both service documents are tables of actions and state variables that pass
 * through one writer. Nothing is cached, so each request builds its document afresh, and the
 * device description reflects the settings and local address passed in with that request.
 */
#include <string>

#include "common/log.h"
#include "common/net.h"
#include "server/foundation/server_main.h"
#include "server/foundation/xml.h"
#include "server/upnp/http_front.h"

namespace {

// Each document starts with this text, since an XML declaration is valid only at the very
// beginning.
const char* const kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
const char* const kXmlContentType = "text/xml; charset=\"utf-8\"";

// Neither argument is escaped here. Callers escape text that comes from settings or an address
// before passing it in; fixed names and nested markup go in as they are.
std::string element(const std::string& name, const std::string& text) {
  return "<" + name + ">" + text + "</" + name + ">";
}

// The level test comes first, so the log text is put together only when info logging is on.
void answer(const httplib::Request& req, httplib::Response& res, const char* what, const std::string& body) {
  if (log_info_on()) log_write(LOG_INFO, "http", std::string(what) + " description requested by " + req.remote_addr);
  res.status = 200;
  res.set_content(body, kXmlContentType);
}

}  // namespace

// local_address is the server's own address as seen by the request. Building the absolute URLs
// from it gives a client on one network an address it has already reached, even if the host has
// several.
std::string device_description_xml(const ServerSettings& settings, const std::string& local_address) {
  using server::xml_escape;
  const std::string port = std::to_string(settings.httpPort);
  const std::string event_port = std::to_string(settings.eventPort);
  std::string x = kXmlDeclaration;
  x += "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">";
  x += "<specVersion><major>1</major><minor>0</minor></specVersion><device>";
  x += element("deviceType", "urn:schemas-upnp-org:device:MediaServer:1");
  x += element("friendlyName", xml_escape(settings.friendlyName));
  x += element("manufacturer", "Orvik Audio");
  x += element("modelName", kServerProduct);
  x += element("modelNumber", kServerVersion);
  x += element("modelDescription", kServerProduct);
  // The UDN comes from the settings file like the name: escaped, so an edited
  // file cannot add elements to the description.
  x += element("UDN", xml_escape(settings.udn));
  x += element("dlna:X_DLNADOC", "DMS-1.50");
  x += "<iconList>";
  // Each size becomes both the stated width and height and part of the file name: 48 gives
  // /images/Orvik-icon-48.png. A size added here needs an image of that name.
  for (int size : {335, 240, 120, 48}) {
    const std::string s = std::to_string(size);
    x += "<icon>" + element("mimetype", "image/png") + element("width", s) + element("height", s) +
         element("depth", "32") + element("url", "/images/Orvik-icon-" + s + ".png") + "</icon>";
  }
  x += "</iconList><serviceList>";
  for (const char* service : {"ContentDirectory", "ConnectionManager"}) {
    const std::string s = service;
    x += "<service>" + element("serviceType", "urn:schemas-upnp-org:service:" + s + ":1") +
         element("serviceId", "urn:upnp-org:serviceId:" + s) + element("SCPDURL", "/" + s + ".xml") +
         element("controlURL", "/ctl/" + s) +
         element("eventSubURL", xml_escape("http://" + local_address + ":" + event_port + "/event/" + s)) +
         "</service>";
  }
  x += "</serviceList>";
  // The setup page is on the HTTP port, not the event port.
  x += element("presentationURL", xml_escape("http://" + link_host_name(local_address) + ":" + port + "/setup"));
  x += "</device></root>";
  return x;
}

// Turns the two tables into a service description, keeping their order. Names, types and allowed
// values are written without escaping, so the tables must hold only text that is valid in XML as
// it stands.
std::string scpd_write(const std::vector<ScpdAction>& actions, const std::vector<ScpdStateVariable>& variables) {
  std::string x = kXmlDeclaration;
  x += "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0</minor></specVersion>";
  x += "<actionList>";
  for (const ScpdAction& a : actions) {
    x += "<action>" + element("name", a.name);
    // An action without arguments gets no argumentList at all, rather than an empty one.
    if (!a.arguments.empty()) {
      x += "<argumentList>";
      for (const ScpdArgument& arg : a.arguments)
        x += "<argument>" + element("name", arg.name) + element("direction", arg.direction) +
             element("relatedStateVariable", arg.related) + "</argument>";
      x += "</argumentList>";
    }
    x += "</action>";
  }
  x += "</actionList><serviceStateTable>";
  for (const ScpdStateVariable& v : variables) {
    // The std::string around the first literal is needed: two plain character pointers cannot be
    // joined with +.
    x += std::string("<stateVariable sendEvents=\"") + (v.send_events ? "yes" : "no") + "\">" +
         element("name", v.name) + element("dataType", v.type);
    // An empty list means the variable takes any value of its type, so no allowedValueList is
    // written for it.
    if (!v.allowed.empty()) {
      x += "<allowedValueList>";
      for (const std::string& value : v.allowed) x += element("allowedValue", value);
      x += "</allowedValueList>";
    }
    x += "</stateVariable>";
  }
  x += "</serviceStateTable></scpd>";
  return x;
}

// Browse and Search differ only in their first two arguments. The eight they share are kept once
// and appended to both, which gives each action ten arguments.
std::string cds_scpd() {
  const std::vector<ScpdArgument> browse_tail = {{"Filter", "in", "A_ARG_TYPE_Filter"},
                                                 {"StartingIndex", "in", "A_ARG_TYPE_Index"},
                                                 {"RequestedCount", "in", "A_ARG_TYPE_Count"},
                                                 {"SortCriteria", "in", "A_ARG_TYPE_SortCriteria"},
                                                 {"Result", "out", "A_ARG_TYPE_Result"},
                                                 {"NumberReturned", "out", "A_ARG_TYPE_Count"},
                                                 {"TotalMatches", "out", "A_ARG_TYPE_Count"},
                                                 {"UpdateID", "out", "A_ARG_TYPE_UpdateID"}};
  ScpdAction browse{"Browse",
                    {{"ObjectID", "in", "A_ARG_TYPE_ObjectID"}, {"BrowseFlag", "in", "A_ARG_TYPE_BrowseFlag"}}};
  // Appending at the end keeps the order of a SOAP call: the two specific inputs, the four shared
  // inputs, then the four outputs.
  browse.arguments.insert(browse.arguments.end(), browse_tail.begin(), browse_tail.end());
  ScpdAction search{"Search",
                    {{"ContainerID", "in", "A_ARG_TYPE_ObjectID"}, {"SearchCriteria", "in", "A_ARG_TYPE_SearchCriteria"}}};
  search.arguments.insert(search.arguments.end(), browse_tail.begin(), browse_tail.end());
  const std::vector<ScpdAction> actions = {
      {"GetSearchCapabilities", {{"SearchCaps", "out", "SearchCapabilities"}}},
      {"GetSortCapabilities", {{"SortCaps", "out", "SortCapabilities"}}},
      {"GetSystemUpdateID", {{"Id", "out", "SystemUpdateID"}}},
      browse,
      search};
  // Every related variable named by an argument above must have a row here, or the description
  // refers to something undefined. The third column marks evented variables; the two set to true
  // are the ones gena_evented_variables reports for this service, and the two lists must stay in
  // step.
  const std::vector<ScpdStateVariable> variables = {
      {"A_ARG_TYPE_SearchCriteria", "string", false, {}},
      {"SearchCapabilities", "string", false, {}},
      {"SortCapabilities", "string", false, {}},
      {"SystemUpdateID", "ui4", true, {}},
      {"ContainerUpdateIDs", "string", true, {}},
      {"A_ARG_TYPE_ObjectID", "string", false, {}},
      {"A_ARG_TYPE_Result", "string", false, {}},
      {"A_ARG_TYPE_BrowseFlag", "string", false, {"BrowseMetadata", "BrowseDirectChildren"}},
      {"A_ARG_TYPE_Filter", "string", false, {}},
      {"A_ARG_TYPE_SortCriteria", "string", false, {}},
      {"A_ARG_TYPE_Index", "ui4", false, {}},
      {"A_ARG_TYPE_Count", "ui4", false, {}},
      {"A_ARG_TYPE_UpdateID", "ui4", false, {}}};
  return scpd_write(actions, variables);
}

// Describes the ConnectionManager the same way. PeerConnectionID reuses the type variable of
// ConnectionID, so both are declared by one row below.
std::string cm_scpd() {
  const std::vector<ScpdAction> actions = {
      {"GetProtocolInfo", {{"Source", "out", "SourceProtocolInfo"}, {"Sink", "out", "SinkProtocolInfo"}}},
      {"GetCurrentConnectionIDs", {{"ConnectionIDs", "out", "CurrentConnectionIDs"}}},
      {"GetCurrentConnectionInfo",
       {{"ConnectionID", "in", "A_ARG_TYPE_ConnectionID"},
        {"RcsID", "out", "A_ARG_TYPE_RcsID"},
        {"AVTransportID", "out", "A_ARG_TYPE_AVTransportID"},
        {"ProtocolInfo", "out", "A_ARG_TYPE_ProtocolInfo"},
        {"PeerConnectionManager", "out", "A_ARG_TYPE_ConnectionManager"},
        {"PeerConnectionID", "out", "A_ARG_TYPE_ConnectionID"},
        {"Direction", "out", "A_ARG_TYPE_Direction"},
        {"Status", "out", "A_ARG_TYPE_ConnectionStatus"}}}};
  // The three evented rows match what gena_evented_variables sends for this service. The
  // A_ARG_TYPE rows exist only to give arguments a type and are not evented.
  const std::vector<ScpdStateVariable> variables = {
      {"SourceProtocolInfo", "string", true, {}},
      {"SinkProtocolInfo", "string", true, {}},
      {"CurrentConnectionIDs", "string", true, {}},
      {"A_ARG_TYPE_ConnectionStatus",
       "string",
       false,
       {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel", "Unknown"}},
      {"A_ARG_TYPE_ConnectionManager", "string", false, {}},
      {"A_ARG_TYPE_Direction", "string", false, {"Input", "Output"}},
      {"A_ARG_TYPE_ProtocolInfo", "string", false, {}},
      {"A_ARG_TYPE_ConnectionID", "i4", false, {}},
      {"A_ARG_TYPE_AVTransportID", "i4", false, {}},
      {"A_ARG_TYPE_RcsID", "i4", false, {}}};
  return scpd_write(actions, variables);
}

// The local address of this very connection is passed on, so the URLs written suit the client that
// asked.
void device_description_route(const httplib::Request& req, httplib::Response& res, const ServerSettings& settings) {
  answer(req, res, "device", device_description_xml(settings, req.local_addr));
}
void cds_scpd_route(const httplib::Request& req, httplib::Response& res) {
  answer(req, res, "ContentDirectory", cds_scpd());
}
void cm_scpd_route(const httplib::Request& req, httplib::Response& res) {
  answer(req, res, "ConnectionManager", cm_scpd());
}
