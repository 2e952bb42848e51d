// Engine control on the fake decoder framework: the requests on the track
// slots (set, play, next, volume, position arithmetic, buffered seeks), the
// track URL rules, the seek that reopens the stream at each format's byte
// position, and the whole engine on its own thread.

#include "renderer/engine/engine_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "renderer/engine/engine_control_fixture.h"
#include "renderer/engine/engine_control_url.h"

using namespace engine_control_fixture;

namespace {

// ---- requests on the track slots -------------------------------------------------

TEST_F(EngineControlTest, SetCurrentFillsTheSlotAndKeepsTheStateStopped) {
  engine_local_set_uri("http://192.168.1.5:9400/media/a.flac", "audio/flac", 185000);
  EXPECT_TRUE(core().current.loaded);
  EXPECT_STREQ(core().current.effectiveUri, "http://192.168.1.5:9400/media/a.flac");
  EXPECT_STREQ(core().current.contentType, "audio/flac");
  EXPECT_EQ(state(), ENGINE_STATE_STOPPED);
  EXPECT_FALSE(core().reopenCurrent);
  // Room for 15 characters and the terminator, so the copy is cut right after "192.168." and still
  // ends in a zero.
  char uri[16];
  engine_local_get_uri(uri, sizeof uri);
  EXPECT_STREQ(uri, "http://192.168.");
  // An empty URI unloads the slot, and reading it back then gives an empty string.
  engine_local_set_uri("", "", 0);
  EXPECT_FALSE(core().current.loaded);
  engine_local_get_uri(uri, sizeof uri);
  EXPECT_STREQ(uri, "");
}

TEST_F(EngineControlTest, LongUriAndContentTypeAreCut) {
  // 9 + 3000 characters go in and 2047 stay; the content type drops from 300 to 127. Both limits
  // leave one byte for the terminator in a power-of-two size.
  std::string uri = "http://h/" + std::string(3000, 'u');
  std::string type(300, 't');
  engine_local_set_uri(uri.c_str(), type.c_str(), 0);
  EXPECT_EQ(strlen(core().current.uri), 2047u);
  EXPECT_EQ(strlen(core().current.contentType), 127u);
  char back[4096];
  engine_local_get_uri(back, sizeof back);
  EXPECT_EQ(std::string(back), uri.substr(0, 2047));
}

TEST_F(EngineControlTest, StateTransitionsOfTheRequests) {
  EXPECT_EQ(engine_local_play(), -1);  // nothing loaded
  EXPECT_EQ(engine_local_pause(), -1);
  engine_local_set_uri("http://10.0.0.2/a.flac", "", 0);
  // SetUp marked the capabilities as known, so the flag is cleared here to reach the refusal and
  // set again for the calls that follow.
  out_set_caps_known(0);
  EXPECT_EQ(engine_local_play(), -1);  // capabilities unknown
  out_set_caps_known(1);
  // Cleared so that the bit checked below comes from this play and not from the earlier requests.
  g_events = 0;
  EXPECT_EQ(engine_local_play(), 0);
  EXPECT_EQ(state(), ENGINE_STATE_STARTING);
  EXPECT_TRUE(core().reopenCurrent);
  EXPECT_EQ(g_events.load() & ENGINE_EVENT_STATE, ENGINE_EVENT_STATE);
  // Set current while starting: the new track starts at once.
  engine_local_set_uri("http://10.0.0.2/b.flac", "", 0);
  EXPECT_EQ(state(), ENGINE_STATE_STARTING);
  EXPECT_TRUE(core().reopenCurrent);
  EXPECT_EQ(engine_local_pause(), 0);
  EXPECT_EQ(state(), ENGINE_STATE_PAUSED);
  // Pausing twice is no error: the second call also answers 0.
  EXPECT_EQ(engine_local_pause(), 0);
  // Play while paused before the track started goes back to starting.
  sink_state()->state = SINK_CLOSED;
  EXPECT_EQ(engine_local_play(), 0);
  EXPECT_EQ(state(), ENGINE_STATE_STARTING);
  EXPECT_EQ(sink_state()->state, SINK_RUNNING);
  EXPECT_TRUE(log_.contains("sink leaves the closed state (resume -> 2): render thread woken"));
  // Set current while paused stops.
  engine_local_pause();
  engine_local_set_uri("http://10.0.0.2/c.flac", "", 0);
  EXPECT_EQ(state(), ENGINE_STATE_STOPPED);
  EXPECT_FALSE(core().reopenCurrent);
  // Stop clears an error.
  core().error = 1;
  g_events = 0;
  EXPECT_EQ(engine_local_stop(), 0);
  EXPECT_EQ(core().error, 0u);
  // Compared as a whole, unlike the masked check after play: stop may raise the state event and no
  // other bit.
  EXPECT_EQ(g_events.load(), ENGINE_EVENT_STATE);
}

TEST_F(EngineControlTest, PlayNextMakesTheQueuedTrackCurrent) {
  // With nothing queued the call answers 0; it answers 1 once a queued track has become the
  // current one.
  EXPECT_EQ(engine_local_play_next(), 0);
  engine_local_set_uri("http://10.0.0.2/a.flac", "", 0);
  engine_local_set_next_uri("http://10.0.0.2/b.flac", "audio/flac", 5000);
  EngineStatus st;
  engine_local_get_status(&st);
  EXPECT_EQ(st.nextQueued, 1u);
  EXPECT_EQ(engine_local_play_next(), 1);
  EXPECT_STREQ(core().current.uri, "http://10.0.0.2/b.flac");
  EXPECT_FALSE(core().next.loaded);
  EXPECT_EQ(state(), ENGINE_STATE_STARTING);
  engine_local_get_status(&st);
  EXPECT_EQ(st.nextQueued, 0u);
  // The duration given with the queued track moves along with it into the current slot.
  EXPECT_EQ(st.durationMs, 5000u);
}

TEST_F(EngineControlTest, VolumeAndMuteSetTheSinkGain) {
  struct Case {
    int volume;
    bool mute;
    int32_t gain;
  };
  // Gain 65536 is full level and each volume step is half a decibel, cut to a whole number: volume
  // 50 is 25 dB down, 65536 * 10^(-1.25) = 3685.4, so 3685. Volume 0 is true silence, where the
  // formula would still give 207. Values outside 0 to 100 are clamped.
  const Case cases[] = {{99, false, 61869}, {50, false, 3685}, {1, false, 219}, {0, false, 0},
                        {150, false, 65536}, {100, false, 65536}, {-5, false, 0}, {80, true, 0}};
  for (const Case& c : cases) {
    // Mute is set before the volume, so the last case shows that a volume change while muted keeps
    // the gain at 0.
    engine_local_set_mute(c.mute);
    engine_local_set_volume(c.volume);
    EXPECT_EQ(sink_state()->gainLeft, c.gain) << c.volume;
    EXPECT_EQ(sink_state()->gainRight, c.gain) << c.volume;
  }
  engine_local_set_mute(false);
  engine_local_set_volume(150);
  EngineStatus st;
  engine_local_get_status(&st);
  // The status reports the clamped volume, not the 150 that was asked for.
  EXPECT_EQ(st.volume, 100u);
  EXPECT_EQ(st.mute, 0u);
}

TEST_F(EngineControlTest, StreamingFlagFollowsTheHost) {
  engine_local_set_uri("http://192.168.1.5:9400/a.flac", "", 0);
  EngineStatus st;
  engine_local_get_status(&st);
  EXPECT_EQ(st.streaming, 0u);
  engine_local_set_uri("https://93.184.216.34/stream/a.flac?token=x", "", 0);
  engine_local_get_status(&st);
  EXPECT_EQ(st.streaming, 1u);
  // A local relay of a streaming service counts by the host it relays.
  engine_local_set_uri("http://127.0.0.1:9000/proxy?u=https%3A%2F%2F93.184.216.34%2Fa.flac", "", 0);
  engine_local_get_status(&st);
  EXPECT_EQ(st.streaming, 1u);
}

TEST(EngineTrackUrl, HostRules) {
  struct Case {
    const char* url;
    const char* host;
    bool streaming;
  };
  // The host comes back without brackets, login or port and in lower case. The 172 rows sit on
  // both edges of the private range 172.16 to 172.31. A name without a dot or ending in .local
  // counts as local, and a file URL has no host at all.
  const Case cases[] = {
      {"http://[fe80::1]:8080/x", "fe80::1", false},
      {"http://user:pw@[2001:db8::1]:80/x", "2001:db8::1", true},
      {"http://10.1.2.3:9400/x", "10.1.2.3", false},
      {"http://172.15.0.1/x", "172.15.0.1", true},
      {"http://172.16.0.1/x", "172.16.0.1", false},
      {"http://172.31.255.255/x", "172.31.255.255", false},
      {"http://172.32.0.1/x", "172.32.0.1", true},
      {"http://nas/x", "nas", false},
      {"http://music.local/x", "music.local", false},
      {"http://Music.Example.com/x", "music.example.com", true},
      {"file:///C:/a.flac", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(track_url_host(c.url), c.host) << c.url;
    EXPECT_EQ(track_is_streaming(c.url), c.streaming) << c.url;
  }
}

// This PC's own addresses as a URL writes them, before any look-up.
TEST(EngineTrackUrl, LoopbackHostsAsWritten) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // Covers the short, decimal, hex and octal spellings of IPv4: 2130706433 is 0x7f000001, which is
  // 127.0.0.1. Addresses starting with 0 count as loopback too, as do IPv4 addresses mapped into
  // IPv6. The false rows are near misses, such as a name that merely contains localhost or starts
  // with 127.0.0.1.
  const Case cases[] = {
      {"localhost", true},       {"LocalHost", true},        {"localhost.", true},       {"db.localhost", true},
      {"127.0.0.1", true},       {"127.255.1.2", true},      {"127.1", true},            {"2130706433", true},
      {"0x7f.1", true},          {"0x7f000001", true},       {"0177.0.0.1", true},       {"0.0.0.0", true},
      {"0", true},               {"0.1.2.3", true},          {"[::1]", true},            {"::1", true},
      {"[::]", true},            {"[::ffff:127.0.0.1]", true}, {"[::ffff:0.0.0.0]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"10.0.0.1", false},       {"128.0.0.1", false},       {"192.168.1.127", false},   {"[::2]", false},
      {"[fe80::1]", false},      {"[::ffff:10.0.0.1]", false}, {"notlocalhost", false},  {"localhost.example", false},
      {"127.0.0.1.example", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_is_loopback_literal(c.host), c.loopback) << c.host;
}

TEST_F(EngineControlTest, PositionArithmeticIsSixtyFourBit) {
  // Five hours at 384 kHz: 6.9e9 frames, more than 32 bits hold.
  core().state = ENGINE_STATE_PLAYING;
  core().trackStarted = true;
  core().seekBase = 0;
  uint64_t now = 100'000'000;
  core().sink.rate = 384000;
  // 384000 * 18000 s = 6,912,000,000 frames, which must come out as exactly 18,000,000 ms; a
  // product cut to 32 bits would give a far smaller time.
  core().sink.framesPlayed = uint64_t{384000} * 3600 * 5;
  core().sink.framesAtTrackStart = 0;
  core().sink.trackStartTick = now - 3600 * 6 * 1000ull;
  core().sink.lastUpdateTick = now;
  EXPECT_EQ(engine_position_ms(now), 18'000'000u);
  // The sink last reported 200 ms ago, so that time is added to the position worked out from its
  // frame count.
  core().sink.lastUpdateTick = now - 200;
  EXPECT_EQ(engine_position_ms(now), 18'000'200u);
  core().sink.lastUpdateTick = now - 2000;
  EXPECT_EQ(engine_position_ms(now), 18'000'500u);  // carried on by at most 0.5 s
  core().state = ENGINE_STATE_PAUSED;
  // While paused the stored position is returned, whatever the sink's counters and ticks say.
  core().pausedPosition = 1234;
  EXPECT_EQ(engine_position_ms(now), 1234u);
  core().state = ENGINE_STATE_STOPPED;
  // Stopped gives 0 even though the frame counters are still filled in.
  EXPECT_EQ(engine_position_ms(now), 0u);
}

TEST_F(EngineControlTest, BufferedSeekJumpsBackWithSixtyFourBitFrames) {
  engine_local_set_uri("http://10.0.0.2/a.flac", "", 0);
  core().state = ENGINE_STATE_PLAYING;
  core().trackStarted = true;
  // At 384 frames per ms this is 4,300,800,000 frames, just above the 4,294,967,296 that 32 bits
  // can count.
  core().seekBase = 11'200'000;  // 3.1 hours in
  put_frames(2000);
  sink_lock();
  // The played frames stay in the ring's history, which SetUp made 16384 bytes or 2048 frames
  // long, so a jump back of 616 frames is within reach.
  ring_advance_read(sink_ring(), 1000 * 8);  // 1000 frames played, 1000 ahead
  sink_state()->current.rate = 384000;
  sink_state()->framesPlayed = 1000;
  sink_unlock();
  // 1 ms after the seek base is 384 frames in: 616 frames back.
  EXPECT_EQ(engine_local_seek(11'200'001), 0);
  // Going back makes 616 played frames readable again, on top of the 1000 that were still ahead.
  EXPECT_EQ(ring_used_bytes(sink_ring()), (1000u + 616u) * 8);
  EXPECT_EQ(core().seekBase, 11'200'001u);
  EXPECT_TRUE(log_.contains("seek to 11200001 ms"));
  // Outside the buffer with bit 31: -4, nothing changes.
  EXPECT_EQ(engine_local_seek(20'000'000u | kSeekOnlyInBuffer), -4);
  EXPECT_EQ(core().seekBase, 11'200'001u);
  // Stopped or nothing loaded: -2.
  engine_local_stop();
  EXPECT_EQ(engine_local_seek(1000), -2);
}

TEST_F(EngineControlTest, SkipToNextJumpsToTheBoundary) {
  engine_local_set_uri("http://10.0.0.2/a.flac", "", 0);
  engine_local_set_next_uri("http://10.0.0.2/b.flac", "", 0);
  // A queued track is not enough: until its frames are in the output there is no boundary to jump
  // to, and the answer is 0.
  EXPECT_EQ(engine_local_skip_to_next(), 0);  // nothing in the output yet
  core().state = ENGINE_STATE_PLAYING;
  core().trackStarted = true;
  core().nextInOutput = true;
  put_frames(100);
  sink_lock();
  // The boundary is the write pointer after the current track's last frame, so the 50 frames
  // written next belong to the next track.
  sink_state()->boundary = sink_ring()->write;
  sink_unlock();
  put_frames(50);
  EXPECT_EQ(engine_local_skip_to_next(), 1);
  EXPECT_EQ(sink_ring()->read, sink_state()->boundary);
  // The 100 frames of the old track are skipped and just the 50 after the boundary remain.
  EXPECT_EQ(ring_used_bytes(sink_ring()), 50u * 8);
}

TEST_F(EngineControlTest, EmptyNextWhileDecodingRollsTheOutputBack) {
  engine_local_set_uri("http://10.0.0.2/a.flac", "", 0);
  engine_local_set_next_uri("http://10.0.0.2/b.flac", "", 0);
  core().nextInOutput = true;
  put_frames(100);
  sink_lock();
  // Marks where the next track's frames begin; the rollback has to bring the write pointer back to
  // exactly this place.
  uint8_t* mark = sink_ring()->write;
  sink_state()->boundary = mark;
  sink_state()->pending.rate = 96000;
  sink_state()->current.rate = 44100;
  sink_unlock();
  put_frames(70);
  // Emptying the next slot must also take back what was already decoded for it. The 70 frames
  // after the mark go, the 100 of the current track stay.
  engine_local_set_next_uri("", "", 0);
  EXPECT_FALSE(core().next.loaded);
  EXPECT_FALSE(core().nextInOutput);
  EXPECT_EQ(sink_ring()->write, mark);
  EXPECT_EQ(sink_state()->boundary, nullptr);
  // The pending format had been the next track's 96000 Hz, so it falls back to that of the current
  // track.
  EXPECT_EQ(sink_state()->pending.rate, 44100u);
  EXPECT_EQ(ring_used_bytes(sink_ring()), 100u * 8);
}

// ---- the whole engine on its thread ----------------------------------------------------

TEST(EngineControlThread, StartsPlaysAndShutsDown) {
  TempDir data;
  setenv("ProgramData", data.path().c_str(), 1);
  LogCapture log;
  FakeDecoder fake;
  g_fake = &fake;
  // The fakes go in before engine_local_init starts the control thread, so the thread finds them
  // from its first pass. g_fake is set even earlier, because the fake operations use it without a
  // check.
  engine_set_ops(&kFakeDecoderOps, &kFakeBackendOps);
  dec_init(0);
  EngineSettings settings;
  settings.logLevel = 1;
  settings.streamMb = 1;
  settings.outputMb = 1;
  settings.historyMb = 1;
  settings.idleTimeoutSec = 3;
  g_events = 0;
  net_set_loopback_open(true);  // the scripted server listens on 127.0.0.1
  ASSERT_EQ(engine_local_init(settings, record_events, nullptr), 0) << log.text();
  // Play answers -1 while the output capabilities are unknown, so this has to come before
  // engine_local_play.
  out_set_caps_known(1);
  std::string body = wav_bytes(60000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "audio/wav", 0);
  EXPECT_EQ(engine_local_play(), 0);
  EXPECT_TRUE(wait_until([&] { return fake.runState.load() == DEC_RUNNING; })) << log.text();
  // The control thread is running: read the sink state under its lock.
  EXPECT_TRUE(wait_until([&] {
    sink_lock();
    bool prebuffer = sink_state()->state == SINK_PREBUFFER;
    sink_unlock();
    return prebuffer;
  }));
  EXPECT_TRUE(log.contains("sink leaves the closed state (start of decode -> 1): render thread woken"));
  engine_local_shutdown();
  engine_local_release_memory();
  // Taken after the shutdown, so that the text also holds the closing line.
  std::string text = log.text();
  EXPECT_NE(text.find("engine started: device 'default' (WASAPI exclusive)"), std::string::npos) << text;
  EXPECT_NE(text.find("shutdown: done in"), std::string::npos) << text;
  // Releasing the memory, a separate step after the shutdown, has freed the sink's ring.
  EXPECT_EQ(sink_ring()->base, nullptr);
  engine_core_teardown();
  dec_shutdown();
  engine_set_ops(nullptr, nullptr);
  out_set_caps_known(0);
  // Cleared after the operations are unset, since the fake ones read through this pointer.
  g_fake = nullptr;
  net_set_loopback_open(false);
}

}  // namespace

namespace {

struct ReopenCase {
  const char* what;
  char letter;
  // Fills the slot with the seek data that a decoder would have left there.
  void (*records)(TrackSlot& t);
  uint32_t targetMs;
  // 0 means a reopen was planned, -1 that the track gives no way to find a byte position, and -3
  // that the target is at the end.
  int result;
  // First and last byte of the range to request; a last byte of 0 leaves the range open to the end
  // of the file.
  uint64_t first, last;
  // Length of the made-up file head for the decoder, 0 where the format needs none.
  uint32_t headerLen;
  uint64_t base;  // seek base after the seek
  const char* line;
};

void pcm_record(TrackSlot& t) {
  t.seekPresent[SEEK_PCM] = true;
  // Ten seconds of 16-bit stereo at 44100 Hz, 4 bytes a frame, with the audio starting at byte 44.
  t.pcm = PcmSeekInfo{1, 44, 44100 * 4 * 10, 44100, 2, 2, 0, 0, 16};
}
void flac_record(TrackSlot& t) {
  t.seekPresent[SEEK_FLAC] = true;
  t.flac.present = 1;
  t.flac.sampleRate = 44100;
  t.flac.channels = 2;
  t.flac.bitsPerSample = 16;
  t.flac.totalSamples = 441000;
  t.flac.minBlockSize = t.flac.maxBlockSize = 4096;
  // Seek point offsets count from here, not from the start of the file: the point at 5 s lies at
  // byte 8000 + 500000.
  t.flac.audioOffset = 8000;
  t.flac.seekPointCount = 2;
  t.flac.seekPoints[0] = {0, 0};
  t.flac.seekPoints[1] = {44100 * 5, 500000};
}
void flac_no_table(TrackSlot& t) {
  flac_record(t);
  // Without seek points and a total sample count there is nothing to interpolate between.
  t.flac.seekPointCount = 0;
  t.flac.totalSamples = 0;
}
void dsf_record(TrackSlot& t) {
  t.seekPresent[SEEK_DSD] = true;
  // 700 blocks of 4096 bytes for each of two channels. At 2822400 bits a second a channel uses
  // 352800 bytes per second.
  t.dsd = DsdSeekInfo{1, 0, 92, 2 * 4096 * 700, 4096 * 700, 2822400, 2, 4096, 1};
}
void dff_record(TrackSlot& t) {
  t.seekPresent[SEEK_DSD] = true;
  t.dsd = DsdSeekInfo{1, 1, 90, 2 * 352800 * 10, 2 * 352800 * 10, 2822400, 2, 0, 0};
}
void ogg_flac_record(TrackSlot& t) {
  flac_record(t);
  // The FLAC record is complete, so this flag alone must cause the refusal.
  t.oggFlac = true;
}
void sized(TrackSlot& t) {
  // 4,000,000 bytes over 200,000 ms make 20 bytes per ms, which puts 50 s at byte 1,000,000.
  t.length = 4'000'000;
  t.durationHintMs = 200'000;
}
// Leaves the track without a duration, which is enough to refuse the seek, as the loop sets a
// length for each case.
void nothing(TrackSlot&) {}

}  // namespace

// Reopening seeks per format: the byte range, the made-up head and the time
// the play position restarts at.
TEST_F(EngineControlTest, SeekReopensAtTheFormatsBytePosition) {
  // FLAC at 2500 ms is sample 110250, halfway to the point at 220500, so 250000 bytes past the
  // audio start. At 7500 ms it is halfway between 500000 and 3992000, which is 2246000. DSF goes
  // down to a whole block: 352800 - 544 = 352256 bytes per channel, or 998 ms. Targets equal to
  // the track length are refused.
  const ReopenCase cases[] = {
      {"PCM 16-bit stereo", 'p', pcm_record, 1000, 0, 44 + 44100 * 4, 44 + 44100 * 40 - 1, 0, 1000,
       "seek to 1000 ms: reopening at byte 176444"},
      {"PCM at the end", 'p', pcm_record, 10000, -3, 0, 0, 0, 0, ""},
      {"FLAC between two seek points", 'f', flac_record, 2500, 0, 8000 + 250000, 0, 42, 2500, ""},
      // Sample 330750 between the last point (220500, 500000) and the end (441000, 4000000 - 8000).
      {"FLAC past the last point, towards the file's end", 'f', flac_record, 7500, 0, 8000 + 2'246'000, 0, 42, 7500,
       ""},
      {"FLAC at its total length", 'f', flac_record, 10000, -3, 0, 0, 0, 0, ""},
      {"Ogg FLAC has no byte positions", 'f', ogg_flac_record, 1000, -1, 0, 0, 0, 0,
       "seek: not supported for this track (format 'f')"},
      {"FLAC without a table or size", 'f', flac_no_table, 1000, -1, 0, 0, 0, 0,
       "seek: FLAC file has no seek table and its size is unknown"},
      {"DSF: a whole block group", 'd', dsf_record, 1000, 0, 92 + 2 * (352800 - 352800 % 4096), 92 + 2 * 4096 * 700 - 1,
       92, (352800 - 352800 % 4096) * 8000ull / 2822400, ""},
      {"DSDIFF: a multiple of 4 bytes", 'd', dff_record, 1001, 0, 90 + 2 * 353152, 90 + 2 * 352800 * 10 - 1, 74 + 8,
       1000, ""},  // 353152 bytes are 1000.99 ms
      {"DSDIFF at the end", 'd', dff_record, 10000, -3, 0, 0, 0, 0, ""},
      {"MP3 by proportion", 'm', sized, 50000, 0, 1'000'000, 0, 0, 50000, ""},
      {"MP3 without size", 'm', nothing, 50000, -1, 0, 0, 0, 0,
       "seek: not supported for this track (format 'm', size or duration unknown)"},
      {"ADTS by proportion", 'a', sized, 100000, 0, 2'000'000, 0, 0, 100000, ""},
      {"Vorbis", 'o', sized, 1000, -1, 0, 0, 0, 0, "seek: not supported for this track (format 'o')"},
  };
  for (const ReopenCase& c : cases) {
    engine_local_set_uri("http://10.0.0.2/track", "", 0);
    core().current.codecLetter = c.letter;
    core().current.length = 4'000'000;
    c.records(core().current);
    // Set directly because a stopped engine would answer -2. The test runs no control pass, so the
    // fields checked below still hold what the seek planned.
    core().state = ENGINE_STATE_PLAYING;
    // Cleared so that a refused seek can be seen to leave it false, whatever an earlier case did.
    core().seekPending = false;
    int r = engine_local_seek(c.targetMs | kSeekDecodeAgain);
    EXPECT_EQ(r, c.result) << c.what;
    // The log is not emptied between cases, so each expected line needs wording or numbers of its
    // own. An empty string skips the check.
    if (c.line[0]) {
      EXPECT_TRUE(log_.contains(c.line)) << c.what << log_.text();
    }
    if (r != 0) {
      EXPECT_FALSE(core().seekPending) << c.what;
      continue;
    }
    EXPECT_TRUE(core().seekPending) << c.what;
    EXPECT_TRUE(core().reopenCurrent) << c.what;
    EXPECT_EQ(core().seekFirstByte, c.first) << c.what;
    EXPECT_EQ(core().seekLastByte, c.last) << c.what;
    EXPECT_EQ(core().seekHeaderLen, c.headerLen) << c.what;
    // The base is the time of the byte actually chosen, not the target: for DSF it is 998 after
    // asking for 1000, which keeps the shown position in step with the sound.
    EXPECT_EQ(core().seekBase, c.base) << c.what;
    EXPECT_EQ(core().seekChoice.code, c.letter) << c.what;
    EXPECT_EQ(core().state, uint32_t(ENGINE_STATE_STARTING)) << c.what;
    // PCM is reopened without a head, so the decoder can learn the sample format from the saved
    // parameters alone.
    if (c.letter == 'p') {
      EXPECT_EQ(core().seekChoice.params.bytesPerSample, 2u);
      EXPECT_EQ(core().seekChoice.params.rate, 44100u);
      EXPECT_EQ(core().seekChoice.params.channels, 2u);
    }
    if (c.letter == 'a') {
      EXPECT_EQ(core().seekChoice.params.adts, 1);
    }
    if (c.letter == 'f') {
      // The marker is followed by one metadata block, flagged as the last (0x80) and 0x22 = 34
      // bytes long. 4 + 4 + 34 gives the 42 bytes expected above.
      EXPECT_EQ(memcmp(core().seekHeader, "fLaC\x80\x00\x00\x22", 8), 0) << c.what;
    }
    if (c.letter == 'd') {
      DsdHeader h{};
      std::vector<uint8_t> head(core().seekHeader, core().seekHeader + core().seekHeaderLen);
      // Zeros stand in for the audio that would follow the head in the stream.
      head.resize(head.size() + 64, 0);
      ASSERT_TRUE(dsd_parse_head_bytes(head.data(), head.size(), &h)) << c.what;
      // The audio must start right where the head ends, as the next byte the decoder gets is the
      // first one of the requested range.
      EXPECT_EQ(h.info.audioOffset, c.headerLen) << c.what;
      EXPECT_EQ(h.info.dsdRate, 2822400u) << c.what;
    }
    engine_local_stop();
  }
}

// A seek while paused stays paused, the new position shown.
TEST_F(EngineControlTest, SeekWhilePausedStaysPaused) {
  engine_local_set_uri("http://10.0.0.2/a.wav", "", 0);
  core().current.codecLetter = 'p';
  pcm_record(core().current);
  core().state = ENGINE_STATE_PAUSED;
  // 2000 ms is inside the ten seconds of pcm_record, so the seek is accepted and the stream
  // planned anew while the state stays as it is.
  EXPECT_EQ(engine_local_seek(2000 | kSeekDecodeAgain), 0);
  EXPECT_EQ(core().state, uint32_t(ENGINE_STATE_PAUSED));
  EXPECT_EQ(core().pausedPosition, 2000u);
  EXPECT_EQ(engine_position_ms(tick_ms()), 2000u);
}

// The reopened stream asks the server for the range of each format's record,
// and a 206 answer brings the saved decoder choice back.
TEST_F(EngineControlTest, SeekAsksTheServerForTheRange) {
  std::string body = wav_bytes(44 + 44100 * 4 * 3);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    long long from = engine_test::range_from(request);
    // No range was asked for, so this is the first open of the track and the whole file is sent.
    if (from < 0) {
      c.send(answer("HTTP/1.1 200 OK", "Content-Type: audio/wav\r\n", body));
      return;
    }
    // The body has 529244 bytes, but the DSF case asks from byte 704604. Without the limit substr
    // would throw; with it the part is empty.
    std::string part = body.substr(std::min(size_t(from), body.size()));
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
           "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part);
  });
  struct Case {
    const char* what;
    char letter;
    void (*records)(TrackSlot& t);
    uint32_t targetMs;
    std::string range;
  } cases[] = {
      {"PCM", 'p', pcm_record, 1500, std::to_string(44 + 66150 * 4) + "-" + std::to_string(44 + 44100 * 40 - 1)},
      {"FLAC", 'f', flac_record, 2500, std::to_string(8000 + 250000) + "-"},
      {"DSF", 'd', dsf_record, 1000, std::to_string(92 + 2 * 352256) + "-" + std::to_string(92 + 2 * 4096 * 700 - 1)},
  };
  for (const Case& c : cases) {
    // The server keeps the requests of earlier cases. Counted from here, the first new one is the
    // plain open and the second the seek's.
    size_t before = server.requests().size();
    engine_local_set_uri(server.url("/a.wav").c_str(), "audio/wav", 0);
    play_to_decoder();
    // The server sends WAV data in each case, so the format under test is put into the slot once
    // the first decoder run has started.
    core().current.codecLetter = c.letter;
    c.records(core().current);
    EXPECT_EQ(engine_local_seek(c.targetMs | kSeekDecodeAgain), 0) << c.what;
    // The request count is needed as well, because decoderStarted was already true before the
    // seek.
    ASSERT_TRUE(pump_until([&] { return server.requests().size() >= before + 2 && core().decoderStarted; }))
        << c.what << log_.text();
    std::string request = server.requests()[before + 1];
    // The line breaks on both sides make the whole header line match, so an open FLAC range cannot
    // pass with an end byte added.
    EXPECT_NE(request.find("\r\nRange: bytes=" + c.range + "\r\n"), std::string::npos) << c.what << request;
    // The data is still WAV, so 'f' and 'd' show that the choice saved by the seek was used and
    // not a new look at the bytes.
    EXPECT_EQ(fake_.selected.load(), c.letter) << c.what;
    EXPECT_TRUE(core().resumedAfterSeek) << c.what;
    engine_local_stop();
  }
}
