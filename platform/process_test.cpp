/*
 * Runs real programs (sh, sleep, nice) through the platform process functions and judges the
 * outcome by pipes, exit codes and /proc. The usual path is: make a pipe, spawn with its write end
 * as a standard descriptor, close this process's copy of that end, read what the child says, then
 * wait for it to be reaped. Where another process changes state in its own time, bounded polling
 * loops look again until the change shows. Several tests call waitpid(-1) to prove that no child
 * is left, so a test has to reap what it started before it ends. The last test turns the whole
 * test process into a child subreaper, which is not undone afterwards.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/pipe.h"

namespace {

// Lists /proc/<pid>/fd, skipping "." and "..". The set is also empty when the folder cannot be
// opened, so callers compare with an exact expected set or size rather than look for an absent
// entry.
std::set<std::string> open_fds_of(int pid) {
  std::set<std::string> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') fds.insert(e->d_name);
    }
    closedir(d);
  }
  return fds;
}

// True when the process has ended (a zombie that its new parent has not reaped
// yet counts as ended).
bool gone_or_zombie(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // No readable stat line means the id no longer exists: the process has ended and been reaped.
  if (!std::getline(f, stat)) return true;
  // The name in parentheses may itself hold spaces and parentheses, so the search runs from the
  // end: in "12 (a) b) Z 1" the last ')' follows the b, and two characters on stands the state, Z.
  size_t close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] == 'Z';
}

// Collects everything up to end of file. That comes only once every copy of the write end is
// closed, so callers close their own copy first; with one still open here the loop would block for
// good.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  long n;
  while ((n = platform::pipe_read_some(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Process, SpawnHandsOnTheStandardDescriptorsAndExitCode) {
  platform::PipeEnds in, out;
  ASSERT_TRUE(platform::pipe_create(&in, 0, nullptr));
  ASSERT_TRUE(platform::pipe_create(&out, 65536, nullptr));
  platform::ChildProcess child;
  platform::SpawnOptions opt;
  opt.stdin_fd = in.read_fd;
  opt.stdout_fd = out.write_fd;
  // Starts at -1 so that the 0 expected below proves that a successful spawn sets it.
  int err = -1;
  ASSERT_TRUE(platform::process_spawn({"/bin/sh", "-c", "read x; echo \"got $x\"; exit 3"}, opt, &child, &err));
  EXPECT_EQ(err, 0);
  EXPECT_GT(child.pid, 0);
  // The child has its own copies by now. Keeping the write end of its output open here would stop
  // read_all from ever seeing end of file.
  platform::fd_close(&in.read_fd);
  platform::fd_close(&out.write_fd);
  ASSERT_TRUE(platform::pipe_write_all(in.write_fd, "abc\n", 4));
  platform::fd_close(&in.write_fd);
  EXPECT_EQ(read_all(out.read_fd), "got abc\n");  // EOF: no other copy of the write end exists
  int code = -1;
  EXPECT_TRUE(platform::process_wait(&child, 5000, &code));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(child.pid, -1);
  platform::fd_close(&out.read_fd);
}

TEST(Process, ChildReceivesOnlyTheNamedDescriptors) {
  // A descriptor opened without close-on-exec must stay behind as well.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  platform::PipeEnds out;
  ASSERT_TRUE(platform::pipe_create(&out, 0, nullptr));
  platform::SpawnOptions opt;
  opt.stderr_fd = out.write_fd;
  platform::ChildProcess child;
  ASSERT_TRUE(platform::process_spawn({"sleep", "5"}, opt, &child, nullptr));  // looked up in PATH
  std::set<std::string> fds;
  // Until the exec has closed the rest, the child can still show descriptors copied from this
  // process. The loop looks again for about a second (200 times 5 ms), well inside the five
  // seconds the child sleeps; if the count never reaches 3, the comparison below shows what was
  // there.
  for (int i = 0; i < 200; ++i) {
    fds = open_fds_of(child.pid);
    if (fds.size() == 3) break;  // the exec has happened
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(platform::process_kill(child));
  int code = 0;
  EXPECT_TRUE(platform::process_wait(&child, 5000, &code));
  EXPECT_EQ(code, 128 + SIGKILL);
  close(leaky);
  platform::fd_close(&out.write_fd);
  platform::fd_close(&out.read_fd);
}

TEST(Process, ProgramThatCannotRunLeavesNoProcess) {
  platform::ChildProcess child;
  int err = 0;
  EXPECT_FALSE(platform::process_spawn({"/nonexistent/program"}, {}, &child, &err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(child.pid, -1);
  EXPECT_FALSE(platform::process_spawn({}, {}, &child, &err));
  // With no child at all waitpid gives -1. A 0 would mean a child still running, and a positive id
  // one that had ended without being reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
}

TEST(Process, WaitTimesOutThenKillAndReap) {
  platform::ChildProcess child;
  ASSERT_TRUE(platform::process_spawn({"/bin/sleep", "30"}, {}, &child, nullptr));
  // Kept aside because process_wait resets the record when it reaps, and the id is needed
  // afterwards to show that the process is gone.
  int pid = child.pid;
  EXPECT_FALSE(platform::process_wait(&child, 50, nullptr));
  EXPECT_EQ(platform::process_wait_pid(pid, 0), 0);
  EXPECT_TRUE(platform::process_kill(child));
  int code = 0;
  // Waiting without a limit cannot hang here, since SIGKILL can be neither caught nor blocked by
  // the child.
  EXPECT_TRUE(platform::process_wait(&child, -1, &code));
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_EQ(platform::process_wait_pid(pid, 0), -1);  // reaped: gone
  EXPECT_EQ(platform::process_wait_pid(0, 0), -1);
}

TEST(Process, BlockedSignalsAndOwnGroupAreNotInherited) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A signal mask passes through both fork and exec. If the child kept this one, the SIGTERM sent
  // below would stay pending and the wait would run out after 5 seconds.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  platform::SpawnOptions opt;
  opt.own_process_group = true;
  platform::ChildProcess child;
  bool ok = platform::process_spawn({"/bin/sleep", "30"}, opt, &child, nullptr);
  // Restored before the first assertion on the result, because a failing ASSERT leaves the test at
  // once and would leave SIGTERM blocked for the tests that follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(getpgid(child.pid), child.pid);
  kill(child.pid, SIGTERM);
  int code = 0;
  EXPECT_TRUE(platform::process_wait(&child, 5000, &code));
  EXPECT_EQ(code, 128 + SIGTERM);
}

TEST(Process, KillWithParentOutlivesTheCallingThread) {
  platform::ChildProcess child;
  platform::SpawnOptions opt;
  opt.kill_with_parent = true;
  bool ok = false;
  // The join makes sure the calling thread is gone before the child is looked at. A death signal
  // belongs to the thread that forked, so a child forked directly by this one would be killed
  // here; the 200 ms wait below gives that time to show.
  std::thread([&] { ok = platform::process_spawn({"/bin/sleep", "30"}, opt, &child, nullptr); }).join();
  ASSERT_TRUE(ok);
  // The thread that asked has ended; the child must still run.
  EXPECT_FALSE(platform::process_wait(&child, 200, nullptr));
  platform::process_kill(child);
  EXPECT_TRUE(platform::process_wait(&child, 5000, nullptr));
}

TEST(Process, KillWithParentEndsTheChildWithItsParent) {
  platform::PipeEnds report;
  ASSERT_TRUE(platform::pipe_create(&report, 0, nullptr));
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    platform::ChildProcess c;
    platform::SpawnOptions opt;
    opt.kill_with_parent = true;
    // A failed start is reported as -1, which the ASSERT_GT on the reading side turns into a test
    // failure.
    int pid = platform::process_spawn({"/bin/sleep", "30"}, opt, &c, nullptr) ? c.pid : -1;
    platform::pipe_write_all(report.write_fd, &pid, sizeof pid);
    // Leaves without running exit handlers or flushing the output buffers copied by fork, which
    // belong to the test process.
    _exit(0);
  }
  // With this copy closed, the read below meets end of file instead of blocking if the middle
  // process ends without reporting.
  platform::fd_close(&report.write_fd);
  int pid = -1;
  ASSERT_TRUE(platform::pipe_read_all(report.read_fd, &pid, sizeof pid));
  platform::fd_close(&report.read_fd);
  ASSERT_GT(pid, 0);
  waitpid(middle, nullptr, 0);
  bool ended = false;
  // The sleeping process is a grandchild, so waitpid cannot be used on it; its state in /proc is
  // polled for up to 5 seconds (500 times 10 ms).
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = gone_or_zombie(pid);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

TEST(Process, DetachedProcessRuns) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/orvik-process-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/out";
  // With sh -c, the first argument after the script becomes $0, so the path reaches the shell as a
  // value and needs no quoting inside the script text.
  ASSERT_TRUE(platform::process_spawn_detached({"/bin/sh", "-c", "echo ok > \"$0\"", file}, nullptr));
  std::string text;
  // The shell creates the file before echo writes to it, so an empty file counts as not ready and
  // only the full text ends the loop.
  for (int i = 0; i < 500 && text != "ok\n"; ++i) {
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    if (text != "ok\n") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text, "ok\n");
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // not our child
  int err = 0;
  EXPECT_FALSE(platform::process_spawn_detached({"/nonexistent/program"}, &err));
  EXPECT_EQ(err, ENOENT);
  std::remove(file.c_str());
  rmdir(dir);
}

TEST(Pipe, SizesAndBrokenPipe) {
  platform::PipeEnds p;
  int err = -1;
  ASSERT_TRUE(platform::pipe_create(&p, 65536, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(platform::pipe_buffer_size(p.write_fd), 65536);
  EXPECT_EQ(fcntl(p.read_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(p.write_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The only reader has to go first: while it is open, the one-byte write below would fit in the
  // buffer and succeed.
  platform::fd_close(&p.read_fd);
  EXPECT_EQ(p.read_fd, -1);
  EXPECT_FALSE(platform::pipe_write_all(p.write_fd, "x", 1));  // EPIPE, not a signal
  platform::fd_close(&p.write_fd);
  EXPECT_FALSE(platform::fd_is_open(-1));
}

}  // namespace

namespace {

TEST(Process, BelowNormalChildRunsAtNiceFive) {
  // Children with kill_with_parent are forked by the spawner thread, so the priority is checked on
  // both ways of starting.
  for (bool kill_with_parent : {false, true}) {
    platform::PipeEnds out;
    ASSERT_TRUE(platform::pipe_create(&out, 0, nullptr));
    platform::SpawnOptions opt;
    opt.stdout_fd = out.write_fd;
    opt.below_normal = true;
    opt.kill_with_parent = kill_with_parent;
    platform::ChildProcess child;
    // Run without arguments, nice prints the niceness it inherited from the shell. The 5 expected
    // below holds as long as the tests themselves run at nice 5 or lower.
    ASSERT_TRUE(platform::process_spawn({"/bin/sh", "-c", "nice"}, opt, &child, nullptr));
    platform::fd_close(&out.write_fd);
    EXPECT_EQ(read_all(out.read_fd), "5\n");
    EXPECT_TRUE(platform::process_wait(&child, 5000, nullptr));
    platform::fd_close(&out.read_fd);
  }
}

// The environment, working folder and processor placement a child is given,
// with and without the spawner thread.
TEST(Process, EnvironmentFolderAndProcessorsOfTheChild) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  // Counted before any thread is pinned, so it tells how many processors the tests may use. With
  // just one, the placement check further down could not tell an inherited placement from a fresh
  // one and is skipped.
  const int machine = CPU_COUNT(&before);
  for (bool kill_with_parent : {false, true}) {
    // This thread sits on processor 0; the child must not inherit that.
    std::string text;
    // The pinning affects only the thread that calls it, so a short-lived thread takes it along
    // when it ends. An ASSERT that fails in here leaves just the lambda; text then stays empty and
    // the comparisons after the join fail.
    std::thread([&] {
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      // The environment is shared by the whole process, not held per thread, hence the unsetenv
      // calls before the thread ends.
      setenv("ORVIK_TEST_INHERITED", "kept", 1);
      setenv("ORVIK_TEST_REPLACED", "old", 1);
      platform::PipeEnds out;
      ASSERT_TRUE(platform::pipe_create(&out, 0, nullptr));
      platform::SpawnOptions opt;
      opt.stdout_fd = out.write_fd;
      opt.kill_with_parent = kill_with_parent;
      opt.any_processor = true;
      opt.working_folder = "/tmp";
      // One name replaces an inherited variable and one is new; the value "a=b" shows that an
      // equals sign inside a value survives.
      opt.environment = {{"ORVIK_TEST_REPLACED", "new value"}, {"ORVIK_TEST_ADDED", "a=b"}};
      platform::ChildProcess child;
      // The script prints three lines: the variables with the working folder, the processors it
      // may run on, and how many environment entries mention the replaced name. A count of 1 shows
      // that the old entry was replaced and not merely joined by a second one.
      ASSERT_TRUE(platform::process_spawn(
          {"/bin/sh", "-c",
           "echo \"$ORVIK_TEST_INHERITED|$ORVIK_TEST_REPLACED|$ORVIK_TEST_ADDED|$(pwd)\"; "
           "grep Cpus_allowed_list /proc/self/status | cut -f2; env | grep -c ORVIK_TEST_REPLACED"},
          opt, &child, nullptr));
      platform::fd_close(&out.write_fd);
      text = read_all(out.read_fd);
      EXPECT_TRUE(platform::process_wait(&child, 5000, nullptr));
      platform::fd_close(&out.read_fd);
      unsetenv("ORVIK_TEST_INHERITED");
      unsetenv("ORVIK_TEST_REPLACED");
    }).join();
    std::istringstream lines(text);
    std::string first, cpus, count;
    std::getline(lines, first);
    std::getline(lines, cpus);
    std::getline(lines, count);
    EXPECT_EQ(first, "kept|new value|a=b|/tmp");
    EXPECT_EQ(count, "1");
    if (machine > 1) {
      EXPECT_NE(cpus, "0") << "the child kept the spawning thread's placement";
    }
  }
  // A working folder that cannot be entered fails the start.
  platform::SpawnOptions bad;
  bad.working_folder = "/nonexistent/folder";
  platform::ChildProcess child;
  int err = 0;
  EXPECT_FALSE(platform::process_spawn({"/bin/true"}, bad, &child, &err));
  EXPECT_EQ(err, ENOENT);
}

TEST(Process, KillGroupEndsWhatTheChildStarted) {
  platform::PipeEnds out;
  ASSERT_TRUE(platform::pipe_create(&out, 0, nullptr));
  platform::SpawnOptions opt;
  opt.stdout_fd = out.write_fd;
  opt.own_process_group = true;
  platform::ChildProcess child;
  // The leader starts a helper in the background, says its id and ends.
  ASSERT_TRUE(platform::process_spawn({"/bin/sh", "-c", "sleep 30 >/dev/null & echo $!"}, opt, &child, nullptr));
  platform::fd_close(&out.write_fd);
  const int leader = child.pid;
  // The helper's output goes to /dev/null, so the shell holds the only write end left and end of
  // file comes when it ends, although the helper lives on.
  const int helper = std::atoi(read_all(out.read_fd).c_str());
  platform::fd_close(&out.read_fd);
  // Ended but not reaped: the group's id is still the leader's.
  EXPECT_TRUE(platform::process_wait_ended(child, 5000));
  EXPECT_TRUE(gone_or_zombie(leader));
  ASSERT_GT(helper, 0);
  EXPECT_FALSE(gone_or_zombie(helper));
  EXPECT_TRUE(platform::process_kill_group(leader));
  int code = -1;
  EXPECT_TRUE(platform::process_wait(&child, 5000, &code));
  // The leader had already ended with 0 when the group was killed; a signal to a zombie does not
  // change its recorded status.
  EXPECT_EQ(code, 0);
  for (int i = 0; i < 200 && !gone_or_zombie(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone_or_zombie(helper));
  // For kill, group 0 means the caller's own group, so a leader id of 0 has to be refused or the
  // tests would end themselves.
  EXPECT_FALSE(platform::process_kill_group(0));
}

}  // namespace

namespace {

// The temporary stream is destroyed at the end of its statement, so the text is written out and
// the file closed before the script can be run.
std::string write_script(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), 0700);
  return path;
}

}  // namespace

TEST(Process, RunsTheOpenedFileEvenWhenItsNameIsReplaced) {
  char dir_template[] = "/tmp/orvik-execfd-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string script = write_script(dir + "/setup.sh", "#!/bin/sh\necho checked \"$1\"\nexit 7\n");
  // A script is the harder case for running by descriptor: the kernel starts the interpreter,
  // which opens the script again through the descriptor's path, so it must still be open after the
  // exec although it is marked close-on-exec here.
  int fd = open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Another file takes the name after the check.
  write_script(dir + "/other.sh", "#!/bin/sh\necho swapped\nexit 0\n");
  // The rename points the name at another file, while fd keeps referring to the first one.
  // "checked arg" and exit code 7 can therefore come only from the opened file; the replacement
  // would give "swapped" and 0.
  ASSERT_EQ(rename((dir + "/other.sh").c_str(), script.c_str()), 0);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  platform::SpawnOptions o;
  o.stdout_fd = out[1];
  o.exec_fd = fd;
  platform::ChildProcess child;
  int error = 0;
  ASSERT_TRUE(platform::process_spawn({script, "arg"}, o, &child, &error)) << error;
  close(out[1]);
  close(fd);
  EXPECT_EQ(read_all(out[0]), "checked arg\n");
  close(out[0]);
  int code = -1;
  ASSERT_TRUE(platform::process_wait(&child, 10000, &code));
  EXPECT_EQ(code, 7);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Process, KillGroupOfALiveChildEndsItAndWhatItStarted) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  platform::SpawnOptions o;
  o.own_process_group = true;
  o.stdout_fd = out[1];
  platform::ChildProcess child;
  ASSERT_TRUE(platform::process_spawn({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, o, &child, nullptr));
  close(out[1]);
  char buf[32] = {};
  // The background sleep inherits the write end, so reading to end of file would block until it
  // ended; a single read is enough for the short id. The zeroed buffer keeps one byte spare, so
  // atoi finds a terminator.
  ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);
  close(out[0]);
  const int grandchild = std::atoi(buf);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(platform::process_kill_group(child));
  ASSERT_TRUE(platform::process_wait(&child, 10000, nullptr));
  for (int i = 0; i < 200 && !gone_or_zombie(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone_or_zombie(grandchild));
}

namespace {

// One line from a pipe (the write end may stay open elsewhere).
std::string read_line(int fd) {
  // Reads byte by byte so that nothing after the newline is taken from the pipe. End of file ends
  // the line too, and what came before it is returned.
  std::string line;
  char c;
  while (platform::pipe_read_some(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Polls every 10 ms, so a limit of 10000 gives up to 1000 looks. The check after the loop catches
// a process that ended during the last sleep.
bool ends_within(int pid, int ms) {
  for (int waited = 0; waited < ms && !gone_or_zombie(pid); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return gone_or_zombie(pid);
}

}  // namespace

// A guarded child and everything it starts end when the process that started
// it is killed outright.
TEST(ProcessGroupGuard, TheGroupEndsWhenTheStarterIsKilled) {
  platform::PipeEnds report;
  ASSERT_TRUE(platform::pipe_create(&report, 0, nullptr));
  pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    platform::ChildProcess c;
    platform::SpawnOptions opt;
    opt.end_group_with_parent = true;
    opt.stdout_fd = report.write_fd;
    // The program says its own id and that of a helper it started, then waits.
    const bool ok = platform::process_spawn({"/bin/sh", "-c", "sleep 60 & echo $$ $!; wait"}, opt, &c, nullptr);
    // This process keeps its write end open while it pauses, so the reader would block for good on
    // silence; the zeros make its ASSERT_GT fail instead.
    if (!ok) platform::pipe_write_all(report.write_fd, "0 0\n", 4);
    // Stays alive until killed from outside; returning here would end the group before the test
    // has seen it running.
    pause();
    _exit(0);
  }
  platform::fd_close(&report.write_fd);
  std::istringstream ids(read_line(report.read_fd));
  platform::fd_close(&report.read_fd);
  int program = 0, helper = 0;
  ids >> program >> helper;
  ASSERT_GT(program, 0);
  ASSERT_GT(helper, 0);
  EXPECT_FALSE(gone_or_zombie(program));
  EXPECT_FALSE(gone_or_zombie(helper));
  // SIGKILL leaves the starter no chance to clean up, so the end of the group has to come from the
  // guard noticing the broken pipe.
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  waitpid(starter, nullptr, 0);
  EXPECT_TRUE(ends_within(program, 10000)) << "the program outlived its starter";
  EXPECT_TRUE(ends_within(helper, 10000)) << "what the program started outlived the starter";
}

TEST(ProcessGroupGuard, TheGuardPassesTheProgramsEndOn) {
  // The exit codes must come through the guard unchanged, and a signal as 128 plus its number:
  // SIGTERM is 15, so the third case expects 143.
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 5", 5},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    platform::SpawnOptions opt;
    opt.end_group_with_parent = true;
    platform::ChildProcess child;
    ASSERT_TRUE(platform::process_spawn({"/bin/sh", "-c", c.script}, opt, &child, nullptr)) << c.script;
    EXPECT_EQ(getpgid(child.pid), child.pid) << c.script;
    int code = -1;
    EXPECT_TRUE(platform::process_wait(&child, 10000, &code)) << c.script;
    EXPECT_EQ(code, c.code) << c.script;
  }
  platform::SpawnOptions opt;
  opt.end_group_with_parent = true;
  platform::ChildProcess child;
  int err = 0;
  EXPECT_FALSE(platform::process_spawn({"/nonexistent/program"}, opt, &child, &err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // neither the guard nor the program is left
}

TEST(ProcessGroupGuard, TheGuardHoldsNothingOfTheStarterAndKillGroupEndsAll) {
  // A descriptor left open on exec (a lock file, say) must not live on in the guard.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  platform::SpawnOptions opt;
  opt.end_group_with_parent = true;
  opt.stdout_fd = out[1];
  platform::ChildProcess child;
  ASSERT_TRUE(platform::process_spawn({"/bin/sh", "-c", "sleep 60 & echo $$ $!; wait"}, opt, &child, nullptr));
  close(out[1]);
  std::istringstream ids(read_line(out[0]));
  close(out[0]);
  close(leaky);
  int program = 0, helper = 0;
  ids >> program >> helper;
  ASSERT_GT(helper, 0);
  // child.pid is the guard's id while the shell reports its own: two processes, both in the group
  // the guard leads.
  EXPECT_NE(program, child.pid);
  EXPECT_EQ(getpgid(program), child.pid);
  // The guard keeps the pipe that tells it of the starter's end and a
  // descriptor of the program, nothing else.
  std::multiset<std::string> kinds;
  for (int i = 0; i < 500; ++i) {
    kinds.clear();
    for (const auto& fd : open_fds_of(child.pid)) {
      char target[256] = {};
      const std::string link = "/proc/" + std::to_string(child.pid) + "/fd/" + fd;
      // Cutting the link target to five characters drops the varying inode number: "pipe:[123]"
      // becomes "pipe:" and "anon_inode:[pidfd]" becomes "anon_". A multiset keeps duplicates, so
      // a second pipe would show up as a third entry.
      if (readlink(link.c_str(), target, sizeof target - 1) > 0) kinds.insert(std::string(target).substr(0, 5));
    }
    if (kinds.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{"anon_", "pipe:"}));
  std::ifstream comm("/proc/" + std::to_string(child.pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "group-guard");
  EXPECT_TRUE(platform::process_kill_group(child));
  int code = -1;
  ASSERT_TRUE(platform::process_wait(&child, 10000, &code));
  // The group kill hits the guard as well, so the status is that of the guard's own death by
  // SIGKILL (137), not one passed on from the program.
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_TRUE(ends_within(program, 10000));
  EXPECT_TRUE(ends_within(helper, 10000));
}

TEST(Process, StandardOutputPassesThrough) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // Text still buffered from earlier output would otherwise be written into the pipe after
  // descriptors 1 and 2 are redirected, and spoil the comparison.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  ASSERT_GE(saved_out, 0);
  dup2(out[1], 1);
  dup2(out[1], 2);
  platform::SpawnOptions opt;
  opt.pass_standard_output = true;
  opt.stdout_fd = -1;  // not used
  platform::ChildProcess child;
  const bool ok = platform::process_spawn({"/bin/sh", "-c", "echo out; echo err >&2"}, opt, &child, nullptr);
  int code = -1;
  // Results are only stored while the standard descriptors are swapped. The assertions wait until
  // both are restored, so that a failure message reaches the real output and a failing ASSERT
  // cannot leave them redirected.
  const bool ended = ok && platform::process_wait(&child, 10000, &code);
  // With no standard output at all the child still starts.
  close(1);
  close(2);
  platform::ChildProcess quiet;
  const bool quiet_ok = platform::process_spawn({"/bin/sh", "-c", "echo lost; exit 4"}, opt, &quiet, nullptr);
  int quiet_code = -1;
  const bool quiet_ended = quiet_ok && platform::process_wait(&quiet, 10000, &quiet_code);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  // With 1 and 2 pointing back to their old targets, this is the last write end here, and closing
  // it lets read_all finish.
  close(out[1]);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ended);
  EXPECT_EQ(read_all(out[0]), "out\nerr\n");
  close(out[0]);
  EXPECT_TRUE(quiet_ok);
  EXPECT_TRUE(quiet_ended);
  EXPECT_EQ(quiet_code, 4);
}

TEST(Process, DetachedProcessStartsInItsFolder) {
  char dir[] = "/tmp/orvik-process-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/where";
  // The result is written under another name and then renamed, so the polling below never sees a
  // file that is only partly written.
  ASSERT_TRUE(platform::process_spawn_detached({"/bin/sh", "-c", "pwd > where.t && mv where.t where"}, dir, nullptr));
  std::string text;
  for (int i = 0; i < 1000 && text.empty(); ++i) {
    std::ifstream f(file);
    std::getline(f, text);
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text, dir);
  int err = 0;
  EXPECT_FALSE(platform::process_spawn_detached({"/bin/true"}, "/nonexistent/folder", &err));
  EXPECT_EQ(err, ENOENT);
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

namespace {

// Gives an empty string when the link cannot be read, which is how callers recognise a closed
// descriptor. readlink adds no terminator, so the length comes from its result.
std::string link_of(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Takes the file as complete as soon as it can be opened, so whoever writes it must rename it into
// place when finished. Gives up with an empty string after about 30 seconds.
std::string wait_for_file(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream f(path);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// A new instance that carries on in this console: what it shares with this
// process whichever thread starts it (here one that runs at the lowest priority
// on one processor, as a server's worker may), and what it does not inherit.
TEST(Process, SuccessorSharesTheSessionGroupAndConsole) {
  char dir[] = "/tmp/orvik-successor-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string kept_error = std::string(dir) + "/console-error";
  const int kept_fd = open(kept_error.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(kept_fd, 0);
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int machine = CPU_COUNT(&all);
  // getpriority can return -1 as a valid niceness, so only errno, cleared beforehand, tells an
  // error from a value.
  errno = 0;
  const int main_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  ASSERT_EQ(errno, 0);

  struct Case {
    const char* name;
    int stderr_fd;
    std::string expected_error;
  } cases[] = {
      {"standard error kept aside", kept_fd, kept_error},
      {"this process's standard error", -1, link_of("/proc/self/fd/2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = std::string(dir) + "/report-" + std::to_string(&c - cases);
    int pid = -1;
    bool started = false;
    int err = -1;
    // On Linux placement and niceness belong to a thread. Setting both on a short-lived one gives
    // the spawn a calling thread that differs from the main thread and leaves the main thread as
    // it was.
    std::thread([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(0, &one);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19), 0);
      // Fields 5, 6 and 19 of stat are the process group, session and niceness. The script reads
      // /proc/$$ and not /proc/self, because self would be the cut or readlink process, whose
      // standard output is the pipe of the command substitution. The report is renamed into place
      // for wait_for_file.
      started = platform::process_spawn_successor(
          {"/bin/sh", "-c",
           "s=$(cut -d' ' -f5,6,19 /proc/$$/stat); f=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
           "c=$(grep Cpus_allowed_list /proc/$$/status | cut -f2); "
           "printf '%s\\n%s\\n%s\\n' \"$s\" \"$f\" \"$c\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
           report},
          c.stderr_fd, &pid, &err);
    }).join();
    ASSERT_TRUE(started) << err;
    EXPECT_EQ(err, 0);
    ASSERT_GT(pid, 0);
    std::istringstream lines(wait_for_file(report));
    // 99 lies outside the range of niceness (-20 to 19), so a report that could not be parsed is
    // not mistaken for a real value.
    int group = 0, session = 0, nice = 99;
    lines >> group >> session >> nice;
    std::string in, out, error, cpus;
    lines >> in >> out >> error >> cpus;
    EXPECT_EQ(session, getsid(0));
    EXPECT_EQ(group, getpgid(0));
    // A standard descriptor this process lacks is the null device there.
    const std::string own_in = link_of("/proc/self/fd/0"), own_out = link_of("/proc/self/fd/1");
    EXPECT_EQ(in, own_in.empty() ? "/dev/null" : own_in);
    EXPECT_EQ(out, own_out.empty() ? "/dev/null" : own_out);
    EXPECT_EQ(error, c.expected_error);
    // Raising a priority back needs privileges; lowering never does.
    if (geteuid() == 0) {
      EXPECT_EQ(nice, main_nice) << "the calling thread's priority was inherited";
    }
    if (machine > 1) {
      EXPECT_NE(cpus, "0") << "the calling thread's placement was inherited";
    }
    // Not killed, not reaped and not waited for by the spawn: still this process's child.
    int status = 0;
    // Also reaps the process, which the check for leftover children at the end of the test relies
    // on.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::remove(report.c_str());
  }

  int err = 0;
  EXPECT_FALSE(platform::process_spawn_successor({"/nonexistent/program"}, -1, nullptr, &err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a start that failed left a process behind";
  close(kept_fd);
  std::remove(kept_error.c_str());
  rmdir(dir);
}

}  // namespace

namespace {

// Field `index` (1-based, after the name) of /proc/<pid>/stat; -1 when gone.
long stat_field(int pid, int index) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return -1;
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  // The rest starts at field 3, so field 4 takes two reads: from "7 (sh) S 1 7 7" the loop reads
  // "S", then "1", the parent's id. Index 6 gives the session.
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  for (int i = 3; i <= index; ++i) rest >> field;  // field 3 is the state
  return std::atol(field.c_str());
}

// Looks up to 1000 times, 10 ms apart, and once more at the end, so the condition may be called
// many times and must not change what it tests.
bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ready();
}

}  // namespace

// A helper that leaves its group for a session of its own, and whose parent
// ends, as a daemon does: a subreaper child adopts it; when that child ends, it
// comes to this process (a subreaper too), which ends it and only it.
TEST(Process, ASubreaperGetsBackWhatLeftTheGroupAndEndsOnlyThat) {
  ASSERT_TRUE(platform::process_become_subreaper(nullptr));
  // Started before the stray appears, to show that process_end_strays can tell a child of
  // process_spawn from one that was adopted.
  platform::ChildProcess kept;
  ASSERT_TRUE(platform::process_spawn({"/bin/sleep", "60"}, {}, &kept, nullptr));

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  platform::SpawnOptions o;
  o.own_process_group = true;
  o.subreaper = true;
  o.stdout_fd = out[1];
  platform::ChildProcess leader;
  // The subshell in parentheses ends right after starting setsid in the background, which orphans
  // the helper. Both exec calls keep the process id, so the id echoed by the helper and leader.pid
  // stay valid once each has become sleep.
  ASSERT_TRUE(platform::process_spawn(
      {"/bin/sh", "-c", "(setsid /bin/sh -c 'echo $$; exec sleep 60' &); exec sleep 60"}, o, &leader, nullptr));
  close(out[1]);
  // Read only up to the newline, because the helper keeps the pipe's write end open while it
  // sleeps.
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const int helper = std::atoi(line.c_str());
  ASSERT_GT(helper, 0);
  // Field 4 is the parent's id. It is polled because the helper may report before the subshell
  // that started it has ended.
  EXPECT_TRUE(eventually([&] { return stat_field(helper, 4) == leader.pid; })) << "adopted by the leader";
  EXPECT_EQ(stat_field(helper, 6), helper) << "in a session of its own";

  // Out of the group's reach; back to this process once the leader is gone.
  EXPECT_TRUE(platform::process_kill_group(leader));
  ASSERT_TRUE(platform::process_wait(&leader, 10000, nullptr));
  EXPECT_TRUE(eventually([&] { return stat_field(helper, 4) == getpid(); }));
  EXPECT_FALSE(gone_or_zombie(helper));

  EXPECT_EQ(platform::process_end_strays(10000), 1);
  // Signal 0 only probes whether the id exists. A zombie would still answer with 0, so -1 shows
  // that the helper was reaped and not just killed.
  EXPECT_EQ(kill(helper, 0), -1) << "ended and reaped";
  // A time limit of 0 just looks: false means the child is still running.
  EXPECT_FALSE(platform::process_wait(&kept, 0, nullptr)) << "a child started here is left alone";
  EXPECT_EQ(platform::process_end_strays(10000), 0);
  EXPECT_TRUE(platform::process_kill(kept));
  EXPECT_TRUE(platform::process_wait(&kept, 10000, nullptr));
}
