#include "platform/named_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/clock.h"

namespace platform {
namespace {

class NamedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-named-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ProgramData", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `body` in a child process and returns its exit code.
  template <typename F>
  static int in_child(F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
};

TEST_F(NamedObjectsTest, ObjectFilesLiveInTheRuntimeFolder) {
  EXPECT_EQ(named_object_dir(), dir_ + "/Orvik Audio/run");
  EXPECT_EQ(named_object_path("Global\\OrvikSorvaneNetworkRenderer.DacProbe", ".lock"),
            dir_ + "/Orvik Audio/run/Global_OrvikSorvaneNetworkRenderer.DacProbe.lock");
  EXPECT_EQ(named_object_path("../x/y", ".event"), dir_ + "/Orvik Audio/run/.._x_y.event");
}

TEST_F(NamedObjectsTest, TwoHandlesExcludeEachOther) {
  NamedMutex a, b;
  ASSERT_TRUE(a.open("Global\\Test"));
  ASSERT_TRUE(b.open("Global\\Test"));
  EXPECT_FALSE(named_mutex_held("Global\\Test"));
  EXPECT_TRUE(a.lock(0));
  EXPECT_TRUE(named_mutex_held("Global\\Test"));
  EXPECT_FALSE(b.try_lock());
  uint64_t t0 = monotonic_ms();
  EXPECT_FALSE(b.lock(60));
  EXPECT_GE(monotonic_ms() - t0, 55u);
  // Unlocking without owning (after the time-out) must not free a's hold.
  b.unlock();
  EXPECT_TRUE(named_mutex_held("Global\\Test"));
  EXPECT_FALSE(b.try_lock());
  a.unlock();
  EXPECT_FALSE(named_mutex_held("Global\\Test"));
  EXPECT_TRUE(b.try_lock());
  EXPECT_TRUE(b.owned());
}

TEST_F(NamedObjectsTest, WaiterGetsTheMutexWhenItIsReleased) {
  NamedMutex a, b;
  ASSERT_TRUE(a.open("m"));
  ASSERT_TRUE(b.open("m"));
  ASSERT_TRUE(a.lock(0));
  std::thread releaser([&] {
    sleep_ms(30);
    a.unlock();
  });
  EXPECT_TRUE(b.lock(5000));
  releaser.join();
}

TEST_F(NamedObjectsTest, MutexOfAnotherProcessIsSeenAndFreedWhenItDies) {
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  if (pid == 0) {
    NamedMutex m;
    char c = m.open("Global\\OrvikAudioUpdater") && m.lock(0) ? 'y' : 'n';
    (void)!write(from_child[1], &c, 1);
    (void)!read(to_child[0], &c, 1);  // hold until killed
    _exit(0);
  }
  // Only the child keeps these ends, so a child that dies reads as EOF here.
  close(to_child[0]);
  close(from_child[1]);
  char c = 0;
  ASSERT_EQ(read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(named_mutex_held("Global\\OrvikAudioUpdater"));
  NamedMutex mine;
  ASSERT_TRUE(mine.open("Global\\OrvikAudioUpdater"));
  EXPECT_FALSE(mine.try_lock());
  // Looking did not take it: the holder still has it.
  EXPECT_TRUE(named_mutex_held("Global\\OrvikAudioUpdater"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(named_mutex_held("Global\\OrvikAudioUpdater"));
  EXPECT_TRUE(mine.try_lock());
  close(to_child[1]);
  close(from_child[0]);
}

TEST_F(NamedObjectsTest, UnknownMutexIsNotHeld) { EXPECT_FALSE(named_mutex_held("never-made")); }

TEST_F(NamedObjectsTest, RecursiveMutexCountsPerThread) {
  RecursiveNamedMutex m;
  ASSERT_TRUE(m.open("Global\\OrvikSorvaneNetworkRenderer.DacProbe"));
  ASSERT_TRUE(m.lock(0));
  ASSERT_TRUE(m.lock(0));  // again on the same thread
  EXPECT_TRUE(m.owned_by_this_thread());

  // Another thread of this process waits in-process and times out.
  std::atomic<bool> other_got{true};
  std::thread other([&] {
    other_got = m.lock(50);
    m.unlock();  // not the owner: must change nothing
  });
  other.join();
  EXPECT_FALSE(other_got);
  EXPECT_TRUE(m.owned_by_this_thread());

  // Another handle (as another process would have) is kept out.
  NamedMutex outside;
  ASSERT_TRUE(outside.open("Global\\OrvikSorvaneNetworkRenderer.DacProbe"));
  EXPECT_FALSE(outside.try_lock());

  m.unlock();
  EXPECT_TRUE(m.owned_by_this_thread());
  EXPECT_FALSE(outside.try_lock());
  m.unlock();
  EXPECT_FALSE(m.owned_by_this_thread());
  EXPECT_TRUE(outside.try_lock());
  m.unlock();  // one unlock too many: harmless
  outside.unlock();
}

TEST_F(NamedObjectsTest, RecursiveMutexWaitsForAnotherProcessWithinItsLimit) {
  NamedMutex outside;
  ASSERT_TRUE(outside.open("probe"));
  ASSERT_TRUE(outside.lock(0));
  RecursiveNamedMutex m;
  ASSERT_TRUE(m.open("probe"));
  uint64_t t0 = monotonic_ms();
  EXPECT_FALSE(m.lock(80));
  EXPECT_GE(monotonic_ms() - t0, 75u);
  EXPECT_FALSE(m.owned_by_this_thread());
  m.unlock();  // after the time-out: harmless, the outside holder keeps it
  EXPECT_TRUE(outside.owned());
  EXPECT_TRUE(named_mutex_held("probe"));

  // A second thread waiting in-process takes over once the first is done.
  std::thread releaser([&] {
    sleep_ms(20);
    outside.unlock();
  });
  EXPECT_TRUE(m.lock(5000));
  releaser.join();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    got = m.lock(5000);
    if (got) m.unlock();
  });
  sleep_ms(20);
  m.unlock();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST_F(NamedObjectsTest, UnopenedObjectsRefuseQuietly) {
  NamedMutex m;
  EXPECT_FALSE(m.lock(0));
  m.unlock();
  RecursiveNamedMutex r;
  EXPECT_FALSE(r.lock(0));
  r.unlock();
  NamedEvent e;
  EXPECT_FALSE(e.set());
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(0));
}

TEST_F(NamedObjectsTest, EventStateIsSharedBetweenHandles) {
  NamedEvent first, second;
  ASSERT_TRUE(first.create("Global\\Ev", false));
  EXPECT_FALSE(first.is_set());
  // A second create opens the existing event and keeps its state.
  ASSERT_TRUE(first.set());
  ASSERT_TRUE(second.create("Global\\Ev", false));
  EXPECT_TRUE(second.is_set());
  ASSERT_TRUE(second.reset());
  EXPECT_FALSE(first.is_set());
  NamedEvent third;
  ASSERT_TRUE(third.open("Global\\Ev"));
  EXPECT_FALSE(third.is_set());
}

TEST_F(NamedObjectsTest, EventExistsOnlyWhileSomeoneHoldsIt) {
  NamedEvent e;
  std::string error;
  EXPECT_FALSE(e.open("Global\\Ev", &error));
  EXPECT_EQ(error, "no such event");
  {
    NamedEvent creator;
    ASSERT_TRUE(creator.create("Global\\Ev", true));
  }
  // The last handle is gone: the old state went with it.
  EXPECT_FALSE(e.open("Global\\Ev"));
  ASSERT_TRUE(e.create("Global\\Ev", false));
  EXPECT_FALSE(e.is_set());
}

TEST_F(NamedObjectsTest, EventSeenByAnotherProcess) {
  NamedEvent e;
  ASSERT_TRUE(e.create("Global\\OrvikAudioRendererStopped", true));
  auto child_reads = [] {
    NamedEvent other;
    if (!other.open("Global\\OrvikAudioRendererStopped")) return 2;
    return other.is_set() ? 1 : 0;
  };
  EXPECT_EQ(in_child(child_reads), 1);
  e.reset();
  EXPECT_EQ(in_child(child_reads), 0);
  // And a change made by the other process is seen here.
  EXPECT_EQ(in_child([] {
              NamedEvent other;
              return other.open("Global\\OrvikAudioRendererStopped") && other.set() ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(e.is_set());
  e.close();
  EXPECT_EQ(in_child(child_reads), 2);
}

TEST_F(NamedObjectsTest, EventWaitWakesOnSetAndTimesOut) {
  NamedEvent e, setter;
  ASSERT_TRUE(e.create("w", false));
  ASSERT_TRUE(setter.open("w"));
  uint64_t t0 = monotonic_ms();
  EXPECT_FALSE(e.wait(40));
  EXPECT_GE(monotonic_ms() - t0, 35u);
  std::thread t([&] {
    sleep_ms(20);
    setter.set();
  });
  EXPECT_TRUE(e.wait(5000));
  t.join();
  EXPECT_TRUE(e.wait(0));
}

}  // namespace
}  // namespace platform
