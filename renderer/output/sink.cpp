/*
 * Turns buffered frames into device periods: sink_read takes them from the ring, sink_pack applies
 * gain, dither or DoP markers, and sink_fill_silence fills whatever is left. The writer calls
 * sink_set_pending to describe the next stream and mark where it begins; sink_read copies that
 * description to current when the read position gets there. Start-up needs sink_reset_state before
 * sink_init, because the reset also wipes the defaults that sink_init sets. Ring and state share
 * one lock, which some functions take themselves and others, such as sink_read and sink_jump,
 * expect to be held already.
 */
#include "renderer/output/sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "renderer/output/device_list.h"
#include "renderer/output/output.h"

namespace {

constexpr uint64_t kFrameBytes = 8;
constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kChunkFrames = 256;

// The sink and its ring; every field is guarded by the ring's lock.
RingBuffer g_ring;
SinkState g_sink;
uint64_t g_history_bytes = 0;
int g_sink_log_level = 0;

// These run on across tracks and resets: the DoP marker keeps alternating and
// the dither generator keeps its sequence (touched only under the output lock).
uint8_t g_dop_marker = 0x05;
// The seed must not be zero: xorshift maps zero to zero, and the dither would vanish.
uint32_t g_dither = 0x9E3779B9u;

// Log level 0 silences everything, even messages of level 0; level 1 prints messages of levels 0
// and 1.
#define SINK_LOG(level, fmt, ...)                                                           \
  do {                                                                                      \
    if (g_sink_log_level > 0 && g_sink_log_level >= (level)) ENGINE_LOG(fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

bool no_decoder() { return false; }
void nothing() {}

// Both link pointers are constant-initialised, so another file's static initialiser can already
// register defaults.
const SinkLinks kNoLinks = {no_decoder, no_decoder, nothing, nothing, nothing};
const SinkLinks* g_default_links = &kNoLinks;
const SinkLinks* g_links = &kNoLinks;

uint32_t xorshift() {
  uint32_t s = g_dither;
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  g_dither = s;
  return s;
}

// Packed audio and idle frames draw from this one sequence, so the marker alternation is unbroken
// when playback turns to silence and back.
uint8_t next_marker() {
  uint8_t m = g_dop_marker;
  g_dop_marker = m == 0x05 ? 0xFA : 0x05;
  return m;
}

// Writes one sample in the device layout: the top bytesPerSample bytes, little-endian.
inline uint8_t* put_sample(uint8_t* d, int32_t v, uint32_t bytesPerSample) {
  // Samples are left-justified, so a narrower layout drops the low bytes: 0x11223344 becomes 33 22
  // 11 in three bytes and 22 11 in two.
  uint32_t u = static_cast<uint32_t>(v);
  switch (bytesPerSample) {
    case 4:
      d[0] = static_cast<uint8_t>(u);
      d[1] = static_cast<uint8_t>(u >> 8);
      d[2] = static_cast<uint8_t>(u >> 16);
      d[3] = static_cast<uint8_t>(u >> 24);
      return d + 4;
    case 3:
      d[0] = static_cast<uint8_t>(u >> 8);
      d[1] = static_cast<uint8_t>(u >> 16);
      d[2] = static_cast<uint8_t>(u >> 24);
      return d + 3;
    default:
      d[0] = static_cast<uint8_t>(u >> 16);
      d[1] = static_cast<uint8_t>(u >> 24);
      return d + 2;
  }
}

int32_t saturate(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// One PCM sample with its channel's gain: TPDF-dithered to e bits when the word
// is cut or scaled, else scaled and saturated.
int32_t pcm_sample(int32_t x, int32_t g, uint32_t e, bool requantise, bool invert) {
  // Zero samples and zero gain skip the dither, so digital silence stays exactly zero. The bounds
  // on e also keep the shifts below in range.
  if (e >= 16 && e <= 32 && g != 0 && x != 0 && (requantise || g != 65536)) {
    uint32_t r1 = xorshift();
    uint32_t r2 = xorshift();
    int64_t s = invert ? -1 : 1;
    // With Q16 gain the product has 48 bits of scale, and shifting by 48 - e leaves e bits. For e
    // = 24 each random term spans 24 bits, one output step; their difference is triangular noise
    // of up to one step either way, and 1 << 23 rounds to nearest.
    int64_t v = (static_cast<int64_t>(r1 >> (e - 16)) + (int64_t{1} << (47 - e)) + s * g * static_cast<int64_t>(x) -
                 static_cast<int64_t>(r2 >> (e - 16))) >>
                (48 - e);
    // Dither or gain can push a full-scale sample past the e-bit range, so it is clamped before it
    // is moved back to the top of the word.
    int64_t lo = -(int64_t{1} << (e - 1)), hi = (int64_t{1} << (e - 1)) - 1;
    v = std::clamp(v, lo, hi);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(v)) << (32 - e));
  }
  // Inversion happens in 64 bits because negating INT32_MIN does not fit 32 bits; saturate then
  // gives INT32_MAX.
  int64_t v = (static_cast<int64_t>(g) * x) >> 16;
  if (invert) v = -v;
  return saturate(v);
}

// Bytes from one ring position forward to another, across the wrap: in an 800-byte ring, from
// offset 792 to offset 16 is -776 + 800 = 24 bytes, or three frames. Equal positions give 0.
uint64_t ring_distance(const uint8_t* from, const uint8_t* to) {
  int64_t d = to - from;
  if (d < 0) d += static_cast<int64_t>(g_ring.size);
  return static_cast<uint64_t>(d);
}

bool must_reopen_for_pending() {
  const SinkState& s = g_sink;
  if (s.opened.rate != s.pending.rate) return true;
  if (s.pending.dop != s.opened.dop) return true;
  // Source depth matters only to a native device, and a pending depth of 0 never forces a reopen.
  if (s.opened.native && s.pending.sourceBits != 0 && s.pending.sourceBits != s.opened.sourceBits) return true;
  return false;
}

// Free space needed before a waiting decoder is woken: a quarter of the ring without its history,
// at most 64 MiB, in whole frames and never below one. This spares a wake-up for every period
// played.
uint64_t room_threshold() {
  uint64_t t = std::min<uint64_t>(64 * kMiB, (g_ring.size - g_ring.history_capacity) / 4);
  t &= ~uint64_t{7};
  return t ? t : 8;
}

std::string log_list(const char* what, const uint32_t* list, int n) {
  char text[256];
  size_t len = 0;
  text[0] = 0;
  for (int i = 0; i < n && list[i] != 0; ++i) {
    int w = std::snprintf(text + len, sizeof text - len, "%u ", list[i]);
    // On truncation snprintf has already terminated the text, so the shortened list can still be
    // printed.
    if (w < 0 || static_cast<size_t>(w) >= sizeof text - len) {
      len = sizeof text - 1;
      break;
    }
    len += static_cast<size_t>(w);
  }
  return std::string(what) + ": " + text;
}

}  // namespace

void sink_set_links(const SinkLinks* links) { g_links = links ? links : g_default_links; }

void sink_set_default_links(const SinkLinks* links) {
  // Compared before the default is replaced; afterwards a caller's own links could not be told
  // from the old default.
  const bool following = g_links == g_default_links;
  g_default_links = links ? links : &kNoLinks;
  if (following) g_links = g_default_links;
}

void sink_wake_engine() { g_links->engineWake(); }

SinkState* sink_state() { return &g_sink; }
RingBuffer* sink_ring() { return &g_ring; }
void sink_lock() { g_ring.lock.lock(); }
void sink_unlock() { g_ring.lock.unlock(); }
void sink_set_history_bytes(uint64_t bytes) { g_history_bytes = bytes; }

void sink_reset_state() {
  sink_lock();
  // Zero means SINK_IDLE and zero gain, not closed and unity; sink_init sets those.
  std::memset(&g_sink, 0, sizeof g_sink);
  sink_unlock();
}

int sink_init(int logLevel, const char* device, uint64_t ringBytes, const uint32_t* rateCaps,
              uint32_t idleTimeoutMs) {
  g_sink_log_level = logLevel < 0 ? 0 : logLevel;
  uint64_t started = tick_ms();
  if (ringBytes == 0) ringBytes = 1024 * kMiB;
  // A repeated start releases the earlier ring first.
  if (g_ring.base) ring_free(&g_ring);
  ring_init(&g_ring, ringBytes + g_history_bytes);
  if (!g_ring.base) {
    SINK_LOG(0, "unable to allocate Buffer2 + Buffer3 (%llu MB)",
             static_cast<unsigned long long>((ringBytes + g_history_bytes) / kMiB));
    return 0;
  }
  ring_set_history(&g_ring, g_history_bytes);
  SINK_LOG(2, "Buffer2: %llu MB, allocated in %u ms", static_cast<unsigned long long>((ringBytes + kMiB - 1) / kMiB),
           static_cast<unsigned>(tick_ms() - started));
  SINK_LOG(2, "Buffer3: %llu MB", static_cast<unsigned long long>((g_history_bytes + kMiB - 1) / kMiB));
  unsigned long long lockedMb = ring_locked_total() >> 20;
  // Failing to lock memory is only logged; the sink starts anyway.
  if (int err = ring_last_lock_error()) {
    SINK_LOG(1, "buffers total: %llu MB - a buffer could not be locked in memory (%s)", lockedMb, std::strerror(err));
  } else {
    SINK_LOG(2, "buffers total: %llu MB", lockedMb);
  }

  sink_lock();
  std::snprintf(g_sink.device, sizeof g_sink.device, "%s", device ? device : "");
  g_sink.state = SINK_CLOSED;
  g_sink.idleTimeoutMs = idleTimeoutMs;
  g_sink.pending.rate = g_sink.current.rate = 44100;
  g_sink.gainLeft = g_sink.gainRight = 65536;
  g_sink.pending.dop = g_sink.current.dop = 0;
  g_sink.opened.rate = 0;
  g_sink.refillTenths = 50;
  // rateCaps must hold 20 entries. The last slot is then forced to 0 as the terminator, so at most
  // 19 rates survive.
  for (int i = 0; i < 20; ++i) g_sink.supportedRates[i] = rateCaps ? rateCaps[i] : 0;
  g_sink.supportedRates[19] = 0;
  uint32_t rates[20], bits[4];
  std::memcpy(rates, g_sink.supportedRates, sizeof rates);
  std::memset(bits, 0, sizeof bits);
  sink_unlock();

  // The probe may take long: it runs without the output lock; the lists are
  // copied in afterwards.
  int known = out_load_caps(g_sink.device, rates, bits, out_cap_set());
  // A failed probe does not fail the start: the function still returns 1.
  if (!known) SINK_LOG(0, "unable to open output device: %s", g_sink.device);
  sink_lock();
  std::memcpy(g_sink.supportedRates, rates, sizeof rates);
  std::memcpy(g_sink.supportedBits, bits, sizeof bits);
  sink_unlock();
  if (rates[0] != 0) {
    SINK_LOG(2, "%s", log_list("supported rates", rates, 20).c_str());
    SINK_LOG(2, "%s", log_list("supported bit depths", bits, 4).c_str());
  }
  return 1;
}

void sink_pack(uint8_t* dest, const int32_t* src, uint32_t n, uint32_t bytesPerSample) {
  const SinkState& s = g_sink;
  if (s.current.dop) {
    if (s.gainLeft == 0 && s.gainRight == 0) {
      sink_fill_silence(dest, n, bytesPerSample);  // muted DoP stays DoP: idle frames
      return;
    }
    // DoP is never scaled, since gain would destroy the DSD bits; inversion flips the payload
    // only. Payload 0x1234 with marker 0x05 becomes 0x05123400, written in three bytes as 34 12
    // 05.
    uint32_t flip = s.invert ? 0x00FFFF00u : 0;
    for (uint32_t i = 0; i < n; ++i) {
      // One marker serves both channels of a frame.
      uint32_t m = static_cast<uint32_t>(next_marker()) << 24;
      for (int c = 0; c < 2; ++c) {
        uint32_t v = ((static_cast<uint32_t>(src[2 * i + c]) & 0x00FFFF00u) ^ flip) | m;
        dest = put_sample(dest, static_cast<int32_t>(v), bytesPerSample);
      }
    }
    return;
  }
  uint32_t e = s.opened.validBits;
  uint32_t w = s.current.wordBits;
  // Dither is needed only when the device has fewer valid bits than the audio: 24-bit audio on 16
  // valid bits qualifies, 16-bit audio on 24 does not. An unknown word length (0) never does.
  bool requantise = w != 0 && e > 15 && e < w;
  // At unity gain with nothing to cut, samples pass through without arithmetic.
  if (s.gainLeft == 65536 && s.gainRight == 65536 && !s.invert && !requantise) {
    if (bytesPerSample == 4) {
      std::memcpy(dest, src, static_cast<size_t>(n) * kFrameBytes);
      return;
    }
    for (uint32_t i = 0; i < 2 * n; ++i) dest = put_sample(dest, src[i], bytesPerSample);
    return;
  }
  // A fixed stack buffer keeps the render path free of allocation whatever the period size.
  int32_t chunk[kChunkFrames * 2];
  for (uint32_t done = 0; done < n;) {
    uint32_t k = std::min(kChunkFrames, n - done);
    const int32_t* in = src + 2 * done;
    for (uint32_t i = 0; i < k; ++i) {
      chunk[2 * i] = pcm_sample(in[2 * i], s.gainLeft, e, requantise, s.invert != 0);
      chunk[2 * i + 1] = pcm_sample(in[2 * i + 1], s.gainRight, e, requantise, s.invert != 0);
    }
    for (uint32_t i = 0; i < 2 * k; ++i) dest = put_sample(dest, chunk[i], bytesPerSample);
    done += k;
  }
}

void sink_fill_silence(uint8_t* dest, uint32_t frames, uint32_t bytesPerSample) {
  // An open device gets the silence of the mode it was opened in (DoP idle keeps
  // a DAC in DoP, zeros never reach it as DoP); without one, the audio's mode.
  uint8_t dop = g_sink.opened.rate != 0 ? g_sink.opened.dop : g_sink.current.dop;
  if (dop) {
    for (uint32_t i = 0; i < frames; ++i) {
      int32_t v = static_cast<int32_t>((static_cast<uint32_t>(next_marker()) << 24) | 0x00696900u);
      dest = put_sample(dest, v, bytesPerSample);
      dest = put_sample(dest, v, bytesPerSample);
    }
    return;
  }
  std::memset(dest, 0, static_cast<size_t>(frames) * bytesPerSample * 2);
}

uint32_t sink_read(uint8_t* dest, uint32_t frames, uint32_t bytesPerSample, uint8_t* formatChanged) {
  SinkState& s = g_sink;
  *formatChanged = 0;
  uint32_t delivered = 0;

  if (s.state == SINK_PREBUFFER) {
    uint64_t available = ring_used_bytes(&g_ring) / kFrameBytes;
    // With a boundary set, the target is measured at the pending stream's rate.
    uint32_t rate = s.boundary ? s.pending.rate : s.current.rate;
    if (rate == 0) rate = 44100;
    // Tenths of a second to frames: 44100 * 50 / 10 = 220500 frames, five seconds.
    uint64_t target = static_cast<uint64_t>(rate) * s.prebufferTenths / 10;
    bool decoding = g_links->decoderRunning();
    // A stopped decoder adds no more, so a track shorter than the target starts with what is
    // there.
    if (available > 0 && (available >= target || !decoding)) {
      s.state = SINK_RUNNING;
      s.framesAtStart = static_cast<uint32_t>(std::min<uint64_t>(available, UINT32_MAX));
      if (s.autoPause) {
        s.autoPause = 0;
        s.autoPauseOver = 1;
        g_links->engineWake();
      }
    } else if (s.autoPause && !decoding) {
      s.state = SINK_RUNNING;
      s.autoPause = 0;
      s.autoPauseOver = 1;
      g_links->engineWake();
    }
  }

  // Each pass copies one contiguous run, so a period may take several passes across the ring's
  // wrap or a format boundary.
  while (s.state == SINK_RUNNING && delivered < frames) {
    uint64_t available = ring_used_bytes(&g_ring) / kFrameBytes;
    if (available == 0) {
      bool decoding = g_links->decoderRunning();
      if (decoding) ++s.underrunPeriods;
      // A lagging download goes back to pre-buffering with the refill target, rather than
      // stuttering on each small arrival.
      if (decoding && s.stillDownloading) {
        s.state = SINK_PREBUFFER;
        s.prebufferTenths = s.refillTenths;
        s.autoPause = 1;
        s.autoPauseBegan = 1;
        g_links->engineWake();
      } else {
        if (!s.dryReported) g_links->engineWake();  // once per dry spell
        s.dryReported = 1;
      }
      break;
    }
    s.dryReported = 0;
    // A countdown begun for another boundary must not be applied to this one.
    if (s.boundary && s.boundary != s.drainMarker) s.drainMarker = nullptr;
    // The empty-ring check comes first, so a switch waits until the new stream has a frame to
    // play.
    if (s.boundary && s.boundary == g_ring.read) {
      if (s.opened.rate != 0 && must_reopen_for_pending()) {
        // Let the device play out what it holds before it is closed for the new format.
        uint32_t n;
        if (s.drainMarker == s.boundary) {
          n = s.drainLeft;
        } else {
          uint32_t drain = s.opened.drainPeriods;
          // Silent reads already given count towards the drain. With drainPeriods 2 and one empty
          // read behind it, n is 1: this read stays silent and the next reports the change. If
          // this read carried audio, the full count applies.
          n = delivered > 0 ? drain : (drain > s.emptyReads ? drain - s.emptyReads : 0);
          s.drainMarker = s.boundary;
        }
        if (n > 0) {
          s.drainLeft = n - 1;
          break;
        }
        s.drainMarker = nullptr;
        // Since the boundary stays set, the first read after the reopen finds matching formats and
        // takes the plain switch below.
        s.current = s.pending;
        *formatChanged = 1;
        break;  // the marker stays; out_reopen_needed ends the session
      }
      s.current = s.pending;
      s.boundary = nullptr;
      ring_history_clear(&g_ring);  // a jump back never crosses a format boundary
      s.trackStarted = 1;
      s.trackStartTick = tick_ms();
      s.framesPlayed = 0;
      g_links->engineWake();
      // The same period goes on with the new stream, so a switch without reopening leaves no gap.
      continue;
    }
    // Never read past the boundary, as the frames beyond it are in another format.
    if (s.boundary) available = std::min(available, ring_distance(g_ring.read, s.boundary) / kFrameBytes);
    uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(frames - delivered), available,
                                     ring_readable_run(&g_ring) / kFrameBytes});
    // Guards against looping forever when no whole frame can be read.
    if (n == 0) break;
    sink_pack(dest + static_cast<size_t>(delivered) * bytesPerSample * 2,
              reinterpret_cast<const int32_t*>(g_ring.read), static_cast<uint32_t>(n), bytesPerSample);
    ring_advance_read(&g_ring, n * kFrameBytes);
    s.framesPlayed += n;
    delivered += static_cast<uint32_t>(n);
  }

  sink_fill_silence(dest + static_cast<size_t>(delivered) * bytesPerSample * 2, frames - delivered, bytesPerSample);
  if (delivered == 0) {
    // The drain calculation above subtracts this count.
    if (s.emptyReads < 1000) ++s.emptyReads;
    return 0;
  }
  s.emptyReads = 0;
  if (g_links->decoderWaitsForRoom() && ring_free_bytes(&g_ring) >= room_threshold()) g_links->roomAvailable();
  return delivered;
}

void sink_reset() {
  sink_lock();
  // A changed number tells a holder of the old one that the ring has been emptied since.
  ++g_sink.outputGeneration;
  ring_reset(&g_ring);
  // Both markers point into the ring's old contents and would be meaningless after the reset.
  g_sink.boundary = nullptr;
  g_sink.drainMarker = nullptr;
  g_sink.framesPlayed = 0;
  g_sink.autoPause = g_sink.autoPauseBegan = g_sink.autoPauseOver = 0;
  g_sink.formatRefusedRate = g_sink.formatRefusedBits = 0;  // told about an earlier stream
  if (g_sink.state != SINK_CLOSED) {
    g_sink.state = SINK_IDLE;
    g_sink.idleSince = tick_ms();
  }
  sink_unlock();
}

int sink_jump(int64_t frames) {
  uint64_t back = ring_history_bytes(&g_ring) / kFrameBytes;
  uint64_t ahead = ring_used_bytes(&g_ring) / kFrameBytes;
  if (g_sink.boundary) {
    // The boundary is still to be processed here, so every jump is refused, even one of zero
    // frames.
    if (g_sink.boundary == g_ring.read) return 0;
    ahead = std::min(ahead, ring_distance(g_ring.read, g_sink.boundary) / kFrameBytes);
  }
  if (frames < 0) {
    uint64_t k = static_cast<uint64_t>(-frames);
    if (back < k) return 0;
    ring_rewind(&g_ring, k * kFrameBytes);
    return 1;
  }
  if (frames > 0) {
    // At least one frame must remain ahead: with 100 frames available, 99 is the longest jump.
    if (static_cast<uint64_t>(frames) >= ahead) return 0;
    ring_advance_read(&g_ring, static_cast<uint64_t>(frames) * kFrameBytes);
    // Skipping forward frees room that the decoder may be waiting for.
    g_links->decoderWake();
    return 1;
  }
  return 1;
}

void sink_set_dop(uint8_t permitted) {
  sink_lock();
  g_sink.dopPermitted = permitted ? 1 : 0;
  sink_unlock();
}

bool sink_dop_permitted() {
  sink_lock();
  bool permitted = g_sink.dopPermitted != 0;
  sink_unlock();
  return permitted;
}

// Both channels change under one lock, so a period is never packed with one old and one new gain.
// 32768 halves the level.
void sink_set_gain(int32_t left, int32_t right) {
  sink_lock();
  g_sink.gainLeft = left;
  g_sink.gainRight = right;
  sink_unlock();
}

void sink_free() { ring_free(&g_ring); }

uint8_t sink_dop_at_read() {
  sink_lock();
  // Before a boundary the audio at read is the current stream's; at or past it,
  // the pending one's.
  uint8_t dop = (g_sink.boundary && g_sink.boundary != g_ring.read) ? g_sink.current.dop : g_sink.pending.dop;
  sink_unlock();
  return dop;
}

void sink_set_pending(const PendingTrackFormat& f, bool boundaryAtWrite) {
  SinkFormat& p = g_sink.pending;
  p.rate = f.rate;
  p.sourceBits = f.bits;
  p.wordBits = f.bits;
  p.dop = f.dop;
  p.dsdRate = f.dsdRate;
  // DoP gets no processing, so the status figures for upsampling, requantising and EQ are cleared.
  if (f.dop) {
    p.upsampledFrom = p.fromBits = p.outputWord = p.noiseOrder = p.noiseFloorTenths = 0;
    p.trackEq = 0;
  } else {
    p.upsampledFrom = f.upsampledFrom;
    p.fromBits = f.fromBits;
    p.outputWord = f.outputWord;
    p.noiseOrder = f.noiseOrder;
    p.noiseFloorTenths = f.noiseFloorTenths;
    p.trackEq = f.trackEq;
  }
  // Must run before the stream's first frame is written, since the marker takes the current write
  // position. There is one marker, so a new one replaces the last.
  if (boundaryAtWrite) g_sink.boundary = g_ring.write;
}

void sink_playable_rates(uint32_t rates[20]) { std::memcpy(rates, g_sink.supportedRates, sizeof g_sink.supportedRates); }

uint32_t sink_output_generation() { return g_sink.outputGeneration; }
