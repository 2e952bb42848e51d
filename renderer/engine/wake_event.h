#pragma once
// An auto-reset event: set() wakes one wait (or the next one to come), and the
// wait that returns true clears it. The engine's threads sleep on these and are
// woken by whoever has work for them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class WakeEvent {
 public:
  static constexpr uint32_t kForever = 0xFFFFFFFFu;

  void set() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      signalled_ = true;
    }
    cond_.notify_one();
  }

  void reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    signalled_ = false;
  }

  // True when the event was set (and is now clear again), false after the time-out.
  bool wait(uint32_t timeout_ms = kForever) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (timeout_ms == kForever) {
      cond_.wait(hold, [this] { return signalled_; });
    } else if (!cond_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return signalled_; })) {
      return false;
    }
    signalled_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool signalled_ = false;
};
