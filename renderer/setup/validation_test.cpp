/*
 * Feeds small forms to setup_validate_settings and compares the resulting config and error map.
 * One table sends single fields to a default config, another sends buffer sizes under fixed memory
 * figures, and the plain tests cover rounding, kept values, competing messages and the equalizer's
 * level. Messages are compared word for word, so a new wording in the validator has to be repeated
 * here. Some cases lean on the config's defaults, such as the HTTP port 8300 that the event port
 * must not equal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory.h"
#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_test_support.h"

namespace {

using setup_test::form;

// One over the limit of 64. It is a global because the table below keeps only a pointer to its
// characters.
const std::string kLongName(65, 'x');

// The error key can differ from the field: eqBandsL and eqBandsR both report under eqBands.
struct FieldCase {
  const char* field;
  const char* value;
  const char* error_key;  // "" when the value is taken
  const char* message;
};

class Validation : public ::testing::TestWithParam<FieldCase> {
 protected:
  static void SetUpTestSuite() { setup_test::data_root(); }
};

TEST_P(Validation, OneFieldGivesItsMessageOrIsTaken) {
  const FieldCase& c = GetParam();
  Config cfg;
  SettingsErrors errors;
  setup_validate_settings(form({{c.field, c.value}}), cfg, errors);
  if (std::string(c.error_key).empty()) {
    // The text after << is evaluated only when the check fails, and then the map has a first entry
    // to print.
    EXPECT_TRUE(errors.empty()) << errors.begin()->first << ": " << errors.begin()->second;
  } else {
    // Stops the case if the key is missing; errors[...] would otherwise insert an empty message
    // and hide the real cause.
    ASSERT_EQ(errors.count(c.error_key), 1u) << c.field << "=" << c.value;
    EXPECT_EQ(errors[c.error_key], c.message);
  }
}

// Pairs that look alike show which parser is used. "x" for maxBitDepth and an empty maxSampleRate
// pass, because their leading number is 0 and 0 is allowed, while "8300 " fails because a port
// must be a number to its last character. In the band lists the empty piece is not counted, so the
// faulty third piece is called band 2, and "shelf,x" reports the bad number before the unknown
// type.
INSTANTIATE_TEST_SUITE_P(
    Fields, Validation,
    ::testing::Values(
        FieldCase{"friendlyName", kLongName.c_str(), "friendlyName", "at most 64 characters"},
        FieldCase{"outputDevice", "", "outputDevice", "not a valid device"},
        FieldCase{"outputDevice", "USB DAC\r\n[UPnP]", "outputDevice", "not a valid device"},
        FieldCase{"latencyMs", "0", "latencyMs", "must be between 20 and 1000"},
        FieldCase{"latencyMs", "80", "", ""},
        FieldCase{"idleTimeoutSec", "0", "", ""},
        FieldCase{"idleTimeoutSec", "31", "idleTimeoutSec", "must be between 0 and 30"},
        FieldCase{"httpPort", "8300 ", "httpPort", "must be between 1024 and 65535"},
        FieldCase{"httpPort", "8300\n", "httpPort", "must be between 1024 and 65535"},
        FieldCase{"maxBitDepth", "8", "maxBitDepth", "must be Auto, 16, 24 or 32"},
        FieldCase{"maxBitDepth", "x", "", ""},
        FieldCase{"maxSampleRate", "", "", ""},
        FieldCase{"maxSampleRate", "12345", "maxSampleRate", "not a supported sample rate"},
        FieldCase{"upsampleGain", "0.5", "upsampleGain", "must be 0 to -6 dB"},
        FieldCase{"upsampleRatio", "3", "upsampleRatio", "must be 2, 4, 8, 16, 32, 64 or as high as this PC allows"},
        FieldCase{"upsampleMaxRate", "44100", "upsampleMaxRate", "must be one of the rates listed or no limit"},
        FieldCase{"upsampleUpTo", "1000", "upsampleUpTo", "must be one of the rates listed"},
        FieldCase{"upsampleBits", "17", "upsampleBits", "must be 16, 18, 20, 22, 24 or 32"},
        FieldCase{"upsamplePace", "2", "upsamplePace", "must be 0 or 1"},
        FieldCase{"eventPort", "8300", "eventPort", "must differ from the HTTP port"},
        FieldCase{"eventPort", "80", "eventPort", "must be between 1024 and 65535"},
        FieldCase{"bindIp", "", "", ""},
        FieldCase{"bindIp", "::1", "bindIp", "must be an IPv4 address, or empty"},
        FieldCase{"bindIp", "10.0.0.1\r\n", "bindIp", "must be an IPv4 address, or empty"},
        FieldCase{"eqPreamp", "x", "eqPreamp", "preamp: not a number"},
        FieldCase{"eqPreamp", "1", "eqPreamp", "preamp must be -12 to 0 dB"},
        FieldCase{"eqSubsonicL", "1,18", "eqSubsonic", "both channels: incomplete"},
        FieldCase{"eqSubsonicL", "1,,24", "eqSubsonic", "both channels: subsonic filter frequency: not a number"},
        FieldCase{"eqSubsonicR", "1,18,30", "eqSubsonic",
                  "right: subsonic filter slope must be 12, 24, 36 or 48 dB/octave"},
        FieldCase{"eqBandsL", "peak,1000,-3,0.7071,1;;shelf,80,2,0.7,1", "eqBands",
                  "both channels, band 2: type must be peak, lowshelf or highshelf"},
        FieldCase{"eqBandsL", "peak,1000,-3", "eqBands", "both channels, band 1: incomplete"},
        FieldCase{"eqBandsL", "shelf,x,-3,1,1", "eqBands", "both channels, band 1: not a number"},
        FieldCase{"eqBandsL", "peak,10,-3,1,1", "eqBands", "both channels, band 1: frequency must be 20 to 20000 Hz"},
        FieldCase{"engineLogLevel", "4", "engineLogLevel", "must be between 0 and 3"},
        FieldCase{"streamingBufferSec", "0", "", ""}));

TEST(ValidationValues, StoredAsRounded) {
  Config cfg;
  SettingsErrors errors;
  std::string name = "Living";
  // The name has 6 + 8 + 56 = 70 characters when sent, but 62 once the tabs are gone, so it passes
  // only if the length is measured after the clean-up.
  for (int i = 0; i < 8; ++i) name += "\t";
  name += std::string(62 - 6, 'r');
  setup_validate_settings(form({{"friendlyName", name},
                                {"upsampleGain", "-2.7"},
                                {"eqPreamp", "-3.04"},
                                {"eqSubsonicL", "1,17.96,24"},
                                {"eqBandsL", "lowshelf,80.04,2.04,0.70071,1;peak,1000,-3,4,0"},
                                {"logToFile", "1"}}),
                          cfg, errors);
  ASSERT_TRUE(errors.empty());
  EXPECT_EQ(cfg.friendlyName.size(), 62u);
  // An exact comparison works here because -2.5 has an exact binary form.
  EXPECT_EQ(cfg.upsampleGain, -2.5);
  EXPECT_DOUBLE_EQ(cfg.eqPreamp, -3.0);
  EXPECT_TRUE(cfg.eqLeft.subsonicOn);
  EXPECT_DOUBLE_EQ(cfg.eqLeft.subsonicHz, 18.0);
  ASSERT_EQ(cfg.eqLeft.bands.size(), 2u);
  // Keys count from 1 in the order sent; type 1 is "lowshelf".
  EXPECT_EQ(cfg.eqLeft.bands[1].type, 1);
  EXPECT_DOUBLE_EQ(cfg.eqLeft.bands[1].freq, 80.0);
  EXPECT_DOUBLE_EQ(cfg.eqLeft.bands[1].q, 0.701);
  // A band that is switched off is still stored, not dropped.
  EXPECT_FALSE(cfg.eqLeft.bands[2].enabled);
  EXPECT_FALSE(cfg.logFile.empty());

  // Uses the same config, so the path set by the first call is there to be cleared.
  setup_validate_settings(form({{"logToFile", "0"}}), cfg, errors);
  EXPECT_TRUE(cfg.logFile.empty());
}

TEST(ValidationValues, BadValueKeepsTheSavedOne) {
  Config cfg;
  cfg.latencyMs = 120;
  cfg.eqLeft.bands[1] = EqBand{};
  SettingsErrors errors;
  // "bogus" has one of the five pieces a band needs, so the whole list is refused although its
  // first band is good.
  setup_validate_settings(form({{"latencyMs", "5"}, {"eqBandsL", "peak,1000,-3,1,1;bogus"}}), cfg, errors);
  EXPECT_EQ(cfg.latencyMs, 120);
  EXPECT_EQ(cfg.eqLeft.bands.size(), 1u);
  // One entry for each of the two bad fields: the first does not keep the second from being
  // checked.
  EXPECT_EQ(errors.size(), 2u);
}

TEST(ValidationValues, TwentyOneBandsAreRefused) {
  std::string bands;
  // The last semicolon leaves an empty piece that is not counted, so this makes exactly 21 bands.
  for (int i = 0; i < 21; ++i) bands += "peak,1000,-1,1,1;";
  Config cfg;
  SettingsErrors errors;
  setup_validate_settings(form({{"eqChannels", "separate"}, {"eqBandsL", bands}}), cfg, errors);
  EXPECT_EQ(errors["eqBands"], "left, at most 20 bands");
}

TEST(ValidationValues, RightChannelMessageReplacesTheLeftOne) {
  Config cfg;
  SettingsErrors errors;
  // Each channel fails for its own reason, an unknown type on the left and a frequency of 1 Hz on
  // the right. Both use the key eqBands, and the right channel is read last.
  setup_validate_settings(
      form({{"eqChannels", "separate"}, {"eqBandsL", "x,1,1,1,1"}, {"eqBandsR", "peak,1,1,1,1"}}), cfg, errors);
  EXPECT_EQ(errors["eqBands"], "right, band 1: frequency must be 20 to 20000 Hz");
}

TEST(ValidationEqLevel, TwoStackedPeaksAreRefusedUntilUnchanged) {
  Config cfg;
  SettingsErrors errors;
  // Each band is allowed by itself; at the same frequency their gains add up to 12 dB, above the
  // limit.
  const std::string bands = "peak,1000,6,1,1;peak,1000,6,1,1";
  setup_validate_settings(form({{"eqBandsL", bands}}), cfg, errors);
  ASSERT_EQ(errors.count("eqBands"), 1u);
  EXPECT_EQ(errors["eqBands"],
            "both channels: the bands together reach +12.0 dB at 1000 Hz; the most allowed is +6 dB - lower or "
            "narrow the bands");
  // The level check reports an error but does not take the bands back, and the second call below
  // depends on that.
  EXPECT_TRUE(cfg.eqLeft.bands.size() == 2u) << "the band map itself was valid";

  // Saved earlier (here: already in the record) and sent again unchanged: not judged.
  SettingsErrors again;
  setup_validate_settings(form({{"eqBandsL", bands}}), cfg, again);
  EXPECT_TRUE(again.empty());
}

TEST(ValidationEqLevel, PeakResponseFigures) {
  EqChannel ch;
  EXPECT_NEAR(eq_peak_gain(ch).db, 0.0, 1e-9);
  // The order is type, frequency, gain, q, enabled. Two equal 4 dB peaks at 1000 Hz add up to 8
  // dB, and switching one off leaves 4.
  ch.bands[1] = EqBand{0, 1000, 4, 1, true};
  ch.bands[2] = EqBand{0, 1000, 4, 1, true};
  EqPeak p = eq_peak_gain(ch);
  EXPECT_NEAR(p.db, 8.0, 0.01);
  EXPECT_DOUBLE_EQ(p.freq, 1000.0);
  ch.bands[2].enabled = false;
  EXPECT_NEAR(eq_peak_gain(ch).db, 4.0, 0.01);
  EXPECT_TRUE(eq_gain_check(ch).empty());
  // A 6 dB low shelf sits at +6 at DC; +6.0 passes.
  EqChannel shelf;
  shelf.bands[1] = EqBand{1, 100, 6, 0.7071, true};
  EXPECT_TRUE(eq_gain_check(shelf).empty());
  // The subsonic filter stays below 0 dB.
  EqChannel sub;
  sub.subsonicOn = true;
  // -3.01 dB is half the power, 10 * log10(0.5).
  EXPECT_NEAR(eq_response_db(sub, 18.0), -3.01, 0.05);
  EXPECT_LT(eq_peak_gain(sub).db, 0.01);
}

// An empty message means that no error is expected for that buffer.
struct MemoryCase {
  int stream, output;
  const char* stream_msg;
  const char* output_msg;
};

class MemoryCheck : public ::testing::TestWithParam<MemoryCase> {
 protected:
  static void SetUpTestSuite() { setup_test::data_root(); }
  // Withdraws the injected figures after each case, so they do not carry over into later tests.
  void TearDown() override { platform::memory_figures_inject(std::nullopt); }
};

TEST_P(MemoryCheck, BudgetOf3000Mb) {
  // installed 4000 MB: kept 1050; free 4050 gives a budget of 3000 MB.
  platform::MemoryFigures m;
  // Shifting by 20 turns MB into bytes.
  m.ok = true;
  m.total_bytes = 4000ull << 20;
  m.installed_bytes = 4000ull << 20;
  m.available_bytes = 4050ull << 20;
  platform::memory_figures_inject(m);
  const MemoryCase& c = GetParam();
  Config cfg;
  SettingsErrors errors;
  setup_validate_settings(
      form({{"streamBufMb", std::to_string(c.stream)}, {"outputBufMb", std::to_string(c.output)}}), cfg, errors);
  // The count comes first because errors[...] alone would add an empty entry, and errors.empty()
  // below would then be false for a good pair.
  EXPECT_EQ(errors.count("streamBufMb") ? errors["streamBufMb"] : "", c.stream_msg);
  EXPECT_EQ(errors.count("outputBufMb") ? errors["outputBufMb"] : "", c.output_msg);
  if (!errors.empty()) {
    // 512 and 1024 are the config's defaults. Both must return, even where only the stream buffer
    // was refused.
    EXPECT_EQ(cfg.streamBufMb, 512);
    EXPECT_EQ(cfg.outputBufMb, 1024);
  }
}

// With output 1024 the stream limit is (3000 - 1024) / 2 = 988, rounded down to 896: 900 fails and
// 800 passes. A stream of 900 leaves 1200 for output, rounded to 1152, so 1024 still fits. Twice
// 4096 is more than the whole budget, hence 0 MB for output. The pair 512 and 1024 equals the
// defaults, so it counts as unchanged and is not measured against the budget.
INSTANTIATE_TEST_SUITE_P(Budgets, MemoryCheck,
                         ::testing::Values(MemoryCase{900, 1024, "up to 896 MB with the free RAM now", ""},
                                           MemoryCase{4096, 1024, "up to 896 MB with the free RAM now",
                                                      "up to 0 MB with the free RAM now"},
                                           MemoryCase{512, 1024, "", ""},
                                           MemoryCase{800, 1024, "", ""}));

}  // namespace
