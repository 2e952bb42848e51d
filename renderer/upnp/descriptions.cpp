/*
 * Builds the XML that tells control points what the renderer offers: the device description with
 * its service list, and one service description (SCPD) each for AVTransport, RenderingControl and
 * ConnectionManager. The three SCPD functions fill plain lists of actions and state variables with
 * small helpers and hand them to one shared writer, which turns them into text in the given order.
 * The device description is written separately, from the configuration, the caller's names and the
 * described services. Nothing is cached, so each call builds its string anew from its arguments
 * and the fixed tables.
 */
#include "renderer/upnp/descriptions.h"

#include "common/net.h"
#include "common/xml_text.h"
#include "renderer/foundation/config.h"

namespace {

// An empty allowed list means that the variable takes any value of its type, and the writer then
// leaves out allowedValueList. Eventing is off unless the caller asks for it, which takes an
// explicit {} for the list first, as LastChange does.
ScpdStateVariable variable(const std::string& name, const std::string& type,
                           std::vector<std::string> allowed = {}, bool send_events = false) {
  ScpdStateVariable v;
  v.name = name;
  v.dataType = type;
  v.allowedValues = std::move(allowed);
  v.sendEvents = send_events;
  return v;
}

// A variable with numeric limits, never evented and without a value list. The bounds are signed
// 32-bit even for a ui4 variable, so a maximum above 2147483647 cannot be given. The step is
// written only when has_step is true; otherwise its value is ignored.
ScpdStateVariable ranged(const std::string& name, const std::string& type, int32_t minimum, int32_t maximum,
                         bool has_step, int32_t step = 0) {
  ScpdStateVariable v = variable(name, type);
  v.hasRange = true;
  v.minimum = minimum;
  v.maximum = maximum;
  v.hasStep = has_step;
  v.step = step;
  return v;
}

// Puts InstanceID before the action's own arguments, so tables must not list it themselves.
// "Pause" with no further arguments still gets this one, and a table that uses this helper must
// also declare A_ARG_TYPE_InstanceID.
ScpdAction instance_action(const std::string& name, std::vector<ScpdArgument> more = {}) {
  ScpdAction a{name, {scpd_instance_id_argument()}};
  a.arguments.insert(a.arguments.end(), more.begin(), more.end());
  return a;
}

// A service may give a full URN, a short type or nothing. An empty type falls back to the name, so
// the name "AVTransport" alone becomes "urn:schemas-upnp-org:service:AVTransport:1". Text that
// starts with "urn:" passes unchanged, which lets services of other domains or versions keep their
// own type.
std::string service_type_of(const DescribedService& s) {
  std::string t = s.serviceType.empty() ? s.name : s.serviceType;
  if (t.rfind("urn:", 0) != 0) t = "urn:schemas-upnp-org:service:" + t + ":1";
  return t;
}

// Same fallback as for the type, but the id carries no version: "AVTransport" becomes
// "urn:upnp-org:serviceId:AVTransport".
std::string service_id_of(const DescribedService& s) {
  std::string i = s.serviceId.empty() ? s.name : s.serviceId;
  if (i.rfind("urn:", 0) != 0) i = "urn:upnp-org:serviceId:" + i;
  return i;
}

// The size goes into the width, the height and the file name, so a new size also needs a PNG of
// that name under the images path. Icons are declared as square.
std::string icon(int size) {
  std::string n = std::to_string(size);
  return "<icon><mimetype>image/png</mimetype><width>" + n + "</width><height>" + n +
         "</height><depth>32</depth><url>/renderer/images/Orvik-icon-" + n + ".png</url></icon>";
}

}  // namespace

// The initialiser is positional: name, direction, related state variable. The direction text goes
// into the XML as it stands.
ScpdArgument scpd_in_argument(const std::string& name, const std::string& related) {
  return {name, "in", related};
}

ScpdArgument scpd_out_argument(const std::string& name, const std::string& related) {
  return {name, "out", related};
}

ScpdArgument scpd_instance_id_argument() { return scpd_in_argument("InstanceID", "A_ARG_TYPE_InstanceID"); }

// The friendly name, model name and model description are escaped here. The other strings, such as
// host, udn, deviceKind and the service fields, are inserted unchanged and must already be valid
// in XML. An empty localAddress makes the presentation link use host instead.
std::string description_xml(const Config& config, const std::string& host, const std::string& udn,
                            const std::string& friendlyName, const std::string& deviceKind,
                            const std::string& modelName, const std::string& modelDescription,
                            const std::vector<DescribedService>& services,
                            const std::string& localAddress) {
  const std::string http_port = std::to_string(config.httpPort);
  // Absolute, because URLBase carries the HTTP port and a relative event URL would resolve to that
  // one. The service name is appended directly, so the closing slash is needed.
  const std::string event_base = "http://" + host + ":" + std::to_string(config.eventPort) + "/renderer/";
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">";
  x += "<specVersion><major>1</major><minor>0</minor></specVersion>";
  x += "<URLBase>http://" + host + ":" + http_port + "/</URLBase>";
  x += "<device>";
  x += "<deviceType>urn:schemas-upnp-org:device:" + deviceKind + ":1</deviceType>";
  x += "<friendlyName>" + xml_escape(friendlyName) + "</friendlyName>";
  x += "<manufacturer>Orvik Audio</manufacturer>";
  x += "<modelName>" + xml_escape(modelName) + "</modelName>";
  x += "<modelDescription>" + xml_escape(modelDescription) + "</modelDescription>";
  x += "<UDN>" + udn + "</UDN>";
  x += "<iconList>" + icon(335) + icon(240) + icon(120) + icon(48) + "</iconList>";
  x += "<serviceList>";
  for (const DescribedService& s : services) {
    x += "<service>";
    x += "<serviceType>" + service_type_of(s) + "</serviceType>";
    x += "<serviceId>" + service_id_of(s) + "</serviceId>";
    // Both URLs derive from the path: "/renderer/ConnectionManager" takes control requests, and
    // the same path with ".xml" is where the SCPD is expected. They are relative and resolve
    // against URLBase.
    x += "<SCPDURL>" + s.path + ".xml</SCPDURL>";
    x += "<controlURL>" + s.path + "</controlURL>";
    // Events are subscribed on the event port, not on the HTTP port.
    x += "<eventSubURL>" + event_base + s.name + "</eventSubURL>";
    x += "</service>";
  }
  x += "</serviceList>";
  // Only the link meant for people may carry a host name; control points get the address.
  x += "<presentationURL>http://" + link_host_name(localAddress.empty() ? host : localAddress) + ":" + http_port +
       "/renderer/setup</presentationURL>";
  x += "</device></root>";
  return x;
}

// Writes actions and variables in list order. Names, types and allowed values are not escaped, so
// the tables must hold plain text without markup characters. It does not check that each
// relatedStateVariable has an entry among the variables; whoever edits a table has to keep the two
// in step.
std::string scpd_xml(const std::vector<ScpdAction>& actions, const std::vector<ScpdStateVariable>& variables) {
  std::string x = "<?xml version=\"1.0\"?>\n";
  x += "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major><minor>0</minor>"
       "</specVersion><actionList>";
  for (const ScpdAction& a : actions) {
    // An action without arguments still gets an empty argumentList element.
    x += "<action><name>" + a.name + "</name><argumentList>";
    for (const ScpdArgument& g : a.arguments) {
      x += "<argument><name>" + g.name + "</name><direction>" + g.direction + "</direction><relatedStateVariable>" +
           g.relatedStateVariable + "</relatedStateVariable></argument>";
    }
    x += "</argumentList></action>";
  }
  x += "</actionList>";
  // With no variables the whole serviceStateTable is left out, not written empty.
  if (!variables.empty()) {
    x += "<serviceStateTable>";
    for (const ScpdStateVariable& v : variables) {
      x += "<stateVariable sendEvents=\"";
      x += v.sendEvents ? "yes" : "no";
      x += "\"><name>" + v.name + "</name><dataType>" + v.dataType + "</dataType>";
      if (!v.allowedValues.empty()) {
        x += "<allowedValueList>";
        for (const std::string& value : v.allowedValues) x += "<allowedValue>" + value + "</allowedValue>";
        x += "</allowedValueList>";
      }
      // CurrentTrack, for example, gives minimum 0, maximum 65535 and step 1, while NumberOfTracks
      // has the same limits and no step element.
      if (v.hasRange) {
        x += "<allowedValueRange><minimum>" + std::to_string(v.minimum) + "</minimum><maximum>" +
             std::to_string(v.maximum) + "</maximum>";
        if (v.hasStep) x += "<step>" + std::to_string(v.step) + "</step>";
        x += "</allowedValueRange>";
      }
      x += "</stateVariable>";
    }
    x += "</serviceStateTable>";
  }
  x += "</scpd>";
  return x;
}

// The AVTransport description. Argument names and state variable names differ on purpose:
// CurrentURI is an input of SetAVTransportURI and an output of GetMediaInfo, and both refer to the
// one variable AVTransportURI. A new argument therefore needs a related variable in the second
// list, but not always a new one.
std::string avt_scpd() {
  // Short local names for the two helpers, held as function pointers, to keep the tables readable.
  auto in = scpd_in_argument;
  auto out = scpd_out_argument;
  const std::vector<ScpdAction> actions = {
      instance_action("SetAVTransportURI", {in("CurrentURI", "AVTransportURI"),
                                            in("CurrentURIMetaData", "AVTransportURIMetaData")}),
      instance_action("SetNextAVTransportURI", {in("NextURI", "NextAVTransportURI"),
                                                in("NextURIMetaData", "NextAVTransportURIMetaData")}),
      instance_action("Play", {in("Speed", "TransportPlaySpeed")}),
      instance_action("Pause"),
      instance_action("Stop"),
      instance_action("Seek", {in("Unit", "A_ARG_TYPE_SeekMode"), in("Target", "A_ARG_TYPE_SeekTarget")}),
      instance_action("Next"),
      instance_action("Previous"),
      instance_action("SetPlayMode", {in("NewPlayMode", "CurrentPlayMode")}),
      instance_action("GetTransportInfo", {out("CurrentTransportState", "TransportState"),
                                           out("CurrentTransportStatus", "TransportStatus"),
                                           out("CurrentSpeed", "TransportPlaySpeed")}),
      instance_action("GetPositionInfo",
                      {out("Track", "CurrentTrack"), out("TrackDuration", "CurrentTrackDuration"),
                       out("TrackMetaData", "CurrentTrackMetaData"), out("TrackURI", "CurrentTrackURI"),
                       out("RelTime", "RelativeTimePosition"), out("AbsTime", "AbsoluteTimePosition"),
                       out("RelCount", "RelativeCounterPosition"), out("AbsCount", "AbsoluteCounterPosition")}),
      instance_action("GetMediaInfo",
                      {out("NrTracks", "NumberOfTracks"), out("MediaDuration", "CurrentMediaDuration"),
                       out("CurrentURI", "AVTransportURI"), out("CurrentURIMetaData", "AVTransportURIMetaData"),
                       out("NextURI", "NextAVTransportURI"), out("NextURIMetaData", "NextAVTransportURIMetaData"),
                       out("PlayMedium", "PlaybackStorageMedium"), out("RecordMedium", "RecordStorageMedium"),
                       out("WriteStatus", "RecordMediumWriteStatus")}),
      instance_action("GetDeviceCapabilities", {out("PlayMedia", "PossiblePlaybackStorageMedia"),
                                                out("RecMedia", "PossibleRecordStorageMedia"),
                                                out("RecQualityModes", "PossibleRecordQualityModes")}),
      instance_action("GetTransportSettings", {out("PlayMode", "CurrentPlayMode"),
                                               out("RecQualityMode", "CurrentRecordQualityMode")}),
      instance_action("GetCurrentTransportActions", {out("Actions", "CurrentTransportActions")}),
  };
  // Shared by PlaybackStorageMedium and PossiblePlaybackStorageMedia, so the current medium and
  // the possible media cannot drift apart.
  const std::vector<std::string> media = {"NONE", "UNKNOWN", "CD-DA", "HDD", "NETWORK"};
  // LastChange is the only evented variable and no action refers to it; it exists for subscribers.
  // The value lists tell control points what to send: Seek takes REL_TIME, ABS_TIME or TRACK_NR,
  // and Play takes only speed "1".
  const std::vector<ScpdStateVariable> variables = {
      variable("CurrentPlayMode", "string", {"NORMAL", "REPEAT_ONE", "REPEAT_ALL", "SHUFFLE", "SHUFFLE_NOREPEAT"}),
      variable("RecordStorageMedium", "string", {"NOT_IMPLEMENTED"}),
      variable("LastChange", "string", {}, true),
      variable("RelativeTimePosition", "string"),
      variable("CurrentTrackURI", "string"),
      variable("CurrentTrackDuration", "string"),
      variable("CurrentRecordQualityMode", "string", {"NOT_IMPLEMENTED"}),
      variable("CurrentMediaDuration", "string"),
      variable("AbsoluteCounterPosition", "i4"),
      variable("RelativeCounterPosition", "i4"),
      variable("A_ARG_TYPE_InstanceID", "ui4"),
      variable("AVTransportURI", "string"),
      variable("TransportState", "string",
               {"STOPPED", "PAUSED_PLAYBACK", "PLAYING", "TRANSITIONING", "NO_MEDIA_PRESENT"}),
      variable("CurrentTrackMetaData", "string"),
      variable("NextAVTransportURI", "string"),
      variable("PossibleRecordQualityModes", "string", {"NOT_IMPLEMENTED"}),
      ranged("CurrentTrack", "ui4", 0, 65535, true, 1),
      variable("AbsoluteTimePosition", "string"),
      variable("NextAVTransportURIMetaData", "string"),
      variable("PlaybackStorageMedium", "string", media),
      variable("CurrentTransportActions", "string"),
      variable("RecordMediumWriteStatus", "string", {"NOT_IMPLEMENTED"}),
      variable("PossiblePlaybackStorageMedia", "string", media),
      variable("AVTransportURIMetaData", "string"),
      ranged("NumberOfTracks", "ui4", 0, 65535, false),
      variable("A_ARG_TYPE_SeekMode", "string", {"REL_TIME", "ABS_TIME", "TRACK_NR"}),
      variable("A_ARG_TYPE_SeekTarget", "string"),
      variable("PossibleRecordStorageMedia", "string", {"NOT_IMPLEMENTED"}),
      variable("TransportStatus", "string", {"OK", "ERROR_OCCURRED"}),
      variable("TransportPlaySpeed", "string", {"1"}),
  };
  return scpd_xml(actions, variables);
}

// The RenderingControl description, built the same way, with InstanceID first in each action.
std::string rcs_scpd() {
  auto in = scpd_in_argument;
  auto out = scpd_out_argument;
  // One argument reused by the four volume and mute actions, where it comes second, right after
  // InstanceID.
  const ScpdArgument channel = in("Channel", "A_ARG_TYPE_Channel");
  const std::vector<ScpdAction> actions = {
      instance_action("SetVolume", {channel, in("DesiredVolume", "Volume")}),
      instance_action("GetVolume", {channel, out("CurrentVolume", "Volume")}),
      instance_action("SetMute", {channel, in("DesiredMute", "Mute")}),
      instance_action("GetMute", {channel, out("CurrentMute", "Mute")}),
      instance_action("ListPresets", {out("CurrentPresetNameList", "PresetNameList")}),
      instance_action("SelectPreset", {in("PresetName", "A_ARG_TYPE_PresetName")}),
  };
  // Volume is announced as 0 to 100 in steps of 1, and Master is the only channel, so no
  // per-channel volume is offered. As in AVTransport, only LastChange is evented.
  const std::vector<ScpdStateVariable> variables = {
      variable("LastChange", "string", {}, true),
      variable("A_ARG_TYPE_Channel", "string", {"Master"}),
      variable("A_ARG_TYPE_InstanceID", "ui4"),
      ranged("Volume", "ui2", 0, 100, true, 1),
      variable("Mute", "boolean"),
      variable("PresetNameList", "string", {"FactoryDefaults"}),
      variable("A_ARG_TYPE_PresetName", "string", {"FactoryDefaults"}),
  };
  return scpd_xml(actions, variables);
}

// The ConnectionManager description. Its actions have no InstanceID, so they are built directly
// and not through instance_action. Action and argument names must match those in the dispatcher's
// table, which is kept separately.
std::string connmgr_scpd() {
  auto in = scpd_in_argument;
  auto out = scpd_out_argument;
  const std::vector<ScpdAction> actions = {
      {"GetProtocolInfo", {out("Source", "SourceProtocolInfo"), out("Sink", "SinkProtocolInfo")}},
      {"GetCurrentConnectionIDs", {out("ConnectionIDs", "CurrentConnectionIDs")}},
      {"GetCurrentConnectionInfo",
       {in("ConnectionID", "A_ARG_TYPE_ConnectionID"), out("RcsID", "A_ARG_TYPE_RcsID"),
        out("AVTransportID", "A_ARG_TYPE_AVTransportID"), out("ProtocolInfo", "A_ARG_TYPE_ProtocolInfo"),
        out("PeerConnectionManager", "A_ARG_TYPE_ConnectionManager"),
        out("PeerConnectionID", "A_ARG_TYPE_ConnectionID"), out("Direction", "A_ARG_TYPE_Direction"),
        out("Status", "A_ARG_TYPE_ConnectionStatus")}},
  };
  // ConnectionID and PeerConnectionID share one variable. The id types are signed i4 because the
  // answers use -1, for RcsID and PeerConnectionID.
  const std::vector<ScpdStateVariable> variables = {
      variable("SourceProtocolInfo", "string"),
      variable("SinkProtocolInfo", "string"),
      variable("CurrentConnectionIDs", "string"),
      variable("A_ARG_TYPE_ConnectionStatus", "string",
               {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel", "Unknown"}),
      variable("A_ARG_TYPE_ConnectionManager", "string"),
      variable("A_ARG_TYPE_Direction", "string", {"Input", "Output"}),
      variable("A_ARG_TYPE_ProtocolInfo", "string"),
      variable("A_ARG_TYPE_ConnectionID", "i4"),
      variable("A_ARG_TYPE_AVTransportID", "i4"),
      variable("A_ARG_TYPE_RcsID", "i4"),
  };
  return scpd_xml(actions, variables);
}
