#include "system/service/sysinfo.h"

#include <chrono>

#include <gtest/gtest.h>

#include "common/json.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "system/service/core_load.h"
#include "system/service/tuning_test_fixture.h"

namespace systemsvc {
namespace {

const char kLayout[] =
    "{\n"
    "  \"pinning\": true,\n"
    "  \"audio_core\": { \"automatic\": 2, \"chosen\": 3 },\n"
    "  \"cpu\": {\n"
    "    \"meets_minimum\": true,\n"
    "    \"signature\": \"0.0.1,1.0.1,2.1.1,3.1.1;audio=2\"\n"
    "  },\n"
    "  \"roles\": {\n"
    "    \"render\": [3],\n"
    "    \"engine\": [2, 3],\n"
    "    \"upnp\": [],\n"
    "    \"server\": [0, 1]\n"
    "  }\n"
    "}\n";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

class SystemInfo : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    platform::CpuTopology t;
    t.name = "  Test CPU 9000  ";
    for (int i = 0; i < 4; ++i) t.processors.push_back({i, i / 2 * 2, 0, 0});
    platform::cpu_topology_inject(t);
    platform::MemoryFigures m;
    m.ok = true;
    m.total_bytes = 15ull << 30;
    m.available_bytes = 6ull << 30;
    m.installed_bytes = 16ull << 30;
    platform::memory_figures_inject(m);
  }
  void TearDown() override {
    platform::cpu_topology_inject(std::nullopt);
    platform::memory_figures_inject(std::nullopt);
    DataFolderTest::TearDown();
  }
  void layout(const std::string& text) { write_file(data_ + "/cpu-layout.json", text); }
};

TEST_F(SystemInfo, WithoutALayoutFile) {
  EXPECT_EQ(core_layout_json(), "null");
  EXPECT_EQ(audio_core_json(), "{\"available\":false}");
}

TEST_F(SystemInfo, LayoutAndAudioCore) {
  layout(kLayout);
  EXPECT_EQ(core_layout_json(), "{\"pinning\":true,\"render\":\"3\",\"engine\":\"2,3\",\"upnp\":\"\",\"server\":\"0,1\"}");
  EXPECT_EQ(audio_core_json(), "{\"available\":true,\"saved\":-1,\"inUse\":3,\"autoCore\":2,\"cpus\":\"2,3\"}");
  write_file(data_ + "/audio-core.txt", "cpu=3\r\nsignature=0.0.1,1.0.1,2.1.1,3.1.1\r\n");
  EXPECT_NE(audio_core_json().find("\"saved\":3,"), std::string::npos);
  write_file(data_ + "/audio-core.txt", "cpu=0\r\nsignature=0.0.1,1.0.1,2.1.1,3.1.1\r\n");  // not a candidate
  EXPECT_NE(audio_core_json().find("\"saved\":-1,"), std::string::npos);

  layout(replaced(kLayout, "\"meets_minimum\": true", "\"meets_minimum\": false"));
  EXPECT_EQ(core_layout_json().substr(0, 17), "{\"pinning\":false,");
  EXPECT_EQ(audio_core_json(), "{\"available\":false}");
  layout(replaced(kLayout, "\"audio_core\"", "\"no_audio\""));
  EXPECT_EQ(audio_core_json(), "{\"available\":false}");
  layout(replaced(kLayout, "0.0.1,1.0.1,2.1.1,3.1.1", "0.0.1,1.0.1"));
  EXPECT_EQ(audio_core_json(), "{\"available\":false}");  // no processor off the first core
}

TEST_F(SystemInfo, InfoAnswerMembersInOrder) {
  layout(kLayout);
  write_file(data_ + "/installed.ini", "[Installed]\nrenderer=1.2.3\nsuite=2.0\n");
  write_file(data_ + "/page-link.conf", "link=name\r\n");
  const std::string text = system_info_json();
  EXPECT_EQ(text.find(' ', text.find("\"cores\"")), text.find(' ', text.find("\"os\"")));  // no blanks of its own
  JsonValue v;
  ASSERT_TRUE(json_parse(text, v)) << text;
  std::vector<std::string> names;
  for (const JsonMember& m : v.members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"hostname", "ip", "cpu", "cores", "physCores", "memInstalledGb",
                                             "memTotalGb", "memAvailGb", "uptimeSec", "coreLayout", "audioCore",
                                             "epoch", "version", "renderer", "server", "pageLink", "systemVersion",
                                             "os"}));
  EXPECT_EQ(json_get_string(v, "cpu"), "Test CPU 9000");
  EXPECT_NE(text.find("\"cores\":4,\"physCores\":2,\"memInstalledGb\":16.0,\"memTotalGb\":15.0,\"memAvailGb\":6.0,"),
            std::string::npos);
  EXPECT_NE(text.find("\"version\":\"2.0\",\"renderer\":{\"installed\":true,\"version\":\"1.2.3\",\"port\":8300}"),
            std::string::npos);
  EXPECT_NE(text.find("\"server\":{\"installed\":false,\"enabled\":true,\"version\":\"\",\"port\":9400}"),
            std::string::npos);
  EXPECT_NE(text.find("\"pageLink\":\"name\",\"systemVersion\":\"0.4.0.4\""), std::string::npos);
  for (const JsonMember& m : v.members) {
    if (m.name == "ip") {
      EXPECT_EQ(m.value.string.find("169.254."), std::string::npos);
    } else if (m.name == "epoch") {
      EXPECT_GT(m.value.number, 1.7e9);
    } else if (m.name == "uptimeSec") {
      EXPECT_GT(m.value.number, 0);
    }
  }
}

TEST_F(SystemInfo, NothingInstalled) {
  const std::string text = system_info_json();
  EXPECT_NE(text.find("\"coreLayout\":null,\"audioCore\":{\"available\":false}"), std::string::npos);
  EXPECT_NE(text.find("\"version\":\"\",\"renderer\":{\"installed\":false,\"version\":\"\""), std::string::npos);
}

TEST_F(SystemInfo, LanAddressesLeaveOutLoopbackAndLinkLocal) {
  const std::string ips = lan_ipv4_list();
  EXPECT_EQ(ips.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(ips.find("169.254."), std::string::npos);
}

// ---------------------------------------------------------------- core loads

class CoreLoads : public SystemInfo {
 protected:
  void SetUp() override {
    SystemInfo::SetUp();
    core_load_reset();
  }
  void TearDown() override {
    core_load_sampler_set({});
    core_load_reset();
    SystemInfo::TearDown();
  }
  // Each call of the sampler hands out the next sample.
  void samples(std::vector<CpuTimesSample> list) {
    auto shared = std::make_shared<std::vector<CpuTimesSample>>(std::move(list));
    next_ = std::make_shared<size_t>(0);
    core_load_sampler_set([shared, next = next_] {
      CpuTimesSample s = (*next < shared->size()) ? (*shared)[*next] : CpuTimesSample{};
      ++*next;
      return s;
    });
  }
  size_t samples_taken() const { return *next_; }
  std::shared_ptr<size_t> next_;
};

TEST_F(CoreLoads, FirstRequestMeasuresOverHalfASecond) {
  samples({{{0, 0}, {0, 0}}, {{50, 1000}, {100, 100}}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(core_loads_json(), "[{\"cpu\":0,\"kind\":\"\",\"pct\":50},{\"cpu\":1,\"kind\":\"\",\"pct\":100}]");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(CoreLoads, Table) {
  struct Case {
    const char* name;
    CpuTimesSample before, after;
    std::string layout;
    std::vector<int> classes;  // efficiency class per processor; empty: all 0
    const char* json;
  };
  const std::string pinned = kLayout;
  const Case cases[] = {
      {"rounding", {{0, 0, 0}, {0, 0, 0}}, {{1, 2, 3}, {3, 3, 3}}, "", {}, "[{\"cpu\":0,\"kind\":\"\",\"pct\":33},"
       "{\"cpu\":1,\"kind\":\"\",\"pct\":67},{\"cpu\":2,\"kind\":\"\",\"pct\":100}]"},
      {"still counters are left out", {{5, 5}, {10, 10}}, {{5, 6}, {10, 20}}, "", {},
       "[{\"cpu\":1,\"kind\":\"\",\"pct\":10}]"},
      {"counters that went down are left out", {{5, 5}, {10, 10}}, {{4, 5}, {20, 9}}, "", {}, "[]"},
      {"busy above total is 100", {{0}, {0}}, {{30}, {10}}, "", {}, "[{\"cpu\":0,\"kind\":\"\",\"pct\":100}]"},
      {"a processor new since before is left out", {{0}, {0}}, {{1, 1}, {2, 2}}, "", {},
       "[{\"cpu\":0,\"kind\":\"\",\"pct\":50}]"},
      {"no time query", {{}, {}}, {{}, {}}, "", {}, "[]"},
      {"audio cores from a pinned layout", {{0, 0, 0, 0}, {0, 0, 0, 0}}, {{0, 0, 0, 1}, {1, 1, 1, 1}}, pinned, {},
       "[{\"cpu\":0,\"kind\":\"\",\"pct\":0},{\"cpu\":1,\"kind\":\"\",\"pct\":0},{\"cpu\":2,\"kind\":\"\",\"pct\":0},"
       "{\"cpu\":3,\"kind\":\"audio\",\"pct\":100}]"},
      {"no audio core without meets_minimum", {{0, 0, 0, 0}, {0, 0, 0, 0}}, {{0, 0, 0, 1}, {1, 1, 1, 1}},
       replaced(pinned, "\"meets_minimum\": true", "\"meets_minimum\": false"), {},
       "[{\"cpu\":0,\"kind\":\"\",\"pct\":0},{\"cpu\":1,\"kind\":\"\",\"pct\":0},{\"cpu\":2,\"kind\":\"\",\"pct\":0},"
       "{\"cpu\":3,\"kind\":\"\",\"pct\":100}]"},
      {"hybrid kinds", {{0, 0, 0, 0}, {0, 0, 0, 0}}, {{0, 0, 0, 0}, {1, 1, 1, 1}}, pinned, {1, 1, 0, 0},
       "[{\"cpu\":0,\"kind\":\"P\",\"pct\":0},{\"cpu\":1,\"kind\":\"P\",\"pct\":0},{\"cpu\":2,\"kind\":\"E\",\"pct\":0},"
       "{\"cpu\":3,\"kind\":\"audio\",\"pct\":0}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_load_reset();
    layout(c.layout);
    platform::CpuTopology t;
    for (size_t i = 0; i < 4; ++i) t.processors.push_back({int(i), int(i), c.classes.empty() ? 0 : c.classes[i], 0});
    platform::cpu_topology_inject(t);
    samples({c.before, c.after});  // the first request: before, 500 ms, after
    EXPECT_EQ(core_loads_json(), c.json);
  }
}

TEST_F(CoreLoads, NextRequestMeasuresSinceThePreviousOne) {
  samples({{{0}, {0}}, {{10}, {100}}, {{10}, {200}}, {{110}, {300}}});
  EXPECT_EQ(core_loads_json(), "[{\"cpu\":0,\"kind\":\"\",\"pct\":10}]");
  EXPECT_EQ(core_loads_json(), "[{\"cpu\":0,\"kind\":\"\",\"pct\":0}]");
  EXPECT_EQ(samples_taken(), 3u);  // one sample a request once a previous one is kept
  EXPECT_EQ(core_loads_json(), "[{\"cpu\":0,\"kind\":\"\",\"pct\":100}]");
}

TEST_F(CoreLoads, MachineSample) {
  core_load_sampler_set({});
  const std::string json = core_loads_json();
  EXPECT_EQ(json.front(), '[');
  JsonValue v;
  ASSERT_TRUE(json_parse(json, v));
  for (const JsonValue& item : v.items) {
    double pct = 0;
    for (const JsonMember& m : item.members)
      if (m.name == "pct") pct = m.value.number;
    EXPECT_LE(pct, 100);
  }
}

}  // namespace
}  // namespace systemsvc
