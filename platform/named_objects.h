#pragma once
// Machine-wide named mutexes and events shared by the suite's processes.
//
// Each object is a file under named_object_dir(). A mutex is held as an
// exclusive flock on its lock file, so the kernel releases it when the holder
// dies. An event is a one-byte state file ('1' signalled, '0' not); every
// process that has it open keeps a shared flock on it, which is how a new
// creator tells "first one here: set the initial state" from "open the one
// that exists". Waits use inotify with a short poll as a safety net.
//
// Names are the suite's own ("Global\\OrvikAudioUpdater"); characters other
// than letters, digits, '.', '-' and '_' become '_' in the file name.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// suite_data_dir() + "/run", where the named objects' files live.
std::string named_object_dir();
// The file that stands for `name`, with the given suffix (".lock", ".event").
std::string named_object_path(const std::string& name, const char* suffix);

// One handle on a machine-wide mutex. Two handles (in one process or two)
// exclude each other; the same handle is not recursive. Not for sharing
// between threads: give each thread its own handle, or use
// RecursiveNamedMutex.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;

  // Creates the mutex or opens the existing one, not owned. False (with an
  // error text) when its file cannot be made or opened.
  bool open(const std::string& name, std::string* error = nullptr);
  bool is_open() const { return fd_ >= 0; }
  // Waits up to timeout_ms (negative: no limit) for ownership.
  bool lock(int64_t timeout_ms);
  bool try_lock() { return lock(0); }
  // Releases ownership. Harmless when this handle does not own the mutex,
  // for instance after a wait that timed out.
  void unlock();
  bool owned() const { return owned_; }
  void close();

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// True while some process (this one included) owns the named mutex. This is
// what "the mutex exists" means for a mutex that is created owned, such as
// the updater's. Looking does not take the lock, so it never disturbs an
// owner that is about to take it.
bool named_mutex_held(const std::string& name);

// A machine-wide mutex that one thread may take again while it owns it (each
// lock needs its unlock). Threads of this process wait on an in-process
// owner and count; other processes are kept out by the file lock, which is
// held from the first lock to the last unlock. Safe to share between threads.
class RecursiveNamedMutex {
 public:
  bool open(const std::string& name, std::string* error = nullptr);
  bool is_open() const;
  // Waits up to timeout_ms (negative: no limit); true when the calling thread
  // owns the mutex afterwards.
  bool lock(int64_t timeout_ms);
  // Harmless when the calling thread does not own the mutex.
  void unlock();
  bool owned_by_this_thread() const;

 private:
  mutable std::mutex mu_;  // guards owner_, count_ and file_
  std::condition_variable released_;
  std::thread::id owner_;  // default id: nobody in this process
  int count_ = 0;
  NamedMutex file_;
};

// One handle on a machine-wide manual-reset event.
class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;

  // Creates the event with the given state, or opens it unchanged when
  // another handle (any process) has it open.
  bool create(const std::string& name, bool initially_set, std::string* error = nullptr);
  // Opens the event only when some handle has it open; false otherwise.
  bool open(const std::string& name, std::string* error = nullptr);
  bool is_open() const { return fd_ >= 0; }
  bool set();
  bool reset();
  bool is_set() const;
  // Waits up to timeout_ms (negative: no limit) for the signalled state.
  bool wait(int64_t timeout_ms) const;
  void close();

 private:
  bool attach(const std::string& name, bool create, bool initially_set, std::string* error);
  bool write_state(char state);

  int fd_ = -1;
  std::string path_;
};

}  // namespace platform
