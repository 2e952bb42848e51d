/*
 * Checks the protocol's byte layouts and its handling of short, oversized and cut-off input, first
 * on strings in memory and then over real pipes. Most cases sit in tables whose expected bytes are
 * written out by hand, so an encoder and a decoder that are wrong in the same way do not pass
 * together. Pipe tests on a single thread write before they read and so rely on the pipe's buffer
 * holding the data. The child-side tests change the process-wide reply descriptor and must set it
 * back to -1 before closing their pipe.
 */
#include "renderer/engine/engine_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/pipe.h"

namespace {

// Takes ints because values such as 0xFF would be a narrowing error in a list of signed chars.
// Building by push_back also keeps zero bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Other tests build their input with this, so they depend on PutU32IsLittleEndian, which compares
// it with literal bytes.
std::string u32le(uint32_t v) {
  std::string s;
  payload_put_u32(s, v);
  return s;
}

TEST(EnginePayload, PutU32IsLittleEndian) {
  EXPECT_EQ(u32le(0x04030201u), bytes({1, 2, 3, 4}));
  EXPECT_EQ(u32le(0xFFFFFFFEu), bytes({0xFE, 0xFF, 0xFF, 0xFF}));  // -2 as it travels
}

TEST(EnginePayload, ForgivingU32Reads) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<uint32_t> expected;  // values of successive reads
    size_t end_pos;
  };
  // Reading twice shows that a reader at the end stays there. In "second value short" the first
  // read takes four bytes and gives 7; the second finds one byte, gives 0 and moves to position 5.
  const Case cases[] = {
      {"empty reads 0", "", {0, 0}, 0},
      {"exact", bytes({1, 0, 0, 0}), {1, 0}, 4},
      {"three bytes read as 0 and are consumed", bytes({1, 2, 3}), {0, 0}, 3},
      {"second value short", bytes({7, 0, 0, 0, 9}), {7, 0}, 5},
      {"two values", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80}), {0xFFFFFFFFu, 0x80000000u}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadReader r(c.payload);
    for (uint32_t want : c.expected) EXPECT_EQ(payload_get_u32(r), want);
    EXPECT_EQ(r.pos, c.end_pos);
  }
}

TEST(EnginePayload, ForgivingStringReads) {
  struct Case {
    const char* name;
    std::string payload;
    std::string expected;
    size_t remaining_after;
  };
  // A count of 0 leaves the following bytes for the next field, while a cut count field also reads
  // as 0 but uses up its two bytes.
  const Case cases[] = {
      {"empty payload", "", "", 0},
      {"exact count", u32le(3) + "abc" + "rest", "abc", 4},
      {"count larger than what remains", u32le(100) + "abc", "abc", 0},
      {"zero count", u32le(0) + "abc", "", 3},
      {"short count field", bytes({5, 0}), "", 0},
      {"bytes pass through unchanged", u32le(4) + bytes({0, 0xFF, '\r', '\n'}), bytes({0, 0xFF, '\r', '\n'}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader only views the payload, so it must refer to the case's own string and not to a
    // temporary.
    PayloadReader r(c.payload);
    EXPECT_EQ(payload_get_string(r), c.expected);
    EXPECT_EQ(r.remaining(), c.remaining_after);
  }
}

TEST(EnginePayload, TrackPayloadDecode) {
  struct Case {
    const char* name;
    std::string payload;
    EngineTrack expected;
  };
  std::string full = engine_track_encode("http://h/a.flac", "audio/flac", 245000);
  // In "cut URI" the count of 50 takes all 8 bytes that are left, so content type and duration
  // find nothing and come out empty and 0.
  const Case cases[] = {
      {"full", full, {"http://h/a.flac", "audio/flac", 245000}},
      {"URI only", u32le(3) + "abc", {"abc", "", 0}},
      {"URI and content type, no duration", u32le(1) + "u" + u32le(2) + "ct", {"u", "ct", 0}},
      {"empty payload unloads", "", {"", "", 0}},
      {"cut URI", u32le(50) + "http://x", {"http://x", "", 0}},
      {"duration short", u32le(1) + "u" + u32le(0) + bytes({1, 2}), {"u", "", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineTrack t = engine_track_decode(c.payload);
    EXPECT_EQ(t.uri, c.expected.uri);
    EXPECT_EQ(t.contentType, c.expected.contentType);
    EXPECT_EQ(t.durationMs, c.expected.durationMs);
  }
  // Checks the encoder against the layout itself: 4 + 15 bytes of URI, 4 + 10 of content type and
  // 4 of duration.
  EXPECT_EQ(full, u32le(15) + "http://h/a.flac" + u32le(10) + "audio/flac" + u32le(245000));
}

TEST(EngineMessage, HeaderAndParse) {
  struct Case {
    const char* name;
    std::string input;
    EngineParse result;
    uint8_t kind;
    size_t payload_size;
  };
  // The length is little-endian, so the 0x10 in the third byte stands for 0x100000, the largest
  // length allowed.
  std::string max_header = bytes({0x00, 0x00, 0x10, 0x00, 10});   // 0x100000
  std::string over_header = bytes({0x01, 0x00, 0x10, 0x00, 10});  // 0x100001
  // The oversized header has no payload behind it and must still give broken: the limit is checked
  // before the missing bytes are.
  const Case cases[] = {
      {"empty", "", EngineParse::incomplete, 0, 0},
      {"short header", bytes({0, 0, 0}), EngineParse::incomplete, 0, 0},
      {"length 0 has no payload", bytes({0, 0, 0, 0, ENGINE_PLAY}), EngineParse::complete, ENGINE_PLAY, 0},
      {"payload missing", bytes({4, 0, 0, 0, ENGINE_SEEK, 1, 2}), EngineParse::incomplete, 0, 0},
      {"payload present", bytes({2, 0, 0, 0, ENGINE_EVENT, 1, 0}), EngineParse::complete, ENGINE_EVENT, 2},
      {"length 0x100000 accepted", max_header + std::string(0x100000, 'x'), EngineParse::complete, 10, 0x100000},
      {"length 0x100001 breaks the pipe", over_header, EngineParse::broken, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineMessage m;
    size_t consumed = 0;
    ASSERT_EQ(engine_message_parse(c.input, &m, &consumed), c.result);
    // Kind, payload and consumed are set only by a complete parse, so there is nothing to compare
    // in the other cases.
    if (c.result == EngineParse::complete) {
      EXPECT_EQ(m.kind, c.kind);
      EXPECT_EQ(m.payload.size(), c.payload_size);
      EXPECT_EQ(consumed, 5 + c.payload_size);
    }
  }
}

TEST(EngineMessage, EncodeMatchesFrame) {
  EXPECT_EQ(engine_message_encode(ENGINE_GET_STATUS, ""), bytes({0, 0, 0, 0, 10}));
  EXPECT_EQ(engine_message_encode(ENGINE_SEEK, u32le(5000)), bytes({4, 0, 0, 0, 7}) + u32le(5000));
  // One byte above the limit must give no bytes at all, not a shortened message.
  EXPECT_TRUE(engine_message_encode(1, std::string(kEngineMessageMax + 1, 'x')).empty());
}

TEST(EngineMessage, PipeRoundTripAndBrokenPipes) {
  platform::PipeEnds p;
  // No other thread empties the pipe, so the 19 + 5 + 5 bytes written before the first read must
  // fit into it.
  ASSERT_TRUE(platform::pipe_create(&p, kEngineReplyPipeBytes, nullptr));
  ASSERT_TRUE(engine_message_write(p.write_fd, ENGINE_SET_URI, engine_track_encode("u", "t", 9)));
  ASSERT_TRUE(engine_message_write(p.write_fd, ENGINE_STOP, ""));
  // A header announcing one byte more than allowed, then a cut-off payload.
  std::string over = bytes({0x01, 0x00, 0x10, 0x00, 1});
  ASSERT_TRUE(platform::pipe_write_all(p.write_fd, over.data(), over.size()));

  EngineMessage m;
  ASSERT_TRUE(engine_message_read(p.read_fd, &m));
  EXPECT_EQ(m.kind, ENGINE_SET_URI);
  EXPECT_EQ(engine_track_decode(m.payload).durationMs, 9u);
  ASSERT_TRUE(engine_message_read(p.read_fd, &m));
  EXPECT_EQ(m.kind, ENGINE_STOP);
  EXPECT_TRUE(m.payload.empty());
  // The refused read has taken exactly the five header bytes, and no payload was written after
  // them, so the next message starts at the right place.
  EXPECT_FALSE(engine_message_read(p.read_fd, &m));  // oversized length

  // Announces 8 payload bytes but supplies 2.
  std::string cut = bytes({8, 0, 0, 0, 1, 'a', 'b'});
  ASSERT_TRUE(platform::pipe_write_all(p.write_fd, cut.data(), cut.size()));
  // Without this close the read would wait for the six missing bytes instead of failing.
  platform::fd_close(&p.write_fd);
  EXPECT_FALSE(engine_message_read(p.read_fd, &m));  // the pipe ended inside the payload
  EXPECT_FALSE(engine_message_read(p.read_fd, &m));  // and at the header
  char c;
  // A count of 0 succeeds even though the pipe has ended.
  EXPECT_TRUE(pipe_read_exact(p.read_fd, &c, 0));
  platform::fd_close(&p.read_fd);
}

TEST(EngineMessage, WriteToClosedReaderFailsWithoutSignal) {
  platform::PipeEnds p;
  ASSERT_TRUE(platform::pipe_create(&p, 0, nullptr));
  // With no reader left, a POSIX write raises SIGPIPE by default, which would end the whole test
  // process. The write has to return false instead.
  platform::fd_close(&p.read_fd);
  EXPECT_FALSE(engine_message_write(p.write_fd, ENGINE_PLAY, ""));
  platform::fd_close(&p.write_fd);
}

// The two 64-bit values need more than 32 bits, so lost or swapped halves show up, and the speed
// arrays start at 100 and 200 so that mixing them up does too.
EngineStatus sample_status() {
  EngineStatus s;
  s.state = 2;
  s.error = 1;
  s.positionMs = 12345;
  s.durationMs = 300000;
  s.sampleRate = 352800;
  s.bits = 24;
  s.sourceBits = 16;
  s.dop = 1;
  engine_status_set_codec(s, "Ogg Vorbis");
  s.volume = 77;
  s.mute = 1;
  s.nextQueued = 1;
  s.deviceCapsKnown = 1;
  s.eqActive = 1;
  s.eqLimited = 0x123456789ABCull;
  s.upsLimited = 0xFEDCBA9876ull;
  s.upsMaxRate = 705600;
  s.upsSpeedKhz = 9000;
  for (int i = 0; i < 6; ++i) {
    s.upsSpeedLo[i] = 100u + unsigned(i);
    s.upsSpeedHi[i] = 200u + unsigned(i);
  }
  s.upsFromRate = 44100;
  s.upsFromBits = 16;
  s.upsWord = 24;
  s.upsOrder = 5;
  s.upsFloor = 1450;
  s.trackEq = 1;
  s.dsdRate = 2822400;
  s.streaming = 1;
  s.sampleBits = 32;
  return s;
}

uint32_t u32_at(const std::string& b, size_t off) {
  PayloadReader r(std::string_view(b).substr(off, 4));
  return payload_get_u32(r);
}

TEST(EngineStatusRecord, FixedOffsets) {
  std::string b = engine_status_encode(sample_status());
  ASSERT_EQ(b.size(), kEngineStatusBytes);
  struct Field {
    size_t offset;
    uint32_t value;
  };
  // Each 64-bit value appears as two entries, low half first: 0xFEDCBA9876 is 0xDCBA9876 at 88 and
  // 0xFE at 92. For the speed arrays the first and last elements are checked, such as 104 and 104
  // + 4 * 5 = 124.
  const Field fields[] = {
      {0, 2},        {4, 1},       {8, 12345},    {12, 300000}, {16, 352800}, {20, 24},
      {24, 16},      {28, 1},      {48, 77},      {52, 1},      {56, 1},      {60, 1},
      {64, 0},       {68, 0},      {72, 1},       {76, 0},      {80, 0x56789ABC}, {84, 0x1234},
      {88, 0xDCBA9876}, {92, 0xFE},  {96, 705600},  {100, 9000},  {104, 100},   {124, 105},
      {128, 200},    {148, 205},   {152, 44100},  {156, 16},    {160, 24},    {164, 5},
      {168, 1450},   {172, 1},     {176, 2822400}, {180, 1},    {184, 32},    {188, 0},
  };
  for (const Field& f : fields) EXPECT_EQ(u32_at(b, f.offset), f.value) << "offset " << f.offset;
  // Ten letters and six zeros fill the 16-byte field, so no stale bytes may follow the name.
  EXPECT_EQ(b.substr(32, 16), std::string("Ogg Vorbis") + std::string(6, '\0'));
}

TEST(EngineStatusRecord, RoundTripAndSizeCheck) {
  EngineStatus in = sample_status();
  std::string b = engine_status_encode(in);
  EngineStatus out;
  ASSERT_TRUE(engine_status_decode(b, &out));
  // Comparing the encoded bytes covers all the encoded fields in one step; the record has no
  // comparison operator.
  EXPECT_EQ(engine_status_encode(out), b);
  EXPECT_STREQ(out.codec, "Ogg Vorbis");
  EXPECT_EQ(out.eqLimited, in.eqLimited);

  // One byte too few, one too many and none at all are each refused, unlike the forgiving payload
  // reads.
  EXPECT_FALSE(engine_status_decode(b.substr(0, 191), &out));
  EXPECT_FALSE(engine_status_decode(b + "x", &out));
  EXPECT_FALSE(engine_status_decode("", &out));

  // Reserved and padding bytes are ignored; a codec field without its
  // terminator still decodes to a terminated text.
  std::string dirty = b;
  // Touches bytes in the reserved field at 64 and in the padding at 76 and 188.
  for (size_t off : {64, 65, 70, 76, 79, 188, 191}) dirty[off] = 'Z';
  for (size_t i = 32; i < 48; ++i) dirty[i] = 'C';
  ASSERT_TRUE(engine_status_decode(dirty, &out));
  // Building a string from the array stops at the first NUL, so this holds only if the decoder
  // placed one after 15 characters.
  EXPECT_EQ(std::string(out.codec), std::string(15, 'C'));
  EXPECT_EQ(out.sampleBits, 32u);
}

TEST(EngineStatusRecord, CodecIsCut) {
  EngineStatus s;
  // Twenty letters go in and the first fifteen, A to O, must remain.
  engine_status_set_codec(s, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_STREQ(s.codec, "ABCDEFGHIJKLMNO");
}

TEST(EngineStartReportDecode, Cases) {
  // The values follow the field order, so 225 is streamMb and 451 is outputMb.
  EngineStartBody body{8192, 3000, 902, 2048, 225, 451, kStartFlagReduced};
  struct Case {
    const char* name;
    uint8_t kind;
    std::string payload;
    bool received, ready, reduced, still_short;
    uint32_t stream_mb;
    std::string failure;
  };
  // The short body keeps 20 of 28 bytes: streamMb, at bytes 16 to 19, is still 225, but the flags
  // read as 0 and reduced turns false. It is ready all the same, because that depends on the kind
  // alone. An empty reason and a missing one both lead to the default text.
  const Case cases[] = {
      {"started", ENGINE_STARTED, engine_start_body_encode(body), true, true, true, false, 225, ""},
      {"could not start, buffers", ENGINE_START_FAILED,
       engine_start_failed_encode(body, engine_buffers_failed_text(901)), true, false, true, false, 225,
       "The audio buffers (901 MB) could not be allocated: not enough free RAM. Make the stream and "
       "output buffers smaller, or close other programs, then save."},
      {"could not start, empty reason", ENGINE_START_FAILED, engine_start_failed_encode(body, ""), true, false,
       true, false, 225, "The audio engine could not start - see the log."},
      {"could not start, body only", ENGINE_START_FAILED, engine_start_body_encode(body), true, false, true,
       false, 225, "The audio engine could not start - see the log."},
      {"short body", ENGINE_STARTED, engine_start_body_encode(body).substr(0, 20), false, true, false, false,
       225, ""},
      {"both flags", ENGINE_STARTED,
       engine_start_body_encode({8192, 100, 50, 2048, 32, 32, kStartFlagReduced | kStartFlagStillShort}), true,
       true, true, true, 32, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineStartReport r = engine_start_report_decode(c.kind, c.payload);
    EXPECT_EQ(r.received, c.received);
    EXPECT_EQ(r.ready, c.ready);
    EXPECT_EQ(r.reduced, c.reduced);
    EXPECT_EQ(r.stillShort, c.still_short);
    EXPECT_EQ(r.streamMb, c.stream_mb);
    EXPECT_EQ(r.failureText, c.failure);
  }
  EXPECT_EQ(engine_start_body_encode(body).size(), kEngineStartBodyBytes);
}

TEST(EngineChildSend, RepliesAndEventsStayWhole) {
  platform::PipeEnds p;
  ASSERT_TRUE(platform::pipe_create(&p, kEngineReplyPipeBytes, nullptr));
  // Must come before the threads start, or early events would be dropped and the reader would wait
  // for them forever.
  engine_send_set_pipe(p.write_fd);
  constexpr int kEvents = 200;
  std::thread events([] {
    for (int i = 0; i < kEvents; ++i) engine_send_event(ENGINE_EVENT_STATE | ENGINE_EVENT_FORMAT, nullptr);
  });
  std::string status = engine_status_encode(sample_status());
  std::thread reader([&] {
    int replies = 0, seen_events = 0;
    EngineMessage m;
    // The write end stays open during the test, so the loop has to stop by count; a read after the
    // 400th message would block.
    while (replies + seen_events < 2 * kEvents && engine_message_read(p.read_fd, &m)) {
      if (m.kind == ENGINE_EVENT) {
        PayloadReader r(m.payload);
        // STATE is 1 and FORMAT is 4, which together give 5.
        EXPECT_EQ(payload_get_u32(r), 5u);
        ++seen_events;
      } else {
        ASSERT_EQ(m.kind, ENGINE_REPLY);
        PayloadReader r(m.payload);
        EXPECT_EQ(payload_get_u32(r), 0xFFFFFFFEu);
        // If an event's bytes landed inside a reply, this comparison or the framing of the next
        // message would fail.
        EXPECT_EQ(payload_after_u32(m.payload), status);
        ++replies;
      }
    }
    EXPECT_EQ(replies, kEvents);
    EXPECT_EQ(seen_events, kEvents);
  });
  // Replies are sent from this thread while the other sends events, so both compete for the send
  // lock. The result -2 travels as 0xFFFFFFFE.
  for (int i = 0; i < kEvents; ++i) engine_reply(static_cast<uint32_t>(-2), status);
  // Both threads must be finished before the descriptor is cleared and the pipe closed, as they
  // still use them.
  events.join();
  reader.join();
  engine_send_set_pipe(-1);
  platform::fd_close(&p.write_fd);
  platform::fd_close(&p.read_fd);
}

TEST(EngineChildSend, BrokenReplyPipeIsIgnored) {
  platform::PipeEnds p;
  ASSERT_TRUE(platform::pipe_create(&p, 0, nullptr));
  platform::fd_close(&p.read_fd);
  engine_send_set_pipe(p.write_fd);
  engine_reply(0);  // must neither crash nor raise SIGPIPE
  engine_send_event(1, nullptr);
  // Cleared before the close, since the system may give the same descriptor number to something
  // else.
  engine_send_set_pipe(-1);
  platform::fd_close(&p.write_fd);
}

}  // namespace
