/*
 * Checks the parser on literal text, the readers on a made-up folder tree, and the injected
 * figures against the real machine. Only the last test touches state shared by the process, and it
 * clears that state itself.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform {
namespace {

// The cases cover reversed order, a missing key, a value without digits and empty text. Installed
// must equal the total in each, also when both are 0.
TEST(MemoryFigures, ParseMeminfo) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t total, available;
  } cases[] = {
      {"MemTotal:       16318976 kB\nMemFree:  100 kB\nMemAvailable:   12000000 kB\n", true,
       16318976ull * 1024, 12000000ull * 1024},
      {"MemAvailable: 5 kB\nMemTotal: 10 kB\n", true, 10240, 5120},
      {"MemTotal: 10 kB\n", false, 0, 0},
      {"MemTotal: x kB\nMemAvailable: 5 kB\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    MemoryFigures f = memory_figures_parse(c.text);
    EXPECT_EQ(f.ok, c.ok) << c.text;
    EXPECT_EQ(f.total_bytes, c.total) << c.text;
    EXPECT_EQ(f.available_bytes, c.available) << c.text;
    EXPECT_EQ(f.installed_bytes, c.total) << c.text;
  }
}

TEST(MemoryFigures, InstalledFromOnlineBlocks) {
  char tmpl[] = "/tmp/orvik-mem-XXXXXX";
  // mkdtemp writes the unique name into tmpl, so this has to be a writable array.
  std::filesystem::path root = mkdtemp(tmpl);
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  write("meminfo", "MemTotal: 200000 kB\nMemAvailable: 100000 kB\n");
  write("memory/block_size_bytes", "8000000\n");  // 128 MiB, hexadecimal
  write("memory/memory0/online", "1\n");
  write("memory/memory1/online", "1\n");
  write("memory/memory2/online", "0\n");
  MemoryFigures f = memory_figures_read_from((root / "meminfo").string(), (root / "memory").string());
  EXPECT_TRUE(f.ok);
  // Two of the three blocks are online: 2 * 128 MiB, more than the 200000 kB total, so the block
  // count wins.
  EXPECT_EQ(f.installed_bytes, 256ull << 20);
  // No memory folder: installed is the total.
  f = memory_figures_read_from((root / "meminfo").string(), (root / "none").string());
  EXPECT_EQ(f.installed_bytes, 200000ull * 1024);
  EXPECT_FALSE(memory_figures_read_from((root / "missing").string(), (root / "memory").string()).ok);
  std::filesystem::remove_all(root);
}

TEST(MemoryFigures, InjectedFiguresReplaceTheMachine) {
  MemoryFigures fake{true, 8ull << 30, 1ull << 30, 8ull << 30};
  memory_figures_inject(fake);
  MemoryFigures f = memory_figures();
  EXPECT_EQ(f.available_bytes, 1ull << 30);
  // The injected value would otherwise stay for later tests in the same process.
  memory_figures_inject(std::nullopt);
  f = memory_figures();
  EXPECT_TRUE(f.ok);  // this machine has /proc/meminfo
  EXPECT_GE(f.installed_bytes, f.total_bytes);
}

}  // namespace
}  // namespace platform
