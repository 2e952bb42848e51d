#pragma once
// Tasks that run once their delay has passed, all held by one thread instead
// of a sleeping thread each (the GENA initial events, 200 ms after their
// SUBSCRIBE). Bounded: a task beyond the most held is refused.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

class DelayedTasks {
 public:
  using Task = std::function<void()>;
  // run hands a due task on (to a pool, say); without it the task runs on
  // the timer thread and must be short.
  explicit DelayedTasks(size_t most_held, std::function<void(Task)> run = nullptr)
      : most_held_(most_held), run_(std::move(run)) {}
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  // False when most_held tasks wait already or the timer thread cannot start.
  // The timer thread, once started, lives as long as the process: keep the
  // object alive as long (a leaked static).
  bool add(std::chrono::milliseconds delay, Task task);

 private:
  void loop();

  const size_t most_held_;
  const std::function<void(Task)> run_;
  std::mutex lock_;  // guards due_ and started_
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, Task> due_;
  bool started_ = false;
};
