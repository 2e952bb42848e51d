/*
 * Turns numbers, texts, tracks, status records and start reports into byte payloads and back, and
 * moves them as framed messages through memory or pipes. Encoders append fields to a string; most
 * decoders walk a PayloadReader whose position only moves forward, so fields must be read in the
 * order they were written. The status record is the exception: it is read at fixed offsets and
 * only at its exact size. A message's announced length is checked before a buffer is sized from
 * it. On the child side, replies and events share one descriptor and one lock, and nothing goes
 * out until engine_send_set_pipe has supplied the descriptor.
 */
#include "renderer/engine/engine_protocol.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/pipe.h"

// ---------------------------------------------------------------------------
// Payload fields

void payload_put_u32(std::string& payload, uint32_t value) {
  // Shifts work on the value, not on memory, so the bytes are the same on any host: 0x04030201
  // gives 01 02 03 04.
  char b[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
               static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
  payload.append(b, 4);
}

void payload_put_string(std::string& payload, std::string_view text) {
  // The count in front replaces a terminator, so the text may contain NUL bytes. "abc" becomes 03
  // 00 00 00 and then the three letters.
  payload_put_u32(payload, static_cast<uint32_t>(text.size()));
  payload.append(text.data(), text.size());
}

namespace {

uint32_t u32_at(const unsigned char* p) {
  // Each byte is widened before its shift; a plain unsigned char would become a signed int, and a
  // top byte of 0x80 or more would reach the sign bit. The caller must ensure four readable bytes.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void put_u64(std::string& payload, uint64_t value) {
  // Low half first keeps the whole number little-endian: 0x123456789ABC goes out as 0x56789ABC,
  // then 0x1234.
  payload_put_u32(payload, static_cast<uint32_t>(value & 0xFFFFFFFFu));
  payload_put_u32(payload, static_cast<uint32_t>(value >> 32));
}

}  // namespace

uint32_t payload_get_u32(PayloadReader& reader) {
  if (reader.remaining() < 4) {
    // Jumping to the end stops one to three leftover bytes from being taken as the start of the
    // next field; every later read then finds nothing too.
    reader.pos = reader.payload.size();
    return 0;
  }
  uint32_t v = u32_at(reinterpret_cast<const unsigned char*>(reader.payload.data()) + reader.pos);
  reader.pos += 4;
  return v;
}

std::string payload_get_string(PayloadReader& reader) {
  uint32_t n = payload_get_u32(reader);
  // A count of 100 with 3 bytes left takes 3, so a wrong count can never make the string larger
  // than the payload.
  size_t take = n < reader.remaining() ? n : reader.remaining();
  // payload_get_u32 leaves pos at the end at most, so substr cannot throw here.
  std::string s(reader.payload.substr(reader.pos, take));
  reader.pos += take;
  return s;
}

std::string_view payload_after_u32(std::string_view payload) {
  // The result points into the caller's bytes and is valid only as long as they are.
  return payload.size() > 4 ? payload.substr(4) : std::string_view();
}

// ---------------------------------------------------------------------------
// Messages

void engine_header_encode(uint8_t kind, uint32_t length, unsigned char header[kEngineHeaderBytes]) {
  header[0] = static_cast<unsigned char>(length & 0xFF);
  header[1] = static_cast<unsigned char>((length >> 8) & 0xFF);
  header[2] = static_cast<unsigned char>((length >> 16) & 0xFF);
  header[3] = static_cast<unsigned char>((length >> 24) & 0xFF);
  header[4] = kind;
}

bool engine_header_decode(const unsigned char header[kEngineHeaderBytes], uint32_t* length, uint8_t* kind) {
  uint32_t n = u32_at(header);
  // Checked before the outputs are written, so a refused header leaves them unchanged. It also
  // limits what engine_message_read allocates. A length of exactly 0x100000 passes.
  if (n > kEngineMessageMax) return false;
  *length = n;
  *kind = header[4];
  return true;
}

std::string engine_message_encode(uint8_t kind, std::string_view payload) {
  // Empty cannot be confused with a real message, because even one without payload has its five
  // header bytes.
  if (payload.size() > kEngineMessageMax) return {};
  unsigned char header[kEngineHeaderBytes];
  engine_header_encode(kind, static_cast<uint32_t>(payload.size()), header);
  std::string out(reinterpret_cast<const char*>(header), kEngineHeaderBytes);
  out.append(payload.data(), payload.size());
  return out;
}

EngineParse engine_message_parse(std::string_view bytes, EngineMessage* message, size_t* consumed) {
  // With incomplete, the same bytes may parse once more have arrived; broken is final, as the
  // start of the next message is unknown. The outputs are written only on complete.
  if (bytes.size() < kEngineHeaderBytes) return EngineParse::incomplete;
  uint32_t length = 0;
  uint8_t kind = 0;
  if (!engine_header_decode(reinterpret_cast<const unsigned char*>(bytes.data()), &length, &kind))
    return EngineParse::broken;
  // The size check above keeps this subtraction from wrapping. Seven bytes announcing a payload of
  // 4 leave 2, which is incomplete.
  if (bytes.size() - kEngineHeaderBytes < length) return EngineParse::incomplete;
  message->kind = kind;
  message->payload.assign(bytes.data() + kEngineHeaderBytes, length);
  *consumed = kEngineHeaderBytes + length;
  return EngineParse::complete;
}

bool pipe_read_exact(int fd, void* buffer, size_t count) {
  // Lets a message without payload, such as ENGINE_PLAY, finish after its header without touching
  // the pipe again.
  if (count == 0) return true;
  return platform::pipe_read_all(fd, buffer, count);
}

bool engine_message_read(int fd, EngineMessage* message) {
  unsigned char header[kEngineHeaderBytes];
  if (!pipe_read_exact(fd, header, sizeof header)) return false;
  uint32_t length = 0;
  uint8_t kind = 0;
  if (!engine_header_decode(header, &length, &kind)) return false;
  message->kind = kind;
  // The buffer must have its full size before the read fills it. If that read fails, kind and
  // payload are already changed, so the message counts only when true is returned.
  message->payload.resize(length);
  return pipe_read_exact(fd, message->payload.data(), length);
}

bool engine_message_write(int fd, uint8_t kind, std::string_view payload) {
  // Refusing before the header goes out keeps the stream intact for the next message. A negative
  // descriptor is the state before engine_send_set_pipe.
  if (fd < 0 || payload.size() > kEngineMessageMax) return false;
  unsigned char header[kEngineHeaderBytes];
  engine_header_encode(kind, static_cast<uint32_t>(payload.size()), header);
  if (!platform::pipe_write_all(fd, header, sizeof header)) return false;
  return platform::pipe_write_all(fd, payload.data(), payload.size());
}

// ---------------------------------------------------------------------------
// Track payload

std::string engine_track_encode(std::string_view uri, std::string_view content_type, uint32_t duration_ms) {
  std::string p;
  // 12 is two 4-byte string counts plus the 4-byte duration.
  p.reserve(12 + uri.size() + content_type.size());
  payload_put_string(p, uri);
  payload_put_string(p, content_type);
  payload_put_u32(p, duration_ms);
  return p;
}

EngineTrack engine_track_decode(std::string_view payload) {
  // A payload that ends early leaves the remaining fields empty or 0, so an empty payload gives a
  // track without a URI.
  PayloadReader r(payload);
  EngineTrack t;
  t.uri = payload_get_string(r);
  t.contentType = payload_get_string(r);
  t.durationMs = payload_get_u32(r);
  return t;
}

// ---------------------------------------------------------------------------
// EngineStatus

void engine_status_set_codec(EngineStatus& status, std::string_view codec) {
  size_t n = codec.size() < sizeof status.codec - 1 ? codec.size() : sizeof status.codec - 1;
  // Clearing first removes the tail of a longer earlier name and supplies the terminator, since at
  // most 15 bytes are copied.
  memset(status.codec, 0, sizeof status.codec);
  memcpy(status.codec, codec.data(), n);
}

// Offsets follow purely from the order of the appends. Inserting, removing or moving a field
// shifts all that follow, so engine_status_decode and kEngineStatusBytes must change with it.
std::string engine_status_encode(const EngineStatus& s) {
  std::string p;
  p.reserve(kEngineStatusBytes);
  payload_put_u32(p, s.state);            // 0
  payload_put_u32(p, s.error);            // 4
  payload_put_u32(p, s.positionMs);       // 8
  payload_put_u32(p, s.durationMs);       // 12
  payload_put_u32(p, s.sampleRate);       // 16
  payload_put_u32(p, s.bits);             // 20
  payload_put_u32(p, s.sourceBits);       // 24
  payload_put_u32(p, s.dop);              // 28
  char codec[16] = {};
  memcpy(codec, s.codec, 15);             // the 16th byte stays the terminator
  p.append(codec, 16);                    // 32
  payload_put_u32(p, s.volume);           // 48
  payload_put_u32(p, s.mute);             // 52
  payload_put_u32(p, s.nextQueued);       // 56
  payload_put_u32(p, s.deviceCapsKnown);  // 60
  put_u64(p, 0);                          // 64 reserved
  payload_put_u32(p, s.eqActive);         // 72
  payload_put_u32(p, 0);                  // 76 padding
  put_u64(p, s.eqLimited);                // 80
  put_u64(p, s.upsLimited);               // 88
  payload_put_u32(p, s.upsMaxRate);       // 96
  payload_put_u32(p, s.upsSpeedKhz);      // 100
  for (uint32_t v : s.upsSpeedLo) payload_put_u32(p, v);  // 104
  for (uint32_t v : s.upsSpeedHi) payload_put_u32(p, v);  // 128
  payload_put_u32(p, s.upsFromRate);      // 152
  payload_put_u32(p, s.upsFromBits);      // 156
  payload_put_u32(p, s.upsWord);          // 160
  payload_put_u32(p, s.upsOrder);         // 164
  payload_put_u32(p, s.upsFloor);         // 168
  payload_put_u32(p, s.trackEq);          // 172
  payload_put_u32(p, s.dsdRate);          // 176
  payload_put_u32(p, s.streaming);        // 180
  payload_put_u32(p, s.sampleBits);       // 184
  payload_put_u32(p, 0);                  // 188 padding
  return p;
}

bool engine_status_decode(std::string_view data, EngineStatus* status) {
  // The exact size is what makes the unchecked offset reads below valid; the last one covers bytes
  // 184 to 187.
  if (data.size() != kEngineStatusBytes) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  auto u32 = [b](size_t off) { return u32_at(b + off); };
  auto u64 = [b](size_t off) { return uint64_t(u32_at(b + off)) | (uint64_t(u32_at(b + off + 4)) << 32); };
  EngineStatus s;
  s.state = u32(0);
  s.error = u32(4);
  s.positionMs = u32(8);
  s.durationMs = u32(12);
  s.sampleRate = u32(16);
  s.bits = u32(20);
  s.sourceBits = u32(24);
  s.dop = u32(28);
  memcpy(s.codec, b + 32, 15);  // a writer that filled all 16 bytes still gives a terminated text
  s.codec[15] = '\0';
  s.volume = u32(48);
  s.mute = u32(52);
  s.nextQueued = u32(56);
  s.deviceCapsKnown = u32(60);
  // Bytes 64 to 71, 76 to 79 and 188 to 191 are never read, so their contents have no effect.
  s.eqActive = u32(72);
  s.eqLimited = u64(80);
  s.upsLimited = u64(88);
  s.upsMaxRate = u32(96);
  s.upsSpeedKhz = u32(100);
  // Six values of 4 bytes fill 24 bytes, so this array covers 104 to 127 and the next starts at
  // 128.
  for (int i = 0; i < 6; ++i) s.upsSpeedLo[i] = u32(104 + 4 * size_t(i));
  for (int i = 0; i < 6; ++i) s.upsSpeedHi[i] = u32(128 + 4 * size_t(i));
  s.upsFromRate = u32(152);
  s.upsFromBits = u32(156);
  s.upsWord = u32(160);
  s.upsOrder = u32(164);
  s.upsFloor = u32(168);
  s.trackEq = u32(172);
  s.dsdRate = u32(176);
  s.streaming = u32(180);
  s.sampleBits = u32(184);
  *status = s;
  return true;
}

// ---------------------------------------------------------------------------
// Start report

const char* const kEngineStartFailedText = "The audio engine could not start - see the log.";

std::string engine_buffers_failed_text(uint32_t total_mb) {
  return "The audio buffers (" + std::to_string(total_mb) +
         " MB) could not be allocated: not enough free RAM. Make the stream and output buffers "
         "smaller, or close other programs, then save.";
}

std::string engine_start_body_encode(const EngineStartBody& body) {
  std::string p;
  p.reserve(kEngineStartBodyBytes);
  // This order is repeated in engine_start_report_decode; seven values of 4 bytes make the 28 of
  // kEngineStartBodyBytes.
  payload_put_u32(p, body.totalMb);
  payload_put_u32(p, body.freeMb);
  payload_put_u32(p, body.usableMb);
  payload_put_u32(p, body.neededMb);
  payload_put_u32(p, body.streamMb);
  payload_put_u32(p, body.outputMb);
  payload_put_u32(p, body.flags);
  return p;
}

std::string engine_start_failed_encode(const EngineStartBody& body, std::string_view reason) {
  std::string p = engine_start_body_encode(body);
  payload_put_string(p, reason);
  return p;
}

EngineStartReport engine_start_report_decode(uint8_t kind, std::string_view payload) {
  EngineStartReport report;
  // A short body is noted but still decoded: 20 bytes yield the numbers up to streamMb, while
  // outputMb and the flags read as 0.
  report.received = payload.size() >= kEngineStartBodyBytes;
  PayloadReader r(payload);
  report.totalMb = payload_get_u32(r);
  report.freeMb = payload_get_u32(r);
  report.usableMb = payload_get_u32(r);
  report.neededMb = payload_get_u32(r);
  report.streamMb = payload_get_u32(r);
  report.outputMb = payload_get_u32(r);
  uint32_t flags = payload_get_u32(r);
  report.reduced = (flags & kStartFlagReduced) != 0;
  report.stillShort = (flags & kStartFlagStillShort) != 0;
  if (kind == ENGINE_STARTED) {
    report.ready = true;
  } else {
    report.ready = false;
    // The seven reads above have brought the reader to byte 28, where the reason starts. If
    // nothing follows the body, the text is empty and the default is used.
    report.failureText = payload_get_string(r);
    if (report.failureText.empty()) report.failureText = kEngineStartFailedText;
  }
  return report;
}

// ---------------------------------------------------------------------------
// Child side

namespace {

// At -1, engine_message_write refuses each send. Atomic because one thread may set it while others
// send.
std::atomic<int> g_reply_fd{-1};
// Guards the reply pipe: replies from the request loop and events from the
// engine's threads must never interleave.
std::mutex& send_lock() {
  static std::mutex* m = new std::mutex;  // outlives threads that still send at exit
  return *m;
}

}  // namespace

// Takes no send lock, so a send already under way may keep using the old descriptor. Stop the
// sending threads before closing it.
void engine_send_set_pipe(int fd) { g_reply_fd.store(fd); }
int engine_send_pipe() { return g_reply_fd.load(); }

void engine_send(uint8_t kind, std::string_view payload) {
  // Held across both header and payload writes, which are separate calls on the pipe.
  std::lock_guard<std::mutex> lock(send_lock());
  (void)engine_message_write(g_reply_fd.load(), kind, payload);
}

// The payload is put together before the lock is taken, so other senders wait only for the write
// itself.
void engine_reply(uint32_t result, std::string_view data) {
  std::string p;
  p.reserve(4 + data.size());
  payload_put_u32(p, result);
  p.append(data.data(), data.size());
  engine_send(ENGINE_REPLY, p);
}

// The unused pointer is there to match EngineEventCallback.
void engine_send_event(uint32_t bits, void*) {
  std::string p;
  payload_put_u32(p, bits);
  engine_send(ENGINE_EVENT, p);
}
