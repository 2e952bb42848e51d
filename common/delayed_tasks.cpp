/*
 * Keeps tasks in a map ordered by due time, which one detached thread, started by the first add,
 * works off. Each add wakes that thread, so an earlier deadline cuts its current wait short.
 */
#include "common/delayed_tasks.h"

#include <system_error>
#include <thread>
#include <utility>

bool DelayedTasks::add(std::chrono::milliseconds delay, Task task) {
  std::lock_guard<std::mutex> hold(lock_);
  if (due_.size() >= most_held_) return false;
  if (!started_) {
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
  }
  due_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  wake_.notify_one();
  return true;
}

void DelayedTasks::loop() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (due_.empty()) {
      wake_.wait(hold);
      continue;
    }
    auto first = due_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      wake_.wait_until(hold, first->first);
      continue;
    }
    Task task = std::move(first->second);
    due_.erase(first);
    // Unlocked while the task runs, so that a task can call add itself without deadlock.
    hold.unlock();
    if (run_)
      run_(std::move(task));
    else
      task();
    hold.lock();
  }
}
