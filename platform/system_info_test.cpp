/*
 * Checks the parsers on text held in the tests, and the file readers on a fake tree under /tmp or
 * on the running machine. The frequency test adds files step by step, so each step shows which
 * source wins once it appears. The folder test looks at the resulting mode bits and at the reasons
 * for refusal. Checks against the real machine ask only for plausible values, since the exact ones
 * differ from host to host.
 */
#include "platform/system_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct StatCase {
  const char* name;
  const char* text;
  size_t count;       // processors listed (highest number + 1)
  int cpu;            // processor looked at
  uint64_t busy;      // in ticks
  uint64_t total;
};

TEST(CpuTimesParse, Table) {
  // A cpu of -1 checks the list sizes alone. In the ten-field row the last two fields must not
  // count: 10+2+3+80+5+1+1+0 is 102, and less 80 and 5 it leaves 17.
  const StatCase cases[] = {
      {"aggregate line is not a processor", "cpu  10 0 10 80 0 0 0 0 0 0\n", 0, -1, 0, 0},
      {"ten fields", "cpu  1 1 1 1\ncpu0 10 2 3 80 5 1 1 0 7 0\n", 1, 0, 17, 102},
      {"idle and iowait are idle", "cpu0 0 0 0 50 50 0 0 0\n", 1, 0, 0, 100},
      {"four fields, old kernel", "cpu0 5 0 5 90\n", 1, 0, 10, 100},
      {"offline gap reads zero", "cpu0 1 0 0 1\ncpu2 3 0 0 1\n", 3, 1, 0, 0},
      {"three fields refused", "cpu0 1 2 3\n", 0, -1, 0, 0},
      {"junk number", "cpuX 1 2 3 4\ncpu0x 1 2 3 4\n", 0, -1, 0, 0},
      {"huge processor number ignored", "cpu99999 1 2 3 4\n", 0, -1, 0, 0},
      {"CRLF and extra lines", "intr 5 6\r\ncpu1 4 0 0 4 0 0 0 0\r\nctxt 9\n", 2, 1, 4, 8},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.name);
    CpuTimes t = cpu_times_parse(c.text, 100);
    ASSERT_EQ(t.total.size(), c.count);
    ASSERT_EQ(t.busy.size(), c.count);
    if (c.cpu >= 0) {
      EXPECT_EQ(t.busy[c.cpu], c.busy * 100000);  // 100 ticks a second: 100000 x 100 ns a tick
      EXPECT_EQ(t.total[c.cpu], c.total * 100000);
    }
  }
}

TEST(CpuTimesParse, HostileInputStaysBounded) {
  std::string big;
  // Names processors 0 to 1999, each a hundred times; those from 1024 up must not grow the lists.
  for (int i = 0; i < 200000; ++i) big += "cpu" + std::to_string(i % 2000) + " 1 2 3 4 5 6 7 8 9 10 11 12\n";
  CpuTimes t = cpu_times_parse(big, 100);
  EXPECT_LE(t.total.size(), 1024u);
  // A tick rate of zero has to return before the division by it.
  EXPECT_TRUE(cpu_times_parse("cpu0 1 2 3 4\n", 0).total.empty());
  CpuTimes overflow = cpu_times_parse("cpu0 99999999999999999999 1 1 1\n", 100);
  ASSERT_EQ(overflow.total.size(), 1u);  // strtoull saturates; no crash, busy never above total
  EXPECT_LE(overflow.busy[0], overflow.total[0] + 0);
}

TEST(CpuTimesRead, MachineHasProcessors) {
  CpuTimes t = cpu_times_read();
  ASSERT_FALSE(t.total.empty());
  EXPECT_GT(t.total[0], 0u);
  EXPECT_LE(t.busy[0], t.total[0]);
}

TEST(Uptime, Parse) {
  EXPECT_EQ(uptime_parse("12345.67 54321.00\n"), 12345u);
  EXPECT_EQ(uptime_parse(""), 0u);
  EXPECT_EQ(uptime_parse("-5 1"), 0u);
  // strtod reads this as a number, so the range check and not the parse must refuse it.
  EXPECT_EQ(uptime_parse("nan"), 0u);
  EXPECT_GT(uptime_seconds(), 0u);
}

TEST(OsRelease, Parse) {
  EXPECT_EQ(os_release_parse("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_release_parse("NAME=Foo\nVERSION='1 (x)'\n"), "Foo 1 (x)");
  EXPECT_EQ(os_release_parse("NAME=Foo\n"), "Foo");
  // The escaped quote survives without its backslash, and the control byte at the end is dropped.
  EXPECT_EQ(os_release_parse("PRETTY_NAME=\"a\\\"b\x01\"\n"), "a\"b");
  EXPECT_EQ(os_release_parse(""), "");
  EXPECT_EQ(os_release_parse("PRETTY_NAME=" + std::string(5000, 'x')).size(), 200u);
}

TEST(CpuMhz, FromFakeTree) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
  char tmpl[] = "/tmp/sysinfoXXXXXX";
  std::string root = mkdtemp(tmpl);
  SystemInfoSources s;
  s.proc_root = root + "/proc";
  s.sys_root = root + "/sys";
  // Neither root exists yet, so every source fails and both answers are 0.
  EXPECT_EQ(cpu_base_mhz(s), 0u);
  EXPECT_EQ(cpu_now_mhz(s), 0u);
  mkdir(s.proc_root.c_str(), 0755);
  // The blanks before the colon differ on purpose. Rounding gives 2400 from 2400.4 and 3101 from
  // 3100.6; the base takes the first processor, the current value the highest.
  std::ofstream(s.proc_root + "/cpuinfo") << "processor : 0\ncpu MHz\t\t: 2400.4\nprocessor : 1\ncpu MHz : 3100.6\n";
  EXPECT_EQ(cpu_base_mhz(s), 2400u);
  EXPECT_EQ(cpu_now_mhz(s), 3101u);
  std::string cpu0 = s.sys_root + "/devices/system/cpu/cpu0/cpufreq";
  std::string cpu1 = s.sys_root + "/devices/system/cpu/cpu1/cpufreq";
  ASSERT_EQ(system(("mkdir -p '" + cpu0 + "' '" + cpu1 + "'").c_str()), 0);
  std::ofstream(cpu0 + "/cpuinfo_max_freq") << "4000000\n";
  std::ofstream(cpu0 + "/scaling_cur_freq") << "1200000\n";
  std::ofstream(cpu1 + "/scaling_cur_freq") << "3600000\n";
  EXPECT_EQ(cpu_base_mhz(s), 4000u);
  // Written only now, so that the check above could show the fallback to cpuinfo_max_freq.
  std::ofstream(cpu0 + "/base_frequency") << "2100000\n";
  EXPECT_EQ(cpu_base_mhz(s), 2100u);
  EXPECT_EQ(cpu_now_mhz(s), 3600u);
  ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

TEST(PrivateFolder, CreatedOwnerOnlyAndTightened) {
  char tmpl[] = "/tmp/privXXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string dir = root + "/p";
  std::string why;
  ASSERT_TRUE(private_folder_ensure(dir, &why)) << why;
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Opens the folder to everyone; the second call must tighten it again.
  chmod(dir.c_str(), 0777);
  ASSERT_TRUE(private_folder_ensure(dir, &why));
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in its place is refused, wherever it points.
  std::string link = root + "/l";
  ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
  EXPECT_FALSE(private_folder_ensure(link, &why));
  EXPECT_NE(why.find("not a folder"), std::string::npos);
  std::ofstream(root + "/f") << "x";
  EXPECT_FALSE(private_folder_ensure(root + "/f", &why));
  // Giving a folder to another user takes root's rights, so other users skip this part.
  if (geteuid() == 0) {
    std::string foreign = root + "/foreign";
    mkdir(foreign.c_str(), 0700);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(private_folder_ensure(foreign, &why));
    EXPECT_NE(why.find("another user"), std::string::npos);
  }
  ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
}  // namespace platform
