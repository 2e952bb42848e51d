#include "system/service/tuning.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "system/service/tuning_test_fixture.h"

namespace systemsvc {
namespace {

using platform::PowerSetting;
using platform::PowerSource;

// ---------------------------------------------------------------- os-tuning.conf

TEST(TuningConf, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    bool aspm_off;
    const char* services;
    const char* aspm_was;
    int cpu;
    const char* cpu_was;
  };
  const Case cases[] = {
      {"empty gives the defaults", "", false, "none", "", 100, ""},
      {"all five lines, CRLF", "aspm=off\r\nservices=dedicated\r\naspmWas=s,1,2\r\ncpu=70\r\ncpuWas=s,5,5,100,100,2,2\r\n",
       true, "dedicated", "s,1,2", 70, "s,5,5,100,100,2,2"},
      {"aspm windows", "aspm=windows\n", false, "none", "", 100, ""},
      {"aspm OFF is not off", "aspm=OFF\n", false, "none", "", 100, ""},
      {"later aspm line wins", "aspm=off\naspm=windows\n", false, "none", "", 100, ""},
      {"services none", "services=none\n", false, "none", "", 100, ""},
      {"services REGULAR", "services=REGULAR\n", false, "none", "", 100, ""},
      {"services regular", "services=regular\n", false, "regular", "", 100, ""},
      {"services with a blank", "services=regular \n", false, "none", "", 100, ""},
      {"cpu 40", "cpu=40\n", false, "none", "", 100, ""},
      {"cpu 101", "cpu=101\n", false, "none", "", 100, ""},
      {"cpu 50", "cpu=50\n", false, "none", "", 50, ""},
      {"cpu with sign and tail", "cpu=+75%\n", false, "none", "", 75, ""},
      {"cpu junk", "cpu=fast\n", false, "none", "", 100, ""},
      {"cpu overflow", "cpu=999999999999999999999999\n", false, "none", "", 100, ""},
      {"cpu negative overflow", "cpu=-999999999999999999999999\n", false, "none", "", 100, ""},
      {"unknown lines ignored", "# hi\nfoo=bar\n\n aspm=off\n", false, "none", "", 100, ""},
      {"only the first 4096 bytes", std::string(4090, '#') + "\ncpu=60\n", false, "none", "", 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuningChoices t = tuning_conf_parse(c.text);
    EXPECT_EQ(t.aspm_off, c.aspm_off);
    EXPECT_EQ(t.services, c.services);
    EXPECT_EQ(t.aspm_was, c.aspm_was);
    EXPECT_EQ(t.cpu, c.cpu);
    EXPECT_EQ(t.cpu_was, c.cpu_was);
  }
}

TEST(TuningConf, FormatIsFiveCrlfLinesAndReadsBack) {
  TuningChoices c;
  c.aspm_off = true;
  c.services = "regular";
  c.aspm_was = std::string(kBalanced) + ",1,2";
  c.cpu = 65;
  c.cpu_was = "x,1,2,3,4,-1,-1";
  const std::string text = tuning_conf_format(c);
  EXPECT_EQ(text, "aspm=off\r\nservices=regular\r\naspmWas=" + c.aspm_was + "\r\ncpu=65\r\ncpuWas=x,1,2,3,4,-1,-1\r\n");
  TuningChoices back = tuning_conf_parse(text);
  EXPECT_EQ(back.aspm_off, true);
  EXPECT_EQ(back.services, "regular");
  EXPECT_EQ(back.aspm_was, c.aspm_was);
  EXPECT_EQ(back.cpu, 65);
  EXPECT_EQ(back.cpu_was, c.cpu_was);
  // A line break inside a remembered text cannot add a line of its own.
  c.aspm_was = "a\r\ncpu=50";
  EXPECT_EQ(tuning_conf_parse(tuning_conf_format(c)).cpu, 65);
  EXPECT_EQ(tuning_conf_format(TuningChoices{}), "aspm=windows\r\nservices=none\r\naspmWas=\r\ncpu=100\r\ncpuWas=\r\n");
}

// ---------------------------------------------------------------- os-tuning-services.txt

TEST(TuningServicesFile, ParseTable) {
  struct Case {
    const char* name;
    const char* line;
    bool taken;
    const char* row_name;
    int start_type;
    bool delayed;
    bool running;
    const char* list_name;
  };
  const Case cases[] = {
      {"the example row", "SERVICE | WSearch | 2 | 1 | 0 | WSearch", true, "WSearch", 2, true, false, "WSearch"},
      {"tabs and CR trimmed", "SERVICE\t|\tSysMain\t| 3 |0| 1 |SysMain\r", true, "SysMain", 3, false, true, "SysMain"},
      {"five fields", "SERVICE | WSearch | 2 | 1 | 0", false},
      {"seven fields", "SERVICE | WSearch | 2 | 1 | 0 | WSearch | extra", true, "WSearch", 2, true, false, "WSearch"},
      {"start type 4 (put back as Disabled)", "SERVICE | WSearch | 4 | 0 | 0 | WSearch", true, "WSearch", 4, false,
       false, "WSearch"},
      {"boot start refused", "SERVICE | WSearch | 0 | 0 | 0 | WSearch", false},
      {"system start refused", "SERVICE | WSearch | 1 | 0 | 0 | WSearch", false},
      {"start type 5", "SERVICE | WSearch | 5 | 0 | 0 | WSearch", false},
      {"start type junk reads 0", "SERVICE | WSearch | auto | 0 | 0 | WSearch", false},
      {"start type with tail", "SERVICE | WSearch | 3x | 0 | 0 | WSearch", true, "WSearch", 3, false, false, "WSearch"},
      {"empty name", "SERVICE |  | 2 | 0 | 0 | WSearch", false},
      {"empty list name", "SERVICE | WSearch | 2 | 0 | 0 | ", false},
      {"lower-case SERVICE", "service | WSearch | 2 | 0 | 0 | WSearch", false},
      {"flags other than 1 are false", "SERVICE | WSearch | 2 | yes | 2 | WSearch", true, "WSearch", 2, false, false,
       "WSearch"},
      {"comment", "# SERVICE | WSearch | 2 | 0 | 0 | WSearch", false},
      {"name outside the tables", "SERVICE | sshd | 2 | 0 | 1 | sshd", false},
      {"list name outside the tables", "SERVICE | WSearch | 2 | 0 | 1 | sshd", false},
      {"name not of its list name", "SERVICE | sshd | 2 | 0 | 1 | WSearch", false},
      {"per-user instance", "SERVICE | CDPUserSvc_4f2a1 | 2 | 0 | 1 | CDPUserSvc", true, "CDPUserSvc_4f2a1", 2, false,
       true, "CDPUserSvc"},
      {"instance suffix with a path", "SERVICE | CDPUserSvc_../x | 2 | 0 | 1 | CDPUserSvc", false},
      {"instance without a suffix", "SERVICE | CDPUserSvc_ | 2 | 0 | 1 | CDPUserSvc", false},
      {"case of the names", "SERVICE | wsearch | 3 | 0 | 0 | WSEARCH", true, "wsearch", 3, false, false, "WSEARCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TuningServiceRow> rows = tuning_services_parse(std::string(c.line) + "\n");
    ASSERT_EQ(rows.size(), c.taken ? 1u : 0u);
    if (!c.taken) continue;
    EXPECT_EQ(rows[0].name, c.row_name);
    EXPECT_EQ(rows[0].start_type, c.start_type);
    EXPECT_EQ(rows[0].delayed, c.delayed);
    EXPECT_EQ(rows[0].was_running, c.running);
    EXPECT_EQ(rows[0].list_name, c.list_name);
  }
}

TEST(TuningServicesFile, FormatReadsBackInOrder) {
  std::vector<TuningServiceRow> rows = {{"SysMain", 2, false, true, "SysMain"},
                                        {"CDPUserSvc_2b7c5", 2, true, false, "CDPUserSvc"},
                                        {"Fax", 3, false, false, "Fax"}};
  const std::string text = tuning_services_format(rows);
  EXPECT_EQ(text.substr(0, text.find("\r\n")),
            "# Orvik System - Windows services disabled by OS Tuning, as they were before. Do not edit.");
  EXPECT_NE(text.find("\r\nSERVICE | CDPUserSvc_2b7c5 | 2 | 1 | 0 | CDPUserSvc\r\n"), std::string::npos);
  std::vector<TuningServiceRow> back = tuning_services_parse(text);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].name, "CDPUserSvc_2b7c5");
  EXPECT_TRUE(back[1].delayed);
  EXPECT_EQ(back[2].name, "Fax");
}

TEST(TuningServicesFile, HugeAndJunkInputStaysBounded) {
  std::string junk;
  while (junk.size() < 3 * 1048576) junk += "SERVICE | Fax | 3 | 0 | 0 | Fax\n||||||||\n\xff\xfe|SERVICE\n";
  std::vector<TuningServiceRow> rows = tuning_services_parse(junk);
  EXPECT_LE(rows.size(), 1048576u / 30);  // only the first MiB is read
  EXPECT_GT(rows.size(), 1000u);
}

using TuningFiles = DataFolderTest;

TEST_F(TuningFiles, ServicesFileLivesInAnOwnerOnlyFolder) {
  ASSERT_TRUE(tuning_services_write({{"Fax", 3, false, false, "Fax"}}));
  struct stat st {};
  ASSERT_EQ(stat(tuning_private_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(tuning_services_read().size(), 1u);
  chmod(tuning_private_folder().c_str(), 0777);
  EXPECT_EQ(tuning_services_read().size(), 1u);  // tightened again, then read
  ASSERT_EQ(stat(tuning_private_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(tuning_services_write({}));  // an empty list deletes the file
  EXPECT_NE(access(tuning_services_path().c_str(), F_OK), 0);
  if (geteuid() == 0) {
    ASSERT_TRUE(tuning_services_write({{"Fax", 3, false, false, "Fax"}}));
    ASSERT_EQ(chown(tuning_private_folder().c_str(), 65534, 65534), 0);
    EXPECT_TRUE(tuning_services_read().empty());  // another user's folder decides nothing
    EXPECT_FALSE(tuning_services_write({{"Fax", 3, false, false, "Fax"}}));
    EXPECT_NE(log_text().find("belongs to another user"), std::string::npos);
  }
}

TEST_F(TuningFiles, MissingConfGivesDefaultsAndHugeConfIsCut) {
  TuningChoices c = tuning_conf_read();
  EXPECT_EQ(c.cpu, 100);
  EXPECT_EQ(c.services, "none");
  write_file(tuning_conf_path(), "services=regular\n" + std::string(10 << 20, 'x') + "\ncpu=60\n");
  c = tuning_conf_read();
  EXPECT_EQ(c.services, "regular");
  EXPECT_EQ(c.cpu, 100);
}

// ---------------------------------------------------------------- power plan scenarios

using TuningPower = DataFolderTest;

TEST_F(TuningPower, FreshStatusAnswer) {
  const std::string json = tuning_status_json();
  EXPECT_EQ(json.substr(0, json.find("\"name\"")),
            "{\"aspm\":{\"available\":true,\"off\":false},\"services\":{\"level\":\"none\",\"disabled\":0},"
            "\"cpu\":{\"available\":true,\"pct\":100,");
  EXPECT_NE(json.find(",\"baseMhz\":"), std::string::npos);
  EXPECT_NE(json.find(",\"nowMhz\":"), std::string::npos);
  // The simulated plan and services say so, for the card.
  const std::string simulated = ",\"simulated\":{\"power\":true,\"services\":true}}";
  EXPECT_EQ(json.substr(json.size() - simulated.size()), simulated);
  EXPECT_EQ(json.find(' ', json.find("\"baseMhz\"")), std::string::npos);
}

TEST_F(TuningPower, StatusWithoutSettings) {
  plan_state(std::string("active=") + kBalanced + "\n" + scheme_lines(kBalanced, "", "", "", ""));
  const std::string json = tuning_status_json();
  EXPECT_EQ(json.substr(0, json.find("\"pct\"")),
            "{\"aspm\":{\"available\":false,\"off\":false},\"services\":{\"level\":\"none\",\"disabled\":0},"
            "\"cpu\":{\"available\":false,");
}

TEST_F(TuningPower, AspmOffAndBack) {
  std::string message;
  ASSERT_TRUE(tuning_aspm_request(true, message)) << message;
  EXPECT_EQ(message, "PCIe ASPM is disabled.");
  EXPECT_EQ(plan_value(PowerSetting::pcie_aspm, PowerSource::ac), 0u);
  EXPECT_EQ(plan_value(PowerSetting::pcie_aspm, PowerSource::dc), 0u);
  TuningChoices c = tuning_conf_read();
  EXPECT_TRUE(c.aspm_off);
  EXPECT_EQ(c.aspm_was, std::string(kBalanced) + ",1,2");
  EXPECT_NE(log_text().find("tuning: PCIe ASPM: Link State Power Management set to Off (was Moderate power savings "
                            "on mains, Maximum power savings on battery)"),
            std::string::npos);
  EXPECT_NE(tuning_status_json().find("\"aspm\":{\"available\":true,\"off\":true}"), std::string::npos);

  // Twice: already Off, nothing written, the first remembered values stay.
  int activations = plan_->activations();
  ASSERT_TRUE(tuning_aspm_request(true, message));
  EXPECT_EQ(plan_->activations(), activations);
  EXPECT_EQ(tuning_conf_read().aspm_was, std::string(kBalanced) + ",1,2");

  ASSERT_TRUE(tuning_aspm_request(false, message));
  EXPECT_EQ(message, "PCIe ASPM uses the Windows setting.");
  EXPECT_EQ(plan_value(PowerSetting::pcie_aspm, PowerSource::ac), 1u);
  EXPECT_EQ(plan_value(PowerSetting::pcie_aspm, PowerSource::dc), 2u);
  c = tuning_conf_read();
  EXPECT_FALSE(c.aspm_off);
  EXPECT_EQ(c.aspm_was, "");
  EXPECT_NE(log_text().find("PCIe ASPM: Link State Power Management back to Moderate power savings on mains, "
                            "Maximum power savings on battery"),
            std::string::npos);
}

TEST_F(TuningPower, AspmBackAfterThePlanWasSwitchedWritesItsDefaults) {
  const std::string other = "11111111-2222-3333-4444-555555555555";
  std::string message;
  ASSERT_TRUE(tuning_aspm_request(true, message));
  plan_state("active=" + other + "\n" + scheme_lines(other, "", "5,5", "100,100", "1,1") + other + ".aspm=0,0\n" +
             other + ".aspm.default=2,1\n");
  ASSERT_TRUE(tuning_aspm_request(false, message));
  EXPECT_EQ(plan_value(PowerSetting::pcie_aspm, PowerSource::ac), 2u);
  EXPECT_EQ(plan_value(PowerSetting::pcie_aspm, PowerSource::dc), 1u);
}

TEST_F(TuningPower, AspmFailures) {
  struct Case {
    const char* name;
    std::string extra;  // lines added to a fresh Balanced state
    bool off;
    std::string conf;   // os-tuning.conf before
    const char* message;
  };
  const std::string b = kBalanced;
  const Case cases[] = {
      {"write refused", b + ".aspm.write-error=5\n", true, "", "Windows did not take the change (error 5)"},
      {"activation refused", "activate-error=31\n", true, "", "Windows did not take the change (error 31)"},
      {"remembered values of another scheme and no defaults", "", false,
       "aspmWas=11111111-2222-3333-4444-555555555555,0,1\r\n",
       "Windows' default for this power plan could not be read - change it in Control Panel, Power Options"},
      {"remembered values out of range and no defaults", "", false, "aspmWas=" + b + ",7,1\r\n",
       "Windows' default for this power plan could not be read - change it in Control Panel, Power Options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan_state(std::string("active=") + kBalanced + "\n" + b + ".name=B\n" + b + ".aspm=1,1\n" +
               (std::string(c.name).find("no defaults") == std::string::npos ? b + ".aspm.default=1,1\n" : "") +
               c.extra);
    write_file(tuning_conf_path(), c.conf);
    std::string message;
    EXPECT_FALSE(tuning_aspm_request(c.off, message));
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(read_file(tuning_conf_path()), c.conf);  // nothing saved
  }
  plan_state(std::string("active=") + kBalanced + "\n" + b + ".name=B\n");
  std::string message;
  EXPECT_FALSE(tuning_aspm_request(true, message));
  EXPECT_EQ(message, "Windows' power plan on this PC has no PCI Express Link State Power Management setting");
}

TEST_F(TuningPower, AspmRememberedValuesWin) {
  const std::string b = kBalanced;
  plan_state("active=" + b + "\n" + scheme_lines(b, "0,0", "5,5", "100,100", "2,2"));
  write_file(tuning_conf_path(), "aspm=off\r\naspmWas=" + b + ",2,0\r\n");
  std::string message;
  ASSERT_TRUE(tuning_aspm_request(false, message));
  EXPECT_EQ(plan_value(PowerSetting::pcie_aspm, PowerSource::ac), 2u);
  EXPECT_EQ(plan_value(PowerSetting::pcie_aspm, PowerSource::dc), 0u);
}

TEST_F(TuningPower, ChoiceThatCannotBeSavedIsSaidSo) {
  ASSERT_EQ(mkdir(tuning_conf_path().c_str(), 0755), 0);  // a folder where the file belongs
  std::string message;
  EXPECT_FALSE(tuning_aspm_request(true, message));
  EXPECT_EQ(message, "PCIe ASPM is disabled. The choice could not be saved.");
  EXPECT_EQ(plan_value(PowerSetting::pcie_aspm, PowerSource::ac), 0u);  // the change stays
  EXPECT_FALSE(tuning_cpu_request(80, message));
  EXPECT_EQ(message, "CPU speed fixed at 80 %, turbo boost off. The choice could not be saved.");
}

TEST_F(TuningPower, CpuFixedTwiceThenBack) {
  std::string message;
  ASSERT_TRUE(tuning_cpu_request(70, message));
  EXPECT_EQ(message, "CPU speed fixed at 70 %, turbo boost off.");
  for (auto s : {PowerSetting::processor_min, PowerSetting::processor_max})
    for (auto src : {PowerSource::ac, PowerSource::dc}) EXPECT_EQ(plan_value(s, src), 70u);
  EXPECT_EQ(plan_value(PowerSetting::processor_boost, PowerSource::ac), 0u);
  const std::string was = std::string(kBalanced) + ",5,5,100,100,2,2";
  EXPECT_EQ(tuning_conf_read().cpu_was, was);
  EXPECT_NE(log_text().find("tuning: CPU speed: minimum and maximum processor state 70 %, turbo boost off (was "
                            "minimum 5 %, maximum 100 % on mains)"),
            std::string::npos);

  ASSERT_TRUE(tuning_cpu_request(60, message));
  EXPECT_EQ(tuning_conf_read().cpu_was, was);  // still the values before the first fixing
  EXPECT_EQ(tuning_conf_read().cpu, 60);
  EXPECT_NE(tuning_status_json().find("\"pct\":60,"), std::string::npos);

  ASSERT_TRUE(tuning_cpu_request(100, message));
  EXPECT_EQ(message, "CPU speed uses the Windows setting.");
  EXPECT_EQ(plan_value(PowerSetting::processor_min, PowerSource::ac), 5u);
  EXPECT_EQ(plan_value(PowerSetting::processor_max, PowerSource::dc), 100u);
  EXPECT_EQ(plan_value(PowerSetting::processor_boost, PowerSource::dc), 2u);
  EXPECT_EQ(tuning_conf_read().cpu_was, "");
  EXPECT_EQ(tuning_conf_read().cpu, 100);
  EXPECT_NE(log_text().find("CPU speed: back to minimum 5 %, maximum 100 % on mains"), std::string::npos);
}

TEST_F(TuningPower, CpuWithoutBoostLeavesBoostAlone) {
  const std::string b = kBalanced;
  plan_state("active=" + b + "\n" + scheme_lines(b, "1,1", "10,20", "90,80", ""));
  std::string message;
  ASSERT_TRUE(tuning_cpu_request(75, message));
  EXPECT_EQ(tuning_conf_read().cpu_was, b + ",10,20,90,80,-1,-1");
  ASSERT_TRUE(tuning_cpu_request(100, message));
  EXPECT_EQ(plan_value(PowerSetting::processor_min, PowerSource::dc), 20u);
  EXPECT_EQ(plan_value(PowerSetting::processor_max, PowerSource::ac), 90u);
  // Fixing asks for boost off (and warns: the plan has no boost); going back leaves it alone.
  const std::string log = log_text();
  size_t first = log.find("turbo boost setting");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("turbo boost setting", first + 1), std::string::npos);
}

TEST_F(TuningPower, CpuRefusals) {
  const std::string b = kBalanced;
  struct Case {
    const char* name;
    std::string state;
    std::string conf;
    int pct;
    const char* message;
  };
  const std::string fresh = platform::SimulatedPowerPlan::initial_state();
  const Case cases[] = {
      {"below 50", fresh, "", 49, "Choose 50 to 100 %."},
      {"above 100", fresh, "", 101, "Choose 50 to 100 %."},
      {"zero (not a number)", fresh, "", 0, "Choose 50 to 100 %."},
      {"no processor state", "active=" + b + "\n" + scheme_lines(b, "1,1", "", "100,100", "1,1"), "", 70,
       "Windows' power plan on this PC has no processor state setting"},
      {"maximum write refused", fresh + b + ".max.write-error=87\n", "", 70,
       "Windows did not take the change (error 87)"},
      {"no remembered values, no defaults",
       "active=" + b + "\n" + b + ".name=B\n" + b + ".min=70,70\n" + b + ".max=70,70\n", "cpu=70\r\n", 100,
       "Windows' default for this power plan could not be read - change it in Control Panel, Power Options"},
      {"remembered values out of range", fresh, "cpu=70\r\ncpuWas=" + b + ",-5,5,100,100,2,2\r\n", 100,
       "Windows did not take the change (error 87)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan_state(c.state);
    write_file(tuning_conf_path(), c.conf);
    std::string message;
    EXPECT_FALSE(tuning_cpu_request(c.pct, message));
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(read_file(tuning_conf_path()), c.conf);
  }
}

TEST_F(TuningPower, BoostRefusedOnlyWarns) {
  plan_state(platform::SimulatedPowerPlan::initial_state() + kBalanced + ".boost.write-error=5\n");
  std::string message;
  ASSERT_TRUE(tuning_cpu_request(80, message));
  EXPECT_EQ(plan_value(PowerSetting::processor_max, PowerSource::ac), 80u);
  EXPECT_NE(log_text().find("[WARN] tuning: CPU speed: Windows did not take the turbo boost setting"),
            std::string::npos);
}

TEST_F(TuningPower, ReapplyAtStartRestoresWhatThePlanLost) {
  std::string message;
  ASSERT_TRUE(tuning_aspm_request(true, message));
  ASSERT_TRUE(tuning_cpu_request(70, message));
  // Something (an update, another program) put the plan back.
  plan_state(platform::SimulatedPowerPlan::initial_state());
  tuning_reapply();
  EXPECT_EQ(plan_value(PowerSetting::pcie_aspm, PowerSource::ac), 0u);
  EXPECT_EQ(plan_value(PowerSetting::processor_min, PowerSource::dc), 70u);
  EXPECT_EQ(plan_value(PowerSetting::processor_boost, PowerSource::ac), 0u);
  const std::string log = log_text();
  EXPECT_NE(log.find("PCIe ASPM: the active power plan does not have it Off - setting it again"), std::string::npos);
  EXPECT_NE(log.find("CPU speed: the active power plan does not have 70 % - setting it again"), std::string::npos);
  // The plan as chosen: nothing to do.
  int activations = plan_->activations();
  tuning_reapply();
  EXPECT_EQ(plan_->activations(), activations);
  // A failure at start is a warning.
  plan_state(platform::SimulatedPowerPlan::initial_state() + "activate-error=5\n");
  tuning_reapply();
  EXPECT_NE(log_text().find("[WARN] tuning: PCIe ASPM: Windows did not take the change (error 5)"), std::string::npos);
  EXPECT_NE(log_text().find("[WARN] tuning: CPU speed: Windows did not take the change (error 5)"), std::string::npos);
}

TEST_F(TuningPower, LinuxControlsOnlyWhenTheSettingSaysSo) {
  platform::power_plan_inject(nullptr);
  // Without the setting the simulated plan of the data folder is used.
  std::string message;
  ASSERT_TRUE(tuning_aspm_request(true, message)) << message;
  EXPECT_EQ(access((data_ + "/simulated-power-plan.conf").c_str(), F_OK), 0);
  EXPECT_EQ(tuning_power_plan().name(), "the simulated power plan");
  write_file(data_ + "/power-plan.conf", "controls=linux\n");
  EXPECT_EQ(tuning_power_plan().name(),
            platform::linux_power_controls_present() ? "Linux power controls" : "the simulated power plan");
}

}  // namespace
}  // namespace systemsvc

namespace systemsvc {
namespace {

// The same requests on the Linux controls, over a fake /sys tree.
TEST_F(TuningPower, OnLinuxControls) {
  platform::LinuxPowerSources src;
  src.sys_root = data_ + "/sys";
  src.machine_id_path = data_ + "/machine-id";
  write_file(src.machine_id_path, "00112233445566778899aabbccddeeff\n");
  const std::string aspm = src.sys_root + "/module/pcie_aspm/parameters";
  const std::string policy = src.sys_root + "/devices/system/cpu/cpufreq/policy0";
  const std::string pstate = src.sys_root + "/devices/system/cpu/intel_pstate";
  ASSERT_EQ(std::system(("mkdir -p '" + aspm + "' '" + policy + "' '" + pstate + "'").c_str()), 0);
  write_file(aspm + "/policy", "[default] performance powersave powersupersave\n");
  write_file(policy + "/cpuinfo_max_freq", "3000000\n");
  write_file(policy + "/cpuinfo_min_freq", "600000\n");
  write_file(policy + "/scaling_min_freq", "600000\n");
  write_file(policy + "/scaling_max_freq", "3000000\n");
  write_file(pstate + "/no_turbo", "0\n");
  platform::LinuxPowerPlan linux_plan(src);
  platform::power_plan_inject(&linux_plan);

  std::string message;
  ASSERT_TRUE(tuning_aspm_request(true, message)) << message;
  EXPECT_EQ(read_file(aspm + "/policy"), "performance");
  EXPECT_EQ(tuning_conf_read().aspm_was, "00112233-4455-6677-8899-aabbccddeeff,1,1");
  ASSERT_TRUE(tuning_cpu_request(60, message)) << message;
  EXPECT_EQ(read_file(policy + "/scaling_min_freq"), "1800000");
  EXPECT_EQ(read_file(policy + "/scaling_max_freq"), "1800000");
  EXPECT_EQ(read_file(pstate + "/no_turbo"), "1");
  EXPECT_EQ(tuning_conf_read().cpu_was, "00112233-4455-6677-8899-aabbccddeeff,20,20,100,100,1,1");
  EXPECT_NE(tuning_status_json().find("{\"aspm\":{\"available\":true,\"off\":true}"), std::string::npos);
  // The machine's own controls are not simulated; the Windows services still are.
  EXPECT_NE(tuning_status_json().find(",\"simulated\":{\"power\":false,\"services\":true}}"), std::string::npos);

  ASSERT_TRUE(tuning_cpu_request(100, message)) << message;
  EXPECT_EQ(read_file(policy + "/scaling_min_freq"), "600000");
  EXPECT_EQ(read_file(policy + "/scaling_max_freq"), "3000000");
  EXPECT_EQ(read_file(pstate + "/no_turbo"), "0");
  ASSERT_TRUE(tuning_aspm_request(false, message)) << message;
  EXPECT_EQ(read_file(aspm + "/policy"), "default");
}

}  // namespace
}  // namespace systemsvc
