/*
 * Drives the pool through its growth, shrinking, refusals, priority change and shutdown with real
 * threads. Tasks block on a gate to hold workers busy, and eventually polls for states that other
 * threads reach in their own time. Most cases use a pool of two to four workers and a setter that
 * does nothing, so that thread priorities play no part in them.
 */
#include "common/low_priority_queue.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace httpserver {
namespace {

using namespace std::chrono_literals;

TEST(PoolSizes, FromHardwareThreads) {
  struct Case {
    unsigned hardware;
    size_t base;
    size_t max;
  };
  // The base starts to follow the hardware at 10 threads: 9 still gives 8 and 32, while 10 gives 9
  // and 36. The 0 stands for an unknown count.
  const Case cases[] = {{0, 8, 32}, {1, 8, 32}, {4, 8, 32}, {9, 8, 32}, {10, 9, 36}, {16, 15, 60}, {64, 63, 252}};
  for (const auto& c : cases) {
    PoolSizes s = pool_sizes_for(c.hardware);
    EXPECT_EQ(s.base_workers, c.base) << c.hardware;
    EXPECT_EQ(s.max_workers, c.max) << c.hardware;
    EXPECT_EQ(s.queue_limit, 0u);
    EXPECT_EQ(s.idle_end, 3000ms);
  }
}

// A latch the tasks wait on until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    // A gate never closes again, so a task that arrives after open passes straight through.
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return cond();
}

PoolSizes small_pool(std::chrono::milliseconds idle) {
  // The queue limit keeps its default of 0, so these pools refuse nothing for being full.
  PoolSizes s;
  s.base_workers = 2;
  s.max_workers = 4;
  s.idle_end = idle;
  return s;
}

void no_priority_change() {}

TEST(LowPriorityQueue, GrowsToTheMaximumAndShrinksBackAfterIdle) {
  LowPriorityQueue q(small_pool(60ms), no_priority_change);
  // Workers are counted when they are started, not when they first run, so this holds at once
  // without polling.
  EXPECT_EQ(q.thread_count(), 2u);
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  // The first two tasks are covered by the base workers, the third and fourth each start an extra
  // one, and the last two find the pool at its maximum and wait.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(q.try_enqueue([&] {
      ++started;
      gate.wait();
      ++done;
    }));
  // Four run at once (the maximum); two wait in the queue.
  EXPECT_TRUE(eventually([&] { return started.load() == 4; }));
  EXPECT_EQ(q.thread_count(), 4u);
  // Leaves time for a fifth task to show up as started, if the maximum were not kept.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 4);
  gate.open();
  EXPECT_TRUE(eventually([&] { return done.load() == 6; }));
  // The two workers beyond the base end after their idle time.
  EXPECT_TRUE(eventually([&] { return q.thread_count() == 2u; }));
  // And it grows again when needed.
  Gate gate2;
  std::atomic<int> started2{0};
  for (int i = 0; i < 3; ++i) q.try_enqueue([&] {
      ++started2;
      gate2.wait();
    });
  EXPECT_TRUE(eventually([&] { return started2.load() == 3; }));
  // Two base workers take two tasks and the third needs one extra worker, so the pool grows to
  // three and not to its maximum.
  EXPECT_EQ(q.thread_count(), 3u);
  gate2.open();
}

TEST(LowPriorityQueue, QueueLimitRefusesWhenFull) {
  PoolSizes s = small_pool(1000ms);
  s.base_workers = 1;
  s.max_workers = 1;
  s.queue_limit = 1;
  LowPriorityQueue q(s, no_priority_change);
  Gate gate;
  std::atomic<bool> running{false};
  ASSERT_TRUE(q.try_enqueue([&] {
    running = true;
    gate.wait();
  }));
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  // The only worker is now blocked, so nobody is about to take a task. This one sees 0 waiting and
  // gets in, and the next sees 1 waiting, which is the limit.
  EXPECT_TRUE(q.try_enqueue([] {}));
  EXPECT_FALSE(q.try_enqueue([] {}));
  gate.open();
}

// Tasks given one right after another while workers are still free (or
// still starting) are taken, however quickly they come; only those beyond
// every worker and the queue are refused.
TEST(LowPriorityQueue, QueueLimitCountsOnlyTasksNoWorkerWillTake) {
  PoolSizes s = small_pool(1000ms);
  s.base_workers = 1;
  s.max_workers = 3;
  s.queue_limit = 1;
  // Repeated because the outcome must not depend on how far the new threads have come when the
  // tasks arrive.
  for (int round = 0; round < 20; ++round) {
    Gate gate;
    std::atomic<int> running{0};
    LowPriorityQueue q(s, no_priority_change);  // ends first: its last task runs while the rest still lives
    // Three tasks go to the three workers and the fourth fills the queue. Even if no thread has
    // run yet, the fourth sees 3 tasks against 3 starting workers, so it counts 0 as waiting.
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(q.try_enqueue([&] {
        ++running;
        gate.wait();
      })) << "round " << round << ", task " << i;
    ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
    EXPECT_FALSE(q.try_enqueue([] {}));
    // Must come before the queue goes out of scope, because its destructor joins workers that are
    // blocked on the gate.
    gate.open();
  }
}

// The setter is a plain function pointer and cannot capture, so the count has to be global and is
// reset by the test.
std::atomic<int> g_priority_calls{0};
void count_priority_call() { ++g_priority_calls; }

TEST(LowPriorityQueue, PriorityIsChangedOncePerWorkerBeforeItsFirstTask) {
  g_priority_calls = 0;
  std::mutex m;
  std::set<std::thread::id> workers;
  {
    LowPriorityQueue q(small_pool(1000ms), count_priority_call);
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i)
      q.try_enqueue([&] {
        // The change has been made on this thread before the task runs.
        EXPECT_GE(g_priority_calls.load(), 1);
        std::lock_guard<std::mutex> lock(m);
        workers.insert(std::this_thread::get_id());
        ++done;
      });
    ASSERT_TRUE(eventually([&] { return done.load() == 50; }));
    q.shutdown();
  }
  // Compared with the threads that really ran a task, not with the pool size, because a worker
  // that never got a task never calls the setter.
  EXPECT_EQ(g_priority_calls.load(), static_cast<int>(workers.size()));
}

TEST(LowPriorityQueue, WorkersRunAtTheLowestPriority) {
  LowPriorityQueue q(small_pool(1000ms));
  std::promise<int> nice_value;
  q.try_enqueue([&] {
    // getpriority can return -1 as a proper value, so errno has to be cleared to tell it from an
    // error.
    errno = 0;
    nice_value.set_value(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))));
  });
  // On Linux the nice value belongs to the single thread, which is why its thread id is asked for,
  // and 19 is the lowest priority. get blocks until the task has run.
  EXPECT_EQ(nice_value.get_future().get(), 19);
}

TEST(LowPriorityQueue, AfterShutdownNothingIsTaken) {
  LowPriorityQueue q(small_pool(1000ms), no_priority_change);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) q.try_enqueue([&] { ++ran; });
  q.shutdown();
  EXPECT_EQ(ran.load(), 10);  // what was queued still runs
  // A worker lowers the count as it leaves its loop, and shutdown has joined them all by now.
  EXPECT_EQ(q.thread_count(), 0u);
  EXPECT_FALSE(q.try_enqueue([&] { ++ran; }));
  q.enqueue([&] { ++ran; });  // dropped
  q.shutdown();
  EXPECT_EQ(ran.load(), 10);
}

TEST(LowPriorityQueue, EmptyOrThrowingTasksDoNotHarmTheWorkers) {
  LowPriorityQueue q(small_pool(1000ms), no_priority_change);
  EXPECT_FALSE(q.try_enqueue(std::function<void()>()));
  // Four failing tasks for two base workers: if an exception ended its worker, or escaped the
  // thread, the task below would not run.
  for (int i = 0; i < 4; ++i) q.try_enqueue([] { throw std::runtime_error("task failed"); });
  std::promise<void> ran;
  q.try_enqueue([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  // Extra workers may still be in their idle time, so only the base is certain.
  EXPECT_GE(q.thread_count(), 2u);
}

TEST(LowPriorityQueue, ServesAnHttplibServer) {
  httplib::Server server;
  server.new_task_queue = [] { return new LowPriorityQueue(small_pool(1000ms), no_priority_change); };
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Binding happens before the thread starts, so the port is known to the client.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/x");
  // The server is stopped and its thread joined before the result is checked, since a failed
  // ASSERT returns at once and destroying a joinable thread ends the process.
  server.stop();
  t.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

}  // namespace
}  // namespace httpserver
