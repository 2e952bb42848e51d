/*
 * Moves audio settings between the working copy in a Config and the per-device entries of its dacs
 * map, compares two records, and checks or rounds single values. Storing derives the map key from
 * outputDevice, while applying takes a finished key and overwrites the working copy, so changes
 * not stored beforehand are lost from it. Both directions list the audio fields by hand, so a new
 * field has to be added to each.
 */
#include "renderer/foundation/config.h"

#include <cmath>
#include <cstdint>
#include <random>

#include "platform/text.h"

namespace {

bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }  // NaN fails

// step_inverse is the number of steps per unit, so 10 rounds to 0.1: 1234.56 becomes 12345.6, then
// 12346, then 1234.6.
double round_to(double v, double step_inverse) { return std::round(v * step_inverse) / step_inverse; }

bool has_wdmks_prefix(const std::string& s) { return s.compare(0, 6, "wdmks:") == 0; }

}  // namespace

std::string dac_section_key(const std::string& device) {
    // Outer blanks go first because the prefix is matched only at the very start; " wdmks:My DAC"
    // would otherwise keep it in the key.
    std::string key = platform::trim(device);
    if (has_wdmks_prefix(key)) key = platform::trim(key.substr(6));
    if (key.empty()) key = "default";
    return key;
}

DacSettings dac_settings_from_config(const Config& cfg) {
    DacSettings d;
    d.backendWdmks = has_wdmks_prefix(cfg.outputDevice);
    d.latencyMs = cfg.latencyMs;
    d.maxBitDepth = cfg.maxBitDepth;
    d.bitDepthMode = cfg.bitDepthMode;
    d.maxSampleRate = cfg.maxSampleRate;
    d.autoDownsample = cfg.autoDownsample;
    d.dsd = cfg.dsd;
    d.eqEnabled = cfg.eqEnabled;
    d.eqChannels = cfg.eqChannels;
    d.eqLeft = cfg.eqLeft;
    d.eqRight = cfg.eqRight;
    d.eqPreamp = cfg.eqPreamp;
    d.upsample = cfg.upsample;
    d.upsampleGain = cfg.upsampleGain;
    d.upsampleRatio = cfg.upsampleRatio;
    d.upsampleMaxRate = cfg.upsampleMaxRate;
    d.upsampleUpTo = cfg.upsampleUpTo;
    d.upsampleBits = cfg.upsampleBits;
    d.upsamplePace = cfg.upsamplePace;
    d.eqKeysPresent = true;
    d.upsampleKeysPresent = true;
    return d;
}

// The whole entry is replaced, so legacyDopSeen falls back to false, as the new record never sets
// it.
void dac_settings_store_current(Config& cfg) {
    cfg.dacs[dac_section_key(cfg.outputDevice)] = dac_settings_from_config(cfg);
}

bool config_apply_dac(Config& cfg, const std::string& key) {
    auto it = cfg.dacs.find(key);
    const bool found = it != cfg.dacs.end();
    // A default record stands in for an unknown key, so the fields below are reset instead of
    // keeping the last device's values.
    const DacSettings d = found ? it->second : DacSettings();
    // The name is rebuilt from key and back-end flag: "KS DAC" with the flag set gives "wdmks:KS
    // DAC". Otherwise outputDevice stays as it was.
    if (found && key != "default") cfg.outputDevice = d.backendWdmks ? "wdmks:" + key : key;
    cfg.latencyMs = d.latencyMs;
    cfg.maxBitDepth = d.maxBitDepth;
    cfg.bitDepthMode = d.bitDepthMode;
    cfg.maxSampleRate = d.maxSampleRate;
    cfg.autoDownsample = d.autoDownsample;
    cfg.dsd = d.dsd;
    cfg.eqEnabled = d.eqEnabled;
    cfg.eqChannels = d.eqChannels;
    cfg.eqLeft = d.eqLeft;
    cfg.eqRight = d.eqRight;
    cfg.eqPreamp = d.eqPreamp;
    cfg.upsample = d.upsample;
    cfg.upsampleGain = d.upsampleGain;
    cfg.upsampleRatio = d.upsampleRatio;
    cfg.upsampleMaxRate = d.upsampleMaxRate;
    cfg.upsampleUpTo = d.upsampleUpTo;
    cfg.upsampleBits = d.upsampleBits;
    cfg.upsamplePace = d.upsamplePace;
    return found;
}

// EQ and upsampler fields are not compared, so a change to those alone still counts as equal.
bool config_engine_equal(const Config& a, const Config& b) {
    return a.outputDevice == b.outputDevice && a.latencyMs == b.latencyMs &&
           a.maxBitDepth == b.maxBitDepth && a.bitDepthMode == b.bitDepthMode &&
           a.maxSampleRate == b.maxSampleRate && a.autoDownsample == b.autoDownsample &&
           a.dsd == b.dsd && a.streamBufMb == b.streamBufMb && a.outputBufMb == b.outputBufMb &&
           a.engineLogLevel == b.engineLogLevel && a.logFile == b.logFile &&
           a.pinCores == b.pinCores;
}

bool config_restart_equal(const Config& a, const Config& b) {
    return a.friendlyName == b.friendlyName && a.udn == b.udn && a.httpPort == b.httpPort &&
           a.eventPort == b.eventPort && a.bindIp == b.bindIp &&
           a.compatibleProtocolInfo == b.compatibleProtocolInfo && a.openHome == b.openHome &&
           a.pinCores == b.pinCores && a.logFile == b.logFile && a.debug == b.debug;
}

std::string make_udn() {
    static const char kHex[] = "0123456789abcdef";
    std::random_device source;
    std::mt19937 gen(source());
    std::string out = "uuid:";
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        const uint32_t n = gen();
        // i counts hex digits without the dashes. Digit 12 is the version; digit 16 is the
        // variant, where (n & 3) | 8 gives 8, 9, a or b.
        if (i == 12)
            out += '4';
        else if (i == 16)
            out += kHex[(n & 3u) | 8u];
        else
            out += kHex[n & 15u];
    }
    return out;
}

// The first failing rule is the one reported, so a band with several bad values names only the
// earliest in this order.
std::string eq_band_check(const EqBand& band) {
    if (band.type > 2) return "type must be peak, lowshelf or highshelf";
    if (!within(band.freq, 20.0, 20000.0)) return "frequency must be 20 to 20000 Hz";
    if (!within(band.gain, -20.0, 6.0)) return "gain must be -20 to +6 dB";
    if (!within(band.q, 0.1, 30.0)) return "Q must be 0.1 to 30";
    return std::string();
}

std::string eq_preamp_check(double preamp) {
    if (within(preamp, -12.0, 0.0)) return std::string();
    return "preamp must be -12 to 0 dB";
}

std::string eq_subsonic_check(int slope, double freq) {
    if (!within(freq, 1.0, 20.0)) return "subsonic filter frequency must be 1 to 20 Hz";
    if (slope != 12 && slope != 24 && slope != 36 && slope != 48)
        return "subsonic filter slope must be 12, 24, 36 or 48 dB/octave";
    return std::string();
}

// Rounding can move a value across a limit: 19.99 Hz fails eq_band_check, but becomes 20.0 here
// and then passes.
void eq_band_round(EqBand& band) {
    band.freq = round_to(band.freq, 10.0);
    band.gain = round_to(band.gain, 10.0);
    band.q = round_to(band.q, 1000.0);
}

// The gain is limited before it is rounded to half decibels: -1.3 doubles to -2.6, rounds to -3
// and gives -1.5, while -7.3 stops at -6.
double ups_gain_clamp(double gain) {
    double g = std::isnan(gain) ? 0.0 : std::fmin(gain, 0.0);
    g = std::fmax(g, -6.0);
    return std::round(g * 2.0) / 2.0;
}

bool ups_ratio_valid(int ratio) {
    switch (ratio) {
        case 0: case 2: case 4: case 8: case 16: case 32: case 64: return true;
        default: return false;
    }
}

bool ups_max_rate_valid(int rate) {
    switch (rate) {
        case 0: case 96000: case 192000: case 384000: case 768000: case 1536000: case 3072000:
            return true;
        default: return false;
    }
}

// Takes the doublings of 44100 and 48000 up to sixteen times, whereas ups_max_rate_valid refuses
// the 44100 series.
bool ups_up_to_valid(int rate) {
    switch (rate) {
        case 0: case 44100: case 48000: case 88200: case 96000: case 176400: case 192000:
        case 352800: case 384000: case 705600: case 768000:
            return true;
        default: return false;
    }
}
