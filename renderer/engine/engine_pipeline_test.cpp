// The engine's pipeline against a local HTTP server: a track played to its end,
// HTTP errors, redirects, silent and short servers, decoder choice from the
// data, next tracks (failing, cut short, gapless, set late), the DAC and format
// failures, auto-pause and the idle close; then the real decoder framework
// decoding into the output ring, across a gapless boundary and an upsampled join.

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "renderer/engine/engine_control.h"
#include "renderer/engine/engine_control_fixture.h"

using namespace engine_control_fixture;

namespace {

// ---- the pipeline against a local server --------------------------------------------

TEST_F(EngineControlTest, TrackPlaysThroughThePipelineToItsEnd) {
  std::string body = wav_bytes(50000);
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send(answer("HTTP/1.1 200 OK", "Content-Type: audio/wav\r\n", body));
  });
  // The address carries a query whose value must stay out of the log. lastUrl below still has to
  // hold it whole, because the server needs it, while the last check of this test searches the log
  // for it.
  engine_local_set_uri(server.url("/music/track.wav?session=secret1").c_str(), "", 200000);
  play_to_decoder();
  EXPECT_EQ(fake_.selected.load(), 'p');
  EXPECT_EQ(fake_.lastUrl, server.url("/music/track.wav?session=secret1"));
  EXPECT_EQ(core().current.codecLetter, 'p');
  EXPECT_STREQ(core().current.codecName, "WAV");
  EXPECT_EQ(core().current.length, body.size());
  EXPECT_EQ(sink_state()->state, SINK_PREBUFFER);
  EXPECT_EQ(sink_state()->prebufferTenths, 5u);
  EXPECT_EQ(sink_state()->stillDownloading, 1);
  EXPECT_EQ(state(), ENGINE_STATE_STARTING);
  // The output reports the first frame: playing.
  g_events = 0;
  // Stands in for the output side: no real device runs here, so the test itself reports that the
  // first frame was reached. Until that report the state stays STARTING, however much has been
  // downloaded or decoded.
  sink_reports_track_start();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_PLAYING; }));
  EXPECT_EQ(g_events.load() & ENGINE_EVENT_STATE, ENGINE_EVENT_STATE);
  EngineStatus st;
  engine_local_get_status(&st);
  EXPECT_EQ(st.sampleRate, 44100u);
  EXPECT_STREQ(st.codec, "WAV");
  // The decoder ends with audio; the PCM record gives the duration.
  put_frames(100);  // still playing
  // The PCM record is filled in before runState changes, so the pass that sees DEC_FINISHED
  // already finds it.
  fake_.pcmPresent = true;
  // The data length is 44100 * 4 * 10 = 1764000 bytes. At 44100 frames a second and 4 bytes a
  // frame (2 channels of 2 bytes) that is 10 s, hence the 10000 ms expected below.
  fake_.pcm = PcmSeekInfo{1, 44, 44100 * 4 * 10, 44100, 2, 2, 0, 0, 16};
  fake_.runState = DEC_FINISHED;
  // The ring still holds the 100 frames put in above, so a finished decoder only marks the track
  // as decoded. The end of the track needs both: decoding over and the ring empty.
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded; }));
  engine_local_get_status(&st);
  EXPECT_EQ(st.durationMs, 10000u);
  // The output runs dry with nothing more coming: end of track, stopped.
  sink_lock();
  ring_reset(sink_ring());
  sink_unlock();
  g_events = 0;
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  // An exact comparison, not a mask: with no next track queued, the end must raise the state event
  // and nothing else, in particular no ADVANCED event.
  EXPECT_EQ(g_events.load(), ENGINE_EVENT_STATE);
  EXPECT_EQ(core().error, 0u);
  EXPECT_EQ(sink_state()->state, SINK_IDLE);
  std::string text = log_.text();
  EXPECT_NE(text.find("content type 'audio/wav', data WAV -> decoder 'p'"), std::string::npos) << text;
  EXPECT_NE(text.find("end of track"), std::string::npos) << text;
  EXPECT_NE(text.find("stream: from the local network; started with"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret1"), std::string::npos) << text;
}

TEST_F(EngineControlTest, HttpErrorFailsTheTrack) {
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 404 Not Found", "", "gone")); });
  engine_local_set_uri(server.url("/missing.flac?auth=secret2").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  // Cleared after play, so a state event raised by play itself cannot satisfy the check below.
  // Only the failure can.
  g_events = 0;
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_EQ(g_events.load() & ENGINE_EVENT_STATE, ENGINE_EVENT_STATE);
  std::string text = log_.text();
  EXPECT_NE(text.find("server answered 404"), std::string::npos) << text;
  EXPECT_NE(text.find("playback failed: HTTP error (" + server.url("/missing.flac") + ")"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret2"), std::string::npos) << text;
  // Play clears the error and starts again.
  EXPECT_EQ(engine_local_play(), 0);
  EXPECT_EQ(core().error, 0u);
}

TEST_F(EngineControlTest, RedirectsAreFollowedAndLoggedWithoutQuery) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    // rfind with position 0 is a starts-with test. The three branches give a chain of two
    // redirects and a final answer: first a Location that is only a path, to be resolved against
    // the current host, then a full address sent with an HTTP/1.0 head.
    if (request.rfind("GET /start", 0) == 0)
      c.send("HTTP/1.1 302 Found\r\nLocation: /hop?token=secret3\r\nContent-Length: 0\r\n\r\n");
    else if (request.rfind("GET /hop", 0) == 0)
      c.send("HTTP/1.0 301 Moved\r\nLocation: http://127.0.0.1:" + std::to_string(server.port()) +
             "/final.wav?sig=secret4\r\n\r\n");
    else
      c.send(answer("HTTP/1.1 200 OK", "", body));
  });
  engine_local_set_uri(server.url("/start").c_str(), "", 0);
  play_to_decoder();
  // Only effectiveUri follows the redirects, and it keeps the query. uri stays the address the
  // control point set, so a status or comparison based on it still matches what was asked for.
  EXPECT_EQ(std::string(core().current.effectiveUri), server.url("/final.wav?sig=secret4"));
  EXPECT_EQ(std::string(core().current.uri), server.url("/start"));
  EXPECT_EQ(core().current.codecLetter, 'p');
  EXPECT_EQ(server.requests().size(), 3u);
  std::string text = log_.text();
  EXPECT_NE(text.find("redirected to " + server.url("/hop") + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("redirected to " + server.url("/final.wav") + "\n"), std::string::npos) << text;
  // Searching for the bare word covers both tokens, secret3 and secret4, which were handed out by
  // different hops.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(EngineControlTest, SixRedirectsAreNotFollowed) {
  ScriptServer server([&](Conn& c, const std::string&, int index) {
    // Every answer points to another path, so the chain has no end and no address repeats. Only a
    // limit on the number of redirects can stop it.
    c.send("HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(index + 1) + "\r\n\r\n");
  });
  engine_local_set_uri(server.url("/r0").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_EQ(server.requests().size(), 6u);  // the first and five redirects
  EXPECT_TRUE(log_.contains("playback failed: redirect not followed"));
}

TEST_F(EngineControlTest, ProtocolRelativeLocationIsNotFollowed) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    // A Location that starts with two slashes names another host and keeps the scheme; it is not a
    // path on this server. Were it taken for a path, this server would see a second request, which
    // the count of 1 below rules out.
    c.send("HTTP/1.1 302 Found\r\nLocation: //other.example/x\r\n\r\n");
  });
  engine_local_set_uri(server.url("/a").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(log_.contains("playback failed: redirect not followed"));
}

// A redirect cannot lead a track where its first address could not: to this
// PC's loopback, away from the media server's own tracks. The first hop here
// is such a track (the media server's port and form); every Location that
// leaves that form is refused before anything is connected.
TEST_F(EngineControlTest, RedirectsToLoopbackAreRefused) {
  net_set_loopback_open(false);
  ScriptServer inner([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", "secret")); });
  std::string location;
  ScriptServer media([&](Conn& c, const std::string&, int) {
    c.send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  });
  // The ini file written here gives the engine the port of the media server, which makes the first
  // address an allowed loopback target. It is closed before the first play, so its contents are on
  // disk when they are needed.
  const std::string folder = data_.path() + "/Orvik Audio/Orvik Server";
  std::filesystem::create_directories(folder);
  FILE* f = fopen((folder + "/OrvikServer.ini").c_str(), "w");
  fprintf(f, "httpPort=%u\n", static_cast<unsigned>(media.port()));
  fclose(f);
  const std::string inner_port = std::to_string(inner.port());
  const std::string locations[] = {
      "http://127.0.0.1:" + inner_port + "/keys",
      "http://localhost:" + inner_port + "/keys",
      "http://2130706433:" + inner_port + "/keys",
      "http://0x7f.1:" + inner_port + "/keys",
      "http://0.0.0.0:" + inner_port + "/keys",
      "https://127.0.0.1:" + inner_port + "/keys",
      "/admin",  // the media server's own port, but not one of its tracks
  };
  size_t asked = 0;
  for (const std::string& to : locations) {
    // The handler of the media server captures this variable by reference, so it must be set
    // before play sends the request that is answered with it.
    location = to;
    engine_local_set_uri(("http://127.0.0.1:" + std::to_string(media.port()) + "/media/0123456789abcdef.flac").c_str(),
                         "", 0);
    ASSERT_EQ(engine_local_play(), 0);
    ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; })) << to;
    EXPECT_EQ(core().error, 1u) << to;
    // Each round adds exactly one request: the first hop is allowed and asked for, the redirect is
    // not. For "/admin" this count is the real check, because that request would arrive at the
    // media server and not at the inner one.
    EXPECT_EQ(media.requests().size(), ++asked) << to;
  }
  EXPECT_TRUE(inner.requests().empty());
  const std::string text = log_.text();
  EXPECT_NE(text.find("not connecting to 2130706433: it leads to this PC itself (127.0.0.1)"), std::string::npos) << text;
  EXPECT_NE(text.find("playback failed: unable to open"), std::string::npos) << text;
}

TEST_F(EngineControlTest, SilentServerFailsWithNoResponse) {
  // Holds the connection open without a byte until the test ends. Returning from the handler would
  // close it, and that is the different failure tested in
  // ServerThatClosesAtOnceFailsWithoutWaiting.
  ScriptServer server([&](Conn&, const std::string&, int) { wait_until([&] { return server.stopping(); }); });
  engine_local_set_uri(server.url("/a.flac").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  // Seeing PHASE_HEAD first proves that the connection was made and that the failure comes from
  // waiting for the response head, not from connecting.
  ASSERT_TRUE(pump_until([&] { return core().connPhase == PHASE_HEAD; }));
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_TRUE(log_.contains("playback failed: no response from server"));
}

TEST_F(EngineControlTest, ServerThatClosesAtOnceFailsWithoutWaiting) {
  EngineTimeLimits long_limits;  // 15 s: the failure must not wait for it
  engine_set_time_limits(long_limits);
  // An empty handler returns at once and the connection closes without an answer.
  ScriptServer server([&](Conn&, const std::string&, int) {});
  engine_local_set_uri(server.url("/a.flac").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  // The bound is the point of the test: 2000 ms is far below the 15 s limit set above, so a
  // failure that came from the time limit would arrive too late and this would fail.
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }, 2000));
  EXPECT_TRUE(log_.contains("stream closed unexpectedly (code 2) after 0 bytes"));
  EXPECT_TRUE(log_.contains("playback failed: no response from server"));
}

TEST_F(EngineControlTest, HeadWithoutBodyFailsWithNoData) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    // A complete head promises 100000 bytes, but none follow and the connection stays open. The
    // engine has to tell this from a server that never answered, so the log line checked below is
    // "no data" and not "no response".
    c.send("HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: 100000\r\n\r\n");
    wait_until([&] { return server.stopping(); });
  });
  engine_local_set_uri(server.url("/a.flac").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_TRUE(log_.contains("playback failed: no data from server"));
}

TEST_F(EngineControlTest, TinyStreamStillGetsADecoderAtItsEnd) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    // Ten bytes that match no known format. The end of the stream has to trigger the choice of
    // decoder, since waiting for more data would never finish, and the content type then decides:
    // audio/flac gives 'f'.
    c.send(answer("HTTP/1.0 200 OK", "Content-Type: audio/flac\r\n", "0123456789"));
  });
  engine_local_set_uri(server.url("/a").c_str(), "", 0);
  play_to_decoder();
  EXPECT_EQ(fake_.selected.load(), 'f');
  EXPECT_STREQ(core().current.codecName, "FLAC");
  EXPECT_TRUE(log_.contains("content type 'audio/flac', data not recognised -> decoder 'f'"));
}

TEST_F(EngineControlTest, DataThatContradictsTheHeadReopensWithTheDataDecoder) {
  // A FLAC stream begins with the four bytes fLaC, so the data can be recognised although the rest
  // is only filler.
  std::string flac = "fLaC" + body_of(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send(answer("HTTP/1.1 200 OK", "Content-Type: audio/mpeg\r\n", flac));
  });
  engine_local_set_uri(server.url("/song").c_str(), "", 0);
  play_to_decoder();
  // The first request is opened on the word of the head, with decoder 'm'. Once the data shows
  // FLAC, the stream is opened again from its start, which makes the second request.
  EXPECT_EQ(server.requests().size(), 2u);
  // The second answer carries the same misleading audio/mpeg. The forced flag marks the decoder as
  // settled by the data, so the head cannot bring 'm' back and cause another reopening.
  EXPECT_TRUE(core().current.decoderForced);
  EXPECT_EQ(fake_.selected.load(), 'f');
  EXPECT_EQ(core().current.codecLetter, 'f');
  EXPECT_TRUE(log_.contains("content type 'audio/mpeg' suggested 'm', but the data is FLAC - reopening with decoder 'f'"));
}

TEST_F(EngineControlTest, UnknownDataWithoutHintsIsAnUnsupportedFormat) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    // Nothing here helps the choice: the content type is generic, the address has no extension and
    // the data matches no format. Only then does the track fail as unsupported, rather than being
    // handed to a guessed decoder.
    c.send(answer("HTTP/1.1 200 OK", "Content-Type: application/octet-stream\r\n", body_of(5000)));
  });
  engine_local_set_uri(server.url("/blob").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_TRUE(log_.contains("no decoder for content type 'application/octet-stream' (control point said '')"));
  EXPECT_TRUE(log_.contains("playback failed: unsupported format"));
}

TEST_F(EngineControlTest, DecoderThatDecodesNothingFailsTheTrack) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  play_to_decoder();
  // Set before runState, so a pass that sees DEC_FAILED also sees that no audio came out. That is
  // what makes this a failed track and not one that merely ends early.
  fake_.decodedSomething = false;
  fake_.runState = DEC_FAILED;
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_TRUE(log_.contains("decoder reported an error"));
  EXPECT_TRUE(log_.contains("playback failed: nothing decoded"));
}

TEST_F(EngineControlTest, FailingNextTrackIsDroppedAndTheCurrentPlaysToItsEnd) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    // Only the queued track gets an error; the current one is served normally. The server answers
    // both, so the address decides.
    if (request.rfind("GET /next", 0) == 0)
      c.send(answer("HTTP/1.1 500 Internal Server Error", "", "x"));
    else
      c.send(answer("HTTP/1.1 200 OK", "", body));
  });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  engine_local_set_next_uri(server.url("/next.wav").c_str(), "", 0);
  play_to_decoder();
  put_frames(1000);  // the current track's audio is still in the output
  sink_reports_track_start();
  fake_.runState = DEC_FINISHED;
  // Completely decoded: the next track is fetched at once (gapless) and fails.
  ASSERT_TRUE(pump_until([&] { return !core().next.loaded; }));
  EXPECT_TRUE(log_.contains("next track dropped: HTTP error (" + server.url("/next.wav") + ")"));
  // The failure belongs to the next track alone: the state and the error of the current one must
  // not change while its audio is still being played.
  EXPECT_EQ(core().state, ENGINE_STATE_PLAYING);
  EXPECT_EQ(core().error, 0u);
  // The current track plays out: stopped with event bit 1.
  sink_lock();
  ring_reset(sink_ring());
  sink_unlock();
  g_events = 0;
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  // Compared exactly: the next track was dropped, so the end of the current one must not report an
  // advance.
  EXPECT_EQ(g_events.load(), ENGINE_EVENT_STATE);
  EXPECT_EQ(core().error, 0u);
}

// The server closes or stalls mid-file and the resume does not recover: what
// arrived plays, then the track ends in an error, and the queued next track is
// not started as if the first had played to its end.
TEST_F(EngineControlTest, AStreamCutShortEndsInAnError) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    // The engine tries to resume a broken stream with a Range request. Returning without an answer
    // closes that connection too, so the resume fails. This test comes before the path check so
    // that no resume is ever served.
    if (request.find("Range:") != std::string::npos) return;  // the resume gets nothing
    if (request.rfind("GET /next", 0) == 0) {
      c.send(answer("HTTP/1.1 200 OK", "", body));
      return;
    }
    // The head promises 200000 bytes and the body is shorter. That difference is what tells a
    // broken stream from a regular end; without a Content-Length the close could be taken for the
    // end of the track.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body);  // then closes
  });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  engine_local_set_next_uri(server.url("/next.wav").c_str(), "", 0);
  play_to_decoder();
  put_frames(1000);
  sink_reports_track_start();
  ASSERT_TRUE(pump_until([&] { return core().current.cutShort; })) << log_.text();
  EXPECT_EQ(core().state, ENGINE_STATE_PLAYING);  // what arrived still plays
  // The decoder finishes just as it does after a whole track, because it only sees its input end.
  // The cutShort flag set earlier is what later turns this end into an error.
  fake_.runState = DEC_FINISHED;
  // Wait for this before emptying the ring. An empty ring while the decoder still counts as
  // running would be a buffer that ran dry, not the end of the track.
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded; }));
  sink_lock();
  ring_reset(sink_ring());
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_TRUE(core().next.loaded);  // not started: the control point decides
  std::string text = log_.text();
  EXPECT_NE(text.find("playback failed: the stream ended before the whole track arrived (" + server.url("/a.wav") +
                      ")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("GET /next"), std::string::npos);
  // A new start clears it.
  EXPECT_EQ(engine_local_play(), 0);
  EXPECT_EQ(core().error, 0u);
  // Play clears the error at once, but the flag may need a pass to go, so it is polled.
  EXPECT_TRUE(pump_until([&] { return !core().current.cutShort; }));
}

TEST_F(EngineControlTest, GaplessNextTrackAdvancesWhenTheOutputReachesIt) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  engine_local_set_next_uri(server.url("/b.wav?k=secret5").c_str(), "", 0);
  play_to_decoder();
  put_frames(1000);
  sink_reports_track_start();
  fake_.runState = DEC_FINISHED;
  // The next track is opened and its decoder started behind the current one.
  ASSERT_TRUE(pump_until([&] { return core().connOwner == CONN_NEXT && core().decoderStarted; }));
  // The next track's audio is already on its way into the output while the current track is still
  // the one heard. The state and the current address therefore must not change yet.
  EXPECT_TRUE(core().nextInOutput);
  EXPECT_EQ(core().state, ENGINE_STATE_PLAYING);
  // Its first frame reaches the output: it becomes the current track.
  g_events = 0;
  sink_reports_track_start();
  ASSERT_TRUE(pump_until([&] { return !core().next.loaded; }));
  EXPECT_EQ(std::string(core().current.uri), server.url("/b.wav?k=secret5"));
  // The connection that was opened for the next track is kept and only changes its owner. Nothing
  // is fetched again at the changeover.
  EXPECT_EQ(core().connOwner, CONN_CURRENT);
  EXPECT_EQ(g_events.load() & ENGINE_EVENT_ADVANCED, ENGINE_EVENT_ADVANCED);
  std::string text = log_.text();
  EXPECT_NE(text.find("now playing queued next track: " + server.url("/b.wav") + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret5"), std::string::npos);
}

TEST_F(EngineControlTest, NextSetAfterTheEndStartsAfterEndOfTrack) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  play_to_decoder();
  put_frames(100);
  sink_reports_track_start();
  fake_.runState = DEC_FINISHED;
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded && core().state == ENGINE_STATE_PLAYING; }));
  // The output is already dry when the next track is queued: no gapless join.
  {
    // Held for the whole block so that no other pass can run between queueing the track and
    // emptying the ring; such a pass would start a gapless join. The mutex is recursive, so calls
    // on this thread may take it again.
    std::lock_guard<std::recursive_mutex> hold(engine_lock());
    engine_local_set_next_uri(server.url("/b.wav").c_str(), "", 0);
    sink_lock();
    ring_reset(sink_ring());
    sink_unlock();
    g_events = 0;
    // A single pass has to do it all: notice the end of the track, move the queued track into its
    // place and start it. That is why both event bits are expected together below.
    engine_control_pass();
  }
  EXPECT_EQ(g_events.load(), ENGINE_EVENT_STATE | ENGINE_EVENT_ADVANCED);
  EXPECT_EQ(std::string(core().current.uri), server.url("/b.wav"));
  EXPECT_EQ(core().state, ENGINE_STATE_STARTING);
  EXPECT_TRUE(log_.contains("end of track"));
}

TEST_F(EngineControlTest, UnpluggedDacFailsTheTrack) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  play_to_decoder();
  sink_reports_track_start();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_PLAYING; }));
  sink_lock();
  // Both fields change under one sink lock, so a pass cannot see a closed device without the
  // reason why it closed.
  sink_state()->dacUnplugged = 1;
  sink_state()->state = SINK_CLOSED;
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_TRUE(log_.contains("playback failed: DAC unplugged"));
}

// The device takes the track's rate at no word length (22,050 Hz, say): the
// track fails while it is still starting, with the format in the log line.
TEST_F(EngineControlTest, AFormatTheDeviceRefusesFailsTheTrack) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav?k=secret9").c_str(), "", 0);
  play_to_decoder();
  EXPECT_EQ(core().state, ENGINE_STATE_STARTING);
  sink_lock();
  // The refused rate and word length are left for the engine to pick up; they go into the log line
  // word for word.
  sink_state()->formatRefusedRate = 22050;
  sink_state()->formatRefusedBits = 16;
  sink_state()->state = SINK_CLOSED;
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STOPPED; }));
  EXPECT_EQ(core().error, 1u);
  EXPECT_TRUE(log_.contains("playback failed: the output device does not take 22050 Hz, 16-bit, and no resampler "
                            "can bridge it (" +
                            server.url("/a.wav") + ")"))
      << log_.text();
  // The engine clears the record once it has acted on it. Left in place, it would fail the next
  // track as well, even one in a format the device takes.
  EXPECT_EQ(sink_state()->formatRefusedRate, 0u);
}

TEST_F(EngineControlTest, AutoPauseMovesBetweenPlayingAndStarting) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  play_to_decoder();
  put_frames(10);
  sink_reports_track_start();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_PLAYING; }));
  sink_lock();
  // The output side raises this flag when it runs dry in mid-download. The engine answers by going
  // back to STARTING, so a track can return to that state after it has already been playing.
  sink_state()->autoPauseBegan = 1;
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_STARTING; }));
  EXPECT_TRUE(log_.contains("auto-pause: the buffer ran dry while the track was still downloading - playing again "
                            "once 5.0 s is buffered\n"));
  sink_lock();
  sink_state()->autoPauseOver = 1;
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().state == ENGINE_STATE_PLAYING; }));
  EXPECT_TRUE(log_.contains("auto-pause over after"));
}

TEST_F(EngineControlTest, IdleSinkIsClosedAfterTheIdleTimeout) {
  uint64_t now = tick_ms();
  sink_lock();
  sink_state()->state = SINK_IDLE;
  sink_state()->idleSince = now - 1000;
  sink_unlock();
  // The wait is passed in and shortened: it starts at forever, and the step lowers it to its own
  // deadline.
  uint32_t wait = WakeEvent::kForever;
  {
    std::lock_guard<std::recursive_mutex> hold(engine_lock());
    // The time is passed in as an argument, so the test can move the clock without sleeping. The
    // caller holds the engine lock around the step.
    step_output(now, NET_IDLE, false, DEC_IDLE, &wait);
  }
  EXPECT_EQ(sink_state()->state, SINK_IDLE);
  // The sink has been idle for 1000 ms, and 1000 + 2001 = 3001 ms is the age at which the second
  // call below closes it. A shorter wait would wake the engine too early and need one more pass.
  EXPECT_EQ(wait, 2001u);  // the pass after it closes the device on time
  wait = WakeEvent::kForever;
  {
    std::lock_guard<std::recursive_mutex> hold(engine_lock());
    step_output(now + 2001, NET_IDLE, false, DEC_IDLE, &wait);
  }
  EXPECT_EQ(sink_state()->state, SINK_CLOSED);
}

TEST_F(EngineControlTest, OutputFormatChangeRaisesEventFour) {
  sink_lock();
  sink_state()->opened.rate = 96000;
  sink_state()->opened.validBits = 24;
  sink_unlock();
  g_events = 0;
  engine_control_pass();
  EXPECT_EQ(g_events.load() & ENGINE_EVENT_FORMAT, ENGINE_EVENT_FORMAT);
  g_events = 0;
  // A second pass with the same format must stay silent: the event marks a change from the format
  // last seen, not the fact that a format is open.
  engine_control_pass();
  EXPECT_EQ(g_events.load(), 0u);
}

TEST_F(EngineControlTest, StopDuringPlayResetsThePipeline) {
  std::string body = wav_bytes(40000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send(answer("HTTP/1.1 200 OK", "", body)); });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  play_to_decoder();
  // Read after play, since starting a track may stop the decoder too. The check below then counts
  // only the one stop made by engine_local_stop.
  int stops = fake_.stops.load();
  EXPECT_EQ(engine_local_stop(), 0);
  EXPECT_EQ(core().connOwner, CONN_NONE);
  EXPECT_EQ(fake_.stops.load(), stops + 1);
  EXPECT_EQ(fake_.runState.load(), DEC_IDLE);
  {
    // The lock of Buffer1 covers both the buffer and the state of the network stream, so the two
    // are read together under it.
    std::lock_guard<RingLock> hold(Buffer1.lock);
    EXPECT_EQ(net_stream().state, NET_IDLE);
    EXPECT_EQ(ring_used_bytes(&Buffer1), 0u);
  }
  // Play starts the track again from its beginning.
  EXPECT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().decoderStarted; }));
  // Stop throws away the connection and what was buffered, so play has to ask the server again:
  // one request for each start.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(EngineControlTest, ApplyLiveWhileStoppedTakesEffectAtOnce) {
  EngineSettings live;
  live.idleTimeoutSec = 7;
  // Above the upper limit on purpose: 45 is cut to 30, which both the stored value and the log
  // line must show.
  live.streamingDelaySec = 45;
  live.tlsVerify = 1;
  live.device = "another device";
  EXPECT_EQ(engine_local_apply_live(live), 0);
  EXPECT_EQ(sink_state()->idleTimeoutMs, 7000u);
  EXPECT_EQ(core().streamingDelaySec, 30u);
  // A change of device is not applied live; the setting keeps its old value and the log line does
  // not list it.
  EXPECT_EQ(core().settings.device, settings_.device);
  EXPECT_TRUE(log_.contains("settings applied without a restart (EQ, Orvik Upsampler, idle timeout 7 s, https "
                            "certificate check, Delay streaming playback 30 s)"));
  // Applying tlsVerify = 1 switched on a setting that outlives this test's engine state, so it is
  // switched off again for the tests that follow.
  net_set_tls_verify(false);
}

}  // namespace

// ---- the real decoder framework behind the pipeline ----------------------------------

namespace {

// A 16-bit stereo WAV whose left sample i is i and right sample is -i.
std::string wav_ramp(uint32_t frames, uint32_t rate = 44100) {
  // Writes the lowest byte first, as WAV requires, whatever the byte order of the machine.
  auto u32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [](std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  std::string w = "RIFF";
  // The RIFF size counts everything after its own 8 bytes: 36 bytes of remaining header plus the
  // data. For 4410 frames that is 36 + 17640 = 17676 in a file of 17684 bytes.
  u32(w, 36 + frames * 4);
  w += "WAVEfmt ";
  u32(w, 16);
  // The format fields in their fixed order: 1 for plain PCM, 2 channels, the rate, bytes per
  // second, 4 bytes per frame and 16 bits per sample. The two derived values must agree with the
  // others.
  u16(w, 1);
  u16(w, 2);
  u32(w, rate);
  u32(w, rate * 4);
  u16(w, 4);
  u16(w, 16);
  w += "data";
  u32(w, frames * 4);
  for (uint32_t i = 0; i < frames; ++i) {
    // The mask keeps the value in the positive 16-bit range, so the ramp starts again at 0 after
    // frame 32767. In a longer file a value therefore does not identify its frame uniquely.
    u16(w, static_cast<uint16_t>(i & 0x7FFF));
    u16(w, static_cast<uint16_t>(-static_cast<int16_t>(i & 0x7FFF)));
  }
  return w;
}

// Swaps the faked decoder for the real framework and keeps the faked backend. Nothing takes frames
// out of the output ring by itself, so the ring must hold everything a test decodes; a full ring
// would stop the decoder and currentDecoded would never come.
class EnginePipelineDecoderTest : public EngineControlTest {
 protected:
  void SetUp() override {
    EngineControlTest::SetUp();
    // The framework is shut down before its operations are exchanged and started again afterwards,
    // so it does not run across the change.
    dec_shutdown();
    engine_set_ops(nullptr, &kFakeBackendOps);  // the real decoder framework
    dec_init(2);
    ring_free(sink_ring());
    // At 8 bytes a frame (two 32-bit samples) this ring has room for about 131000 frames, well
    // above the 22050 of the longest track used with it.
    ring_init(sink_ring(), 1 << 20);
  }

  // Frames in the output ring from its read position.
  std::vector<int32_t> output_frames() {
    std::vector<int32_t> out;
    sink_lock();
    RingBuffer* r = sink_ring();
    uint64_t n = ring_used_bytes(r);
    out.resize(n / 4);
    // Walks with its own pointer and leaves r->read alone, so nothing is consumed and a test can
    // take several snapshots of the same ring. The result has two entries for each frame, left
    // then right.
    uint8_t* p = r->read;
    for (uint64_t i = 0; i < n / 4; ++i) {
      memcpy(&out[i], p, 4);
      p += 4;
      // The ring wraps at its end. Stepping by whole samples works because the ring size is a
      // multiple of 4, so no sample is split across the wrap.
      if (p >= r->end) p = r->base;
    }
    sink_unlock();
    return out;
  }
};

TEST_F(EnginePipelineDecoderTest, WavIsDecodedIntoTheOutputRing) {
  std::string wav = wav_ramp(22050);
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send(answer("HTTP/1.1 200 OK", "Content-Type: audio/x-wav\r\n", wav));
  });
  engine_local_set_uri(server.url("/ramp.wav").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded; })) << log_.text();
  std::vector<int32_t> frames = output_frames();
  ASSERT_EQ(frames.size(), 2u * 22050) << log_.text();
  // Collected in one flag, so a wrong shift or channel order gives one failure and not tens of
  // thousands.
  bool exact = true;
  for (uint32_t i = 0; i < 22050; ++i) {
    // The 16-bit samples sit in the upper half of the 32-bit ones: 1 becomes 0x00010000, and -1 on
    // the right becomes 0xFFFF0000. The shift is done on unsigned values, so no negative number is
    // shifted.
    if (frames[2 * i] != static_cast<int32_t>(static_cast<uint32_t>(i & 0x7FFF) << 16)) exact = false;
    if (frames[2 * i + 1] != static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(-static_cast<int16_t>(i & 0x7FFF))) << 16))
      exact = false;
  }
  EXPECT_TRUE(exact);
  EngineStatus st;
  engine_local_get_status(&st);
  // 22050 frames at 44100 a second are half a second.
  EXPECT_EQ(st.durationMs, 500u);
  EXPECT_STREQ(st.codec, "WAV");
  EXPECT_EQ(sink_state()->pending.rate, 44100u);
}

TEST_F(EnginePipelineDecoderTest, GaplessNextTrackFollowsInTheRingBehindItsBoundary) {
  std::string first = wav_ramp(4410);
  std::string second = wav_ramp(8820);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    c.send(answer("HTTP/1.1 200 OK", "", request.rfind("GET /b", 0) == 0 ? second : first));
  });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  engine_local_set_next_uri(server.url("/b.wav").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded; })) << log_.text();
  // The first track is heard: the next one is fetched and decoded behind it.
  sink_lock();
  // Plays the part of the output: the first track has started, the device is running and the start
  // marker has been used up. With the marker cleared, boundary is free to mark where the next
  // track begins.
  sink_state()->trackStarted = 1;
  sink_state()->state = SINK_RUNNING;
  sink_state()->boundary = nullptr;
  sink_unlock();
  ASSERT_TRUE(pump_until([&] { return core().nextDecoded; })) << log_.text();
  std::vector<int32_t> frames = output_frames();
  ASSERT_EQ(frames.size(), 2u * (4410 + 8820));
  // The seam, frame by frame: frame 4409 is the last of the first track, frame 4410 the first of
  // the second, whose ramp begins again at 0. A lost or inserted frame would shift these values.
  EXPECT_EQ(frames[2 * 4409], static_cast<int32_t>(4409u << 16));
  EXPECT_EQ(frames[2 * 4410], 0);  // the second track starts at its first frame
  EXPECT_EQ(frames[2 * 4411], static_cast<int32_t>(1u << 16));
  sink_lock();
  uint8_t* boundary = sink_state()->boundary;
  RingBuffer* r = sink_ring();
  // A plain subtraction is enough because nothing has been read and both tracks fit before the end
  // of the ring. A missing boundary gives 0, which fails the check below instead of computing with
  // a null pointer.
  uint64_t at = boundary ? static_cast<uint64_t>(boundary - r->read) : 0;
  sink_unlock();
  // 4410 frames of 8 bytes, 35280 bytes behind the read position: exactly where the second track's
  // first frame lies.
  EXPECT_EQ(at, 4410u * 8);
}

TEST_F(EnginePipelineDecoderTest, AJoinedUpsampledNextTrackTakenOutLeavesTheTrackBeforeAsAlone) {
  ring_free(sink_ring());
  // Both tracks at the doubled rate need (176400 + 88200) * 8 = 2116800 bytes, more than the 1 MiB
  // ring from SetUp holds.
  ring_init(sink_ring(), 8 << 20);
  sink_lock();
  memset(sink_state()->supportedRates, 0, sizeof sink_state()->supportedRates);
  // With 88200 as the highest rate the device takes, the 44100 Hz tracks are upsampled by two:
  // 88200 frames in, 176400 frames out.
  sink_state()->supportedRates[0] = 88200;
  sink_state()->supportedRates[1] = 44100;
  sink_unlock();
  dec_upsampler_measure_test(2, false, 0.0);
  std::string first = wav_ramp(88200);
  std::string second = wav_ramp(44100);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    c.send(answer("HTTP/1.1 200 OK", "", request.rfind("GET /b", 0) == 0 ? second : first));
  });
  engine_local_set_uri(server.url("/a.wav").c_str(), "", 0);
  ASSERT_EQ(engine_local_play(), 0);
  ASSERT_TRUE(pump_until([&] { return core().currentDecoded; })) << log_.text();
  // The reference: the first track decoded with nothing after it, tail included. It is taken
  // before any next track is queued.
  const std::vector<int32_t> alone = output_frames();
  ASSERT_EQ(alone.size(), 2u * 176400) << log_.text();

  sink_lock();
  sink_state()->trackStarted = 1;
  sink_state()->state = SINK_RUNNING;
  sink_state()->boundary = nullptr;
  sink_unlock();
  // Queued only now, when the first track is completely decoded and its tail already lies in the
  // ring. To join the two, that tail has to be replaced, since the upsampler's output near the end
  // depends on the samples that follow.
  engine_local_set_next_uri(server.url("/b.wav").c_str(), "", 0);
  ASSERT_TRUE(pump_until([&] { return core().nextDecoded; })) << log_.text();
  // Confirms that the tracks were really joined. Without the join, the last comparison would hold
  // trivially.
  ASSERT_TRUE(log_.contains("follows the track before without a gap")) << log_.text();
  std::vector<int32_t> joined = output_frames();
  ASSERT_EQ(joined.size(), 2u * (176400 + 88200));
  // Cut to the length of the first track, so that only its own frames are compared with the
  // reference.
  joined.resize(alone.size());
  EXPECT_NE(joined, alone);  // the first track's tail was made again with the next one after it

  // Another next track in its place: the first one ends exactly as it did alone.
  engine_local_set_next_uri(server.url("/c.wav").c_str(), "", 0);
  // Checked straight after the call, without pumping: replacing the next track must itself remove
  // the second track's frames and restore the first one's tail. Comparing whole vectors covers the
  // length too, and EXPECT_TRUE avoids printing 352800 samples on a mismatch.
  EXPECT_TRUE(output_frames() == alone);
}

}  // namespace
