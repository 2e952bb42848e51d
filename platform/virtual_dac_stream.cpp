// The virtual DAC's exclusive clients (clock, capture files, underruns) and
// its endpoint volume.

#include <fcntl.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/paths.h"
#include "platform/virtual_dac_internal.h"

namespace platform {

namespace {

using vdac::steady_ns;

// True when the bytes are what a DAC hears as silence: all zero, or DoP idle
// frames (marker 0x05/0xFA over the 0x69 pattern).
bool is_silence(const uint8_t* p, size_t bytes, uint32_t containerBytes) {
  bool zero = true;
  for (size_t i = 0; i < bytes; ++i) {
    if (p[i] != 0) {
      zero = false;
      break;
    }
  }
  // An empty range also counts as silence, as no byte contradicts it.
  if (zero) return true;
  // A DoP sample needs two payload bytes and a marker, so 16-bit containers can be silent through
  // zeros alone.
  if (containerBytes < 3) return false;
  for (size_t i = 0; i + containerBytes <= bytes; i += containerBytes) {
    // Samples are little-endian, so the marker is the last byte. In a 4-byte container the bytes
    // at 1, 2 and 3 are checked and the lowest is ignored.
    const uint8_t* s = p + i + containerBytes - 3;  // the top three bytes: payload, payload, marker
    if (s[0] != 0x69 || s[1] != 0x69 || (s[2] != 0x05 && s[2] != 0xFA)) return false;
  }
  return true;
}

// --- the exclusive client --------------------------------------------------

class VirtualClient : public AudioClient {
 public:
  // Takes no claim and opens no file, so several clients of one device can exist; initialize
  // decides which of them owns it.
  explicit VirtualClient(std::string id) : id_(std::move(id)) {}

  ~VirtualClient() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (clock_.joinable()) clock_.join();
    // A client that never initialised must not release the claim, as it may belong to another
    // client. The clock thread is joined first because it updates underruns_, and the capture is
    // finished before the device becomes free.
    if (initialised_) {
      capture_.finish(framesReleased_, underruns_);
      vdac::release_exclusive(id_);
    }
  }

  uint32_t test_format(const AudioFormat& format) override {
    VirtualDacConfig c;
    bool present = false;
    if (!vdac::current_config(id_, &c, &present) || !present) return AUDIO_E_DEVICE_INVALIDATED;
    return virtual_dac_supports(c, format) ? AUDIO_OK : AUDIO_E_UNSUPPORTED_FORMAT;
  }

  uint32_t device_period(uint32_t rate, int64_t* defaultHns, int64_t* minimumHns) override {
    VirtualDacConfig c;
    bool present = false;
    if (!vdac::current_config(id_, &c, &present) || !present) return AUDIO_E_DEVICE_INVALIDATED;
    if (rate == 0) return AUDIO_E_INVALID_ARG;
    // Rounded up so that the period is not shorter than the device's frames: 64 frames at 44100 Hz
    // are 14512.47 units of 100 ns, reported as 14513. Without a frame count the minimum is 10 ms,
    // which is also the least value given as the default.
    int64_t mn = c.periodFrames ? (static_cast<int64_t>(c.periodFrames) * 10000000 + rate - 1) / rate : 100000;
    if (minimumHns) *minimumHns = mn;
    if (defaultHns) *defaultHns = std::max<int64_t>(mn, 100000);
    return AUDIO_OK;
  }

  uint32_t initialize(const AudioFormat& format, int64_t periodHns, uint32_t* alignedFrames) override {
    if (alignedFrames) *alignedFrames = 0;
    if (initialised_) return AUDIO_E_ALREADY_INITIALIZED;
    VirtualDacConfig c;
    bool present = false;
    if (!vdac::current_config(id_, &c, &present) || !present) return AUDIO_E_DEVICE_INVALIDATED;
    if (!virtual_dac_supports(c, format)) return AUDIO_E_UNSUPPORTED_FORMAT;
    if (periodHns <= 0) return AUDIO_E_INVALID_ARG;
    int64_t minHns = 0;
    device_period(format.rate, nullptr, &minHns);
    // A period that is too short is raised to the minimum, not refused, so callers must read the
    // real size from buffer_frames.
    if (periodHns < minHns) periodHns = minHns;
    // The last step that can refuse: the returns above have no claim to undo, and a failed call
    // can be repeated on the same client.
    if (!vdac::claim_exclusive(id_)) return AUDIO_E_DEVICE_IN_USE;
    format_ = format;
    realClock_ = c.realClock;
    // Rounded to the nearest frame, and at least one: 20000 units at 44100 Hz are 88.2 frames, so
    // 88. The tick length is then derived from those 88 frames, 1995464 ns, and not from the
    // requested 2 ms.
    bufferFrames_ = static_cast<uint32_t>(std::max<int64_t>(1, (periodHns * format.rate + 5000000) / 10000000));
    periodNs_ = static_cast<int64_t>(bufferFrames_) * 1000000000 / format.rate;
    buffer_.assign(static_cast<size_t>(bufferFrames_) * format.block_align(), 0);
    if (!c.capture.empty()) capture_.open(c.capture, format, c.realClock);
    // The stream fields are all in place before the thread starts, as clock_thread reads them
    // without further checks.
    initialised_ = true;
    clock_ = std::thread([this] { clock_thread(); });
    return AUDIO_OK;
  }

  uint32_t buffer_frames() override { return initialised_ ? bufferFrames_ : 0; }

  uint32_t get_buffer(uint32_t frames, uint8_t** data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialised_) return AUDIO_E_NOT_INITIALIZED;
    if (invalidated_) return AUDIO_E_DEVICE_INVALIDATED;
    if (got_) return AUDIO_E_WRONG_STATE;
    // There is a single buffer, so it cannot be handed out while the device has yet to take the
    // last one. A request for zero frames is still allowed.
    if (frames > bufferFrames_ || (pending_ && frames > 0)) return AUDIO_E_BUFFER_TOO_LARGE;
    got_ = true;
    requested_ = false;
    gotFrames_ = frames;
    *data = buffer_.data();
    return AUDIO_OK;
  }

  uint32_t release_buffer(uint32_t frames, bool silent) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!initialised_) return AUDIO_E_NOT_INITIALIZED;
    if (!got_) return AUDIO_E_WRONG_STATE;
    if (frames > gotFrames_) return AUDIO_E_INVALID_ARG;
    // The buffer counts as returned even when the device is gone, whereas a frame count above what
    // was requested leaves it out, so the caller can release again.
    got_ = false;
    if (invalidated_) return AUDIO_E_DEVICE_INVALIDATED;
    if (frames == 0) return AUDIO_OK;
    size_t bytes = static_cast<size_t>(frames) * format_.block_align();
    // With the silent flag the buffer's contents are ignored and zeros are recorded in their
    // place.
    if (silent) {
      capture_.append_zeros(bytes);
    } else {
      capture_.append(buffer_.data(), bytes);
    }
    framesReleased_ += frames;
    pending_ = true;
    pendingSilent_ = silent || is_silence(buffer_.data(), bytes, format_.containerBits / 8);
    // The fast clock takes audible audio at once, which sets the next period event. Silence is
    // left to clock_thread, which spaces it one period apart; otherwise a feeder sending silence
    // would spin and fill the capture without pause.
    if (!realClock_ && started_ && !pendingSilent_) {
      consume_locked(steady_ns());
    } else {
      // Unlocked first so that the woken clock thread does not run straight into a held mutex.
      lock.unlock();
      cv_.notify_all();
    }
    return AUDIO_OK;
  }

  uint32_t start() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!initialised_) return AUDIO_E_NOT_INITIALIZED;
    if (invalidated_) return AUDIO_E_DEVICE_INVALIDATED;
    if (started_) return AUDIO_E_WRONG_STATE;
    started_ = true;
    int64_t now = steady_ns();
    nextTickNs_ = now;  // the first period starts now, with whatever was pre-rolled
    // Without this, pre-rolled audio on the fast clock would wait for the clock thread. A silent
    // pre-roll is left to that thread, which finds it due immediately the first time.
    if (!realClock_ && pending_ && !pendingSilent_) consume_locked(now);
    lock.unlock();
    cv_.notify_all();
    return AUDIO_OK;
  }

  uint32_t stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialised_) return AUDIO_E_NOT_INITIALIZED;
    started_ = false;
    return AUDIO_OK;
  }

  AudioWait wait_period(int timeoutMs, AudioEvent* stopEvent) override {
    // The lowest index wins when both are set, so a stop request is seen ahead of a pending
    // period.
    AudioEvent* events[2] = {stopEvent, &periodEvent_};
    int r = audio_wait_any(events, 2, timeoutMs);
    if (r == 0) return AudioWait::Stop;
    if (r == 1) return AudioWait::Period;
    return AudioWait::Timeout;
  }

 private:
  // The device takes the released buffer. mu_ held.
  void consume_locked(int64_t now) {
    // Clearing pending_ is what lets the next get_buffer succeed, so it has to happen before the
    // event wakes the feeder.
    pending_ = false;
    lastConsumeNs_ = now;
    requested_ = true;
    periodEvent_.set();
  }

  void clock_thread() {
    int64_t nextPresenceNs = steady_ns() + 100000000;
    std::unique_lock<std::mutex> lock(mu_);
    while (!quit_) {
      int64_t now = steady_ns();
      if (now >= nextPresenceNs) {
        // Presence is checked about every 100 ms and without the lock, so feeder calls are not
        // held up. The loop then restarts because quit_ and the times may have changed.
        lock.unlock();
        bool present = vdac::is_present(id_);
        lock.lock();
        nextPresenceNs = steady_ns() + 100000000;
        if (!present && !invalidated_) {
          invalidated_ = true;
          periodEvent_.set();  // wake the feeder: its next buffer call reports the loss
        }
        continue;
      }
      int64_t wake = nextPresenceNs;
      if (started_ && !invalidated_) {
        if (realClock_) {
          if (now >= nextTickNs_) {
            if (pending_) {
              consume_locked(now);
            } else {
              ++underruns_;  // the period plays silence, as hardware would
              // The feeder already has its request (or is filling the buffer):
              // a second event would only let it find the buffer still taken.
              if (!requested_ && !got_) {
                requested_ = true;
                periodEvent_.set();
              }
            }
            // Stepping from the planned tick keeps the rate exact. With 5 ms periods, a wake-up 12
            // ms late finds the next tick already past and sets it to now plus 5 ms, so the missed
            // ticks are not counted one by one.
            nextTickNs_ += periodNs_;
            if (nextTickNs_ <= now) nextTickNs_ = now + periodNs_;  // our own lateness is no underrun
          }
          wake = std::min(wake, nextTickNs_);
        } else if (pending_) {
          // Reached with the fast clock only. Silence waits until a period after the last buffer
          // was taken, while anything else is due now.
          int64_t due = pendingSilent_ ? lastConsumeNs_ + periodNs_ : now;
          if (now >= due) {
            consume_locked(now);
          } else {
            wake = std::min(wake, due);
          }
        }
      }
      // The wait releases mu_. Early or spurious wake-ups do no harm, as each pass works out again
      // what is due.
      cv_.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(0, wake - steady_ns())));
    }
  }

  const std::string id_;
  bool initialised_ = false;  // set once by initialize, before the clock thread starts
  AudioFormat format_;
  bool realClock_ = true;
  uint32_t bufferFrames_ = 0;
  int64_t periodNs_ = 0;
  std::vector<uint8_t> buffer_;
  vdac::Capture capture_;  // written by release_buffer (under mu_) and at destruction
  AudioEvent periodEvent_;
  std::thread clock_;

  std::mutex mu_;  // guards the stream state below
  std::condition_variable cv_;
  bool quit_ = false;
  bool started_ = false;
  bool invalidated_ = false;
  bool got_ = false;
  // Upper limit for the frame count in the matching release_buffer.
  uint32_t gotFrames_ = 0;
  bool pending_ = false;  // a released buffer waits for the device
  bool requested_ = false;  // an event asked for the next buffer; cleared by get_buffer
  bool pendingSilent_ = false;
  int64_t nextTickNs_ = 0;
  // Far enough in the past for the first silent buffer to be due at once, and far enough from the
  // limit for adding a period not to overflow.
  int64_t lastConsumeNs_ = INT64_MIN / 2;
  uint64_t framesReleased_ = 0;
  uint64_t underruns_ = 0;
};

// --- volume ------------------------------------------------------------------

class VirtualVolume : public AudioVolume {
 public:
  explicit VirtualVolume(std::string id) : id_(std::move(id)) {}

  uint32_t hardware_support(uint32_t* mask) override {
    return with_device([&](const VirtualDacConfig& d, vdac::VolumeState&) {
      *mask = (d.hasVolume ? AUDIO_HW_VOLUME : 0u) | (d.hasMute ? AUDIO_HW_MUTE : 0u);
      return AUDIO_OK;
    });
  }
  uint32_t volume_range(float* minDb, float* maxDb, float* incrementDb) override {
    return with_device([&](const VirtualDacConfig& d, vdac::VolumeState&) {
      if (!d.hasVolume) return AUDIO_E_NOT_FOUND;
      *minDb = static_cast<float>(d.volumeMinDb);
      *maxDb = static_cast<float>(d.volumeMaxDb);
      *incrementDb = static_cast<float>(d.volumeStepDb);
      return AUDIO_OK;
    });
  }
  uint32_t level_db(float* db) override {
    return with_device([&](const VirtualDacConfig& d, vdac::VolumeState& v) {
      if (!d.hasVolume) return AUDIO_E_NOT_FOUND;
      *db = static_cast<float>(v.levelDb);
      return AUDIO_OK;
    });
  }
  uint32_t set_level_db(float db) override {
    return with_device([&](const VirtualDacConfig& d, vdac::VolumeState& v) {
      if (!d.hasVolume) return AUDIO_E_NOT_FOUND;
      // NaN has to be refused here, since clamp would let it through. Finite values outside the
      // range are not errors: with a range of -127.5 to 0, -500 is stored as -127.5.
      if (!std::isfinite(db)) return AUDIO_E_INVALID_ARG;
      v.levelDb = std::clamp(static_cast<double>(db), d.volumeMinDb, d.volumeMaxDb);
      return AUDIO_OK;
    });
  }
  uint32_t mute(bool* muted) override {
    return with_device([&](const VirtualDacConfig& d, vdac::VolumeState& v) {
      if (!d.hasMute) return AUDIO_E_NOT_FOUND;
      *muted = v.muted;
      return AUDIO_OK;
    });
  }
  uint32_t set_mute(bool muted) override {
    return with_device([&](const VirtualDacConfig& d, vdac::VolumeState& v) {
      if (!d.hasMute) return AUDIO_E_NOT_FOUND;
      v.muted = muted;
      return AUDIO_OK;
    });
  }

 private:
  template <typename F>
  uint32_t with_device(F f) {
    // Looks the device up by id on every call. The level and mute live outside this object, so two
    // volumes for one device see each other's changes.
    return vdac::with_volume(id_, f);
  }

  const std::string id_;
};

}  // namespace

namespace vdac {

std::unique_ptr<AudioClient> make_client(const std::string& id) { return std::make_unique<VirtualClient>(id); }
std::unique_ptr<AudioVolume> make_volume(const std::string& id) { return std::make_unique<VirtualVolume>(id); }

}  // namespace vdac

}  // namespace platform
