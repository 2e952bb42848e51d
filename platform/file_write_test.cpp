// New files beside old ones: no existing name or planted link is reused,
// copies of whole and partial files, and the move over the old file; a
// folder held open keeps every step inside itself when its name is swapped.

#include "platform/file_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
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

TEST(FolderHandle, EntriesGoByTheFolderOpenedNotByItsName) {
  const fs::path dir = fs::temp_directory_path() / ("folder_handle_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "music" / "album");
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "music" / "album" / "a.wav") << "inside";
  std::ofstream(dir / "outside" / "a.wav") << "secret";
  fs::create_symlink(dir / "outside" / "a.wav", dir / "music" / "album" / "link.wav");
  ASSERT_EQ(::mkfifo((dir / "music" / "album" / "fifo.wav").c_str(), 0600), 0);
  const std::vector<std::string> music = {path_real((dir / "music").string())};

  FolderHandle folder;
  EXPECT_EQ(folder.open((dir / "music" / "album" / "a.wav").string()), ENOTDIR);
  EXPECT_EQ(folder.open((dir / "missing").string()), ENOENT);
  ASSERT_EQ(folder.open((dir / "music" / "album").string()), 0);
  EXPECT_EQ(folder.real_path(), music[0] + "/album");
  EXPECT_TRUE(folder.lies_within(music));
  EXPECT_FALSE(folder.lies_within({path_real((dir / "outside").string())}));
  EXPECT_FALSE(folder.lies_within({}));

  // What each entry is, and what reading it gives.
  struct Case {
    const char* name;
    bool stat_ok;
    bool regular;
    int read;
  } cases[] = {
      {"a.wav", true, true, 0},
      {"link.wav", true, false, ELOOP},     // a link is never followed
      {"fifo.wav", true, false, ENODEV},    // refused without waiting for a writer
      {"missing.wav", false, false, ENOENT},
      {"../../outside/a.wav", false, false, EINVAL},  // one name, never a path
      {"..", false, false, EINVAL},
      {"", false, false, EINVAL},
  };
  for (const Case& c : cases) {
    FileStat st;
    EXPECT_EQ(folder.entry_stat(c.name, st), c.stat_ok) << c.name;
    if (c.stat_ok) {
      EXPECT_EQ(st.regular, c.regular) << c.name;
    }
    RandomFile f;
    EXPECT_EQ(folder.open_read(c.name, f), c.read) << c.name;
    EXPECT_EQ(f.is_open(), c.read == 0) << c.name;
  }
  NewFile planted;
  EXPECT_EQ(folder.create("link.wav", planted), EEXIST);
  EXPECT_EQ(folder.create("a.wav", planted), EEXIST);
  EXPECT_EQ(folder.rename("a.wav", "../a.wav"), EINVAL);

  // The folder's name is swapped for a link to the outside folder (as
  // renameat2 RENAME_EXCHANGE does it, in one step): every later step still
  // lands in the album, which now lives under the link's old name.
  fs::create_directory_symlink(dir / "outside", dir / "music" / "swap");
  ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "music" / "album").c_str(), AT_FDCWD, (dir / "music" / "swap").c_str(),
                        RENAME_EXCHANGE),
            0);
  ASSERT_TRUE(fs::is_symlink(dir / "music" / "album"));
  EXPECT_EQ(folder.real_path(), music[0] + "/swap");
  EXPECT_TRUE(folder.lies_within(music));
  FileStat before, opened;
  ASSERT_TRUE(folder.entry_stat("a.wav", before));
  RandomFile src;
  ASSERT_EQ(folder.open_read("a.wav", src), 0);
  ASSERT_TRUE(file_stat_open(src, opened));
  EXPECT_EQ(opened.inode, before.inode);
  EXPECT_EQ(opened.device, before.device);
  NewFile copy;
  folder.remove("a.wav.tmp");
  ASSERT_EQ(folder.create("a.wav.tmp", copy), 0);
  ASSERT_EQ(copy.copy_from(src, src.size()), 0);
  ASSERT_EQ(copy.write_at(src.size(), "+tag", 4), 0);
  ASSERT_EQ(copy.close(), 0);
  EXPECT_EQ(folder.rename("a.wav.tmp", "a.wav"), 0);
  EXPECT_EQ(folder.sync(), 0);
  EXPECT_EQ(slurp(dir / "music" / "swap" / "a.wav"), "inside+tag");
  EXPECT_EQ(slurp(dir / "outside" / "a.wav"), "secret");
  EXPECT_FALSE(fs::exists(dir / "outside" / "a.wav.tmp"));
  EXPECT_EQ(folder.remove("a.wav.tmp"), ENOENT);

  // Moved out of the music folders: the check says so.
  ASSERT_EQ(::rename((dir / "music" / "swap").c_str(), (dir / "moved").c_str()), 0);
  EXPECT_FALSE(folder.lies_within(music));
  EXPECT_EQ(folder.real_path(), path_real((dir / "moved").string()));
  folder.close();
  EXPECT_EQ(folder.real_path(), "");
  EXPECT_EQ(folder.remove("a.wav"), EBADF);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform
