/*
 * Turns the renderer's ini file into a Config and back, and repairs the file at start. config_load
 * picks the folder; config_load_path reads the file over the defaults, lays the command line on
 * top and then writes a missing identity or a corrected idle time. While reading, a line goes to
 * top_key or, below a [DAC ...] header, to dac_key, and both hand EQ keys to the same parser. Old
 * top-level EQ and upsampler values are moved to the chosen device at the end of the read. Refused
 * values are reported through config_note, which holds messages back until the notes are taken.
 */
#include "renderer/foundation/settings_file.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "common/log.h"
#include "common/settings_place.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "renderer/foundation/command_line.h"

namespace {

const char* const kIniName = kRendererIniName;
const char kLogName[] = "OrvikRenderer.log";

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Folds only the ASCII letters, so the result does not depend on the locale and other bytes must
// match exactly. An empty tail matches any text.
bool ends_with_nocase(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    const size_t off = s.size() - tail.size();
    for (size_t i = 0; i < tail.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(s[off + i]);
        unsigned char b = static_cast<unsigned char>(tail[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

std::string fixed6(double v) {
    char buf[64];
    // Adding 0.0 turns minus zero into plain zero, so it prints as 0.000000 without a sign.
    // to_chars ignores the locale and thus always writes a decimal point.
    auto res = std::to_chars(buf, buf + sizeof buf, v + 0.0, std::chars_format::fixed, 6);
    return std::string(buf, res.ptr);
}

// Halves go away from zero: 23.46 becomes 234.6, then 235, then 23.5, and -1.25 becomes -1.3.
double round_tenth(double v) { return std::round(v * 10.0) / 10.0; }

// ---- EQ keys (the same at top level and in a DAC section) ----

struct EqFields {
    // The members refer to fields of a Config or of a DacSettings, so the EQ parser writes
    // straight into the owner and an EqFields must not outlive it.
    bool& enabled;
    bool& separate;
    EqChannel& left;
    EqChannel& right;
    double& preamp;
};

// Goes by prefix for the subsonic and band keys, so a malformed one such as eqBandX is reported by
// the EQ parser and not as an unknown setting.
bool is_eq_key(const std::string& key) {
    return key == "eqEnabled" || key == "eqChannels" || key == "eqPreampDb" || key == "eqPreamp" ||
           starts_with(key, "eqSubsonic") || starts_with(key, "eqBand");
}

// Nothing is stored until the item count, the slope and the frequency have passed, so a refused
// line leaves the channel as it was. A key without a side goes to the left channel, which also
// holds the linked settings.
void eq_subsonic_key(EqFields& f, const std::string& key, const std::string& value) {
    const std::vector<std::string> items = ini_split_list(value);
    if (items.size() < 3) {
        config_note(key + " needs <on|off>,<Hz>,<dB per octave>");
        return;
    }
    const double freq = ini_parse_double(items[1]);
    const int slope = ini_parse_int(items[2]);
    const std::string problem = eq_subsonic_check(slope, freq);
    if (!problem.empty()) {
        config_note(key + ": " + problem + " - left off");
        return;
    }
    EqChannel& ch = key == "eqSubsonicR" ? f.right : f.left;
    ch.subsonicOn = parse_bool(items[0]);
    ch.subsonicHz = round_tenth(freq);
    ch.subsonicSlope = slope;
}

void eq_band_key(EqFields& f, const std::string& key, const std::string& value) {
    // "eqBand" is 6 characters long, so key[6] is the side letter or the first digit. eqBandR12
    // gives side R and number 12 from position 7; eqBand7 has no side and gives 7 from position 6.
    // With nothing after the prefix, substr returns an empty text and does not throw.
    const char side = key.size() > 6 ? key[6] : '\0';
    const bool sided = side == 'L' || side == 'R';
    const int number = ini_parse_int(key.substr(sided ? 7 : 6));
    if (number < 1 || number > 20) {
        config_note("EQ band number must be 1-20: " + key);
        return;
    }
    const std::vector<std::string> items = ini_split_list(value);
    if (items.size() < 4) {
        config_note(key + " needs <type>,<Hz>,<dB>,<Q>");
        return;
    }
    EqBand band;
    // The numbers 0, 1 and 2 must agree with type_name, which turns them back into these words
    // when the file is written.
    if (items[0] == "peak")
        band.type = 0;
    else if (items[0] == "lowshelf")
        band.type = 1;
    else if (items[0] == "highshelf")
        band.type = 2;
    else {
        config_note(key + ": type must be peak, lowshelf or highshelf");
        return;
    }
    band.freq = ini_parse_double(items[1]);
    band.gain = ini_parse_double(items[2]);
    band.q = ini_parse_double(items[3]);
    // The fifth item is optional, and only the exact text "off" disables the band; files with four
    // items give an enabled one.
    band.enabled = !(items.size() > 4 && items[4] == "off");
    const std::string problem = eq_band_check(band);
    if (!problem.empty()) {
        config_note(key + ": " + problem + " - band left out");
        return;
    }
    // Rounded after the check, so the limits apply to the number as written in the file. The band
    // is stored under its number, so a later line with the same number replaces it.
    eq_band_round(band);
    (side == 'R' ? f.right : f.left).bands[number] = band;
}

// The struct is passed by value, but its members are references, so the writes reach the caller's
// settings. Callers test is_eq_key first, which is why the last branch can take the key for a
// band.
void eq_key(EqFields f, const std::string& key, const std::string& value) {
    if (key == "eqEnabled") {
        f.enabled = parse_bool(value);
    } else if (key == "eqChannels") {
        f.separate = value == "separate";
    } else if (key == "eqPreampDb" || key == "eqPreamp") {
        // Parsed into a local, so that text that is not a number or a value out of range leaves
        // the current preamp in place, and the note can name it.
        double v = 0.0;
        if (!ini_parse_double_whole(value, v)) {
            config_note(key + ": preamp: not a number - left at " + fixed6(f.preamp) + " dB");
        } else if (!eq_preamp_check(v).empty()) {
            config_note(key + ": " + eq_preamp_check(v) + " - left at " + fixed6(f.preamp) + " dB");
        } else {
            f.preamp = round_tenth(v);
        }
    } else if (starts_with(key, "eqSubsonic")) {
        eq_subsonic_key(f, key, value);
    } else {
        eq_band_key(f, key, value);
    }
}

// ---- top-level and DAC keys ----

void port_key(int& port, const char* key, int fallback, const std::string& value) {
    // An invalid port gives the fallback and not the value held before: httpPort=70000 is noted
    // and becomes 8300.
    const int v = ini_parse_int(value);
    if (v < 1 || v > 65535) {
        config_note(std::string(key) + " must be 1-65535 - using " + std::to_string(fallback));
        port = fallback;
        return;
    }
    port = v;
}

// Knows nothing of the section a key stood in, so moving a key between [UPnP] and [Audio] changes
// nothing. An unknown key is noted and not kept, so it is gone after the next config_save.
void top_key(Config& c, const std::string& key, const std::string& value, const std::string& path) {
    if (key == "friendlyName") c.friendlyName = value;
    else if (key == "udn") c.udn = value;
    else if (key == "httpPort") port_key(c.httpPort, "httpPort", 8300, value);
    else if (key == "eventPort") port_key(c.eventPort, "eventPort", 8301, value);
    else if (key == "bindIp") c.bindIp = value;
    else if (key == "compatibleProtocolInfo") c.compatibleProtocolInfo = parse_bool(value);
    else if (key == "tlsVerify") c.tlsVerify = parse_bool(value);
    else if (key == "openHome") c.openHome = parse_bool(value);
    else if (key == "logFile") {
        // Files from the old product named its log in its own folder; it lives beside the settings now.
        static const std::string kOldWin = "\\Velmor\\Tavrin.log", kOldPosix = "/Velmor/Tavrin.log";
        // The value has to be longer than the old ending, so some folder must come before it.
        // /home/x/Velmor/Tavrin.log is replaced by the new log beside the settings file, while
        // /Velmor/Tavrin.log alone is kept as given.
        const bool old = (value.size() > kOldWin.size() && ends_with_nocase(value, kOldWin)) ||
                         (value.size() > kOldPosix.size() && ends_with_nocase(value, kOldPosix));
        c.logFile = old ? path_beside(path, kLogName) : value;
    }
    else if (key == "debug") c.debug = parse_bool(value);
    else if (key == "engineLogLevel") c.engineLogLevel = ini_parse_int(value);
    else if (key == "imagesDir") c.imagesDir = value;
    else if (key == "outputDevice") c.outputDevice = value;
    else if (key == "idleTimeoutSec") c.idleTimeoutSec = ini_parse_int(value);
    else if (key == "pinCores" || key == "bufferMaxWaitSec" || key == "upsampleFilter") {
        // accepted and ignored
    }
    else if (key == "streamBufMb") c.streamBufMb = ini_parse_int(value);
    else if (key == "outputBufMb") c.outputBufMb = ini_parse_int(value);
    else if (key == "streamingBufferSec") {
        // A refused value leaves the field untouched, here and in the checks below, so the number
        // named in the note has to match the default in Config.
        const int v = ini_parse_int(value);
        if (v < 0 || v > 30) config_note("streamingBufferSec must be 0-30 - using 3");
        else c.streamingBufferSec = v;
    }
    else if (key == "upsample") {
        c.upsample = parse_bool(value);
        // This mark lets migrate_legacy_keys move the upsampler group to the device. The gain,
        // ratio and rate keys do not set it, so without an upsample line they are not moved.
        c.legacyUpsampleSeen = true;
    }
    else if (key == "upsampleGain") c.upsampleGain = ups_gain_clamp(ini_parse_double(value));
    else if (key == "upsampleRatio") {
        const int v = ini_parse_int(value);
        if (ups_ratio_valid(v)) c.upsampleRatio = v;
        else config_note("upsampleRatio must be 0, 2, 4, 8, 16, 32 or 64 - using 0 (as high as this PC allows)");
    }
    else if (key == "upsampleMaxRate") {
        const int v = ini_parse_int(value);
        if (ups_max_rate_valid(v)) c.upsampleMaxRate = v;
        else config_note("upsampleMaxRate must be 0, 96000, 192000, 384000, 768000, 1536000 or 3072000 - using 0 (no limit)");
    }
    else if (key == "updateMode") c.updateMode = value;
    else if (is_eq_key(key)) {
        eq_key({c.eqEnabled, c.eqChannels, c.eqLeft, c.eqRight, c.eqPreamp}, key, value);
        c.legacyEqSeen = true;
    }
    else config_note("Unknown setting in ini file: " + key);
}

// An upsampler key added to dac_key belongs in this list too. Otherwise a section holding just
// that key would not be marked, and write_dac would leave the whole group out.
bool is_dac_upsampler_key(const std::string& key) {
    return key == "upsample" || key == "upsampleGain" || key == "upsampleRatio" ||
           key == "upsampleMaxRate" || key == "upsampleUpTo" || key == "upsampleBits" ||
           key == "upsamplePace";
}

void dac_key(DacSettings& d, const std::string& key, const std::string& value) {
    if (is_eq_key(key)) {
        eq_key({d.eqEnabled, d.eqChannels, d.eqLeft, d.eqRight, d.eqPreamp}, key, value);
        // Set even when the value was refused: the mark says that the section has EQ keys, which
        // stops the top-level EQ from being moved over them.
        d.eqKeysPresent = true;
        return;
    }
    if (is_dac_upsampler_key(key)) d.upsampleKeysPresent = true;
    // Any text other than "wasapi" selects WDM-KS.
    if (key == "backendPriority") d.backendWdmks = value != "wasapi";
    else if (key == "latencyMs") d.latencyMs = ini_parse_int(value);
    else if (key == "maxBitDepth") d.maxBitDepth = ini_parse_int(value);
    else if (key == "bitDepthMode") d.bitDepthMode = parse_bool(value);
    else if (key == "maxSampleRate") d.maxSampleRate = ini_parse_int(value);
    else if (key == "autoDownsample") d.autoDownsample = parse_bool(value);
    else if (key == "dsd") d.dsd = value == "dop";
    else if (key == "enableDoP") {
        // The older name for the dsd setting. It fills the same field, so the later of the two
        // lines wins, and write_dac saves it as dsd=dop or dsd=pcm.
        d.dsd = parse_bool(value);
        d.legacyDopSeen = true;
    }
    else if (key == "upsample") d.upsample = parse_bool(value);
    else if (key == "upsampleGain") d.upsampleGain = ups_gain_clamp(ini_parse_double(value));
    else if (key == "upsampleRatio") {
        const int v = ini_parse_int(value);
        if (ups_ratio_valid(v)) d.upsampleRatio = v;
        else config_note("upsampleRatio must be 0, 2, 4, 8, 16, 32 or 64 - using 0 (as high as allowed)");
    }
    else if (key == "upsampleMaxRate") {
        const int v = ini_parse_int(value);
        if (ups_max_rate_valid(v)) d.upsampleMaxRate = v;
        else config_note("upsampleMaxRate must be 0, 96000, 192000, 384000, 768000, 1536000 or 3072000 - using 0 (no limit)");
    }
    else if (key == "upsampleUpTo") {
        const int v = ini_parse_int(value);
        if (ups_up_to_valid(v)) d.upsampleUpTo = v;
        else config_note("upsampleUpTo must be 0 (as high as this PC allows) or a track rate from 44100 to 768000 - using 0");
    }
    else if (key == "upsampleBits") {
        const int v = ini_parse_int(value);
        // Checked against a list and not a range, so 19 is refused although it lies between two
        // accepted values.
        if (v == 16 || v == 18 || v == 20 || v == 22 || v == 24 || v == 32) d.upsampleBits = v;
        else config_note("upsampleBits must be 16, 18, 20, 22, 24 or 32 - using 24");
    }
    else if (key == "upsamplePace") {
        const int v = ini_parse_int(value);
        if (v == 0 || v == 1) d.upsamplePace = v;
        else config_note("upsamplePace must be 0 (the whole track at once) or 1 (paced) - using 1");
    }
    else if (key == "upsampleDither" || key == "upsampleShaper") {
        // accepted and ignored
    }
    else config_note("Unknown DAC setting in ini file: " + key);
}

// Old files kept the EQ and the upsampler at top level; they now belong to the
// chosen device. Both groups are decided on the entry as the file had it, so that
// moving one group in cannot make the other look already present.
void migrate_legacy_keys(Config& c) {
    // A full copy is needed because config_apply_dac puts the device's values into the same
    // top-level fields, and the old ones are copied back from here afterwards.
    const Config top = c;
    const std::string key = dac_section_key(c.outputDevice);
    const auto it = c.dacs.find(key);
    const bool has_entry = it != c.dacs.end();
    // A group moves only if the file had it at top level and the device's section lacked it. With
    // upsample=1 and eqEnabled=1 at top level and a section holding only EQ keys, move_ups is true
    // and move_eq is false.
    const bool move_ups = c.legacyUpsampleSeen && (!has_entry || !it->second.upsampleKeysPresent);
    const bool move_eq = c.legacyEqSeen && (!has_entry || !it->second.eqKeysPresent);

    // Runs even when nothing is moved, so after a read the top-level fields stand for the chosen
    // device.
    config_apply_dac(c, key);
    if (move_ups) {
        c.upsample = top.upsample;
        c.upsampleGain = top.upsampleGain;
        c.upsampleRatio = top.upsampleRatio;
        c.upsampleMaxRate = top.upsampleMaxRate;
    }
    if (move_eq) {
        // The top-level preamp is not moved: the device's own (or the default) stays.
        c.eqEnabled = top.eqEnabled;
        c.eqChannels = top.eqChannels;
        c.eqLeft = top.eqLeft;
        c.eqRight = top.eqRight;
    }
    // The merged values must reach the device's entry, because config_ini_text writes EQ and
    // upsampler settings from c.dacs alone.
    if (move_ups || move_eq) dac_settings_store_current(c);
}

// ---- writing ----

const char* const kBanner[17] = {
    "#   ____                 _ _",
    "#  / __ \\  _ ____   __ (_) | __",
    "# | |  | || '__\\ \\ / / | | |/ /",
    "# | |__| || |   \\ V /  | |   <",
    "#  \\____/ |_|    \\_/   |_|_|\\_\\",
    "#",
    "#   ____",
    "#  / ___|  ___  _ ____   ____ _ _ __   ___",
    "#  \\___ \\ / _ \\| '__\\ \\ / / _` | '_ \\ / _ \\",
    "#   ___) | (_) | |   \\ V / (_| | | | |  __/",
    "#  |____/ \\___/|_|    \\_/ \\__,_|_| |_|\\___|",
    "#",
    "#    .-.       .-.       .-.       .-.",
    "#   /   \\     /   \\     /   \\     /   \\",
    "# -'     '---'     '---'     '---'     '-",
    "#",
    "#              Network Renderer",
};

// Any number other than 1 or 2 is written as peak, so the file always gets a word that eq_band_key
// accepts.
const char* type_name(int type) {
    if (type == 1) return "lowshelf";
    if (type == 2) return "highshelf";
    return "peak";
}

std::string subsonic_text(const EqChannel& ch) {
    return std::string(ch.subsonicOn ? "on" : "off") + "," + ini_format_double(ch.subsonicHz) + "," +
           std::to_string(ch.subsonicSlope);
}

// Writes the items in the order eq_band_key reads them. Band 3 of the right channel, a disabled
// low shelf, becomes eqBandR3=lowshelf,<Hz>,<dB>,<Q>,off; an enabled band has no fifth item.
void write_bands(std::string& out, const char* prefix, const EqChannel& ch) {
    for (const auto& [number, b] : ch.bands) {
        out += prefix + std::to_string(number) + "=" + type_name(b.type) + "," +
               ini_format_double(b.freq) + "," + ini_format_double(b.gain) + "," +
               ini_format_double(b.q) + (b.enabled ? "" : ",off") + "\n";
    }
}

// A value must stay on its own line: it is cut at a line break, and the cut is reported.
std::string line_safe(const char* what, const std::string& value) {
    // Without the cut, a name such as "Room", a line break and "udn=x" would be read back as two
    // settings, the second one replacing the identity.
    if (ini_value_safe(value)) return value;
    config_note(std::string("The setting ") + what +
                " held a line break - only the text before it was written to the settings file.");
    return ini_value_cut(value);
}

std::string flag(bool b) { return b ? "1" : "0"; }

void write_dac(std::string& out, const std::string& key, const DacSettings& d) {
    out += "\n[DAC " + line_safe("DAC", key) + "]\n";
    out += std::string("backendPriority=") + (d.backendWdmks ? "wdmks" : "wasapi") + "\n";
    out += "latencyMs=" + std::to_string(d.latencyMs) + "\n";
    out += "maxBitDepth=" + std::to_string(d.maxBitDepth) + "\n";
    out += "bitDepthMode=" + flag(d.bitDepthMode) + "\n";
    out += "maxSampleRate=" + std::to_string(d.maxSampleRate) + "\n";
    out += "autoDownsample=" + flag(d.autoDownsample) + "\n";
    out += std::string("dsd=") + (d.dsd ? "dop" : "pcm") + "\n";
    // A group the section never had is left out here and for the EQ below. Writing defaults would
    // mark it as present at the next read and stop old top-level values from being moved in.
    if (d.upsampleKeysPresent) {
        out += "upsample=" + flag(d.upsample) + "\n";
        out += "upsampleRatio=" + std::to_string(d.upsampleRatio) + "\n";
        out += "upsampleMaxRate=" + std::to_string(d.upsampleMaxRate) + "\n";
        out += "upsampleUpTo=" + std::to_string(d.upsampleUpTo) + "\n";
        out += "upsampleBits=" + std::to_string(d.upsampleBits) + "\n";
        out += "upsamplePace=" + std::to_string(d.upsamplePace) + "\n";
        out += "upsampleGain=" + ini_format_double(d.upsampleGain) + "\n";
    }
    if (d.eqKeysPresent) {
        out += "eqEnabled=" + flag(d.eqEnabled) + "\n";
        out += std::string("eqChannels=") + (d.eqChannels ? "separate" : "linked") + "\n";
        out += "eqPreamp=" + ini_format_double(d.eqPreamp) + "\n";
        // Linked channels are saved from the left one, under keys without a side, which the reader
        // puts back into the left. The right channel's values are not written in that case.
        if (d.eqChannels) {
            out += "eqSubsonicL=" + subsonic_text(d.eqLeft) + "\n";
            write_bands(out, "eqBandL", d.eqLeft);
            out += "eqSubsonicR=" + subsonic_text(d.eqRight) + "\n";
            write_bands(out, "eqBandR", d.eqRight);
        } else {
            out += "eqSubsonic=" + subsonic_text(d.eqLeft) + "\n";
            write_bands(out, "eqBand", d.eqLeft);
        }
    }
}

// ---- first run and repairs ----

// The short computer name (at most 15 characters), as control points show it.
std::string computer_name() {
    std::string name = platform::host_name();
    // Counts bytes: living-room-streamer is cut to living-room-str.
    if (name.size() > 15) name.resize(15);
    return name.empty() ? std::string("Linux") : name;
}

// Adds the new identity at the end of the file, keeping every other byte. When the
// file ends inside a DAC section the line is put under a [UPnP] header: inside the
// DAC section it would never be read back as the identity.
bool append_udn(const std::string& path, const std::string& udn) {
    std::string text;
    if (!ini_read_file(path, text)) return false;
    bool in_dac = false;
    // The last section header decides, since new text at the end of the file falls into that
    // section.
    for (const IniLine& l : ini_parse(text))
        if (l.kind == IniLine::Kind::Section) in_dac = starts_with(l.name, "DAC ");
    // The leading line break keeps the new line apart from a last line that has no line end of its
    // own.
    text += in_dac ? "\n[UPnP]\nudn=" + udn + "\n" : "\nudn=" + udn + "\n";
    return ini_write_atomic(path, text);
}

bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries the places in order: a settings file beside the program wins, then the data folder if it
// can be prepared, then the program folder again with the problem recorded. The place's why is set
// explicitly in the first and last case.
settingsplace::Place resolve_config_place() {
    settingsplace::Place place;
    const std::string program = exe_dir();
    place.data_folder = platform::path_join(platform::suite_data_dir(), "Orvik Renderer");
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link beside the program counts even when its
    // target is missing.
    if (::lstat(platform::path_join(program, kIniName).c_str(), &st) == 0) {
        place.folder = program;
        place.why = settingsplace::Why::file_beside_program;
        return place;
    }
    place.problem = settingsplace::prepare_data_folder(place.data_folder);
    if (place.problem.empty() && is_folder(place.data_folder)) {
        place.folder = place.data_folder;
        return place;
    }
    // Covers a preparation that reported no problem although the path is not a folder, so the
    // fallback always carries a reason.
    if (place.problem.empty()) place.problem = "it is not a folder";
    place.folder = program;
    place.why = settingsplace::Why::data_folder_unusable;
    return place;
}

SettingsNoteStore& note_store() {
    // Made on first use, so a note sent while other static objects are still being built finds a
    // working store.
    static SettingsNoteStore store;
    return store;
}

std::mutex g_observer_mutex;  // guards g_observer
std::function<void(const std::string&)> g_observer;

}  // namespace

// ---- public ----

const settingsplace::Place& config_place() {
    // Decided once per process. A settings file put beside the program later takes effect at the
    // next start, and the folder cannot change between a read and a save.
    static const settingsplace::Place place = resolve_config_place();
    return place;
}

std::string config_dir() { return config_place().folder; }

std::string default_log_path() { return platform::path_join(config_dir(), kLogName); }

// Reads over what cfg already holds, so keys absent from the file keep their values. If the file
// cannot be read, cfg stays unchanged and the migration does not run.
bool config_read_ini(Config& cfg, const std::string& path) {
    std::string text;
    if (!ini_read_file(path, text)) return false;
    DacSettings* dac = nullptr;  // the current DAC section, or top level
    for (const IniLine& l : ini_parse(text)) {
        if (l.kind == IniLine::Kind::Section) {
            // Creates the device's entry even if no keys follow, and a repeated section for the
            // same device adds to the same entry. Any other header leads back to the top-level
            // keys.
            dac = starts_with(l.name, "DAC ") ? &cfg.dacs[dac_section_key(l.name.substr(4))] : nullptr;
            continue;
        }
        if (dac)
            dac_key(*dac, l.name, l.value);
        else
            top_key(cfg, l.name, l.value, path);
    }
    // Has to wait for the last line, because outputDevice and the section of the device it names
    // may come in either order.
    migrate_legacy_keys(cfg);
    return true;
}

// Gives the file's own settings, without the command line or any repair; a file that cannot be
// read gives the defaults.
Config config_load_file(const std::string& path) {
    Config cfg;
    cfg.settingsPath = path;
    config_read_ini(cfg, path);
    return cfg;
}

std::string config_ini_text(const Config& c) {
    std::string out;
    for (const char* line : kBanner) out += std::string(line) + "\n";
    out += "#\n";
    out += "# Orvik Sorvane Network Renderer settings. Lines starting with # are comments.\n"
           "# Written by the setup page - make changes there:\n#   http://<this PC>:";
    out += std::to_string(c.httpPort);
    out += "/renderer/setup\n"
           "# (Only edit this file by hand if the page cannot be reached, e.g. its\n"
           "# port is taken by another program; restart OrvikRenderer afterwards.)\n"
           "\n[UPnP]\n"
           "# Name shown in control points. Empty = \"Orvik Sorvane Network Renderer (<computer name>)\".\n"
           "friendlyName=";
    out += line_safe("friendlyName", c.friendlyName);
    out += "\n# Device identity. Generated on first run - leave it alone so control\n"
           "# points keep recognising this renderer.\nudn=";
    out += line_safe("udn", c.udn);
    out += "\nhttpPort=" + std::to_string(c.httpPort);
    out += "\neventPort=" + std::to_string(c.eventPort);
    out += "\n# LAN address to advertise. Empty = auto-detect.\nbindIp=";
    out += line_safe("bindIp", c.bindIp);
    out += "\n# 1 = report only FLAC/WAV/MP3 as playable (the short list JPLAY's\n"
           "# eventing was confirmed against). 0 = report every supported format.\n"
           "compatibleProtocolInfo=";
    out += flag(c.compatibleProtocolInfo);
    out += "\n# 1 = check https servers' certificates (Tidal, Qobuz, ...) against\n"
           "# the system certificate store.\ntlsVerify=";
    out += flag(c.tlsVerify);
    out += "\n# 1 = also offer OpenHome (the renderer keeps the playlist itself).\nopenHome=";
    out += flag(c.openHome);
    out += "\n\n[Updates]\n"
           "# When an Orvik Audio update is available: ask = ask on the setup page,\n"
           "# all = install every update automatically (only when nothing plays).\nupdateMode=";
    out += line_safe("updateMode", c.updateMode);
    out += "\n\n[Audio]\n"
           "# \"default\", the start of a device name, an index from\n"
           "# \"OrvikRenderer --list-devices\", or wdmks:<device> for WDM-KS.\noutputDevice=";
    out += line_safe("outputDevice", c.outputDevice);
    out += "\n# Release the audio device this many seconds after playback stops.\nidleTimeoutSec=";
    out += std::to_string(c.idleTimeoutSec);
    out += "\n# 1 = UPnP, audio engine and the audio render thread each on their own\n"
           "# cores, worked out from this PC's CPU (the core of logical processor 0\n"
           "# left to Linux). Not available below 4 cores.\npinCores=";
    out += flag(c.pinCores);
    out += "\n# Buffer sizes in MB: stream (default 512) and output (default 1024),\n"
           "# up to what the free RAM allows (see the setup page).\nstreamBufMb=";
    out += std::to_string(c.streamBufMb);
    out += "\noutputBufMb=" + std::to_string(c.outputBufMb);
    out += "\n# Delay streaming playback: a track from a streaming service (Tidal, Qobuz, ...) starts,\n"
           "# and plays again after an auto-pause, once this many seconds are buffered (0-30).\n"
           "streamingBufferSec=";
    out += std::to_string(c.streamingBufferSec);
    out += "\n# The Orvik Upsampler's settings are each DAC's own (v0.7.1), in the DAC's section below.\n"
           "\n[Logging]\n# Empty = no log at all.\nlogFile=";
    out += line_safe("logFile", c.logFile);
    out += "\n# 1 = verbose UPnP logging.\ndebug=";
    out += flag(c.debug);
    out += "\n# Audio engine: 0 warnings only, 1 info, 2 debug, 3 very verbose.\nengineLogLevel=";
    out += std::to_string(c.engineLogLevel);
    out += "\n";
    // config_load_path fills an empty imagesDir with this default. Saving it would tie the file to
    // the present program folder, so only a different folder is written.
    if (!c.imagesDir.empty() && c.imagesDir != platform::path_join(exe_dir(), "images")) {
        out += "\n# Folder holding the logo (LogoOrvik.jpg).\nimagesDir=";
        out += line_safe("imagesDir", c.imagesDir);
        out += "\n";
    }
    // The device sections must stay last: a general key written after a [DAC ...] header would be
    // read as that device's.
    for (const auto& [key, dac] : c.dacs) write_dac(out, key, dac);
    return out;
}

// Builds the whole file anew from the Config, so comments and unknown keys added by hand are lost,
// unlike with append_udn.
bool config_save(const Config& cfg, const std::string& path) {
    return ini_write_atomic(path, config_ini_text(cfg));
}

// config_load_path returns early for these modes. A new one-shot flag has to be added here, or
// running it could create or change the settings file.
bool config_one_shot_mode(const Config& c) {
    return c.listDevices || c.listDevicesFull || c.eqSelftest || !c.selftestFile.empty() ||
           c.engine || c.installService || c.uninstallService || c.restartServiceAfter != 0;
}

Config config_load_path(const std::string& settings_path, int argc, const char* const* argv) {
    Config cfg;
    cfg.settingsPath = settings_path;
    const bool was_read = config_read_ini(cfg, settings_path);

    config_apply_command_line(cfg, argc, argv);

    // 0 and 30 are accepted; -1 or 45 becomes 3. The old number is kept for the note further down.
    const int old_idle = cfg.idleTimeoutSec;
    const bool idle_fixed = old_idle < 0 || old_idle > 30;
    if (idle_fixed) cfg.idleTimeoutSec = 3;

    // A one-shot mode gets the corrected idle time in memory, but no new identity, no file write
    // and no filled-in name or images folder.
    if (config_one_shot_mode(cfg)) return cfg;

    const bool in_program_folder = platform::path_parent(settings_path) == exe_dir();
    if (cfg.udn.empty()) {
        cfg.udn = make_udn();
        // An existing file just gains the identity line, so the user's other text stays as it was.
        if (was_read) {
            if (!append_udn(settings_path, cfg.udn))
                config_note("Could not write the new device identity to " + settings_path +
                            " -- the device UUID will change on every start.");
        } else {
            // Starts from defaults and not from cfg, so that values given on the command line for
            // this run do not become permanent.
            Config fresh;
            fresh.settingsPath = settings_path;
            fresh.udn = cfg.udn;
            // A first run with its settings outside the program folder gets a log beside them. cfg
            // takes the same path, so this run already logs there.
            if (!in_program_folder && fresh.logFile.empty()) {
                fresh.logFile = path_beside(settings_path, kLogName);
                cfg.logFile = fresh.logFile;
            }
            if (!config_save(fresh, settings_path))
                config_note("Could not create " + settings_path +
                            " -- running on defaults; the device UUID will change on every start.");
        }
    }
    if (idle_fixed && was_read) {
        // Read again for two reasons: cfg may hold command-line values that must not be saved, and
        // the file may have gained its identity a moment ago, which a rewrite has to keep.
        Config fresh = config_load_file(settings_path);
        fresh.idleTimeoutSec = cfg.idleTimeoutSec;
        const std::string now = std::to_string(cfg.idleTimeoutSec);
        if (config_save(fresh, settings_path))
            config_note("Release DAC when playback is stopped after was " + std::to_string(old_idle) +
                        " s, outside 0 to 30 s -- set to " + now + " s.");
        else
            config_note("Could not write the release time to " + settings_path + " -- " + now +
                        " s is used until it is saved on the setup page.");
    }
    // Filled in after the writes, so the file keeps the empty name and a renamed computer shows
    // its new name at the next start. The images folder works the same way.
    if (cfg.friendlyName.empty())
        cfg.friendlyName = "Orvik Sorvane Network Renderer (" + computer_name() + ")";
    if (cfg.imagesDir.empty()) cfg.imagesDir = platform::path_join(exe_dir(), "images");
    return cfg;
}

Config config_load(int argc, const char* const* argv) {
    return config_load_path(platform::path_join(config_dir(), kIniName), argc, argv);
}

// Works in two phases: until take is called, messages are kept; afterwards they go straight to the
// log.
void SettingsNoteStore::note(const std::string& message) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (logging_started_) {
        // Released before logging, so a slow log write does not hold up other callers, and a note
        // sent from within it would not wait for its own lock.
        lock.unlock();
        if (log_enabled()) log_write(LOG_WARN, "config", message);
        return;
    }
    // At most 64 messages are kept and further ones are dropped, which also keeps the search for
    // duplicates short. Repeats are to be expected, because config_load_path may read the same
    // file twice.
    if (kept_.size() >= 64) return;
    for (const std::string& m : kept_)
        if (m == message) return;
    kept_.push_back(message);
}

// The switch to logging and the swap happen under one lock, so a note from another thread ends up
// either in the returned list or on the logging path. A second call returns an empty list.
std::vector<std::string> SettingsNoteStore::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    logging_started_ = true;
    std::vector<std::string> out;
    out.swap(kept_);
    return out;
}

void config_note(const std::string& message) {
    {
        // The observer runs with this lock held, so it must not call config_note or
        // config_note_set_observer itself. It sees repeated messages and those beyond the store's
        // limit too.
        std::lock_guard<std::mutex> lock(g_observer_mutex);
        if (g_observer) g_observer(message);
    }
    note_store().note(message);
}

std::vector<std::string> config_notes_take() { return note_store().take(); }

// Waits for a running observer call to end, so the old observer is no longer in use once this
// returns. An empty function turns observing off.
void config_note_set_observer(std::function<void(const std::string&)> observer) {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    g_observer = std::move(observer);
}
