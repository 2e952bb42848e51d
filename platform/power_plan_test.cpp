/*
 * Checks the power plan code in throwaway folders under /tmp, so the machine's own power settings
 * are not touched. Text conversions are tested alone; the simulated plan works on one state file,
 * the Linux plan on a made-up sysfs tree and machine id. Both plans are driven the same way:
 * active_scheme gives the id, and reads, writes and activation are then called with it.
 */
#include "platform/power_plan.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/file_text.h"

namespace platform {
namespace {

std::string temp_dir() {
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/powerXXXXXX";
  return mkdtemp(tmpl);
}

void write(const std::string& path, const std::string& text) {
  // ASSERT_EQ needs a function returning void, and its failure leaves only this helper, not the
  // calling test. The folder comes first, since ofstream does not create one.
  ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
  std::ofstream(path) << text;
}

std::string read(const std::string& path) {
  std::string t;
  read_text_file(path, t);
  while (!t.empty() && (t.back() == '\n')) t.pop_back();
  return t;
}

TEST(PowerScheme, TextRoundTrip) {
  PowerSchemeId id;
  ASSERT_TRUE(power_scheme_parse("{381B4222-F694-41F0-9685-FF5BB260DF2E}", id));
  EXPECT_EQ(power_scheme_text(id), "381b4222-f694-41f0-9685-ff5bb260df2e");
  EXPECT_EQ(id.data1, 0x381b4222u);
  EXPECT_EQ(id.data4[7], 0x2e);
  // One deviation each: nothing at all, no dashes, one digit short, a digit outside hex, an
  // unclosed brace, and a plus sign in place of a dash.
  const char* bad[] = {"", "381b4222f69441f09685ff5bb260df2e", "381b4222-f694-41f0-9685-ff5bb260df2",
                       "381b4222-f694-41f0-9685-ff5bb260df2g", "{381b4222-f694-41f0-9685-ff5bb260df2e",
                       "381b4222+f694-41f0-9685-ff5bb260df2e"};
  for (const char* b : bad) EXPECT_FALSE(power_scheme_parse(b, id)) << b;
}

TEST(PcieAspmPolicy, Parse) {
  // The word in brackets selects the value, and the two power saving words both give 2. Without
  // brackets a single word is taken, but a list is refused because nothing marks the choice.
  struct {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"[default] performance powersave powersupersave\n", true, 1},
      {"default [performance] powersave powersupersave\n", true, 0},
      {"default performance [powersave] powersupersave\n", true, 2},
      {"default performance powersave [powersupersave]\n", true, 2},
      {"default performance powersave\n", false, 0},
      {"[bogus]", false, 0},
      {"[default", false, 0},
      {"performance\n", true, 0},
      {"", false, 0},
  };
  for (auto& c : cases) {
    uint32_t v = 99;
    EXPECT_EQ(pcie_aspm_policy_parse(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_STREQ(pcie_aspm_policy_word(0), "performance");
  EXPECT_STREQ(pcie_aspm_policy_word(1), "default");
  // The way back is not one to one: powersupersave parses to 2, but 2 gives powersave.
  EXPECT_STREQ(pcie_aspm_policy_word(2), "powersave");
}

TEST(SimulatedPowerPlan, FreshStateHasEverySetting) {
  std::string dir = temp_dir();
  SimulatedPowerPlan plan(dir + "/sub/plan.conf");
  PowerSchemeId id;
  ASSERT_TRUE(plan.active_scheme(id, nullptr));
  EXPECT_EQ(power_scheme_text(id), "381b4222-f694-41f0-9685-ff5bb260df2e");
  uint32_t v = 0;
  ASSERT_TRUE(plan.read_value(id, PowerSetting::pcie_aspm, PowerSource::dc, v, nullptr));
  EXPECT_EQ(v, 2u);
  ASSERT_TRUE(plan.read_default(id, PowerSetting::processor_min, PowerSource::ac, v, nullptr));
  EXPECT_EQ(v, 5u);
  // Only the dc side is set to 70; the ac value and the dc default must both stay at 100.
  ASSERT_TRUE(plan.write_value(id, PowerSetting::processor_max, PowerSource::dc, 70, nullptr));
  ASSERT_TRUE(plan.read_value(id, PowerSetting::processor_max, PowerSource::dc, v, nullptr));
  EXPECT_EQ(v, 70u);
  ASSERT_TRUE(plan.read_value(id, PowerSetting::processor_max, PowerSource::ac, v, nullptr));
  EXPECT_EQ(v, 100u);
  ASSERT_TRUE(plan.read_default(id, PowerSetting::processor_max, PowerSource::dc, v, nullptr));
  EXPECT_EQ(v, 100u);
  EXPECT_TRUE(plan.activate(id, nullptr));
  EXPECT_EQ(plan.activations(), 1);
  uint32_t err = 0;
  EXPECT_FALSE(plan.write_value(id, PowerSetting::pcie_aspm, PowerSource::ac, 3, &err));
  EXPECT_EQ(err, kPowerErrorInvalidValue);
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(SimulatedPowerPlan, ScriptedFailuresAndMissingSettings) {
  std::string dir = temp_dir();
  std::string path = dir + "/plan.conf";
  const std::string s = "11111111-2222-3333-4444-555555555555";
  // Values are given as ac,dc, so min=10,20 reads back as 20 on dc. The keys min.write-error and
  // activate-error script the codes that the matching calls must fail with, 5 and 1234.
  write(path, "active=" + s + "\n" + s + ".name=Custom\n" + s + ".min=10,20\n" + s + ".min.write-error=5\n" +
                  "activate-error=1234\n" + s + ".max=garbage\n");
  SimulatedPowerPlan plan(path);
  PowerSchemeId id;
  ASSERT_TRUE(plan.active_scheme(id, nullptr));
  uint32_t v = 0, err = 0;
  EXPECT_FALSE(plan.read_value(id, PowerSetting::pcie_aspm, PowerSource::ac, v, &err));
  EXPECT_EQ(err, kPowerErrorNotFound);
  EXPECT_FALSE(plan.read_value(id, PowerSetting::processor_max, PowerSource::ac, v, &err));
  ASSERT_TRUE(plan.read_value(id, PowerSetting::processor_min, PowerSource::dc, v, nullptr));
  EXPECT_EQ(v, 20u);
  EXPECT_FALSE(plan.read_default(id, PowerSetting::processor_min, PowerSource::dc, v, &err));
  EXPECT_FALSE(plan.write_value(id, PowerSetting::processor_min, PowerSource::ac, 50, &err));
  EXPECT_EQ(err, 5u);
  EXPECT_FALSE(plan.activate(id, &err));
  EXPECT_EQ(err, 1234u);
  // The same plan object must notice the replaced file: the active scheme it gave before no longer
  // counts.
  write(path, "active=not-a-guid\n");
  EXPECT_FALSE(plan.active_scheme(id, &err));
  write(path, std::string(200000, 'x'));  // huge junk: read cut, nothing found, no crash
  EXPECT_FALSE(plan.active_scheme(id, &err));
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Builds a fresh fake tree for each test. The path helpers derive from src_.sys_root, so SetUp
// must fill src_ before it calls them. TearDown runs even when a fatal assertion ends the test
// early.
class LinuxPlanTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir();
    src_.sys_root = root_ + "/sys";
    src_.machine_id_path = root_ + "/machine-id";
    write(src_.machine_id_path, "0123456789abcdef0123456789ABCDEF\n");
    write(aspm(), "[default] performance powersave powersupersave\n");
    for (int i = 0; i < 2; ++i) {
      std::string p = policy(i);
      write(p + "/cpuinfo_max_freq", "4000000\n");
      // 800000 of 4000000 is 20 %, the figure the tests expect for the minimum.
      write(p + "/cpuinfo_min_freq", "800000\n");
      write(p + "/scaling_min_freq", "800000\n");
      write(p + "/scaling_max_freq", "4000000\n");
    }
    // This switch is inverted: 0 leaves turbo on, so processor_boost reads as 1.
    write(src_.sys_root + "/devices/system/cpu/intel_pstate/no_turbo", "0\n");
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0); }
  std::string aspm() const { return src_.sys_root + "/module/pcie_aspm/parameters/policy"; }
  std::string policy(int i) const { return src_.sys_root + "/devices/system/cpu/cpufreq/policy" + std::to_string(i); }
  std::string root_;
  LinuxPowerSources src_;
};

TEST_F(LinuxPlanTree, ReadsAndWritesTheControls) {
  LinuxPowerPlan plan(src_);
  EXPECT_TRUE(linux_power_controls_present(src_));
  PowerSchemeId id;
  ASSERT_TRUE(plan.active_scheme(id, nullptr));
  // The 32 hex digits of the machine id, regrouped as 8-4-4-4-12 and put in lower case, are the
  // scheme id.
  EXPECT_EQ(power_scheme_text(id), "01234567-89ab-cdef-0123-456789abcdef");
  uint32_t v = 0;
  ASSERT_TRUE(plan.read_value(id, PowerSetting::pcie_aspm, PowerSource::ac, v, nullptr));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(plan.read_value(id, PowerSetting::processor_min, PowerSource::dc, v, nullptr));
  EXPECT_EQ(v, 20u);
  ASSERT_TRUE(plan.read_default(id, PowerSetting::processor_min, PowerSource::ac, v, nullptr));
  EXPECT_EQ(v, 20u);
  ASSERT_TRUE(plan.read_value(id, PowerSetting::processor_boost, PowerSource::ac, v, nullptr));
  EXPECT_EQ(v, 1u);

  ASSERT_TRUE(plan.write_value(id, PowerSetting::pcie_aspm, PowerSource::ac, 0, nullptr));
  EXPECT_EQ(read(aspm()), "performance");
  // Fixing at 70 %: the minimum above the old maximum is not refused by the order of writes.
  ASSERT_TRUE(plan.write_value(id, PowerSetting::processor_max, PowerSource::ac, 50, nullptr));
  // The maximum was just set to 50 %, 2000000, and 70 % asks for a minimum of 2800000, so this
  // write must not fail against the lower limit.
  ASSERT_TRUE(plan.write_value(id, PowerSetting::processor_min, PowerSource::ac, 70, nullptr));
  ASSERT_TRUE(plan.write_value(id, PowerSetting::processor_max, PowerSource::ac, 70, nullptr));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read(policy(i) + "/scaling_min_freq"), "2800000");
    EXPECT_EQ(read(policy(i) + "/scaling_max_freq"), "2800000");
  }
  // 5 % of 4000000 would be 200000, below the hardware limit of 800000.
  ASSERT_TRUE(plan.write_value(id, PowerSetting::processor_min, PowerSource::ac, 5, nullptr));
  EXPECT_EQ(read(policy(0) + "/scaling_min_freq"), "800000");  // clamped to cpuinfo_min_freq
  ASSERT_TRUE(plan.write_value(id, PowerSetting::processor_boost, PowerSource::ac, 0, nullptr));
  EXPECT_EQ(read(src_.sys_root + "/devices/system/cpu/intel_pstate/no_turbo"), "1");
  // Once this file exists the boost write must reach it, and here 0 itself means off, without the
  // inversion of no_turbo.
  write(src_.sys_root + "/devices/system/cpu/cpufreq/boost", "1\n");
  ASSERT_TRUE(plan.write_value(id, PowerSetting::processor_boost, PowerSource::ac, 0, nullptr));
  EXPECT_EQ(read(src_.sys_root + "/devices/system/cpu/cpufreq/boost"), "0");
  EXPECT_TRUE(plan.activate(id, nullptr));

  PowerSchemeId other;
  // A well-formed id that is not this machine's: reads and writes must be refused although the
  // control file is there.
  power_scheme_parse("381b4222-f694-41f0-9685-ff5bb260df2e", other);
  uint32_t err = 0;
  EXPECT_FALSE(plan.read_value(other, PowerSetting::pcie_aspm, PowerSource::ac, v, &err));
  EXPECT_FALSE(plan.write_value(other, PowerSetting::pcie_aspm, PowerSource::ac, 1, &err));
}

TEST_F(LinuxPlanTree, MissingControlsReadAsAbsent) {
  // Only the sysfs part goes; the machine id stays, so the refusals below come from the missing
  // controls and not from a foreign id.
  ASSERT_EQ(system(("rm -rf '" + src_.sys_root + "'").c_str()), 0);
  EXPECT_FALSE(linux_power_controls_present(src_));
  LinuxPowerPlan plan(src_);
  PowerSchemeId id;
  plan.active_scheme(id, nullptr);
  uint32_t v = 0, err = 0;
  EXPECT_FALSE(plan.read_value(id, PowerSetting::pcie_aspm, PowerSource::ac, v, &err));
  EXPECT_FALSE(plan.read_value(id, PowerSetting::processor_min, PowerSource::ac, v, &err));
  EXPECT_FALSE(plan.write_value(id, PowerSetting::processor_max, PowerSource::ac, 80, &err));
  EXPECT_FALSE(plan.read_default(id, PowerSetting::processor_boost, PowerSource::ac, v, &err));
}

}  // namespace
}  // namespace platform
