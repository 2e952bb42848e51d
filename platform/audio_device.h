#pragma once
// Output audio devices: the one door through which the output back ends, the
// hardware volume and the DAC watch reach a DAC.
//
// The shape follows what the back ends need: a stable list of render endpoints
// (name, id, instance id, USB flag, form factor, container id), an exclusive
// client with a format test, one buffer per period and an event per period, a
// "device invalidated" error when the device goes away, the endpoint's hardware
// volume, and arrival/removal notifications.
//
// Implementations: the virtual DAC (platform/virtual_dac.h, always built) and
// ALSA (platform/alsa_audio.h). A second implementation plugs in as another
// AudioSystem (set_audio_system); callers only see the interfaces below.
// The kernel-streaming back end sees the same devices through a pin-shaped
// view (platform/ks_pin.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Results of the device calls. The numbers are stable 32-bit codes so that log
// lines can show them ("0x%x"); 0 is success.
enum AudioStatus : uint32_t {
  AUDIO_OK = 0,
  AUDIO_E_NOT_INITIALIZED = 0x88890001u,       // the client is not initialised
  AUDIO_E_ALREADY_INITIALIZED = 0x88890002u,
  AUDIO_E_WRONG_STATE = 0x88890003u,           // start/stop/buffer call out of order
  AUDIO_E_DEVICE_INVALIDATED = 0x88890004u,    // the device went away (unplugged)
  AUDIO_E_BUFFER_TOO_LARGE = 0x88890006u,      // asked for more than the buffer has free
  AUDIO_E_UNSUPPORTED_FORMAT = 0x88890008u,
  AUDIO_E_DEVICE_IN_USE = 0x8889000Au,         // another exclusive client holds it
  AUDIO_E_BUFFER_SIZE_NOT_ALIGNED = 0x88890019u,
  AUDIO_E_NOT_FOUND = 0x80070490u,
  AUDIO_E_INVALID_ARG = 0x80070057u,
  AUDIO_E_FAIL = 0x80004005u,
};

// A short English text for a status ("device invalidated").
const char* audio_status_text(uint32_t status);

// Endpoint form factors the callers look at (the numbering of the original
// platform, so that configuration and logs keep their meaning).
enum AudioFormFactor : uint32_t {
  AUDIO_FORM_REMOTE_NETWORK = 0,
  AUDIO_FORM_SPEAKERS = 1,
  AUDIO_FORM_LINE_LEVEL = 2,
  AUDIO_FORM_HEADPHONES = 3,
  AUDIO_FORM_DIGITAL_AUDIO_DISPLAY = 7,
  AUDIO_FORM_SPDIF = 8,
  AUDIO_FORM_UNKNOWN = 10,
};

// The container id of a device that belongs to no physical container.
inline constexpr const char* kAudioNoContainerId = "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}";

struct AudioEndpointInfo {
  std::string name;            // friendly name (UTF-8)
  std::string id;              // endpoint id, stable across runs
  std::string instanceId;      // device instance id; "USB\..." for USB devices; empty = unreadable
  std::string enumeratorName;  // bus that enumerated the device ("USB", "HDAUDIO", ...)
  std::string containerId;     // "{...}"; kAudioNoContainerId when none
  bool usb = false;
  uint32_t formFactor = AUDIO_FORM_UNKNOWN;
  bool declaresDsd = false;    // the device's own descriptors announce native DSD
  std::string connectedFilter; // interface path of the kernel-streaming filter the
                               // endpoint's connector leads to; empty = none
};

// One PCM layout: interleaved little-endian signed integer samples. Packed means
// containerBits == validBits; padded means validBits left-justified in 32 bits.
struct AudioFormat {
  uint32_t rate = 0;
  uint32_t channels = 2;
  uint32_t containerBits = 0;  // 16, 24 or 32
  uint32_t validBits = 0;      // <= containerBits
  uint32_t block_align() const { return channels * containerBits / 8; }
};

// Auto-reset event that a caller can wait for together with a device's period
// event (the back ends' stop, wake and format-ready events).
class AudioEvent {
 public:
  AudioEvent();
  ~AudioEvent();
  AudioEvent(const AudioEvent&) = delete;
  AudioEvent& operator=(const AudioEvent&) = delete;
  bool valid() const { return fd_ >= 0; }
  void set();
  void reset();
  // Waits until set (true, and the event is reset) or timeoutMs passed (false);
  // a negative timeout waits forever.
  bool wait(int timeoutMs);
  int native_handle() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits for the first of the given events (nullptr entries are skipped); returns
// its index and resets it, or -1 after timeoutMs (negative = forever).
int audio_wait_any(AudioEvent* const* events, int count, int timeoutMs);

enum class AudioWait { Period, Stop, Timeout };

// The device's hardware volume control (the endpoint volume).
enum : uint32_t { AUDIO_HW_VOLUME = 1, AUDIO_HW_MUTE = 2 };

class AudioVolume {
 public:
  virtual ~AudioVolume() = default;
  // AUDIO_HW_VOLUME and/or AUDIO_HW_MUTE.
  virtual uint32_t hardware_support(uint32_t* mask) = 0;
  virtual uint32_t volume_range(float* minDb, float* maxDb, float* incrementDb) = 0;
  virtual uint32_t level_db(float* db) = 0;
  virtual uint32_t set_level_db(float db) = 0;
  virtual uint32_t mute(bool* muted) = 0;
  virtual uint32_t set_mute(bool muted) = 0;
};

// An exclusive-mode client of one device: format tests, then one initialised
// stream with a single buffer of buffer_frames() that the caller fills once per
// period event. Destroying the client closes the stream.
class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // AUDIO_OK when the device plays this format in exclusive mode.
  virtual uint32_t test_format(const AudioFormat& format) = 0;
  // Default and minimum device period in 100-ns units for a stream at this rate.
  virtual uint32_t device_period(uint32_t rate, int64_t* defaultHns, int64_t* minimumHns) = 0;
  // Opens the stream: exclusive, event-driven, buffer duration = period. On
  // AUDIO_E_BUFFER_SIZE_NOT_ALIGNED *alignedFrames holds the frame count the
  // device would take; the caller makes a new client and tries that.
  virtual uint32_t initialize(const AudioFormat& format, int64_t periodHns, uint32_t* alignedFrames) = 0;
  virtual uint32_t buffer_frames() = 0;
  // The whole buffer for the next period; data stays valid until release.
  virtual uint32_t get_buffer(uint32_t frames, uint8_t** data) = 0;
  // Hands frames back; silent = play silence instead of the bytes written.
  virtual uint32_t release_buffer(uint32_t frames, bool silent) = 0;
  virtual uint32_t start() = 0;
  virtual uint32_t stop() = 0;
  // Waits for the next period event, or the stop event (may be null).
  virtual AudioWait wait_period(int timeoutMs, AudioEvent* stopEvent) = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual const AudioEndpointInfo& info() const = 0;
  // True while the device is present (plugged in).
  virtual bool active() = 0;
  virtual uint32_t activate_client(std::unique_ptr<AudioClient>* client) = 0;
  // The endpoint volume; AUDIO_E_NOT_FOUND when the device has no volume control
  // at all (neither level nor mute).
  virtual uint32_t activate_volume(std::unique_ptr<AudioVolume>* volume) = 0;
  // True while other programs' audio sessions play on the device.
  virtual bool other_sessions_active() = 0;
};

using AudioDevicePtr = std::shared_ptr<AudioDevice>;

enum class AudioDeviceChange { Arrival, Removal };
using AudioDeviceCallback = std::function<void(AudioDeviceChange change, const std::string& endpointId)>;

// A running notification registration; destroying it ends the notifications
// (no callback runs after the destructor returns).
class AudioDeviceWatch {
 public:
  virtual ~AudioDeviceWatch() = default;
};

class KsFilter;

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // False when the devices cannot be listed at all (the answer is unknown, not
  // "no device").
  virtual bool can_enumerate() { return true; }
  // The present kernel-streaming render filters; none by default.
  virtual std::vector<std::shared_ptr<KsFilter>> ks_render_filters() { return {}; }
  // Present render endpoints in a stable order.
  virtual std::vector<AudioDevicePtr> active_render_devices() = 0;
  // The system's default render endpoint, or null.
  virtual AudioDevicePtr default_render_device() = 0;
  // The endpoint with this id, present or not; null when unknown.
  virtual AudioDevicePtr device_by_id(const std::string& id) = 0;
  // Arrival and removal notifications, on a thread of the implementation.
  virtual std::unique_ptr<AudioDeviceWatch> watch(AudioDeviceCallback callback) = 0;
};

// The process's audio system: the one set by set_audio_system, else the one
// default_audio_system (platform/alsa_audio.h) picks. Safe from any thread.
AudioSystem& audio_system();
// Replaces the audio system (tests, or a real back end chosen at start); null
// restores the default. The caller keeps the object alive while in use.
void set_audio_system(AudioSystem* system);

// Convenience over audio_system().
std::vector<AudioDevicePtr> audio_active_render_devices();
AudioDevicePtr audio_default_render_device();
AudioDevicePtr audio_device_by_id(const std::string& id);
std::unique_ptr<AudioDeviceWatch> audio_watch_devices(AudioDeviceCallback callback);

// Starts a thread with a small stack (64 KB when the system allows it, else the
// default); false when no thread could be made. The thread runs detached from
// the caller's object; join it through the handle.
class AudioThread {
 public:
  AudioThread() = default;
  ~AudioThread();
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;
  bool start(std::function<void()> body, size_t stackBytes);
  // Waits up to timeoutMs (negative = forever); true when the thread ended.
  bool join(int timeoutMs);
  bool running() const { return started_; }
  // Forgets a thread that did not end (it keeps running on its own).
  void abandon();

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool started_ = false;
};

}  // namespace platform
