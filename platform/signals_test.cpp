/*
 * Sends real signals to a child copy of the test process and judges it by how that process ends.
 * The delivery check exits with 0 and a message once all four signals came through the handler;
 * the refusal checks expect death by the very signal sent. Results are recorded on the signal
 * thread and awaited on the main one. A plain table test covers the mapping alone.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Each check runs in a fresh copy of the test program (death-test style
// "threadsafe"), where no other test's threads exist that could take the signal.

TEST(Signals, SignalToControlTypeTable) {
  struct Case {
    int signo;
    int type;
  } cases[] = {{SIGINT, kConsoleCtrlC},  {SIGQUIT, kConsoleCtrlBreak}, {SIGHUP, kConsoleClose},
               {SIGTERM, kConsoleShutdown}, {SIGUSR1, -1},            {SIGPIPE, -1}};
  for (const auto& c : cases) EXPECT_EQ(console_control_for_signal(c.signo), c.type) << c.signo;
}

struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> types;
  std::vector<std::thread::id> threads;

  // The predicate is tested before sleeping, so a signal recorded before the wait began is not
  // missed. False after five seconds.
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return types.size() >= count; });
  }
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

void raise_each_signal_at_this_process() {
  if (!signals_start()) fail("signal thread not started");
  Recorder rec;
  // Captures rec by reference, which works because this function ends in _Exit on each path, so
  // rec is never destroyed.
  signals_set_handler([&](int type) {
    std::lock_guard<std::mutex> lock(rec.mutex);
    rec.types.push_back(type);
    rec.threads.push_back(std::this_thread::get_id());
    rec.cv.notify_all();
    return true;
  });
  const int sigs[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  const std::vector<int> want{kConsoleCtrlC, kConsoleCtrlBreak, kConsoleClose, kConsoleShutdown};
  for (size_t i = 0; i < 4; ++i) {
    kill(getpid(), sigs[i]);  // at the whole process, as a terminal or the system sends it
    // Waiting here before the next kill fixes the order: with several signals pending at once,
    // sigwait need not return them as they were sent.
    if (!rec.wait_for(i + 1)) fail("a signal did not reach the handler");
  }
  std::lock_guard<std::mutex> lock(rec.mutex);
  if (rec.types != want) fail("wrong control types");
  for (auto id : rec.threads) {
    if (id == std::this_thread::get_id()) fail("handler ran on the signalled thread");
    if (id != rec.threads.front()) fail("handler ran on more than one thread");
  }
  struct sigaction pipe_action;
  sigaction(SIGPIPE, nullptr, &pipe_action);
  if (pipe_action.sa_handler != SIG_IGN) fail("SIGPIPE not ignored");
  std::fprintf(stderr, "mapping ok\n");
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(SignalsDeathTest, EachSignalReachesTheHandlerOnTheSignalThreadAsItsControlType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(raise_each_signal_at_this_process(), testing::ExitedWithCode(0), "mapping ok");
}

void refuse_then_signal(int signo, bool with_handler) {
  signals_start();
  if (with_handler) signals_set_handler([](int) { return false; });
  kill(getpid(), signo);
  // The default action has to end the process during this sleep; otherwise fail exits with 1 and
  // KilledBySignal does not match.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  fail("still alive");
}

TEST(SignalsDeathTest, RefusedOrUnhandledSignalTakesItsDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refuse_then_signal(SIGTERM, true), testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(refuse_then_signal(SIGHUP, false), testing::KilledBySignal(SIGHUP), "");
}

}  // namespace
}  // namespace platform
