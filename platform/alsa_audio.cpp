/*
 * Implements the audio interfaces over ALSA. Each query scans the configured PCMs and the sound
 * cards afresh, and a device made from the result hands out a client for playback or a volume
 * object for the card's mixer. A client opens its PCM on first use, must be initialised before
 * buffers are exchanged, and then cycles through wait_period, get_buffer and release_buffer. Loss
 * of the device is remembered in the client and reported by its buffer calls. A watch thread
 * compares successive scans to report arrivals and removals.
 */
#include "platform/alsa_audio.h"

#include <alsa/asoundlib.h>
#include <libudev.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/ks_pin.h"
#include "platform/text.h"
#include "platform/virtual_dac.h"

namespace platform {

namespace {

// What a scan learns about one playback device. It holds names and no open handles, so it can be
// copied and kept after the card is gone.
struct AlsaEndpoint {
  AudioEndpointInfo info;
  std::string pcm;     // name to open
  std::string cardId;  // empty for a configured PCM
  std::string mixer;   // "hw:CARD=<id>", empty = no mixer
};

// The variable is read again on every scan; when it is unset the list is empty.
std::vector<AlsaPcmEntry> configured_pcms() {
  const char* env = std::getenv("ORVIK_ALSA_PCMS");
  return env ? alsa_parse_pcm_list(env) : std::vector<AlsaPcmEntry>{};
}

// The present playback PCMs: configured ones first, then the cards' devices.
std::vector<AlsaEndpoint> scan_endpoints(bool* ok) {
  if (ok) *ok = true;
  std::vector<AlsaEndpoint> out;
  for (const AlsaPcmEntry& e : configured_pcms()) {
    AlsaEndpoint a;
    a.pcm = e.pcm;
    a.info.name = e.name;
    a.info.id = "alsa:" + e.pcm;
    // Configured PCMs are presented as USB devices, with an instance id of the same shape as those
    // of real USB cards below.
    a.info.usb = true;
    a.info.enumeratorName = "USB";
    a.info.instanceId = "USB\\ALSA\\" + e.pcm;
    a.info.containerId = kAudioNoContainerId;
    a.info.formFactor = AUDIO_FORM_SPEAKERS;
    a.info.connectedFilter = ks_adapter_filter_path(a.info.instanceId);
    out.push_back(a);
  }
  // -1 asks snd_card_next for the first card, and it sets card back to -1 after the last one.
  int card = -1;
  for (;;) {
    int rc = snd_card_next(&card);
    if (rc < 0) {
      // An error ends the scan but keeps the endpoints found so far; ok alone tells the caller
      // that the list may be incomplete.
      if (ok) *ok = false;
      break;
    }
    if (card < 0) break;
    char hw[32];
    std::snprintf(hw, sizeof hw, "hw:%d", card);
    snd_ctl_t* ctl = nullptr;
    // A card that cannot be opened, for instance because it was just unplugged, is skipped without
    // counting as a failed scan.
    if (snd_ctl_open(&ctl, hw, 0) < 0) continue;
    snd_ctl_card_info_t* ci;
    snd_ctl_card_info_alloca(&ci);
    if (snd_ctl_card_info(ctl, ci) < 0) {
      snd_ctl_close(ctl);
      continue;
    }
    // Copied into strings because the device names are combined with them after the control handle
    // is closed.
    std::string id = snd_ctl_card_info_get_id(ci);
    std::string cardName = snd_ctl_card_info_get_name(ci);
    bool usb = std::strcmp(snd_ctl_card_info_get_driver(ci), "USB-Audio") == 0;
    std::vector<std::pair<int, std::string>> devices;
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
      snd_pcm_info_t* pi;
      snd_pcm_info_alloca(&pi);
      snd_pcm_info_set_device(pi, static_cast<unsigned>(dev));
      snd_pcm_info_set_subdevice(pi, 0);
      snd_pcm_info_set_stream(pi, SND_PCM_STREAM_PLAYBACK);
      // Fails for a device without a playback stream, which keeps capture-only devices out of the
      // list.
      if (snd_ctl_pcm_info(ctl, pi) < 0) continue;
      devices.push_back({dev, snd_pcm_info_get_name(pi)});
    }
    snd_ctl_close(ctl);
    // Runs after all devices are collected, since the display name depends on their number: a
    // single device takes the card's name, several get their own name added.
    for (const auto& d : devices) {
      AlsaEndpoint a;
      // Addresses the card by its id and not its index, because the index can change when cards
      // are plugged in again.
      a.pcm = "hw:CARD=" + id + ",DEV=" + std::to_string(d.first);
      a.cardId = id;
      a.mixer = "hw:CARD=" + id;
      a.info.name = devices.size() == 1 ? cardName : cardName + " - " + d.second;
      a.info.id = "alsa:" + a.pcm;
      a.info.usb = usb;
      a.info.enumeratorName = usb ? "USB" : "ALSA";
      a.info.instanceId = (usb ? "USB\\ALSA\\" : "ALSA\\") + id + "\\" + std::to_string(d.first);
      a.info.containerId = kAudioNoContainerId;
      a.info.formFactor = AUDIO_FORM_SPEAKERS;
      a.info.connectedFilter = ks_adapter_filter_path(a.info.instanceId);
      out.push_back(a);
    }
  }
  return out;
}

// The steady clock does not jump when the system time is set, so the pacing that uses it stays
// even.
int64_t now_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// A configured PCM has no card to look for and always counts as present.
bool endpoint_present(const std::string& cardId) {
  if (cardId.empty()) return true;
  return snd_card_get_index(cardId.c_str()) >= 0;
}

// Takes the negative error codes ALSA returns. The group that ends in ENXIO means the device is
// gone or unusable, which callers see as an invalidated device; a code not listed becomes a
// general failure.
uint32_t status_of(int err) {
  switch (-err) {
    case EBUSY: return AUDIO_E_DEVICE_IN_USE;
    case ENODEV:
    case ENOENT:
    case EBADFD:
    case ENXIO: return AUDIO_E_DEVICE_INVALIDATED;
    case EINVAL: return AUDIO_E_UNSUPPORTED_FORMAT;
    default: return AUDIO_E_FAIL;
  }
}

// The ALSA sample format for a layout, or SND_PCM_FORMAT_UNKNOWN.
snd_pcm_format_t pcm_format(const AudioFormat& f) {
  if (f.containerBits == 16 && f.validBits == 16) return SND_PCM_FORMAT_S16_LE;
  if (f.containerBits == 24 && f.validBits == 24) return SND_PCM_FORMAT_S24_3LE;
  // S32_LE has its significant bits at the top, so it serves 24 valid bits in 32 as well; ALSA's
  // S24_LE would expect them in the low three bytes.
  if (f.containerBits == 32 && (f.validBits == 24 || f.validBits == 32)) return SND_PCM_FORMAT_S32_LE;
  return SND_PCM_FORMAT_UNKNOWN;
}

// Sets access, format, channels and rate on params; AUDIO_OK when the device
// takes the layout (for S32_LE: enough significant bits).
uint32_t constrain(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const AudioFormat& f) {
  // Each step narrows the set of configurations left by the one before, so hw ends up holding only
  // those that fit the whole layout. Nothing is installed on the device here, which lets
  // test_format use it as a mere question.
  snd_pcm_format_t fmt = pcm_format(f);
  if (fmt == SND_PCM_FORMAT_UNKNOWN || f.channels == 0 || f.rate == 0) return AUDIO_E_UNSUPPORTED_FORMAT;
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return AUDIO_E_FAIL;
  // Turned off before the rate is set, so that a converting plugin cannot accept a rate the device
  // does not run at.
  snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return AUDIO_E_UNSUPPORTED_FORMAT;
  if (snd_pcm_hw_params_set_format(pcm, hw, fmt) < 0) return AUDIO_E_UNSUPPORTED_FORMAT;
  if (snd_pcm_hw_params_set_channels(pcm, hw, f.channels) < 0) return AUDIO_E_UNSUPPORTED_FORMAT;
  if (snd_pcm_hw_params_set_rate(pcm, hw, f.rate, 0) < 0) return AUDIO_E_UNSUPPORTED_FORMAT;
  if (fmt == SND_PCM_FORMAT_S32_LE) {
    // A device with 24 significant bits takes a 24-in-32 layout but not a full 32-bit one. A value
    // of 0 or less means ALSA does not know, and the layout is then accepted.
    int sbits = snd_pcm_hw_params_get_sbits(hw);
    if (sbits > 0 && static_cast<uint32_t>(sbits) < f.validBits) return AUDIO_E_UNSUPPORTED_FORMAT;
  }
  return AUDIO_OK;
}

// One playback stream, fed one period at a time. The caller fills a staging buffer between
// get_buffer and release_buffer, and release_buffer copies it into ALSA's ring.
class AlsaClient : public AudioClient {
 public:
  // A PCM of the configuration (no card) may take data as fast as it comes, as
  // the "null" and "file" plugins do: it is paced to real time here.
  AlsaClient(std::string pcm, std::string cardId)
      : name_(std::move(pcm)), cardId_(std::move(cardId)), paced_(cardId_.empty()) {}
  ~AlsaClient() override {
    if (pcm_) {
      // Drops the queued frames, so destruction does not wait for them to play out.
      snd_pcm_drop(pcm_);
      snd_pcm_close(pcm_);
    }
  }

  uint32_t test_format(const AudioFormat& format) override {
    uint32_t st = ensure_open();
    if (st != AUDIO_OK) return st;
    // Once the PCM is configured it is not probed again; the question is answered from the format
    // in use.
    if (initialised_) return format.rate == format_.rate && format.containerBits == format_.containerBits &&
                                     format.validBits == format_.validBits
                                 ? AUDIO_OK
                                 : AUDIO_E_UNSUPPORTED_FORMAT;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    return constrain(pcm_, hw, format);
  }

  uint32_t device_period(uint32_t rate, int64_t* defaultHns, int64_t* minimumHns) override {
    if (rate == 0) return AUDIO_E_INVALID_ARG;
    uint32_t st = ensure_open();
    if (st != AUDIO_OK) return st;
    // Times are in units of 100 ns. This fallback also applies after initialize(), when the
    // hardware is not asked.
    int64_t mn = 10000;  // 1 ms when the device does not say
    if (!initialised_) {
      snd_pcm_hw_params_t* hw;
      snd_pcm_hw_params_alloca(&hw);
      if (snd_pcm_hw_params_any(pcm_, hw) >= 0) {
        snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0);
        snd_pcm_uframes_t frames = 0;
        int dir = 0;
        // Rounded up so the period is never reported shorter than the device allows: 64 frames at
        // 48000 Hz are 13333.3 units and give 13334.
        if (snd_pcm_hw_params_get_period_size_min(hw, &frames, &dir) >= 0 && frames > 0)
          mn = static_cast<int64_t>((static_cast<uint64_t>(frames) * 10000000 + rate - 1) / rate);
      }
    }
    if (minimumHns) *minimumHns = mn;
    // The default is 10 ms, or the minimum where that is longer.
    if (defaultHns) *defaultHns = std::max<int64_t>(mn, 100000);
    return AUDIO_OK;
  }

  uint32_t initialize(const AudioFormat& format, int64_t periodHns, uint32_t* alignedFrames) override {
    // No size is ever suggested back: ALSA picks the nearest period itself, and buffer_frames()
    // tells which one it took.
    if (alignedFrames) *alignedFrames = 0;
    if (initialised_) return AUDIO_E_ALREADY_INITIALIZED;
    if (periodHns <= 0) return AUDIO_E_INVALID_ARG;
    uint32_t st = ensure_open();
    if (st != AUDIO_OK) return st;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    st = constrain(pcm_, hw, format);
    if (st != AUDIO_OK) return st;
    // Rounds to the nearest whole frame, with at least one: 1 ms at 44100 Hz is 44.1 frames and
    // becomes 44.
    snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(std::max<int64_t>(1, (periodHns * format.rate + 5000000) / 10000000));
    int dir = 0;
    snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir);
    // Aims at a ring of four periods, computed from the period ALSA just adjusted and not from the
    // one requested.
    snd_pcm_uframes_t buffer = period * 4;
    snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
    int rc = snd_pcm_hw_params(pcm_, hw);
    if (rc < 0) return status_of(rc);
    // Reads back what was really installed, because both sizes were only wishes until now.
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t boundary = 0;
    if (snd_pcm_sw_params_current(pcm_, sw) >= 0) {
      snd_pcm_sw_params_get_boundary(sw, &boundary);
      snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
      // The written position never reaches the boundary, so filling the ring does not start
      // playback by itself.
      snd_pcm_sw_params_set_start_threshold(pcm_, sw, boundary);  // started by start()
      snd_pcm_sw_params(pcm_, sw);
    }
    if ((rc = snd_pcm_prepare(pcm_)) < 0) return status_of(rc);
    // The members are set only after every step that can fail, so a failed call leaves the client
    // uninitialised and a further attempt is allowed.
    format_ = format;
    // The caller's buffer is one period, not the whole ring.
    bufferFrames_ = static_cast<uint32_t>(period);
    ringFrames_ = static_cast<uint32_t>(buffer);
    data_.assign(static_cast<size_t>(bufferFrames_) * format.block_align(), 0);
    initialised_ = true;
    return AUDIO_OK;
  }

  uint32_t buffer_frames() override { return initialised_ ? bufferFrames_ : 0; }

  uint32_t get_buffer(uint32_t frames, uint8_t** data) override {
    if (!initialised_) return AUDIO_E_NOT_INITIALIZED;
    // A PCM that ALSA reports as disconnected is caught here, before the caller fills a buffer for
    // it.
    if (invalidated_ || disconnected()) return AUDIO_E_DEVICE_INVALIDATED;
    // Buffers are handed out one at a time; a second request before release_buffer is refused.
    if (got_) return AUDIO_E_WRONG_STATE;
    if (frames > bufferFrames_) return AUDIO_E_BUFFER_TOO_LARGE;
    got_ = true;
    gotFrames_ = frames;
    *data = data_.data();
    return AUDIO_OK;
  }

  uint32_t release_buffer(uint32_t frames, bool silent) override {
    if (!initialised_) return AUDIO_E_NOT_INITIALIZED;
    if (!got_) return AUDIO_E_WRONG_STATE;
    // Fewer frames than were requested may be released, but not more.
    if (frames > gotFrames_) return AUDIO_E_INVALID_ARG;
    // Cleared before the loss check, so the get and release pair is closed even when the device
    // has gone.
    got_ = false;
    if (invalidated_) return AUDIO_E_DEVICE_INVALIDATED;
    // Zero bytes are silence in the signed sample formats that pcm_format offers.
    if (silent) std::memset(data_.data(), 0, static_cast<size_t>(frames) * format_.block_align());
    const uint8_t* p = data_.data();
    uint32_t left = frames;
    int spins = 0;
    while (left > 0) {
      // The PCM is non-blocking and may take only part of the data, so pointer and count advance
      // by what was accepted.
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, left);
      if (n >= 0) {
        p += static_cast<size_t>(n) * format_.block_align();
        left -= static_cast<uint32_t>(n);
        continue;
      }
      if (n == -EAGAIN) {
        // The ring is full: wait up to 10 ms for room and give up after 200 such rounds, about two
        // seconds in all. The count covers the whole call and is not reset by a partial write.
        if (++spins > 200) return AUDIO_E_FAIL;
        snd_pcm_wait(pcm_, 10);
        continue;
      }
      if (n == -EPIPE) {
        ++underruns_;  // the device ran dry: start again with this buffer
        snd_pcm_prepare(pcm_);
        // Preparing leaves the stream stopped, and the start threshold keeps writes from starting
        // it. The start therefore waits until this buffer is in the ring, and happens only if the
        // stream was running before.
        restartAfterWrite_ = started_;
        continue;
      }
      if (n == -EINTR) continue;
      // An error not handled above counts as loss of the device. The flag is never cleared, so the
      // caller needs a new client to go on.
      invalidated_ = true;
      return AUDIO_E_DEVICE_INVALIDATED;
    }
    if (restartAfterWrite_) {
      restartAfterWrite_ = false;
      snd_pcm_start(pcm_);
    }
    return AUDIO_OK;
  }

  uint32_t start() override {
    if (!initialised_) return AUDIO_E_NOT_INITIALIZED;
    if (started_) return AUDIO_E_WRONG_STATE;
    int rc = snd_pcm_start(pcm_);
    if (rc < 0) return status_of(rc);
    started_ = true;
    // Makes the first paced period due at once.
    nextDueNs_ = now_ns();
    return AUDIO_OK;
  }

  uint32_t stop() override {
    if (!initialised_) return AUDIO_E_NOT_INITIALIZED;
    // Discards what is still queued instead of playing it out.
    snd_pcm_drop(pcm_);
    started_ = false;
    return AUDIO_OK;
  }

  AudioWait wait_period(int timeoutMs, AudioEvent* stopEvent) override {
    if (!initialised_) return AudioWait::Timeout;
    int count = snd_pcm_poll_descriptors_count(pcm_);
    // The array holds up to eight ALSA descriptors and the stop event. A count that does not fit
    // becomes 0, which leaves the stop event and the poll timeout to wake the loop.
    if (count < 0 || count > 8) count = 0;
    pollfd fds[9];
    for (;;) {
      // Asked first in every round, so a stop request wins over a period that is ready.
      if (stopEvent && audio_wait_any(&stopEvent, 1, 0) == 0) return AudioWait::Stop;
      if (invalidated_ || disconnected()) {
        invalidated_ = true;
        return AudioWait::Period;  // the next buffer call reports the loss
      }
      // avail is the number of frames free in the ring. Once it reaches one period, a full buffer
      // can be written without waiting.
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (avail == -EPIPE) {
        ++underruns_;
        snd_pcm_prepare(pcm_);
        restartAfterWrite_ = started_;
        // After an underrun the ring is empty, so the caller is sent straight on to write;
        // release_buffer then restarts the stream.
        return AudioWait::Period;
      }
      if (avail < 0) {
        invalidated_ = true;
        return AudioWait::Period;
      }
      if (static_cast<snd_pcm_uframes_t>(avail) >= bufferFrames_) {
        // A real card is paced by its own hardware. Before start() there is no pacing either, so
        // the ring can be filled ahead.
        if (!paced_ || !started_) return AudioWait::Period;
        int64_t now = now_ns();
        if (now >= nextDueNs_) {
          // Advances from the previous due time and not from now, so small delays do not add up:
          // 480 frames at 48000 Hz move it by 10 ms.
          nextDueNs_ += static_cast<int64_t>(bufferFrames_) * 1000000000 / format_.rate;
          // After a long delay the schedule starts again from now. If a period was due at 100 ms
          // and the call comes at 150 ms, the next due time would be 110 ms; without this line the
          // missed periods would be handed out in a burst.
          if (nextDueNs_ < now) nextDueNs_ = now;
          return AudioWait::Period;
        }
        // Rounded up to whole milliseconds, so that the wait does not end just before the period
        // is due and spin.
        int ms = static_cast<int>((nextDueNs_ - now + 999999) / 1000000);
        if (stopEvent && audio_wait_any(&stopEvent, 1, ms) == 0) return AudioWait::Stop;
        if (!stopEvent) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        continue;
      }
      int n = count > 0 ? snd_pcm_poll_descriptors(pcm_, fds, static_cast<unsigned>(count)) : 0;
      if (n < 0) n = 0;
      // Placed directly behind ALSA's descriptors, so a stop request also ends the poll; the top
      // of the loop then returns Stop.
      if (stopEvent && stopEvent->valid()) {
        fds[n].fd = stopEvent->native_handle();
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        ++n;
      }
      // Waits in slices of at most one second, so an unplugged device is noticed even with a
      // negative, endless timeout.
      int wait = timeoutMs < 0 ? 1000 : std::min(timeoutMs, 1000);
      int r = poll(fds, static_cast<nfds_t>(n), wait);
      if (r == 0) {
        // Only a slice that ran out in full is deducted: 2500 ms are used up as 1000, 1000 and
        // 500.
        if (timeoutMs >= 0 && (timeoutMs -= wait) <= 0) return AudioWait::Timeout;
        continue;
      }
      if (r < 0 && errno != EINTR) return AudioWait::Timeout;
    }
  }

 private:
  // Opens the PCM on first need and keeps it open; later calls return at once. Methods that touch
  // pcm_ either call this first or require initialised_, which implies it.
  uint32_t ensure_open() {
    if (pcm_) return AUDIO_OK;
    if (!endpoint_present(cardId_)) return AUDIO_E_DEVICE_INVALIDATED;
    // Non-blocking mode makes a PCM used by another program fail with a busy error instead of
    // waiting for it.
    int rc = snd_pcm_open(&pcm_, name_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (rc < 0) {
      pcm_ = nullptr;
      return status_of(rc);
    }
    return AUDIO_OK;
  }

  // Needs an open PCM, so callers check initialised_ first.
  bool disconnected() { return snd_pcm_state(pcm_) == SND_PCM_STATE_DISCONNECTED; }

  const std::string name_, cardId_;
  snd_pcm_t* pcm_ = nullptr;
  bool initialised_ = false;
  AudioFormat format_;
  uint32_t bufferFrames_ = 0;
  uint32_t ringFrames_ = 0;
  // The staging buffer lent out by get_buffer. It is sized once in initialize(), so the pointer
  // stays valid until the client is destroyed.
  std::vector<uint8_t> data_;
  bool got_ = false;
  uint32_t gotFrames_ = 0;
  bool started_ = false;
  // Set for good once the device is lost; the buffer calls then report it.
  bool invalidated_ = false;
  // Set after an underrun on a running stream and cleared by the next release_buffer that gets all
  // its data written.
  bool restartAfterWrite_ = false;
  uint64_t underruns_ = 0;
  // Initialised from cardId_, so it must stay declared after it.
  const bool paced_;
  // When the next period may be handed out on a paced stream, in now_ns() time.
  int64_t nextDueNs_ = 0;
};

// The card's mixer, opened per call so that an unplugged card is noticed.
class Mixer {
 public:
  // Does not report errors itself: any failure leaves elem() null, and that is what callers test.
  explicit Mixer(const std::string& name) {
    if (snd_mixer_open(&m_, 0) < 0) {
      m_ = nullptr;
      return;
    }
    if (snd_mixer_attach(m_, name.c_str()) < 0 || snd_mixer_selem_register(m_, nullptr, nullptr) < 0 ||
        snd_mixer_load(m_) < 0) {
      snd_mixer_close(m_);
      m_ = nullptr;
      return;
    }
    static const char* kPreferred[] = {"PCM", "Master", "Speaker", "Headphone"};
    // The outer loop goes by name, so a "PCM" control wins over "Master" wherever the two stand in
    // the mixer's list. Inactive controls and those with neither volume nor switch are passed
    // over.
    for (const char* want : kPreferred) {
      for (snd_mixer_elem_t* e = snd_mixer_first_elem(m_); e && !elem_; e = snd_mixer_elem_next(e))
        if (snd_mixer_selem_is_active(e) && std::strcmp(snd_mixer_selem_get_name(e), want) == 0 &&
            (snd_mixer_selem_has_playback_volume(e) || snd_mixer_selem_has_playback_switch(e)))
          elem_ = e;
    }
    // With none of the preferred names present, the first active control with a playback volume or
    // switch is taken.
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(m_); e && !elem_; e = snd_mixer_elem_next(e))
      if (snd_mixer_selem_is_active(e) && (snd_mixer_selem_has_playback_volume(e) || snd_mixer_selem_has_playback_switch(e)))
        elem_ = e;
  }
  ~Mixer() {
    if (m_) snd_mixer_close(m_);
  }
  // The element belongs to the open mixer and must not be used after this object is gone.
  snd_mixer_elem_t* elem() const { return elem_; }

 private:
  snd_mixer_t* m_ = nullptr;
  snd_mixer_elem_t* elem_ = nullptr;
};

// Keeps only names and opens the mixer anew for every call, so each answer shows the card's state
// at that moment.
class AlsaVolume : public AudioVolume {
 public:
  AlsaVolume(std::string mixer, std::string cardId) : mixer_(std::move(mixer)), cardId_(std::move(cardId)) {}

  uint32_t hardware_support(uint32_t* mask) override {
    return with([&](snd_mixer_elem_t* e) {
      // ALSA gives levels in hundredths of a dB. A volume control without a usable dB range is not
      // reported as hardware volume, since the other methods work in dB.
      long mn = 0, mx = 0;
      bool vol = snd_mixer_selem_has_playback_volume(e) && snd_mixer_selem_get_playback_dB_range(e, &mn, &mx) == 0 && mn < mx;
      *mask = (vol ? AUDIO_HW_VOLUME : 0u) | (snd_mixer_selem_has_playback_switch(e) ? AUDIO_HW_MUTE : 0u);
      return AUDIO_OK;
    });
  }
  uint32_t volume_range(float* minDb, float* maxDb, float* incrementDb) override {
    return with([&](snd_mixer_elem_t* e) {
      long mn = 0, mx = 0, rmin = 0, rmax = 0;
      if (!snd_mixer_selem_has_playback_volume(e) || snd_mixer_selem_get_playback_dB_range(e, &mn, &mx) != 0 || mn >= mx)
        return AUDIO_E_NOT_FOUND;
      snd_mixer_selem_get_playback_volume_range(e, &rmin, &rmax);
      *minDb = static_cast<float>(mn / 100.0);
      *maxDb = static_cast<float>(mx / 100.0);
      *incrementDb = rmax > rmin ? static_cast<float>((mx - mn) / 100.0 / static_cast<double>(rmax - rmin)) : 0.0f;
      return AUDIO_OK;
    });
  }
  uint32_t level_db(float* db) override {
    return with([&](snd_mixer_elem_t* e) {
      long v = 0;
      if (!snd_mixer_selem_has_playback_volume(e) || snd_mixer_selem_get_playback_dB(e, SND_MIXER_SCHN_FRONT_LEFT, &v) != 0)
        return AUDIO_E_NOT_FOUND;
      *db = static_cast<float>(v / 100.0);
      return AUDIO_OK;
    });
  }
  uint32_t set_level_db(float db) override {
    // Refuses NaN and infinities, for which lround has no defined result.
    if (!std::isfinite(db)) return AUDIO_E_INVALID_ARG;
    return with([&](snd_mixer_elem_t* e) {
      if (!snd_mixer_selem_has_playback_volume(e)) return AUDIO_E_NOT_FOUND;
      return snd_mixer_selem_set_playback_dB_all(e, std::lround(db * 100.0), 0) == 0 ? AUDIO_OK : AUDIO_E_FAIL;
    });
  }
  uint32_t mute(bool* muted) override {
    return with([&](snd_mixer_elem_t* e) {
      // An ALSA playback switch that is on lets sound through, so mute is its opposite here and in
      // set_mute().
      int on = 1;
      if (!snd_mixer_selem_has_playback_switch(e) ||
          snd_mixer_selem_get_playback_switch(e, SND_MIXER_SCHN_FRONT_LEFT, &on) != 0)
        return AUDIO_E_NOT_FOUND;
      *muted = on == 0;
      return AUDIO_OK;
    });
  }
  uint32_t set_mute(bool muted) override {
    return with([&](snd_mixer_elem_t* e) {
      if (!snd_mixer_selem_has_playback_switch(e)) return AUDIO_E_NOT_FOUND;
      return snd_mixer_selem_set_playback_switch_all(e, muted ? 0 : 1) == 0 ? AUDIO_OK : AUDIO_E_FAIL;
    });
  }

 private:
  template <typename F>
  uint32_t with(F f) {
    // Checked before the mixer is opened, so an unplugged card is reported as invalidated and not
    // as a card without controls.
    if (!endpoint_present(cardId_)) return AUDIO_E_DEVICE_INVALIDATED;
    Mixer m(mixer_);
    if (!m.elem()) return AUDIO_E_NOT_FOUND;
    // The mixer closes when this returns, so f must not keep the element.
    return f(m.elem());
  }
  const std::string mixer_, cardId_;
};

class AlsaDevice : public AudioDevice {
 public:
  explicit AlsaDevice(AlsaEndpoint e) : e_(std::move(e)) {}
  const AudioEndpointInfo& info() const override { return e_.info; }
  bool active() override { return endpoint_present(e_.cardId); }
  uint32_t activate_client(std::unique_ptr<AudioClient>* client) override {
    if (!active()) return AUDIO_E_DEVICE_INVALIDATED;
    *client = std::make_unique<AlsaClient>(e_.pcm, e_.cardId);
    return AUDIO_OK;
  }
  uint32_t activate_volume(std::unique_ptr<AudioVolume>* volume) override {
    if (!active()) return AUDIO_E_DEVICE_INVALIDATED;
    if (e_.mixer.empty()) return AUDIO_E_NOT_FOUND;
    {
      // Opened just to see whether there is a control, and closed again at the end of the block. A
      // card without one fails here and not at the first volume call.
      Mixer m(e_.mixer);
      if (!m.elem()) return AUDIO_E_NOT_FOUND;
    }
    *volume = std::make_unique<AlsaVolume>(e_.mixer, e_.cardId);
    return AUDIO_OK;
  }
  bool other_sessions_active() override { return false; }

 private:
  const AlsaEndpoint e_;
};

std::set<std::string> present_ids() {
  std::set<std::string> ids;
  for (const AlsaEndpoint& e : scan_endpoints(nullptr)) ids.insert(e.info.id);
  return ids;
}

// udev "sound" events (and a once-a-second look where udev gives none).
class AlsaWatch : public AudioDeviceWatch {
 public:
  explicit AlsaWatch(AudioDeviceCallback cb) : cb_(std::move(cb)) {
    // Taken before the thread starts, so devices already present are not announced as arrivals.
    known_ = present_ids();
    thread_ = std::thread([this] { run(); });
  }
  ~AlsaWatch() override {
    // Set before the event, so that the woken thread finds it true and leaves without another
    // scan.
    quit_ = true;
    quitEvent_.set();
    // Waits for a callback that is still running. The watch must therefore not be destroyed from
    // inside its own callback, where the thread would have to join itself.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    udev* u = udev_new();
    udev_monitor* mon = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
    if (mon && (udev_monitor_filter_add_match_subsystem_devtype(mon, "sound", nullptr) < 0 ||
                udev_monitor_enable_receiving(mon) < 0)) {
      udev_monitor_unref(mon);
      mon = nullptr;
    }
    // Without a working monitor fd stays -1, and the loop lives on the quit event and the
    // one-second timeout alone.
    int fd = mon ? udev_monitor_get_fd(mon) : -1;
    while (!quit_) {
      pollfd fds[2] = {{quitEvent_.native_handle(), POLLIN, 0}, {fd, POLLIN, 0}};
      int r = poll(fds, fd >= 0 ? 2 : 1, 1000);
      if (quit_) break;
      // The events serve only as a wake-up call. They are drained unread, because the comparison
      // of two scans below finds out what changed.
      if (r > 0 && fd >= 0 && (fds[1].revents & POLLIN)) {
        while (udev_device* d = udev_monitor_receive_device(mon)) udev_device_unref(d);
      }
      std::set<std::string> now = present_ids();
      // Removals are reported before arrivals, on this thread. A device that left and came back
      // between two scans is not reported at all.
      for (const std::string& id : known_)
        if (!now.count(id)) cb_(AudioDeviceChange::Removal, id);
      for (const std::string& id : now)
        if (!known_.count(id)) cb_(AudioDeviceChange::Arrival, id);
      known_ = now;
    }
    if (mon) udev_monitor_unref(mon);
    if (u) udev_unref(u);
  }

  AudioDeviceCallback cb_;
  std::set<std::string> known_;
  // Atomic because the destructor writes it while the watch thread reads it.
  std::atomic<bool> quit_{false};
  AudioEvent quitEvent_;
  std::thread thread_;
};

class AlsaSystem : public AudioSystem {
 public:
  std::vector<AudioDevicePtr> active_render_devices() override {
    std::vector<AudioDevicePtr> out;
    for (const AlsaEndpoint& e : scan_endpoints(nullptr)) out.push_back(std::make_shared<AlsaDevice>(e));
    return out;
  }
  AudioDevicePtr default_render_device() override {
    std::vector<AudioDevicePtr> all = active_render_devices();
    // The first endpoint of the scan, so a configured PCM takes precedence over every card.
    return all.empty() ? nullptr : all.front();
  }
  AudioDevicePtr device_by_id(const std::string& id) override {
    // Scans again, so a device that has gone gives null even if its id came from an earlier list.
    for (const AlsaEndpoint& e : scan_endpoints(nullptr))
      if (e.info.id == id) return std::make_shared<AlsaDevice>(e);
    return nullptr;
  }
  std::unique_ptr<AudioDeviceWatch> watch(AudioDeviceCallback callback) override {
    return std::make_unique<AlsaWatch>(std::move(callback));
  }
  bool can_enumerate() override {
    bool ok = true;
    // Only a failure to step through the cards makes this false; having no cards at all still
    // counts as able to enumerate.
    scan_endpoints(&ok);
    return ok;
  }
  std::vector<std::shared_ptr<KsFilter>> ks_render_filters() override {
    std::vector<std::shared_ptr<KsFilter>> out;
    for (const AudioDevicePtr& d : active_render_devices()) out.push_back(ks_filter_over_device(d));
    return out;
  }
};

}  // namespace

// Entries are separated by ";" and written as pcm=name or just pcm. "hw:0=Desk;null" gives hw:0
// named Desk and null named after itself.
std::vector<AlsaPcmEntry> alsa_parse_pcm_list(const std::string& text) {
  std::vector<AlsaPcmEntry> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t semi = text.find(';', start);
    std::string item = trim(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    // Moving past size() ends the loop after the last entry, which has no ";" behind it.
    start = semi == std::string::npos ? text.size() + 1 : semi + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    AlsaPcmEntry e;
    e.pcm = trim(item.substr(0, eq));
    e.name = eq == std::string::npos ? e.pcm : trim(item.substr(eq + 1));
    if (e.name.empty()) e.name = e.pcm;
    // An entry without a PCM name is dropped, and so is whatever comes after the first 64.
    if (!e.pcm.empty() && out.size() < 64) out.push_back(e);
  }
  return out;
}

AudioSystem& alsa_audio_system() {
  // Created on first use and never deleted, so the reference stays valid even while static objects
  // are destroyed at exit.
  static AlsaSystem* s = new AlsaSystem;
  return *s;
}

// An explicit "alsa" or "virtual" decides first, then a non-empty list of virtual devices, then
// what the machine has. Any other value of the first variable is ignored.
AudioSystem& default_audio_system() {
  const char* which = std::getenv("ORVIK_AUDIO_SYSTEM");
  std::string w = which ? which : "";
  if (w == "alsa") return alsa_audio_system();
  if (w == "virtual") return virtual_dac_system();
  const char* vdacs = std::getenv("ORVIK_VIRTUAL_DACS");
  if (vdacs && *vdacs) return virtual_dac_system();
  // Worked out once per process: a card plugged in later does not change the choice, while the
  // variables above are read on every call.
  static const bool hasAlsa = [] {
    int card = -1;
    return (snd_card_next(&card) == 0 && card >= 0) || !configured_pcms().empty();
  }();
  return hasAlsa ? alsa_audio_system() : virtual_dac_system();
}

}  // namespace platform
