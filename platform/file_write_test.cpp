// New files beside old ones: no existing name or planted link is reused,
// copies of whole and partial files, and the move over the old file.

#include "platform/file_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace platform {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FileWrite, NewFilesCopiesAndReplace) {
  const fs::path dir = fs::temp_directory_path() / ("file_write_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path src = dir / "src";
  std::string bytes(3 * 1024 * 1024 + 5, 'x');
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  std::ofstream(src, std::ios::binary) << bytes;

  NewFile f;
  EXPECT_EQ(f.create(src.string()), EEXIST);  // an existing name is never reused
  fs::create_symlink(dir / "elsewhere", dir / "planted");
  EXPECT_EQ(f.create((dir / "planted").string()), EEXIST);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  ASSERT_EQ(f.create((dir / "copy").string()), 0);
  EXPECT_EQ(f.copy_from(src.string(), bytes.size() - 5), 0);
  EXPECT_EQ(f.write_at(bytes.size() - 5, "tail!", 5), 0);
  EXPECT_EQ(f.write_at(0, "H", 1), 0);
  EXPECT_EQ(f.set_owner_and_mode(::geteuid(), ::getegid(), 0604), 0);
  EXPECT_EQ(f.sync(), 0);
  EXPECT_EQ(f.close(), 0);
  std::string want = bytes.substr(0, bytes.size() - 5) + "tail!";
  want[0] = 'H';
  EXPECT_EQ(slurp(dir / "copy"), want);
  FileStat st;
  ASSERT_TRUE(file_stat((dir / "copy").string(), st));
  EXPECT_TRUE(st.regular);
  EXPECT_EQ(st.size, want.size());
  EXPECT_EQ(st.mode, 0604u);

  // A source shorter than asked for is an error, not a short copy taken for whole.
  NewFile g;
  ASSERT_EQ(g.create((dir / "short").string()), 0);
  EXPECT_NE(g.copy_from(src.string(), bytes.size() + 1), 0);
  EXPECT_NE(g.copy_from((dir / "missing").string(), 1), 0);
  g.close();

  EXPECT_EQ(file_replace((dir / "copy").string(), src.string()), 0);
  EXPECT_EQ(slurp(src), want);
  EXPECT_FALSE(fs::exists(dir / "copy"));
  EXPECT_EQ(file_replace((dir / "copy").string(), src.string(), true), ENOENT);
  EXPECT_FALSE(file_stat((dir / "missing").string(), st));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform
