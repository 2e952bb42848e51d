#pragma once
// The pipe protocol between the renderer (engine host) and its audio engine
// child, and the records both sides exchange.
//
// Three pipes: requests (host -> child, the child's standard input), replies,
// events and the start report (child -> host, standard output), and log text
// (child -> host, standard error, not framed). Every message is a 5-byte header
// (u32 little-endian payload length, one kind byte) and its payload; all
// formats are fixed byte by byte, independent of any in-memory layout.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "renderer/dsp/eq.h"

// ---------------------------------------------------------------------------
// Frame and kinds

constexpr uint32_t kEngineMessageMax = 0x100000;  // largest payload, bytes
constexpr size_t kEngineHeaderBytes = 5;
constexpr int kEngineReplyPipeBytes = 65536;  // reply and log pipes; the request pipe keeps the default

enum EngineKind : uint8_t {
  ENGINE_SET_URI = 1,        // track payload
  ENGINE_SET_NEXT_URI = 2,   // track payload
  ENGINE_PLAY = 3,
  ENGINE_PAUSE = 4,
  ENGINE_STOP = 5,
  ENGINE_PLAY_NEXT = 6,
  ENGINE_SEEK = 7,           // u32 seek word
  ENGINE_SET_VOLUME = 8,     // u32 volume
  ENGINE_SET_MUTE = 9,       // u32 mute
  ENGINE_GET_STATUS = 10,    // reply data: the 192-byte EngineStatus
  ENGINE_GET_URI = 11,       // reply data: string URI
  ENGINE_SHUTDOWN = 12,
  ENGINE_SKIP_TO_NEXT = 14,
  ENGINE_SET_EQ = 15,        // u32: 0 off, anything else on
  ENGINE_APPLY_LIVE = 16,
  ENGINE_REPLY = 100,        // u32 result, then kind-specific data
  ENGINE_EVENT = 101,        // u32 EngineEvent bits
  ENGINE_STARTED = 102,      // start report body
  ENGINE_START_FAILED = 103, // start report body, then string reason
};

// Result of a request kind the child does not know.
constexpr uint32_t kEngineUnknownKindResult = 0xFFFFFFFFu;

// EngineEvent bits (kind 101).
enum EngineEvent : uint32_t {
  ENGINE_EVENT_STATE = 1,    // transport state or error flag changed
  ENGINE_EVENT_ADVANCED = 2, // the queued next track became the current one
  ENGINE_EVENT_FORMAT = 4,   // figures of the audible output changed
};

// The event callback of both sides: the engine child hands engine_send_event to
// its engine control, the engine host calls its starter's callback.
using EngineEventCallback = void (*)(uint32_t bits, void* data);

// Seek word (kind 7): position in ms in bits 0-29.
constexpr uint32_t kSeekPositionMask = 0x3FFFFFFFu;
constexpr uint32_t kSeekDecodeAgain = 1u << 30;  // skip the jump inside the output buffer
constexpr uint32_t kSeekOnlyInBuffer = 1u << 31; // only when the position is already decoded

// Track texts the child keeps (the rest is cut off by its track slots).
constexpr size_t kEngineUriMax = 2047;
constexpr size_t kEngineContentTypeMax = 127;

struct EngineMessage {
  uint8_t kind = 0;
  std::string payload;  // bytes
};

// ---------------------------------------------------------------------------
// Payload fields. Reading is forgiving: a u32 with fewer than 4 bytes left reads
// as 0 and consumes the rest; a string longer than what is left takes what is
// left. A short or empty payload is never an error.

struct PayloadReader {
  std::string_view payload;
  size_t pos = 0;

  explicit PayloadReader(std::string_view p) : payload(p) {}
  size_t remaining() const { return pos < payload.size() ? payload.size() - pos : 0; }
};

void payload_put_u32(std::string& payload, uint32_t value);
void payload_put_string(std::string& payload, std::string_view text);
uint32_t payload_get_u32(PayloadReader& reader);
std::string payload_get_string(PayloadReader& reader);

// Bytes after the first u32 (the reply data of kind 100), empty when shorter.
std::string_view payload_after_u32(std::string_view payload);

// ---------------------------------------------------------------------------
// Messages over bytes (pure) and over a pipe

// Header of a message with this kind and payload length.
void engine_header_encode(uint8_t kind, uint32_t length, unsigned char header[kEngineHeaderBytes]);
// Length and kind of a header; false when the length is above kEngineMessageMax
// (the pipe counts as broken).
bool engine_header_decode(const unsigned char header[kEngineHeaderBytes], uint32_t* length, uint8_t* kind);

// Header + payload; empty when the payload is larger than kEngineMessageMax.
std::string engine_message_encode(uint8_t kind, std::string_view payload);

enum class EngineParse { complete, incomplete, broken };
// Takes one message off the front of `bytes`; `consumed` is the message's size.
EngineParse engine_message_parse(std::string_view bytes, EngineMessage* message, size_t* consumed);

// Reads until `count` bytes have arrived; false when a read fails or the other
// end closed first. A count of 0 succeeds at once.
bool pipe_read_exact(int fd, void* buffer, size_t count);

// Reads one whole message; false on any read failure, end of pipe, or a length
// above kEngineMessageMax.
bool engine_message_read(int fd, EngineMessage* message);

// Writes the header, then the payload; the caller holds its side's send lock.
// False when a write fails or the payload is too long.
bool engine_message_write(int fd, uint8_t kind, std::string_view payload);

// ---------------------------------------------------------------------------
// Track payload (kinds 1 and 2): string URI, string content type, u32 duration.

struct EngineTrack {
  std::string uri;
  std::string contentType;
  uint32_t durationMs = 0;
};

std::string engine_track_encode(std::string_view uri, std::string_view content_type, uint32_t duration_ms);
EngineTrack engine_track_decode(std::string_view payload);

// ---------------------------------------------------------------------------
// EngineStatus: reply data of kind 10, exactly 192 bytes.

constexpr size_t kEngineStatusBytes = 192;

struct EngineStatus {
  uint32_t state = 0;  // 0 stopped, 1 starting, 2 playing, 3 paused
  uint32_t error = 0;
  uint32_t positionMs = 0;
  uint32_t durationMs = 0;
  uint32_t sampleRate = 0;
  uint32_t bits = 0;
  uint32_t sourceBits = 0;
  uint32_t dop = 0;
  char codec[16] = {};  // NUL-terminated, at most 15 characters
  uint32_t volume = 0;
  uint32_t mute = 0;
  uint32_t nextQueued = 0;
  uint32_t deviceCapsKnown = 0;
  uint32_t eqActive = 0;
  uint64_t eqLimited = 0;
  uint64_t upsLimited = 0;
  uint32_t upsMaxRate = 0;
  uint32_t upsSpeedKhz = 0;
  uint32_t upsSpeedLo[6] = {};  // factors 2, 4, 8, 16, 32, 64; tracks below 88200 Hz
  uint32_t upsSpeedHi[6] = {};  // the same for tracks of 88200 Hz and above
  uint32_t upsFromRate = 0;
  uint32_t upsFromBits = 0;
  uint32_t upsWord = 0;
  uint32_t upsOrder = 0;
  uint32_t upsFloor = 0;  // tenths of a dB below 0 dBFS
  uint32_t trackEq = 0;
  uint32_t dsdRate = 0;
  uint32_t streaming = 0;
  uint32_t sampleBits = 0;
};

enum EngineState : uint32_t {
  ENGINE_STATE_STOPPED = 0,
  ENGINE_STATE_STARTING = 1,
  ENGINE_STATE_PLAYING = 2,
  ENGINE_STATE_PAUSED = 3,
};

// Sets the codec text, cut to 15 characters.
void engine_status_set_codec(EngineStatus& status, std::string_view codec);
// The 192 bytes; reserved and padding fields are written as zero.
std::string engine_status_encode(const EngineStatus& status);
// False unless `data` is exactly 192 bytes. The codec is kept NUL-terminated.
bool engine_status_decode(std::string_view data, EngineStatus* status);

// ---------------------------------------------------------------------------
// Start report (kinds 102 and 103)

constexpr size_t kEngineStartBodyBytes = 28;
constexpr uint32_t kStartFlagReduced = 1;     // buffers reduced by the RAM check
constexpr uint32_t kStartFlagStillShort = 2;  // even so less than a quarter of the RAM stays free

// The seven numbers of the start report body.
struct EngineStartBody {
  uint32_t totalMb = 0;
  uint32_t freeMb = 0;
  uint32_t usableMb = 0;
  uint32_t neededMb = 0;
  uint32_t streamMb = 0;
  uint32_t outputMb = 0;
  uint32_t flags = 0;
};

// The host's copy of the last start report.
struct EngineStartReport {
  bool received = false;  // the body had all 28 bytes
  uint32_t totalMb = 0;
  uint32_t freeMb = 0;
  uint32_t usableMb = 0;
  uint32_t neededMb = 0;
  uint32_t streamMb = 0;
  uint32_t outputMb = 0;
  bool reduced = false;
  bool stillShort = false;
  bool ready = false;       // true after 102, false after 103
  std::string failureText;  // the reason of 103; empty after 102
};

extern const char* const kEngineStartFailedText;  // "The audio engine could not start - see the log."
// The reason of 103 when the audio buffers (total_mb in MB) could not be allocated.
std::string engine_buffers_failed_text(uint32_t total_mb);

std::string engine_start_body_encode(const EngineStartBody& body);
// Payload of kind 103: the body, then the reason as a string.
std::string engine_start_failed_encode(const EngineStartBody& body, std::string_view reason);
// The report of a message of kind 102 or 103 (missing numbers read as 0; an
// empty reason of 103 becomes kEngineStartFailedText).
EngineStartReport engine_start_report_decode(uint8_t kind, std::string_view payload);

// ---------------------------------------------------------------------------
// EngineSettings: what the engine child starts (and live-applies) with.

struct EngineSettings {
  std::string device;  // outputDevice
  uint32_t latencyMs = 0;
  uint32_t maxBitDepth = 0;
  uint32_t bitDepthMode = 0;
  uint32_t idleTimeoutSec = 0;
  uint32_t maxSampleRate = 0;
  uint32_t autoDownsample = 0;
  uint32_t enableDoP = 0;
  uint32_t streamMb = 0;   // Buffer1, after the RAM check
  uint32_t outputMb = 0;   // Buffer2, after the RAM check
  uint32_t historyMb = 0;  // Buffer3, equal to streamMb
  int32_t logLevel = 0;    // engineLogLevel, -1 without a log file
  uint32_t tlsVerify = 0;
  uint32_t pinCores = 0;
  std::string probeFile;      // "OrvikRenderer.probe" beside the settings file
  std::string upsamplerFile;  // "OrvikRenderer.upsampler" beside the settings file
  uint32_t streamingDelaySec = 0;
  EqSettings eq;  // the EQ's own record (renderer/dsp/eq.h)
  uint32_t upsample = 0;
  double upsampleGainDb = 0.0;
  uint32_t upsampleRatio = 0;
  uint32_t upsampleMaxRate = 0;
  uint32_t upsampleUpTo = 0;
  uint32_t upsampleBits = 0;
  uint32_t upsamplePace = 0;
};

// ---------------------------------------------------------------------------
// Child side: the reply pipe and its send lock.

// The descriptor engine_send writes to (the duplicate of standard output).
void engine_send_set_pipe(int fd);
int engine_send_pipe();
// Writes one whole message under the send lock; a failed write is ignored (the
// child learns of a gone host through its request pipe).
void engine_send(uint8_t kind, std::string_view payload);
// Kind 100: the result, then the data bytes.
void engine_reply(uint32_t result, std::string_view data = {});
// Kind 101 with the bits; the event callback the child hands to its engine.
void engine_send_event(uint32_t bits, void* data);
