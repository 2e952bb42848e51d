/*
 * Checks the core plan against made-up machines: small helpers turn lists of core shapes into a
 * CpuTopology, build() turns that into a CpuLayout, and the tests compare its roles, texts,
 * signature, JSON and written file with literal values. The plan also depends on process-wide
 * state, namely the environment and the injected topology, so the fixture resets both around a
 * test and points the data folder at a temporary directory. The last two tests leave made-up
 * topologies behind: one pins a real thread, the other runs the machine-wide DAC lock in a forked
 * child.
 */
#include "common/cpu_layout.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/named_objects.h"

namespace {

namespace fs = std::filesystem;
using platform::CpuLogicalInfo;
using platform::CpuTopology;

// One physical core of a made-up machine. A higher cls means a faster core. l3 names the cache the
// core belongs to, and the cases use -1 for cores outside the shared L3 or without L3 information.
// The index in the vector decides the core's number.
struct CoreShape {
  int cls;
  int l3;
};

std::vector<CoreShape> cores(int n, int cls, int l3) { return std::vector<CoreShape>(static_cast<size_t>(n), {cls, l3}); }

// Takes the left side by value, so appending changes a copy. The order matters because it sets
// positions: cores(6, 1, 0) + cores(8, 0, 0) puts the fast cores at 0 to 5 and the slow ones at 6
// to 13.
std::vector<CoreShape> operator+(std::vector<CoreShape> a, const std::vector<CoreShape>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One logical processor per core.
CpuTopology single(const std::vector<CoreShape>& shape, const std::string& name = "Test CPU") {
  // Processor number and core number are the same here, so role numbers and core positions
  // coincide; the SMT builders below pull them apart.
  CpuTopology t;
  t.name = name;
  for (size_t i = 0; i < shape.size(); ++i)
    t.processors.push_back({static_cast<int>(i), static_cast<int>(i), shape[i].cls, shape[i].l3});
  return t;
}

// Two threads per core numbered the Linux way: first threads 0..n-1, second n..2n-1.
CpuTopology smt_split(const std::vector<CoreShape>& shape) {
  CpuTopology t;
  t.name = "SMT CPU";
  int n = static_cast<int>(shape.size());
  // The outer loop runs over threads, so the first threads of the cores come before the second
  // ones. With 4 cores, core 2 owns processors 2 and 2 + 1 * 4 = 6.
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < n; ++i) t.processors.push_back({i + k * n, i, shape[i].cls, shape[i].l3});
  return t;
}

// Two threads per core with adjacent numbers (0 and 1 on core 0).
CpuTopology smt_adjacent(const std::vector<CoreShape>& shape) {
  CpuTopology t;
  t.name = "SMT CPU";
  for (size_t i = 0; i < shape.size(); ++i) {
    // The core number is the core's lowest processor, not its index, so the eighth core has number
    // 14 and processors 14 and 15. A plan that took core numbers for positions would print 14
    // where 7 is expected.
    int first = static_cast<int>(2 * i);
    t.processors.push_back({first, first, shape[i].cls, shape[i].l3});
    t.processors.push_back({first + 1, first, shape[i].cls, shape[i].l3});
  }
  return t;
}

// Copies just the first count entries, so the unused zeros at the end of the array do not take
// part in comparisons. An empty role gives an empty vector.
std::vector<int> numbers(const CpuRole& r) { return std::vector<int>(r.numbers, r.numbers + r.count); }

// Both ends are included: range(6, 9) is 6, 7, 8, 9.
std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

// Gives a test its own data folder and an environment without an audio core choice, so that
// neither the real machine's files nor an earlier test can steer the plan.
class CpuLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orvik-layout-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ProgramData", root_.c_str(), 1);
    unsetenv(kAudioCoreEnv);
    // Sets the name without making the folder. A test that needs a file there beforehand has to
    // create the folder itself, as write_audio_core() does.
    data_ = root_ + "/Orvik Audio";
  }
  void TearDown() override {
    // Needed after the test as well, because building a layout can set this variable itself when
    // the choice comes from the file.
    unsetenv(kAudioCoreEnv);
    platform::cpu_topology_inject(std::nullopt);
    fs::remove_all(root_);
  }
  void write_audio_core(const std::string& text) {
    fs::create_directories(data_);
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before a following build() reads it.
    std::ofstream(data_ + "/audio-core.txt", std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text, so a missing file shows up as a failed
  // search in the caller and not as an error here.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The result depends on the environment as well as on the topology. A second call in the same
  // test can therefore pick up a choice that the first one published.
  static CpuLayout build(const CpuTopology& t) {
    CpuLayout l;
    cpu_layout_build_from(t, l);
    return l;
  }

  std::string root_, data_;
};

// The four lists hold logical processor numbers, while layout_text names core positions. With SMT
// they differ: adjacent numbering has render {14} but the text "render 7".
struct RoleCase {
  const char* shape;
  CpuTopology topology;
  std::vector<int> render, engine, upnp, server;
  const char* layout_text;
  const char* description;  // nullptr: not checked
};

TEST_F(CpuLayoutTest, RolesForMachineShapes) {
  // Two rows show the rules at work. With 2 P + 5 E, core 0 goes to the OS and render takes core
  // 1, the last fast core; no other fast core is free, so the engine takes the last slow one, 6.
  // Cores 2 to 5 remain, and four are enough to split into 2-3 and 4-5. With 4 P + 2 E just two
  // slow cores remain, so UPnP and the server share both.
  const RoleCase cases[] = {
      {"8 cores, one class, no SMT", single(cores(8, 0, 0)), {7}, {6}, {1}, {2},
       "8 P-cores, 0 E-cores: render 7, engine 6, UPnP 1, server 2",
       "Linux on core 0, render thread on core 7, audio engine on core 6, network and control on core 1, "
       "media server on core 2"},
      {"4 cores", single(cores(4, 0, 0)), {3}, {2}, {1}, {1},
       "4 P-cores, 0 E-cores: render 3, engine 2, UPnP 1, server 1",
       "Linux on core 0, render thread on core 3, audio engine on core 2, network and control on core 1, "
       "media server on core 1"},
      {"5 cores share the UPnP core", single(cores(5, 0, 0)), {4}, {3}, {1}, {1},
       "5 P-cores, 0 E-cores: render 4, engine 3, UPnP 1, server 1", nullptr},
      {"6 cores give the server its own", single(cores(6, 0, 0)), {5}, {4}, {1}, {2},
       "6 P-cores, 0 E-cores: render 5, engine 4, UPnP 1, server 2", nullptr},
      {"6 P + 8 E in one L3", single(cores(6, 1, 0) + cores(8, 0, 0)), {5}, {4}, range(6, 9), range(10, 13),
       "6 P-cores, 8 E-cores: render 5, engine 4, UPnP 6-9, server 10-13",
       "Linux on core 0, render thread on core 5, audio engine on core 4, network and control on cores 6-9, "
       "media server on cores 10-13"},
      {"4 P + 2 E: both E-cores shared", single(cores(4, 1, 0) + cores(2, 0, 0)), {3}, {2}, {4, 5}, {4, 5},
       "4 P-cores, 2 E-cores: render 3, engine 2, UPnP 4-5, server 4-5",
       "Linux on core 0, render thread on core 3, audio engine on core 2, network and control on cores 4-5, "
       "media server on cores 4-5"},
      {"6 P + 8 E + 2 low-power outside the L3", single(cores(6, 2, 0) + cores(8, 1, 0) + cores(2, 0, -1)), {5}, {4},
       range(6, 9), range(10, 13),
       "6 P-cores, 8 E-cores (+ low-power, left to Linux): render 5, engine 4, UPnP 6-9, server 10-13", nullptr},
      {"4 little then 4 big", single(cores(4, 0, 0) + cores(4, 1, 0)), {7}, {6}, {1, 2, 3}, {1, 2, 3},
       "4 P-cores, 3 E-cores: render 7, engine 6, UPnP 1-3, server 1-3", nullptr},
      {"the only fast core is core 0", single(cores(1, 1, 0) + cores(4, 0, 0)), {4}, {3}, {1, 2}, {1, 2},
       "1 P-core, 4 E-cores: render 4, engine 3, UPnP 1-2, server 1-2", nullptr},
      {"hybrid without L3 information", single(cores(2, 1, -1) + cores(4, 0, -1)), {1}, {5}, {2, 3, 4}, {2, 3, 4},
       "2 P-cores, 4 E-cores: render 1, engine 5, UPnP 2-4, server 2-4", nullptr},
      {"2 P + 5 E: four candidates split", single(cores(2, 1, 0) + cores(5, 0, 0)), {1}, {6}, {2, 3}, {4, 5},
       "2 P-cores, 5 E-cores: render 1, engine 6, UPnP 2-3, server 4-5", nullptr},
      {"4 cores with SMT, Linux numbering", smt_split(cores(4, 0, 0)), {3}, {2, 6}, {1, 5}, {1, 5},
       "4 P-cores, 0 E-cores: render 3, engine 2, UPnP 1, server 1", nullptr},
      {"8 cores with SMT, adjacent numbering", smt_adjacent(cores(8, 0, 0)), {14}, {12, 13}, {2, 3}, {4, 5},
       "8 P-cores, 0 E-cores: render 7, engine 6, UPnP 1, server 2", nullptr},
  };
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.shape);
    CpuLayout l = build(c.topology);
    ASSERT_TRUE(l.valid);
    EXPECT_TRUE(l.pinning_possible);
    EXPECT_EQ(numbers(l.render), c.render);
    EXPECT_EQ(numbers(l.engine), c.engine);
    EXPECT_EQ(numbers(l.upnp), c.upnp);
    EXPECT_EQ(numbers(l.server), c.server);
    EXPECT_STREQ(l.layout_text, c.layout_text);
    // Comparing against a null pointer would count as a mismatch, so rows without a description
    // skip the check.
    if (c.description) {
      EXPECT_STREQ(l.description, c.description);
    }
    // No choice was made, so the automatic core is the one render really got, given as a logical
    // processor and not as a position.
    EXPECT_EQ(l.automatic_audio_core, c.render.front());
    EXPECT_EQ(l.chosen_audio_core, -1);
  }
}

TEST_F(CpuLayoutTest, CountsAndFlags) {
  CpuLayout l = build(single(cores(6, 2, 0) + cores(8, 1, 0) + cores(2, 0, -1)));
  EXPECT_EQ(l.logical, 16u);
  EXPECT_EQ(l.physical, 16u);
  EXPECT_FALSE(l.hyperthreading);
  EXPECT_TRUE(l.hybrid);
  // Core 0 counts as a performance core although it belongs to the OS. The eight cores of class 1
  // share L3 number 0 with the last fast core; the two with -1 do not, which makes them low-power
  // cores.
  EXPECT_EQ(l.performance_cores, 6);
  EXPECT_EQ(l.e_cores, 8);
  EXPECT_EQ(l.low_power_cores, 2);
  EXPECT_EQ(l.render_core_position, 5);
  EXPECT_EQ(l.engine_core_position, 4);
  EXPECT_EQ(numbers(l.upnp_core_positions), range(6, 9));
  EXPECT_EQ(numbers(l.server_core_positions), range(10, 13));
  EXPECT_FALSE(l.avx_fma || l.avx2 || l.avx512);

  CpuLayout smt = build(smt_split(cores(4, 0, 0)));
  EXPECT_EQ(smt.logical, 8u);
  EXPECT_EQ(smt.physical, 4u);
  EXPECT_TRUE(smt.hyperthreading);
  EXPECT_FALSE(smt.hybrid);
  // Entries follow processor order, and the first two numbers are processor and core: 4.0.0 is
  // processor 4 on core 0, the second thread of that core.
  EXPECT_STREQ(smt.signature, "0.0.0,1.1.0,2.2.0,3.3.0,4.0.0,5.1.0,6.2.0,7.3.0");
  char text[160];
  cpu_role_describe_in(smt, smt.render, text, sizeof text);
  // Render gets one thread of its core, so processor 7 stays without a role, while the engine gets
  // both threads of core 2.
  EXPECT_STREQ(text, "logical processor 3");
  cpu_role_describe_in(smt, smt.engine, text, sizeof text);
  EXPECT_STREQ(text, "logical processors 2, 6");
}

// The minimum counts physical cores: two SMT cores have four logical processors and are still
// refused. The layout stays valid, because validity means that processors were listed, not that
// they can be given roles.
TEST_F(CpuLayoutTest, TooFewCoresPlacesNothing) {
  for (const CpuTopology& t : {single(cores(3, 0, 0)), smt_split(cores(2, 0, 0)), single(cores(1, 0, 0))}) {
    CpuLayout l = build(t);
    ASSERT_TRUE(l.valid);
    EXPECT_FALSE(l.pinning_possible);
    EXPECT_STREQ(l.layout_text, "fewer than 4 physical cores: nothing is placed");
    EXPECT_EQ(l.render.count + l.engine.count + l.upnp.count + l.server.count, 0);
    EXPECT_EQ(l.render_core_position, -1);
    EXPECT_EQ(l.engine_core_position, -1);
    EXPECT_EQ(l.automatic_audio_core, -1);
    EXPECT_STREQ(l.description, "");
    std::vector<int> ids;
    std::string error;
    // The role is empty too, yet the error names the core count, so that check has to come before
    // the one for an empty role.
    EXPECT_EQ(cpu_set_ids_in(l, l.upnp, ids, error), 0);
    EXPECT_EQ(error, "this CPU has fewer than 4 cores");
  }
}

TEST_F(CpuLayoutTest, NoTopologyIsInvalid) {
  CpuLayout l = build(CpuTopology{});
  EXPECT_FALSE(l.valid);
  EXPECT_STREQ(l.layout_text, "no CPU information from Linux: nothing is placed");
  EXPECT_STREQ(l.name, "unknown CPU");
  std::string error;
  // An invalid layout must be turned down before anything is written, or other programs would read
  // a plan made from nothing.
  EXPECT_EQ(cpu_layout_write_for(l, true, "x", error, 100), -1);
  EXPECT_EQ(error, "no CPU information");
  EXPECT_FALSE(fs::exists(data_ + "/cpu-layout.json"));
}

// Trimming comes first and stops at the \x01, so the tab and the \x01 at the end each become a
// blank that stays. Quotes and backslashes become blanks as well, which gives four blanks between
// Fast and CPU. The long name is cut to 48 characters, leaving one byte of name[49] for the
// terminator.
TEST_F(CpuLayoutTest, NameIsCleanedForJson) {
  struct Case {
    const char* raw;
    const char* name;
  } cases[] = {
      {"  Orvik \"Fast\" \\ CPU\t\x01 ", "Orvik  Fast    CPU  "},  // trimmed before the clean-up
      {" \tPlain CPU \t", "Plain CPU"},
      {"", "unknown CPU"},
      {" \t ", "unknown CPU"},
      {"A very long processor name that runs past forty-eight characters", "A very long processor name that runs past forty-"},
  };
  for (const Case& c : cases) {
    CpuLayout l = build(single(cores(4, 0, 0), c.raw));
    EXPECT_STREQ(l.name, c.name) << c.raw;
  }
}

TEST_F(CpuLayoutTest, ChosenAudioCoreFromTheSystemTabFile) {
  // Has to equal the signature that eight single-thread cores produce, since the file's choice
  // counts only for the processor list it was made on.
  const std::string sig = "0.0.0,1.1.0,2.2.0,3.3.0,4.4.0,5.5.0,6.6.0,7.7.0";
  write_audio_core("cpu=5\r\nsignature=" + sig + "\r\n");
  CpuLayout l = build(single(cores(8, 0, 0)));
  EXPECT_EQ(l.chosen_audio_core, 5);
  EXPECT_EQ(l.automatic_audio_core, 7);
  EXPECT_EQ(numbers(l.render), std::vector<int>{5});
  EXPECT_EQ(l.render_core_position, 5);
  // The engine keeps core 6, its place in the automatic plan, although core 7 is now free. It
  // moves only when the choice takes its own core, as the "6" case further down shows.
  EXPECT_EQ(numbers(l.engine), std::vector<int>{6});
  EXPECT_STREQ(l.signature, (sig + ";audio=5").c_str());
  EXPECT_STREQ(l.layout_text, "8 P-cores, 0 E-cores: render 5, engine 6, UPnP 1, server 2");
  ASSERT_NE(std::getenv(kAudioCoreEnv), nullptr);
  EXPECT_STREQ(std::getenv(kAudioCoreEnv), "5");
  // The child inherits the choice and makes the same plan without the file.
  fs::remove(data_ + "/audio-core.txt");
  CpuLayout child = build(single(cores(8, 0, 0)));
  EXPECT_EQ(child.chosen_audio_core, 5);
  EXPECT_STREQ(child.layout_text, l.layout_text);
}

TEST_F(CpuLayoutTest, FileForAnotherProcessorIsIgnored) {
  // Lists four processors where the machine has eight, so the whole file is disregarded, although
  // processor 5 exists.
  write_audio_core("cpu=5\r\nsignature=0.0.0,1.1.0,2.2.0,3.3.0\r\n");
  CpuLayout l = build(single(cores(8, 0, 0)));
  EXPECT_EQ(l.chosen_audio_core, -1);
  EXPECT_EQ(numbers(l.render), std::vector<int>{7});
  // The refusal is published too: -1 stands for automatic, so a child process arrives at the same
  // plan as its parent.
  EXPECT_STREQ(std::getenv(kAudioCoreEnv), "-1");
  EXPECT_EQ(std::string(l.signature).find(";audio="), std::string::npos);
}

struct ChoiceCase {
  const char* why;
  CpuTopology topology;
  const char* env;
  int chosen;
  std::vector<int> render, engine;
};

// In the split numbering of 4 cores, processor 4 is 0 + 4 and so shares core 0 with the OS, while
// 7 is 3 + 4 and may be taken. "abc" reads as 0 and falls under the OS core rule. The
// sixteen-character value would be 5 as a number but is passed over for its length, and with no
// file present the plan is automatic.
TEST_F(CpuLayoutTest, ChosenAudioCoreFromTheEnvironment) {
  const ChoiceCase cases[] = {
      {"the engine moves when render takes its core", single(cores(8, 0, 0)), "6", 6, {6}, {7}},
      {"-1 means automatic", single(cores(8, 0, 0)), "-1", -1, {7}, {6}},
      {"the OS core is refused", single(cores(8, 0, 0)), "0", -1, {7}, {6}},
      {"a sibling of the OS core is refused", smt_split(cores(4, 0, 0)), "4", -1, {3}, {2, 6}},
      {"the second thread of a core is taken", smt_split(cores(4, 0, 0)), "7", 7, {7}, {2, 6}},
      {"an unknown processor is refused", single(cores(8, 0, 0)), "42", -1, {7}, {6}},
      {"text reads as 0", single(cores(8, 0, 0)), "abc", -1, {7}, {6}},
      {"too long to be a choice: the file decides", single(cores(8, 0, 0)), "0000000000000005", -1, {7}, {6}},
      {"an E-core", single(cores(4, 0, 0) + cores(4, 1, 0)), "2", 2, {2}, {6}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.why);
    // The overwrite flag of 1 is needed, because the previous round's value is still set.
    setenv(kAudioCoreEnv, c.env, 1);
    CpuLayout l = build(c.topology);
    EXPECT_EQ(l.chosen_audio_core, c.chosen);
    EXPECT_EQ(numbers(l.render), c.render);
    EXPECT_EQ(numbers(l.engine), c.engine);
    // The tag makes a changed choice change the signature, and a changed signature is what gets
    // the layout file rewritten.
    bool tagged = std::string(l.signature).find(";audio=") != std::string::npos;
    EXPECT_EQ(tagged, c.chosen >= 0);
  }
  // The E-core choice leaves a gap in the shared E-cores.
  setenv(kAudioCoreEnv, "2", 1);
  // Slow cores 1 to 3 lose core 2 to render, leaving 1 and 3. They must be printed as "1, 3",
  // since "1-3" would claim core 2 as well. The E-core count stays 3.
  CpuLayout l = build(single(cores(4, 0, 0) + cores(4, 1, 0)));
  EXPECT_STREQ(l.layout_text, "4 P-cores, 3 E-cores: render 2, engine 6, UPnP 1, 3, server 1, 3");
  EXPECT_STREQ(l.description,
               "Linux on core 0, render thread on core 2, audio engine on core 6, network and control on cores 1, 3, "
               "media server on cores 1, 3");
}

TEST_F(CpuLayoutTest, ChoiceOnAProcessorDroppedFromItsCoreFallsBack) {
  // Core 3 lists nine logical processors; the ninth (11) belongs to no core record.
  CpuTopology t = single(cores(3, 0, 0));
  // Adds processors 3 to 11 to core 3, nine in number against a limit of kCpuMaxPerCore = 8.
  // Processors 3 to 10 fit and 11 is dropped, though it still counts towards the 12 logical ones.
  for (int n = 3; n <= 11; ++n) t.processors.push_back({n, 3, 0, 0});
  setenv(kAudioCoreEnv, "11", 1);
  CpuLayout l = build(t);
  EXPECT_EQ(l.logical, 12u);
  EXPECT_EQ(l.physical, 4u);
  EXPECT_EQ(l.chosen_audio_core, -1);
  EXPECT_EQ(numbers(l.render), std::vector<int>{3});
  EXPECT_EQ(numbers(l.engine), std::vector<int>{2});
}

TEST_F(CpuLayoutTest, RoleDescription) {
  // Here the layout decides the wording, "core" or "logical processor". The numbers are not
  // checked against it: 11 is described although this machine ends at 7.
  CpuLayout plain = build(single(cores(8, 0, 0)));
  CpuRole none, one, two;
  one.count = 1;
  one.numbers[0] = 11;
  two.count = 2;
  two.numbers[0] = 8;
  two.numbers[1] = 9;
  char text[64];
  cpu_role_describe_in(plain, none, text, sizeof text);
  EXPECT_STREQ(text, "none");
  cpu_role_describe_in(plain, one, text, sizeof text);
  EXPECT_STREQ(text, "core 11");
  cpu_role_describe_in(plain, two, text, sizeof text);
  EXPECT_STREQ(text, "cores 8, 9");
  // Six bytes hold five characters and the terminator, so "cores 8, 9" is cut after "cores".
  char small[6];
  cpu_role_describe_in(plain, two, small, sizeof small);
  EXPECT_STREQ(small, "cores");
}

TEST_F(CpuLayoutTest, LayoutFileBytes) {
  CpuLayout l = build(single(cores(4, 0, 0)));
  // Hour, minute and second have one digit each to prove the zero padding in "09:05:03".
  platform::LocalTime t{2026, 12, 16, 9, 5, 3, 0};
  const char* expected =
      "{\n"
      "  \"format\": 1,\n"
      "  \"rules\": 2,\n"
      "  \"written_by\": \"Orvik Sorvane Network Renderer 0.8.1.2\",\n"
      "  \"decided\": \"2026-12-16T09:05:03\",\n"
      "  \"pinning\": true,\n"
      "  \"audio_core\": { \"automatic\": 3, \"chosen\": -1 },\n"
      "  \"cpu\": {\n"
      "    \"name\": \"Test CPU\",\n"
      "    \"logical\": 4,\n"
      "    \"physical\": 4,\n"
      "    \"hyperthreading\": false,\n"
      "    \"hybrid\": false,\n"
      "    \"min_cores\": 4,\n"
      "    \"meets_minimum\": true,\n"
      "    \"performance_cores\": 4,\n"
      "    \"signature\": \"0.0.0,1.1.0,2.2.0,3.3.0\",\n"
      "    \"isa\": { \"sse2\": true, \"avx_fma\": false, \"avx2\": false, \"avx512\": false }\n"
      "  },\n"
      "  \"layout\": \"4 P-cores, 0 E-cores: render 3, engine 2, UPnP 1, server 1\",\n"
      "  \"roles\": {\n"
      "    \"render\": [3],\n"
      "    \"engine\": [2],\n"
      "    \"upnp\": [1],\n"
      "    \"server\": [1]\n"
      "  },\n"
      "  \"eq\": { \"path\": \"A4\" }\n"
      "}\n";
  EXPECT_EQ(cpu_layout_json(l, true, "Orvik Sorvane Network Renderer 0.8.1.2", t), expected);

  // Too few cores: empty role lists, meets_minimum false.
  CpuLayout small = build(smt_split(cores(2, 0, 0)));
  // The pinning value is the caller's argument and is written as passed, separately from
  // meets_minimum, which comes from the layout.
  std::string text = cpu_layout_json(small, false, "w", t);
  EXPECT_NE(text.find("  \"pinning\": false,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"audio_core\": { \"automatic\": -1, \"chosen\": -1 },\n"), std::string::npos);
  EXPECT_NE(text.find("    \"hyperthreading\": true,\n"), std::string::npos);
  EXPECT_NE(text.find("    \"meets_minimum\": false,\n"), std::string::npos);
  EXPECT_NE(text.find("    \"render\": [],\n    \"engine\": [],\n    \"upnp\": [],\n    \"server\": []\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"layout\": \"fewer than 4 physical cores: nothing is placed\",\n"), std::string::npos);

  // Lists of several numbers.
  CpuLayout smt = build(smt_split(cores(4, 0, 0)));
  text = cpu_layout_json(smt, true, "w", t);
  EXPECT_NE(text.find("    \"engine\": [2, 6],\n"), std::string::npos);
}

// The steps build on each other: each write is compared with the file that the one before left
// behind.
TEST_F(CpuLayoutTest, WriteOnlyWhenSomethingChanged) {
  CpuLayout l = build(single(cores(4, 0, 0)));
  const std::string path = data_ + "/cpu-layout.json";
  EXPECT_EQ(cpu_layout_path(), path);
  std::string error;
  ASSERT_EQ(cpu_layout_write_for(l, true, "Orvik Sorvane Network Renderer 0.8.1.2", error, 1000), 1) << error;
  std::string first = slurp(path);
  EXPECT_NE(first.find("\"signature\": \"0.0.0,1.1.0,2.2.0,3.3.0\""), std::string::npos);
  // A different writer name alone is no reason to rewrite, so the old name and time stay in the
  // file.
  EXPECT_EQ(cpu_layout_write_for(l, true, "someone else", error, 1000), 0);
  EXPECT_EQ(slurp(path), first);
  EXPECT_EQ(cpu_layout_write_for(l, false, "x", error, 1000), 1);
  EXPECT_NE(slurp(path).find("\"pinning\": false"), std::string::npos);
  // Another processor list rewrites it.
  CpuLayout other = build(single(cores(6, 0, 0)));
  // Pinning is false as in the previous write, so the new processor list must be what causes this
  // one.
  EXPECT_EQ(cpu_layout_write_for(other, false, "x", error, 1000), 1);
  EXPECT_NE(slurp(path).find("\"signature\": \"0.0.0,1.1.0,2.2.0,3.3.0,4.4.0,5.5.0\""), std::string::npos);
  // Nothing but the file is left in the folder.
  for (const auto& entry : fs::directory_iterator(data_))
    EXPECT_TRUE(entry.is_directory() || entry.path().filename() == "cpu-layout.json") << entry.path();
}

TEST_F(CpuLayoutTest, WriteRefusedWhileAnotherHolderHasTheLock) {
  CpuLayout l = build(single(cores(4, 0, 0)));
  platform::NamedMutex holder;
  ASSERT_TRUE(holder.open(kCpuLayoutMutex));
  // The holder sits in the same thread as the write below, which is refused all the same: the lock
  // belongs to the handle, not to the thread.
  ASSERT_TRUE(holder.lock(0));
  std::string error;
  EXPECT_EQ(cpu_layout_write_for(l, true, "x", error, 50), -1);
  EXPECT_EQ(error, "the layout file is busy");
  EXPECT_FALSE(fs::exists(data_ + "/cpu-layout.json"));
  holder.unlock();
  // The same call now succeeds, which shows that the lock alone caused the refusal.
  EXPECT_EQ(cpu_layout_write_for(l, true, "x", error, 50), 1);
}

TEST_F(CpuLayoutTest, WriteFailuresKeepTheOldFile) {
  CpuLayout l = build(single(cores(4, 0, 0)));
  // The file's place is taken by a folder with something in it.
  fs::create_directories(data_ + "/cpu-layout.json/inner");
  std::string error;
  EXPECT_EQ(cpu_layout_write_for(l, true, "x", error, 100), -1);
  EXPECT_EQ(error, "could not replace the layout file");
  EXPECT_TRUE(fs::is_directory(data_ + "/cpu-layout.json/inner"));
  // The process id is part of the temporary file's name. A failed replacement must remove that
  // file, or failed attempts would leave litter in the data folder.
  EXPECT_FALSE(fs::exists(data_ + "/cpu-layout.json." + std::to_string(getpid()) + ".tmp"));

  // No data folder can be made under ProgramData.
  std::ofstream(root_ + "/plain-file") << "x";
  // A plain file stands where the parent folder should be, so no folder can be made below it.
  setenv("ProgramData", (root_ + "/plain-file").c_str(), 1);
  // Cleared so that the check below proves the second failure set its own message.
  error.clear();
  EXPECT_EQ(cpu_layout_write_for(l, true, "x", error, 100), -1);
  EXPECT_FALSE(error.empty());
}

TEST_F(CpuLayoutTest, SetIdsComeFromTheCurrentTopology) {
  // Ids are looked up in the injected topology, not in the layout passed along; without this line
  // the real machine would decide the result.
  platform::cpu_topology_inject(single(cores(8, 0, 0)));
  CpuLayout l = build(single(cores(8, 0, 0)));
  CpuRole role;
  role.count = 2;
  role.numbers[0] = 3;
  role.numbers[1] = 9;
  std::vector<int> ids;
  std::string error;
  // Processor 3 exists and 9 does not, so one id comes back and the unknown number is dropped
  // without an error. Only when no number is found, as with 12 and 9 below, does the call fail.
  EXPECT_EQ(cpu_set_ids_in(l, role, ids, error), 1);
  EXPECT_EQ(ids, std::vector<int>{3});
  role.numbers[0] = 12;
  EXPECT_EQ(cpu_set_ids_in(l, role, ids, error), 0);
  EXPECT_EQ(error, "core not found");
  EXPECT_EQ(cpu_set_ids_in(l, CpuRole{}, ids, error), 0);
  EXPECT_EQ(error, "no core for this part");
  platform::cpu_topology_inject(CpuTopology{});
  // The layout and its render role are still good; the lookup fails because the current topology
  // is now empty.
  EXPECT_EQ(cpu_set_ids_in(l, l.render, ids, error), 0);
  EXPECT_EQ(error, "no CPU information");
}

TEST_F(CpuLayoutTest, ThreadPlacementOnThisMachine) {
  // Placement stays with the thread that asked for it, so a separate thread keeps the test runner
  // from being pinned for the tests that follow.
  std::thread worker([] {
    std::vector<int> allowed = platform::cpu_thread_allowed();
    ASSERT_FALSE(allowed.empty());
    CpuRole role;
    role.count = 1;
    // Taken from the allowed list because a container or an outer affinity mask may forbid any
    // fixed number.
    role.numbers[0] = allowed.back();
    std::string error;
    EXPECT_TRUE(cpu_place_thread(role, error)) << error;
    EXPECT_EQ(platform::cpu_thread_allowed(), std::vector<int>{allowed.back()});
    EXPECT_FALSE(cpu_place_thread(CpuRole{}, error));
    EXPECT_FALSE(error.empty());
  });
  worker.join();
}

TEST_F(CpuLayoutTest, DacProbeLockIsRecursiveAndMachineWide) {
  // The lock's handle lives for the whole process, so the scenario runs in a
  // fresh child; `outside` is a second handle, as another process has.
  pid_t pid = fork();
  // The child reports through its exit code, one number per step, because a failed assertion there
  // would not reach the parent. _exit also skips the exit handlers the child inherited from the
  // test runner.
  if (pid == 0) {
    platform::NamedMutex outside;
    if (!outside.open(kDacProbeMutex)) _exit(1);
    dac_probe_lock();
    dac_probe_lock();
    if (outside.try_lock()) _exit(2);
    // Unlocking from a thread that does not hold it changes nothing.
    std::thread([] { dac_probe_unlock(); }).join();
    if (outside.try_lock()) _exit(3);
    dac_probe_unlock();
    // Two locks need two unlocks: after the first one the count is still one, so the outside
    // handle must fail again.
    if (outside.try_lock()) _exit(4);
    dac_probe_unlock();
    if (!outside.try_lock()) _exit(5);
    dac_probe_unlock();  // not held any more: harmless
    // The outside handle took the lock in the step before, and the surplus unlock must not release
    // that hold.
    if (!outside.owned()) _exit(6);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit code has a meaning only after a normal exit, so a child ended by a signal has to stop
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace
