/*
 * Gives each test a fresh folder under /tmp and points the simulated power plan, the simulated
 * services and the log at it through process-wide hooks. SetUp installs the hooks and TearDown
 * takes them out again before the folder is deleted, so two of these tests cannot share a process
 * at the same time. A test writes plan state as text, runs the code it checks, then looks at the
 * plan's values or the log's text.
 */
#pragma once
// A data folder of its own for each test, with the simulated power plan and
// service catalog inside it and the System service log written there.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os_services.h"
#include "platform/power_plan.h"
#include "system/service/services_tuning.h"
#include "system/service/system_log.h"
#include "system/service/system_util.h"

namespace systemsvc {

inline constexpr const char* kBalanced = "381b4222-f694-41f0-9685-ff5bb260df2e";

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/orviksysXXXXXX";
    root_ = mkdtemp(tmpl);
    // Set before the log opens and data_folder_path() is asked, so that both use this test's
    // folder.
    setenv("ProgramData", root_.c_str(), 1);
    system_log_close();
    system_log_init(1, true);
    data_ = data_folder_path();
    plan_ = std::make_unique<platform::SimulatedPowerPlan>(data_ + "/sim-power.conf");
    platform::power_plan_inject(plan_.get());
    services_ = std::make_unique<platform::SimulatedOsServices>(data_ + "/sm/os-services.txt");
    ServicesTuningEnv env;
    env.services = services_.get();
    env.wait_ms = 300;
    env.poll_ms = 5;
    services_tuning_env_set(env);
  }
  void TearDown() override {
    // The hooks hold raw pointers to objects this fixture owns, so they are cleared while plan_
    // and services_ still exist.
    platform::power_plan_inject(nullptr);
    services_tuning_env_set({});
    system_log_close();
    EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
  }

  static void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string log_text() const { return read_file(system_log_path()); }
  // The simulated plan's state file, one scheme per call of scheme_lines.
  void plan_state(const std::string& text) { write_file(plan_->state_path(), text); }
  // An empty value leaves its setting out entirely. With aspm "2" and the rest empty the result is
  // three lines: the name, s.aspm=2 and s.aspm.default=2.
  static std::string scheme_lines(const std::string& s, const std::string& aspm, const std::string& min,
                                  const std::string& max, const std::string& boost) {
    std::string out = s + ".name=Test\n";
    auto add = [&](const char* key, const std::string& v) {
      if (!v.empty()) out += s + "." + key + "=" + v + "\n" + s + "." + key + ".default=" + v + "\n";
    };
    add("aspm", aspm);
    add("min", min);
    add("max", max);
    add("boost", boost);
    return out;
  }
  uint32_t plan_value(platform::PowerSetting setting, platform::PowerSource source) {
    platform::PowerSchemeId id;
    // EXPECT_TRUE does not stop the test, so 9999 is what a comparison sees when the read fails
    // without setting v.
    uint32_t v = 9999;
    EXPECT_TRUE(plan_->active_scheme(id, nullptr));
    EXPECT_TRUE(plan_->read_value(id, setting, source, v, nullptr));
    return v;
  }

  std::string root_;
  std::string data_;
  std::unique_ptr<platform::SimulatedPowerPlan> plan_;
  std::unique_ptr<platform::SimulatedOsServices> services_;
};

}  // namespace systemsvc
