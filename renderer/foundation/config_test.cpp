/*
 * GoogleTest cases that fix the behaviour of the settings record: device keys, defaults, storing
 * and applying a DAC's settings, the two comparisons, the identity text and the value checks. Each
 * test builds its own records, so none depends on another having run. The exact problem texts and
 * the order in which the checks report them are part of what is tested, so rewording a message or
 * reordering a check needs a change here too.
 */
#include "renderer/foundation/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

// "wdmks:  " loses its blanks, then its prefix, and the empty rest becomes "default". The
// upper-case row stays whole because the prefix match is case-sensitive.
TEST(DacSectionKey, Normalises) {
    struct Case { const char* in; const char* want; } cases[] = {
        {"  My DAC \t", "My DAC"},
        {"wdmks: My DAC ", "My DAC"},
        {" wdmks:My DAC", "My DAC"},
        {"wdmks:", "default"},
        {"wdmks:  ", "default"},
        {"", "default"},
        {" \r\n", "default"},
        {"WDMKS:My DAC", "WDMKS:My DAC"},
        {"default", "default"},
    };
    for (const auto& c : cases) EXPECT_EQ(dac_section_key(c.in), c.want) << c.in;
}

// The two records differ on autoDownsample: true in Config, false in DacSettings. Applying an
// unknown key to a fresh Config therefore turns it off.
TEST(ConfigDefaults, RecordAndDac) {
    Config c;
    EXPECT_EQ(c.httpPort, 8300);
    EXPECT_EQ(c.eventPort, 8301);
    EXPECT_EQ(c.updateMode, "ask");
    EXPECT_EQ(c.outputDevice, "default");
    EXPECT_TRUE(c.autoDownsample);
    EXPECT_TRUE(c.tlsVerify);
    EXPECT_TRUE(c.pinCores);
    EXPECT_EQ(c.selftestContainer, 4);
    EXPECT_EQ(c.selftestUpsample, -1);
    EXPECT_EQ(c.eqPreamp, -3.0);
    EXPECT_EQ(c.eqLeft.subsonicHz, 18.0);
    EXPECT_EQ(c.eqLeft.subsonicSlope, 24);
    DacSettings d;
    EXPECT_TRUE(d.backendWdmks);
    EXPECT_FALSE(d.autoDownsample);
    EXPECT_EQ(d.upsampleBits, 24);
    EXPECT_EQ(d.upsamplePace, 1);
    EqBand b;
    EXPECT_EQ(b.freq, 1000.0);
    EXPECT_EQ(b.q, 0.7071);
    EXPECT_TRUE(b.enabled);
}

// The values set first differ from the DacSettings defaults, so the expectations hold only if the
// call really resets them.
TEST(ConfigApplyDac, UnknownKeyGivesDefaultsAndKeepsDevice) {
    Config c;
    c.outputDevice = "wdmks:Other";
    c.autoDownsample = true;
    c.latencyMs = 20;
    c.eqPreamp = -9;
    c.upsampleBits = 16;
    EXPECT_FALSE(config_apply_dac(c, "Nothing saved"));
    EXPECT_FALSE(c.autoDownsample);
    EXPECT_EQ(c.latencyMs, 80);
    EXPECT_EQ(c.eqPreamp, -3.0);
    EXPECT_EQ(c.upsampleBits, 24);
    EXPECT_EQ(c.outputDevice, "wdmks:Other");
}

// The calls build on each other: the last one expects the device name left by "Shared DAC", so
// their order matters.
TEST(ConfigApplyDac, SavedBackEndSetsDevice) {
    Config c;
    DacSettings ks;
    ks.backendWdmks = true;
    ks.latencyMs = 40;
    DacSettings wasapi;
    wasapi.backendWdmks = false;
    DacSettings def;
    def.backendWdmks = false;
    c.dacs["KS DAC"] = ks;
    c.dacs["Shared DAC"] = wasapi;
    c.dacs["default"] = def;
    EXPECT_TRUE(config_apply_dac(c, "KS DAC"));
    EXPECT_EQ(c.outputDevice, "wdmks:KS DAC");
    EXPECT_EQ(c.latencyMs, 40);
    EXPECT_TRUE(config_apply_dac(c, "Shared DAC"));
    EXPECT_EQ(c.outputDevice, "Shared DAC");
    EXPECT_TRUE(config_apply_dac(c, "default"));
    EXPECT_EQ(c.outputDevice, "Shared DAC");  // "default" never renames the device
}

// Every audio value set here differs from its DacSettings default, so a field missed when storing
// would come back as the default and fail below.
TEST(ConfigApplyDac, StoreThenApplyGivesSameWorkingCopy) {
    Config c;
    c.outputDevice = "wdmks: USB DAC ";
    c.latencyMs = 33;
    c.maxBitDepth = 24;
    c.bitDepthMode = false;
    c.maxSampleRate = 192000;
    c.autoDownsample = true;
    c.dsd = true;
    c.eqEnabled = true;
    c.eqChannels = true;
    c.eqLeft.bands[3] = EqBand{1, 120.0, -2.5, 0.9, false};
    c.eqRight.subsonicOn = true;
    c.eqPreamp = -6.5;
    c.upsample = true;
    c.upsampleGain = -1.5;
    c.upsampleRatio = 8;
    c.upsampleMaxRate = 384000;
    c.upsampleUpTo = 96000;
    c.upsampleBits = 32;
    c.upsamplePace = 0;
    // Plants an old entry with the flag set, to show that storing replaces the entry rather than
    // merging into it.
    c.dacs["USB DAC"].legacyDopSeen = true;
    dac_settings_store_current(c);
    ASSERT_EQ(c.dacs.count("USB DAC"), 1u);
    const DacSettings& d = c.dacs["USB DAC"];
    EXPECT_TRUE(d.eqKeysPresent);
    EXPECT_TRUE(d.upsampleKeysPresent);
    EXPECT_FALSE(d.legacyDopSeen);
    EXPECT_TRUE(d.backendWdmks);

    // Only the map is carried over, so the settings must reach this fresh record through the saved
    // entry.
    Config back;
    back.dacs = c.dacs;
    EXPECT_TRUE(config_apply_dac(back, "USB DAC"));
    EXPECT_EQ(back.outputDevice, "wdmks:USB DAC");
    EXPECT_EQ(back.latencyMs, 33);
    EXPECT_EQ(back.maxBitDepth, 24);
    EXPECT_FALSE(back.bitDepthMode);
    EXPECT_EQ(back.maxSampleRate, 192000);
    EXPECT_TRUE(back.autoDownsample);
    EXPECT_TRUE(back.dsd);
    EXPECT_TRUE(back.eqEnabled);
    EXPECT_TRUE(back.eqChannels);
    // Checked first because bands[3] would insert a default band if the number were missing.
    ASSERT_EQ(back.eqLeft.bands.count(3), 1u);
    EXPECT_EQ(back.eqLeft.bands[3].type, 1);
    EXPECT_FALSE(back.eqLeft.bands[3].enabled);
    EXPECT_TRUE(back.eqRight.subsonicOn);
    EXPECT_EQ(back.eqPreamp, -6.5);
    EXPECT_TRUE(back.upsample);
    EXPECT_EQ(back.upsampleGain, -1.5);
    EXPECT_EQ(back.upsampleRatio, 8);
    EXPECT_EQ(back.upsampleMaxRate, 384000);
    EXPECT_EQ(back.upsampleUpTo, 96000);
    EXPECT_EQ(back.upsampleBits, 32);
    EXPECT_EQ(back.upsamplePace, 0);
}

// Bands 1 and 2 must vanish when band 5 arrives; merging the maps would leave three.
TEST(ConfigApplyDac, BandsAreReplacedWhole) {
    Config c;
    c.eqLeft.bands[1] = EqBand{};
    c.eqLeft.bands[2] = EqBand{};
    DacSettings d;
    d.eqLeft.bands[5] = EqBand{};
    c.dacs["X"] = d;
    config_apply_dac(c, "X");
    ASSERT_EQ(c.eqLeft.bands.size(), 1u);
    EXPECT_EQ(c.eqLeft.bands.begin()->first, 5);
}

// b is reset from a before each group, so every result comes from that group's changes alone.
TEST(ConfigCompare, EngineAndRestart) {
    const Config a;
    Config b = a;
    b.pinCores = false;
    EXPECT_FALSE(config_engine_equal(a, b));
    EXPECT_FALSE(config_restart_equal(a, b));

    b = a;
    b.eqEnabled = true;
    b.eqLeft.bands[1] = EqBand{};
    b.upsample = true;
    b.upsampleRatio = 4;
    EXPECT_TRUE(config_engine_equal(a, b));

    b = a;
    b.tlsVerify = false;
    b.updateMode = "all";
    b.imagesDir = "/x";
    b.idleTimeoutSec = 10;
    EXPECT_TRUE(config_restart_equal(a, b));

    b = a;
    b.logFile = "/tmp/x.log";
    EXPECT_FALSE(config_engine_equal(a, b));
    EXPECT_FALSE(config_restart_equal(a, b));

    // Both names give the key "default", but the engine comparison uses the full text, prefix
    // included. The restart comparison does not look at the device.
    b = a;
    b.outputDevice = "wdmks:default";
    EXPECT_FALSE(config_engine_equal(a, b));
    EXPECT_TRUE(config_restart_equal(a, b));

    b = a;
    b.httpPort = 9000;
    EXPECT_TRUE(config_engine_equal(a, b));
    EXPECT_FALSE(config_restart_equal(a, b));
}

// The length of 41 is the five characters of "uuid:" plus 32 hex digits and four dashes.
TEST(MakeUdn, VersionFourForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = make_udn();
        ASSERT_EQ(u.size(), 41u) << u;
        ASSERT_EQ(u.compare(0, 5, "uuid:"), 0) << u;
        const std::string id = u.substr(5);
        for (size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-') << u;
        EXPECT_EQ(id[14], '4') << u;
        // Counting the dashes, position 19 holds the variant digit, whose top two bits are fixed
        // at 10.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << u;
        for (size_t p = 0; p < id.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) continue;
            EXPECT_NE(std::string("0123456789abcdef").find(id[p]), std::string::npos) << u;
        }
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// The first two rows sit exactly on the limits, which are allowed. The last row breaks every rule
// and must report the type, the first one checked.
TEST(EqChecks, Band) {
    struct Case { EqBand band; const char* want; } cases[] = {
        {{0, 20000.0, 6.0, 30.0, true}, ""},
        {{2, 20.0, -20.0, 0.1, true}, ""},
        {{3, 1000.0, 0.0, 1.0, true}, "type must be peak, lowshelf or highshelf"},
        {{0, 19.99, 0.0, 1.0, true}, "frequency must be 20 to 20000 Hz"},
        {{0, NAN, 0.0, 1.0, true}, "frequency must be 20 to 20000 Hz"},
        {{0, 1000.0, 6.01, 1.0, true}, "gain must be -20 to +6 dB"},
        {{0, 1000.0, NAN, 1.0, true}, "gain must be -20 to +6 dB"},
        {{0, 1000.0, 0.0, 30.5, true}, "Q must be 0.1 to 30"},
        {{9, 5.0, 99.0, 99.0, true}, "type must be peak, lowshelf or highshelf"},
    };
    for (const auto& c : cases) EXPECT_EQ(eq_band_check(c.band), c.want);
}

TEST(EqChecks, PreampAndSubsonic) {
    EXPECT_EQ(eq_preamp_check(0.0), "");
    EXPECT_EQ(eq_preamp_check(-12.0), "");
    EXPECT_EQ(eq_preamp_check(0.1), "preamp must be -12 to 0 dB");
    EXPECT_EQ(eq_preamp_check(NAN), "preamp must be -12 to 0 dB");
    EXPECT_EQ(eq_subsonic_check(24, 1.0), "");
    EXPECT_EQ(eq_subsonic_check(48, 20.0), "");
    EXPECT_EQ(eq_subsonic_check(24, 20.5), "subsonic filter frequency must be 1 to 20 Hz");
    // Slope and frequency are both wrong here; the frequency is checked first and gives the
    // message.
    EXPECT_EQ(eq_subsonic_check(7, 0.5), "subsonic filter frequency must be 1 to 20 Hz");
    EXPECT_EQ(eq_subsonic_check(18, 10.0), "subsonic filter slope must be 12, 24, 36 or 48 dB/octave");
}

TEST(EqChecks, Round) {
    // The gain is an exact tie, -22.5 tenths, and goes to -23. Q becomes 707.15 thousandths and
    // drops to 707.
    EqBand b{0, 1234.56, -2.25, 0.70715, true};
    eq_band_round(b);
    EXPECT_DOUBLE_EQ(b.freq, 1234.6);
    EXPECT_DOUBLE_EQ(b.gain, -2.3);  // halves away from zero
    EXPECT_DOUBLE_EQ(b.q, 0.707);
}

// Exact comparison works because multiples of 0.5 have exact binary values. -0.25 doubles to -0.5,
// rounds to -1 and ends at -0.5.
TEST(UpsamplerChecks, GainClamp) {
    struct Case { double in; double want; } cases[] = {
        {2.0, 0.0}, {-7.3, -6.0}, {-1.3, -1.5}, {-1.2, -1.0}, {-0.25, -0.5}, {NAN, 0.0}, {-6.0, -6.0},
    };
    for (const auto& c : cases) EXPECT_EQ(ups_gain_clamp(c.in), c.want) << c.in;
}

TEST(UpsamplerChecks, ValidSets) {
    for (int r : {0, 2, 4, 8, 16, 32, 64}) EXPECT_TRUE(ups_ratio_valid(r)) << r;
    for (int r : {1, 3, 128, -2}) EXPECT_FALSE(ups_ratio_valid(r)) << r;
    for (int r : {0, 96000, 192000, 384000, 768000, 1536000, 3072000}) EXPECT_TRUE(ups_max_rate_valid(r));
    for (int r : {44100, 6144000, -1}) EXPECT_FALSE(ups_max_rate_valid(r)) << r;
    int up_to_count = 0;
    // Each accepted rate adds 1. Of the thirteen listed, 1536000 and 22050 must be refused, which
    // leaves 11.
    for (int r : {0, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000, 1536000, 22050})
        up_to_count += ups_up_to_valid(r);
    EXPECT_EQ(up_to_count, 11);
}

}  // namespace
