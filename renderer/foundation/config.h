#pragma once
// The renderer's settings record: what the settings file and the command line say,
// plus the small checks and moves the reader, the setup page and the DAC watch share.
//
// One Config is built at start; every thread and the engine child work on copies.
// All members are values, so a copy is deep and independent.

#include <map>
#include <string>

// One EQ band. Frequencies in Hz, gain in dB.
struct EqBand {
    int type = 0;  // 0 peak, 1 lowshelf, 2 highshelf
    double freq = 1000.0;  // 20 to 20000
    double gain = 0.0;     // -20 to +6
    double q = 0.7071;     // 0.1 to 30
    bool enabled = true;   // false is written as a trailing ",off"
};

// One channel's EQ: bands by number (1 to 20, ascending) and the subsonic filter.
struct EqChannel {
    std::map<int, EqBand> bands;
    bool subsonicOn = false;
    double subsonicHz = 18.0;  // 1 to 20
    int subsonicSlope = 24;    // dB per octave: 12, 24, 36 or 48
};

// The saved audio settings of one DAC (one "[DAC <key>]" section).
struct DacSettings {
    bool backendWdmks = true;  // backendPriority: true WDM kernel streaming, false WASAPI
    int latencyMs = 80;
    int maxBitDepth = 0;  // 0 = no cap
    bool bitDepthMode = true;  // true native word length, false always the largest
    int maxSampleRate = 0;  // 0 = no limit
    bool autoDownsample = false;
    bool dsd = false;  // true DoP ("dop"), false converted to PCM ("pcm")

    // The EQ fields are written only when the section held EQ keys.
    bool eqKeysPresent = false;
    bool eqEnabled = false;
    bool eqChannels = false;  // true separate, false linked
    EqChannel eqLeft;
    EqChannel eqRight;
    double eqPreamp = -3.0;

    // The upsampler fields are written only when the section held upsampler keys.
    bool upsampleKeysPresent = false;
    bool upsample = false;
    double upsampleGain = 0.0;
    int upsampleRatio = 0;
    int upsampleMaxRate = 0;
    int upsampleUpTo = 0;
    int upsampleBits = 24;
    int upsamplePace = 1;

    // The section used the old key "enableDoP"; the setup page rewrites it as "dsd".
    bool legacyDopSeen = false;
};

struct Config {
    // [UPnP]
    std::string friendlyName;  // filled at load when empty
    std::string udn;           // "uuid:" + UUID; made on first run
    int httpPort = 8300;
    int eventPort = 8301;
    std::string bindIp;  // empty: detect the LAN address at start
    bool compatibleProtocolInfo = false;
    bool tlsVerify = true;
    bool openHome = false;

    // [Updates]
    std::string updateMode = "ask";  // "ask" or "all"

    // [Logging]
    std::string logFile;  // empty: no log at all
    bool debug = false;
    int engineLogLevel = 1;  // 0 warnings, 1 info, 2 debug, 3 very verbose

    std::string imagesDir;  // filled at load when empty

    // [Audio] and the current device's working copy of its DAC settings.
    std::string outputDevice = "default";  // "wdmks:" prefix selects kernel streaming
    int latencyMs = 80;
    int maxBitDepth = 0;
    bool bitDepthMode = true;
    int idleTimeoutSec = 3;  // 0 to 30
    int maxSampleRate = 0;
    bool autoDownsample = true;
    bool pinCores = true;
    bool dsd = false;

    // Saved settings of every known DAC by device key (dac_section_key).
    std::map<std::string, DacSettings> dacs;

    int streamBufMb = 512;
    int outputBufMb = 1024;
    int streamingBufferSec = 3;  // 0 to 30

    bool upsample = false;
    double upsampleGain = 0.0;  // 0 to -6 in 0.5 dB steps
    int upsampleRatio = 0;      // 0 = as high as this PC allows
    int upsampleMaxRate = 0;    // 0 = no limit
    int upsampleUpTo = 0;       // 0 = as high as this PC allows
    int upsampleBits = 24;
    int upsamplePace = 1;  // 1 paced, 0 the whole track at once

    bool eqEnabled = false;
    bool eqChannels = false;  // true separate, false linked (left serves both)
    EqChannel eqLeft;
    EqChannel eqRight;
    double eqPreamp = -3.0;  // -12 to 0

    // Set by the reader when EQ keys / the key "upsample" stood outside any DAC section.
    bool legacyEqSeen = false;
    bool legacyUpsampleSeen = false;

    // Command line.
    bool listDevices = false;
    bool listDevicesFull = false;
    int selftestRate = 0;
    int selftestContainer = 4;
    bool selftestDop = false;
    int selftestSeek = 0;
    int selftestUpsample = -1;  // 1 for "standard" or "1"
    int selftestRatio = 0;
    std::string selftestFile;  // --engine-selftest
    bool eqSelftest = false;
    bool engine = false;  // this process is the audio engine child
    bool installService = false;
    bool uninstallService = false;
    bool noBootWait = false;
    int restartServiceAfter = 0;  // process id
    int waitPid = 0;              // process id

    // The settings file this record was read from and is written to.
    std::string settingsPath;
};

// Device key of a device name or of outputDevice: trimmed, a leading "wdmks:"
// (exact case) dropped and trimmed again, "default" when empty.
std::string dac_section_key(const std::string& device);

// The current device's working copy as saved settings (both keys-present flags set).
DacSettings dac_settings_from_config(const Config& cfg);
// Stores the working copy under the key of outputDevice, replacing the entry.
void dac_settings_store_current(Config& cfg);
// Makes a device current: its saved settings (or the defaults) become the working
// copy. Returns whether settings were saved for the key.
bool config_apply_dac(Config& cfg, const std::string& key);

// True when the audio engine can keep running with b instead of a.
bool config_engine_equal(const Config& a, const Config& b);
// True when the renderer need not restart for b instead of a.
bool config_restart_equal(const Config& a, const Config& b);

// A new device identity: "uuid:" + a random version-4 UUID.
std::string make_udn();

// Value checks: the empty text, or the problem as a sentence fragment.
std::string eq_band_check(const EqBand& band);
std::string eq_preamp_check(double preamp);
std::string eq_subsonic_check(int slope, double freq);
// Rounds as stored: frequency and gain to 0.1, Q to 0.001.
void eq_band_round(EqBand& band);

// 0 to -6 dB in 0.5 dB steps; not a number gives 0.
double ups_gain_clamp(double gain);
bool ups_ratio_valid(int ratio);
bool ups_max_rate_valid(int rate);
bool ups_up_to_valid(int rate);
