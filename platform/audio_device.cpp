/*
 * Holds the device-independent part of the audio layer: status texts, waitable events, access to
 * the process's audio system and threads with a chosen stack size. Events are eventfd counters,
 * and every wait on them ends in audio_wait_any, which consumes the signal it reports. The free
 * device functions look up the current system on each call, so a system set explicitly takes
 * effect from the next call. A thread and its AudioThread object share one reference-counted
 * state, which lets either of them go first.
 */
#include "platform/audio_device.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/alsa_audio.h"
#include "platform/ks_pin.h"
#include "platform/virtual_dac.h"

namespace platform {

// Unknown codes get a general text, so the result is never null; the strings are literals and need
// no freeing.
const char* audio_status_text(uint32_t status) {
  switch (status) {
    case AUDIO_OK: return "success";
    case AUDIO_E_NOT_INITIALIZED: return "the audio client is not initialised";
    case AUDIO_E_ALREADY_INITIALIZED: return "the audio client is already initialised";
    case AUDIO_E_WRONG_STATE: return "audio call out of order";
    case AUDIO_E_DEVICE_INVALIDATED: return "the audio device went away";
    case AUDIO_E_BUFFER_TOO_LARGE: return "the device buffer has no room for that many frames";
    case AUDIO_E_UNSUPPORTED_FORMAT: return "format not supported by the device";
    case AUDIO_E_DEVICE_IN_USE: return "the device is in exclusive use by another stream";
    case AUDIO_E_BUFFER_SIZE_NOT_ALIGNED: return "buffer size not aligned for the device";
    case AUDIO_E_NOT_FOUND: return "not found";
    case AUDIO_E_INVALID_ARG: return "invalid argument";
    default: return "audio device call failed";
  }
}

// --- events --------------------------------------------------------------

AudioEvent::AudioEvent() { fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

AudioEvent::~AudioEvent() {
  if (fd_ >= 0) close(fd_);
}

// Sets made before a wait merge into one wake-up, because a single read returns the whole counter
// and zeroes it.
void AudioEvent::set() {
  if (fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(fd_, &one, sizeof one);
  (void)n;  // EAGAIN only when the counter is saturated: it is set already
}

// The descriptor is non-blocking, so resetting an event that is not set returns at once.
void AudioEvent::reset() {
  if (fd_ < 0) return;
  uint64_t v;
  ssize_t n = read(fd_, &v, sizeof v);
  (void)n;
}

// A true result also clears the event; a negative timeout waits without limit.
bool AudioEvent::wait(int timeoutMs) {
  AudioEvent* self = this;
  return audio_wait_any(&self, 1, timeoutMs) == 0;
}

namespace {

int64_t now_ms() {
  using namespace std::chrono;
  // The steady clock keeps timeouts right when the wall clock is changed.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Consumes one signal; false when another waiter took it first.
bool take_signal(int fd) {
  uint64_t v;
  return read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
}

}  // namespace

// Returns the position of the consumed event in the caller's array, or -1 on timeout or a poll
// error. Only the first eight entries are watched.
int audio_wait_any(AudioEvent* const* events, int count, int timeoutMs) {
  constexpr int kMax = 8;
  if (count > kMax) count = kMax;
  pollfd fds[kMax];
  int index[kMax];
  int n = 0;
  for (int i = 0; i < count; ++i) {
    // Null and invalid entries are skipped, and index maps back to the caller's numbering: with
    // {null, A}, A sits in fds[0] but is reported as 1.
    if (events[i] == nullptr || !events[i]->valid()) continue;
    fds[n].fd = events[i]->native_handle();
    fds[n].events = POLLIN;
    fds[n].revents = 0;
    index[n] = i;
    ++n;
  }
  // A fixed deadline keeps interruptions and lost races from restarting the timeout: a 100 ms wait
  // interrupted after 30 ms goes on for about 70.
  int64_t deadline = timeoutMs >= 0 ? now_ms() + timeoutMs : 0;
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      int64_t left = deadline - now_ms();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    // Without a usable event this is a plain sleep for the timeout.
    int r = n > 0 ? poll(fds, static_cast<nfds_t>(n), wait) : poll(nullptr, 0, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return -1;
    // The lowest index wins when several are set, so a stop is never starved.
    for (int k = 0; k < n; ++k) {
      if ((fds[k].revents & POLLIN) && take_signal(fds[k].fd)) return index[k];
    }
    // Reached when poll saw a signal but another waiter consumed it first; the loop goes on with
    // the time left.
    if (timeoutMs >= 0 && now_ms() >= deadline) return -1;
  }
}

// --- the process's audio system -----------------------------------------

namespace {
// Not owned: nothing here deletes the system, so it must outlive its use. Null selects the
// default.
std::atomic<AudioSystem*> g_system{nullptr};
}

AudioSystem& audio_system() {
  // Pairs with the release store, so a thread that sees the pointer also sees the object set up
  // before it was published.
  AudioSystem* s = g_system.load(std::memory_order_acquire);
  return s ? *s : default_audio_system();
}

void set_audio_system(AudioSystem* system) { g_system.store(system, std::memory_order_release); }

std::vector<AudioDevicePtr> audio_active_render_devices() { return audio_system().active_render_devices(); }
AudioDevicePtr audio_default_render_device() { return audio_system().default_render_device(); }
AudioDevicePtr audio_device_by_id(const std::string& id) { return audio_system().device_by_id(id); }
std::unique_ptr<AudioDeviceWatch> audio_watch_devices(AudioDeviceCallback callback) {
  return audio_system().watch(std::move(callback));
}
std::vector<KsFilterPtr> ks_render_filters() { return audio_system().ks_render_filters(); }

// --- small-stack threads -------------------------------------------------

struct AudioThread::State {
  std::function<void()> body;
  std::mutex mu;  // guards done
  std::condition_variable cv;
  bool done = false;
  pthread_t handle{};
};

namespace {
void* audio_thread_main(void* arg) {
  auto* holder = static_cast<std::shared_ptr<AudioThread::State>*>(arg);
  // The thread's own reference keeps the state alive after abandon() has dropped the other one.
  std::shared_ptr<AudioThread::State> st = *holder;
  delete holder;
  st->body();
  {
    std::lock_guard<std::mutex> lock(st->mu);
    // Set under the mutex so that join() cannot miss the wake-up between testing done and going to
    // sleep.
    st->done = true;
  }
  st->cv.notify_all();
  return nullptr;
}
}  // namespace

AudioThread::~AudioThread() {
  // Waits without limit for the body to return, unless join() or abandon() has already let the
  // thread go.
  if (started_) join(-1);
}

bool AudioThread::start(std::function<void()> body, size_t stackBytes) {
  if (started_) return false;
  state_ = std::make_shared<State>();
  state_->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A zero size, or one the system rejects, leaves the default stack.
  bool sized = stackBytes > 0 && pthread_attr_setstacksize(&attr, stackBytes) == 0;
  auto* holder = new std::shared_ptr<State>(state_);
  int rc = pthread_create(&state_->handle, sized ? &attr : nullptr, audio_thread_main, holder);
  // A failed create never ran the thread function, so the holder is still ours and can be passed
  // again, this time with the default stack.
  if (rc != 0 && sized) rc = pthread_create(&state_->handle, nullptr, audio_thread_main, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    state_.reset();
    return false;
  }
  started_ = true;
  return true;
}

bool AudioThread::join(int timeoutMs) {
  if (!started_) return true;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (timeoutMs < 0) {
      state_->cv.wait(lock, [&] { return state_->done; });
    } else if (!state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state_->done; })) {
      // The thread stays attached after a timeout, so the caller can join again or abandon it.
      return false;
    }
  }
  // The lock has been released by now, which matters because dropping the state below may destroy
  // its mutex.
  pthread_join(state_->handle, nullptr);
  started_ = false;
  state_.reset();
  return true;
}

// Lets the thread run on by itself; whatever its body refers to must then outlive it.
void AudioThread::abandon() {
  if (!started_) return;
  pthread_detach(state_->handle);
  started_ = false;
  state_.reset();
}

}  // namespace platform
