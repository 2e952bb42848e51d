/*
 * Checks, with Google Test, how a device listing is parsed, how successive scans combine, how a
 * track address becomes a source label and how names are sorted. The scan test installs a runner
 * that returns fixed text, and its steps depend on their order, because later scans build on the
 * state earlier ones left. Expected JSON is compared as exact text, so a change in field order or
 * spelling shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_page.h"
#include "renderer/setup/setup_test_support.h"

namespace {

// Eight input lines give five entries. The heading, the blank line and the line starting with
// "garbage" give none, so an entry has to begin with its number, though spaces may come before it.
TEST(DeviceListingParse, LinesBecomeEntries) {
  const auto e = device_listing_parse(
      "Output devices:\n"
      "\n"
      "  3 - Speakers (USB DAC) [WASAPI] {bits:}{rates:}\n"
      "1 - DAC [WDM-KS] {bits:24,32}{rates:44100}{backend:waveCyclic}{dop:64}{dsd:1}{vol:none,0}\r\n"
      "2 - Odd [WASAPI] {bits:0,24,,32}{rates:48000}{vol:db,-60,0,1}{dop:64}\n"
      "4 - Q [WASAPI] {bits:16}{rates:44100}{dsd:?}\n"
      "5 - Name [with] brackets [WDM-KS] {bits:16}{rates:44100}{dsd:}\n"
      "garbage 6 - X [WASAPI] {bits:16}{rates:44100}\n");
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].index, 3);
  EXPECT_EQ(e[0].name, "Speakers (USB DAC)");
  EXPECT_EQ(e[0].backend, "wasapi");
  EXPECT_TRUE(e[0].bits.empty());
  EXPECT_FALSE(e[0].hasDop || e[0].hasDsd || e[0].hasVol);
  EXPECT_EQ(e[0].dsd, -1);
  EXPECT_EQ(e[1].backend, "wdmks");
  EXPECT_EQ(e[1].mode, "waveCyclic");
  EXPECT_EQ(e[1].dop, "64");
  EXPECT_EQ(e[1].dsd, 1);
  EXPECT_EQ(e[1].vol, "none,0");
  // Zero and empty items are dropped from the list, so "0,24,,32" is kept as "24,32".
  EXPECT_EQ(e[2].bits, "24,32");
  EXPECT_TRUE(e[2].hasVol);
  EXPECT_FALSE(e[2].hasDop) << "a field after one the pattern lists later is not read";
  EXPECT_TRUE(e[3].hasDsd);
  // A dsd field that is present but holds no readable number sets hasDsd and leaves dsd at -1, the
  // value an absent field also gives.
  EXPECT_EQ(e[3].dsd, -1);
  EXPECT_EQ(e[4].name, "Name [with] brackets");
  EXPECT_EQ(e[4].dsd, -1);
}

const char* g_listing = "";
// Fails when g_listing is empty. The result is read from error, so the caller has to pass that
// string in empty.
bool scripted(bool, std::string& out, std::string& error) {
  out = g_listing;
  if (std::string(g_listing).empty()) error = "could not create pipe";
  return error.empty();
}

TEST(DeviceScan, MergesEarlierResultsAndCounts) {
  setup_test::data_root();
  device_listing_set_runner(scripted);
  // Drops whatever other scans in this process left behind, so that the count checked next starts
  // from 0.
  device_scan_reset_for_tests();
  EXPECT_EQ(setup_devices_json(), "{\"scanned\":false,\"gen\":0,\"scanTime\":0,\"error\":\"\",\"devices\":[]}");
  Config cfg;
  cfg.settingsPath = setup_test::data_root() + "/scan/OrvikRenderer.ini";
  g_listing = "1 - USB DAC Pro [WDM-KS] {bits:16,24}{rates:44100,96000}{backend:waveRT}{dop:64}{dsd:1}{vol:none,0}\n";
  device_scan(cfg, true, true);
  // A plain listing carries bits, rates, DoP, DSD and volume over.
  g_listing = "1 - USB DAC Pro [WDM-KS] {bits:}{rates:}\n2 - Other [WASAPI] {bits:16}{rates:48000}{dsd:0}\n";
  device_scan(cfg, false, false);
  const std::string doc = setup_devices_json();
  EXPECT_NE(doc.find("\"gen\":2"), std::string::npos);
  EXPECT_NE(doc.find("{\"index\":1,\"name\":\"USB DAC Pro\",\"backend\":\"wdmks\",\"bits\":\"16,24\",\"rates\":\"44100,"
                     "96000\",\"mode\":\"waveRT\",\"dopKnown\":true,\"dop\":\"64\",\"volKnown\":true,\"vol\":\"none,0\","
                     "\"dsd\":1}"),
            std::string::npos)
      << doc;
  // A lookup needs the full name, so "USB DAC" does not find "USB DAC Pro". The result is not the
  // number from the listing: Other is listed as 2 and gives 0.
  EXPECT_EQ(scan_device_index("USB DAC Pro"), 1);
  EXPECT_EQ(scan_device_index("USB DAC"), -1);
  EXPECT_EQ(scan_device_index("Other"), 0);
  EXPECT_EQ(scan_device_index("default"), -1);
  EXPECT_EQ(scan_device_index(""), -1);
  EXPECT_EQ(scan_device_names(), (std::vector<std::string>{"USB DAC Pro", "Other"}));

  // A full fresh scan takes nothing over; a failed listing still counts.
  g_listing = "1 - USB DAC Pro [WDM-KS] {bits:}{rates:}\n";
  device_scan(cfg, true, true);
  EXPECT_NE(setup_devices_json().find("\"bits\":\"\",\"rates\":\"\",\"mode\":\"\",\"dopKnown\":false"),
            std::string::npos);
  g_listing = "";
  device_scan(cfg, false, false);
  // After the failed listing, scanned stays true while the device list is emptied.
  EXPECT_NE(setup_devices_json().find("\"scanned\":true,\"gen\":4,"), std::string::npos);
  EXPECT_NE(setup_devices_json().find("\"error\":\"could not create pipe\",\"devices\":[]"), std::string::npos);
  device_listing_set_runner(nullptr);
}

struct SourceCase {
  const char* uri;
  const char* want;  // "@" stands for this computer's short name
};

TEST(TrackSource, MachineNames) {
  const SourceCase cases[] = {
      {"", ""},
      {"http://93.184.216.34/a.flac", "Streaming"},
      {"http://nas.local:9400/a.flac", "nas"},
      {"http://localhost:9400/a.flac", "@"},
      {"http://127.0.0.1:9400/a.flac", "@"},
      {"file:///music/a.flac", "@"},
      {"file:/music/a.flac", "@"},
      {"FILE://nas.local/music/a.flac", "nas"},
      {"file://localhost/a.flac", "@"},
      {"ftp://x/a.flac", ""},
  };
  for (const SourceCase& c : cases) {
    // The computer's name differs from one test machine to the next, so it is looked up at run
    // time.
    const std::string want = std::string(c.want) == "@" ? this_computer_name() : c.want;
    EXPECT_EQ(track_source_text(c.uri), want) << c.uri;
  }
  // An address is shown as it is until its name is known.
  EXPECT_EQ(track_source_text("http://192.168.1.20/x.flac"), "192.168.1.20");
}

TEST(NaturalOrder, DigitsAsNumbersLettersWithoutCase) {
  std::vector<std::string> names = {"EQ 10.txt", "EQ 2.txt", "eq 1.txt", "b.TXT", "a.txt"};
  std::sort(names.begin(), names.end(), natural_less);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.TXT", "eq 1.txt", "EQ 2.txt", "EQ 10.txt"}));
}

}  // namespace
