/*
 * Checks which changes end a wait, how the settle time gathers them, and how a folder that is
 * missing or made again is picked up. The tests work on real folders and real time. Where a change
 * is expected the limit is long, since the wait ends early; where none is expected it is short,
 * since it must be waited out.
 */
#include "platform/folder_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using platform::FolderWatch;

// Everything is made before a FolderWatch exists, so none of it counts as a change. Removing the
// path first clears what an earlier test or run left there.
struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("orvik-watch-" + std::to_string(getpid()));
  TempFolder() {
    fs::remove_all(path);
    fs::create_directories(path / "sub");
    std::ofstream(path / "old.txt") << "old";
  }
  ~TempFolder() { fs::remove_all(path); }
};

struct ChangeCase {
  const char* what;
  std::function<void(const fs::path&)> act;
  FolderWatch::Wait expected;
};

TEST(FolderWatch, ChangesInTheFolderEndTheWaitOthersDoNot) {
  const ChangeCase cases[] = {
      {"a file made", [](const fs::path& d) { std::ofstream(d / "new.json") << "{}"; }, FolderWatch::Wait::changed},
      {"a file written", [](const fs::path& d) { std::ofstream(d / "old.txt", std::ios::app) << "more"; },
       FolderWatch::Wait::changed},
      {"a file renamed over another",
       [](const fs::path& d) {
         std::ofstream(d / "sub" / "t.tmp") << "x";
         // The write in "sub" goes unseen; the move into the watched folder is what ends the wait.
         fs::rename(d / "sub" / "t.tmp", d / "old.txt");
       },
       FolderWatch::Wait::changed},
      {"a file removed", [](const fs::path& d) { fs::remove(d / "old.txt"); }, FolderWatch::Wait::changed},
      {"a file in a sub-folder", [](const fs::path& d) { std::ofstream(d / "sub" / "deep.txt") << "x"; },
       FolderWatch::Wait::timed_out},
      {"nothing", [](const fs::path&) {}, FolderWatch::Wait::timed_out},
  };
  for (const ChangeCase& c : cases) {
    TempFolder dir;
    FolderWatch watch(dir.path.string());
    ASSERT_TRUE(watch.watching()) << c.what;
    // The change is made before wait is called and must still be found, because the watch has been
    // collecting since the constructor.
    c.act(dir.path);
    EXPECT_EQ(watch.wait(c.expected == FolderWatch::Wait::changed ? 10000 : 300), c.expected) << c.what;
  }
}

TEST(FolderWatch, AChangeFromAnotherThreadWakesAWaitAndSettles) {
  TempFolder dir;
  FolderWatch watch(dir.path.string());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream out(dir.path / "steps.txt");
    // The flushes make two separate writes, about 20 ms apart and well within the 2000 ms of
    // settling.
    out << "one" << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out << " two" << std::flush;
  });
  EXPECT_EQ(watch.wait(60000, 2000), FolderWatch::Wait::changed);
  writer.join();
  std::string text;
  std::getline(std::ifstream(dir.path / "steps.txt"), text);
  EXPECT_EQ(text, "one two") << "the settle time took the second write with the first";
  EXPECT_EQ(watch.wait(200), FolderWatch::Wait::timed_out) << "every change read once";
}

TEST(FolderWatch, AFolderMadeLaterOrMadeAgainIsFollowed) {
  TempFolder dir;
  const fs::path later = dir.path / "later";
  FolderWatch watch(later.string());
  EXPECT_FALSE(watch.watching());
  EXPECT_EQ(watch.wait(50), FolderWatch::Wait::unwatched);
  fs::create_directories(later);
  // The watch starts inside this call, after the folder was made, so the making itself is not
  // reported.
  EXPECT_EQ(watch.wait(50), FolderWatch::Wait::timed_out);
  EXPECT_TRUE(watch.watching());
  fs::remove_all(later);
  // Removing the folder is itself a change. It also drops the watch, so the next wait follows the
  // new folder of the same name.
  EXPECT_EQ(watch.wait(10000), FolderWatch::Wait::changed);
  fs::create_directories(later);
  EXPECT_EQ(watch.wait(50), FolderWatch::Wait::timed_out);
  std::ofstream(later / "x") << "x";
  EXPECT_EQ(watch.wait(10000), FolderWatch::Wait::changed);
}

}  // namespace
