// The virtual DAC's kernel-streaming view: one filter per device with a bridge
// pin (0) and a render pin (1), topology nodes with mutes, and pins that play a
// WaveRT cyclic buffer or WaveCyclic packets in real time.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ks_pin.h"
#include "platform/virtual_dac_internal.h"

namespace platform {

namespace {

// Pin statistics and node mutes by device id, for the life of the process.
struct KsRegistry {
  // Guards stats and the contents of its entries. The pin's clock thread takes it while holding
  // its own mu_, so the order is pin first, registry second; code that holds this one must not go
  // on to lock a pin.
  std::mutex mu;
  std::map<std::string, VirtualDacKsStats> stats;
};

KsRegistry& ks_registry() {
  static KsRegistry* r = new KsRegistry;  // pins may outlive statics
  return *r;
}

// The caller holds the registry mutex. The first use of an id creates its entry, and a node count
// that differs from the stored one resets the whole list to muted: going from 2 nodes to 3 gives
// three muted nodes, whatever the old two were.
VirtualDacKsStats& stats_locked(const VirtualDacConfig& c) {
  VirtualDacKsStats& s = ks_registry().stats[c.id];
  if (s.nodeMuted.size() != c.topologyNodes) s.nodeMuted.assign(c.topologyNodes, true);
  return s;
}

template <typename F>
void with_stats(const VirtualDacConfig& c, F f) {
  // The mutex is not recursive, so f must neither call with_stats again nor ask for
  // virtual_dac_ks_stats.
  std::lock_guard<std::mutex> lock(ks_registry().mu);
  f(stats_locked(c));
}

// A registration for the removal callback of one pin.
class RemovalWatch : public AudioDeviceWatch {
 public:
  RemovalWatch(std::shared_ptr<std::mutex> mu, std::shared_ptr<std::function<void()>> slot)
      : mu_(std::move(mu)), slot_(std::move(slot)) {}
  // The pin runs the callback while holding this same mutex, so destruction waits for a call in
  // progress, and no later removal can reach a callback whose captures are gone. The shared
  // pointers let the watch outlive the pin.
  ~RemovalWatch() override {
    std::lock_guard<std::mutex> lock(*mu_);
    *slot_ = nullptr;
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::function<void()>> slot_;
};

class VirtualPin : public KsPin {
 public:
  VirtualPin(const VirtualDacConfig& c, bool waveRT, const AudioFormat& f)
      : config_(c), waveRT_(waveRT), format_(f) {
    // Started in the body rather than the initialiser list because run() uses mu_, cv_ and the
    // queues, which are declared after clock_ and must be constructed first.
    clock_ = std::thread([this] { run(); });
  }

  ~VirtualPin() override {
    uint32_t stillPending = 0;
    {
      // Packets still held are counted and dropped without setting their events, so a caller must
      // not wait on them after closing the pin. Both lists are emptied under mu_, before the join,
      // so that the clock thread finds nothing left to complete.
      std::lock_guard<std::mutex> lock(mu_);
      stillPending = static_cast<uint32_t>(queue_.size() + cancelling_.size());
      // The handle closes: the device lets go of every packet without touching it again.
      queue_.clear();
      cancelling_.clear();
      quit_ = true;
    }
    cv_.notify_all();
    if (clock_.joinable()) clock_.join();
    // The join comes first because run() appends to the capture. The exclusive claim goes last, so
    // the next client cannot open the device while this recording is being finished.
    capture_.finish(framesCaptured_, underruns_);
    with_stats(config_, [&](VirtualDacKsStats& s) { s.pendingAtClose += stillPending; });
    vdac::release_exclusive(config_.id);
  }

  uint32_t set_state(KsState state) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (invalidated_) return AUDIO_E_DEVICE_INVALIDATED;
    // Acts on the change into Run alone; a repeated Run leaves the timing as it is. captureOpen_
    // is set even without a capture folder, and it stays set, so a later Run goes on in the same
    // recording.
    if (state == KsState::Run && state_ != KsState::Run) {
      if (!captureOpen_ && !config_.capture.empty()) capture_.open(config_.capture, format_, true);
      captureOpen_ = true;
      int64_t now = vdac::steady_ns();
      if (waveRT_ && !buffer_.empty()) {
        halfStartNs_ = now;
        capture_half_locked();
      }
      packetStartNs_ = now;
    }
    // Stop rewinds the position and goes back to the first half. Other states keep both, and the
    // position stops advancing because run() works on audio in Run alone.
    if (state == KsState::Stop) {
      playing_ = 0;
      positionBytes_ = 0;
    }
    state_ = state;
    cv_.notify_all();
    return AUDIO_OK;
  }

  // Offered for packet pins whose configuration sets a framing. With framing=480 and 8-byte frames
  // the suggested packet is 3840 bytes.
  uint32_t allocator_framing(uint32_t* frameSize, uint32_t* frames) override {
    if (waveRT_ || config_.framingFrames == 0) return AUDIO_E_NOT_FOUND;
    *frameSize = config_.framingFrames * format_.block_align();
    *frames = 4;
    return AUDIO_OK;
  }

  uint32_t rt_buffer(uint32_t requestedBytes, uint8_t** buffer, uint32_t* size) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!waveRT_) return AUDIO_E_WRONG_STATE;
    if (invalidated_) return AUDIO_E_DEVICE_INVALIDATED;
    uint32_t block = format_.block_align();
    // A configured frame count overrides the request. The size is checked in 64 bits, so a huge
    // count cannot wrap round to a small one and pass the 64 MiB limit.
    uint32_t frames = config_.rtBufferFrames ? config_.rtBufferFrames : requestedBytes / block;
    if (frames == 0 || static_cast<uint64_t>(frames) * block > 64u * 1024 * 1024) return AUDIO_E_INVALID_ARG;
    buffer_.assign(static_cast<size_t>(frames) * block, 0);
    // The second half takes the odd frame: 7057 frames split into 3528 and 3529. Code that needs
    // the length or start of a half must therefore use halfFrames_ and not half the buffer.
    halfFrames_[0] = frames / 2;
    halfFrames_[1] = frames - frames / 2;
    *buffer = buffer_.data();
    *size = static_cast<uint32_t>(buffer_.size());
    return AUDIO_OK;
  }

  uint32_t rt_register_notification(AudioEvent* event) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!waveRT_ || buffer_.empty()) return AUDIO_E_WRONG_STATE;
    // The pointer is borrowed. The clock thread sets the event at each change of half, so it must
    // live until the pin is destroyed or another event is registered.
    notify_ = event;
    return AUDIO_OK;
  }

  uint32_t rt_position_register(uint32_t* widthBits) override {
    if (!waveRT_ || config_.positionRegisterBits == 0) return AUDIO_E_NOT_FOUND;
    *widthBits = config_.positionRegisterBits;
    return AUDIO_OK;
  }

  uint64_t rt_read_position_register() override {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t v = play_offset_locked();
    uint32_t w = config_.positionRegisterBits;
    // Keeps the low bits as a narrow register would: at 16 bits, byte 70000 reads as 4464, and the
    // reader has to handle the wrap. A width of 64 is returned whole because shifting by 64 is
    // undefined.
    return w >= 64 ? v : (v & ((uint64_t{1} << w) - 1));
  }

  // A setting of 0 means no counter, and 2 means a counter that exists but stays at zero.
  // Otherwise the value is the number of half changes so far.
  uint32_t rt_packet_count(uint32_t* count) override {
    if (!waveRT_ || config_.packetCount == 0) return AUDIO_E_NOT_FOUND;
    std::lock_guard<std::mutex> lock(mu_);
    *count = config_.packetCount == 2 ? 0u : packetCount_;
    return AUDIO_OK;
  }

  uint32_t audio_position(uint64_t* playOffset, uint64_t* writeOffset) override {
    if (!config_.audioPosition) return AUDIO_E_NOT_FOUND;
    std::lock_guard<std::mutex> lock(mu_);
    *playOffset = play_offset_locked();
    *writeOffset = *playOffset;
    return AUDIO_OK;
  }

  uint32_t write_stream(KsPacket* packet) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (waveRT_) return AUDIO_E_WRONG_STATE;
    if (invalidated_) return AUDIO_E_DEVICE_INVALIDATED;
    // A packet must hold whole frames and fit in its own storage. Zero used bytes are accepted;
    // such a packet has no duration and completes as soon as it reaches the front in Run.
    if (!packet || !packet->data || packet->used > packet->bytes || packet->used % format_.block_align() != 0)
      return AUDIO_E_INVALID_ARG;
    // Status and event are reset before the packet is queued. The pin keeps the caller's pointer,
    // so packet and data must stay valid until the event is set or the pin is destroyed.
    packet->status = AUDIO_PENDING;
    packet->done.reset();
    // With an idle device the packet starts now. Without this it would inherit a start time in the
    // past and finish early.
    if (queue_.empty()) packetStartNs_ = std::max(packetStartNs_, vdac::steady_ns());
    queue_.push_back(packet);
    cv_.notify_all();
    return AUDIO_PENDING;
  }

  uint32_t cancel_io() override {
    std::lock_guard<std::mutex> lock(mu_);
    // With a cancel delay the packets move to cancelling_ and stay pending until due, so the
    // caller still may not free them when this returns. Either way their audio is no longer played
    // or captured.
    int64_t due = vdac::steady_ns() + static_cast<int64_t>(config_.cancelDelayMs) * 1000000;
    for (KsPacket* p : queue_) {
      if (config_.cancelDelayMs == 0) {
        complete(p, AUDIO_E_CANCELLED);
      } else {
        cancelling_.push_back({p, due});
      }
    }
    queue_.clear();
    cv_.notify_all();
    return AUDIO_OK;
  }

  std::unique_ptr<AudioDeviceWatch> watch_removal(std::function<void()> callback) override {
    std::lock_guard<std::mutex> lock(*removalMu_);
    *removal_ = std::move(callback);
    return std::make_unique<RemovalWatch>(removalMu_, removal_);
  }

 private:
  static void complete(KsPacket* p, uint32_t status) {
    // The status is written before the event, so a thread woken by the event reads the final
    // result.
    p->status = status;
    p->done.set();
  }

  int64_t half_ns(int half) const {
    // Multiplied in 64 bits before dividing: 3528 frames at 44100 Hz last 80000000 ns.
    return static_cast<int64_t>(halfFrames_[half]) * 1000000000 / format_.rate;
  }

  uint32_t half_offset(int half) const { return half == 0 ? 0 : halfFrames_[0] * format_.block_align(); }

  // Bytes played since the stream began, within the current half by wall time.
  uint64_t play_offset_locked() const {
    if (!waveRT_) return positionBytes_;
    uint64_t within = 0;
    if (state_ == KsState::Run && format_.rate) {
      int64_t el = std::max<int64_t>(0, vdac::steady_ns() - halfStartNs_);
      uint64_t frames = static_cast<uint64_t>(el) * format_.rate / 1000000000;
      // Held to the last frame of the half, so the position cannot pass into audio the clock
      // thread has not yet taken. For a 480-frame half at 48000 Hz, 20 ms of elapsed time gives
      // 960 frames, cut to 479, until run() changes halves.
      within = std::min<uint64_t>(frames, halfFrames_[playing_] ? halfFrames_[playing_] - 1 : 0) * format_.block_align();
    }
    return positionBytes_ + within;
  }

  // The device begins to play the current half: it reads it now.
  void capture_half_locked() {
    uint32_t bytes = halfFrames_[playing_] * format_.block_align();
    // The half is copied whole at its start, so the writer must have filled it by then; bytes
    // written into it later miss this pass.
    capture_.append(buffer_.data() + half_offset(playing_), bytes);
    framesCaptured_ += halfFrames_[playing_];
  }

  void run() {
    int64_t nextPresence = vdac::steady_ns() + 100000000;
    std::unique_lock<std::mutex> lock(mu_);
    while (!quit_) {
      int64_t now = vdac::steady_ns();
      if (now >= nextPresence) {
        // The lock is dropped so that the presence check does not hold up calls on the pin. State
        // may change meanwhile, and so the loop starts over afterwards with a fresh time and a new
        // look at quit_.
        lock.unlock();
        bool present = vdac::is_present(config_.id);
        lock.lock();
        nextPresence = vdac::steady_ns() + 100000000;
        if (!present && !invalidated_) {
          // Set before the lock is released, so write_stream already refuses new packets while the
          // callback runs. The callback is called without mu_ and may use the pin's state and
          // packet methods, but it must not destroy its watch, which needs removalMu_.
          invalidated_ = true;
          // The removal notice comes first, then the packets fail.
          lock.unlock();
          {
            std::lock_guard<std::mutex> rl(*removalMu_);
            if (*removal_) (*removal_)();
          }
          lock.lock();
          for (KsPacket* p : queue_) complete(p, AUDIO_E_DEVICE_INVALIDATED);
          queue_.clear();
        }
        continue;
      }
      int64_t wake = nextPresence;
      // Runs in every state and also after removal, so a delayed cancellation completes even on a
      // stopped or lost pin.
      for (auto it = cancelling_.begin(); it != cancelling_.end();) {
        if (now >= it->second) {
          complete(it->first, AUDIO_E_CANCELLED);
          it = cancelling_.erase(it);
        } else {
          wake = std::min(wake, it->second);
          ++it;
        }
      }
      if (state_ == KsState::Run && !invalidated_) {
        if (waveRT_ && !buffer_.empty()) {
          int64_t end = halfStartNs_ + half_ns(playing_);
          if (now >= end) {
            positionBytes_ += halfFrames_[playing_] * format_.block_align();
            playing_ ^= 1;
            // The next half starts where the last one ended, not when the thread woke, so small
            // delays do not add up. If that next half would be over as well, its start moves to
            // now.
            halfStartNs_ = end;
            if (halfStartNs_ + half_ns(playing_) < now) halfStartNs_ = now;  // our own lateness
            ++packetCount_;
            capture_half_locked();
            with_stats(config_, [](VirtualDacKsStats& s) { ++s.notifications; });
            // Set after the new half has been captured: the half that just finished is the one the
            // writer may refill.
            if (notify_) notify_->set();
            end = halfStartNs_ + half_ns(playing_);
          }
          wake = std::min(wake, end);
        } else if (!waveRT_) {
          uint32_t block = format_.block_align();
          if (!queue_.empty()) {
            KsPacket* p = queue_.front();
            // A packet is captured at the end of its playing time, unlike a WaveRT half. For
            // example, 480 frames at 48000 Hz complete 10 ms after packetStartNs_.
            int64_t dur = static_cast<int64_t>(p->used / block) * 1000000000 / format_.rate;
            int64_t end = packetStartNs_ + dur;
            if (now >= end) {
              capture_.append(p->data, p->used);
              framesCaptured_ += p->used / block;
              positionBytes_ += p->used;
              queue_.pop_front();
              // Comes after the last read of the packet and its removal from the queue, since its
              // owner may reuse or free it once the event is set.
              complete(p, AUDIO_OK);
              with_stats(config_, [](VirtualDacKsStats& s) { ++s.packetsPlayed; });
              // Up to 20 ms late, the next packet follows on without a gap; beyond that it starts
              // now, so a long stall does not make the queue race to catch up. The loop then
              // repeats without waiting, as that packet may be due too.
              packetStartNs_ = end < now - 20000000 ? now : end;
              continue;
            }
            wake = std::min(wake, end);
          } else if (now > packetStartNs_ + 20000000) {
            // An empty queue counts one underrun for each stretch of just over 20 ms in Run, so a
            // 50 ms gap gives two at most.
            ++underruns_;  // nothing to play
            with_stats(config_, [](VirtualDacKsStats& s) { ++s.underruns; });
            packetStartNs_ = now;
            wake = std::min(wake, now + 20000000);
          } else {
            // One nanosecond past the limit, because the test above is strict; waking at exactly
            // 20 ms would find nothing to do and wait for zero time.
            wake = std::min(wake, packetStartNs_ + 20000001);
          }
        }
      }
      cv_.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(0, wake - vdac::steady_ns())));
    }
  }

  // A copy taken when the pin opens, so a later edit of the declaration does not change a running
  // stream.
  const VirtualDacConfig config_;
  const bool waveRT_;
  const AudioFormat format_;
  vdac::Capture capture_;  // under mu_
  std::thread clock_;
  // Separate from mu_ so that the removal callback can call back into the pin, and shared so that
  // a RemovalWatch can use it after the pin is gone.
  std::shared_ptr<std::mutex> removalMu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::function<void()>> removal_ = std::make_shared<std::function<void()>>();

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool quit_ = false;
  bool invalidated_ = false;
  bool captureOpen_ = false;
  KsState state_ = KsState::Stop;
  uint64_t framesCaptured_ = 0;
  uint64_t underruns_ = 0;
  uint64_t positionBytes_ = 0;
  // WaveRT
  std::vector<uint8_t> buffer_;
  uint32_t halfFrames_[2] = {0, 0};
  int playing_ = 0;
  int64_t halfStartNs_ = 0;
  uint32_t packetCount_ = 0;
  AudioEvent* notify_ = nullptr;
  // WaveCyclic
  std::deque<KsPacket*> queue_;
  std::vector<std::pair<KsPacket*, int64_t>> cancelling_;
  // Start time of the packet at the front, or the moment from which idleness is counted when the
  // queue is empty.
  int64_t packetStartNs_ = 0;
};

class VirtualFilter : public KsFilter {
 public:
  explicit VirtualFilter(const VirtualDacConfig& c) : config_(c) {
    info_.path = vdac::filter_path(c);
    info_.friendlyName = c.ksName.empty() ? c.name : c.ksName;
    info_.containerId = kAudioNoContainerId;
  }
  const KsFilterInfo& info() const override { return info_; }
  uint32_t pin_count() override { return 2; }

  uint32_t pin_info(uint32_t pinId, KsPinInfo* out) override {
    if (!vdac::is_present(config_.id)) return AUDIO_E_DEVICE_INVALIDATED;
    *out = KsPinInfo{};
    if (pinId == 0) return AUDIO_OK;  // the bridge pin toward the analogue side
    if (pinId != 1) return AUDIO_E_NOT_FOUND;
    out->renderSink = true;
    out->waveRT = config_.ksWaveRT;
    out->waveCyclic = config_.ksWaveCyclic;
    out->terminalType = config_.terminalType;
    // Start values that any declared format narrows. If maxBits is still 0 there were no formats,
    // and the pin reports no ranges.
    uint32_t minBits = 32, maxBits = 0;
    for (const VirtualDacFormat& f : config_.formats) {
      minBits = std::min(minBits, f.validBits);
      maxBits = std::max(maxBits, f.validBits);
    }
    if (maxBits == 0) return AUDIO_OK;
    // Each rate becomes a range of one value, with the bit depths spanning all formats: 16 and 24
    // give 16 to 24. A span can thus cover depths that are not declared, and create_pin does the
    // exact check.
    for (uint32_t r : config_.rates) out->ranges.push_back({r, r, minBits, maxBits, 2});
    if (config_.dsd && maxBits >= 24) {
      // DoP at the carrier rates, in 24 bits or more.
      for (uint32_t r : {176400u, 352800u, 705600u, 1411200u})
        if (std::find(config_.rates.begin(), config_.rates.end(), r) == config_.rates.end())
          out->ranges.push_back({r, r, std::max(minBits, 24u), maxBits, 2});
    }
    return AUDIO_OK;
  }

  uint32_t topology_nodes(uint32_t* count) override {
    if (!vdac::is_present(config_.id)) return AUDIO_E_DEVICE_INVALIDATED;
    *count = config_.topologyNodes;
    return AUDIO_OK;
  }

  uint32_t set_node_mute(uint32_t node, bool mute) override {
    if (!vdac::is_present(config_.id)) return AUDIO_E_DEVICE_INVALIDATED;
    // Also keeps the index valid, since with_stats sizes nodeMuted to this same count before the
    // lambda runs.
    if (node >= config_.topologyNodes) return AUDIO_E_NOT_FOUND;
    if (std::find(config_.refuseMute.begin(), config_.refuseMute.end(), node) != config_.refuseMute.end())
      return AUDIO_E_FAIL;
    with_stats(config_, [&](VirtualDacKsStats& s) { s.nodeMuted[node] = mute; });
    return AUDIO_OK;
  }

  uint32_t create_pin(uint32_t pinId, bool waveRT, const AudioFormat& format, std::unique_ptr<KsPin>* out) override {
    VirtualDacConfig c;
    bool present = false;
    // Reads the declaration again instead of using config_, so an edit made since the filter was
    // created decides what the new pin accepts.
    if (!vdac::current_config(config_.id, &c, &present) || !present) return AUDIO_E_DEVICE_INVALIDATED;
    if (pinId != 1 || (waveRT && !c.ksWaveRT) || (!waveRT && !c.ksWaveCyclic)) return AUDIO_E_NOT_FOUND;
    if (!virtual_dac_supports(c, format)) return AUDIO_E_UNSUPPORTED_FORMAT;
    // Claimed after all the refusals, so none of them has a claim to give back. From here the pin
    // owns it and releases it in its destructor.
    if (!vdac::claim_exclusive(c.id)) return AUDIO_E_DEVICE_IN_USE;
    with_stats(c, [](VirtualDacKsStats& s) { ++s.pinsCreated; });
    *out = std::make_unique<VirtualPin>(c, waveRT, format);
    return AUDIO_OK;
  }

 private:
  const VirtualDacConfig config_;
  KsFilterInfo info_;
};

}  // namespace

namespace vdac {

std::string filter_path(const VirtualDacConfig& c) {
  std::string id;
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // bytes above 127 can be. A USB device with id KS-1 gets a path containing
  // usb#vid_1209&pid_0001#ks-1.
  for (char ch : c.id) id += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return std::string("\\\\?\\") + (c.usb ? "usb#vid_1209&pid_0001#" : "root#media#") + id +
         "#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave";
}

std::shared_ptr<KsFilter> make_filter(const VirtualDacConfig& config) {
  return std::make_shared<VirtualFilter>(config);
}

}  // namespace vdac

VirtualDacKsStats virtual_dac_ks_stats(const std::string& id) {
  std::lock_guard<std::mutex> lock(ks_registry().mu);
  // Uses find so that a query does not create an entry; an unknown id gives default statistics.
  // The result is a copy and does not follow later changes.
  auto it = ks_registry().stats.find(id);
  return it == ks_registry().stats.end() ? VirtualDacKsStats{} : it->second;
}

}  // namespace platform
