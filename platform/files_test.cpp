/*
 * Checks listings, positioned reads and the choice of what may be opened, using real files, links
 * and FIFOs in a temporary folder. The fixture makes that folder before each test and removes it
 * afterwards, so tests share its path but not their files. Two tests run tables of paths with the
 * expected outcome, one for RandomFile and one for the descriptor functions. The FIFOs have no
 * writer, so an open that waited for one would hang the test.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/pipe.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// The process id in the name keeps test programs that run at the same time apart. remove_all
// deletes links without following them, so a link to something outside the folder is harmless.
class Files : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("orvik-files-" + std::to_string(getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Files, ListingWithLinksAndHiddenNames) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes it;
  // the five bytes are there before the listing runs.
  std::ofstream(dir / "a.flac") << "12345";
  std::ofstream(dir / ".hidden") << "x";
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "a.flac", dir / "link.flac");
  fs::create_directory_symlink(dir / "sub", dir / "sublink");
  ASSERT_EQ(::mkfifo((dir / "pipe.flac").c_str(), 0600), 0);
  std::vector<DirItem> items;
  ASSERT_TRUE(list_directory(dir.string(), items));
  // readdir promises no order, so entries are looked up by name.
  std::map<std::string, DirItem> by_name;
  for (const DirItem& i : items) by_name[i.name] = i;
  // Two files, one folder, two links and a FIFO. An entry for "." or ".." would raise the count.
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
  // One second adds 10000000 units, and 250 ns adds 2: the remaining 50 ns are dropped.
  EXPECT_EQ(filetime_from_unix(1, 250), 116444736010000002ull);
}

TEST_F(Files, PositionedReadsAndWhatIsNotAFile) {
  std::ofstream(dir / "f.bin") << "abcdef";
  RandomFile f((dir / "f.bin").string());
  ASSERT_TRUE(f.is_open());
  char buf[4] = {};
  EXPECT_TRUE(f.read_at(2, buf, 3));
  EXPECT_EQ(std::string(buf, 3), "cde");
  // Only two of the six bytes lie at offset 4 and beyond, so three cannot be read.
  EXPECT_FALSE(f.read_at(4, buf, 3));  // a short read is a failure
  // A read of nothing succeeds on an open file even at an offset past its end.
  EXPECT_TRUE(f.read_at(100, buf, 0));
  EXPECT_EQ(f.size(), 6u);
  // A FIFO named like a music file is refused at once instead of blocking.
  ASSERT_EQ(::mkfifo((dir / "p.flac").c_str(), 0600), 0);
  RandomFile p;
  EXPECT_FALSE(p.open((dir / "p.flac").string()));
  // A folder can be opened read-only, so it is the check for a regular file that refuses it.
  EXPECT_FALSE(p.open(dir.string()));
  RandomFile m;
  m.open_bytes("xyz");
  EXPECT_TRUE(m.read_at(1, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "yz");
  // One byte is left at offset 2: bytes in memory follow the same rule for short reads as a file.
  EXPECT_FALSE(m.read_at(2, buf, 2));
}

TEST_F(Files, OpenInsideFoldersGoesByTheRealPathOfWhatWasOpened) {
  // music/ (reached through the link "via") with an album, a folder next to
  // it whose name begins the same, and a secret outside.
  fs::create_directories(dir / "music" / "album");
  fs::create_directories(dir / "music2");
  fs::create_directory_symlink(dir / "music", dir / "via");
  std::ofstream(dir / "music" / "album" / "a.flac") << "inside";
  std::ofstream(dir / "music2" / "b.flac") << "beside";
  std::ofstream(dir / "secret") << "root:x:0:0";
  fs::create_symlink(dir / "music" / "album" / "a.flac", dir / "music" / "album" / "same.flac");
  fs::create_symlink(dir / "secret", dir / "music" / "album" / "out.flac");
  fs::create_symlink(dir / "music2" / "b.flac", dir / "music" / "album" / "beside.flac");
  // A device that never ends: the case expects it to be refused by its type, before its path is
  // compared.
  fs::create_symlink("/dev/zero", dir / "music" / "album" / "dev.flac");
  ASSERT_EQ(::mkfifo((dir / "music" / "album" / "fifo.flac").c_str(), 0600), 0);
  // The folder is given through the link but resolved first, because real paths are compared with
  // it. The next line makes sure that both names lead to one folder.
  const std::vector<std::string> folders = {path_real((dir / "via").string())};
  ASSERT_EQ(folders[0], path_real((dir / "music").string()));

  using I = RandomFile::Inside;
  struct Case {
    const char* name;
    fs::path path;
    I result;
  } cases[] = {
      {"a file inside", dir / "music" / "album" / "a.flac", I::opened},
      {"inside, named through a linked folder", dir / "via" / "album" / "a.flac", I::opened},
      {"a link to a file inside", dir / "music" / "album" / "same.flac", I::opened},
      {"a link to a file outside", dir / "music" / "album" / "out.flac", I::outside},
      {"a folder whose name only begins the same", dir / "music" / "album" / "beside.flac", I::outside},
      {"outside, named with ..", dir / "music" / "album" / ".." / ".." / "secret", I::outside},
      {"a link to a device", dir / "music" / "album" / "dev.flac", I::not_a_file},
      {"a FIFO (refused without blocking)", dir / "music" / "album" / "fifo.flac", I::not_a_file},
      {"a folder", dir / "music" / "album", I::not_a_file},
      {"missing", dir / "music" / "nope.flac", I::not_found},
  };
  // Each case has its own RandomFile, so is_open tells of this open alone.
  for (const Case& c : cases) {
    RandomFile f;
    std::string real;
    EXPECT_EQ(f.open_sequential_inside(c.path.string(), folders, &real), c.result) << c.name;
    EXPECT_EQ(f.is_open(), c.result == I::opened) << c.name;
    if (c.result == I::opened) {
      char buf[6] = {};
      EXPECT_TRUE(f.read_at(0, buf, 6)) << c.name;
      EXPECT_EQ(std::string(buf, 6), "inside") << c.name;
      // The real path names the file reached, not the name used: "same.flac" and the path through
      // "via" both give "a.flac".
      EXPECT_EQ(real, folders[0] + "/album/a.flac") << c.name;
    }
  }
  RandomFile none;
  // With no folders to match, even a good file is outside.
  EXPECT_EQ(none.open_sequential_inside((dir / "music" / "album" / "a.flac").string(), {}), I::outside);
  // "/" ends in a slash, so no further one is needed after it. In "/ma" the character after "/m"
  // is "a", so it is not below "/m", and an empty folder holds nothing.
  EXPECT_TRUE(path_within("/m", "/"));
  EXPECT_TRUE(path_within("/m/a", "/m"));
  EXPECT_FALSE(path_within("/ma", "/m"));
  EXPECT_FALSE(path_within("/m", ""));
  EXPECT_EQ(path_real((dir / "missing").string()), "");
}

}  // namespace
// The engine's local tracks: only a regular file is opened, and a FIFO with no
// writer, a device or a folder in its place is refused at once instead of
// hanging the reader.
TEST_F(Files, RegularFileOpenRefusesWhatIsNotAFile) {
  std::ofstream(dir / "track.flac") << "0123456789";
  ASSERT_EQ(::mkfifo((dir / "fifo.flac").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.flac");
  struct Case {
    std::string path;
    int error;  // 0: opened
  };
  // The FIFO, the device and the folder can be opened and are then refused by type with ENODEV.
  // For the last two paths open itself fails, and its own errno must come through.
  const Case cases[] = {
      {(dir / "track.flac").string(), 0},
      {(dir / "fifo.flac").string(), ENODEV},
      {"/dev/null", ENODEV},
      {(dir / "folder.flac").string(), ENODEV},
      {(dir / "missing.flac").string(), ENOENT},
      {(dir / "track.flac" / "below").string(), ENOTDIR},
  };
  for (const Case& c : cases) {
    // Cleared so that a value left by an earlier case cannot pass for this one's.
    errno = 0;
    int fd = file_open_regular(c.path);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.error) << c.path;
      continue;
    }
    ASSERT_GE(fd, 0) << c.path;
    // The descriptor reads as usual: blocking, close-on-exec.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Close-on-exec belongs to the descriptor and is read with F_GETFD; O_NONBLOCK is a status
    // flag and is read with F_GETFL.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    uint64_t size = 0;
    ASSERT_TRUE(file_size_of(fd, &size));
    EXPECT_EQ(size, 10u);
    file_advise_sequential(fd);
    char buffer[8] = {};
    // Eight bytes are asked for, but 10 - 6 = 4 are left; a short count is a normal result here.
    EXPECT_EQ(file_read_some_at(fd, 6, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(file_read_some_at(fd, 10, buffer, sizeof buffer), 0) << "at the end";
    // The cast makes the shift 64 bits wide. Reading far past the end gives 0, as at the end, not
    // an error.
    EXPECT_EQ(file_read_some_at(fd, uint64_t(1) << 40, buffer, sizeof buffer), 0) << "past the end";
    fd_close(&fd);
    EXPECT_EQ(fd, -1);
  }
  uint64_t size = 0;
  // -1 is never a valid descriptor, so both calls must report failure.
  EXPECT_FALSE(file_size_of(-1, &size));
  char byte;
  EXPECT_EQ(file_read_some_at(-1, 0, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace platform
