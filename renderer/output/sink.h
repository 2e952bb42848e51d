#pragma once
// The output sink: the data path between the decode thread and the DAC.
//
// The decode thread writes frames (8 bytes: left, right, signed 32-bit,
// left-justified; DoP payload in bits 23..8) into the output ring and announces
// each new stream's format (the pending format) with a boundary marker where
// that stream begins. The active back end's render thread asks, once per device
// period, for frames in the device's sample layout (sink_read): pre-buffering,
// gain with TPDF dither, DoP framing, silence, the switch of format at the
// boundary (draining the device first when it must be reopened), underrun
// counting and the automatic pause while a download lags.
//
// The output lock is the output ring's lock; it guards every field of SinkState.
// The engine's control side reads and writes the state fields directly under
// it (state, prebufferTenths, refillTenths, stillDownloading, idleSince and the
// event flags it takes and clears).

#include <cstdint>

#include "renderer/dsp/ring_buffer.h"
#include "renderer/output/pending_format.h"


enum SinkStateValue : int32_t {
  SINK_CLOSED = -1,
  SINK_IDLE = 0,
  SINK_PREBUFFER = 1,
  SINK_RUNNING = 2,
};

// The description of a stream's audio: pending (written by the decode thread),
// current (what plays now at the read position).
struct SinkFormat {
  uint32_t rate;
  uint32_t sourceBits;        // the bit depth a native device is opened for
  uint8_t dop;
  uint32_t dsdRate;           // 0 for PCM
  uint32_t wordBits;          // the bit depth the decoder chain produced (0 = unknown)
  // Status figures of the track, copied at the boundary for the engine status.
  uint32_t upsampledFrom;     // source rate when upsampling, else 0
  uint32_t fromBits;          // source bits when requantised, else 0
  uint32_t outputWord;        // requantiser word length
  uint32_t noiseOrder;        // noise-shaper order
  uint32_t noiseFloorTenths;  // tenths of a dB below full scale
  uint8_t trackEq;            // the EQ applies to this track
};

// Written by the back end at each open; rate 0 = closed.
struct SinkOpened {
  uint32_t rate;
  uint32_t validBits;
  uint8_t native;
  uint32_t sourceBits;
  uint8_t dop;
  uint32_t drainPeriods;  // 2 for WASAPI and WaveRT, 4 for WaveCyclic
};

struct SinkState {
  int32_t state;  // SinkStateValue
  char device[256];
  uint32_t idleTimeoutMs;
  uint64_t idleSince;
  uint32_t prebufferTenths;
  uint32_t refillTenths;   // pre-buffer target after an automatic pause (initially 50)
  uint32_t framesAtStart;  // frames buffered when running began
  uint8_t dopPermitted;
  int32_t gainLeft, gainRight;  // Q16, 65536 = unity
  uint8_t invert;               // negate PCM and invert DoP payload (self-test only)
  uint8_t reopenWasapi, reopenWdmks;  // hot-plug reopen requests
  uint8_t dacUnplugged;               // the device went away; the engine takes it
  uint32_t formatRefusedRate;         // the device refused this rate; the engine takes it (0 = none)
  uint32_t formatRefusedBits;         // the source bits of that stream
  uint8_t autoPause, autoPauseBegan, autoPauseOver, dryReported, stillDownloading;
  uint32_t underrunPeriods;  // periods that got silence while decoding still ran
  uint32_t emptyReads;       // consecutive reads without audio (at most 1000)
  uint8_t trackStarted;
  uint64_t trackStartTick;
  uint64_t framesPlayed;  // since the current stream began
  uint64_t framesAtLastRead;
  uint64_t lastReadTick;
  uint32_t supportedRates[20];  // 0-terminated: the device's rates, or the rate caps
  uint32_t supportedBits[4];    // 0-terminated: the device's word lengths
  SinkFormat pending;
  SinkFormat current;
  uint8_t* boundary;  // ring position where the pending format begins; null = none
  SinkOpened opened;
  uint32_t drainLeft;     // silent periods still to give before the reopen
  uint8_t* drainMarker;   // the boundary the countdown belongs to; null = none
  uint32_t outputGeneration;  // + 1 at every sink_reset
};

// What the sink asks of the decode thread and the engine: is the decoder still
// running, is it waiting for room (and the wake-up when room came), the decode
// thread's and the control thread's wake-ups. The engine registers its own as
// the default before main runs; tests give their own.
struct SinkLinks {
  bool (*decoderRunning)();
  bool (*decoderWaitsForRoom)();
  void (*roomAvailable)();
  void (*decoderWake)();
  void (*engineWake)();
};
// Null restores the default links.
void sink_set_links(const SinkLinks* links);
// The links used until a caller sets others (null: no decoder, wakes go
// nowhere). The struct must outlive the sink.
void sink_set_default_links(const SinkLinks* links);
// Wakes the engine's control thread (through the links).
void sink_wake_engine();

// The sink's state and ring (guarded by the output lock).
SinkState* sink_state();
RingBuffer* sink_ring();
void sink_lock();
void sink_unlock();

// History bytes of the output ring (Buffer3); the engine sets it before the
// back end starts.
void sink_set_history_bytes(uint64_t bytes);
// Zeroes the whole state (the back end's start does it before sink_init).
void sink_reset_state();

// Makes the output ring (ringBytes 0 = 1 GiB, plus the history) and loads the
// device's capabilities; 1, or 0 when the ring cannot be allocated.
int sink_init(int logLevel, const char* device, uint64_t ringBytes, const uint32_t* rateCaps,
              uint32_t idleTimeoutMs);
// Frames of audio written to dest; the rest of the frames asked for are silence.
// formatChanged is raised when the current format switched to one that needs a
// reopen. The caller holds the output lock.
uint32_t sink_read(uint8_t* dest, uint32_t frames, uint32_t bytesPerSample, uint8_t* formatChanged);
// Empties the ring (takes the lock).
void sink_reset();
// Moves the read position within the buffered audio; 1 done, 0 outside it. The
// caller holds the output lock.
int sink_jump(int64_t frames);
void sink_set_dop(uint8_t permitted);
bool sink_dop_permitted();
void sink_set_gain(int32_t left, int32_t right);
// Releases the ring (shutdown only).
void sink_free();
// The DoP flag of the audio at the read position.
uint8_t sink_dop_at_read();

// Packing and silence in the device layout (bytesPerSample 2, 3 or 4); the caller
// holds the output lock. Exposed for the self-tests.
void sink_pack(uint8_t* dest, const int32_t* frames, uint32_t n, uint32_t bytesPerSample);
void sink_fill_silence(uint8_t* dest, uint32_t frames, uint32_t bytesPerSample);

// The decode thread's side (under the output lock): the pending format of the
// stream that follows, with the boundary at the write position when asked; the
// rates the device plays; the output generation.
void sink_set_pending(const PendingTrackFormat& format, bool boundaryAtWrite);
void sink_playable_rates(uint32_t rates[20]);
uint32_t sink_output_generation();
