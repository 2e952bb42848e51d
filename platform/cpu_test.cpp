/*
 * Checks the topology reader, the placement calls and the priority calls. Most topology cases
 * write a small tree of text files into a temp folder, read it through CpuTopologySources and
 * compare the processors found, so their results do not depend on the machine. The placement and
 * priority cases act on real threads: they narrow or lower only a worker, because affinity and
 * nice values belong to a thread on Linux and end with it. An injected topology is process-wide,
 * so the test that sets one also takes it away again.
 */
#include "platform/cpu.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace platform {
namespace {

namespace fs = std::filesystem;

// A fake /sys/devices/system/cpu, /sys/devices and /proc/cpuinfo in a temp folder.
class FakeSysfs {
 public:
  FakeSysfs() {
    char tmpl[] = "/tmp/orvik-cpu-XXXXXX";
    // mkdtemp fills in the X's inside tmpl and returns that same buffer, hence a writable local
    // array; root_ keeps a copy of the path.
    root_ = mkdtemp(tmpl);
    sources.cpu_root = root_ + "/cpu";
    sources.devices_root = root_ + "/devices";
    sources.cpuinfo_path = root_ + "/cpuinfo";
    // Only cpu_root is made here. The PMU folders and cpuinfo stay absent until a test writes
    // them, so a test that says nothing about them covers the case where they are missing.
    fs::create_directories(sources.cpu_root);
  }
  ~FakeSysfs() { fs::remove_all(root_); }

  // rel is relative to the temp root. Missing folders are made on the way, and a second write to
  // the same name replaces the text.
  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Describes one processor as sysfs does. An empty l3 writes no level-3 entry, which must read
  // back as group -1, and a negative capacity writes no cpu_capacity file. index0 is a level-1
  // cache covering only n, so a reader that ignored the level would put every processor in a group
  // of its own.
  void cpu(int n, const std::string& siblings, const std::string& l3, long capacity = -1) {
    std::string d = "cpu/cpu" + std::to_string(n) + "/";
    write(d + "topology/thread_siblings_list", siblings + "\n");
    write(d + "cache/index0/level", "1\n");
    write(d + "cache/index0/shared_cpu_list", std::to_string(n) + "\n");
    if (!l3.empty()) {
      write(d + "cache/index3/level", "3\n");
      write(d + "cache/index3/shared_cpu_list", l3 + "\n");
    }
    if (capacity >= 0) write(d + "cpu_capacity", std::to_string(capacity) + "\n");
  }

  CpuTopologySources sources;

 private:
  std::string root_;
};

// One expected row, in the field order of CpuLogicalInfo: {2, 0, 0, 0} is processor 2 on core 0,
// class 0, L3 group 0.
struct Expect {
  int number, core, efficiency_class, l3_group;
};

void expect_processors(const CpuTopology& t, const std::vector<Expect>& want) {
  // The sizes must match before the loop indexes both lists. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(t.processors.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(t.processors[i].number, want[i].number) << i;
    EXPECT_EQ(t.processors[i].core, want[i].core) << i;
    EXPECT_EQ(t.processors[i].efficiency_class, want[i].efficiency_class) << i;
    EXPECT_EQ(t.processors[i].l3_group, want[i].l3_group) << i;
  }
}

// A malformed item costs only itself: "x,4" still gives 4, while the reversed "3-1" and the open
// "1-" add nothing. Blanks around numbers are ignored.
TEST(CpuList, Parse) {
  struct Case {
    const char* text;
    std::vector<int> want;
  } cases[] = {
      {"0-3,8,10-11", {0, 1, 2, 3, 8, 10, 11}},
      {"5", {5}},
      {"", {}},
      {" 1 , 2 ", {1, 2}},
      {"3-1", {}},
      {"x,4", {4}},
      {"1-", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_list_parse(c.text), c.want) << c.text;
}

TEST(CpuTopologyRead, ThreadSiblingsShareTheLowestAsCore) {
  FakeSysfs sys;
  sys.write("cpu/online", "0-3\n");
  sys.cpu(0, "0,2", "0-3");
  sys.cpu(1, "1,3", "0-3");
  sys.cpu(2, "0,2", "0-3");
  sys.cpu(3, "1,3", "0-3");
  // Two processors with different model names: the first one is taken, and its inner double space
  // is kept.
  sys.write("cpuinfo", "processor\t: 0\nmodel name\t: Test CPU  9000\nflags\t: fpu\n\nprocessor\t: 1\nmodel name\t: other\n");
  CpuTopology t;
  ASSERT_TRUE(cpu_topology_read_from(sys.sources, t));
  // Siblings "0,2" put processors 0 and 2 on core 0, and "1,3" put 1 and 3 on core 1.
  expect_processors(t, {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 0, 0, 0}, {3, 1, 0, 0}});
  EXPECT_EQ(t.name, "Test CPU  9000");
}

TEST(CpuTopologyRead, CapacityGivesClassesAndEachL3ItsGroup) {
  FakeSysfs sys;
  sys.write("cpu/online", "0-7\n");
  // Capacities become ranks, not raw values: 446 is the lower of two and gives class 0, 1024 gives
  // class 1. The two L3 lists are numbered in the same way, "0-3" as group 0 and "4-7" as group 1.
  for (int n = 0; n < 4; ++n) sys.cpu(n, std::to_string(n), "0-3", 446);
  for (int n = 4; n < 8; ++n) sys.cpu(n, std::to_string(n), "4-7", 1024);
  // Without a "model name" line the name comes from "Hardware".
  sys.write("cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\nHardware\t: Test SoC\n");
  CpuTopology t;
  ASSERT_TRUE(cpu_topology_read_from(sys.sources, t));
  ASSERT_EQ(t.processors.size(), 8u);
  for (int n = 0; n < 8; ++n) {
    EXPECT_EQ(t.processors[n].efficiency_class, n < 4 ? 0 : 1);
    EXPECT_EQ(t.processors[n].l3_group, n < 4 ? 0 : 1);
    EXPECT_EQ(t.processors[n].core, n);
  }
  EXPECT_EQ(t.name, "Test SoC");
}

TEST(CpuTopologyRead, HybridPmuFoldersMarkTheFastCores) {
  FakeSysfs sys;
  sys.write("cpu/online", "0-5\n");
  for (int n = 0; n < 6; ++n) sys.cpu(n, std::to_string(n), "0-5", 1024);  // equal capacity tells nothing
  // Processors 0 and 1 are listed under cpu_core and get class 1; those under cpu_atom stay at 0.
  sys.write("devices/cpu_core/cpus", "0-1\n");
  sys.write("devices/cpu_atom/cpus", "2-5\n");
  CpuTopology t;
  ASSERT_TRUE(cpu_topology_read_from(sys.sources, t));
  expect_processors(t, {{0, 0, 1, 0}, {1, 1, 1, 0}, {2, 2, 0, 0}, {3, 3, 0, 0}, {4, 4, 0, 0}, {5, 5, 0, 0}});
  // No cpuinfo was written: the name stays empty, yet the read succeeds.
  EXPECT_EQ(t.name, "");
}

TEST(CpuTopologyRead, OfflineAndOutOfRangeProcessorsAreLeftOut) {
  FakeSysfs sys;
  sys.write("cpu/online", "0-2,4,64-65\n");
  // Processor 3 has a folder but is not in the online list, and 64 and 65 are online but above the
  // limit of 63, so just 0, 1, 2 and 4 remain.
  for (int n : {0, 1, 2, 3, 4, 64, 65}) sys.cpu(n, std::to_string(n), "");
  CpuTopology t;
  ASSERT_TRUE(cpu_topology_read_from(sys.sources, t));
  expect_processors(t, {{0, 0, 0, -1}, {1, 1, 0, -1}, {2, 2, 0, -1}, {4, 4, 0, -1}});
}

TEST(CpuTopologyRead, WithoutOnlineListEveryCpuFolderCounts) {
  FakeSysfs sys;
  // Processor 1 is written before 0, while the result must still be in ascending order.
  sys.cpu(1, "1", "");
  sys.cpu(0, "0", "");
  sys.write("cpu/cpufreq/x", "");  // not a processor folder
  CpuTopology t;
  ASSERT_TRUE(cpu_topology_read_from(sys.sources, t));
  expect_processors(t, {{0, 0, 0, -1}, {1, 1, 0, -1}});
}

TEST(CpuTopologyRead, NothingThereFails) {
  CpuTopologySources none{"/nonexistent/cpu", "/nonexistent", "/nonexistent/cpuinfo"};
  CpuTopology t;
  EXPECT_FALSE(cpu_topology_read_from(none, t));
}

TEST(CpuTopologyRead, InjectedTopologyReplacesTheMachine) {
  CpuTopology fake;
  fake.name = "Injected";
  // Deliberately in descending order, to show that the topology is sorted on its way through.
  fake.processors = {{1, 0, 0, -1}, {0, 0, 0, -1}};
  cpu_topology_inject(fake);
  CpuTopology t;
  ASSERT_TRUE(cpu_topology_read(t));
  EXPECT_EQ(t.name, "Injected");
  ASSERT_EQ(t.processors.size(), 2u);
  EXPECT_EQ(t.processors[0].number, 0);  // kept in ascending order
  // An injected topology without processors must fail the read rather than fall back to the
  // machine's.
  cpu_topology_inject(CpuTopology{});
  EXPECT_FALSE(cpu_topology_read(t));
  // Needed for the tests that follow: the injection would otherwise last for the rest of the
  // process.
  cpu_topology_inject(std::nullopt);
  EXPECT_TRUE(cpu_topology_read(t));  // this machine
  EXPECT_FALSE(t.processors.empty());
}

TEST(CpuPlacement, ThreadPlacementFollowsTheAllowedSet) {
  // Runs in a worker because a thread narrowed to one processor stays so, and threads it starts
  // inherit that.
  std::thread worker([] {
    std::vector<int> allowed = cpu_thread_allowed();
    ASSERT_FALSE(allowed.empty());
    std::string error;
    // The processor is taken from the allowed set, since a container may not permit processor 0.
    EXPECT_TRUE(cpu_place_thread({allowed.front()}, &error)) << error;
    EXPECT_EQ(cpu_thread_allowed(), std::vector<int>{allowed.front()});
    EXPECT_FALSE(cpu_place_thread({}, &error));
    EXPECT_FALSE(error.empty());
    // A processor this machine does not have is refused.
    int missing = -1;
    // Finds the lowest number outside the allowed set. When all 64 are allowed, missing stays -1
    // and the step is skipped.
    for (int c = 0; c < 64 && missing < 0; ++c) {
      if (std::find(allowed.begin(), allowed.end(), c) == allowed.end()) missing = c;
    }
    if (missing >= 0) {
      error.clear();
      std::vector<int> only_missing = {missing};
      // Only refused when the kernel knows no such processor; an offline or
      // foreign one may still be accepted in a container.
      if (!cpu_place_thread(only_missing, &error)) {
        EXPECT_FALSE(error.empty());
      }
    }
  });
  worker.join();
  std::string error;
  // Uses the set the main thread already has, so the process keeps the placement it started with.
  EXPECT_TRUE(cpu_place_process(cpu_thread_allowed(), &error)) << error;
}

TEST(CpuPriority, NiceValuesPerThread) {
  std::thread worker([] {
    // On Linux getpriority with PRIO_PROCESS accepts a thread id, which is how the nice value of
    // this worker alone is read.
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::string error;
    // The nice value only rises from here, 5 and then 19 twice: raising it needs no privilege,
    // lowering it again may.
    ASSERT_TRUE(thread_priority_set(ThreadPriority::below_normal, &error)) << error;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 5);
    ASSERT_TRUE(thread_priority_set(ThreadPriority::background, &error)) << error;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 19);
    ASSERT_TRUE(thread_priority_set(ThreadPriority::lowest, &error)) << error;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 19);
    // Real-time may be refused; either way the thread runs on.
    error.clear();
    if (!thread_pro_audio_begin(&error)) {
      EXPECT_FALSE(error.empty());
    }
    // Also called after a refusal, so ending without a successful begin is covered too.
    thread_pro_audio_end();
  });
  worker.join();
}

}  // namespace
}  // namespace platform
