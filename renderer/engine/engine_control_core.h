#pragma once
// Inside the engine control: the track slots, the engine record and the steps
// that the requests (engine_control.cpp) and the control thread
// (engine_pipeline.cpp) share.
//
// Lock: the engine lock guards EngineCore and both TrackSlots. Lock order:
// engine lock first, then the output lock (sink_lock) or Buffer1's lock or the
// decoder lock, one at a time; never the other way round. Event callbacks run
// outside every lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "renderer/engine/decoders/decoder_api.h"
#include "renderer/engine/decoders/dsd.h"
#include "renderer/engine/decoders/flac.h"
#include "renderer/engine/decoders/mp4.h"
#include "renderer/engine/decoders/pcm.h"
#include "renderer/engine/engine_protocol.h"
#include "renderer/engine/wake_event.h"
#include "renderer/output/output.h"

// Which of a slot's seek records are valid.
enum SeekRecord { SEEK_FLAC = 0, SEEK_PCM = 1, SEEK_DSD = 2, SEEK_MP4 = 3 };

struct TrackSlot {
  bool loaded = false;         // the effective URI is not empty
  char uri[2048] = {};         // as the control point sent it
  char effectiveUri[2048] = {};  // what is fetched; replaced by redirects
  char contentType[128] = {};  // what the control point said
  char codecName[16] = {};     // shown codec
  uint32_t durationHintMs = 0;
  bool streaming = false;      // the host lies outside the local network
  char codecLetter = 0;        // decoder chosen, 0 before the choice
  bool oggFlac = false;        // the FLAC stream is inside Ogg (no byte-position seek)
  uint64_t length = 0;         // bytes of the resource, 0 when unknown
  bool decoderForced = false;  // the data contradicted the head; reopened with forcedChoice
  DecoderChoice forcedChoice = {};
  bool seekPresent[4] = {};    // SeekRecord
  FlacSeekInfo flac = {};
  PcmSeekInfo pcm = {};
  // DSD and MP4 records join here with their decoders.
  bool cutShort = false;       // its stream ended before the whole body arrived
  DsdSeekInfo dsd = {};
  Mp4SeekInfo mp4 = {};
};

// Connection owner and phase.
enum ConnOwner : uint32_t { CONN_NONE = 0, CONN_CURRENT = 1, CONN_NEXT = 2 };
enum ConnPhase : uint32_t { PHASE_NONE = 0, PHASE_HEAD = 1, PHASE_FIRST_BYTES = 2, PHASE_DECODER = 3 };

// The sink's figures as last seen, for the status and the play position.
struct SinkSnapshot {
  uint64_t framesPlayed = 0;      // frames handed over in the track, at the last read
  uint64_t framesAtTrackStart = 0;  // frames played when the position was last anchored
  uint64_t lastUpdateTick = 0;    // when framesPlayed was taken
  uint64_t trackStartTick = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;              // source bits of the track heard
  uint8_t dop = 0;
  uint32_t upsFromRate = 0, upsFromBits = 0, upsWord = 0, upsOrder = 0, upsFloor = 0, trackEq = 0;
  uint32_t dsdRate = 0;
  uint32_t openedRate = 0;
  uint32_t openedValidBits = 0;
};

// The engine's calls into the decoder framework; tests replace them.
struct EngineDecoderOps {
  void (*init)(int log_level);
  void (*select)(char letter, const DecoderParams* params);
  bool (*registered)(char letter);
  void (*stop)();
  void (*wake)();
  bool (*shutdown)();
  uint32_t (*runState)();
  bool (*startRun)();                            // run state 1 becomes 2
  uint32_t (*takeResult)(bool* something_decoded);  // 3 or 4 becomes 0 and is returned
  bool (*nothingDecoded)();
  // Copies the running decoder's seek record for the letter into the slot;
  // true when the record is present.
  bool (*copySeekInfo)(char letter, TrackSlot* slot);
  // The codec the MP4 decoder found ("ALAC", "AAC"), or null.
  const char* (*mp4CodecName)();
  // A seek's lookup in a kept MP4 sample table (null: none kept).
  bool (*mp4SeekLookup)(uint32_t table_id, uint32_t target_ms, uint64_t* first_byte, uint64_t* last_byte,
                        uint32_t* first_sample, uint32_t* exact_ms);
};

// The engine's calls into the output back ends; tests replace them.
struct EngineBackendOps {
  int (*start)(uint8_t backend, int log_level, const OutputStartParams* params);  // 1 started
  int (*stop)(uint8_t backend);  // 1 when the render thread ended
  uint8_t (*choose)(const char* configured, char* pass_on, size_t size);
  void (*listDevices)(bool full);
};

const EngineDecoderOps* engine_decoder_ops_default();
const EngineBackendOps* engine_backend_ops_default();
// Null restores the default. Set before engine_local_init.
void engine_set_ops(const EngineDecoderOps* decoder, const EngineBackendOps* backend);

// Time limits of the control thread (15000 ms each); tests shorten them.
struct EngineTimeLimits {
  uint32_t headMs = 15000;       // the response head must come within this
  uint32_t firstBytesMs = 15000; // 64 bytes (64 KiB after a FLAC seek) within this
  uint32_t threadEndMs = 15000;  // the control thread ends within this at shutdown
};
void engine_set_time_limits(const EngineTimeLimits& limits);

struct EngineCore {
  uint32_t state = ENGINE_STATE_STOPPED;
  uint32_t error = 0;
  uint32_t pendingEvents = 0;
  EngineEventCallback callback = nullptr;
  void* callbackData = nullptr;
  uint32_t volume = 100;
  bool mute = false;
  // Position bookkeeping (ms; 64-bit where it is multiplied).
  uint64_t seekBase = 0;
  uint64_t pausedPosition = 0;
  uint64_t openTick = 0;
  uint64_t autoPauseTick = 0;
  uint32_t pipelineGeneration = 0;
  bool reopenCurrent = false;
  bool reopenNext = false;
  uint32_t redirectCount[2] = {};  // current, next
  // The connection.
  uint32_t connOwner = CONN_NONE;
  uint32_t connPhase = PHASE_NONE;
  uint64_t phaseTick = 0;
  bool streamEnded = false;
  bool decoderStarted = false;
  bool headChoiceValid = false;
  DecoderChoice headChoice = {};
  char decoderUrl[2048] = {};  // the URL handed to the selected decoder; stable while it runs
  char responseContentType[128] = {};
  // Seek.
  bool seekPending = false;
  uint64_t seekFirstByte = 0;
  uint64_t seekLastByte = 0;
  DecoderChoice seekChoice = {};
  uint8_t seekHeader[160] = {};
  uint32_t seekHeaderLen = 0;
  bool resumedAfterSeek = false;
  bool flacAlignWanted = false;
  // Track flags.
  bool trackStarted = false;
  bool currentDecoded = false;
  bool nextInOutput = false;
  bool nextDecoded = false;
  SinkSnapshot sink;
  uint32_t lastOpenedRate = 0;
  uint32_t lastOpenedBits = 0;
  bool applyLivePending = false;
  EngineSettings settings;
  char device[256] = {};
  RateCapList rateCaps = {};
  bool capSet = false;
  bool resampling = false;
  uint64_t historyBytes = 0;
  uint8_t backend = OUT_BACKEND_WASAPI;
  int logLevel = 0;  // 0 = logging off, else 1..4
  uint32_t streamingDelaySec = 0;
  std::atomic<bool> running{false};
  std::thread control;
  WakeEvent wake;
  WakeEvent controlEnded;
  TrackSlot current;
  TrackSlot next;
};

// The one engine of this process, and its lock.
EngineCore& engine_core();
std::recursive_mutex& engine_lock();
const EngineDecoderOps& engine_dec();
const EngineBackendOps& engine_backend();
const EngineTimeLimits& engine_limits();

#define ENG_LOG(n, fmt, ...)                                                      \
  do {                                                                            \
    if (engine_core().logLevel >= (n)) ENGINE_LOG(fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// Shared steps; the engine lock is held by the caller unless noted.
void engine_raise(uint32_t bits);
// Takes the pending bits and hands them to the callback (no lock held).
void engine_deliver_events();
// Event bit 1 when the state changes.
void engine_set_state(uint32_t state);
void engine_reset_pipeline();
void fail_current(const char* reason);
void drop_next(const char* reason);
void engine_apply_gain();
// The gain for a volume and mute (Q16).
int32_t engine_gain_for(uint32_t volume, bool mute);
uint64_t engine_position_ms(uint64_t now);
// Copies the sink's figures (output lock taken inside).
void engine_snapshot_sink();
void engine_snapshot_sink_locked();
void apply_live_now(const EngineSettings& settings);
// Fills a slot as set by a request.
void slot_fill(TrackSlot* slot, const char* uri, const char* content_type, uint32_t duration_ms);
void slot_unload(TrackSlot* slot);
// The slot the connection belongs to (null when none).
TrackSlot* connection_slot();
// The track the connection belongs to failed: the current fails, the next is dropped.
void connection_failed(const char* reason);
void connection_release();

// Control thread and pipeline steps (engine_pipeline.cpp).
void engine_control_thread();
uint32_t step_connection(uint64_t now);
uint32_t step_first_bytes(uint64_t now, uint32_t stream_state);
bool step_decoder(uint32_t* stream_state, bool* started_this_pass, uint32_t* run_state);
void step_output(uint64_t now, uint32_t stream_state, bool started_this_pass, uint32_t run_state,
                 uint32_t* wait_ms);
void check_track_started();
void accept_head();
void handle_headers(const char* head);
void choose_decoder();
void slot_take_seek_info(TrackSlot* slot);
// A seek that reopens the current track at a byte position (engine_seek.cpp):
// 0 with the seek pending, -1 not possible, -3 at or beyond the end.
int engine_seek_reopen(uint64_t target_ms);
// One pass of the control thread without its waits (the thread's loop body):
// returns the time to sleep before the next pass.
uint32_t engine_control_pass();

// Builds the engine record from the settings without starting any thread or
// back end (engine_local_init's first steps; tests start here).
void engine_core_setup(const EngineSettings& settings, EngineEventCallback callback, void* context);
// Drops everything engine_core_setup made (tests).
void engine_core_teardown();
