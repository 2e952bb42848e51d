/*
 * Answers the OpenHome control actions for Product, Playlist, Info, Time and Volume and builds the
 * values that are evented for them. openhome_evented_values gathers a service's values from the
 * engine status, the playlist record and the names set at start; the Product, Info and Time
 * actions take their answers from the same map, so control and events agree. Commands leave
 * through OpenHomePorts, which can be swapped, and a volume or mute change is followed by a post
 * of kPostOpenHome. openhome_start has to run first, since it sets the names, loads the playlist
 * and starts the saver thread; openhome_init also starts the clock thread that posts as playing
 * time advances.
 */
#include "renderer/upnp/openhome.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/xml_text.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/paths.h"
#include "renderer/engine/engine_host.h"
#include "renderer/foundation/config.h"
#include "renderer/foundation/settings_file.h"
#include "renderer/output/dac_watch.h"
#include "renderer/upnp/connection_manager.h"
#include "renderer/upnp/didl.h"
#include "renderer/upnp/engine_ports.h"
#include "renderer/upnp/player_state.h"
#include "renderer/upnp/playlist.h"
#include "renderer/upnp/playlist_file.h"
#include "renderer/upnp/upnp_device.h"

namespace {

// Posted after a volume or mute command and by the clock thread when the playing second changes.
constexpr uint32_t kPostOpenHome = 1024;

const char* const kManufacturerName = "Orvik Audio";
const char* const kModelName = "Orvik Sorvane Network Renderer";
// The only source. The Product code repeats its facts as literals (index 0, count 1, the name and
// type "Playlist"), so a second source would mean changing those as well.
const char* const kSourceXml =
    "<SourceList><Source><Name>Playlist</Name><Type>Playlist</Type><Visible>true</Visible></Source></SourceList>";
const char* const kAttributes = "Info Time Volume";

// Set at start; a mutex rather than write-once so that a test may start the
// side again while other threads read.
struct ModuleState {
  std::mutex mutex;  // guards roomName and imageUri
  std::string roomName;
  std::string imageUri;
};
ModuleState& module_state() {
  // Never destroyed: GENA threads may still build bodies while the process ends.
  static ModuleState& m = *new ModuleState;
  return m;
}

// Null stands for the real ports. The object is not owned and must live for as long as it is set.
std::atomic<const OpenHomePorts*> g_ports{nullptr};
// Two flags because openhome_start alone starts just the saver. Each thread is started once in the
// process, however often the side is started again.
std::once_flag g_saver_started;
std::once_flag g_clock_started;

// Four looks a second, so a new playing second is noticed about a quarter of a second late at
// worst, apart from scheduling delays.
constexpr uint64_t kTimeLookMs = 250;

const char* bool_text(bool on) { return on ? "true" : "false"; }

EngineStatus read_status() {
  EngineStatus s{};
  engine_ports().status(&s);
  return s;
}

// Takes 64 bits so that a volume plus or minus 1, or any 32-bit argument, arrives without
// overflow: 250 becomes 100 and -5 becomes 0.
int clamp_volume(int64_t v) { return v < 0 ? 0 : v > 100 ? 100 : static_cast<int>(v); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Sign and magnitude of a leading decimal number; false without digits.
bool read_decimal(const std::string& text, bool& negative, uint64_t& magnitude, bool& overflow) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  negative = false;
  // One sign at most is consumed. "+-5" therefore has no digit where one is expected and counts as
  // no number.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  magnitude = 0;
  overflow = false;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    any = true;
    // Once above 32 bits the remaining digits are skipped, so the 64-bit magnitude cannot wrap
    // back to a small value. Reading stops at the first non-digit: "12abc" is 12.
    if (overflow) continue;
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    if (magnitude > 0xFFFFFFFFull) overflow = true;
  }
  return any;
}

// Runs until the process ends. A failure to lower the priority is ignored, since the thread works
// at any priority.
void time_clock_thread() {
  std::string error;
  platform::thread_priority_set(platform::ThreadPriority::below_normal, &error);
  uint32_t last_seconds = 0;
  for (;;) {
    platform::sleep_ms(kTimeLookMs);
    EngineStatus st{};
    engine_ports().status(&st);
    // The tick comes first in the condition so that last_seconds moves on even with nobody
    // subscribed. With the operands swapped, a new subscriber would be met by a comparison with a
    // long outdated second.
    if (openhome_time_tick(st, last_seconds) && gena_has_openhome_subscriber())
      openhome_ports().post(kPostOpenHome);
  }
}

}  // namespace

// Tells whether a new second has begun while playing. With last_seconds at 12, a position of 12900
// ms gives false and 13010 ms gives true; a jump backwards counts as well. The second is also
// stored when not playing, so a seek during a pause is not reported on resuming, only the next
// change after it.
bool openhome_time_tick(const EngineStatus& status, uint32_t& last_seconds) {
  const uint32_t seconds = status.positionMs / 1000;
  const bool due = status.state == ENGINE_STATE_PLAYING && seconds != last_seconds;
  last_seconds = seconds;
  return due;
}

// ---------------------------------------------------------------------------
// Ports

OpenHomePorts openhome_ports_real() {
  OpenHomePorts p{};
  p.set_volume = output_set_volume;
  p.set_mute = output_set_mute;
  p.name_with_state = dac_name_with_state;
  p.blocks_playback = dac_blocks_playback;
  p.post = transport_post;
  return p;
}

// The acquire load pairs with the release store in openhome_ports_set: a thread that sees the new
// pointer also sees the filled structure behind it.
const OpenHomePorts& openhome_ports() {
  const OpenHomePorts* p = g_ports.load(std::memory_order_acquire);
  if (p) return *p;
  static const OpenHomePorts real = openhome_ports_real();
  return real;
}

// Keeps the pointer only; null goes back to the real ports.
void openhome_ports_set(const OpenHomePorts* ports) { g_ports.store(ports, std::memory_order_release); }

// ---------------------------------------------------------------------------
// Names and start

const std::vector<std::string>& openhome_service_names() {
  // The order counts, as the device description lists the services in it. The vector is never
  // destroyed, so detached threads can still read it while the process exits.
  static const std::vector<std::string>& names =
      *new std::vector<std::string>{"Product", "Playlist", "Info", "Time", "Volume"};
  return names;
}

std::string openhome_service_type(const std::string& name) { return "urn:av-openhome-org:service:" + name + ":1"; }

bool openhome_is_service(const std::string& name) {
  for (const std::string& n : openhome_service_names())
    if (n == name) return true;
  return false;
}

// The clock thread starts after openhome_start, so the names and the playlist are in place before
// its first post.
void openhome_init(const Config& settings, const std::string& lan_address) {
  openhome_start(settings, lan_address, platform::path_join(config_dir(), "Playlist.xml"));
  std::call_once(g_clock_started, [] { std::thread(time_clock_thread).detach(); });
}

// May be called again: names, path and playlist are then set anew, while the saver thread is not
// started twice. The path must be set before playlist_load, which takes no path of its own, and
// the saver starts only after the load. The module mutex is released before the playlist mutex is
// taken, so the two are never nested here.
void openhome_start(const Config& settings, const std::string& lan_address, const std::string& playlist_path) {
  {
    ModuleState& m = module_state();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.roomName = settings.friendlyName;
    m.imageUri = "http://" + lan_address + ":" + std::to_string(settings.httpPort) +
                 "/renderer/images/Orvik-icon-335.png";
  }
  playlist_file_set_path(playlist_path);
  {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    playlist_load();
  }
  // A thread that cannot be created raises std::system_error to the caller.
  std::call_once(g_saver_started, [] { std::thread(playlist_saver_thread).detach(); });
  if (log_enabled()) log_write(LOG_INFO, "openhome", "OpenHome on: Product, Playlist, Info, Time, Volume");
}

std::string openhome_room_name() {
  ModuleState& m = module_state();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.roomName;
}

std::string openhome_image_uri() {
  ModuleState& m = module_state();
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.imageUri;
}

// ---------------------------------------------------------------------------
// Helpers

std::string openhome_arg(const SoapArgs& in, const std::string& name) {
  // An absent argument reads as empty text, which the parsers below turn into 0 or false; callers
  // cannot tell it from an empty one.
  auto it = in.find(name);
  return it == in.end() ? std::string() : it->second;
}

SoapArgs openhome_out_args(const SoapArgs& values,
                           std::initializer_list<std::pair<const char*, const char*>> pairs) {
  // Each pair is the output argument's name, then the key in values. A misspelt key raises no
  // error but answers with empty text.
  SoapArgs out;
  for (const auto& [arg, value] : pairs) out.emplace(arg, openhome_arg(values, value));
  return out;
}

// Accepts 1, true and yes in any ASCII case. Anything else is false, including empty text and "
// true", as spaces are not trimmed.
bool openhome_bool_arg(const std::string& text) {
  std::string lower;
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "1" || lower == "true" || lower == "yes";
}

std::string openhome_transport_state_text(uint32_t engine_state) {
  switch (engine_state) {
    case ENGINE_STATE_STARTING: return "Buffering";
    case ENGINE_STATE_PLAYING: return "Playing";
    case ENGINE_STATE_PAUSED: return "Paused";
    default: return "Stopped";
  }
}

// A negative number wraps as in strtoul: "-1" gives 4294967295. A magnitude above 32 bits gives
// the maximum whatever its sign, and text without digits gives 0.
uint32_t openhome_unsigned_arg(const std::string& text) {
  bool negative = false, overflow = false;
  uint64_t magnitude = 0;
  if (!read_decimal(text, negative, magnitude, overflow)) return 0;
  if (overflow) return 0xFFFFFFFFu;
  uint32_t v = static_cast<uint32_t>(magnitude);
  return negative ? 0u - v : v;
}

// Saturates where the unsigned variant wraps: "3000000000" gives 2147483647. The negative side
// allows a magnitude one larger, 2147483648, and negates in 64 bits because that value does not
// fit a positive int32_t.
int32_t openhome_signed_arg(const std::string& text) {
  bool negative = false, overflow = false;
  uint64_t magnitude = 0;
  if (!read_decimal(text, negative, magnitude, overflow)) return 0;
  if (negative) return (overflow || magnitude > 2147483648ull) ? INT32_MIN : static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  return (overflow || magnitude > 2147483647ull) ? INT32_MAX : static_cast<int32_t>(magnitude);
}

// The playlist's current entry when the playlist is the source and still holds that id; otherwise
// the player store's current URI with metadata built from its track lookup. Takes the playlist
// mutex itself, and that is a plain std::mutex, so the caller must not hold it.
OpenHomeTrack openhome_current_track() {
  {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    const OpenHomePlaylist& p = playlist_record();
    if (p.isSource) {
      int i = playlist_index_of(p.currentId);
      if (i >= 0) return {p.entries[static_cast<size_t>(i)].uri, p.entries[static_cast<size_t>(i)].metadata};
    }
  }
  // The store's mutex is never taken while the playlist mutex is held here.
  PlayerStore& store = player_store();
  OpenHomeTrack t;
  t.uri = player_state_get(store).currentUri;
  // Without a URI both fields stay empty and no DIDL is built.
  if (!t.uri.empty()) t.metadata = didl_build(track_meta_lookup(store, t.uri));
  return t;
}

// ---------------------------------------------------------------------------
// Evented values

SoapArgs openhome_evented_values(const Config& config, const std::string& service) {
  // Unknown names end here with an empty map; the final else branch relies on this to mean
  // Product.
  if (!openhome_is_service(service)) return {};
  // One snapshot for the whole map, so state, position and format in one answer belong together.
  // It is read before any playlist lock is taken.
  const EngineStatus st = read_status();
  SoapArgs v;
  if (service == "Playlist") {
    // Held for the whole branch so that Id, IdArray and the modes describe the same state of the
    // list.
    std::lock_guard<std::mutex> lock(playlist_mutex());
    const OpenHomePlaylist& p = playlist_record();
    v["TransportState"] = openhome_transport_state_text(st.state);
    v["Repeat"] = bool_text(p.repeat);
    v["Shuffle"] = bool_text(p.shuffle);
    v["Id"] = std::to_string(p.currentId);
    v["IdArray"] = playlist_id_array();
    v["TracksMax"] = std::to_string(kPlaylistTracksMax);
    v["ProtocolInfo"] = connmgr_sink_protocol_info(config);
  } else if (service == "Info") {
    // Called before the lock below because it locks the same mutex itself; nesting the two would
    // deadlock.
    OpenHomeTrack track = openhome_current_track();
    uint32_t count = 0;
    {
      std::lock_guard<std::mutex> lock(playlist_mutex());
      count = playlist_record().trackCount;
    }
    v["Uri"] = track.uri;
    v["Metadata"] = track.metadata;
    v["TrackCount"] = std::to_string(count);
    v["DetailsCount"] = std::to_string(count);
    v["MetatextCount"] = "0";
    v["Duration"] = std::to_string(st.durationMs / 1000);
    // An upsampled track shows its own rate and word length, not the DAC's;
    // a DSD source its 1-bit rate.
    const uint32_t rate = st.dsdRate ? st.dsdRate : st.upsFromRate ? st.upsFromRate : st.sampleRate;
    const uint32_t bits = st.dsdRate ? 1 : st.upsFromBits ? st.upsFromBits : st.sourceBits;
    v["SampleRate"] = std::to_string(rate);
    v["BitDepth"] = std::to_string(bits);
    // Computed from rate and word length for two channels, not taken from the stream: 44100 * 16 *
    // 2 = 1411200 bits a second, or 2822400 * 1 * 2 = 5644800 for DSD. The cast makes the
    // multiplication 64 bits wide.
    v["BitRate"] = std::to_string(static_cast<uint64_t>(rate) * bits * 2);
    // strnlen stops at the end of the array, so a name that fills it without a terminator is not
    // read past its end.
    const std::string codec(st.codec, strnlen(st.codec, sizeof st.codec));
    // Decided by exclusion: any codec name but these three counts as lossless, so a further lossy
    // codec has to be added here. No codec at all is reported as false.
    const bool lossless = !codec.empty() && codec != "MP3" && codec != "AAC" && codec != "Ogg Vorbis";
    v["Lossless"] = bool_text(lossless);
    v["CodecName"] = codec;
    v["Metatext"] = "";
  } else if (service == "Time") {
    uint32_t count = 0;
    {
      std::lock_guard<std::mutex> lock(playlist_mutex());
      count = playlist_record().trackCount;
    }
    v["TrackCount"] = std::to_string(count);
    v["Duration"] = std::to_string(st.durationMs / 1000);
    // Cut to whole seconds by the same division as in openhome_time_tick, so 59999 ms is still 59
    // and the value changes exactly when the tick sees a new second.
    v["Seconds"] = std::to_string(st.positionMs / 1000);
  } else if (service == "Volume") {
    v["Volume"] = std::to_string(st.volume);
    v["Mute"] = bool_text(st.mute != 0);
    v["Balance"] = "0";
    v["Fade"] = "0";
    v["VolumeLimit"] = "100";
    // These limits are repeated as literals in openhome_volume_action and must be changed in both
    // places; clamp_volume holds the 100 as well.
    v["VolumeMax"] = "100";
    v["VolumeUnity"] = "100";
    v["VolumeSteps"] = "100";
    v["VolumeMilliDbPerStep"] = "500";
    v["BalanceMax"] = "0";
    v["FadeMax"] = "0";
  } else {  // Product
    const OpenHomePorts& ports = openhome_ports();
    const std::string image = openhome_image_uri();
    v["ManufacturerName"] = kManufacturerName;
    v["ManufacturerInfo"] = "";
    v["ManufacturerUrl"] = "";
    v["ManufacturerImageUri"] = image;
    v["ModelName"] = kModelName;
    v["ModelInfo"] = kModelName;
    v["ModelUrl"] = "";
    v["ModelImageUri"] = image;
    v["ProductRoom"] = ports.name_with_state(openhome_room_name());
    v["ProductName"] = kModelName;
    v["ProductInfo"] = "";
    v["ProductUrl"] = "";
    v["ProductImageUri"] = image;
    v["Standby"] = bool_text(ports.blocks_playback());
    v["SourceIndex"] = "0";
    v["SourceCount"] = "1";
    v["SourceXml"] = kSourceXml;
    v["Attributes"] = kAttributes;
  }
  return v;
}

// ---------------------------------------------------------------------------
// Dispatch and actions

SoapArgs openhome_dispatch_action(const std::string& service, const Config& config, const std::string& action,
                                  const std::string& body) {
  SoapArgs in = soap_argument(body);
  if (service == "Playlist") return playlist_action(config, action, in);
  if (service == "Product") return openhome_product_action(config, action, in);
  if (service == "Info") return openhome_info_action(config, action);
  if (service == "Time") {
    // The service has one action, named like the service. Its output arguments have the same names
    // as the evented values, so the map is returned as it is.
    if (action != "Time") throw SoapFault("Invalid Action", 401);
    return openhome_evented_values(config, "Time");
  }
  if (service == "Volume") return openhome_volume_action(config, action, in);
  throw SoapFault("Invalid Action", 401);
}

SoapArgs openhome_product_action(const Config& config, const std::string& action, const SoapArgs& in) {
  const SoapArgs v = openhome_evented_values(config, "Product");
  if (action == "Manufacturer")
    return openhome_out_args(v, {{"Name", "ManufacturerName"},
                                 {"Info", "ManufacturerInfo"},
                                 {"Url", "ManufacturerUrl"},
                                 {"ImageUri", "ManufacturerImageUri"}});
  if (action == "Model")
    return openhome_out_args(
        v, {{"Name", "ModelName"}, {"Info", "ModelInfo"}, {"Url", "ModelUrl"}, {"ImageUri", "ModelImageUri"}});
  if (action == "Product")
    return openhome_out_args(v, {{"Room", "ProductRoom"},
                                 {"Name", "ProductName"},
                                 {"Info", "ProductInfo"},
                                 {"Url", "ProductUrl"},
                                 {"ImageUri", "ProductImageUri"}});
  if (action == "Standby") return openhome_out_args(v, {{"Value", "Standby"}});
  // Accepted without effect: the Standby value comes from ports.blocks_playback(), not from a
  // stored setting.
  if (action == "SetStandby") return {};
  if (action == "SourceCount") return soap_args({{"Value", "1"}});
  if (action == "SourceXml") return soap_args({{"Value", kSourceXml}});
  if (action == "SourceIndex") return soap_args({{"Value", "0"}});
  if (action == "SetSourceIndex") {
    // Index 0 is the only source. "1" is refused, while a missing or non-numeric Value reads as 0
    // and is accepted.
    if (openhome_unsigned_arg(openhome_arg(in, "Value")) != 0) throw SoapFault("Source index out of range", 800);
    return {};
  }
  if (action == "SetSourceIndexByName") {
    // Compared exactly, case included.
    if (openhome_arg(in, "Value") != "Playlist") throw SoapFault("Source not found", 800);
    return {};
  }
  if (action == "Source") {
    if (openhome_unsigned_arg(openhome_arg(in, "Index")) != 0) throw SoapFault("Source index out of range", 800);
    return soap_args({{"SystemName", "Playlist"}, {"Type", "Playlist"}, {"Name", "Playlist"}, {"Visible", "true"}});
  }
  if (action == "Attributes") return soap_args({{"Value", kAttributes}});
  // Can stay at 0 because kSourceXml is a constant.
  if (action == "SourceXmlChangeCount") return soap_args({{"Value", "0"}});
  throw SoapFault("Invalid Action", 401);
}

SoapArgs openhome_info_action(const Config& config, const std::string& action) {
  // Built for every action, the unknown ones included. Each action then picks its own subset,
  // under unchanged names.
  const SoapArgs v = openhome_evented_values(config, "Info");
  if (action == "Counters")
    return openhome_out_args(
        v, {{"TrackCount", "TrackCount"}, {"DetailsCount", "DetailsCount"}, {"MetatextCount", "MetatextCount"}});
  if (action == "Track") return openhome_out_args(v, {{"Uri", "Uri"}, {"Metadata", "Metadata"}});
  if (action == "Details")
    return openhome_out_args(v, {{"Duration", "Duration"},
                                 {"BitRate", "BitRate"},
                                 {"BitDepth", "BitDepth"},
                                 {"SampleRate", "SampleRate"},
                                 {"Lossless", "Lossless"},
                                 {"CodecName", "CodecName"}});
  if (action == "Metatext") return soap_args({{"Value", ""}});
  throw SoapFault("Invalid Action", 401);
}

SoapArgs openhome_volume_action(const Config&, const std::string& action, const SoapArgs& in) {
  const OpenHomePorts& ports = openhome_ports();
  const EngineStatus st = read_status();
  const int64_t volume = st.volume;
  // The value is set before the post, so whoever handles the message reads the new volume. The
  // post also goes out when clamping leaves the volume as it was, for example on VolumeInc at 100.
  auto set_volume = [&ports](int64_t value) {
    ports.set_volume(clamp_volume(value));
    ports.post(kPostOpenHome);
  };
  if (action == "Characteristics")
    return soap_args({{"VolumeMax", "100"},
                      {"VolumeUnity", "100"},
                      {"VolumeSteps", "100"},
                      {"VolumeMilliDbPerStep", "500"},
                      {"BalanceMax", "0"},
                      {"FadeMax", "0"}});
  if (action == "SetVolume") {
    // Clamped in set_volume, so 250 sets 100. Text without digits reads as 0 and sets volume 0.
    set_volume(openhome_signed_arg(openhome_arg(in, "Value")));
    return {};
  }
  if (action == "VolumeInc") {
    set_volume(volume + 1);
    return {};
  }
  if (action == "VolumeDec") {
    set_volume(volume - 1);
    return {};
  }
  if (action == "Volume") return soap_args({{"Value", std::to_string(st.volume)}});
  if (action == "SetMute") {
    // Any text openhome_bool_arg does not accept as true switches mute off.
    ports.set_mute(openhome_bool_arg(openhome_arg(in, "Value")));
    ports.post(kPostOpenHome);
    return {};
  }
  if (action == "Mute") return soap_args({{"Value", bool_text(st.mute != 0)}});
  if (action == "VolumeLimit") return soap_args({{"Value", "100"}});
  if (action == "Balance" || action == "Fade") return soap_args({{"Value", "0"}});
  // Balance and fade are fixed at 0, in line with BalanceMax and FadeMax of 0. Setting them
  // succeeds with an empty answer instead of a fault, and nothing is posted as nothing changes.
  if (action == "SetBalance" || action == "SetFade" || action == "BalanceInc" || action == "BalanceDec" ||
      action == "FadeInc" || action == "FadeDec")
    return {};
  throw SoapFault("Invalid Action", 401);
}
