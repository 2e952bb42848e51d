#pragma once
// The renderer's UPnP device description and the service descriptions (SCPDs)
// of its standard services, written from a small value model. Every document
// is built anew per request from literals and the settings.

#include <cstdint>
#include <string>
#include <vector>

struct Config;

struct ScpdArgument {
  std::string name;
  std::string direction;  // "in" or "out"
  std::string relatedStateVariable;
};

struct ScpdAction {
  std::string name;
  std::vector<ScpdArgument> arguments;  // written in this order
};

struct ScpdStateVariable {
  std::string name;
  std::string dataType;  // "string", "i4", "ui4", "ui2" or "boolean"
  std::vector<std::string> allowedValues;  // empty: no value list
  bool hasRange = false;
  int32_t minimum = 0;
  int32_t maximum = 0;
  bool hasStep = false;  // meaningful only with hasRange
  int32_t step = 0;
  bool sendEvents = false;
};

// One entry of the device's service list. An empty type or id stands for the
// standard UPnP form derived from the name.
struct DescribedService {
  std::string name;         // e.g. "AVTransport"
  std::string path;         // "/renderer/" + name
  std::string serviceType;  // empty: "urn:schemas-upnp-org:service:" + name + ":1"
  std::string serviceId;    // empty: "urn:upnp-org:serviceId:" + name
};

ScpdArgument scpd_in_argument(const std::string& name, const std::string& related);
ScpdArgument scpd_out_argument(const std::string& name, const std::string& related);
// "InstanceID", in, A_ARG_TYPE_InstanceID: first argument of every AVTransport
// and RenderingControl action.
ScpdArgument scpd_instance_id_argument();

// The device description. host is the advertised address (URLBase and the
// event URLs); localAddress, the address the request came in on (may be
// empty), names the host of the presentation URL through link_host_name.
// Only friendlyName, modelName and modelDescription are escaped.
std::string description_xml(const Config& config, const std::string& host, const std::string& udn,
                            const std::string& friendlyName, const std::string& deviceKind,
                            const std::string& modelName, const std::string& modelDescription,
                            const std::vector<DescribedService>& services,
                            const std::string& localAddress);

// One service description; every value is written verbatim.
std::string scpd_xml(const std::vector<ScpdAction>& actions,
                     const std::vector<ScpdStateVariable>& variables);

std::string avt_scpd();
std::string rcs_scpd();
std::string connmgr_scpd();
