/*
 * Checks the command-line walk from outside: each test feeds an argument list to a fresh Config,
 * then looks at the fields and at the messages sent to config_note. The fixture collects those
 * messages through an observer, so a test can demand silence as well as exact wording. Printing
 * the usage and exiting would end the test run, so that path is checked in a child process.
 */
#include "renderer/foundation/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "renderer/foundation/settings_file.h"

namespace {

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda holds this fixture's address, so TearDown has to remove the observer before
        // the fixture is destroyed.
        config_note_set_observer([this](const std::string& m) { notes_.push_back(m); });
    }
    void TearDown() override { config_note_set_observer(nullptr); }
    // Applies the arguments (the program name is added) to a default record.
    Config apply(std::vector<const char*> args, bool* help = nullptr) {
        // The walk begins at index 1; without a name in slot 0 the first real argument would be
        // skipped.
        args.insert(args.begin(), "OrvikRenderer");
        Config c;
        const bool h = command_line_apply(c, static_cast<int>(args.size()), args.data());
        if (help) *help = h;
        return c;
    }
    // Messages in the order they arrived. They add up over several apply calls, so tests that loop
    // clear the list first.
    std::vector<std::string> notes_;
};

TEST_F(CommandLineTest, EveryOption) {
    const Config c = apply({"--list-devices-full", "--engine", "--engine-selftest", "/music/a.flac",
                            "--eq-selftest", "--selftest-rate", "96000", "--selftest-container", "2",
                            "--selftest-dop", "--selftest-seek", "-30", "--selftest-upsample", " standard ",
                            "--selftest-ratio", "8", "--install-service", "--uninstall-service",
                            "--no-boot-wait", "--restart-service-after", "1234", "--wait-pid", "99x",
                            "--volume", "50", "--mute"});
    // The streamed notes_[0] is evaluated only when the check fails, and then the list has at
    // least one entry.
    EXPECT_TRUE(notes_.empty()) << notes_[0];
    EXPECT_TRUE(c.listDevices);
    EXPECT_TRUE(c.listDevicesFull);
    EXPECT_TRUE(c.engine);
    EXPECT_EQ(c.selftestFile, "/music/a.flac");
    EXPECT_TRUE(c.eqSelftest);
    EXPECT_EQ(c.selftestRate, 96000);
    EXPECT_EQ(c.selftestContainer, 2);
    EXPECT_TRUE(c.selftestDop);
    // A value may begin with a dash: "-30" follows an option that takes a value, so it is never
    // matched as an option itself.
    EXPECT_EQ(c.selftestSeek, -30);
    EXPECT_EQ(c.selftestUpsample, 1);
    EXPECT_EQ(c.selftestRatio, 8);
    EXPECT_TRUE(c.installService);
    EXPECT_TRUE(c.uninstallService);
    EXPECT_TRUE(c.noBootWait);
    EXPECT_EQ(c.restartServiceAfter, 1234);
    // Given as "99x": the leading digits count and the rest is dropped.
    EXPECT_EQ(c.waitPid, 99);
}

TEST_F(CommandLineTest, DefaultsWithoutOptions) {
    const Config c = apply({});
    EXPECT_FALSE(c.listDevices);
    // The default is 4, not 0, which lets MissingValues tell an untouched field from one
    // overwritten by an empty value.
    EXPECT_EQ(c.selftestContainer, 4);
    EXPECT_EQ(c.selftestUpsample, -1);
    EXPECT_EQ(c.restartServiceAfter, 0);
    EXPECT_FALSE(config_one_shot_mode(c));
    EXPECT_TRUE(apply({"--list-devices"}).listDevices);
    EXPECT_FALSE(apply({"--list-devices"}).listDevicesFull);
}

TEST_F(CommandLineTest, SelftestUpsampleValues) {
    // Surrounding blanks, tabs and line ends are trimmed before the comparison, but case matters:
    // "Standard" gives -1.
    struct Case { const char* v; int want; } cases[] = {
        {"standard", 1}, {"\tstandard\r\n", 1}, {"1", 1}, {"2", -1}, {"Standard", -1}, {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(apply({"--selftest-upsample", c.v}).selftestUpsample, c.want) << c.v;
}

TEST_F(CommandLineTest, MissingValues) {
    for (const char* opt : {"--wait-pid", "--engine-selftest", "--selftest-rate", "--selftest-container",
                            "--selftest-seek", "--selftest-upsample", "--selftest-ratio",
                            "--restart-service-after", "--volume"}) {
        notes_.clear();
        // The option under test comes last, so nothing is left for it to take. The two options
        // before it set known values, which must survive unless the option under test is the same
        // one.
        const Config c = apply({"--engine-selftest", "keep.flac", "--selftest-container", "7", opt});
        EXPECT_EQ(notes_, std::vector<std::string>{std::string("Missing value for ") + opt}) << opt;
        EXPECT_EQ(c.waitPid, 0) << opt;
        EXPECT_EQ(c.restartServiceAfter, 0) << opt;
        const std::string o = opt;
        EXPECT_EQ(c.selftestFile, o == "--engine-selftest" ? "" : "keep.flac") << opt;
        // The repeated option without a value replaces the 7 with 0, the number an empty string
        // parses to; for the other options the 7 stays.
        EXPECT_EQ(c.selftestContainer, o == "--selftest-container" ? 0 : 7) << opt;
        EXPECT_EQ(c.selftestUpsample, -1) << opt;
    }
    // The self-test as the last argument, without a file, is no one-shot mode.
    const Config last = apply({"--engine-selftest"});
    EXPECT_TRUE(last.selftestFile.empty());
    EXPECT_FALSE(config_one_shot_mode(last));
}

TEST_F(CommandLineTest, RestartAfterZeroIsNoMode) {
    const Config c = apply({"--restart-service-after", "0"});
    EXPECT_EQ(c.restartServiceAfter, 0);
    // Zero equals the default, so an explicit 0 cannot be told from an absent option; 17 does
    // select the mode.
    EXPECT_FALSE(config_one_shot_mode(c));
    EXPECT_TRUE(config_one_shot_mode(apply({"--restart-service-after", "17"})));
}

TEST_F(CommandLineTest, ValueIsConsumedAndLaterOptionsCount) {
    const Config c = apply({"--volume", "30", "--engine"});
    EXPECT_TRUE(c.engine);
    EXPECT_TRUE(notes_.empty());
    // An option name as a value is taken as the value.
    const Config v = apply({"--wait-pid", "--engine"});
    // "--engine" was used up as the process id, so the flag stays off, and as text without a
    // leading number it parses to 0.
    EXPECT_FALSE(v.engine);
    EXPECT_EQ(v.waitPid, 0);
    // A later occurrence overwrites an earlier one.
    EXPECT_EQ(apply({"--selftest-rate", "44100", "--selftest-rate", "48000"}).selftestRate, 48000);
}

TEST_F(CommandLineTest, OtherArgumentsAreIgnoredWithAMessage) {
    // "-H" and "--ENGINE" differ from real options only in case, and the "name=value" form is
    // compared as one whole argument, so all three are unknown. The valid option after them still
    // counts.
    const Config c = apply({"--friendlyName=Den", "-H", "--ENGINE", "--engine"});
    EXPECT_TRUE(c.engine);
    EXPECT_EQ(notes_, (std::vector<std::string>{
                          "Ignoring command-line argument --friendlyName=Den -- all settings are made on the setup page.",
                          "Ignoring command-line argument -H -- all settings are made on the setup page.",
                          "Ignoring command-line argument --ENGINE -- all settings are made on the setup page."}));
}

TEST_F(CommandLineTest, HelpStopsTheWalk) {
    for (const char* h : {"--help", "-h", "-?", "/?"}) {
        bool help = false;
        notes_.clear();
        // Both arguments after the help option would leave a trace if the walk went on: one sets a
        // flag, the other causes a message.
        const Config c = apply({"--engine", h, "--list-devices", "stray"}, &help);
        EXPECT_TRUE(help) << h;
        EXPECT_FALSE(c.listDevices) << h;
        EXPECT_TRUE(notes_.empty()) << h;
    }
    // Starts as true so that the check below proves the call wrote false.
    bool help = true;
    apply({"--engine"}, &help);
    EXPECT_FALSE(help);
}

TEST(CommandLineDeathTest, HelpPrintsUsageAndExitsZero) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* argv[] = {"OrvikRenderer", "--engine", "--help"};
    // The pattern is matched against the child's standard error only, and one sentence of the text
    // is enough to match.
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the usage goes to standard output; let the death test see it
            Config c;
            config_apply_command_line(c, 3, argv);
        },
        ::testing::ExitedWithCode(0), "Start it with no options. Every setting is made on the setup page:");
    // Compares the whole text, which the pattern above does not. The wording is repeated here, so
    // a change to the usage text has to be made in both places.
    EXPECT_EQ(command_line_usage(),
              "Orvik Sorvane Network Renderer\n\n"
              "Start it with no options. Every setting is made on the setup page:\n\n"
              "    http://<this PC>:8300/renderer/setup\n\n"
              "which control points open from their renderer-setup link. Settings are\n"
              "kept in OrvikRenderer.ini next to the program, created on first run.\n");
}

}  // namespace
