/*
 * Exercises the data-folder helpers against a throwaway ProgramData folder: the capped reader, the
 * two update records, the small settings files, the playing events and the atomic writer. The
 * fixture points the ProgramData variable at a fresh temporary folder before each test and deletes
 * that folder afterwards, so files of one test do not reach the next. A typical test writes a file
 * through the fixture, calls the helper and compares what comes back. Where process-wide state is
 * involved, as with the events and the file size limit, a forked child does the work and reports
 * over pipes or by exit status.
 */
#include "common/suite_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/named_objects.h"

namespace {

namespace fs = std::filesystem;

class SuiteFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/orvik-suite-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ProgramData", root_.c_str(), 1);
    data_ = root_ + "/Orvik Audio";
    // Creates the data folder and Updates together; write() opens files but makes no folders.
    fs::create_directories(data_ + "/Updates");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces any earlier content. The stream is a temporary that closes at the end of the
  // statement, so the bytes are in the file before the helper under test reads it.
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(data_ + "/" + rel, std::ios::binary) << text;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sets a file's modification time `seconds` into the past.
  static void age(const std::string& path, int seconds) {
    // Entry 0 is the access time and entry 1 the modification time; both get the same value.
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string root_, data_;
};

TEST_F(SuiteFilesTest, DataFolderIsUnderProgramData) {
  EXPECT_EQ(program_data_dir(), root_ + "/Orvik Audio");
  EXPECT_EQ(suite_file_path("eula-accepted"), root_ + "/Orvik Audio/eula-accepted");
}

// The cap is inclusive and nothing is cut to fit: 100 bytes pass a cap of 100, while 101 bytes
// fail and leave the text empty.
TEST_F(SuiteFilesTest, ReadEntireFileHonoursTheCap) {
  write("exact", std::string(100, 'x'));
  write("over", std::string(101, 'x'));
  write("empty", "");
  // The explicit length keeps the embedded zero byte; from the bare literal the string would end
  // after "a".
  write("bin", std::string("a\0b\r\n", 5));
  fs::create_directories(data_ + "/folder");
  struct Case {
    const char* name;
    size_t cap;
    bool ok;
    size_t size;
  } cases[] = {
      {"exact", 100, true, 100}, {"over", 100, false, 0}, {"empty", 100, true, 0},
      {"missing", 100, false, 0}, {"folder", 1 << 20, false, 0}, {"bin", 5, true, 5},
      {"empty", 0, true, 0},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that a failing read which left its output alone would show up as size 5
    // instead of 0.
    std::string text = "stale";
    EXPECT_EQ(read_entire_file(data_ + "/" + c.name, text, c.cap), c.ok) << c.name;
    EXPECT_EQ(text.size(), c.size) << c.name;
  }
  std::string text;
  ASSERT_TRUE(read_entire_file(data_ + "/bin", text, 5));
  EXPECT_EQ(text, std::string("a\0b\r\n", 5));
}

TEST_F(SuiteFilesTest, UpdateResultReadsItsMembers) {
  EXPECT_FALSE(update_result_read().present);
  write("Updates/update-result.json",
        "{\"ok\": true, \"rolled_back\": false, \"suite\": \"0.8.1.2\", \"message\": \"installed\", "
        "\"when\": \"2026-12-16 10:00:00\"}");
  UpdateEvent ev = update_result_read();
  EXPECT_TRUE(ev.present);
  EXPECT_TRUE(ev.ok);
  EXPECT_FALSE(ev.rolled_back);
  EXPECT_EQ(ev.suite, "0.8.1.2");
  EXPECT_EQ(ev.message, "installed");
  EXPECT_EQ(ev.when, "2026-12-16 10:00:00");
}

// Only a complete JSON object counts as present. A member of the wrong type does not make the
// record absent; it just reads as false.
TEST_F(SuiteFilesTest, UpdateResultRejectsWhatIsNotAnObject) {
  struct Case {
    std::string text;
    bool present;
    bool ok;
  } cases[] = {
      {"{\"ok\": \"true\", \"rolled_back\": 1}", true, false},  // wrong types read as false
      {"{\"ok\": true", false, false},
      {"[{\"ok\": true}]", false, false},
      {"", false, false},
      {"\"text\"", false, false},
      {"{}", true, false},
  };
  for (const Case& c : cases) {
    write("Updates/update-result.json", c.text);
    UpdateEvent ev = update_result_read();
    EXPECT_EQ(ev.present, c.present) << c.text;
    EXPECT_EQ(ev.ok, c.ok) << c.text;
    EXPECT_FALSE(ev.rolled_back) << c.text;
    EXPECT_EQ(ev.suite, "") << c.text;
  }
}

TEST_F(SuiteFilesTest, UpdateResultSizeCap) {
  // Trailing blanks are legal JSON, so both files parse alike and only the length differs: the 11
  // bytes of head plus padding give exactly the cap, then one byte more.
  std::string head = "{\"ok\":true}";
  write("Updates/update-result.json", head + std::string(kUpdateResultCap - head.size(), ' '));
  EXPECT_TRUE(update_result_read().present);
  write("Updates/update-result.json", head + std::string(kUpdateResultCap + 1 - head.size(), ' '));
  EXPECT_FALSE(update_result_read().present);
}

TEST_F(SuiteFilesTest, RunningUpdateIsReadWhileFresh) {
  EXPECT_FALSE(update_running_read().present);
  write("updating.json", "{\"suite\": \"0.9.0.0\", \"by\": \"System tab\", \"when\": \"now\"}");
  UpdateEvent ev = update_running_read();
  EXPECT_TRUE(ev.present);
  EXPECT_FALSE(ev.ok);
  EXPECT_EQ(ev.suite, "0.9.0.0");
  // The "by" member of the file is returned in the message field.
  EXPECT_EQ(ev.message, "System tab");
  EXPECT_EQ(ev.when, "now");
}

// Both halves read the same 180-second-old file. While the mutex is held its age does not matter;
// once the block ends, the same read answers absent and deletes the file.
TEST_F(SuiteFilesTest, StaleRunningUpdateIsDeletedUnlessTheUpdaterHoldsItsMutex) {
  const std::string path = data_ + "/updating.json";
  write("updating.json", "{\"suite\": \"0.9.0.0\"}");
  age(path, 180);
  {
    platform::NamedMutex updater;
    ASSERT_TRUE(updater.open(kUpdaterMutex));
    ASSERT_TRUE(updater.lock(0));
    EXPECT_TRUE(updater_running());
    EXPECT_TRUE(update_running_read().present);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(updater_running());
  EXPECT_FALSE(update_running_read().present);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SuiteFilesTest, RunningUpdateThatIsNotAnObject) {
  const std::string path = data_ + "/updating.json";
  write("updating.json", "[\"suite\"]");
  age(path, 60);
  EXPECT_FALSE(update_running_read().present);
  EXPECT_TRUE(fs::exists(path));  // young: kept
  // The object alone would parse. With kUpdatingCap blanks behind its 14 bytes it is over the cap,
  // and having just been rewritten it is young again, so it is refused but kept.
  write("updating.json", "{\"suite\": \"x\"}" + std::string(kUpdatingCap, ' '));
  EXPECT_FALSE(update_running_read().present);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(SuiteFilesTest, PlayingEventsKeepExactlyOneSignalled) {
  EXPECT_EQ(renderer_playing_read(), -1);
  // The events are made once per process, so the renderer side runs in a
  // child of its own and this process looks at them as another program would.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    // The byte is echoed only after the events are set, which tells the parent when it may look.
    // 't' means playing and 'f' stopped; 'q' ends the loop without an echo.
    while (read(to_child[0], &c, 1) == 1 && c != 'q') {
      playing_events_set(c == 't');
      (void)!::write(from_child[1], &c, 1);
    }
    // Ends the child here, so that it does not run the parent's half of the test or TearDown,
    // which would delete the folder both share.
    _exit(0);
  }
  // Only the child keeps these ends, so a child that dies reads as EOF here.
  close(to_child[0]);
  close(from_child[1]);
  auto renderer = [&](char c) {
    char ack = 0;
    ASSERT_EQ(::write(to_child[1], &c, 1), 1);
    ASSERT_EQ(read(from_child[0], &ack, 1), 1);
  };
  // Playing counts 2 and Stopped 1, so 3 would mean both are signalled and 0 neither; -1 means an
  // event could not be opened. The objects live only for the call, so this process does not hold
  // the events open for the last check.
  auto seen = [] {
    platform::NamedEvent playing, stopped;
    if (!playing.open(kRendererPlayingEvent) || !stopped.open(kRendererStoppedEvent)) return -1;
    return (playing.is_set() ? 2 : 0) + (stopped.is_set() ? 1 : 0);
  };
  renderer('f');  // start-up: Stopped signalled, Playing not
  EXPECT_EQ(seen(), 1);
  EXPECT_EQ(renderer_playing_read(), 0);
  renderer('t');
  EXPECT_EQ(seen(), 2);
  EXPECT_EQ(renderer_playing_read(), 1);
  // Setting the same state twice must not disturb either event.
  renderer('t');
  EXPECT_EQ(seen(), 2);
  renderer('f');
  EXPECT_EQ(seen(), 1);
  // Sent without the renderer helper, because 'q' gets no acknowledgement to read.
  char quit = 'q';
  ASSERT_EQ(::write(to_child[1], &quit, 1), 1);
  // The child must have ended before the next lines expect its events to be gone.
  waitpid(pid, nullptr, 0);
  // With the renderer gone the events are gone too.
  EXPECT_EQ(renderer_playing_read(), -1);
  EXPECT_EQ(seen(), -1);
  close(to_child[1]);
  close(from_child[0]);
}

// The core number counts only when the signature line matches exactly; line order and line ending
// are free. Digits are read up to the first other byte, so "12junk" gives 12. In the last row
// "cpu=3" and 2047 blanks push the signature to offset 2052.
TEST_F(SuiteFilesTest, AudioCoreFile) {
  const std::string sig = "0.0.0,1.1.0,2.2.0,3.3.0";
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"cpu=3\r\nsignature=" + sig + "\r\n", 3},
      {"signature=" + sig + "\ncpu=2\n", 2},
      {"signature=" + sig + "\r\ncpu=12junk", 12},
      {"cpu=3\r\nsignature=" + sig + "x\r\n", -1},
      {"cpu=3\r\nsignature=0.0.0\r\n", -1},
      {"cpu=x3\r\nsignature=" + sig + "\r\n", -1},
      {"cpu=-1\r\nsignature=" + sig + "\r\n", -1},
      {"cpu=3\r\n", -1},
      {"signature=" + sig, -1},
      {"", -1},
      {"cpu=3\r\nsignature=" + sig, 3},
      {"cpu=3" + std::string(2047, ' ') + "signature=" + sig, -1},  // beyond what is read
  };
  for (const Case& c : cases) {
    write("audio-core.txt", c.text);
    EXPECT_EQ(audio_core_file_read(sig), c.want) << c.text;
  }
  fs::remove(data_ + "/audio-core.txt");
  EXPECT_EQ(audio_core_file_read(sig), -1);
}

// The text must stand at the start of a line, but what follows is not looked at: "link=names"
// counts and " link=name" does not. A later "link=ip" does not cancel an earlier match.
TEST_F(SuiteFilesTest, PageLinkFile) {
  EXPECT_FALSE(page_link_wants_name());
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"link=name\r\n", true}, {" link=name\r\n", false}, {"link=ip\r\n", false},
      {"x\nlink=name", true},  {"link=nam", false},       {"link=names\n", true},
      {"", false},             {"link=name\nlink=ip\n", true},
  };
  for (const Case& c : cases) {
    write("page-link.conf", c.text);
    EXPECT_EQ(page_link_wants_name(), c.want) << c.text;
  }
}

TEST_F(SuiteFilesTest, AtomicWriteReplacesWholeOrNotAtAll) {
  const std::string path = data_ + "/state.json";
  ASSERT_EQ(file_write_atomic(path, "first"), AtomicWrite::ok);
  EXPECT_EQ(slurp(path), "first");
  ASSERT_EQ(file_write_atomic(path, "second"), AtomicWrite::ok);
  EXPECT_EQ(slurp(path), "second");

  EXPECT_EQ(file_write_atomic(data_ + "/no-such-folder/x", "data"), AtomicWrite::create_failed);

  // The target cannot be replaced (a folder with something in it): the
  // temporary file goes, the folder stays.
  fs::create_directories(data_ + "/busy/inner");
  EXPECT_EQ(file_write_atomic_via(data_ + "/busy.tmp", data_ + "/busy", "data"), AtomicWrite::replace_failed);
  EXPECT_FALSE(fs::exists(data_ + "/busy.tmp"));
  EXPECT_TRUE(fs::is_directory(data_ + "/busy/inner"));

  // A write that fails half-way (file size limit) keeps the old file.
  pid_t pid = fork();
  if (pid == 0) {
    // With the signal ignored, a write past the limit returns an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    // Four bytes is less than the 27-byte text, so the write stops part-way. The limit is set in
    // the child so that the test process stays unrestricted.
    struct rlimit lim = {4, 4};
    setrlimit(RLIMIT_FSIZE, &lim);
    AtomicWrite r = file_write_atomic_via(path + ".tmp", path, "much longer than four bytes");
    _exit(r == AtomicWrite::write_failed ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(path), "second");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // Looks for leftovers under whatever temporary name file_write_atomic picks: files must end in
  // .json and folders have no extension.
  for (const auto& entry : fs::directory_iterator(data_))
    EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : ".json") << entry.path();
}

}  // namespace
