/*
 * Checks the JSON text that the setup page's document builders return, calling them directly with
 * hand-filled Config values and no server. The expectations pin key order, number format and
 * escaping as literal text, so a change of layout in a builder shows up here. The RAM test injects
 * memory figures into the platform layer and withdraws them again.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/memory.h"
#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_http.h"
#include "renderer/setup/setup_test_support.h"

namespace {

class SettingsDoc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setup_test::data_root(); }
};

TEST_F(SettingsDoc, KeysInOrderAndSavedValues) {
  Config running;
  running.friendlyName = "Running Name";
  running.udn = "uuid:1234";
  running.settingsPath = "/tmp/x/OrvikRenderer.ini";
  Config saved;
  saved.friendlyName = "";
  saved.eqPreamp = -3;
  saved.eqLeft.bands[1] = EqBand{5, 1000, -3, 0.7071, true};
  saved.logFile = "/var/log/r.log";
  const std::string doc = setup_settings_json(saved, running);
  const char* order[] = {"\"version\":\"0.8.1.2\"", "\"hostname\":", "\"configPath\":\"/tmp/x/OrvikRenderer.ini\"",
                         "\"defaultName\":\"Running Name\"", "\"logViewable\":false", "\"udn\":\"uuid:1234\"",
                         "\"defaultLogPath\":", "\"service\":", "\"ram\":{\"totalMb\":", "\"cpu\":{\"name\":",
                         "\"settings\":{\"friendlyName\":\"\"", "\"eq\":{\"enabled\":false,\"separate\":false,"
                         "\"preamp\":-3,\"L\":{\"bands\":[{\"type\":\"peak\",\"freq\":1000,\"gain\":-3,\"q\":0.7071,"
                         "\"on\":true}],\"subsonic\":{\"on\":false,\"hz\":18,\"slope\":24}}",
                         "\"profiles\":{}", "\"logToFile\":true,\"logFile\":\"/var/log/r.log\"",
                         "\"engineLogLevel\":1}}"};
  // Each search begins where the previous piece was found, so a key that exists but stands too
  // early fails just as a missing one does.
  size_t at = 0;
  for (const char* piece : order) {
    const size_t found = doc.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\nin " << doc;
    at = found;
  }
  EXPECT_EQ(doc.substr(doc.size() - 2), "}}");
  // The search starts at the settings key because the default name before it, "Running Name",
  // holds a blank of its own.
  EXPECT_EQ(doc.find(' ', doc.find("\"settings\"")), std::string::npos) << "no blanks between tokens";
}

TEST_F(SettingsDoc, ProfilesInKeyOrderWithTheirBackend) {
  Config c;
  DacSettings a;
  a.backendWdmks = true;
  a.upsampleGain = -0.5;
  DacSettings b;
  b.backendWdmks = false;
  // Zeta is added before Alpha, yet Alpha must open the document: the output follows the keys, not
  // the order of insertion.
  c.dacs["Zeta \"DAC\""] = b;
  c.dacs["Alpha"] = a;
  const std::string p = setup_profiles_json(c);
  EXPECT_EQ(p.find("{\"Alpha\":{\"backend\":\"wdmks\""), 0u) << p;
  EXPECT_NE(p.find(",\"Zeta \\\"DAC\\\"\":{\"backend\":\"wasapi\""), std::string::npos) << p;
  EXPECT_NE(p.find("\"upsamplePace\":1,\"upsampleGain\":-0.5,\"eq\":{"), std::string::npos) << p;
}

TEST_F(SettingsDoc, RamFiguresAndBudget) {
  platform::MemoryFigures m;
  m.ok = true;
  // Total and installed sizes differ on purpose: keptMb comes from the installed one, 16384 / 4 +
  // 50 = 4146.
  m.total_bytes = 16000ull << 20;
  m.installed_bytes = 16384ull << 20;
  m.available_bytes = 6000ull << 20;
  platform::memory_figures_inject(m);
  const std::string ram = setup_ram_json();
  // Withdrawn before the expectations, so the injected figures do not outlast this test.
  platform::memory_figures_inject(std::nullopt);
  // Engine not started: 6000 - (16384 / 4 + 50) = 1854.
  EXPECT_EQ(ram.find("{\"totalMb\":16000,\"installedMb\":16384,\"freeMb\":6000,\"keptMb\":4146,\"buffersMaxMb\":1854,"
                     "\"minStreamMb\":32,\"minOutputMb\":32,\"engineKnown\":false,\"engineRunning\":false,"),
            0u)
      << ram;
}

TEST_F(SettingsDoc, NumbersAsTheDefaultStreamWritesThem) {
  EXPECT_EQ(number_text(0.1), "0.1");
  EXPECT_EQ(number_text(-3), "-3");
  EXPECT_EQ(number_text(0.0000001), "1e-07");
  // Six significant digits are kept, so the last digit of 1234567 is rounded away.
  EXPECT_EQ(number_text(1234567), "1.23457e+06");
  EXPECT_EQ(number_text(0.7071), "0.7071");
}

TEST_F(SettingsDoc, EscapingTable) {
  EXPECT_EQ(setup_json_escape(std::string("a\"b\\c\t\x01\xc3\xa9/\x7f")), "a\\\"b\\\\c\\t\\u0001\xc3\xa9/\x7f");
  EXPECT_EQ(setup_json_escape(std::string("\x08\x1f\r\n")), "\\u0008\\u001f\\r\\n");
}

}  // namespace
