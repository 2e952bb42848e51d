/*
 * Checks sealed copies against real files and a child process, in a temporary directory made for
 * each test and removed after it. The tests compare the bytes handed to the callback with those
 * read back, try to change the copy, run it after its source was overwritten, and go through the
 * refusals with their error numbers. The fixture's write makes the source files and, called again
 * with the same name, rewrites one in place.
 */
#include "platform/sealed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/pipe.h"
#include "platform/process.h"

namespace {

class SealedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char t[] = "/tmp/orvik-sealed-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are flushed before a
    // caller opens the path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::string dir_;
};

TEST_F(SealedFileTest, TheCopyHoldsWhatWasSeenAndCannotChange) {
  std::string bytes;
  // At up to 65536 bytes a read, 200000 bytes take at least four pieces, so their order is tested
  // too.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>('a' + i % 26);
  const std::string path = write("setup.bin", bytes);
  std::string seen;
  platform::SealedFile copy;
  int err = -1;
  ASSERT_TRUE(platform::sealed_file_copy(path, bytes.size(), [&](const void* d, size_t n) {
    seen.append(static_cast<const char*>(d), n);
    return true;
  }, &copy, &err)) << err;
  EXPECT_EQ(err, 0);
  EXPECT_EQ(seen, bytes);
  EXPECT_EQ(copy.size(), bytes.size());
  EXPECT_EQ(fcntl(copy.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const int seals = fcntl(copy.fd(), F_GET_SEALS);
  for (int s : {F_SEAL_WRITE, F_SEAL_GROW, F_SEAL_SHRINK, F_SEAL_SEAL}) EXPECT_NE(seals & s, 0) << s;
  EXPECT_LT(pwrite(copy.fd(), "x", 1, 0), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(ftruncate(copy.fd(), 10), 0);
  // Not even through a descriptor opened afresh.
  const int again = ::open(("/proc/self/fd/" + std::to_string(copy.fd())).c_str(), O_RDWR);
  if (again >= 0) {
    EXPECT_LT(pwrite(again, "x", 1, 0), 0);
    ::close(again);
  }
  std::string back(bytes.size(), '\0');
  // Writing left the copy's file offset at its end, so the read names offset 0.
  ASSERT_EQ(pread(copy.fd(), back.data(), back.size(), 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(back, bytes);
}

// The checked bytes run even when the file is rewritten in place (same inode)
// between the check and the start.
TEST_F(SealedFileTest, TheCopyRunsTheCheckedBytes) {
  const std::string path = write("setup.sh", "#!/bin/sh\necho checked \"$1\"\nexit 7\n");
  platform::SealedFile copy;
  ASSERT_TRUE(platform::sealed_file_copy(path, 4096, nullptr, &copy, nullptr));
  struct stat before {}, after {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  write("setup.sh", "#!/bin/sh\necho rewritten\nexit 0\n");
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(before.st_ino, after.st_ino);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  platform::SpawnOptions o;
  o.stdout_fd = out[1];
  o.exec_fd = copy.fd();
  platform::ChildProcess child;
  int error = 0;
  ASSERT_TRUE(platform::process_spawn({path, "arg"}, o, &child, &error)) << error;
  ::close(out[1]);
  std::string text;
  char buf[256];
  // The loop sees the end only once every write end is closed, hence the parent's close right
  // after the spawn.
  long n;
  while ((n = platform::pipe_read_some(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(text, "checked arg\n");
  int code = -1;
  ASSERT_TRUE(platform::process_wait(&child, 10000, &code));
  EXPECT_EQ(code, 7);
}

TEST_F(SealedFileTest, Refusals) {
  const std::string file = write("file", "0123456789");
  ASSERT_EQ(::symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // A directory opens for reading but is not a regular file, hence ENODEV. The 10-byte file
  // exceeds a limit of 9 before any copying; under a limit of 100 it fails only because the
  // callback answers false.
  struct Case {
    std::string path;
    uint64_t max;
    bool stop;
    int error;
  } cases[] = {
      {dir_ + "/missing", 100, false, ENOENT},
      {dir_ + "/link", 100, false, ELOOP},
      {dir_ + "/fifo", 100, false, ENODEV},
      {dir_, 100, false, ENODEV},
      {file, 9, false, EFBIG},
      {file, 100, true, ECANCELED},
  };
  for (const auto& c : cases) {
    platform::SealedFile copy;
    int err = 0;
    EXPECT_FALSE(platform::sealed_file_copy(c.path, c.max, [&](const void*, size_t) { return !c.stop; }, &copy,
                                            &err))
        << c.path;
    EXPECT_EQ(err, c.error) << c.path;
    EXPECT_FALSE(copy.is_open()) << c.path;
  }
  platform::SealedFile exact;
  // Ten bytes under a limit of 10 pass, since only a larger size is refused.
  EXPECT_TRUE(platform::sealed_file_copy(file, 10, nullptr, &exact, nullptr));
  EXPECT_EQ(exact.size(), 10u);
}

}  // namespace
