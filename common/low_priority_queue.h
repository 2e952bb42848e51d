#pragma once
// The task queue the HTTP servers run their requests on: a pool of workers
// that grows on demand, lets the extra workers go after a while without work,
// and runs every task at the lowest thread priority, so that HTTP work never
// competes with audio.
//
// Debian's cpp-httplib (0.11) has only a fixed-size ThreadPool whose enqueue
// cannot refuse, so the pool here is our own, under httplib::TaskQueue.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace httpserver {

struct PoolSizes {
  size_t base_workers = 8;      // started with the pool, kept for its life
  size_t max_workers = 32;      // never more threads than this
  size_t queue_limit = 0;       // tasks waiting while every worker is busy; 0 = no limit
  std::chrono::milliseconds idle_end{3000};  // a worker beyond the base ends after this without work
};

// Sizes for a machine with this many hardware threads (0 = unknown): base =
// hardware threads - 1 when that is above 8, else 8; maximum = 4 x base.
PoolSizes pool_sizes_for(unsigned hardware_threads);
// The same for this machine.
PoolSizes default_pool_sizes();

// Puts the calling thread at the lowest priority, tried once per thread: the
// flag is set whether or not the change worked. Shared by the pool's workers
// and the HTTP front thread itself.
void lower_thread_priority_once();

// A pool of worker threads running tasks in arrival order.
class WorkerPool {
 public:
  explicit WorkerPool(const PoolSizes& sizes);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the pool is shut down, the queue is full or the task is empty.
  bool enqueue(std::function<void()> task);
  // Runs what is queued, then ends and joins every worker. Idempotent.
  void shutdown();

  size_t thread_count() const;

 private:
  void work(bool beyond_base, std::list<std::thread>::iterator self);
  void start_worker_locked(bool beyond_base);
  void reap_finished_locked(std::vector<std::thread>& out);

  const PoolSizes sizes_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::list<std::function<void()>> tasks_;
  std::list<std::thread> threads_;                            // live workers
  std::vector<std::list<std::thread>::iterator> finished_;   // ended, not yet joined
  size_t live_ = 0;
  size_t idle_ = 0;      // workers waiting for a task
  size_t starting_ = 0;  // workers started that have not looked for one yet
  bool shut_ = false;
};

class LowPriorityQueue : public httplib::TaskQueue {
 public:
  using PrioritySetter = void (*)();

  LowPriorityQueue();
  explicit LowPriorityQueue(const PoolSizes& sizes);
  // Tests size the pool and watch the priority change through the setter,
  // which runs at most once per thread, before that thread's first task.
  LowPriorityQueue(const PoolSizes& sizes, PrioritySetter set_lowest);
  ~LowPriorityQueue() override;

  // The server gives no way to refuse here: a refused task (only possible
  // after shutdown, when the server no longer enqueues) is dropped.
  void enqueue(std::function<void()> fn) override;
  // The same, saying whether the pool took the task.
  bool try_enqueue(std::function<void()> fn);
  void shutdown() override;

  size_t thread_count() const { return pool_.thread_count(); }

 private:
  PrioritySetter set_lowest_;
  WorkerPool pool_;
};

}  // namespace httpserver
