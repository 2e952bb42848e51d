/*
 * Exercises reading, saving and the start-up load of the renderer's settings file against real
 * files in temporary folders. Most tests write a settings text, load it through the fixture, then
 * check the resulting Config together with the exact messages the load produced, which an observer
 * gathers. Writer tests go the other way: they compare the generated text, then save and read it
 * back to show that nothing is lost or added. A global object redirects the data folder before the
 * first test runs, because the settings folder is fixed at its first use.
 */
#include "renderer/foundation/settings_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"

namespace {

// mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a string
// literal. Each call makes a new folder, so tests that run at the same time do not share files.
std::string make_temp_dir(const char* what) {
    std::string tmpl = std::string("/tmp/orvik-") + what + "-XXXXXX";
    return mkdtemp(tmpl.data());
}

// Every test of this program sees a temporary data folder, never the real one.
struct TempProgramData {
    // Members are initialised before the constructor body runs, so the folder exists by the time
    // its name goes into the environment. The object is global, so this happens before main and
    // therefore before a test can call config_dir(), which keeps its first answer for the whole
    // process.
    std::string dir = make_temp_dir("programdata");
    TempProgramData() { setenv("ProgramData", dir.c_str(), 1); }
    ~TempProgramData() { std::filesystem::remove_all(dir); }
} g_program_data;

// Binary mode keeps \r\n as it is, which the byte-for-byte comparisons of appended files rely on.
// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content of the file. The stream is a temporary, so it is flushed and closed
// at the end of the statement and the caller can read the file at once.
void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own folder, settings path and message list. Tests pick one of two ways in:
// read() parses a text with no command line and no first-run work, while load() runs the full
// start-up path on whatever is at path_.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("settings");
        path_ = dir_ + "/OrvikRenderer.ini";
        // The observer belongs to the whole process and captures this fixture, so it must not
        // outlive the test. It receives repeated messages too, which the kept list would drop, so
        // notes_ can hold the same text twice.
        config_note_set_observer([this](const std::string& m) { notes_.push_back(m); });
    }
    void TearDown() override {
        // Removed first, because the lambda points into this fixture and a later config_note call
        // would otherwise write to a destroyed object.
        config_note_set_observer(nullptr);
        std::filesystem::remove_all(dir_);
    }
    // Messages are cleared between writing and loading, so notes_ afterwards holds just what this
    // one load reported. Several calls in one test each overwrite the same file; the Config
    // returned by an earlier call is a separate object and stays usable.
    Config read(const std::string& text) {
        spit(path_, text);
        notes_.clear();
        return config_load_file(path_);
    }
    // Puts a program name in front, since argument parsing starts after argv[0]. The array has no
    // closing null pointer, so its length is given by argc alone. Unlike read(), this neither
    // writes the file nor clears notes_; a test that compares the whole list has to clear it
    // first.
    Config load(std::vector<const char*> args = {}) {
        args.insert(args.begin(), "OrvikRenderer");
        return config_load_path(path_, static_cast<int>(args.size()), args.data());
    }
    // Matches the complete message text, not a part of it.
    bool noted(const std::string& m) const {
        return std::find(notes_.begin(), notes_.end(), m) != notes_.end();
    }
    // path_ normally lies inside dir_, but a test may point it elsewhere; clean-up goes by dir_
    // and so still works.
    std::string dir_, path_;
    std::vector<std::string> notes_;
};

// ---- the settings folder ----

TEST(SettingsFolder, UnderProgramData) {
    // This test uses no fixture and depends on the environment set up by g_program_data. It also
    // needs no OrvikRenderer.ini beside the test program, since that would make the program folder
    // the settings folder.
    const std::string dir = config_dir();
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    EXPECT_NE(dir.find("/Orvik Audio/Orvik Renderer"), std::string::npos) << dir;
    EXPECT_EQ(config_dir(), dir);
    EXPECT_EQ(default_log_path(), dir + "/OrvikRenderer.log");
}

// ---- reading ----

TEST_F(SettingsFileTest, MissingFileLeavesDefaults) {
    Config c;
    // Any value other than the default of 80 will do: if a failed read reset the Config, the 5
    // would be gone.
    c.latencyMs = 5;
    EXPECT_FALSE(config_read_ini(c, dir_ + "/none.ini"));
    EXPECT_EQ(c.latencyMs, 5);
    // Unlike config_read_ini, this call has no failure result: a missing file gives defaults with
    // the path still remembered. The empty udn and name show that the identity is made elsewhere,
    // in the start-up load.
    const Config f = config_load_file(dir_ + "/none.ini");
    EXPECT_EQ(f.settingsPath, dir_ + "/none.ini");
    EXPECT_TRUE(f.udn.empty());
    EXPECT_TRUE(f.friendlyName.empty());
}

TEST_F(SettingsFileTest, TopLevelValues) {
    // Some of these lines test tolerance. In "8300x" the digits are taken and the rest is ignored;
    // as 8300 is also the default, it is the empty message list that shows the value was accepted.
    // The keys pinCores, bufferMaxWaitSec and upsampleFilter are recognised without a message
    // although pinCores has no effect, and upsampleFilter does not count as an old upsampler key.
    const Config c = read(
        "friendlyName=Living room\nudn=uuid:abc\nhttpPort=8300x\neventPort=9001\nbindIp=10.0.0.2\n"
        "compatibleProtocolInfo=yes\ntlsVerify=0\nopenHome=on\nupdateMode=all\nlogFile=/var/log/r.log\n"
        "debug=true\nengineLogLevel=2\nimagesDir=/img\noutputDevice=wdmks:USB DAC\nidleTimeoutSec=7\n"
        "pinCores=0\nstreamBufMb=256\noutputBufMb=2048\nbufferMaxWaitSec=9\nstreamingBufferSec=12\n"
        "upsampleFilter=x\n");
    EXPECT_TRUE(notes_.empty()) << notes_[0];
    EXPECT_EQ(c.friendlyName, "Living room");
    EXPECT_EQ(c.udn, "uuid:abc");
    EXPECT_EQ(c.httpPort, 8300);
    EXPECT_EQ(c.eventPort, 9001);
    EXPECT_EQ(c.bindIp, "10.0.0.2");
    EXPECT_TRUE(c.compatibleProtocolInfo);
    EXPECT_FALSE(c.tlsVerify);
    EXPECT_TRUE(c.openHome);
    EXPECT_EQ(c.updateMode, "all");
    EXPECT_EQ(c.logFile, "/var/log/r.log");
    EXPECT_TRUE(c.debug);
    EXPECT_EQ(c.engineLogLevel, 2);
    EXPECT_EQ(c.imagesDir, "/img");
    EXPECT_EQ(c.outputDevice, "wdmks:USB DAC");
    EXPECT_EQ(c.idleTimeoutSec, 7);
    EXPECT_TRUE(c.pinCores);  // never read from the file
    EXPECT_EQ(c.streamBufMb, 256);
    EXPECT_EQ(c.outputBufMb, 2048);
    EXPECT_EQ(c.streamingBufferSec, 12);
    EXPECT_FALSE(c.legacyEqSeen);
    EXPECT_FALSE(c.legacyUpsampleSeen);
    // The writer must agree with the reader here: since a 0 in the file is ignored, the saved text
    // has to show the value really in use.
    EXPECT_EQ(config_ini_text(c).find("pinCores=0"), std::string::npos);
    EXPECT_NE(config_ini_text(c).find("\npinCores=1\n"), std::string::npos);
}

TEST_F(SettingsFileTest, SectionsScopeKeys) {
    // A key's meaning depends on the last header above it. "[DAC wdmks: USB DAC]" and "[DAC USB
    // DAC]" name the same device once the prefix and the blank after it are removed, so their keys
    // add up in one entry: latencyMs 40 from the first, maxBitDepth 24 from the second.
    const Config c = read(
        "latencyMs=1\n"                       // top level: not a top-level key
        "[DAC wdmks: USB DAC]\nlatencyMs=40\n"
        "[Audio]\nhttpPort=9100\n"            // a non-DAC header is top level again
        "[DAC USB DAC]\nmaxBitDepth=24\nbackendPriority=wasapi\n"
        "[DAC]\neventPort=9101\n"             // "DAC" without the blank is no DAC section
        "[DAC Other]\n");
    EXPECT_TRUE(noted("Unknown setting in ini file: latencyMs"));
    EXPECT_EQ(c.httpPort, 9100);
    EXPECT_EQ(c.eventPort, 9101);
    ASSERT_EQ(c.dacs.size(), 2u);
    const DacSettings& d = c.dacs.at("USB DAC");
    EXPECT_EQ(d.latencyMs, 40);
    EXPECT_EQ(d.maxBitDepth, 24);
    EXPECT_FALSE(d.backendWdmks);
    // A header with no keys below it still creates an entry, filled with the defaults.
    EXPECT_EQ(c.dacs.at("Other").latencyMs, 80);
}

TEST_F(SettingsFileTest, CurrentDeviceSectionBecomesWorkingCopy) {
    // After the whole file is read, the section of the chosen device is copied into the top-level
    // fields of the Config. Its backend also decides the prefix of outputDevice: the file says
    // "USB DAC", the section says wdmks, and the result is "wdmks:USB DAC".
    const Config c = read(
        "outputDevice=USB DAC\n"
        "[DAC USB DAC]\nbackendPriority=wdmks\nlatencyMs=25\nbitDepthMode=0\nmaxSampleRate=192000\n"
        "autoDownsample=1\ndsd=dop\n");
    EXPECT_EQ(c.outputDevice, "wdmks:USB DAC");
    EXPECT_EQ(c.latencyMs, 25);
    EXPECT_FALSE(c.bitDepthMode);
    EXPECT_EQ(c.maxSampleRate, 192000);
    EXPECT_TRUE(c.autoDownsample);
    EXPECT_TRUE(c.dsd);
    const Config none = read("outputDevice=Unsaved DAC\n");
    EXPECT_FALSE(none.autoDownsample);  // a device without saved settings
    // With no section there is no backend to apply, so the name stays exactly as written.
    EXPECT_EQ(none.outputDevice, "Unsaved DAC");
}

TEST_F(SettingsFileTest, DacKeys) {
    // dsd and the older enableDoP set the same flag and the later line wins, so sections A and B
    // give them in opposite orders. The gain is stored in coarser steps than it is written: -1.3
    // comes back as -1.5, which fits steps of 0.5 (-1.3 / 0.5 = -2.6, rounded to -3).
    const Config c = read(
        "[DAC A]\ndsd=DOP\nenableDoP=yes\nupsampleDither=1\nupsampleShaper=2\n"
        "[DAC B]\nenableDoP=0\ndsd=dop\nfoo=1\n"
        "[DAC C]\nupsampleBits=17\n"
        "[DAC D]\nupsample=1\nupsampleGain=-1.3\nupsampleRatio=16\nupsampleMaxRate=768000\n"
        "upsampleUpTo=96000\nupsampleBits=20\nupsamplePace=0\n");
    const DacSettings& a = c.dacs.at("A");
    EXPECT_TRUE(a.dsd);  // enableDoP came last
    EXPECT_TRUE(a.legacyDopSeen);
    EXPECT_FALSE(a.upsampleKeysPresent);  // the two ignored keys do not count
    EXPECT_TRUE(c.dacs.at("B").dsd);
    EXPECT_TRUE(noted("Unknown DAC setting in ini file: foo"));
    EXPECT_TRUE(c.dacs.at("C").upsampleKeysPresent);  // set also for a refused value
    EXPECT_EQ(c.dacs.at("C").upsampleBits, 24);
    EXPECT_TRUE(noted("upsampleBits must be 16, 18, 20, 22, 24 or 32 - using 24"));
    const DacSettings& d = c.dacs.at("D");
    EXPECT_TRUE(d.upsample);
    EXPECT_EQ(d.upsampleGain, -1.5);
    EXPECT_EQ(d.upsampleRatio, 16);
    EXPECT_EQ(d.upsampleMaxRate, 768000);
    EXPECT_EQ(d.upsampleUpTo, 96000);
    EXPECT_EQ(d.upsampleBits, 20);
    EXPECT_EQ(d.upsamplePace, 0);
}

TEST_F(SettingsFileTest, RefusedValuesAreReportedAndKept) {
    // Each text breaks one rule and must give exactly one message. Key names are case-sensitive,
    // hence the refusal of HttpPort. At top level upsampleRatio and upsampleMaxRate are still
    // understood as old keys and checked for range, whereas upsampleUpTo, upsampleBits and
    // upsamplePace exist only in a DAC section and are unknown there.
    struct Case { const char* text; const char* note; } cases[] = {
        {"streamingBufferSec=31\n", "streamingBufferSec must be 0-30 - using 3"},
        {"streamingBufferSec=-1\n", "streamingBufferSec must be 0-30 - using 3"},
        {"upsampleRatio=3\n", "upsampleRatio must be 0, 2, 4, 8, 16, 32 or 64 - using 0 (as high as this PC allows)"},
        {"upsampleMaxRate=44100\n", "upsampleMaxRate must be 0, 96000, 192000, 384000, 768000, 1536000 or 3072000 - using 0 (no limit)"},
        {"upsampleUpTo=1\n", "Unknown setting in ini file: upsampleUpTo"},
        {"upsampleBits=24\n", "Unknown setting in ini file: upsampleBits"},
        {"upsamplePace=1\n", "Unknown setting in ini file: upsamplePace"},
        {"HttpPort=1\n", "Unknown setting in ini file: HttpPort"},
        {"[DAC X]\nupsampleRatio=5\n", "upsampleRatio must be 0, 2, 4, 8, 16, 32 or 64 - using 0 (as high as allowed)"},
        {"[DAC X]\nupsampleMaxRate=1\n", "upsampleMaxRate must be 0, 96000, 192000, 384000, 768000, 1536000 or 3072000 - using 0 (no limit)"},
        {"[DAC X]\nupsampleUpTo=22050\n", "upsampleUpTo must be 0 (as high as this PC allows) or a track rate from 44100 to 768000 - using 0"},
        {"[DAC X]\nupsamplePace=2\n", "upsamplePace must be 0 (the whole track at once) or 1 (paced) - using 1"},
        {"httpPort=0\n", "httpPort must be 1-65535 - using 8300"},
        {"httpPort=65536\n", "httpPort must be 1-65535 - using 8300"},
        {"eventPort=-5\n", "eventPort must be 1-65535 - using 8301"},
        {"eventPort=none\n", "eventPort must be 1-65535 - using 8301"},
    };
    for (const auto& c : cases) {
        // A valid line comes first, so a refused streamingBufferSec can be seen to leave the
        // earlier 5 in place. Ports behave differently: a refused port sets the default again.
        const Config cfg = read(std::string("streamingBufferSec=5\n") + c.text);
        EXPECT_EQ(notes_, std::vector<std::string>{c.note}) << c.text;
        EXPECT_EQ(cfg.streamingBufferSec, 5) << c.text;
        EXPECT_EQ(cfg.upsampleRatio, 0) << c.text;
        EXPECT_EQ(cfg.upsampleMaxRate, 0) << c.text;
        EXPECT_EQ(cfg.httpPort, 8300) << c.text;
        EXPECT_EQ(cfg.eventPort, 8301) << c.text;
    }
    // An out-of-range port falls back to the default even after a good line.
    const Config p = read("httpPort=9000\nhttpPort=99999\neventPort=65535\n");
    EXPECT_EQ(p.httpPort, 8300);
    EXPECT_EQ(p.eventPort, 65535);
}

TEST_F(SettingsFileTest, OldLogPathBecomesDefault) {
    const std::string beside = dir_ + "/OrvikRenderer.log";
    // The old location is recognised by its last folder and file name, without regard to upper or
    // lower case and with either kind of slash. Something must stand before that tail, so the bare
    // tail is kept, and so is the same file name in a different folder. The replacement lies
    // beside the settings file being read, not in config_dir().
    struct Case { const char* value; bool replaced; } cases[] = {
        {"C:\\ProgramData\\Velmor\\Tavrin.log", true},
        {"D:\\x\\VELMOR\\tavrin.LOG", true},
        {"/srv/velmor/Tavrin.log", true},
        {"\\Velmor\\Tavrin.log", false},  // not longer than the old tail
        {"/var/log/Tavrin.log", false},
    };
    for (const auto& c : cases) {
        const Config cfg = read(std::string("logFile=") + c.value + "\n");
        EXPECT_EQ(cfg.logFile, c.replaced ? beside : std::string(c.value)) << c.value;
    }
}

TEST_F(SettingsFileTest, EqKeys) {
    // Values are rounded as they are read: frequencies, gains and the preamp to 0.1, Q to 0.001.
    // So 100.04 becomes 100.0, 3.06 becomes 3.1, -4.56 becomes -4.6 and 0.70715 becomes 0.707.
    // Blanks after commas are allowed, and a fifth field "off" keeps the band but disables it.
    const Config c = read(
        "[DAC X]\neqEnabled=1\neqChannels=separate\neqPreampDb=-4.56\n"
        "eqSubsonicL=on, 15.04, 36\neqSubsonicR=off,12,12\n"
        "eqBand1=lowshelf,100.04,3.06,0.70715\neqBandL2=peak,1000,-2,1,off\n"
        "eqBandR2=highshelf,8000,1.5,0.5\neqBandR20=peak,50,0,1\n");
    const DacSettings& d = c.dacs.at("X");
    EXPECT_TRUE(notes_.empty()) << notes_[0];
    EXPECT_TRUE(d.eqKeysPresent);
    EXPECT_TRUE(d.eqEnabled);
    // True stands for separate channels, false for linked.
    EXPECT_TRUE(d.eqChannels);
    EXPECT_DOUBLE_EQ(d.eqPreamp, -4.6);
    EXPECT_TRUE(d.eqLeft.subsonicOn);
    EXPECT_DOUBLE_EQ(d.eqLeft.subsonicHz, 15.0);
    EXPECT_EQ(d.eqLeft.subsonicSlope, 36);
    EXPECT_FALSE(d.eqRight.subsonicOn);
    EXPECT_EQ(d.eqRight.subsonicSlope, 12);
    // A band key without a channel letter belongs to the left set, so eqBand1 and eqBandL2 end up
    // together. Band numbers are map keys and may have gaps, as bands 2 and 20 on the right show.
    ASSERT_EQ(d.eqLeft.bands.size(), 2u);
    EXPECT_EQ(d.eqLeft.bands.at(1).type, 1);
    EXPECT_DOUBLE_EQ(d.eqLeft.bands.at(1).freq, 100.0);
    EXPECT_DOUBLE_EQ(d.eqLeft.bands.at(1).gain, 3.1);
    EXPECT_DOUBLE_EQ(d.eqLeft.bands.at(1).q, 0.707);
    EXPECT_FALSE(d.eqLeft.bands.at(2).enabled);
    ASSERT_EQ(d.eqRight.bands.size(), 2u);
    EXPECT_EQ(d.eqRight.bands.at(2).type, 2);
    EXPECT_TRUE(d.eqRight.bands.count(20));
}

TEST_F(SettingsFileTest, EqKeyProblems) {
    // A faulty line is refused as a whole: "on,25,24" does not switch the subsonic filter on with
    // some other frequency, it leaves it off at 18 Hz. The preamp parser is stricter than the port
    // parser, since "-2dB" is not a number here while "8300x" is accepted as a port. Both eqPreamp
    // and eqPreampDb are valid names, and the message repeats the one used.
    struct Case { const char* line; const char* note; } cases[] = {
        {"eqBandR21=peak,100,0,1", "EQ band number must be 1-20: eqBandR21"},
        {"eqBand0=peak,100,0,1", "EQ band number must be 1-20: eqBand0"},
        {"eqBandX=peak,100,0,1", "EQ band number must be 1-20: eqBandX"},
        {"eqBand3=bell,100,0,1", "eqBand3: type must be peak, lowshelf or highshelf"},
        {"eqBand3=peak,100,0", "eqBand3 needs <type>,<Hz>,<dB>,<Q>"},
        {"eqBand3=peak,10,0,1", "eqBand3: frequency must be 20 to 20000 Hz - band left out"},
        {"eqBand3=peak,100,7,1", "eqBand3: gain must be -20 to +6 dB - band left out"},
        {"eqBand3=peak,100,0,31", "eqBand3: Q must be 0.1 to 30 - band left out"},
        {"eqSubsonic=on,18", "eqSubsonic needs <on|off>,<Hz>,<dB per octave>"},
        {"eqSubsonic=on,25,24", "eqSubsonic: subsonic filter frequency must be 1 to 20 Hz - left off"},
        {"eqSubsonicL=on,18,20", "eqSubsonicL: subsonic filter slope must be 12, 24, 36 or 48 dB/octave - left off"},
        {"eqPreamp=-20", "eqPreamp: preamp must be -12 to 0 dB - left at -3.000000 dB"},
        {"eqPreampDb=abc", "eqPreampDb: preamp: not a number - left at -3.000000 dB"},
        {"eqPreamp=", "eqPreamp: preamp: not a number - left at -3.000000 dB"},
        {"eqPreamp=-2dB", "eqPreamp: preamp: not a number - left at -3.000000 dB"},
    };
    for (const auto& c : cases) {
        const Config cfg = read(std::string("[DAC X]\n") + c.line + "\n");
        EXPECT_EQ(notes_, std::vector<std::string>{c.note}) << c.line;
        const DacSettings& d = cfg.dacs.at("X");
        EXPECT_TRUE(d.eqLeft.bands.empty()) << c.line;
        EXPECT_TRUE(d.eqRight.bands.empty()) << c.line;
        EXPECT_FALSE(d.eqLeft.subsonicOn) << c.line;
        EXPECT_EQ(d.eqLeft.subsonicHz, 18.0) << c.line;
        EXPECT_EQ(d.eqPreamp, -3.0) << c.line;
        // The presence flag follows the key and not its value. One refused EQ line is therefore
        // enough for the section to count as having its own EQ.
        EXPECT_TRUE(d.eqKeysPresent) << c.line;
    }
}

// ---- legacy top-level EQ and upsampler keys ----

TEST_F(SettingsFileTest, LegacyUpsamplerMovesToChosenDevice) {
    // Upsampler keys at top level come from the older layout. After reading they are stored in the
    // chosen device's section, which is created if the file has none, and from there reach the
    // working copy like any other DAC setting.
    Config c = read("outputDevice=USB DAC\nupsample=1\nupsampleRatio=8\nupsampleGain=-2\nupsampleMaxRate=192000\n");
    ASSERT_EQ(c.dacs.count("USB DAC"), 1u);
    const DacSettings& d = c.dacs.at("USB DAC");
    EXPECT_TRUE(d.upsampleKeysPresent);
    EXPECT_TRUE(d.upsample);
    EXPECT_EQ(d.upsampleRatio, 8);
    EXPECT_EQ(d.upsampleGain, -2.0);
    EXPECT_EQ(d.upsampleMaxRate, 192000);
    EXPECT_TRUE(c.upsample);
    EXPECT_EQ(c.upsampleRatio, 8);
    // Written in the device's section and nowhere at top level.
    ASSERT_TRUE(config_save(c, path_));
    const std::string text = slurp(path_);
    const size_t section = text.find("\n[DAC USB DAC]\n");
    ASSERT_NE(section, std::string::npos);
    EXPECT_NE(text.find("\nupsample=1\n", section), std::string::npos);
    EXPECT_NE(text.find("\nupsampleRatio=8\n", section), std::string::npos);
    // The key must be absent from everything before the section; if it stayed there, each later
    // load would find old keys to move again.
    EXPECT_EQ(text.substr(0, section).find("\nupsample"), std::string::npos);

    // Here the device already has upsampler keys, so the top-level ones are dropped: the ratio
    // stays 2, not 8.
    const Config own = read("outputDevice=USB DAC\nupsample=1\nupsampleRatio=8\n"
                            "[DAC USB DAC]\nupsample=0\nupsampleRatio=2\n");
    EXPECT_FALSE(own.upsample);
    EXPECT_EQ(own.upsampleRatio, 2);
    EXPECT_FALSE(own.dacs.at("USB DAC").eqKeysPresent);  // nothing stored over it
}

TEST_F(SettingsFileTest, LegacyEqMovesToChosenDevice) {
    // Without an outputDevice line the chosen device is "default", so the section created has that
    // name.
    const Config c = read("eqEnabled=1\neqBand1=peak,100,3,1\neqSubsonic=on,10,12\neqPreamp=-6\n");
    ASSERT_EQ(c.dacs.count("default"), 1u);
    const DacSettings& d = c.dacs.at("default");
    EXPECT_TRUE(d.eqKeysPresent);
    EXPECT_TRUE(d.eqEnabled);
    EXPECT_EQ(d.eqLeft.bands.size(), 1u);
    EXPECT_TRUE(d.eqLeft.subsonicOn);
    EXPECT_EQ(d.eqPreamp, -3.0);  // the top-level preamp is not moved
    EXPECT_TRUE(c.eqEnabled);
    EXPECT_EQ(c.eqLeft.bands.size(), 1u);

    // The choice is made for the EQ as a group. The section holds nothing but eqEnabled=0, yet the
    // old band 1 is not merged into it, since that would mix two different curves.
    const Config own = read("eqEnabled=1\neqBand1=peak,100,3,1\n[DAC default]\neqEnabled=0\n");
    EXPECT_FALSE(own.eqEnabled);
    EXPECT_TRUE(own.eqLeft.bands.empty());
}

TEST_F(SettingsFileTest, LegacyEqAndUpsamplerTogetherKeepBoth) {
    // Both moves go into the same entry, so the second must add to what the first stored and not
    // replace it. The wdmks: prefix is not part of the section name, which is why the entry is
    // found under "USB DAC".
    const Config c = read("outputDevice=wdmks:USB DAC\nupsample=1\nupsampleRatio=4\n"
                          "eqEnabled=1\neqChannels=separate\neqBandR2=lowshelf,80,2,0.7\n");
    const DacSettings& d = c.dacs.at("USB DAC");
    EXPECT_TRUE(d.upsample);
    EXPECT_EQ(d.upsampleRatio, 4);
    EXPECT_TRUE(d.eqEnabled);
    EXPECT_TRUE(d.eqChannels);
    EXPECT_EQ(d.eqRight.bands.size(), 1u);
    EXPECT_TRUE(d.backendWdmks);
    EXPECT_TRUE(c.eqEnabled);
    EXPECT_TRUE(c.upsample);

    // The device's own EQ wins; the old upsampler still moves in.
    const Config mixed = read("outputDevice=X\nupsample=1\nupsampleRatio=4\neqEnabled=1\n"
                              "[DAC X]\neqEnabled=0\neqBand5=peak,500,1,1\n");
    const DacSettings& m = mixed.dacs.at("X");
    EXPECT_TRUE(m.upsample);
    EXPECT_EQ(m.upsampleRatio, 4);
    EXPECT_FALSE(m.eqEnabled);
    EXPECT_EQ(m.eqLeft.bands.count(5), 1u);

    // Saved and read back, the migrated file keeps the same settings.
    ASSERT_TRUE(config_save(c, path_));
    const Config again = config_load_file(path_);
    EXPECT_TRUE(again.eqEnabled);
    EXPECT_TRUE(again.upsample);
    EXPECT_EQ(again.eqRight.bands.size(), 1u);
}

// ---- writing ----

const char kTemplateAfterBanner[] =
    "#\n"
    "# Orvik Sorvane Network Renderer settings. Lines starting with # are comments.\n"
    "# Written by the setup page - make changes there:\n"
    "#   http://<this PC>:8300/renderer/setup\n"
    "# (Only edit this file by hand if the page cannot be reached, e.g. its\n"
    "# port is taken by another program; restart OrvikRenderer afterwards.)\n"
    "\n"
    "[UPnP]\n"
    "# Name shown in control points. Empty = \"Orvik Sorvane Network Renderer (<computer name>)\".\n"
    "friendlyName=\n"
    "# Device identity. Generated on first run - leave it alone so control\n"
    "# points keep recognising this renderer.\n"
    "udn=\n"
    "httpPort=8300\n"
    "eventPort=8301\n"
    "# LAN address to advertise. Empty = auto-detect.\n"
    "bindIp=\n"
    "# 1 = report only FLAC/WAV/MP3 as playable (the short list JPLAY's\n"
    "# eventing was confirmed against). 0 = report every supported format.\n"
    "compatibleProtocolInfo=0\n"
    "# 1 = check https servers' certificates (Tidal, Qobuz, ...) against\n"
    "# the system certificate store.\n"
    "tlsVerify=1\n"
    "# 1 = also offer OpenHome (the renderer keeps the playlist itself).\n"
    "openHome=0\n"
    "\n"
    "[Updates]\n"
    "# When an Orvik Audio update is available: ask = ask on the setup page,\n"
    "# all = install every update automatically (only when nothing plays).\n"
    "updateMode=ask\n"
    "\n"
    "[Audio]\n"
    "# \"default\", the start of a device name, an index from\n"
    "# \"OrvikRenderer --list-devices\", or wdmks:<device> for WDM-KS.\n"
    "outputDevice=default\n"
    "# Release the audio device this many seconds after playback stops.\n"
    "idleTimeoutSec=3\n"
    "# 1 = UPnP, audio engine and the audio render thread each on their own\n"
    "# cores, worked out from this PC's CPU (the core of logical processor 0\n"
    "# left to Linux). Not available below 4 cores.\n"
    "pinCores=1\n"
    "# Buffer sizes in MB: stream (default 512) and output (default 1024),\n"
    "# up to what the free RAM allows (see the setup page).\n"
    "streamBufMb=512\n"
    "outputBufMb=1024\n"
    "# Delay streaming playback: a track from a streaming service (Tidal, Qobuz, ...) starts,\n"
    "# and plays again after an auto-pause, once this many seconds are buffered (0-30).\n"
    "streamingBufferSec=3\n"
    "# The Orvik Upsampler's settings are each DAC's own (v0.7.1), in the DAC's section below.\n"
    "\n"
    "[Logging]\n"
    "# Empty = no log at all.\n"
    "logFile=\n"
    "# 1 = verbose UPnP logging.\n"
    "debug=0\n"
    "# Audio engine: 0 warnings only, 1 info, 2 debug, 3 very verbose.\n"
    "engineLogLevel=1\n";

TEST_F(SettingsFileTest, TemplateOfDefaults) {
    // A default Config has no DAC entries and no images folder, so the text ends after the logging
    // section and has no imagesDir line. The comparison below is exact: a change to the template's
    // wording or to a default value must be repeated in kTemplateAfterBanner.
    const std::string text = config_ini_text(Config());
    // 17 banner lines, each a comment, then the template.
    size_t pos = 0;
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(text[pos], '#') << "banner line " << i;
        pos = text.find('\n', pos) + 1;
    }
    EXPECT_EQ(text.substr(pos), kTemplateAfterBanner);
}

TEST_F(SettingsFileTest, WriterSectionsAndRoundTrip) {
    Config c;
    c.friendlyName = "Kitchen";
    c.udn = "uuid:11111111-2222-4333-8444-555555555555";
    c.httpPort = 18300;
    c.eventPort = 18301;
    c.bindIp = "192.168.1.5";
    c.openHome = true;
    c.updateMode = "all";
    c.logFile = "/var/log/orvik.log";
    c.engineLogLevel = 3;
    c.imagesDir = "/opt/orvik/img";
    c.streamingBufferSec = 10;
    c.outputDevice = "wdmks:USB DAC";
    // eqChannels stays false, so the EQ is linked: the left set is written under keys without a
    // channel letter and the right set is left out. Band 2 is added before band 1 to show that the
    // output goes by band number, not by order of insertion.
    DacSettings linked;
    linked.backendWdmks = false;
    linked.dsd = true;
    linked.eqKeysPresent = true;
    linked.eqEnabled = true;
    linked.eqPreamp = -1.5;
    linked.eqLeft.subsonicOn = true;
    linked.eqLeft.subsonicHz = 15.5;
    linked.eqLeft.bands[2] = EqBand{1, 100.0, 3.5, 0.7071, true};
    linked.eqLeft.bands[1] = EqBand{7, 1000.0, -2.0, 1.0, false};  // bad type written as peak
    linked.eqRight.bands[9] = EqBand{};  // not written when linked
    c.dacs["Alpha"] = linked;
    // This entry belongs to the chosen output device, so after reading back its values must also
    // appear in the top-level fields, such as upsample and eqChannels.
    DacSettings separate;
    separate.upsampleKeysPresent = true;
    separate.upsample = true;
    separate.upsampleGain = -0.5;
    separate.upsampleRatio = 8;
    separate.upsampleUpTo = 96000;
    separate.eqKeysPresent = true;
    separate.eqChannels = true;
    separate.eqLeft.bands[1] = EqBand{0, 60.0, 2.0, 0.5, true};
    separate.eqRight.bands[4] = EqBand{2, 12000.0, -6.0, 0.7, true};
    c.dacs["USB DAC"] = separate;
    // The upsampler and EQ keys are written only when their presence flag is set. Writing them
    // regardless would mark the groups as present at the next load and so block the move of old
    // top-level keys.
    c.dacs["Zulu"] = DacSettings();  // neither group present

    const std::string text = config_ini_text(c);
    EXPECT_NE(text.find("\n# Folder holding the logo (LogoOrvik.jpg).\nimagesDir=/opt/orvik/img\n"), std::string::npos);
    EXPECT_NE(text.find("\n[DAC Alpha]\nbackendPriority=wasapi\nlatencyMs=80\nmaxBitDepth=0\nbitDepthMode=1\n"
                        "maxSampleRate=0\nautoDownsample=0\ndsd=dop\n"
                        "eqEnabled=1\neqChannels=linked\neqPreamp=-1.5\neqSubsonic=on,15.5,24\n"
                        "eqBand1=peak,1000,-2,1,off\neqBand2=lowshelf,100,3.5,0.7071\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("\n[DAC USB DAC]\nbackendPriority=wdmks\nlatencyMs=80\nmaxBitDepth=0\nbitDepthMode=1\n"
                        "maxSampleRate=0\nautoDownsample=0\ndsd=pcm\n"
                        "upsample=1\nupsampleRatio=8\nupsampleMaxRate=0\nupsampleUpTo=96000\nupsampleBits=24\n"
                        "upsamplePace=1\nupsampleGain=-0.5\n"
                        "eqEnabled=0\neqChannels=separate\neqPreamp=-3\neqSubsonicL=off,18,24\n"
                        "eqBandL1=peak,60,2,0.5\neqSubsonicR=off,18,24\neqBandR4=highshelf,12000,-6,0.7\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("\n[DAC Zulu]\nbackendPriority=wdmks\nlatencyMs=80\nmaxBitDepth=0\nbitDepthMode=1\n"
                        "maxSampleRate=0\nautoDownsample=0\ndsd=pcm\n"),
              std::string::npos);
    EXPECT_EQ(text.find("eqBand9"), std::string::npos);
    EXPECT_LT(text.find("[DAC Alpha]"), text.find("[DAC USB DAC]"));
    EXPECT_LT(text.find("[DAC USB DAC]"), text.find("[DAC Zulu]"));

    ASSERT_TRUE(config_save(c, path_));
    // The new text goes to a file with ".tmp" added to the name, which then takes the place of the
    // real one; after a successful save nothing of it may remain.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    notes_.clear();
    const Config back = config_load_file(path_);
    EXPECT_TRUE(notes_.empty()) << notes_[0];
    EXPECT_EQ(back.friendlyName, "Kitchen");
    EXPECT_EQ(back.udn, c.udn);
    EXPECT_EQ(back.httpPort, 18300);
    EXPECT_EQ(back.eventPort, 18301);
    EXPECT_EQ(back.bindIp, "192.168.1.5");
    EXPECT_TRUE(back.openHome);
    EXPECT_EQ(back.updateMode, "all");
    EXPECT_EQ(back.logFile, "/var/log/orvik.log");
    EXPECT_EQ(back.engineLogLevel, 3);
    EXPECT_EQ(back.imagesDir, "/opt/orvik/img");
    EXPECT_EQ(back.streamingBufferSec, 10);
    EXPECT_EQ(back.outputDevice, "wdmks:USB DAC");
    EXPECT_TRUE(back.upsample);
    EXPECT_TRUE(back.eqChannels);
    ASSERT_EQ(back.dacs.size(), 3u);
    const DacSettings& a = back.dacs.at("Alpha");
    EXPECT_FALSE(a.backendWdmks);
    EXPECT_TRUE(a.dsd);
    EXPECT_EQ(a.eqPreamp, -1.5);
    EXPECT_EQ(a.eqLeft.subsonicHz, 15.5);
    EXPECT_EQ(a.eqLeft.bands.at(1).type, 0);
    EXPECT_FALSE(a.eqLeft.bands.at(1).enabled);
    EXPECT_TRUE(a.eqRight.bands.empty());
    EXPECT_FALSE(back.dacs.at("Zulu").eqKeysPresent);
    EXPECT_FALSE(back.dacs.at("Zulu").upsampleKeysPresent);
    // Writing what was read gives the same bytes, apart from what reading normalises:
    // the bad band type and the Q stored to 0.001.
    Config fixed = c;
    fixed.dacs["Alpha"].eqLeft.bands[1].type = 0;
    fixed.dacs["Alpha"].eqLeft.bands[2].q = 0.707;
    fixed.dacs["Alpha"].eqRight.bands.clear();
    EXPECT_EQ(config_ini_text(back), config_ini_text(fixed));
}

TEST_F(SettingsFileTest, ValuesNeverAddLines) {
    Config c;
    // Written as they are, these values would be read back as extra settings or sections. The
    // writer cuts at the first carriage return or line feed, so "Den\r\nudn=..." is saved as
    // "Den". The same cut applies to the device name in a section header.
    c.friendlyName = "Den\r\nudn=uuid:evil\n[DAC x]";
    c.bindIp = "1.2.3.4\nhttpPort=1";
    c.dacs["Bad\nlatencyMs=1"] = DacSettings();
    ASSERT_TRUE(config_save(c, path_));
    EXPECT_TRUE(noted("The setting friendlyName held a line break - only the text before it was written to the settings file."));
    notes_.clear();
    const Config back = config_load_file(path_);
    EXPECT_TRUE(notes_.empty()) << notes_[0];
    EXPECT_EQ(back.friendlyName, "Den");
    EXPECT_EQ(back.udn, "");
    EXPECT_EQ(back.bindIp, "1.2.3.4");
    EXPECT_EQ(back.httpPort, 8300);
    ASSERT_EQ(back.dacs.size(), 1u);
    EXPECT_EQ(back.dacs.begin()->first, "Bad");
    EXPECT_EQ(back.dacs.begin()->second.latencyMs, 80);
}

TEST_F(SettingsFileTest, FailedSaveKeepsOldFile) {
    spit(path_, "friendlyName=Old\n");
    // A folder cannot be opened as a file for writing, so this makes the first step of the save
    // fail, and it works even when the tests run as root.
    std::filesystem::create_directory(path_ + ".tmp");  // the temporary file cannot be made
    EXPECT_FALSE(config_save(Config(), path_));
    EXPECT_EQ(slurp(path_), "friendlyName=Old\n");
    // Saving does not create missing folders; it reports failure.
    EXPECT_FALSE(config_save(Config(), dir_ + "/missing/OrvikRenderer.ini"));
}

// ---- start-up load ----

TEST_F(SettingsFileTest, FirstRunWritesIdentityAndLogFile) {
    const Config c = load();
    ASSERT_TRUE(std::filesystem::exists(path_));
    // The length is that of "uuid:" (5 characters) plus a UUID in text form (36).
    EXPECT_EQ(c.udn.size(), 41u);
    EXPECT_EQ(c.logFile, dir_ + "/OrvikRenderer.log");
    EXPECT_EQ(c.settingsPath, path_);
    EXPECT_EQ(c.friendlyName.rfind("Orvik Sorvane Network Renderer (", 0), 0u);
    EXPECT_EQ(c.imagesDir, exe_dir() + "/images");
    const std::string text = slurp(path_);
    EXPECT_NE(text.find("\nudn=" + c.udn + "\n"), std::string::npos);
    EXPECT_NE(text.find("\nlogFile=" + dir_ + "/OrvikRenderer.log\n"), std::string::npos);
    EXPECT_EQ(text.find("friendlyName=Orvik"), std::string::npos);  // filled in memory only
    EXPECT_EQ(text.find("imagesDir="), std::string::npos);
    // The second start must find the identity in the file and leave the file alone. A new one at
    // each start would make control points see a different renderer.
    EXPECT_EQ(load().udn, c.udn);
    EXPECT_EQ(slurp(path_), text);
}

TEST_F(SettingsFileTest, FirstRunThatCannotWrite) {
    // The parent folder does not exist, so the file cannot be created. The load still has to
    // deliver an identity, one that lasts only for this run.
    path_ = dir_ + "/missing/OrvikRenderer.ini";
    const Config c = load();
    EXPECT_EQ(c.udn.size(), 41u);
    EXPECT_TRUE(noted("Could not create " + path_ +
                      " -- running on defaults; the device UUID will change on every start."));
}

TEST_F(SettingsFileTest, EmptyUdnIsAppended) {
    // An existing file is extended, not rebuilt from the template, so the user's comments and \r\n
    // line ends survive. The text deliberately lacks a final line break, which is why one must
    // precede the new line. The empty udn= above stays in place, and the appended one wins because
    // it is read later.
    const std::string original = "# my notes\r\nfriendlyName=Den\r\n[Logging]\r\nudn=\r\ndebug=1";
    spit(path_, original);
    const Config c = load();
    ASSERT_EQ(c.udn.size(), 41u);
    EXPECT_EQ(slurp(path_), original + "\nudn=" + c.udn + "\n");
    EXPECT_EQ(c.friendlyName, "Den");
    EXPECT_EQ(load().udn, c.udn);
    EXPECT_EQ(slurp(path_), original + "\nudn=" + c.udn + "\n");
}

TEST_F(SettingsFileTest, EmptyUdnAfterDacSectionGetsItsOwnSection) {
    // The file ends inside a DAC section, where a bare udn line would be taken for an unknown DAC
    // setting and the identity would be lost at the next start. The [UPnP] header switches back to
    // top level first.
    const std::string original = "friendlyName=Den\n[Audio]\noutputDevice=USB DAC\n[DAC USB DAC]\nlatencyMs=30\n";
    spit(path_, original);
    const Config c = load();
    ASSERT_EQ(c.udn.size(), 41u);
    EXPECT_EQ(slurp(path_), original + "\n[UPnP]\nudn=" + c.udn + "\n");
    notes_.clear();
    const Config second = load();
    EXPECT_EQ(second.udn, c.udn);
    EXPECT_TRUE(notes_.empty()) << notes_[0];
    EXPECT_EQ(second.latencyMs, 30);
    EXPECT_EQ(slurp(path_), original + "\n[UPnP]\nudn=" + c.udn + "\n");
}

TEST_F(SettingsFileTest, OneShotModesMakeNoIdentity) {
    for (std::vector<const char*> args : std::vector<std::vector<const char*>>{
             {"--engine"}, {"--list-devices"}, {"--eq-selftest"}, {"--engine-selftest", "x.flac"},
             {"--install-service"}, {"--uninstall-service"}, {"--restart-service-after", "42"}}) {
        spit(path_, "friendlyName=\n");
        // The arguments are passed by value, so args[0] is still the option itself when it is
        // shown in a failure message.
        const Config c = load(args);
        EXPECT_TRUE(c.udn.empty()) << args[0];
        EXPECT_TRUE(c.friendlyName.empty()) << args[0];
        EXPECT_TRUE(c.imagesDir.empty()) << args[0];
        EXPECT_EQ(slurp(path_), "friendlyName=\n") << args[0];
    }
    // Not one-shot modes: the renderer starts normally.
    for (std::vector<const char*> args : std::vector<std::vector<const char*>>{
             {"--restart-service-after", "0"}, {"--engine-selftest"}, {"--wait-pid", "7"}}) {
        spit(path_, "friendlyName=\n");
        EXPECT_FALSE(load(args).udn.empty()) << args[0];
    }
}

TEST_F(SettingsFileTest, ReleaseTimeIsCorrectedAndWritten) {
    for (const char* bad : {"45", "-1"}) {
        spit(path_, std::string("udn=uuid:x\nidleTimeoutSec=") + bad + "\nlatencyMs=2\n");
        notes_.clear();
        const Config c = load();
        EXPECT_EQ(c.idleTimeoutSec, 3);
        // Order and repeats are both compared. The first message comes from the normal load, the
        // second from reading the file again before it is rewritten, and the correction is
        // reported last.
        const std::vector<std::string> want = {
            "Unknown setting in ini file: latencyMs",
            "Unknown setting in ini file: latencyMs",  // the second read for the rewrite
            std::string("Release DAC when playback is stopped after was ") + bad + " s, outside 0 to 30 s -- set to 3 s."};
        EXPECT_EQ(notes_, want);
        const std::string text = slurp(path_);
        EXPECT_NE(text.find("\nidleTimeoutSec=3\n"), std::string::npos);
        EXPECT_NE(text.find("\nudn=uuid:x\n"), std::string::npos);
    }
    // In a one-shot mode the value is corrected in memory only.
    spit(path_, "udn=uuid:x\nidleTimeoutSec=31\n");
    EXPECT_EQ(load({"--engine"}).idleTimeoutSec, 3);
    EXPECT_EQ(slurp(path_), "udn=uuid:x\nidleTimeoutSec=31\n");
}

TEST_F(SettingsFileTest, ReleaseTimeThatCannotBeWritten) {
    spit(path_, "udn=uuid:x\nidleTimeoutSec=99\n");
    // Blocks the temporary file as in the failed-save test. The corrected 3 s must still apply in
    // memory, and the message has to say that the file was not updated.
    std::filesystem::create_directory(path_ + ".tmp");
    notes_.clear();
    EXPECT_EQ(load().idleTimeoutSec, 3);
    EXPECT_EQ(notes_, std::vector<std::string>{"Could not write the release time to " + path_ +
                                               " -- 3 s is used until it is saved on the setup page."});
}

// ---- kept messages ----

TEST(SettingsNotes, KeepsSixtyFourDistinctThenLogs) {
    // A store of its own keeps the count independent of messages from other tests. "repeat" takes
    // one place despite two calls, messages 0 to 62 take the other 63, and messages 63 to 69 are
    // dropped, so the oldest texts are the ones kept.
    SettingsNoteStore store;
    store.note("repeat");
    store.note("repeat");
    for (int i = 0; i < 70; ++i) store.note("message " + std::to_string(i));
    const std::vector<std::string> kept = store.take();
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.front(), "repeat");
    EXPECT_EQ(kept.back(), "message 62");
    // take() has switched the store to logging, so this message goes to the log, if one is on, and
    // the list stays empty.
    store.note("after logging started");
    EXPECT_TRUE(store.take().empty());
}

}  // namespace
