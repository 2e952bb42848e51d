/*
 * Checks a submitted settings form and copies the accepted values into the config. FormReader
 * finds a field, parses it and either writes the destination or records a message under a key, so
 * one bad field does not stop the rest. A field that is absent leaves its setting alone. Rules
 * that span several values, such as equalizer level, buffer memory and differing ports, run after
 * the fields they depend on. The config can therefore be partly updated even when errors are
 * reported.
 */
#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "renderer/foundation/settings_file.h"
#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_http.h"

namespace {

// Each comma ends a piece: "a,b" + "," gives a, b; empty pieces count.
std::vector<std::string> comma_pieces(const std::string& value) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : value + ",") {
    if (c == ',') {
      out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  return out;
}

// The whole text must be a finite number: "8x", "nan" and "1e999" fail, while leading blanks pass
// because strtod skips them. On failure out is untouched.
bool read_real(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool read_whole(const std::string& text, int& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // ERANGE catches what does not fit a long; the INT limits matter where long is wider than int. A
  // trailing blank fails, as in "8300 ".
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// Reads leading digits and ignores the rest: "24abc" gives 24, and "x" or an empty text gives 0.
int lead_number(const std::string& text) { return std::atoi(text.c_str()); }

// The scale sets the step: 17.96 with scale 10 becomes 179.6, then 180, then 18.0.
double round_to(double v, double scale) { return std::round(v * scale) / scale; }

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Compares exactly, without tolerance. The sizes are compared first, so the two iterators can
// advance together without the second running past its end.
bool channel_equal(const EqChannel& a, const EqChannel& b) {
  if (a.subsonicOn != b.subsonicOn || a.subsonicHz != b.subsonicHz || a.subsonicSlope != b.subsonicSlope) return false;
  if (a.bands.size() != b.bands.size()) return false;
  for (auto ia = a.bands.begin(), ib = b.bands.begin(); ia != a.bands.end(); ++ia, ++ib) {
    const EqBand& x = ia->second;
    const EqBand& y = ib->second;
    if (ia->first != ib->first || x.type != y.type || x.freq != y.freq || x.gain != y.gain || x.q != y.q ||
        x.enabled != y.enabled)
      return false;
  }
  return true;
}

// Holds references to the request and the error map, so it must not outlive either.
class FormReader {
 public:
  FormReader(const httplib::Request& req, SettingsErrors& errors) : req_(req), errors_(errors) {}

  bool has(const char* name) const { return form_has(req_, name); }
  std::string value(const char* name) const { return form_value(req_, name); }
  // A later message under the same key replaces the earlier one. Left and right channel share
  // their keys, so the right one, read last, wins.
  void fail(const std::string& key, const std::string& message) { errors_[key] = message; }
  bool failed(const std::string& key) const { return errors_.count(key) != 0; }

  bool boolean(const char* name) const {
    const std::string v = value(name);
    return v == "1" || v == "true" || v == "on";
  }
  // Absent is not the same as off: to switch something off, a form must send the field with a
  // value such as 0.
  void read_bool(const char* name, bool& dest) const {
    if (has(name)) dest = boolean(name);
  }

  // zero_ok admits 0 beside the range: with 1 to 30, both 0 and 30 pass and 31 fails. A refused
  // value leaves dest as it was.
  void read_int(const char* name, int min, int max, int& dest, bool zero_ok) {
    if (!has(name)) return;
    int v = 0;
    const bool ok = read_whole(value(name), v) && ((v >= min && v <= max) || (zero_ok && v == 0));
    if (ok) {
      dest = v;
      return;
    }
    fail(name, zero_ok ? "must be between 0 and " + std::to_string(max)
                       : "must be between " + std::to_string(min) + " and " + std::to_string(max));
  }

  // With lead set, only the leading number counts and the parse itself cannot fail, so valid
  // decides alone: "x" is judged as 0. Without it the whole text must be a number.
  template <typename Valid>
  void read_choice(const char* name, bool lead, Valid valid, int& dest, const char* message) {
    if (!has(name)) return;
    int v = 0;
    const std::string text = value(name);
    bool ok = lead ? (v = lead_number(text), true) : read_whole(text, v);
    // The number parsers skip a leading line break, and lead_number ignores a trailing one, so
    // breaks are looked for separately.
    if (ok && valid(v) && !has_line_break(text)) {
      dest = v;
      return;
    }
    fail(name, message);
  }

  // Expects "on,frequency,slope": "1,17.96,24" stores on, 18.0 Hz and 24. The channel is written
  // only after all checks pass, so a refused value leaves it whole.
  void read_subsonic(const char* name, EqChannel& channel, const std::string& label) {
    if (!has(name)) return;
    const std::vector<std::string> p = comma_pieces(value(name));
    if (p.size() < 3) {
      fail("eqSubsonic", label + ": incomplete");
      return;
    }
    double hz = 0.0;
    if (!read_real(p[1], hz)) {
      fail("eqSubsonic", label + ": subsonic filter frequency: not a number");
      return;
    }
    const int slope = lead_number(p[2]);
    const std::string problem = eq_subsonic_check(slope, hz);
    if (!problem.empty()) {
      fail("eqSubsonic", label + ": " + problem);
      return;
    }
    channel.subsonicOn = p[0] == "1";
    channel.subsonicHz = round_to(hz, 10.0);
    channel.subsonicSlope = slope;
  }

  // Bands are separated by semicolons, each as "type,frequency,gain,q,on". They collect in a local
  // map that replaces the channel's only when all are good, so one bad band refuses the whole
  // list. An empty value removes all bands.
  void read_bands(const char* name, EqChannel& channel, const std::string& label) {
    if (!has(name)) return;
    const std::string text = value(name);
    std::map<int, EqBand> bands;
    std::string error;
    int count = 0;
    size_t start = 0;
    // start moves one past each separator, so it ends above text.size() and stops the loop, also
    // after a trailing semicolon.
    while (start <= text.size() && error.empty()) {
      size_t end = text.find(';', start);
      if (end == std::string::npos) end = text.size();
      const std::string piece = text.substr(start, end - start);
      start = end + 1;
      // Empty pieces are skipped before counting: in "a;;b" the second band is b.
      if (piece.empty()) continue;
      if (++count > 20) {
        error = "at most 20 bands";
        break;
      }
      const std::string n = std::to_string(count);
      const std::vector<std::string> p = comma_pieces(piece);
      if (p.size() < 5) {
        error = "band " + n + ": incomplete";
        break;
      }
      EqBand band;
      // An unknown type gets 99 and goes on, so a bad number in the same band is reported first;
      // eq_band_check then refuses the type.
      if (p[0] == "peak") band.type = 0;
      else if (p[0] == "lowshelf") band.type = 1;
      else if (p[0] == "highshelf") band.type = 2;
      else band.type = 99;
      if (!read_real(p[1], band.freq) || !read_real(p[2], band.gain) || !read_real(p[3], band.q)) {
        error = "band " + n + ": not a number";
        break;
      }
      band.enabled = p[4] == "1";
      // The check sees the values as sent; rounding follows only for a band that passed.
      const std::string problem = eq_band_check(band);
      if (!problem.empty()) {
        error = "band " + n + ": " + problem;
        break;
      }
      eq_band_round(band);
      bands[count] = band;
    }
    if (!error.empty()) {
      fail("eqBands", label + ", " + error);
      return;
    }
    channel.bands = std::move(bands);
  }

 private:
  const httplib::Request& req_;
  SettingsErrors& errors_;
};

// 0 is listed too, so with lead_number an empty text passes as a maximum rate.
bool rate_listed(int v) {
  switch (v) {
    case 0: case 44100: case 48000: case 88200: case 96000: case 176400: case 192000: case 352800:
    case 384000: case 705600: case 768000: case 1411200: case 1536000: return true;
    default: return false;
  }
}

// 988 becomes 7 * 128 = 896. Values below 128 stay as they are instead of dropping to 0.
uint64_t round_down_128(uint64_t v) { return v >= 128 ? v / 128 * 128 : v; }

}  // namespace

bool ups_bits_valid(int value) {
  return value == 16 || value == 18 || value == 20 || value == 22 || value == 24 || value == 32;
}

bool ups_pace_valid(int value) { return value == 0 || value == 1; }

// Returns an empty string when the level is acceptable. The 0.05 above 6 dB lets through a curve
// whose computed peak lies a hair over the limit.
std::string eq_gain_check(const EqChannel& channel) {
  const EqPeak peak = eq_peak_gain(channel);
  if (peak.db <= 6.05) return std::string();
  char buf[161];
  std::snprintf(buf, sizeof buf,
                "the bands together reach +%.1f dB at %.0f Hz; the most allowed is +%.0f dB - lower or narrow the bands",
                peak.db, peak.freq, 6.0);
  return buf;
}

void setup_validate_settings(const httplib::Request& req, Config& cfg, SettingsErrors& errors) {
  FormReader f(req, errors);

  if (f.has("friendlyName")) {
    std::string name;
    // Control characters, tabs included, are dropped first; the limit of 64 applies to the bytes
    // that remain.
    for (char c : f.value("friendlyName"))
      if (static_cast<unsigned char>(c) >= 0x20) name += c;
    if (name.size() <= 64) cfg.friendlyName = name;
    else f.fail("friendlyName", "at most 64 characters");
  }
  if (f.has("outputDevice")) {
    const std::string device = f.value("outputDevice");
    if (!device.empty() && device.size() <= 250 && !has_line_break(device)) cfg.outputDevice = device;
    else f.fail("outputDevice", "not a valid device");
  }
  f.read_int("latencyMs", 20, 1000, cfg.latencyMs, false);
  f.read_choice("maxBitDepth", true, [](int v) { return v == 0 || v == 16 || v == 24 || v == 32; },
                cfg.maxBitDepth, "must be Auto, 16, 24 or 32");
  f.read_bool("nativeBitDepth", cfg.bitDepthMode);
  f.read_int("idleTimeoutSec", 1, 30, cfg.idleTimeoutSec, true);
  f.read_choice("maxSampleRate", true, rate_listed, cfg.maxSampleRate, "not a supported sample rate");
  f.read_bool("autoDownsample", cfg.autoDownsample);
  f.read_bool("upsample", cfg.upsample);
  if (f.has("upsampleGain")) {
    double g = 0.0;
    // The range is checked before ups_gain_clamp, so 0.5 is refused, not pulled to 0. An accepted
    // value may still move: -2.7 is stored as -2.5.
    if (read_real(f.value("upsampleGain"), g) && g >= -6.0 && g <= 0.0) cfg.upsampleGain = ups_gain_clamp(g);
    else f.fail("upsampleGain", "must be 0 to -6 dB");
  }
  f.read_choice("upsampleRatio", false, ups_ratio_valid, cfg.upsampleRatio,
                "must be 2, 4, 8, 16, 32, 64 or as high as this PC allows");
  f.read_choice("upsampleMaxRate", false, ups_max_rate_valid, cfg.upsampleMaxRate,
                "must be one of the rates listed or no limit");
  f.read_choice("upsampleUpTo", false, ups_up_to_valid, cfg.upsampleUpTo, "must be one of the rates listed");
  f.read_choice("upsampleBits", false, ups_bits_valid, cfg.upsampleBits, "must be 16, 18, 20, 22, 24 or 32");
  f.read_choice("upsamplePace", false, ups_pace_valid, cfg.upsamplePace, "must be 0 or 1");

  // Kept from before the form is applied, so that the level check below can tell a changed curve
  // from one sent again unchanged.
  const EqChannel left_before = cfg.eqLeft;
  const EqChannel right_before = cfg.eqRight;
  const bool separate_before = cfg.eqChannels;

  f.read_bool("eqEnabled", cfg.eqEnabled);
  // Must come before left_label is chosen, as the wording depends on the new mode. Any value but
  // "separate" means joint channels.
  if (f.has("eqChannels")) cfg.eqChannels = f.value("eqChannels") == "separate";
  if (f.has("eqPreamp")) {
    double p = 0.0;
    if (!read_real(f.value("eqPreamp"), p)) {
      f.fail("eqPreamp", "preamp: not a number");
    } else {
      const std::string problem = eq_preamp_check(p);
      if (problem.empty()) cfg.eqPreamp = round_to(p, 10.0);
      else f.fail("eqPreamp", problem);
    }
  }
  const std::string left_label = cfg.eqChannels ? "left" : "both channels";
  f.read_subsonic("eqSubsonicL", cfg.eqLeft, left_label);
  f.read_subsonic("eqSubsonicR", cfg.eqRight, "right");
  f.read_bands("eqBandsL", cfg.eqLeft, left_label);
  f.read_bands("eqBandsR", cfg.eqRight, "right");

  // A level message goes under eqBands too and would overwrite a parsing message there, so it is
  // sought only when both keys are free.
  if (!f.failed("eqBands") && !f.failed("eqSubsonic")) {
    std::string message;
    if (!channel_equal(cfg.eqLeft, left_before)) {
      message = eq_gain_check(cfg.eqLeft);
      if (!message.empty()) f.fail("eqBands", left_label + ": " + message);
    }
    // The right channel matters only in separate mode. Switching to that mode judges it even if
    // unchanged, because joint mode skips this check. A message for the left channel is kept and
    // not overwritten.
    if (message.empty() && cfg.eqChannels &&
        (!channel_equal(cfg.eqRight, right_before) || !separate_before)) {
      message = eq_gain_check(cfg.eqRight);
      if (!message.empty()) f.fail("eqBands", "right: " + message);
    }
  }

  // Serves both to notice a change and to restore the pair.
  const int stream_saved = cfg.streamBufMb;
  const int output_saved = cfg.outputBufMb;
  f.read_int("streamBufMb", 1, 1048576, cfg.streamBufMb, false);
  f.read_int("outputBufMb", 1, 1048576, cfg.outputBufMb, false);
  // An unchanged pair is not judged, so a form sent again does not fail just because less RAM is
  // free now.
  if (!f.failed("streamBufMb") && !f.failed("outputBufMb") &&
      (cfg.streamBufMb != stream_saved || cfg.outputBufMb != output_saved)) {
    const uint64_t budget = buffers_budget_mb(ram_figures_now());
    const uint64_t stream = static_cast<uint64_t>(cfg.streamBufMb);
    const uint64_t output = static_cast<uint64_t>(cfg.outputBufMb);
    // The stream buffer counts twice in the budget. With 3000 MB and output 1024, (3000 - 1024) /
    // 2 = 988 rounds down to 896, so a stream of 900 is refused. Comparing before subtracting
    // keeps the unsigned values from wrapping.
    const uint64_t max_stream = round_down_128(output < budget ? (budget - output) / 2 : 0);
    const uint64_t max_output = round_down_128(2 * stream < budget ? budget - 2 * stream : 0);
    bool short_of_ram = false;
    if (max_stream < stream) {
      f.fail("streamBufMb", "up to " + std::to_string(max_stream) + " MB with the free RAM now");
      short_of_ram = true;
    }
    if (max_output < output) {
      f.fail("outputBufMb", "up to " + std::to_string(max_output) + " MB with the free RAM now");
      short_of_ram = true;
    }
    if (short_of_ram) {
      // Both go back even if only one was refused, because each limit was worked out from the
      // other's requested size.
      cfg.streamBufMb = stream_saved;
      cfg.outputBufMb = output_saved;
    }
  }

  f.read_int("streamingBufferSec", 0, 30, cfg.streamingBufferSec, false);
  f.read_int("httpPort", 1024, 65535, cfg.httpPort, false);
  f.read_int("eventPort", 1024, 65535, cfg.eventPort, false);
  // Runs after both reads and even if neither port was sent. A refused port still holds its saved
  // value, and that is what gets compared.
  if (cfg.httpPort == cfg.eventPort) f.fail("eventPort", "must differ from the HTTP port");
  if (f.has("bindIp")) {
    const std::string ip = f.value("bindIp");
    in_addr addr{};
    // inet_pton wants the full dotted form, so host names, IPv6 addresses and trailing line breaks
    // fail. Empty is accepted and stored.
    if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &addr) == 1) cfg.bindIp = ip;
    else f.fail("bindIp", "must be an IPv4 address, or empty");
  }
  f.read_bool("compatibleProtocolInfo", cfg.compatibleProtocolInfo);
  f.read_bool("tlsVerify", cfg.tlsVerify);
  f.read_bool("openHome", cfg.openHome);
  if (f.has("logToFile")) {
    // Switching on keeps a path that is already set. Switching off forgets it, so the next switch
    // on starts from the default path.
    if (!f.boolean("logToFile")) cfg.logFile.clear();
    else if (cfg.logFile.empty()) cfg.logFile = default_log_path();
  }
  f.read_bool("debug", cfg.debug);
  f.read_int("engineLogLevel", 1, 3, cfg.engineLogLevel, true);
}
