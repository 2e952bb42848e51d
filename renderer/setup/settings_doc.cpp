/*
 * Builds the JSON text that describes the renderer's settings, memory, processor and equaliser.
 * setup_settings_json is the outermost document and calls the smaller builders, whose results are
 * complete JSON values that can be placed straight after a key. It combines two configurations:
 * the saved one fills the "settings" object, while the running one supplies facts about the
 * current process. The memory figures also depend on what the engine reported when it started.
 */
#include <string>

#include "common/cpu_layout.h"
#include "common/net.h"
#include "platform/memory.h"
#include "renderer/engine/engine_host.h"
#include "renderer/foundation/renderer_service.h"
#include "renderer/foundation/settings_file.h"
#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_http.h"

namespace {

// The name is not escaped, so this suits plain literal keys. Text that comes from the
// configuration, such as a profile name, goes through setup_json_quote.
std::string key(const char* name) { return std::string("\"") + name + "\":"; }

// The numbers have to agree with band_section in eq_response.cpp, where 1 and 2 also select the
// shelves and any other value gives a peak.
std::string band_type_text(int type) {
  switch (type) {
    case 1: return "lowshelf";
    case 2: return "highshelf";
    default: return "peak";
  }
}

// The stream buffer counts twice and the output buffer once: 256 and 128 give 640 MB. An engine
// that is not ready counts as holding nothing.
uint64_t held_mb(const EngineStartReport& report) {
  return report.ready ? 2ull * report.streamMb + report.outputMb : 0;
}

}  // namespace

// The shift by 20 turns bytes into whole units of 1024 * 1024, rounding down. If the query fails,
// the total and free figures keep the defaults of RamFigures.
RamFigures ram_figures_now() {
  const platform::MemoryFigures m = platform::memory_figures();
  RamFigures r;
  if (m.ok) {
    r.totalMb = m.total_bytes >> 20;
    r.freeMb = m.available_bytes >> 20;
  }
  const uint64_t installed = m.installed_bytes >> 20;
  // The installed size is never reported below the total, which also covers a platform figure of
  // zero.
  r.installedMb = installed > r.totalMb ? installed : r.totalMb;
  return r;
}

// Memory the engine already holds is added back to the free figure, since new buffers would
// replace the current ones. A quarter of the installed memory plus 50 MB is held back. With 16384
// installed, 8000 free and 640 held, that is 8640 - 4146 = 4494 MB.
uint64_t buffers_budget_mb(const RamFigures& ram) {
  const uint64_t kept = ram.installedMb / 4 + 50;
  const uint64_t have = ram.freeMb + held_mb(engine_host_start_report());
  // The values are unsigned, so the comparison has to come first; a plain subtraction would wrap
  // round to a huge number.
  return have > kept ? have - kept : 0;
}

std::string setup_ram_json() {
  const RamFigures ram = ram_figures_now();
  const EngineStartReport report = engine_host_start_report();
  // Repeats the formula of buffers_budget_mb so that all figures in the document come from one
  // reading of memory and one engine report. A change to the formula has to be made in both
  // places.
  const uint64_t kept = ram.installedMb / 4 + 50;
  const uint64_t have = ram.freeMb + held_mb(report);
  const uint64_t budget = have > kept ? have - kept : 0;
  std::string s = "{";
  s += key("totalMb") + std::to_string(ram.totalMb);
  s += "," + key("installedMb") + std::to_string(ram.installedMb);
  s += "," + key("freeMb") + std::to_string(ram.freeMb);
  s += "," + key("keptMb") + std::to_string(kept);
  s += "," + key("buffersMaxMb") + std::to_string(budget);
  s += "," + key("minStreamMb") + "32";
  s += "," + key("minOutputMb") + "32";
  s += "," + key("engineKnown") + json_bool(report.received);
  s += "," + key("engineRunning") + json_bool(report.ready);
  s += "," + key("streamMb") + std::to_string(report.streamMb);
  s += "," + key("outputMb") + std::to_string(report.outputMb);
  s += "," + key("reduced") + json_bool(report.reduced);
  s += "," + key("belowMinimum") + json_bool(report.stillShort);
  s += "," + key("startError") + setup_json_quote(report.failureText);
  return s + "}";
}

std::string setup_cpu_json() {
  const CpuLayout& cpu = cpu_layout_get();
  std::string s = "{";
  s += key("name") + setup_json_quote(cpu.name);
  s += "," + key("physical") + std::to_string(cpu.physical);
  s += "," + key("logical") + std::to_string(cpu.logical);
  s += "," + key("hybrid") + json_bool(cpu.hybrid);
  s += "," + key("minCores") + std::to_string(kCpuMinCores);
  // The same flag decides in setup_settings_json whether pinCores can be shown as on.
  s += "," + key("meetsMinimum") + json_bool(cpu.pinning_possible);
  s += "," + key("perfCores") + std::to_string(cpu.performance_cores);
  s += "," + key("eCores") + std::to_string(cpu.e_cores);
  s += "," + key("layoutText") + setup_json_quote(cpu.description);
  return s + "}";
}

std::string setup_eq_bands_json(const EqChannel& channel) {
  std::string s = "[";
  bool first = true;
  // The band's number is not written, just its place in the list. Bands numbered 1 and 5 come out
  // as the first and second elements, and a channel without bands gives "[]".
  for (const auto& [number, band] : channel.bands) {
    if (!first) s += ",";
    first = false;
    s += "{" + key("type") + setup_json_quote(band_type_text(band.type));
    s += "," + key("freq") + number_text(band.freq);
    s += "," + key("gain") + number_text(band.gain);
    s += "," + key("q") + number_text(band.q);
    // Bands that are switched off are still listed and marked by this flag, although
    // eq_response_db leaves them out.
    s += "," + key("on") + json_bool(band.enabled) + "}";
  }
  return s + "]";
}

std::string setup_eq_channel_json(const EqChannel& channel) {
  return "{" + key("bands") + setup_eq_bands_json(channel) + "," + key("subsonic") + "{" + key("on") +
         json_bool(channel.subsonicOn) + "," + key("hz") + number_text(channel.subsonicHz) + "," + key("slope") +
         std::to_string(channel.subsonicSlope) + "}}";
}

std::string setup_eq_json(bool enabled, bool separate, const EqChannel& left, const EqChannel& right,
                          double preamp) {
  return "{" + key("enabled") + json_bool(enabled) + "," + key("separate") + json_bool(separate) + "," +
         key("preamp") + number_text(preamp) + "," + key("L") + setup_eq_channel_json(left) + "," + key("R") +
         setup_eq_channel_json(right) + "}";
}

// Writes one object per entry in cfg.dacs, with the profile name as its key; with no entries the
// result is "{}".
std::string setup_profiles_json(const Config& cfg) {
  std::string s = "{";
  bool first = true;
  for (const auto& [name, d] : cfg.dacs) {
    if (!first) s += ",";
    first = false;
    s += setup_json_quote(name) + ":{";
    // These are the same two spellings that the device scan gives for a backend, so the values can
    // be compared directly.
    s += key("backend") + setup_json_quote(d.backendWdmks ? "wdmks" : "wasapi");
    s += "," + key("latencyMs") + std::to_string(d.latencyMs);
    s += "," + key("maxBitDepth") + std::to_string(d.maxBitDepth);
    s += "," + key("nativeBitDepth") + json_bool(d.bitDepthMode);
    s += "," + key("maxSampleRate") + std::to_string(d.maxSampleRate);
    s += "," + key("autoDownsample") + json_bool(d.autoDownsample);
    s += "," + key("enableDoP") + json_bool(d.dsd);
    s += "," + key("upsample") + json_bool(d.upsample);
    s += "," + key("upsampleRatio") + std::to_string(d.upsampleRatio);
    s += "," + key("upsampleMaxRate") + std::to_string(d.upsampleMaxRate);
    s += "," + key("upsampleUpTo") + std::to_string(d.upsampleUpTo);
    s += "," + key("upsampleBits") + std::to_string(d.upsampleBits);
    s += "," + key("upsamplePace") + std::to_string(d.upsamplePace);
    s += "," + key("upsampleGain") + number_text(d.upsampleGain);
    // Uses the same builder as the general settings, so a profile's equaliser has the same shape
    // as the main one.
    s += "," + key("eq") + setup_eq_json(d.eqEnabled, d.eqChannels, d.eqLeft, d.eqRight, d.eqPreamp);
    s += "}";
  }
  return s + "}";
}

std::string setup_settings_json(const Config& saved, const Config& running) {
  const Config& c = saved;
  std::string s = "{";
  s += key("version") + setup_json_quote(kSetupVersion);
  s += "," + key("hostname") + setup_json_quote(host_name_or(""));
  s += "," + key("configPath") + setup_json_quote(running.settingsPath);
  // Taken from the running configuration, so it can differ from "friendlyName" below when a newly
  // saved name is not yet in use.
  s += "," + key("defaultName") + setup_json_quote(running.friendlyName);
  // Tells whether the current process has a log file configured, while "logToFile" below reports
  // the saved choice. The two can differ after saving.
  s += "," + key("logViewable") + json_bool(!running.logFile.empty());
  s += "," + key("udn") + setup_json_quote(running.udn);
  s += "," + key("defaultLogPath") + setup_json_quote(default_log_path());
  s += "," + key("service") + json_bool(running_as_service());
  s += "," + key("ram") + setup_ram_json();
  s += "," + key("cpu") + setup_cpu_json();
  s += "," + key("settings") + "{";
  s += key("friendlyName") + setup_json_quote(c.friendlyName);
  s += "," + key("outputDevice") + setup_json_quote(c.outputDevice);
  s += "," + key("latencyMs") + std::to_string(c.latencyMs);
  s += "," + key("maxBitDepth") + std::to_string(c.maxBitDepth);
  s += "," + key("nativeBitDepth") + json_bool(c.bitDepthMode);
  s += "," + key("idleTimeoutSec") + std::to_string(c.idleTimeoutSec);
  s += "," + key("maxSampleRate") + std::to_string(c.maxSampleRate);
  s += "," + key("autoDownsample") + json_bool(c.autoDownsample);
  // A saved wish to pin cores is shown as off when this processor's layout does not allow it; the
  // saved value itself is not changed.
  s += "," + key("pinCores") + json_bool(c.pinCores && cpu_layout_get().pinning_possible);
  s += "," + key("enableDoP") + json_bool(c.dsd);
  s += "," + key("upsample") + json_bool(c.upsample);
  s += "," + key("upsampleGain") + number_text(c.upsampleGain);
  s += "," + key("upsampleRatio") + std::to_string(c.upsampleRatio);
  s += "," + key("upsampleMaxRate") + std::to_string(c.upsampleMaxRate);
  s += "," + key("upsampleUpTo") + std::to_string(c.upsampleUpTo);
  s += "," + key("upsampleBits") + std::to_string(c.upsampleBits);
  s += "," + key("upsamplePace") + std::to_string(c.upsamplePace);
  s += "," + key("eq") + setup_eq_json(c.eqEnabled, c.eqChannels, c.eqLeft, c.eqRight, c.eqPreamp);
  s += "," + key("profiles") + setup_profiles_json(c);
  s += "," + key("streamBufMb") + std::to_string(c.streamBufMb);
  s += "," + key("outputBufMb") + std::to_string(c.outputBufMb);
  s += "," + key("streamingBufferSec") + std::to_string(c.streamingBufferSec);
  s += "," + key("httpPort") + std::to_string(c.httpPort);
  s += "," + key("eventPort") + std::to_string(c.eventPort);
  s += "," + key("bindIp") + setup_json_quote(c.bindIp);
  s += "," + key("compatibleProtocolInfo") + json_bool(c.compatibleProtocolInfo);
  s += "," + key("tlsVerify") + json_bool(c.tlsVerify);
  s += "," + key("openHome") + json_bool(c.openHome);
  s += "," + key("logToFile") + json_bool(!c.logFile.empty());
  s += "," + key("logFile") + setup_json_quote(c.logFile);
  s += "," + key("debug") + json_bool(c.debug);
  s += "," + key("engineLogLevel") + std::to_string(c.engineLogLevel);
  // Two braces are needed: the first closes "settings", the second the whole document. Fields
  // added after this point would land outside both.
  return s + "}}";
}
