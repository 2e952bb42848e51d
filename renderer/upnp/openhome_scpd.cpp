// The service descriptions of the five OpenHome services. These tables are
// the renderer's vocabulary towards OpenHome control points: the handlers
// accept exactly these actions with these argument names, and the evented
// variables are exactly the names openhome_evented_values returns.

#include <string>
#include <vector>

#include "renderer/upnp/descriptions.h"
#include "renderer/upnp/openhome.h"

namespace {

// Builds the service description of one OpenHome service as XML text. openhome_scpd picks a
// builder by service name; the builder fills a table of actions and a table of state variables and
// hands both to scpd_xml. An argument is tied to its variable only by the variable's name, given
// as text, so a misspelt name compiles and shows up only when the tables are compared, as the
// tests do. No state is kept: each call builds its tables anew, and the calls need no order.
ScpdArgument in(const std::string& name, const std::string& related) { return scpd_in_argument(name, related); }
ScpdArgument out(const std::string& name, const std::string& related) { return scpd_out_argument(name, related); }

// The events flag marks the variable as evented in the description. Such a variable needs a value
// of the same name from openhome_evented_values, and every value sent there needs an evented
// variable here, or the two no longer match. An empty allowed list means that no values are
// listed; TransportState is the one variable that passes a list.
ScpdStateVariable var(const std::string& name, const std::string& type, bool events,
                      std::vector<std::string> allowed = {}) {
  ScpdStateVariable v;
  v.name = name;
  v.dataType = type;
  v.sendEvents = events;
  v.allowedValues = std::move(allowed);
  return v;
}

std::string playlist_scpd() {
  // Argument names are part of the contract and are not uniform: SeekId and DeleteId take the id
  // as Value, while Read takes it as Id. openhome_arg gives an empty string for a name the request
  // did not carry, so a name changed here alone makes the handler work with an empty argument
  // instead of reporting a mismatch.
  std::vector<ScpdAction> actions{
      {"Play", {}},
      {"Pause", {}},
      {"Stop", {}},
      {"Next", {}},
      {"Previous", {}},
      {"SetRepeat", {in("Value", "Repeat")}},
      {"Repeat", {out("Value", "Repeat")}},
      {"SetShuffle", {in("Value", "Shuffle")}},
      {"Shuffle", {out("Value", "Shuffle")}},
      {"SeekSecondAbsolute", {in("Value", "A_ARG_Seconds")}},
      {"SeekSecondRelative", {in("Value", "A_ARG_RelativeSeconds")}},
      {"SeekId", {in("Value", "Id")}},
      {"SeekIndex", {in("Value", "A_ARG_Index")}},
      {"TransportState", {out("Value", "TransportState")}},
      {"Id", {out("Value", "Id")}},
      {"Read", {in("Id", "Id"), out("Uri", "A_ARG_Uri"), out("Metadata", "A_ARG_Metadata")}},
      {"ReadList", {in("IdList", "A_ARG_IdList"), out("TrackList", "A_ARG_TrackList")}},
      {"Insert",
       {in("AfterId", "Id"), in("Uri", "A_ARG_Uri"), in("Metadata", "A_ARG_Metadata"), out("NewId", "Id")}},
      {"DeleteId", {in("Value", "Id")}},
      {"DeleteAll", {}},
      {"TracksMax", {out("Value", "TracksMax")}},
      {"IdArray", {out("Token", "A_ARG_Token"), out("Array", "IdArray")}},
      {"IdArrayChanged", {in("Token", "A_ARG_Token"), out("Value", "A_ARG_Changed")}},
      {"ProtocolInfo", {out("Value", "ProtocolInfo")}},
  };
  // The first seven variables are evented and describe the playlist's state. The nine A_ARG_ ones
  // exist only to give arguments a type, so they are not evented and have no value in an event.
  // A_ARG_RelativeSeconds is the signed one, i4, because a relative seek can go backwards, for
  // example by -10 seconds.
  std::vector<ScpdStateVariable> vars{
      var("TransportState", "string", true, {"Playing", "Paused", "Stopped", "Buffering"}),
      var("Repeat", "boolean", true),
      var("Shuffle", "boolean", true),
      var("Id", "ui4", true),
      var("IdArray", "bin.base64", true),
      var("TracksMax", "ui4", true),
      var("ProtocolInfo", "string", true),
      var("A_ARG_Seconds", "ui4", false),
      var("A_ARG_RelativeSeconds", "i4", false),
      var("A_ARG_Index", "ui4", false),
      var("A_ARG_Uri", "string", false),
      var("A_ARG_Metadata", "string", false),
      var("A_ARG_IdList", "string", false),
      var("A_ARG_TrackList", "string", false),
      var("A_ARG_Token", "ui4", false),
      var("A_ARG_Changed", "boolean", false),
  };
  return scpd_xml(actions, vars);
}

std::string product_scpd() {
  // Source is the one action here with both directions: it takes an Index and answers with four
  // values. Its SystemName and Name share A_ARG_SourceName, which is also the type of the name
  // SetSourceIndexByName takes.
  std::vector<ScpdAction> actions{
      {"Manufacturer",
       {out("Name", "ManufacturerName"), out("Info", "ManufacturerInfo"), out("Url", "ManufacturerUrl"),
        out("ImageUri", "ManufacturerImageUri")}},
      {"Model",
       {out("Name", "ModelName"), out("Info", "ModelInfo"), out("Url", "ModelUrl"),
        out("ImageUri", "ModelImageUri")}},
      {"Product",
       {out("Room", "ProductRoom"), out("Name", "ProductName"), out("Info", "ProductInfo"),
        out("Url", "ProductUrl"), out("ImageUri", "ProductImageUri")}},
      {"Standby", {out("Value", "Standby")}},
      {"SetStandby", {in("Value", "Standby")}},
      {"SourceCount", {out("Value", "SourceCount")}},
      {"SourceXml", {out("Value", "SourceXml")}},
      {"SourceIndex", {out("Value", "SourceIndex")}},
      {"SetSourceIndex", {in("Value", "SourceIndex")}},
      {"SetSourceIndexByName", {in("Value", "A_ARG_SourceName")}},
      {"Source",
       {in("Index", "SourceIndex"), out("SystemName", "A_ARG_SourceName"), out("Type", "A_ARG_SourceType"),
        out("Name", "A_ARG_SourceName"), out("Visible", "A_ARG_SourceVisible")}},
      {"Attributes", {out("Value", "Attributes")}},
      {"SourceXmlChangeCount", {out("Value", "A_ARG_SourceXmlChangeCount")}},
  };
  std::vector<ScpdStateVariable> vars;
  // These thirteen texts are all evented strings. With the five evented variables pushed after the
  // loop they make the 18 names that the evented values of Product must carry.
  for (const char* name : {"ManufacturerName", "ManufacturerInfo", "ManufacturerUrl", "ManufacturerImageUri",
                           "ModelName", "ModelInfo", "ModelUrl", "ModelImageUri", "ProductRoom", "ProductName",
                           "ProductInfo", "ProductUrl", "ProductImageUri"})
    vars.push_back(var(name, "string", true));
  vars.push_back(var("Standby", "boolean", true));
  vars.push_back(var("SourceIndex", "ui4", true));
  vars.push_back(var("SourceCount", "ui4", true));
  vars.push_back(var("SourceXml", "string", true));
  vars.push_back(var("Attributes", "string", true));
  // The last four variables only type arguments and are not evented. Passing true for one of them
  // would announce an event value that openhome_evented_values does not return.
  vars.push_back(var("A_ARG_SourceName", "string", false));
  vars.push_back(var("A_ARG_SourceType", "string", false));
  vars.push_back(var("A_ARG_SourceVisible", "boolean", false));
  vars.push_back(var("A_ARG_SourceXmlChangeCount", "ui4", false));
  return scpd_xml(actions, vars);
}

std::string info_scpd() {
  std::vector<ScpdAction> actions{
      {"Counters",
       {out("TrackCount", "TrackCount"), out("DetailsCount", "DetailsCount"), out("MetatextCount", "MetatextCount")}},
      {"Track", {out("Uri", "Uri"), out("Metadata", "Metadata")}},
      {"Details",
       {out("Duration", "Duration"), out("BitRate", "BitRate"), out("BitDepth", "BitDepth"),
        out("SampleRate", "SampleRate"), out("Lossless", "Lossless"), out("CodecName", "CodecName")}},
      {"Metatext", {out("Value", "Metatext")}},
  };
  // Info needs no A_ARG_ variables: each out-argument has an evented variable of its own, under
  // the same name except for Metatext, whose argument is called Value. All twelve are therefore
  // evented.
  std::vector<ScpdStateVariable> vars{
      var("TrackCount", "ui4", true), var("DetailsCount", "ui4", true), var("MetatextCount", "ui4", true),
      var("Uri", "string", true),     var("Metadata", "string", true),  var("Duration", "ui4", true),
      var("BitRate", "ui4", true),    var("BitDepth", "ui4", true),     var("SampleRate", "ui4", true),
      var("Lossless", "boolean", true), var("CodecName", "string", true), var("Metatext", "string", true),
  };
  return scpd_xml(actions, vars);
}

std::string time_scpd() {
  std::vector<ScpdAction> actions{
      {"Time", {out("TrackCount", "TrackCount"), out("Duration", "Duration"), out("Seconds", "Seconds")}},
  };
  // TrackCount and Duration are declared here as well as in Info, because an argument can refer
  // only to a variable of its own service's description.
  std::vector<ScpdStateVariable> vars{var("TrackCount", "ui4", true), var("Duration", "ui4", true),
                                      var("Seconds", "ui4", true)};
  return scpd_xml(actions, vars);
}

std::string volume_scpd() {
  std::vector<ScpdAction> actions{
      {"Characteristics",
       {out("VolumeMax", "VolumeMax"), out("VolumeUnity", "VolumeUnity"), out("VolumeSteps", "VolumeSteps"),
        out("VolumeMilliDbPerStep", "VolumeMilliDbPerStep"), out("BalanceMax", "BalanceMax"),
        out("FadeMax", "FadeMax")}},
      {"SetVolume", {in("Value", "Volume")}},
      {"VolumeInc", {}},
      {"VolumeDec", {}},
      {"Volume", {out("Value", "Volume")}},
      {"SetBalance", {in("Value", "Balance")}},
      {"BalanceInc", {}},
      {"BalanceDec", {}},
      {"Balance", {out("Value", "Balance")}},
      {"SetFade", {in("Value", "Fade")}},
      {"FadeInc", {}},
      {"FadeDec", {}},
      {"Fade", {out("Value", "Fade")}},
      {"SetMute", {in("Value", "Mute")}},
      {"Mute", {out("Value", "Mute")}},
      {"VolumeLimit", {out("Value", "VolumeLimit")}},
  };
  // Balance and Fade are signed, i4, since both have two directions around 0; their maxima and the
  // volume values are unsigned. All eleven are evented, the fixed characteristics included.
  std::vector<ScpdStateVariable> vars{
      var("Volume", "ui4", true),      var("Mute", "boolean", true),    var("Balance", "i4", true),
      var("Fade", "i4", true),         var("VolumeLimit", "ui4", true), var("VolumeMax", "ui4", true),
      var("VolumeUnity", "ui4", true), var("VolumeSteps", "ui4", true), var("VolumeMilliDbPerStep", "ui4", true),
      var("BalanceMax", "ui4", true),  var("FadeMax", "ui4", true),
  };
  return scpd_xml(actions, vars);
}

}  // namespace

// The comparison is exact and case-sensitive, so "playlist" gets the empty text that an unknown
// name gets. The names must stay equal to those of openhome_service_names: a service added there
// without a branch here would be offered with an empty description.
std::string openhome_scpd(const std::string& name) {
  if (name == "Playlist") return playlist_scpd();
  if (name == "Product") return product_scpd();
  if (name == "Info") return info_scpd();
  if (name == "Time") return time_scpd();
  if (name == "Volume") return volume_scpd();
  return {};
}
