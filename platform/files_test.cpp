#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace platform {
namespace {

class Files : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("orvik-files-" + std::to_string(getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Files, ListingWithLinksAndHiddenNames) {
  std::ofstream(dir / "a.flac") << "12345";
  std::ofstream(dir / ".hidden") << "x";
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "a.flac", dir / "link.flac");
  fs::create_directory_symlink(dir / "sub", dir / "sublink");
  ASSERT_EQ(::mkfifo((dir / "pipe.flac").c_str(), 0600), 0);
  std::vector<DirItem> items;
  ASSERT_TRUE(list_directory(dir.string(), items));
  std::map<std::string, DirItem> by_name;
  for (const DirItem& i : items) by_name[i.name] = i;
  ASSERT_EQ(by_name.size(), 6u);
  EXPECT_TRUE(by_name["a.flac"].is_file);
  EXPECT_EQ(by_name["a.flac"].size, 5u);
  EXPECT_GT(by_name["a.flac"].mtime, 116444736000000000ull);  // after 1970 as a FILETIME
  EXPECT_TRUE(by_name[".hidden"].hidden);
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_TRUE(by_name["link.flac"].is_symlink);
  EXPECT_TRUE(by_name["link.flac"].is_file);
  EXPECT_EQ(by_name["link.flac"].link_target_name, "a.flac");
  EXPECT_FALSE(by_name["sublink"].is_dir);  // never entered
  EXPECT_FALSE(by_name["pipe.flac"].is_file);
  EXPECT_FALSE(list_directory((dir / "missing").string(), items));
  EXPECT_EQ(filetime_from_unix(0, 0), 116444736000000000ull);
  EXPECT_EQ(filetime_from_unix(1, 250), 116444736010000002ull);
}

TEST_F(Files, PositionedReadsAndWhatIsNotAFile) {
  std::ofstream(dir / "f.bin") << "abcdef";
  RandomFile f((dir / "f.bin").string());
  ASSERT_TRUE(f.is_open());
  char buf[4] = {};
  EXPECT_TRUE(f.read_at(2, buf, 3));
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_FALSE(f.read_at(4, buf, 3));  // a short read is a failure
  EXPECT_TRUE(f.read_at(100, buf, 0));
  EXPECT_EQ(f.size(), 6u);
  // A FIFO named like a music file is refused at once instead of blocking.
  ASSERT_EQ(::mkfifo((dir / "p.flac").c_str(), 0600), 0);
  RandomFile p;
  EXPECT_FALSE(p.open((dir / "p.flac").string()));
  EXPECT_FALSE(p.open(dir.string()));
  RandomFile m;
  m.open_bytes("xyz");
  EXPECT_TRUE(m.read_at(1, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "yz");
  EXPECT_FALSE(m.read_at(2, buf, 2));
}

}  // namespace
}  // namespace platform
