// The kernel-streaming back end (WDM-KS): start and stop, the render thread,
// opening a stream on the pin that wdmks_filters.cpp chose (the format through
// out_negotiate, then a WaveRT buffer with its notification and position source,
// or four WaveCyclic packets), the WaveRT loop that refills the half the DAC is
// not playing, the WaveCyclic loop paced to real time, and the session state
// that other threads read.

#include "renderer/output/wdmks_backend.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "platform/ks_pin.h"
#include "renderer/output/device_list.h"
#include "renderer/output/hotplug.h"
#include "renderer/output/sink.h"
#include "renderer/output/wasapi_backend.h"
#include "renderer/output/wdmks_internal.h"

using platform::AudioEvent;
using platform::KsState;
using namespace wdmks_internal;

// State of the one session, shared by the control side, the render thread and the dispatch
// targets. wdmks_start fills it before the thread exists; from then until the join in wdmks_stop,
// pin, buffers and packets belong to the render thread. Other threads should read only the atomic
// fields.
WdmksModule wdmks_internal::g_k;

namespace {

constexpr size_t kRenderStack = 64 * 1024;
// Pause after a failed open. It is spent waiting on the stop event, so a stop cuts it short.
constexpr int kRetryMs = 2000;
// A running stream that signals no period or packet for this long counts as stalled: the loop
// ends, and the render thread closes the device and opens it again.
constexpr int kEventTimeoutMs = 2000;
constexpr uint32_t kSessionsIdleMs = 10000;

// The name of the open device for wdmks_session_info (other threads).
std::mutex g_open_name_lock;
std::string g_open_name;
// Copy of g_k.waveRT that other threads may read.
std::atomic<bool> g_open_wavert{false};

// --- WaveRT half choice and WaveCyclic pacing --------------------------------

}  // namespace

// Forgets all calibration. Source 1 is the driver's packet count, 2 its play position, and 0 means
// plain alternation of the halves.
void RtHalfPicker::begin(int source, bool canRead) {
  *this = RtHalfPicker{};
  this->source = source;
  this->canReadPosition = canRead;
}

// Decides between t, the half that alternation would fill, and the source's hint h. While both
// keep step, t ^ h stays constant; after eight equal readings that relation is locked and the hint
// rules. With relation 1, a missed period may give t = 1 and h = 1: the result is 1 ^ 1 = 0, and
// the halves are back in step. Until the lock the answer is t.
int RtHalfPicker::calibrate(int t, int h) {
  if (locked) return lockedRelation ^ h;
  int r = t ^ h;
  if (readings == 0 || r != kept) {
    // The first reading has nothing to compare with and just sets the relation. A later change
    // drops the packet count in favour of the play position if that can be read, else alternation.
    if (readings > 0) {
      // The relation moved: the source does not follow the halves.
      source = source == 1 && canReadPosition ? 2 : 0;
    }
    kept = r;
    readings = 1;
    return t;
  }
  if (++readings >= 8) {
    locked = true;
    lockedRelation = r;
    return lockedRelation ^ h;
  }
  return t;
}

// Turns the parity of the count into a hint. Which half an even count stands for need not be
// known, as calibrate() learns the relation. A failed read moves on to the next source and starts
// calibration afresh.
int RtHalfPicker::from_packet_count(int t, bool readOk, uint32_t count) {
  if (!readOk) {
    source = canReadPosition ? 2 : 0;
    *this = restart(source, canReadPosition);
    return t;
  }
  // Three repeats in a row mean that the counter is stuck. The limit matters once the relation is
  // locked: before that, a repeated count against an alternating t already changes the relation in
  // calibrate(), which drops the source.
  if (haveCount && count == lastCount) {
    if (++sameCount >= 3) {
      source = canReadPosition ? 2 : 0;
      *this = restart(source, canReadPosition);
      return t;
    }
  } else {
    sameCount = 0;
  }
  haveCount = true;
  lastCount = count;
  return calibrate(t, count % 2 == 0 ? 1 : 0);
}

int RtHalfPicker::from_play_position(int t, bool readOk, uint64_t playOffset, uint32_t bufferBytes,
                                     uint32_t firstHalfBytes) {
  if (!readOk) {
    source = 0;
    return t;
  }
  // Also keeps the modulo below from dividing by zero, since a bufferBytes of 0 returns here
  // whatever firstHalfBytes is.
  if (firstHalfBytes == 0 || firstHalfBytes >= bufferBytes) return t;
  uint64_t p = playOffset % bufferBytes;
  bool inFirst = p < firstHalfBytes;
  // Offset and length are taken within the half being played. In a half of 1920 bytes, a position
  // from 1728 on is within the last tenth and gives no reading, because the DAC may cross over
  // before the fill.
  uint64_t offset = inFirst ? p : p - firstHalfBytes;
  uint64_t length = inFirst ? firstHalfBytes : bufferBytes - firstHalfBytes;
  if (offset * 10 >= length * 9) return t;  // too near the end of its half to tell
  return calibrate(t, inFirst ? 1 : 0);
}

RtHalfPicker RtHalfPicker::restart(int source, bool canRead) {
  RtHalfPicker p;
  p.begin(source, canRead);
  return p;
}

// Returns how long to hold back the next packet, in 100 ns units; 0 means send it now. The first
// call falls due at baseHns itself, so it does not wait.
int64_t CyclicPacer::next_wait(int64_t now) {
  if (durationHns == 0) return 0;
  // Worked out from all frames since the base rather than by adding up packet durations, whose
  // rounding errors would pile up. At 48000 Hz with 480-frame packets, the third call has 960
  // frames behind it and is due 200000 units, or 20 ms, after the base.
  int64_t due = baseHns + static_cast<int64_t>(framesSinceBase * 10000000ull / rate);
  int64_t wait = 0;
  if (now > due + 4 * durationHns) {
    baseHns = now;  // more than four packets behind: start the clock again
    framesSinceBase = 0;
    ++restarts;
  } else if (due > now) {
    wait = due - now;
  }
  // Counts the packet about to be sent, also right after a restart, so that the following one
  // falls due one packet after the new base.
  framesSinceBase += packetFrames;
  return wait;
}

namespace {

// The steady clock does not jump when the system time is set, so pacing is undisturbed by it.
int64_t now_hns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

// --- open, feed, close -------------------------------------------------------

void free_stream_resources() {
  // The WaveRT buffer was handed out by the pin, so the pointer is just dropped. The packets are
  // freed here, so the device must have given them back first.
  g_k.rtBuffer = nullptr;
  g_k.rtSize = 0;
  g_k.halfFrames[0] = g_k.halfFrames[1] = 0;
  g_k.registerWidth = 0;
  g_k.notifyEvent.reset();
  for (auto& p : g_k.packets) p.reset();
  g_k.packetFrames = 0;
}

}  // namespace

// Leaves the device closed from any stage of opening, as each step copes with parts that were not
// created. The order matters: the removal watch goes before its pin, the pin is stopped before its
// packets are awaited, and buffers go last.
void wdmks_close() {
  g_k.removalWatch.reset();
  if (g_k.pin) {
    g_k.pin->set_state(KsState::Pause);
    g_k.pin->set_state(KsState::Stop);
    if (!g_k.waveRT) {
      // The device may still hold packets: cancel them and wait until each one
      // is back before its buffer goes.
      g_k.pin->cancel_io();
      for (auto& p : g_k.packets) {
        if (!p) continue;
        // Waits at most about a second for each packet, in steps of 10 ms, so a device that does
        // not answer cannot block the close for ever.
        for (int waited = 0; p->ks.status.load() == platform::AUDIO_PENDING && waited < 1000; waited += 10)
          p->ks.done.wait(10);
      }
    }
    g_k.pin.reset();
  }
  free_stream_resources();
  sink_lock();
  sink_state()->opened.rate = 0;
  sink_state()->opened.validBits = 0;
  sink_unlock();
  g_k.openedRate = 0;
  g_k.openedValidBits = 0;
  g_k.periodFrames = 0;
  g_k.open = 0;
}

namespace {

// Chooses what tells the WaveRT loop which half is free: the position register first, then the
// packet count, then the play position, else alternation. A source of 0 together with a register
// width means the register.
void query_position_register() {
  uint32_t width = 0;
  g_k.registerWidth = 0;
  // A width other than 32 or 64 bits is treated like a missing register.
  if (g_k.pin->rt_position_register(&width) == platform::AUDIO_OK && (width == 32 || width == 64)) {
    g_k.registerWidth = width;
    OUT_LOG(2, "WaveRT play-position register: %lu-bit - each period fills the half the DAC is not playing",
            static_cast<unsigned long>(width));
    g_k.positionSource = 0;
    return;
  }
  OUT_LOG(2,
          "WaveRT play-position register not offered by the driver - the half to fill is checked against the "
          "driver's packet count or play position when it gives one");
  uint64_t play = 0, write = 0;
  uint32_t count = 0;
  // Asked even when the packet count will be used, because the picker falls back to the play
  // position if the count proves unusable.
  g_k.canReadPosition = g_k.pin->audio_position(&play, &write) == platform::AUDIO_OK;
  if (g_k.pin->rt_packet_count(&count) == platform::AUDIO_OK) {
    g_k.positionSource = 1;
  } else {
    g_k.positionSource = g_k.canReadPosition ? 2 : 0;
  }
}

// Fills one packet from the sink and hands it to the device. The pre-fill passes null for both
// pointers, as there is no reopen to decide and no timing to record yet. The packet must stay
// alive and untouched until its completion is signalled.
int submit_packet(int index, int* reopenOut, SessionStats* stats) {
  CyclicPacket& p = *g_k.packets[index];
  if (stats) out_stats_lock_asked(stats);
  sink_lock();
  if (stats) out_stats_lock_held(stats);
  if (reopenOut) *reopenOut = out_reopen_needed(g_k.openedRate, g_k.settings.native, g_k.sourceBitsAtOpen);
  out_note_position();
  uint8_t changed = 0;
  sink_read(p.buffer.data(), g_k.packetFrames, g_k.bytesPerSample, &changed);
  sink_unlock();
  p.ks.used = g_k.packetFrames * g_k.blockAlign;
  uint32_t st = g_k.pin->write_stream(&p.ks);
  g_k.lastSubmitStatus = st;
  // A pending write is the normal case: the packet is queued and completes later.
  return (st == platform::AUDIO_PENDING || st == platform::AUDIO_OK) ? 1 : 0;
}

int fail_open() {
  wdmks_close();
  return 0;
}

}  // namespace

// Returns 1 with the pin in Pause and its buffers filled; the render thread sets it to Run. The
// device selection is kept between opens, so a plain format change skips the search, while reopen
// or an inactive endpoint forces a new one. After a 0 the render thread waits and tries again.
int wdmks_open_device(int reopen) {
  const std::string device = g_k.device;
  if (g_k.resolved && !reopen && g_k.endpoint && !g_k.endpoint->active()) {
    OUT_LOG(2, "cached WDM-KS device %s no longer active (WASAPI check) - re-resolving", device.c_str());
    g_k.resolved = false;
  }
  if (!g_k.resolved || reopen) {
    g_k.resolved = false;
    if (!wdmks_select_or_map(device)) {
      OUT_LOG(2, "WDM-KS device %s not currently available", device.c_str());
      return 0;
    }
    if (!find_render_pin()) return 0;
    clear_topology_mute();
    g_k.endpoint.reset();
    // Without a listed WASAPI endpoint of a matching name this stays null, and the activity check
    // at the next open is skipped.
    if (wasapi_name_matching(g_k.displayName.c_str(), nullptr, 0))
      g_k.endpoint = wasapi_endpoint_by_name(g_k.displayName.c_str());
    g_k.resolved = true;
  }
  out_wait_sessions_idle(g_k.endpoint.get(), kSessionsIdleMs, g_k.stopEvent.get());

  sink_lock();
  // With no pending rate the device opens at the current one.
  uint32_t rate = sink_state()->pending.rate ? sink_state()->pending.rate : sink_state()->current.rate;
  sink_unlock();
  WaveFormat format;
  uint32_t validBits = 0;
  // The format test creates a pin, so a successful negotiation leaves the pin that the rest of
  // this function works on.
  if (!out_negotiate(rate, &g_k.settings, &g_k.caps, create_pin_at_format, g_k.displayName.c_str(), &format,
                     &validBits)) {
    OUT_LOG(1, "format not supported at %u Hz on %s", rate, g_k.displayName.c_str());
    return 0;
  }
  sink_lock();
  // The lock was released during negotiation, so the pending format may have changed. The render
  // thread compares again with out_format_moved before it lets the pin run.
  sink_state()->current.rate = rate;
  g_k.sourceBitsAtOpen = sink_state()->pending.sourceBits;
  uint8_t pendingDop = sink_state()->pending.dop;
  sink_unlock();
  // The pin kind is published before the word, so a reader that sees this
  // session's word also sees its kind.
  g_open_wavert = g_k.waveRT;
  g_k.openedValidBits = validBits;
  g_k.bytesPerSample = format.bitsPerSample / 8u;
  g_k.blockAlign = format.blockAlign;

  uint32_t latency = g_k.latencyMs ? g_k.latencyMs : 80;
  // Rounded to the nearest frame: the default of 80 ms at 44100 Hz gives 3528 frames.
  uint32_t period = static_cast<uint32_t>(static_cast<double>(latency) / 1000.0 * rate + 0.5);

  if (!g_k.waveRT) {
    uint32_t frameSize = 0, frames = 0;
    if (g_k.pin->allocator_framing(&frameSize, &frames) == platform::AUDIO_OK) {
      OUT_LOG(2, "driver-reported WaveCyclic allocator framing on \"%s\": FrameSize=%lu Frames=%lu",
              g_k.displayName.c_str(), static_cast<unsigned long>(frameSize), static_cast<unsigned long>(frames));
      if (frameSize && g_k.blockAlign) {
        uint32_t o = frameSize / g_k.blockAlign;
        // The driver's figure may shrink the packet but not enlarge it. A FrameSize of 1920 bytes
        // at 4 bytes a frame is 480 frames, which replaces a period of 3528.
        if (o > 0 && o < period) {
          OUT_LOG(2, "shrinking WaveCyclic packet size from %u to %u frames to match driver's reported allocator framing",
                  period, o);
          period = o;
        }
      }
    }
    uint32_t bytes = g_k.blockAlign * period;
    if (bytes == 0) return fail_open();
    g_k.packetFrames = period;
    for (auto& p : g_k.packets) {
      p = std::make_unique<CyclicPacket>();
      p->buffer.assign(bytes, 0);
      // Points into the vector's storage, so the buffer must not be resized while the packet is in
      // use.
      p->ks.data = p->buffer.data();
      p->ks.bytes = bytes;
      p->ks.used = bytes;
    }
    g_k.periodFrames = period;
  } else {
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    uint32_t asked = 2 * g_k.blockAlign * period;
    uint32_t st = g_k.pin->rt_buffer(asked, &buffer, &size);
    if (st != platform::AUDIO_OK || size < 16 || !buffer) {
      OUT_LOG(1, "KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION failed (requested %lu bytes): %lu",
              static_cast<unsigned long>(asked), static_cast<unsigned long>(st));
      return fail_open();
    }
    // The driver may return another size than was asked for, so the halves come from the real one.
    // An odd frame goes to the second half: 961 frames split into 480 and 481.
    uint32_t frames = size / g_k.blockAlign;
    g_k.halfFrames[0] = frames / 2;
    g_k.halfFrames[1] = frames - frames / 2;
    if (g_k.halfFrames[0] == 0) {
      OUT_LOG(1, "driver returned a WaveRT buffer too small to split into two periods (%u bytes)", size);
      return fail_open();
    }
    if (size % g_k.blockAlign != 0 || frames % 2 != 0)
      OUT_LOG(2, "WaveRT buffer of %u bytes split into %u + %u frames", size, g_k.halfFrames[0], g_k.halfFrames[1]);
    g_k.rtBuffer = buffer;
    g_k.rtSize = size;
    std::memset(buffer, 0, size);
    g_k.notifyEvent = std::make_unique<AudioEvent>();
    st = g_k.pin->rt_register_notification(g_k.notifyEvent.get());
    if (st != platform::AUDIO_OK) {
      OUT_LOG(1, "KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT failed: %lu", static_cast<unsigned long>(st));
      return fail_open();
    }
    query_position_register();
    g_k.periodFrames = g_k.halfFrames[0];
  }

  if (g_k.pin->set_state(KsState::Acquire) != platform::AUDIO_OK ||
      g_k.pin->set_state(KsState::Pause) != platform::AUDIO_OK) {
    OUT_LOG(1, "KS pin ACQUIRE/PAUSE transition failed");
    return fail_open();
  }

  // The opened format is published before the pre-fill: the silence of the
  // first periods follows it, so a DoP session starts with DoP idle frames and
  // not with PCM zeros.
  g_k.openedRate = rate;
  sink_lock();
  SinkOpened& o = sink_state()->opened;
  o.rate = rate;
  o.validBits = validBits;
  o.native = g_k.settings.native;
  o.sourceBits = g_k.sourceBitsAtOpen;
  // The number of periods buffered ahead: two halves, or four packets.
  o.drainPeriods = g_k.waveRT ? 2 : 4;
  sink_unlock();

  if (g_k.waveRT) {
    uint8_t changed = 0;
    sink_lock();
    sink_read(g_k.rtBuffer, g_k.halfFrames[0], g_k.bytesPerSample, &changed);
    sink_read(g_k.rtBuffer + g_k.halfFrames[0] * g_k.blockAlign, g_k.halfFrames[1], g_k.bytesPerSample, &changed);
    sink_unlock();
  } else {
    for (int i = 0; i < kPackets; ++i) {
      if (!submit_packet(i, nullptr, nullptr)) {
        OUT_LOG(1, "IOCTL_KS_WRITE_STREAM failed for packet %u: %lu", static_cast<unsigned>(i), 1ul);
        return fail_open();
      }
    }
  }

  // Both halves are filled and the DAC starts with the first, so that is the first to come free.
  g_k.nextHalf = 0;
  g_k.open = 1;
  // Cleared before the watch is set up, so a removal reported from then on is not wiped out.
  g_k.removal = 0;
  g_k.removalWatch = g_k.pin->watch_removal(wdmks_removal_callback);
  sink_wake_engine();
  char original[16];
  if (pendingDop) {
    std::snprintf(original, sizeof original, "DSD");
  } else if (g_k.sourceBitsAtOpen) {
    std::snprintf(original, sizeof original, "%u-bit", g_k.sourceBitsAtOpen);
  } else {
    std::snprintf(original, sizeof original, "n/a");
  }
  {
    std::lock_guard<std::mutex> lock(g_open_name_lock);
    g_open_name = g_k.displayName;
  }
  g_open_wavert = g_k.waveRT;
  OUT_LOG(2, "opened %s (%s) at %u Hz, %u valid bits, %u frame period (original: %s)", g_k.displayName.c_str(),
          g_k.waveRT ? "WaveRT" : "WaveCyclic", rate, validBits, g_k.periodFrames.load(), original);
  return 1;
}

void wdmks_removal_callback() {
  // The flag is set before the event, so the render thread finds it when it wakes. Closing is left
  // to that thread, which owns the pin.
  g_k.removal.exchange(1);
  if (g_k.stopEvent) g_k.stopEvent->set();
}

// Refills one half per notification until a stop, a timeout or a format that needs a reopen. It
// leaves the pin open; the caller closes it.
void render_loop_wavert() {
  SessionStats stats;
  out_stats_init(&stats, static_cast<uint64_t>(g_k.halfFrames[0]) * 1000000 / g_k.openedRate, 0);
  sink_lock();
  out_clear_underruns();
  sink_unlock();
  RtHalfPicker picker;
  picker.begin(g_k.positionSource, g_k.canReadPosition);
  const uint32_t firstBytes = g_k.halfFrames[0] * g_k.blockAlign;
  const char* reason = nullptr;
  for (;;) {
    // The stop event stands first so that it wins when both are signalled.
    AudioEvent* events[2] = {g_k.stopEvent.get(), g_k.notifyEvent.get()};
    int w = platform::audio_wait_any(events, 2, kEventTimeoutMs);
    if (w == 0) break;
    if (w < 0) {
      reason = "notification wait timed out";
      break;
    }
    out_stats_event(&stats);
    int t = g_k.nextHalf;
    if (g_k.registerWidth) {
      // The register gives the playing half directly, so the other one is filled without
      // calibration. The modulo brings a running position into the buffer.
      uint64_t p = g_k.pin->rt_read_position_register() % g_k.rtSize;
      t = p < firstBytes ? 1 : 0;
    } else if (picker.source == 1) {
      uint32_t count = 0;
      bool ok = g_k.pin->rt_packet_count(&count) == platform::AUDIO_OK;
      t = picker.from_packet_count(t, ok, count);
    } else if (picker.source == 2) {
      uint64_t play = 0, write = 0;
      bool ok = g_k.pin->audio_position(&play, &write) == platform::AUDIO_OK;
      t = picker.from_play_position(t, ok, play, g_k.rtSize, firstBytes);
    }
    // Published for wdmks_session_info, as the picker may have changed its source during this
    // period.
    g_k.positionSource = g_k.registerWidth ? 0 : picker.source;
    out_stats_lock_asked(&stats);
    sink_lock();
    out_stats_lock_held(&stats);
    out_note_position();
    uint8_t changed = 0;
    sink_read(g_k.rtBuffer + (t ? firstBytes : 0), g_k.halfFrames[t], g_k.bytesPerSample, &changed);
    int reopen = out_reopen_needed(g_k.openedRate, g_k.settings.native, g_k.sourceBitsAtOpen);
    sink_unlock();
    // Follows the half really filled, so a correction also shifts the alternation from here on.
    g_k.nextHalf = 1 - t;
    if (reopen) break;
  }
  // A late period can leave the halves out of step, so the session's report says whether something
  // could put them right. An unlocked picker had merely alternated and could not.
  if (stats.lateEvents > 0) {
    if (g_k.registerWidth) {
      stats.note = "the driver's play-position register kept the buffer halves in step";
    } else if (picker.source == 1) {
      stats.note = picker.locked ? "late periods put right at the next period (driver packet count)"
                                 : "no usable play position from the driver, so the buffer halves may have been "
                                   "filled out of step until the device closed";
    } else if (picker.source == 2 && picker.locked) {
      stats.note = "late periods put right at the next period (driver play position)";
    } else {
      stats.note = "no usable play position from the driver, so the buffer halves may have been filled out of step "
                   "until the device closed";
    }
  }
  out_session_end("WDM-KS WaveRT", reason, 0, 0, &stats);
}

// Each packet that completes is refilled and sent again from the same slot. The pacer holds
// packets back to real time when the driver completes them too early.
void render_loop_wavecyclic() {
  CyclicPacer pacer;
  pacer.rate = g_k.openedRate;
  pacer.packetFrames = g_k.packetFrames;
  pacer.baseHns = now_hns();
  // 480 frames at 48000 Hz give 100000 units of 100 ns, or 10 ms; the statistics take the same
  // length in microseconds.
  pacer.durationHns = static_cast<int64_t>(static_cast<uint64_t>(g_k.packetFrames) * 10000000ull / g_k.openedRate);
  SessionStats stats;
  out_stats_init(&stats, static_cast<uint64_t>(pacer.durationHns / 10), 1);
  sink_lock();
  out_clear_underruns();
  sink_unlock();
  struct Failure {
    uint32_t completion, slot, error, bytes;
  } failures[4];
  uint32_t failed = 0, completions = 0, code = 0;
  const char* reason = nullptr;
  for (;;) {
    AudioEvent* events[kPackets + 1];
    for (int i = 0; i < kPackets; ++i) events[i] = &g_k.packets[i]->ks.done;
    events[kPackets] = g_k.stopEvent.get();
    // The stop event last in the list would lose to a busy packet: look at it first.
    int w = g_k.stopEvent->wait(0) ? kPackets : platform::audio_wait_any(events, kPackets + 1, kEventTimeoutMs);
    if (w == kPackets) break;
    if (w < 0) {
      reason = "wait timed out";
      break;
    }
    CyclicPacket& p = *g_k.packets[w];
    if (p.ks.status.load() == platform::AUDIO_PENDING) continue;  // a stale signal
    ++completions;
    uint32_t status = p.ks.status.load();
    // A failed packet is noted but still refilled and sent again; the loop ends only if the device
    // refuses the write. Details are kept for the first four failures, while the counter goes on.
    if (status != platform::AUDIO_OK) {
      if (failed < 4) failures[failed] = {completions, static_cast<uint32_t>(w), status, p.ks.used};
      ++failed;
    }
    out_stats_event(&stats);
    int64_t wait = pacer.next_wait(now_hns());
    if (wait > 0) {
      // Rounded up to whole milliseconds, so a packet is not sent early: a wait of 25001 units
      // becomes 3 ms. Waiting on the stop event lets a stop interrupt it.
      if (g_k.stopEvent->wait(static_cast<int>((wait + 9999) / 10000))) break;
    }
    int reopen = 0;
    if (!submit_packet(w, &reopen, &stats)) {
      reason = "packet resubmission failed (IOCTL_KS_WRITE_STREAM)";
      code = g_k.lastSubmitStatus;
      // A device that went away refuses the packet: that is a removal even if
      // its notice has not come (or came while the pin was closing).
      if (code == platform::AUDIO_E_DEVICE_INVALIDATED) g_k.removal = 1;
      break;
    }
    if (reopen) break;
  }
  out_session_end("WDM-KS WaveCyclic", reason, code, failed, &stats);
  for (uint32_t i = 0; i < failed && i < 4; ++i)
    OUT_LOG(1, "WDM-KS WaveCyclic: failed packet: completion %u of %u (slot %u), error %lu, %lu bytes",
            failures[i].completion, completions, failures[i].slot, static_cast<unsigned long>(failures[i].error),
            static_cast<unsigned long>(failures[i].bytes));
}

// Runs until running is cleared: waits while the sink is closed, then opens, plays and closes,
// over and over. A loop that ends for a new format or a timeout simply comes round to another
// open.
void wdmks_render_thread() {
  out_place_render_thread();
  for (;;) {
    if (!g_k.running) {
      wdmks_close();
      return;
    }
    sink_lock();
    bool closed = sink_state()->state == SINK_CLOSED;
    sink_unlock();
    if (closed) {
      AudioEvent* events[2] = {g_k.stopEvent.get(), g_k.wakeEvent.get()};
      // No timeout is needed, since wdmks_wake and wdmks_stop signal these events.
      platform::audio_wait_any(events, 2, -1);
      continue;
    }
    sink_lock();
    // Read and cleared under one lock, so a request made in between is not lost.
    int reopen = sink_state()->reopenWdmks;
    sink_state()->reopenWdmks = 0;
    sink_unlock();
    out_wait_for_format(g_k.formatReadyEvent.get());
    if (!wdmks_open_device(reopen)) {
      g_k.stopEvent->wait(kRetryMs);
      continue;
    }
    if (out_format_moved(g_k.openedRate, g_k.settings.native, g_k.sourceBitsAtOpen, "start")) {
      wdmks_close();
      continue;
    }
    int task = out_mmcss_begin();
    if (g_k.pin->set_state(KsState::Run) != platform::AUDIO_OK) {
      OUT_LOG(1, "KSPROPERTY_CONNECTION_STATE -> RUN failed");
    } else if (g_k.waveRT) {
      render_loop_wavert();
    } else {
      render_loop_wavecyclic();
    }
    out_mmcss_end(task);
    wdmks_close();
    // An unplug closes the sink and tells the engine, instead of retrying a device that has gone.
    // During a stop nothing is reported. Clearing resolved makes the next open search again.
    if (g_k.removal.exchange(0) && g_k.running) {
      g_k.resolved = false;
      sink_lock();
      sink_state()->state = SINK_CLOSED;
      sink_state()->dacUnplugged = 1;
      sink_unlock();
      sink_wake_engine();
    }
  }
}

// --- start and stop -----------------------------------------------------------

int wdmks_start(int logLevel, const OutputStartParams* params) {
  out_set_log_level(logLevel);
  OUT_LOG(2, "WDM-KS back end starting");
  sink_reset_state();
  clear_selection();
  g_k.pin.reset();
  g_k.endpoint.reset();
  free_stream_resources();
  // A name that is too long is cut off but still terminated.
  std::snprintf(g_k.device, sizeof g_k.device, "%s", params->device ? params->device : "default");
  g_k.latencyMs = params->latencyMs;
  // A limit other than 16, 24 or 32 bits counts as no limit.
  g_k.settings.maxValidBits =
      (params->maxBits == 16 || params->maxBits == 24 || params->maxBits == 32) ? params->maxBits : 0;
  g_k.settings.native = params->native;
  std::memset(&g_k.caps, 0, sizeof g_k.caps);
  g_k.openedRate = 0;
  g_k.openedValidBits = 0;
  g_k.bytesPerSample = 0;
  g_k.open = 0;
  g_k.removal = 0;
  if (g_k.latencyMs) OUT_LOG(2, "target latency: %u ms", g_k.latencyMs);
  if (g_k.settings.maxValidBits) OUT_LOG(2, "max bit depth: %u valid bits", g_k.settings.maxValidBits);
  OUT_LOG(2, "bit depth playback option: %s", g_k.settings.native ? "native" : "always max");
  out_set_cap_set(params->capSet);
  out_set_caps_known(0);
  if (!sink_init(logLevel, g_k.device, params->ringBytes, params->rateCaps ? params->rateCaps->rates : nullptr,
                 params->idleTimeoutMs))
    return 0;
  // Set before the thread starts, as its first check would otherwise end it at once. The events
  // must exist by then for the same reason: the thread waits on them without a null check.
  g_k.running = 1;
  g_k.stopEvent = std::make_unique<AudioEvent>();
  g_k.wakeEvent = std::make_unique<AudioEvent>();
  g_k.formatReadyEvent = std::make_unique<AudioEvent>();
  g_k.renderThread = std::make_unique<platform::AudioThread>();
  if (!g_k.renderThread->start(wdmks_render_thread, kRenderStack)) {
    OUT_LOG(0, "unable to start the render thread");
    g_k.running = 0;
    return 0;
  }
  // Without hot-plug monitoring playback still works, so a failure here is logged and the start
  // succeeds.
  if (!wasapi_notify_init(g_k.device, logLevel))
    OUT_LOG(1, "hot-plug monitoring unavailable - falling back to manual restart on device change");
  return 1;
}

int wdmks_stop() {
  OUT_LOG(2, "WDM-KS back end stopping");
  hotplug_stop();
  // Cleared before the event is signalled, so the woken thread sees it and does not open the
  // device again.
  g_k.running = 0;
  if (g_k.stopEvent) g_k.stopEvent->set();
  if (g_k.renderThread) {
    if (!g_k.renderThread->join(15000)) {
      OUT_LOG(1, "the render thread did not end within 15 s");
      // The thread may still be using these objects, so they are given up without being destroyed.
      // The resulting leak is the price of not freeing them under a live thread.
      g_k.renderThread->abandon();
      (void)g_k.renderThread.release();
      (void)g_k.stopEvent.release();
      (void)g_k.wakeEvent.release();
      (void)g_k.formatReadyEvent.release();
      (void)g_k.pin.release();
      return 0;
    }
    g_k.renderThread.reset();
  }
  // The events go only after the join, when nothing on the render thread can wait on them.
  g_k.stopEvent.reset();
  g_k.wakeEvent.reset();
  g_k.formatReadyEvent.reset();
  g_k.endpoint.reset();
  clear_selection();
  return 1;
}

// --- dispatch targets ----------------------------------------------------------

DeviceCaps* wdmks_caps() { return &g_k.caps; }
const OutputSettings* wdmks_settings() { return &g_k.settings; }
// The word length counts only while the device is open, so readers get 0 during an open that is
// not finished.
uint32_t wdmks_opened_valid_bits() { return g_k.open ? g_k.openedValidBits.load() : 0; }
uint32_t wdmks_container_bits() { return g_k.open ? g_k.bytesPerSample.load() * 8 : 0; }
void wdmks_format_ready() {
  if (g_k.formatReadyEvent) g_k.formatReadyEvent->set();
}
void wdmks_wake() {
  if (g_k.wakeEvent) g_k.wakeEvent->set();
}

// The fields are read one by one, so they may straddle an open or a close. The name and the pin
// kind keep their last values after a close; check open before relying on them.
WdmksSessionInfo wdmks_session_info() {
  WdmksSessionInfo i;
  i.open = g_k.open != 0;
  i.waveRT = g_open_wavert.load();
  i.periodFrames = g_k.periodFrames;
  i.positionSource = g_k.positionSource;
  std::lock_guard<std::mutex> lock(g_open_name_lock);
  i.displayName = g_open_name;
  return i;
}
