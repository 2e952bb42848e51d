/*
 * Checks how DAC names are normalised and matched, how the reported state follows devices that
 * come and go, and what one rescan pass writes back to the settings file. The fixture gives the
 * watch a settings file in a temporary folder and replaces its ports with lambdas that count calls
 * or return fixture fields. A test declares virtual DACs, saves settings, then either starts the
 * watch thread and polls for the effect or calls a single pass itself, and compares the reloaded
 * settings, the log text and the counters.
 */
#include "renderer/output/dac_watch.h"

#include <gtest/gtest.h>

// A counter goes only when digits, a hyphen and a space follow an opening parenthesis: "(12- USB
// DAC)" becomes "(USB DAC)". Without the space, or without the parenthesis, the text stays as it
// is; a closing parenthesis is not needed.
TEST(DacWatch, NameNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Speakers (2- USB DAC)", "Speakers (USB DAC)"},
      {"Speakers (12- USB DAC)", "Speakers (USB DAC)"},
      {"Speakers (2-USB DAC)", "Speakers (2-USB DAC)"},
      {"Speakers (USB DAC)", "Speakers (USB DAC)"},
      {"Speakers 2- USB DAC", "Speakers 2- USB DAC"},
      {"(3- x", "(x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dac_name_normalize(c.in), c.out) << c.in;
}

// The match is on the beginning of a name, so "USB DAC" finds "USB DAC Pro" and not the speakers
// that hold it in parentheses. "Speakers" begins two names and the earlier one wins. "(2- USB
// DAC)" reaches "(3- USB DAC)" only through the normalised forms.
TEST(DacWatch, FindEndpointByStartThenNormalised) {
  std::vector<std::string> names{"Speakers (Realtek)", "Speakers (3- USB DAC)", "USB DAC Pro"};
  EXPECT_EQ(dac_find_endpoint(names, "USB DAC"), "USB DAC Pro");
  EXPECT_EQ(dac_find_endpoint(names, "Speakers"), "Speakers (Realtek)");
  EXPECT_EQ(dac_find_endpoint(names, "Speakers (2- USB DAC)"), "Speakers (3- USB DAC)");
  EXPECT_EQ(dac_find_endpoint(names, "Headphones"), "");
}

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/log.h"
#include "renderer/foundation/config.h"
#include "renderer/foundation/settings_file.h"
#include "renderer/output/output_test_support.h"

namespace {

class DacWatchFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    restarts_ = 0;
    announcements_ = 0;
    DacWatchPorts p;
    p.restart_engine = [this] { ++restarts_; };
    p.devices_changed = [](const Config&) {};
    p.devices_rescan_notify = [this](const Config&) { ++rescanNotes_; };
    p.scan_device_names = [this] { return scanned_; };
    p.scan_device_index = [this](const std::string&) { return scanIndex_; };
    p.device_key = [this] { return deviceKey_; };
    p.announce = [this] { ++announcements_; };
    dac_watch_set_ports(p);
    // Shortens the wait after a notification so that the polling tests see a changed declaration
    // soon.
    dac_watch_set_quiet_ms(100);
    // watch_ is both the configuration handed to the watch and the template that settings()
    // copies, so the name and the udn end up in the file too.
    watch_.settingsPath = dir_.file("OrvikRenderer.ini");
    watch_.friendlyName = "Living Room";
    watch_.udn = "uuid:00000000-0000-4000-8000-00000000abcd";
  }
  // The stop takes effect after the current pass. The sleep, longer than the 100 ms quiet period,
  // gives the thread time to end before the ports, whose lambdas capture this fixture, are
  // replaced.
  void TearDown() override {
    dac_watch_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    dac_watch_reset_ports();
    dac_watch_set_quiet_ms(1500);
  }

  // Writes the settings file with this device and these saved sections.
  void settings(const std::string& outputDevice, const std::vector<std::string>& saved) {
    // Works on a copy, so watch_ itself never gets the device or the saved sections.
    Config c = watch_;
    c.outputDevice = outputDevice;
    for (const std::string& k : saved) c.dacs[k] = DacSettings{};
    ASSERT_TRUE(config_save(c, watch_.settingsPath));
  }
  // Reads from disk, because a pass takes its configuration as const and leaves its result in the
  // file.
  Config saved() { return config_load_file(watch_.settingsPath); }

  outtest::TempFolder dir_;
  Config watch_;
  // Atomic because the watch thread raises them while the test thread reads them.
  std::atomic<int> restarts_{0}, announcements_{0}, rescanNotes_{0};
  std::vector<std::string> scanned_;
  int scanIndex_ = -1;
  std::string deviceKey_ = "Watch DAC";
};

}  // namespace

TEST_F(DacWatchFiles, StateFollowsPlugAndUnplug) {
  const std::string dac = "[Watch DAC]\nid=watch\nrates=48000\nformats=32\n";
  dir_.declare_dacs(dac);
  settings("Watch DAC", {"Watch DAC"});
  dac_watch_start(watch_);
  EXPECT_FALSE(dac_blocks_playback());
  EXPECT_EQ("Living Room", dac_name_with_state("Living Room"));

  // present=0 keeps the declaration but makes the DAC count as not connected.
  dir_.declare_dacs(dac + "present=0\n");
  ASSERT_TRUE(outtest::wait_until([] { return dac_blocks_playback(); }));
  EXPECT_EQ("Living Room [No DAC]", dac_name_with_state("Living Room"));
  EXPECT_EQ("DAC not connected", dac_block_reason());
  EXPECT_TRUE(outtest::wait_until([this] { return rescanNotes_ >= 1; })) << "only a removal: no rescan";
  // The visible name changed once, by gaining its suffix; losing the suffix again brings the count
  // to 2 below.
  EXPECT_EQ(1, announcements_.load());

  dir_.declare_dacs(dac);
  ASSERT_TRUE(outtest::wait_until([] { return !dac_blocks_playback(); }));
  EXPECT_EQ(2, announcements_.load());
  EXPECT_EQ("Need to setup DAC", dac_block_reason()) << "present, but the engine has not probed it";
  EXPECT_EQ(0, restarts_.load()) << "the configured DAC came back under its own name";
}

// This state blocks playback with the same reason text as a missing DAC, but leaves the name
// without a suffix.
TEST_F(DacWatchFiles, UnknownWhenTheDevicesCannotBeListed) {
  dir_.declare_dacs("[Watch DAC]\n");
  setenv("ORVIK_VIRTUAL_DACS", dir_.path().c_str(), 1);  // a folder: unreadable as a declaration
  EXPECT_EQ(DAC_UNKNOWN, dac_state_compute());
  dac_state_refresh();
  EXPECT_TRUE(dac_blocks_playback());
  EXPECT_EQ("Living Room", dac_name_with_state("Living Room"));
  EXPECT_EQ("DAC not connected", dac_block_reason());
}

// Calls single passes without starting the watch thread. Each case rewrites the declared DACs and
// the settings file, so nothing carries over from the case before.
TEST_F(DacWatchFiles, RescanFollowsSwitchesOrTakesDacs) {
  struct Case {
    const char* label;
    const char* dacs;  // declared endpoints
    std::string outputDevice;
    std::vector<std::string> saved;
    bool firstPass;
    std::vector<std::string> scanned;
    int scanIndex;
    std::string wantDevice;     // outputDevice afterwards (saved sections prefer kernel streaming)
    std::vector<std::string> wantSaved;
    int wantRestarts;
    bool wantDsd;
    const char* logged;
  };
  // A renumbered DAC takes its saved section along under the new name. "USB DAC" still finds "USB
  // DAC Pro" by its beginning, so that pass neither restarts nor logs. With the configured DAC
  // gone, exactly one connected DAC with saved settings is switched to; two are only reported.
  // With no DAC set up, a new one is taken only if it is the single USB DAC.
  const Case cases[] = {
      {"renumbered, with saved settings", "[Speakers (2- USB DAC)]\nid=a\n", "Speakers (USB DAC)",
       {"Speakers (USB DAC)"}, false, {}, -1, "wdmks:Speakers (2- USB DAC)", {"Speakers (2- USB DAC)"}, 1, false,
       "\"Speakers (USB DAC)\" is now connected as \"Speakers (2- USB DAC)\" - following it with the same settings and "
       "restarting the audio engine"},
      {"renumbered, no saved settings", "[Speakers (2- USB DAC)]\nid=a\n", "wdmks:Speakers (USB DAC)", {}, true, {}, -1,
       "wdmks:Speakers (2- USB DAC)", {}, 1, false, "is now connected as"},
      {"connected under its own name", "[USB DAC Pro]\nid=a\n", "USB DAC", {"USB DAC"}, true, {}, -1, "wdmks:USB DAC",
       {"USB DAC"}, 0, false, ""},
      {"first pass, one saved DAC connected", "[Other DAC]\nid=a\n", "Gone DAC", {"Gone DAC", "Other DAC"}, true, {},
       -1, "wdmks:Other DAC", {"Gone DAC", "Other DAC"}, 1, false,
       "\"Gone DAC\" is not connected; \"Other DAC\" is, with saved settings - switching to it with its own settings and "
       "restarting the audio engine"},
      {"first pass, two saved DACs connected", "[A DAC]\nid=a\n[B DAC]\nid=b\n", "Gone DAC", {"A DAC", "B DAC"}, true,
       {}, -1, "Gone DAC", {"A DAC", "B DAC"}, 0, false,
       "\"Gone DAC\" is not connected; more than one connected DAC has saved settings (\"A DAC\", \"B DAC\") - not "
       "switching: choose one on the setup page"},
      {"arrival of the only USB DAC", "[New DAC]\nid=n\n", "default", {}, false, {"New DAC"}, 1, "New DAC",
       {"New DAC"}, 1, true,
       "no DAC set up; new DAC \"New DAC\" is the only USB DAC connected - taken with the default settings (declares "
       "DSD - DSD sent as DoP), saved, and the audio engine restarted"},
      {"arrival, two scanned, two USB DACs", "[New DAC]\nid=n\n[Newer DAC]\nid=m\n", "default", {}, false,
       {"New DAC", "Newer DAC"}, 1, "default", {}, 0, false,
       "no DAC set up; 2 DACs connected - not switching (a new DAC is taken automatically only when it is the only USB "
       "DAC connected; otherwise choose it on the setup page)"},
  };
  for (const Case& c : cases) {
    restarts_ = 0;
    dir_.declare_dacs(c.dacs);
    settings(c.outputDevice, c.saved);
    scanned_ = c.scanned;
    scanIndex_ = c.scanIndex;
    std::string logFile = dir_.file("log.txt");
    // Empties the buffer before the descriptor changes, or earlier text could land in the captured
    // log.
    fflush(stderr);
    int saved_fd = dup(STDERR_FILENO);
    FILE* lf = fopen(logFile.c_str(), "wb");
    // Descriptor 2 now refers to the log file by itself, so lf can be closed without ending the
    // capture.
    dup2(fileno(lf), STDERR_FILENO);
    fclose(lf);
    log_configure(false, true);
    dac_rescan(watch_, c.firstPass);
    log_configure(false, false);
    // Must come before stderr is put back, so that buffered text still reaches the log file.
    fflush(stderr);
    dup2(saved_fd, STDERR_FILENO);
    close(saved_fd);
    std::string text = outtest::read_file(logFile);
    // An empty expectation means the pass must log nothing at all.
    if (*c.logged) {
      EXPECT_NE(std::string::npos, text.find(c.logged)) << c.label << "\n" << text;
    } else {
      EXPECT_EQ("", text) << c.label;
    }
    Config after = saved();
    EXPECT_EQ(c.wantDevice, after.outputDevice) << c.label;
    std::vector<std::string> keys;
    for (const auto& e : after.dacs) keys.push_back(e.first);
    EXPECT_EQ(c.wantSaved, keys) << c.label;
    EXPECT_EQ(c.wantRestarts, restarts_.load()) << c.label;
    EXPECT_EQ(c.wantDsd, after.dsd) << c.label;
    // A pass that rewrites the file must keep the device identity.
    EXPECT_EQ(watch_.udn, after.udn) << c.label;
  }
}
