#include "system/service/services_tuning.h"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/system_info.h"
#include "system/service/tuning.h"
#include "system/service/tuning_test_fixture.h"

namespace systemsvc {
namespace {

using platform::OsServiceConfig;
using platform::ServiceState;
using platform::SimulatedOsServices;

class ServicesTuning : public DataFolderTest {
 protected:
  OsServiceConfig cfg(const std::string& name) {
    OsServiceConfig c;
    EXPECT_TRUE(services_->query(name, c, nullptr)) << name;
    return c;
  }
  std::string apply(const std::string& level, bool expect_ok = true) {
    std::string message;
    EXPECT_EQ(tuning_services_apply(level, message), expect_ok) << level << ": " << message;
    return message;
  }
  // Start type, delayed flag and state of every service, for before/after comparisons.
  std::map<std::string, std::string> snapshot() {
    std::vector<std::pair<std::string, uint32_t>> all;
    EXPECT_TRUE(services_->list(all, nullptr));
    std::map<std::string, std::string> out;
    for (auto& [name, type] : all) {
      OsServiceConfig c = cfg(name);
      out[name] = std::to_string(c.start_type) + (c.delayed ? "d" : "");
    }
    return out;
  }
  void catalog(const std::string& text) {
    platform::make_dirs(platform::path_parent(services_->catalog_path()));
    write_file(services_->catalog_path(), text);
  }
  void use_default_catalog_with(const std::string& extra) {
    catalog(SimulatedOsServices::default_catalog() + extra);
  }
  size_t rows() { return tuning_services_read().size(); }
};

TEST(ServicesTables, LevelsAndNames) {
  EXPECT_EQ(tuning_regular_services().size(), 26u);
  EXPECT_EQ(tuning_dedicated_services().size(), 50u);
  EXPECT_EQ(tuning_level_services("regular").size(), 26u);
  EXPECT_EQ(tuning_level_services("dedicated").size(), 76u);
  EXPECT_EQ(tuning_level_services("dedicated")[26], "WSearch");
  EXPECT_TRUE(tuning_level_services("none").empty());
  EXPECT_TRUE(tuning_level_services("Dedicated").empty());
  EXPECT_EQ(tuning_level_description("regular"), "Everyday-use laptop or desktop");
  EXPECT_EQ(tuning_level_description("dedicated"), "Dedicated audio PC or DIY music server");
  EXPECT_EQ(tuning_level_description("none"), "Disabled");
}

TEST_F(ServicesTuning, LevelSequences) {
  struct Step {
    const char* level;
    const char* message;
    size_t rows;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string restart = " Restart the PC to complete it.";
  const Case cases[] = {
      {"regular", {{"regular", "Done. 27 Windows services were disabled.", 27}}},
      {"dedicated",
       {{"dedicated", "Done. 77 Windows services were disabled.", 77}}},
      {"dedicated then regular puts the second table back",
       {{"dedicated", "Done. 77 Windows services were disabled.", 77},
        {"regular", "Done. 27 Windows services were disabled. Restart the PC to complete it.", 27}}},
      {"regular then dedicated adds the second table",
       {{"regular", "Done. 27 Windows services were disabled.", 27},
        {"dedicated", "Done. 77 Windows services were disabled.", 77}}},
      {"dedicated then none",
       {{"dedicated", "Done. 77 Windows services were disabled.", 77},
        {"none", "Original settings restored. Restart the PC to complete it.", 0}}},
      {"the level in force again", {{"regular", "Done. 27 Windows services were disabled.", 27},
                                    {"regular", "No changes necessary.", 27}}},
      {"none on a fresh PC", {{"none", "No changes necessary.", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catalog(SimulatedOsServices::default_catalog());
    write_file(tuning_conf_path(), "");
    tuning_services_write({});
    const auto before = snapshot();
    for (const Step& s : c.steps) {
      EXPECT_EQ(apply(s.level), s.message);
      EXPECT_EQ(rows(), s.rows);
      EXPECT_EQ(tuning_conf_read().services, s.level);
    }
    if (std::string(c.steps.back().level) == "none") {
      EXPECT_EQ(snapshot(), before);
    }
  }
}

TEST_F(ServicesTuning, RegularDisablesRecordsAndStops) {
  EXPECT_EQ(apply("regular"), "Done. 27 Windows services were disabled.");
  EXPECT_EQ(cfg("SysMain").start_type, 4u);
  EXPECT_EQ(cfg("SysMain").state, ServiceState::Stopped);
  EXPECT_EQ(cfg("MapsBroker").start_type, 4u);
  EXPECT_EQ(cfg("BcastDVRUserService_2b7c5").start_type, 4u);  // the per-user instance too
  EXPECT_EQ(cfg("WSearch").start_type, 2u);                    // only in the second table
  std::vector<TuningServiceRow> r = tuning_services_read();
  ASSERT_EQ(r.size(), 27u);
  EXPECT_EQ(r[0].name, "DiagTrack");
  EXPECT_TRUE(r[0].was_running);
  auto maps = std::find_if(r.begin(), r.end(), [](auto& x) { return x.name == "MapsBroker"; });
  ASSERT_NE(maps, r.end());
  EXPECT_EQ(maps->start_type, 2);
  EXPECT_TRUE(maps->delayed);
  const std::string log = log_text();
  EXPECT_NE(log.find("tuning: Windows services: level \"Everyday-use laptop or desktop\" chosen on the System tab"),
            std::string::npos);
  EXPECT_NE(log.find("tuning: SysMain: disabled"), std::string::npos);
  EXPECT_NE(log.find("tuning: SysMain: stopped"), std::string::npos);
  EXPECT_NE(log.find("tuning: Windows services: 0 put back, 27 disabled (2 stopped now), 27 disabled by OS Tuning in all"),
            std::string::npos);
  EXPECT_NE(tuning_status_json().find("\"services\":{\"level\":\"regular\",\"disabled\":27}"), std::string::npos);
}

TEST_F(ServicesTuning, PutBackRestoresStartTypeAndStartsAutomaticOnes) {
  ASSERT_EQ(apply("dedicated"), "Done. 77 Windows services were disabled.");
  EXPECT_EQ(cfg("WSearch").start_type, 4u);
  EXPECT_EQ(apply("regular"), "Done. 27 Windows services were disabled. Restart the PC to complete it.");
  OsServiceConfig ws = cfg("WSearch");
  EXPECT_EQ(ws.start_type, 2u);
  EXPECT_TRUE(ws.delayed);
  EXPECT_EQ(ws.state, ServiceState::Running);  // was running, Automatic: started again
  EXPECT_EQ(cfg("PcaSvc").start_type, 3u);
  EXPECT_EQ(cfg("PcaSvc").state, ServiceState::Stopped);  // Manual ones are not started
  EXPECT_EQ(cfg("SysMain").start_type, 4u);
  const std::string log = log_text();
  EXPECT_NE(log.find("tuning: WSearch: back to Automatic (delayed)"), std::string::npos);
  EXPECT_NE(log.find("tuning: WSearch: started"), std::string::npos);
  EXPECT_NE(log.find("tuning: PcaSvc: back to Manual"), std::string::npos);
}

TEST_F(ServicesTuning, AlreadyDisabledIsNeverRecordedNorEnabled) {
  ASSERT_EQ(cfg("RemoteRegistry").start_type, 4u);
  apply("dedicated");
  for (const TuningServiceRow& r : tuning_services_read()) EXPECT_NE(r.name, "RemoteRegistry");
  apply("none");
  EXPECT_EQ(cfg("RemoteRegistry").start_type, 4u);
}

TEST_F(ServicesTuning, RecordedServiceEnabledByHandIsLeftAlone) {
  apply("dedicated");
  ASSERT_TRUE(services_->set_start_type("WSearch", 2, false, nullptr));
  EXPECT_EQ(apply("dedicated"), "No changes necessary.");
  EXPECT_EQ(cfg("WSearch").start_type, 2u);
  EXPECT_EQ(rows(), 77u);
}

TEST_F(ServicesTuning, NeededServicesAreLeftAsTheyAre) {
  apply("dedicated");
  // bthserv is needed by BthAvctpSvc; RasMan by SharedAccess. RasMan then
  // stays an enabled user of SstpSvc, which is therefore kept too.
  EXPECT_EQ(cfg("bthserv").start_type, 3u);
  EXPECT_EQ(cfg("RasMan").start_type, 3u);
  EXPECT_EQ(cfg("SstpSvc").start_type, 3u);
  EXPECT_EQ(cfg("RasAuto").start_type, 4u);
  EXPECT_EQ(cfg("Eaphost").start_type, 4u);  // its only user, dot3svc, goes too
  const std::string log = log_text();
  EXPECT_NE(log.find("tuning: bthserv: left as it is - needed by BthAvctpSvc"), std::string::npos);
  EXPECT_NE(log.find("tuning: RasMan: left as it is - needed by SharedAccess"), std::string::npos);
  EXPECT_NE(log.find("tuning: SstpSvc: left as it is - needed by RasMan"), std::string::npos);
  for (const TuningServiceRow& r : tuning_services_read()) {
    EXPECT_NE(r.name, "RasMan");
    EXPECT_NE(r.name, "SstpSvc");
  }
}

TEST_F(ServicesTuning, ProtectedServicesAreNotRecorded) {
  apply("dedicated");
  EXPECT_EQ(cfg("UnistoreSvc").start_type, 3u);
  EXPECT_EQ(cfg("UnistoreSvc_2b7c5").start_type, 4u);
  EXPECT_NE(log_text().find("tuning: UnistoreSvc: left as it is - Windows protects it (error 5)"), std::string::npos);
  for (const TuningServiceRow& r : tuning_services_read()) EXPECT_NE(r.name, "UnistoreSvc");
}

TEST_F(ServicesTuning, RunningServiceStopsAfterItsDependentOfTheSameRequest) {
  catalog("Spooler | 10 | 2 | 0 | RUNNING | |\nFax | 10 | 3 | 0 | RUNNING | Spooler |\n");
  EXPECT_EQ(apply("dedicated"), "Done. 2 Windows services were disabled.");
  EXPECT_EQ(cfg("Spooler").state, ServiceState::Stopped);
  EXPECT_EQ(cfg("Fax").state, ServiceState::Stopped);
  const std::string log = log_text();
  size_t fax = log.find("tuning: Fax: stopped"), spooler = log.find("tuning: Spooler: stopped");
  ASSERT_NE(fax, std::string::npos);
  ASSERT_NE(spooler, std::string::npos);
  EXPECT_LT(fax, spooler);
  EXPECT_NE(log.find("2 disabled (2 stopped now)"), std::string::npos);
}

TEST_F(ServicesTuning, StopAndStartTroubles) {
  catalog("SysMain | 20 | 2 | 0 | RUNNING | | stop-hangs\n"
          "DiagTrack | 10 | 2 | 0 | RUNNING | | stop-error=1061\n"
          "Fax | 10 | 2 | 0 | RUNNING | Spooler |\n"
          "Spooler | 10 | 2 | 0 | RUNNING | | start-error=1053\n");
  EXPECT_EQ(apply("regular"), "Done. 3 Windows services were disabled.");
  const std::string log = log_text();
  EXPECT_NE(log.find("tuning: SysMain: asked to stop, still stopping after 15 s"), std::string::npos);
  EXPECT_NE(log.find("tuning: DiagTrack: could not be stopped now (error 1061) - stays disabled from the next restart"),
            std::string::npos);
  // Spooler (not in the regular table) keeps running: Fax is disabled, left running for it.
  EXPECT_NE(log.find("tuning: Fax: stopped"), std::string::npos);
  EXPECT_EQ(rows(), 3u);
  catalog("SysMain | 20 | 4 | 0 | STOPPED | |\nDiagTrack | 10 | 4 | 0 | STOPPED | |\n"
          "Fax | 10 | 4 | 0 | STOPPED | |\nSpooler | 10 | 2 | 0 | STOPPED | | start-error=1053\n");
  write_file(tuning_services_path(), "SERVICE | Spooler | 2 | 0 | 1 | Spooler\n");
  apply("none");
  EXPECT_NE(log_text().find("tuning: Spooler: could not be started now (error 1053) - a restart starts it"),
            std::string::npos);
}

TEST_F(ServicesTuning, LeftRunningWhenAnEnabledServiceDependsOnIt) {
  catalog("SysMain | 20 | 2 | 0 | RUNNING | |\nOther | 20 | 2 | 0 | RUNNING | SysMain |\n");
  // Other is Automatic and needs SysMain: SysMain is left as it is.
  EXPECT_EQ(apply("regular"), "No changes necessary.");
  EXPECT_NE(log_text().find("SysMain: left as it is - needed by Other"), std::string::npos);
  // A dependent that is Disabled does not hold it, but one still running keeps it running.
  catalog("SysMain | 20 | 2 | 0 | RUNNING | |\nOther | 20 | 4 | 0 | RUNNING | SysMain |\n");
  EXPECT_EQ(apply("regular"), "Done. 1 Windows services were disabled.");
  EXPECT_NE(log_text().find("tuning: SysMain: left running - Other depends on it"), std::string::npos);
  EXPECT_EQ(cfg("SysMain").start_type, 4u);
}

TEST_F(ServicesTuning, RegistryFallbackAsksForARestart) {
  catalog("SysMain | 20 | 2 | 0 | STOPPED | | refuse=1072\nDiagTrack | 10 | 2 | 0 | STOPPED | | refuse=9 registry-fails\n");
  EXPECT_EQ(apply("regular"), "Done. 1 Windows services were disabled. Restart the PC to complete it.");
  EXPECT_EQ(cfg("SysMain").start_type, 4u);
  EXPECT_EQ(cfg("DiagTrack").start_type, 2u);
  const std::string log = log_text();
  EXPECT_NE(log.find("tuning: SysMain: disabled in the registry (Windows refused the direct change, error 1072) - "
                     "takes effect after a restart"),
            std::string::npos);
  EXPECT_NE(log.find("[WARN] tuning: DiagTrack: could not be changed (error 9)"), std::string::npos);
  std::vector<TuningServiceRow> r = tuning_services_read();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "SysMain");
}

TEST_F(ServicesTuning, PerUserInstanceOfAnOldSignInIsPutBackThroughTheNewOne) {
  apply("dedicated");
  // Next sign-in: the instance has a new suffix, still disabled as Windows copies the template.
  std::string text = read_file(services_->catalog_path());
  for (size_t at; (at = text.find("CDPUserSvc_2b7c5")) != std::string::npos;) text.replace(at, 16, "CDPUserSvc_9e1d0");
  catalog(text);
  apply("none");
  EXPECT_EQ(cfg("CDPUserSvc_9e1d0").start_type, 2u);
  EXPECT_EQ(cfg("CDPUserSvc_9e1d0").state, ServiceState::Running);
  // A listed service that is gone is skipped and its row dropped.
  catalog("Fax | 10 | 4 | 0 | STOPPED | |\n");
  ASSERT_TRUE(platform::private_folder_ensure(tuning_private_folder(), nullptr));
  write_file(tuning_services_path(), "SERVICE | SysMain | 2 | 0 | 1 | SysMain\nSERVICE | Fax | 3 | 0 | 0 | Fax\n");
  EXPECT_EQ(apply("none"), "Original settings restored. Restart the PC to complete it.");
  EXPECT_NE(log_text().find("tuning: SysMain: not installed any more - skipped"), std::string::npos);
  EXPECT_EQ(cfg("Fax").start_type, 3u);
  EXPECT_EQ(rows(), 0u);
}

TEST_F(ServicesTuning, ForeignRowsInTheFileAreNeverApplied) {
  use_default_catalog_with("sshd | 10 | 4 | 0 | STOPPED | |\n");
  ASSERT_TRUE(platform::private_folder_ensure(tuning_private_folder(), nullptr));
  write_file(tuning_services_path(),
             "SERVICE | sshd | 2 | 0 | 1 | sshd\n"          // not one of ours
             "SERVICE | sshd | 2 | 0 | 1 | WSearch\n"       // hiding behind a listed name
             "SERVICE | Tcpip | 0 | 0 | 1 | SysMain\n"      // boot start
             "SERVICE | SysMain | 0 | 0 | 1 | SysMain\n"    // boot start of a listed service
             "SERVICE | WSearch | 2 | 1 | 1 | WSearch\n");  // the one real row
  ASSERT_TRUE(services_->set_start_type("WSearch", 4, false, nullptr));
  apply("none");
  EXPECT_EQ(cfg("sshd").start_type, 4u);
  EXPECT_EQ(cfg("sshd").state, ServiceState::Stopped);
  EXPECT_EQ(cfg("Tcpip").start_type, 0u);
  EXPECT_EQ(cfg("SysMain").start_type, 2u);
  EXPECT_EQ(cfg("WSearch").start_type, 2u);
}

TEST_F(ServicesTuning, Refusals) {
  std::string message;
  for (const char* level : {"", "REGULAR", "all", "none ", "regular\n", "../x"}) {
    EXPECT_FALSE(tuning_services_apply(level, message)) << level;
    EXPECT_EQ(message, "choose a level");
  }
  use_default_catalog_with("open-error=5\n");
  EXPECT_FALSE(tuning_services_apply("regular", message));
  EXPECT_EQ(message, "Windows' service manager could not be opened (error 5) - nothing was changed");
  EXPECT_EQ(cfg("SysMain").start_type, 2u);
  EXPECT_EQ(tuning_conf_read().services, "none");
}

TEST_F(ServicesTuning, NothingDisabledWhenThePresentSettingsCannotBeSaved) {
  ASSERT_TRUE(platform::private_folder_ensure(tuning_private_folder(), nullptr));
  ASSERT_EQ(mkdir(tuning_services_path().c_str(), 0700), 0);  // the file's place is taken
  const auto before = snapshot();
  std::string message;
  EXPECT_FALSE(tuning_services_apply("regular", message));
  EXPECT_EQ(message, "the services' present settings could not be saved - no service was disabled");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(tuning_conf_read().services, "none");
}

TEST_F(ServicesTuning, LevelThatCannotBeSavedIsSaidSo) {
  ASSERT_EQ(mkdir(tuning_conf_path().c_str(), 0755), 0);
  std::string message;
  EXPECT_FALSE(tuning_services_apply("regular", message));
  EXPECT_EQ(message, "Done. 27 Windows services were disabled. The choice could not be saved.");
  EXPECT_EQ(rows(), 27u);
}

}  // namespace
}  // namespace systemsvc
