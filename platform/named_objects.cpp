/*
 * Provides mutexes and events that processes share by name, using small files in one folder and
 * flock on them. A mutex is an exclusive lock on its file; the recursive one adds an owner thread
 * and a count, because the file lock alone does not tell threads apart. An event is one byte of
 * state, and each process that has it open keeps a shared lock, so an event exists only while
 * somebody holds it. The files stay behind after use, and the kernel drops the locks of a process
 * that dies.
 */
#include "platform/named_objects.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/paths.h"

namespace platform {

namespace {

void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Opens (creating when asked) a file of the named-object folder read-write,
// or read-only when another user made it and we may only read it: flock works
// on either.
int open_object_file(const std::string& path, bool create, bool need_write) {
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which would keep the
  // lock alive after the owner closes its own.
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0 && errno == EACCES && !need_write) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

int flock_retry(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

bool ensure_object_dir(std::string* error) {
  std::string dir = named_object_dir();
  if (!make_dirs(dir)) {
    set_error(error, errno_text(("cannot create " + dir).c_str(), errno));
    return false;
  }
  return true;
}

// Polls a non-blocking exclusive flock until the deadline. Owners release by
// unlock or by dying, neither of which can be waited for with a timeout on a
// blocking flock, so a short growing sleep keeps latency low without spinning.
bool flock_exclusive_until(int fd, int64_t timeout_ms) {
  // A timeout of 0 tries once and a negative one waits without end. Naps grow from 1 to 10 ms and
  // are cut to the time left: with a timeout of 5 they are 1, 2 and 2, followed by a last try.
  uint64_t start = monotonic_ms();
  uint64_t sleep_for = 1;
  while (true) {
    if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    uint64_t waited = monotonic_ms() - start;
    if (timeout_ms >= 0 && waited >= static_cast<uint64_t>(timeout_ms)) return false;
    uint64_t nap = sleep_for;
    if (timeout_ms >= 0) nap = std::min<uint64_t>(nap, static_cast<uint64_t>(timeout_ms) - waited);
    sleep_ms(nap);
    if (sleep_for < 10) ++sleep_for;
  }
}

// Whether /proc/locks lists a granted flock on the file (dev, ino). Returns
// -1 when /proc/locks cannot be read.
int proc_locks_holds(dev_t dev, ino_t ino) {
  std::ifstream in("/proc/locks");
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("->") != std::string::npos) continue;  // a blocked waiter
    std::istringstream fields(line);
    std::string tok;
    bool is_flock = false;
    int after = -1;
    while (fields >> tok) {
      if (!is_flock) {
        if (tok == "FLOCK") {
          is_flock = true;
          after = 0;
        }
        continue;
      }
      // FLOCK ADVISORY WRITE|READ pid maj:min:inode start end
      if (++after == 4) {
        unsigned int maj = 0, min = 0;
        unsigned long long inode = 0;
        if (std::sscanf(tok.c_str(), "%x:%x:%llu", &maj, &min, &inode) == 3 &&
            maj == major(dev) && min == minor(dev) && inode == static_cast<unsigned long long>(ino))
          return 1;
        break;
      }
    }
  }
  return 0;
}

}  // namespace

std::string named_object_dir() { return path_join(suite_data_dir(), "run"); }

// Characters outside the kept set become '_', so a name cannot contain a path separator:
// "Global\App 1" with ".lock" gives "Global_App_1.lock". Names that differ only in replaced
// characters share one object.
std::string named_object_path(const std::string& name, const char* suffix) {
  std::string file;
  file.reserve(name.size() + 8);
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    file += keep ? c : '_';
  }
  file += suffix;
  return path_join(named_object_dir(), file);
}

// ---- NamedMutex -------------------------------------------------------------

NamedMutex::~NamedMutex() { close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(other.fd_), owned_(other.owned_) {
  // The source gives up the descriptor; otherwise its destructor would close it and drop the lock
  // that has just moved here.
  other.fd_ = -1;
  other.owned_ = false;
}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    owned_ = other.owned_;
    other.fd_ = -1;
    other.owned_ = false;
  }
  return *this;
}

bool NamedMutex::open(const std::string& name, std::string* error) {
  close();
  if (!ensure_object_dir(error)) return false;
  std::string path = named_object_path(name, ".lock");
  fd_ = open_object_file(path, true, false);
  if (fd_ < 0) {
    set_error(error, errno_text(("cannot open " + path).c_str(), errno));
    return false;
  }
  return true;
}

bool NamedMutex::lock(int64_t timeout_ms) {
  if (fd_ < 0) return false;
  // Repeated calls are not counted here: one unlock() releases the lock however often lock()
  // returned true.
  if (owned_) return true;
  owned_ = flock_exclusive_until(fd_, timeout_ms);
  return owned_;
}

void NamedMutex::unlock() {
  if (fd_ < 0 || !owned_) return;
  flock_retry(fd_, LOCK_UN);
  owned_ = false;
}

void NamedMutex::close() {
  if (fd_ >= 0) {
    unlock();
    ::close(fd_);
  }
  fd_ = -1;
  owned_ = false;
}

// Asks without creating the file, and a missing file means not held. Reading /proc/locks comes
// first because it takes no lock, so it cannot make another process's attempt fail.
bool named_mutex_held(const std::string& name) {
  std::string path = named_object_path(name, ".lock");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  int held = proc_locks_holds(st.st_dev, st.st_ino);
  if (held >= 0) return held == 1;
  // Without /proc/locks, look with a shared lock: it fails exactly while an
  // owner holds the exclusive one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool busy = flock_retry(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

// ---- RecursiveNamedMutex ----------------------------------------------------

bool RecursiveNamedMutex::open(const std::string& name, std::string* error) {
  std::lock_guard<std::mutex> guard(mu_);
  // A second open keeps the file already open, whatever name is passed.
  if (file_.is_open()) return true;
  return file_.open(name, error);
}

bool RecursiveNamedMutex::is_open() const {
  std::lock_guard<std::mutex> guard(mu_);
  return file_.is_open();
}

// Ownership is won in two steps, first among the threads here and then among processes, with one
// deadline for both. Of 100 ms, a thread that waits 30 for the first step has 70 left for the
// second.
bool RecursiveNamedMutex::lock(int64_t timeout_ms) {
  const std::thread::id me = std::this_thread::get_id();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  std::unique_lock<std::mutex> lk(mu_);
  if (!file_.is_open()) return false;
  if (owner_ == me) {
    ++count_;
    return true;
  }
  while (owner_ != std::thread::id()) {
    if (timeout_ms < 0) {
      released_.wait(lk);
    } else if (released_.wait_until(lk, deadline) == std::cv_status::timeout &&
               owner_ != std::thread::id()) {
      return false;
    }
  }
  // Reserve the in-process ownership, then wait for the other processes
  // without holding mu_ so that unlock() and other waiters are not blocked.
  owner_ = me;
  // While count_ is 0 the mutex is only reserved: other threads wait, but owned_by_this_thread()
  // still says no.
  count_ = 0;
  int64_t left = -1;
  if (timeout_ms >= 0) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0, which tries the file once; a negative value would mean waiting without end.
    left = rest.count() > 0 ? rest.count() : 0;
  }
  lk.unlock();
  bool got = file_.lock(left);
  lk.lock();
  if (!got) {
    // The reservation is undone and the waiters woken, so that they can try for the file with
    // their own timeouts.
    owner_ = std::thread::id();
    released_.notify_all();
    return false;
  }
  count_ = 1;
  return true;
}

void RecursiveNamedMutex::unlock() {
  std::lock_guard<std::mutex> guard(mu_);
  if (owner_ != std::this_thread::get_id() || count_ <= 0) return;
  // Three locks need three unlocks; only the last one lets go of the file and wakes the waiting
  // threads.
  if (--count_ > 0) return;
  file_.unlock();
  owner_ = std::thread::id();
  released_.notify_all();
}

bool RecursiveNamedMutex::owned_by_this_thread() const {
  std::lock_guard<std::mutex> guard(mu_);
  return owner_ == std::this_thread::get_id() && count_ > 0;
}

// ---- NamedEvent -------------------------------------------------------------

NamedEvent::~NamedEvent() { close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

bool NamedEvent::create(const std::string& name, bool initially_set, std::string* error) {
  return attach(name, true, initially_set, error);
}

bool NamedEvent::open(const std::string& name, std::string* error) {
  return attach(name, false, false, error);
}

// A successful exclusive lock proves that no one has the event open, so a creator writes a fresh
// state and an opener fails. If the event is already held, a creator simply joins it and
// initially_set has no effect.
bool NamedEvent::attach(const std::string& name, bool create, bool initially_set, std::string* error) {
  close();
  // An opener creates neither folder nor files, so a missing file is reported as no such event.
  if (create && !ensure_object_dir(error)) return false;
  std::string path = named_object_path(name, ".event");
  // The guard serialises creators and openers, so "nobody holds the state
  // file" cannot change between the test and taking our shared hold.
  std::string guard_path = named_object_path(name, ".guard");
  int guard = open_object_file(guard_path, create, false);
  if (guard < 0) {
    set_error(error, errno == ENOENT ? std::string("no such event") : errno_text(("cannot open " + guard_path).c_str(), errno));
    return false;
  }
  flock_retry(guard, LOCK_EX);
  int fd = open_object_file(path, create, false);
  bool ok = false;
  if (fd < 0) {
    set_error(error, errno == ENOENT ? std::string("no such event") : errno_text(("cannot open " + path).c_str(), errno));
  } else if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody has the event open: it does not exist until someone creates it.
    if (create) {
      const char state = initially_set ? '1' : '0';
      ok = ::pwrite(fd, &state, 1, 0) == 1 && ::ftruncate(fd, 1) == 0;
      if (!ok) set_error(error, errno_text(("cannot write " + path).c_str(), errno));
    } else {
      set_error(error, "no such event");
    }
    // The exclusive lock becomes the shared hold while the guard is still locked. Changing a flock
    // is not atomic, and without the guard another process could find the file unheld in between.
    ok = ok && flock_retry(fd, LOCK_SH) == 0;
  } else {
    ok = flock_retry(fd, LOCK_SH) == 0;
    if (!ok) set_error(error, errno_text(("cannot lock " + path).c_str(), errno));
  }
  flock_retry(guard, LOCK_UN);
  ::close(guard);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

// Writing the byte also wakes waiters in other processes through their inotify watches.
bool NamedEvent::write_state(char state) {
  if (fd_ < 0) return false;
  return ::pwrite(fd_, &state, 1, 0) == 1;
}

bool NamedEvent::set() { return write_state('1'); }
bool NamedEvent::reset() { return write_state('0'); }

bool NamedEvent::is_set() const {
  if (fd_ < 0) return false;
  char state = 0;
  return ::pread(fd_, &state, 1, 0) == 1 && state == '1';
}

// Waiting does not clear the event, so it stays set for other waiters until reset(). The watch is
// added before the first is_set(), so a set() in between is not missed. A timeout of 0 just
// reports the current state.
bool NamedEvent::wait(int64_t timeout_ms) const {
  if (fd_ < 0) return false;
  uint64_t start = monotonic_ms();
  int watch_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch_fd >= 0 && inotify_add_watch(watch_fd, path_.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
    ::close(watch_fd);
    watch_fd = -1;
  }
  bool signalled = false;
  while (true) {
    if (is_set()) {
      signalled = true;
      break;
    }
    uint64_t waited = monotonic_ms() - start;
    if (timeout_ms >= 0 && waited >= static_cast<uint64_t>(timeout_ms)) break;
    // inotify wakes us at once; the bounded nap covers a missed or absent watch.
    uint64_t nap = watch_fd >= 0 ? 200 : 10;
    if (timeout_ms >= 0) nap = std::min<uint64_t>(nap, static_cast<uint64_t>(timeout_ms) - waited);
    if (watch_fd >= 0) {
      struct pollfd p = {watch_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(nap)) > 0) {
        char buf[4096];
        // Drains the queue until the non-blocking read finds nothing; events left in it would make
        // each later poll return at once.
        while (::read(watch_fd, buf, sizeof buf) > 0) {
        }
      }
    } else {
      sleep_ms(nap);
    }
  }
  if (watch_fd >= 0) ::close(watch_fd);
  return signalled;
}

void NamedEvent::close() {
  // The file itself remains; once the last hold is gone, open() no longer finds the event.
  if (fd_ >= 0) ::close(fd_);  // closing drops our shared hold
  fd_ = -1;
  path_.clear();
}

}  // namespace platform
