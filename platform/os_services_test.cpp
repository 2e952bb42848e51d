/*
 * Runs the simulated services against real catalog files in a temporary folder, which the fixture
 * makes before a test and deletes after it. One test lets the default catalog be created, the
 * others write small scripted ones. A change made by one call is read back from the file by the
 * next, so the order of steps within a test matters.
 */
#include "platform/os_services.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace platform {
namespace {

class OsServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ossvcXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string dir_;
};

TEST_F(OsServicesTest, DefaultCatalogHoldsTheTuningServices) {
  // The "sm" folder doesn't exist yet, so open has to create both the folder and the catalog.
  SimulatedOsServices s(dir_ + "/sm/os-services.txt");
  ASSERT_TRUE(s.open(nullptr));
  OsServiceConfig c;
  ASSERT_TRUE(s.query("wsearch", c, nullptr));
  EXPECT_EQ(c.start_type, 2u);
  EXPECT_TRUE(c.delayed);
  EXPECT_EQ(c.state, ServiceState::Running);
  uint32_t err = 0;
  EXPECT_FALSE(s.query("Browser", c, &err));
  EXPECT_EQ(err, kServiceErrorDoesNotExist);
  std::vector<std::pair<std::string, uint32_t>> all;
  ASSERT_TRUE(s.list(all, nullptr));
  int instances = 0;
  for (auto& [name, type] : all)
    if (type & kServiceUserInstance) ++instances;
  EXPECT_GE(instances, 5);
  std::vector<std::string> deps;
  ASSERT_TRUE(s.dependents("RasMan", false, deps, nullptr));
  EXPECT_EQ(deps, (std::vector<std::string>{"RasAuto", "SharedAccess"}));
  // The catalog survives a parse and format round trip.
  auto parsed = SimulatedOsServices::parse(SimulatedOsServices::default_catalog());
  // Compares formatted text with formatted text, because format spaces an empty dependency field
  // differently from the default catalog: two blanks between the bars instead of one.
  EXPECT_EQ(SimulatedOsServices::format(SimulatedOsServices::parse(SimulatedOsServices::format(parsed))),
            SimulatedOsServices::format(parsed));
}

TEST_F(OsServicesTest, ControlsFollowWindowsRules) {
  std::string path = dir_ + "/c.txt";
  // B depends on A, so A can't stop before B. D separates the direct change, which fails, from the
  // registry, which works; F blocks both. The last line has too few fields and is skipped.
  std::ofstream(path) << "A | 20 | 2 | 0 | RUNNING | |\n"
                         "B | 20 | 3 | 0 | RUNNING | A |\n"
                         "C | 20 | 3 | 0 | STOPPED | | protected\n"
                         "D | 20 | 3 | 0 | STOPPED | | refuse=1072 start-error=1053\n"
                         "E | 20 | 2 | 0 | RUNNING | | stop-hangs\n"
                         "F | 20 | 2 | 0 | RUNNING | | refuse=9 registry-fails stop-error=1061\n"
                         "junk line without fields\n";
  SimulatedOsServices s(path);
  uint32_t err = 0;
  EXPECT_FALSE(s.stop("A", &err));
  EXPECT_EQ(err, kServiceErrorDependentsRunning);
  std::vector<std::string> active;
  ASSERT_TRUE(s.dependents("a", true, active, nullptr));
  EXPECT_EQ(active, std::vector<std::string>{"B"});
  EXPECT_TRUE(s.stop("B", nullptr));
  EXPECT_FALSE(s.stop("B", &err));
  EXPECT_EQ(err, kServiceErrorNotActive);
  EXPECT_TRUE(s.stop("A", nullptr));
  EXPECT_FALSE(s.set_start_type("C", 4, false, &err));
  EXPECT_EQ(err, kServiceErrorAccessDenied);
  EXPECT_FALSE(s.set_start_type("D", 4, false, &err));
  EXPECT_EQ(err, 1072u);
  EXPECT_TRUE(s.registry_set("D", "Start", 4));
  OsServiceConfig c;
  ASSERT_TRUE(s.query("D", c, nullptr));
  EXPECT_EQ(c.start_type, 4u);
  // D is disabled by now, which hides its scripted 1053; that number appears once the start type
  // is back at 3.
  EXPECT_FALSE(s.start("D", &err));
  EXPECT_EQ(err, kServiceErrorDisabled);
  EXPECT_TRUE(s.registry_set("D", "Start", 3));
  EXPECT_FALSE(s.start("D", &err));
  EXPECT_EQ(err, 1053u);
  EXPECT_FALSE(s.registry_set("F", "Start", 4));
  // 9 is above the highest start type, 4, and "Other" is not a value name the registry fallback
  // knows.
  EXPECT_FALSE(s.registry_set("D", "Start", 9));
  EXPECT_FALSE(s.registry_set("D", "Other", 1));
  EXPECT_FALSE(s.stop("F", &err));
  EXPECT_EQ(err, 1061u);
  EXPECT_TRUE(s.stop("E", nullptr));
  ASSERT_TRUE(s.query("E", c, nullptr));
  EXPECT_EQ(c.state, ServiceState::StopPending);
  EXPECT_TRUE(s.start("A", nullptr));
  EXPECT_FALSE(s.start("A", &err));
  EXPECT_EQ(err, kServiceErrorAlreadyRunning);
  EXPECT_TRUE(s.set_start_type("A", 2, true, nullptr));
  ASSERT_TRUE(s.query("A", c, nullptr));
  EXPECT_TRUE(c.delayed);
  EXPECT_TRUE(s.set_start_type("A", 3, false, nullptr));
  ASSERT_TRUE(s.query("A", c, nullptr));
  EXPECT_EQ(c.start_type, 3u);
  EXPECT_TRUE(c.delayed);  // the delayed flag only changes with Automatic
}

TEST_F(OsServicesTest, OpenErrorIsScripted) {
  std::string path = dir_ + "/c.txt";
  // The service row is valid, so the failure can come only from the open-error line.
  std::ofstream(path) << "open-error=5\nA | 20 | 2 | 0 | RUNNING | |\n";
  SimulatedOsServices s(path);
  uint32_t err = 0;
  EXPECT_FALSE(s.open(&err));
  EXPECT_EQ(err, 5u);
}

}  // namespace
}  // namespace platform
