/*
 * Runs tasks on a pool of threads whose whole state sits under one mutex. enqueue appends a task
 * and starts another worker when the tasks outnumber the workers about to take one; work takes
 * tasks from the front and runs them unlocked. An extra worker that ends leaves its list position
 * in finished_, and a later enqueue or shutdown joins it. Joins happen outside the mutex, because
 * an ending worker still needs it. LowPriorityQueue wraps each task so that the worker lowers its
 * priority first.
 */
#include "common/low_priority_queue.h"

#include <utility>

#include "platform/cpu.h"

namespace httpserver {

namespace {

thread_local bool t_priority_lowered = false;

void set_lowest_priority() { platform::thread_priority_set(platform::ThreadPriority::lowest, nullptr); }

// The flag belongs to the thread and not to a queue, so only the first setter offered on a thread
// ever runs there.
void lower_once_with(LowPriorityQueue::PrioritySetter set_lowest) {
  if (t_priority_lowered) return;
  t_priority_lowered = true;  // tried once per thread, whatever the outcome
  set_lowest();
}

}  // namespace

PoolSizes pool_sizes_for(unsigned hardware_threads) {
  PoolSizes s;
  s.base_workers = hardware_threads > 9 ? hardware_threads - 1 : 8;
  s.max_workers = 4 * s.base_workers;
  s.queue_limit = 0;
  s.idle_end = std::chrono::milliseconds(3000);
  return s;
}

PoolSizes default_pool_sizes() { return pool_sizes_for(std::thread::hardware_concurrency()); }

void lower_thread_priority_once() { lower_once_with(set_lowest_priority); }

WorkerPool::WorkerPool(const PoolSizes& sizes) : sizes_(sizes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < sizes_.base_workers && live_ < sizes_.max_workers; ++i) start_worker_locked(false);
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::start_worker_locked(bool beyond_base) {
  // The empty slot comes first so that the worker can be given its own position. List iterators
  // stay valid while other workers are added or erased.
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, beyond_base, self] { work(beyond_base, self); });
  // Counted here and not in the new thread, so the next enqueue already knows of a worker that has
  // not run yet.
  ++live_;
  ++starting_;
}

void WorkerPool::reap_finished_locked(std::vector<std::thread>& out) {
  for (auto it : finished_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  finished_.clear();
}

bool WorkerPool::enqueue(std::function<void()> task) {
  if (!task) return false;
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_) return false;
    // Tasks an idle worker (or one starting) is about to take are not waiting.
    const size_t takers = idle_ + starting_;
    const size_t waiting = tasks_.size() > takers ? tasks_.size() - takers : 0;
    // With one worker at most and a limit of 1, a second task finds 0 waiting behind the busy
    // worker and is taken; a third finds 1 and is refused.
    if (sizes_.queue_limit > 0 && waiting >= sizes_.queue_limit && live_ >= sizes_.max_workers) return false;
    tasks_.push_back(std::move(task));
    reap_finished_locked(ended);
    // Every waiting task needs its own idle worker; start one when there is none.
    if (tasks_.size() > takers && live_ < sizes_.max_workers) start_worker_locked(true);
  }
  wake_.notify_one();
  for (auto& t : ended) t.join();  // already past their last touch of the pool
  return true;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
  }
  wake_.notify_all();
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reap_finished_locked(all);
      // Handles are moved out but their list nodes stay, so the positions held by running workers
      // remain valid. The next pass finds nothing joinable and returns, as does a repeated call. A
      // task must not call this, since its worker would join itself.
      for (auto& t : threads_)
        if (t.joinable()) all.push_back(std::move(t));
      if (all.empty()) return;
    }
    for (auto& t : all) t.join();
  }
}

size_t WorkerPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

void WorkerPool::work(bool beyond_base, std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    ++idle_;
    bool timed_out = false;
    if (beyond_base) {
      // wait_for returns the predicate's last value, so a task that arrives just as the time runs
      // out is still taken.
      timed_out = !wake_.wait_for(lock, sizes_.idle_end, [this] { return shut_ || !tasks_.empty(); });
    } else {
      wake_.wait(lock, [this] { return shut_ || !tasks_.empty(); });
    }
    --idle_;
    if (tasks_.empty() && (shut_ || timed_out)) break;  // queued work is run before shutting down
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A failing task must not take the worker (and the process) with it.
    }
    // Destroys what the task captured while the mutex is free, so a destructor there may use the
    // pool.
    task = nullptr;
    lock.lock();
  }
  --live_;
  if (!shut_) finished_.push_back(self);  // joined by the next enqueue; shutdown joins the rest
}

LowPriorityQueue::LowPriorityQueue() : LowPriorityQueue(default_pool_sizes(), set_lowest_priority) {}

LowPriorityQueue::LowPriorityQueue(const PoolSizes& sizes) : LowPriorityQueue(sizes, set_lowest_priority) {}

LowPriorityQueue::LowPriorityQueue(const PoolSizes& sizes, PrioritySetter set_lowest)
    : set_lowest_(set_lowest), pool_(sizes) {}

LowPriorityQueue::~LowPriorityQueue() { pool_.shutdown(); }

void LowPriorityQueue::enqueue(std::function<void()> fn) { try_enqueue(std::move(fn)); }

bool LowPriorityQueue::try_enqueue(std::function<void()> fn) {
  if (!fn) return false;
  // Copied so that the task holds the setter itself and not a pointer to this queue.
  PrioritySetter set_lowest = set_lowest_;
  return pool_.enqueue([set_lowest, task = std::move(fn)] {
    lower_once_with(set_lowest);
    task();
  });
}

void LowPriorityQueue::shutdown() { pool_.shutdown(); }

}  // namespace httpserver
