// A WaveCyclic pin view over an exclusive client of the device layer.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/ks_pin.h"

namespace platform {

namespace {

constexpr uint32_t kRangeRates[] = {32000,  44100,  48000,  88200,   96000,   176400,  192000,
                                    352800, 384000, 705600, 768000, 1411200, 1536000};
// Rate 0 is a placeholder: pin_info() sets the rate on a copy before testing the layout.
constexpr AudioFormat kLayouts[] = {{0, 2, 16, 16}, {0, 2, 24, 24}, {0, 2, 32, 24}, {0, 2, 32, 32}};

class AdapterPin : public KsPin {
 public:
  AdapterPin(std::unique_ptr<AudioClient> client, const AudioFormat& f) : client_(std::move(client)), format_(f) {}
  // The feeder must be joined before mu_ is taken, because feed() locks mu_ itself and a join
  // under the lock could wait forever. Packets still queued then complete as cancelled, so their
  // owners are not left waiting.
  ~AdapterPin() override {
    stop_feeder();
    std::lock_guard<std::mutex> lock(mu_);
    for (KsPacket* p : queue_) complete(p, AUDIO_E_CANCELLED);
    queue_.clear();
  }

  // Pause and Stop do the same here, and Acquire changes nothing. The queue and offset_ survive a
  // stop, so a later Run goes on inside the packet where feeding ended.
  uint32_t set_state(KsState state) override {
    if (state == KsState::Run) return start_feeder();
    if (state == KsState::Pause || state == KsState::Stop) stop_feeder();
    return AUDIO_OK;
  }
  uint32_t allocator_framing(uint32_t*, uint32_t*) override { return AUDIO_E_NOT_FOUND; }
  uint32_t rt_buffer(uint32_t, uint8_t**, uint32_t*) override { return AUDIO_E_WRONG_STATE; }
  uint32_t rt_register_notification(AudioEvent*) override { return AUDIO_E_WRONG_STATE; }
  uint32_t rt_position_register(uint32_t*) override { return AUDIO_E_NOT_FOUND; }
  uint64_t rt_read_position_register() override { return 0; }
  uint32_t rt_packet_count(uint32_t*) override { return AUDIO_E_NOT_FOUND; }
  // Both offsets are the bytes copied out of packets so far. Padding silence is not counted, and
  // neither a stop nor a cancel resets the figure.
  uint32_t audio_position(uint64_t* play, uint64_t* write) override {
    std::lock_guard<std::mutex> lock(mu_);
    *play = *write = played_;
    return AUDIO_OK;
  }

  uint32_t write_stream(KsPacket* packet) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (invalidated_) return AUDIO_E_DEVICE_INVALIDATED;
    // Only whole frames are taken: with a 4-byte block, 1920 bytes pass and 1922 are refused. This
    // keeps each copy in feed() on a frame boundary.
    if (!packet || !packet->data || packet->used > packet->bytes || packet->used % format_.block_align() != 0)
      return AUDIO_E_INVALID_ARG;
    packet->status = AUDIO_PENDING;
    packet->done.reset();
    queue_.push_back(packet);
    return AUDIO_PENDING;
  }

  uint32_t cancel_io() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (KsPacket* p : queue_) complete(p, AUDIO_E_CANCELLED);
    queue_.clear();
    // The front packet may be partly copied; without the reset the next packet would start at the
    // old offset.
    offset_ = 0;
    return AUDIO_OK;
  }

  std::unique_ptr<AudioDeviceWatch> watch_removal(std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(mu_);
    removal_ = std::move(callback);
    // The watch keeps a bare pointer to the pin, so it must be destroyed before the pin.
    struct Unwatch : AudioDeviceWatch {
      AdapterPin* pin;
      explicit Unwatch(AdapterPin* p) : pin(p) {}
      ~Unwatch() override {
        std::lock_guard<std::mutex> lock(pin->mu_);
        pin->removal_ = nullptr;
      }
    };
    return std::make_unique<Unwatch>(this);
  }

 private:
  // The status is stored before the event is set, so a thread woken by the event finds the final
  // result. The packet is not touched afterwards, since its owner may then free it.
  static void complete(KsPacket* p, uint32_t status) {
    p->status = status;
    p->done.set();
  }

  uint32_t start_feeder() {
    if (feeder_.joinable()) return AUDIO_OK;
    if (!initialised_) {
      uint32_t frames = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The first packet sets the period: 1920 bytes in 4-byte blocks are 480 frames, which at
        // 48000 Hz give 100000 units of 100 ns, or 10 ms. With nothing queued, a hundredth of a
        // second is used.
        if (!queue_.empty()) frames = queue_.front()->used / format_.block_align();
      }
      if (frames == 0) frames = std::max<uint32_t>(1, format_.rate / 100);
      int64_t hns = static_cast<int64_t>(frames) * 10000000 / format_.rate;
      uint32_t aligned = 0;
      uint32_t st = client_->initialize(format_, hns, &aligned);
      if (st != AUDIO_OK) return st;
      initialised_ = true;
      uint8_t* data = nullptr;
      uint32_t n = client_->buffer_frames();
      if (client_->get_buffer(n, &data) == AUDIO_OK) client_->release_buffer(n, true);
    }
    uint32_t st = client_->start();
    if (st != AUDIO_OK && st != AUDIO_E_WRONG_STATE) return st;
    // Cleared before the thread exists; a value left from the last stop would end the new feeder
    // at once.
    quit_ = false;
    feeder_ = std::thread([this] { feed(); });
    return AUDIO_OK;
  }

  // The client is stopped after the join, when feed() can no longer be inside a buffer call. The
  // removal callback runs on the feeder thread, so it must not lead here: the thread would join
  // itself.
  void stop_feeder() {
    if (!feeder_.joinable()) return;
    quit_ = true;
    quitEvent_.set();
    feeder_.join();
    client_->stop();
  }

  // Setting invalidated_ first makes write_stream() refuse new packets, so the queue stays empty
  // once drained. The callback is copied and called without mu_, which lets it call methods that
  // take the lock.
  void fail_all(uint32_t status) {
    std::function<void()> removal;
    {
      std::lock_guard<std::mutex> lock(mu_);
      invalidated_ = true;
      removal = removal_;
    }
    if (removal) removal();
    std::lock_guard<std::mutex> lock(mu_);
    for (KsPacket* p : queue_) complete(p, status);
    queue_.clear();
  }

  // Each period fills one client buffer from as many packets as it takes. If 1920 bytes are wanted
  // and two packets of 1200 wait, the first completes and the second gives 720, leaving offset_ at
  // 720 for the next period. A packet thus completes when its last byte is copied, not when it is
  // heard.
  void feed() {
    const uint32_t block = format_.block_align();
    for (;;) {
      AudioWait w = client_->wait_period(2000, &quitEvent_);
      if (w == AudioWait::Stop || quit_) return;
      if (w == AudioWait::Timeout) continue;
      uint32_t frames = client_->buffer_frames();
      uint8_t* data = nullptr;
      uint32_t st = client_->get_buffer(frames, &data);
      if (st == AUDIO_E_DEVICE_INVALIDATED) return fail_all(st);
      if (st != AUDIO_OK) continue;
      size_t want = static_cast<size_t>(frames) * block, have = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        while (have < want && !queue_.empty()) {
          KsPacket* p = queue_.front();
          size_t n = std::min<size_t>(want - have, p->used - offset_);
          std::memcpy(data + have, p->data + offset_, n);
          have += n;
          offset_ += n;
          if (offset_ >= p->used) {
            queue_.pop_front();
            offset_ = 0;
            complete(p, AUDIO_OK);
          }
        }
        played_ += have;
      }
      if (have < want) std::memset(data + have, 0, want - have);  // nothing queued: silence
      st = client_->release_buffer(frames, false);
      if (st == AUDIO_E_DEVICE_INVALIDATED) return fail_all(st);
    }
  }

  std::unique_ptr<AudioClient> client_;
  const AudioFormat format_;
  bool initialised_ = false;  // set state runs on the pin owner's thread
  std::thread feeder_;
  std::atomic<bool> quit_{false};
  AudioEvent quitEvent_;

  std::mutex mu_;  // guards the fields below
  std::deque<KsPacket*> queue_;
  size_t offset_ = 0;  // bytes of the front packet already played
  uint64_t played_ = 0;
  bool invalidated_ = false;
  std::function<void()> removal_;
};

class AdapterFilter : public KsFilter {
 public:
  explicit AdapterFilter(AudioDevicePtr device) : device_(std::move(device)) {
    info_.path = ks_adapter_filter_path(device_->info().instanceId);
    info_.friendlyName = device_->info().name;
    info_.containerId = device_->info().containerId;
  }
  const KsFilterInfo& info() const override { return info_; }
  uint32_t pin_count() override { return 2; }
  uint32_t pin_info(uint32_t pinId, KsPinInfo* out) override {
    if (!device_->active()) return AUDIO_E_DEVICE_INVALIDATED;
    *out = KsPinInfo{};
    if (pinId == 0) return AUDIO_OK;
    if (pinId != 1) return AUDIO_E_NOT_FOUND;
    out->renderSink = true;
    out->waveCyclic = true;
    std::lock_guard<std::mutex> lock(mu_);
    if (!rangesKnown_) {
      std::unique_ptr<AudioClient> client;
      // Without a client the pin is reported with no ranges, and rangesKnown_ stays false so that
      // the next call tries again.
      if (device_->activate_client(&client) != AUDIO_OK || !client) return AUDIO_OK;
      for (uint32_t r : kRangeRates) {
        uint32_t mn = 0, mx = 0;
        for (AudioFormat f : kLayouts) {
          f.rate = r;
          if (client->test_format(f) != AUDIO_OK) continue;
          if (!mn || f.validBits < mn) mn = f.validBits;
          mx = std::max(mx, f.validBits);
        }
        // One range per accepted rate, spanning the lowest to the highest valid bits: 16 and 24
        // accepted at 44100 give {44100, 44100, 16, 24, 2}. A rate with no accepted layout is left
        // out.
        if (mx) ranges_.push_back({r, r, mn, mx, 2});
      }
      rangesKnown_ = true;
    }
    out->ranges = ranges_;
    return AUDIO_OK;
  }
  uint32_t topology_nodes(uint32_t* count) override {
    *count = 0;
    return device_->active() ? AUDIO_OK : AUDIO_E_DEVICE_INVALIDATED;
  }
  uint32_t set_node_mute(uint32_t, bool) override { return AUDIO_E_NOT_FOUND; }
  uint32_t create_pin(uint32_t pinId, bool waveRT, const AudioFormat& format, std::unique_ptr<KsPin>* out) override {
    if (pinId != 1 || waveRT) return AUDIO_E_NOT_FOUND;
    std::unique_ptr<AudioClient> client;
    uint32_t st = device_->activate_client(&client);
    if (st != AUDIO_OK) return st;
    st = client->test_format(format);
    if (st != AUDIO_OK) return st;
    *out = std::make_unique<AdapterPin>(std::move(client), format);
    return AUDIO_OK;
  }

 private:
  AudioDevicePtr device_;
  KsFilterInfo info_;
  std::mutex mu_;
  bool rangesKnown_ = false;
  std::vector<KsDataRange> ranges_;
};

}  // namespace

std::string ks_adapter_filter_path(const std::string& instanceId) {
  std::string inst;
  // An id such as "USB\Dev1" becomes "usb#dev1". The unsigned cast is needed because tolower is
  // undefined for negative char values.
  for (char c : instanceId) inst += c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "\\\\?\\" + inst + "#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave";
}

KsFilterPtr ks_filter_over_device(const AudioDevicePtr& device) {
  return device ? std::make_shared<AdapterFilter>(device) : nullptr;
}

}  // namespace platform
