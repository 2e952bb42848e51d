/*
 * Drives the AVTransport actions through avt_dispatch_action, as SOAP bodies, against a fake
 * engine and the real PlayerState store. A typical test sets the fake's state or results, sends an
 * action, then compares the recorded engine calls, the store, the log and the fault code.
 * take_calls hands over the calls recorded so far and starts a new list, so tests also use it to
 * drop the calls of their preparation. Time is the fake's own clock, which lets the waiting tests
 * cover 20 s without spending them. The later tests check the reported and evented values.
 */
#include "renderer/upnp/avtransport.h"

#include <gtest/gtest.h>

#include <string>

#include "common/xml_text.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/avtransport_state.h"
#include "renderer/upnp/didl.h"
#include "renderer/upnp/front_test_support.h"
#include "renderer/upnp/player_state.h"
#include "renderer/upnp/transport_test_support.h"

namespace {

using namespace upnp_test;

// Initialised before main runs the tests, which is when the environment has to be registered; the
// comma expression just gives the constant a value.
const bool kEnvironment = (register_environment(), true);

// The element is named Action whatever is being called, because the dispatcher takes the action
// name as a separate argument. Values are escaped, so DIDL metadata travels as text inside the
// envelope.
std::string body_of(const SoapArgs& args) {
  std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:Action xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>";
  for (const auto& [name, value] : args) body += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
  return body + "</u:Action></s:Body></s:Envelope>";
}

// The MIME type in protocolInfo is what later shows up as audio/flac in the engine calls. An empty
// duration leaves the attribute out altogether.
std::string didl(const std::string& title, const std::string& uri, const std::string& duration = "") {
  return "<DIDL-Lite><item><dc:title>" + xml_escape(title) + "</dc:title><res protocolInfo=\"http-get:*:audio/flac:*\"" +
         (duration.empty() ? "" : " duration=\"" + duration + "\"") + ">" + xml_escape(uri) +
         "</res></item></DIDL-Lite>";
}

// Gives each test a cleared engine and store, its own settings, and helpers that send an action or
// catch its fault.
class AvTransport : public testing::Test {
 protected:
  // The fake engine and the store outlive a single test, so both are cleared here; otherwise calls
  // and URIs would leak from one test into the next.
  void SetUp() override {
    fake_engine().reset();
    player_store_clear(player_store());
  }
  SoapArgs act(const std::string& action, const SoapArgs& in = {}) {
    return avt_dispatch_action(cfg, action, body_of(in));
  }
  // Returns 0 when the action goes through, and then leaves text as it was. An exception other
  // than SoapFault is not caught and fails the test.
  int fault_code(const std::string& action, const SoapArgs& in = {}, std::string* text = nullptr) {
    try {
      act(action, in);
    } catch (const SoapFault& f) {
      if (text) *text = f.what();
      return f.code;
    }
    return 0;
  }
  // Without a title no metadata is sent at all, so the duration is dropped too and the engine gets
  // an empty type.
  void set_uri(const std::string& uri, const std::string& title = "", const std::string& duration = "") {
    act("SetAVTransportURI", {{"CurrentURI", uri}, {"CurrentURIMetaData", title.empty() ? "" : didl(title, uri, duration)}});
  }
  // Tests change it before an action; googletest builds a new fixture for each test, so changes do
  // not carry over.
  Config cfg;
};

TEST_F(AvTransport, UnknownActionsAndSetPlayMode) {
  std::string text;
  // The action name is right except for its case, which is enough for a 401.
  EXPECT_EQ(fault_code("play", {}, &text), 401);
  EXPECT_EQ(text, "Invalid Action");
  EXPECT_EQ(fault_code(""), 401);
  // The requested mode is neither checked nor stored.
  EXPECT_TRUE(act("SetPlayMode", {{"NewPlayMode", "SHUFFLE"}}).empty());
  EXPECT_TRUE(fake_engine().take_calls().empty());
}

TEST_F(AvTransport, SetUriRefusals) {
  std::string text;
  // With OpenHome on, a request that got past the refusals would also release the playlist source.
  cfg.openHome = true;
  EXPECT_EQ(fault_code("SetAVTransportURI", {}, &text), 402);
  EXPECT_EQ(text, "Missing CurrentURI");
  EXPECT_EQ(fault_code("SetAVTransportURI", {{"CurrentURI", ""}}), 402);
  {
    // The fake's fields are changed under its mutex, and the block gives the lock back before the
    // next action calls the fake.
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().blockReason = "DAC not connected";
  }
  // The URI itself is fine, so the request gets as far as the block reason and answers with its
  // text.
  EXPECT_EQ(fault_code("SetAVTransportURI", {{"CurrentURI", "http://h/a.flac"}}, &text), 701);
  EXPECT_EQ(text, "DAC not connected");
  EXPECT_EQ(fault_code("Play", {}, &text), 701);
  EXPECT_EQ(text, "DAC not connected");
  EXPECT_TRUE(fake_engine().take_calls().empty());
  EXPECT_EQ(player_state_get(player_store()).currentUri, "");
  // Metadata is stored only after the refusals, so the count is still 0.
  EXPECT_EQ(track_meta_count(player_store()), 0u);
}

// URIs that would reach the engine's HTTP request line as more than a path,
// or that the engine could only keep cut short.
TEST_F(AvTransport, HostileUrisAreRefusedWith402) {
  const std::string base = "http://h/a.flac";
  const std::string cases[] = {
      base + "\r\nX-Injected: 1",
      base + "\n",
      base + "?t=1\rx",
      base + "\t",
      std::string("http://h/a") + '\x7f',
      base + "%0d%0aX-Injected:%201",
      base + "?t=%0A",
      base + "%00",
      base + "%1F",
      base + "%7f",
      "http://h/" + std::string(kEngineUriMax - 8, 'x'),  // 2048 bytes
  };
  // Both URI actions share the check, so every case has to fail in the same way for either one.
  for (const std::string& uri : cases) {
    for (const char* action : {"SetAVTransportURI", "SetNextAVTransportURI"}) {
      // The URI argument is named differently in the two actions; with the wrong name the URI
      // would count as missing.
      const char* name = std::string(action) == "SetAVTransportURI" ? "CurrentURI" : "NextURI";
      EXPECT_EQ(fault_code(action, {{name, uri}}), 402) << action << " " << uri;
    }
  }
  // Nothing may be left behind by the refused requests: no engine call, no URI and no metadata.
  EXPECT_TRUE(fake_engine().take_calls().empty());
  EXPECT_EQ(player_state_get(player_store()).currentUri, "");
  EXPECT_EQ(player_state_get(player_store()).nextUri, "");
  EXPECT_EQ(track_meta_count(player_store()), 0u);

  // What is allowed stays allowed: the longest URI the engine keeps whole, an
  // escaped blank, bytes beyond ASCII, a "%" that escapes nothing.
  const std::string longest = "http://h/" + std::string(kEngineUriMax - 9, 'x');
  for (const std::string& uri : {longest, base + "?a=%20b&c=%zz%4", std::string("http://h/caf\xc3\xa9.flac")}) {
    EXPECT_EQ(fault_code("SetAVTransportURI", {{"CurrentURI", uri}}), 0) << uri;
    EXPECT_EQ(fault_code("SetNextAVTransportURI", {{"NextURI", uri}}), 0) << uri;
  }
}

// A control point names local files and this PC's own services only as the
// media server offers them: any other file is "not found" whether it exists
// or not, and its path is not logged (the log is open to the LAN).
TEST_F(AvTransport, LocalFilesAndLoopbackOnlyAsTheMediaServerOffersThem) {
  const std::string music = media_server_with_music();
  // The parent of the music folder; the private folder inside it lies next to the music and must
  // stay out of reach.
  const std::string data = music.substr(0, music.rfind('/'));
  // Covers different spellings of the same thing: a path that climbs out with "..", the folder
  // itself, an upper-case scheme, a single slash. 2130706433 is 127 * 2^24 + 1, the loopback
  // address written as one number.
  const std::string refused[] = {
      "file:///etc/shadow",
      "file:///etc/no-such-file",
      "file://" + data + "/private/secret.flac",
      "file://" + music + "/../private/secret.flac",
      "file://" + music + "/missing.flac",
      "file://" + music,
      "FILE://localhost" + data + "/private/secret.flac",
      "file:" + data + "/private/secret.flac",
      "http://127.0.0.1:6379/keys",
      "http://localhost:6379/",
      "http://2130706433:6379/",
      "http://0x7f.1:6379/",
      "http://0.0.0.0:6379/",
      "https://127.0.0.1/",
      "http://127.0.0.1:9401/media/0123456789abcdef.flac",  // not the media server's port
  };
  for (const char* action : {"SetAVTransportURI", "SetNextAVTransportURI"}) {
    const char* name = std::string(action) == "SetAVTransportURI" ? "CurrentURI" : "NextURI";
    for (const std::string& uri : refused) {
      // A new capture for each request, so the log checked below holds the lines of this request
      // alone.
      LogCapture log;
      std::string text;
      EXPECT_EQ(fault_code(action, {{name, uri}}, &text), 716) << action << " " << uri;
      // The text is the same for a file that exists, one that does not and a loopback address, so
      // the answer does not tell them apart.
      EXPECT_EQ(text, "Resource not found") << uri;
      const std::string logged = log.text();
      // These words occur in the refused paths; finding one would mean that a path was logged.
      EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
      EXPECT_EQ(logged.find("shadow"), std::string::npos) << logged;
      EXPECT_EQ(logged.find("no-such-file"), std::string::npos) << logged;
    }
  }
  EXPECT_TRUE(fake_engine().take_calls().empty());
  EXPECT_EQ(player_state_get(player_store()).currentUri, "");
  EXPECT_EQ(player_state_get(player_store()).nextUri, "");
  EXPECT_EQ(track_meta_count(player_store()), 0u);

  // The media server's files and its own track URLs on this PC play.
  const std::string offered[] = {"file://" + music + "/a.flac", "file://localhost" + music + "/a.flac",
                                 "http://127.0.0.1:9400/media/0123456789abcdef.flac",
                                 "http://localhost:9400/media/0123456789abcdef.flac", "http://10.0.0.2:6379/"};
  // The last entry uses the same port as some refused ones but names another host, so it is the
  // loopback host and not the port that matters.
  for (const std::string& uri : offered) {
    EXPECT_EQ(fault_code("SetAVTransportURI", {{"CurrentURI", uri}}), 0) << uri;
    // No metadata is sent, hence the empty type and the duration 0 in the recorded call. The
    // engine is stopped, so each URI is loaded anew.
    EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"set_current " + uri + "||0"}) << uri;
  }
}

// A title with control characters does not reach the answers and events
// that every control point parses.
TEST_F(AvTransport, MetadataIsKeptAsXmlCanCarryIt) {
  const std::string uri = "http://h/a.flac";
  // The title mixes raw control bytes, an escaped one and a byte that is not UTF-8.
  act("SetAVTransportURI", {{"CurrentURI", uri},
                            {"CurrentURIMetaData", "<DIDL-Lite><item><dc:title>\x01\x02\x1b]0;evil\x07&#1;\xff</dc:title>"
                                                   "<upnp:artist>\x0b</upnp:artist></item></DIDL-Lite>"}});
  const SoapArgs media = act("GetMediaInfo");
  EXPECT_EQ(front_test::xml_problem(media.at("CurrentURIMetaData")), "") << media.at("CurrentURIMetaData");
  // Control characters are dropped, while the invalid byte becomes U+FFFD, written here as its
  // three UTF-8 bytes.
  EXPECT_NE(media.at("CurrentURIMetaData").find("<dc:title>]0;evil\xef\xbf\xbd</dc:title>"), std::string::npos);
  // The events carry the same metadata by another way, so each evented value is checked for
  // characters that XML forbids.
  for (const auto& [name, value] : avt_last_change_values())
    EXPECT_EQ(front_test::xml_char_problem_at(value), std::string::npos) << name << ": " << value;
}

TEST_F(AvTransport, LoggedUrisLeaveOutTheQuery) {
  LogCapture log;
  // The fragment after the query has to disappear as well: the log line goes straight from the
  // path to the title.
  set_uri("http://h/a.flac?token=secret1#frag", "Song A");
  act("SetNextAVTransportURI", {{"NextURI", "http://h/b.flac?token=secret2"}, {"NextURIMetaData", ""}});
  const std::string t = log.text();
  EXPECT_NE(t.find("SetAVTransportURI: http://h/a.flac (title=Song A"), std::string::npos) << t;
  EXPECT_NE(t.find("SetNextAVTransportURI (gapless queue): http://h/b.flac (title="), std::string::npos) << t;
  // Looks for the part both tokens share, so one check covers both actions.
  EXPECT_EQ(t.find("secret"), std::string::npos) << t;
}

TEST_F(AvTransport, NewTrackLoadsAndCounts) {
  LogCapture log;
  // 3 * 60 + 25 = 205 s, and the engine is given 205000: the half second of the attribute does not
  // reach it.
  set_uri("http://h/a.flac", "Song A", "0:03:25.500");
  PlayerState s = player_state_get(player_store());
  EXPECT_EQ(s.currentUri, "http://h/a.flac");
  EXPECT_EQ(s.nrTracks, 1);
  EXPECT_EQ(s.currentTrack, 1);
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"set_current http://h/a.flac|audio/flac|205000"});
  EXPECT_NE(log.text().find("[av-transport] SetAVTransportURI: http://h/a.flac (title=Song A, type=audio/flac)"),
            std::string::npos);
}

TEST_F(AvTransport, SameTrackRestartsFromTheBuffer) {
  set_uri("http://h/a.flac?sid=1", "Song A");
  // Queued straight in the store to bring nrTracks to 2. A restart keeps that count and a load
  // sets it back to 1, which tells the two apart below.
  player_state_update(player_store(), edit_queue_next("http://h/b.flac"));
  fake_engine().set_state(ENGINE_STATE_PLAYING);
  fake_engine().take_calls();

  // The very URI.
  set_uri("http://h/a.flac?sid=1", "Song A");
  // The target is 0, so the seek word is the flag alone.
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"seek " + std::to_string(kSeekBufferedOnly)});
  PlayerState s = player_state_get(player_store());
  EXPECT_EQ(s.nrTracks, 2);
  EXPECT_EQ(s.currentTrack, 1);

  // Another query, the same title: still a restart, the URI follows.
  set_uri("http://h/a.flac?sid=2", "Song A");
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"seek " + std::to_string(kSeekBufferedOnly)});
  // The new query may carry a newer token, so the stored URI has to be the one sent last.
  EXPECT_EQ(player_state_get(player_store()).currentUri, "http://h/a.flac?sid=2");
  EXPECT_EQ(player_state_get(player_store()).nrTracks, 2);

  // Another query with another title, or without one: loaded anew.
  set_uri("http://h/a.flac?sid=3", "Song B");
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"set_current http://h/a.flac?sid=3|audio/flac|0"});
  EXPECT_EQ(player_state_get(player_store()).nrTracks, 1);
  // Playing again, so that a restart would be possible and the missing title alone decides against
  // it.
  fake_engine().set_state(ENGINE_STATE_PLAYING);
  set_uri("http://h/a.flac?sid=4");
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"set_current http://h/a.flac?sid=4||0"});
}

TEST_F(AvTransport, SameTrackWhenTheStartIsGoneOrStopped) {
  set_uri("http://h/a.flac", "Song A");
  fake_engine().take_calls();
  // Stopped: loaded anew without asking for a buffered jump.
  set_uri("http://h/a.flac", "Song A");
  // The state is checked before the seek, so no seek appears in the list.
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"set_current http://h/a.flac|audio/flac|0"});
  // Playing, but the start is no longer held.
  fake_engine().set_state(ENGINE_STATE_PLAYING);
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    // A non-zero result from the buffered seek is no fault here; the handler goes on and loads the
    // URI.
    fake_engine().seekResult = -4;
  }
  // An odd value set on purpose, to show that loading the track puts the counter back to 1.
  player_state_update(player_store(), [](PlayerState& s) { s.currentTrack = 5; });
  set_uri("http://h/a.flac", "Song A");
  EXPECT_EQ(fake_engine().take_calls(),
            (std::vector<std::string>{"seek " + std::to_string(kSeekBufferedOnly),
                                      "set_current http://h/a.flac|audio/flac|0"}));
  EXPECT_EQ(player_state_get(player_store()).currentTrack, 1);
}

TEST_F(AvTransport, QueuedTrackIsSkippedInto) {
  set_uri("http://h/a.flac", "A");
  act("SetNextAVTransportURI", {{"NextURI", "http://h/b.flac"}, {"NextURIMetaData", didl("B", "http://h/b.flac")}});
  fake_engine().take_calls();

  // Stopped: loaded anew.
  set_uri("http://h/b.flac", "B");
  // The URI is the queued one, but a stopped engine is not asked to skip.
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"set_current http://h/b.flac|audio/flac|0"});

  // Sets up the same queue again, since the load above replaced the current track.
  set_uri("http://h/a.flac", "A");
  act("SetNextAVTransportURI", {{"NextURI", "http://h/b.flac"}, {"NextURIMetaData", didl("B", "http://h/b.flac")}});
  fake_engine().set_state(ENGINE_STATE_PLAYING);
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    // Non-zero tells the handler that the engine moved into the queued track.
    fake_engine().skipResult = 1;
  }
  fake_engine().take_calls();
  LogCapture log;
  set_uri("http://h/b.flac", "B");
  // No set_current follows the skip; a second call would fetch the track again.
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"skip_to_next"});
  EXPECT_NE(log.text().find("SetAVTransportURI: http://h/b.flac (title=B) - the queued track, already loaded: no second read"),
            std::string::npos);
  PlayerState s = player_state_get(player_store());
  EXPECT_EQ(s.currentUri, "http://h/a.flac");  // the engine's event moves it
  EXPECT_EQ(s.currentTrack, 1);
}

TEST_F(AvTransport, SetNextQueuesAndClears) {
  set_uri("http://h/a.flac", "A");
  fake_engine().take_calls();
  // No metadata argument: the type stays empty, as it is not guessed from the ".mp3" ending.
  act("SetNextAVTransportURI", {{"NextURI", "http://h/b.mp3"}});
  EXPECT_EQ(player_state_get(player_store()).nrTracks, 2);
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"set_next http://h/b.mp3||0"});
  // An entry is stored even without metadata text, so a later lookup by this URI succeeds.
  EXPECT_TRUE(track_meta_lookup(player_store(), "http://h/b.mp3"));

  LogCapture log;
  act("SetNextAVTransportURI", {{"NextURI", ""}});
  EXPECT_NE(log.text().find("SetNextAVTransportURI: cleared"), std::string::npos);
  PlayerState s = player_state_get(player_store());
  EXPECT_EQ(s.nextUri, "");
  EXPECT_EQ(s.nrTracks, 1);
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"set_next ||0"});
  // Leaving NextURI out has the same effect as sending it empty.
  act("SetNextAVTransportURI");
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"set_next ||0"});
}

// avt_now_playing_next is called directly, in place of the engine's event. currentTrack goes 1, 2,
// 3 with the two moves, while nrTracks ends at 2 because one next track at most is queued at a
// time.
TEST_F(AvTransport, TwoGaplessMovesCountTracks) {
  set_uri("http://h/1.flac", "1");
  act("SetNextAVTransportURI", {{"NextURI", "http://h/2.flac"}});
  // avt_now_playing_next reads the URI from the engine, so the fake has to name the new track
  // before the call.
  fake_engine().set_current_uri("http://h/2.flac");
  avt_now_playing_next();
  act("SetNextAVTransportURI", {{"NextURI", "http://h/3.flac"}});
  fake_engine().set_current_uri("http://h/3.flac");
  avt_now_playing_next();
  PlayerState s = player_state_get(player_store());
  EXPECT_EQ(s.nrTracks, 2);
  EXPECT_EQ(s.currentTrack, 3);
  EXPECT_EQ(s.currentUri, "http://h/3.flac");
  // The move used up the queued URI.
  EXPECT_EQ(s.nextUri, "");
}

TEST_F(AvTransport, PlayPauseStopPrevious) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    // Both ports report success as 0, so -1 stands for a refusal.
    fake_engine().playResult = -1;
    fake_engine().pauseResult = -1;
  }
  EXPECT_EQ(fault_code("Play", {}, &text), 701);
  EXPECT_EQ(text, "Transition not available");
  EXPECT_EQ(fault_code("Pause", {}, &text), 701);
  EXPECT_EQ(text, "Transition not available");
  // Restores the results and drops the calls recorded so far; otherwise the list compared below
  // would start with the two refused ones.
  fake_engine().reset();

  EXPECT_TRUE(act("Play").empty());
  EXPECT_TRUE(act("Pause").empty());
  EXPECT_TRUE(act("Stop").empty());
  EXPECT_EQ(fake_engine().take_calls(), (std::vector<std::string>{"play", "pause", "stop"}));

  // Previous while stopped does nothing; otherwise stop then play.
  EXPECT_TRUE(act("Previous").empty());
  // After the reset the fake is stopped, so Previous answers without reaching the engine.
  EXPECT_TRUE(fake_engine().take_calls().empty());
  fake_engine().set_state(ENGINE_STATE_PAUSED);
  act("Previous");
  EXPECT_EQ(fake_engine().take_calls(), (std::vector<std::string>{"stop", "play"}));
}

// Play answers at once, also while the track server has not sent a byte:
// the outcome reaches the control point in the transport state's event.
TEST_F(AvTransport, PlayAnswersAtOnce) {
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    // Keeps the engine in STARTING, so a Play that waited for the audio would run into the time
    // limit.
    fake_engine().startingForever = true;
  }
  const uint64_t before = fake_now();
  LogCapture log;
  EXPECT_EQ(fault_code("Play"), 0);
  // Waiting moves the fake clock on, so an unchanged time shows that Play did not sleep.
  EXPECT_EQ(fake_now(), before);
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"play"});
  // Both messages of avt_wait_audio_started contain this word, so its absence shows that neither
  // was written.
  EXPECT_EQ(log.text().find("answered"), std::string::npos);
  EngineStatus st{};
  fake_status(&st);
  // The engine was still starting when the answer was given.
  EXPECT_EQ(st.state, ENGINE_STATE_STARTING);
}

TEST_F(AvTransport, SeekWaitsForTheAudio) {
  fake_engine().set_state(ENGINE_STATE_PLAYING);
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().status.state = ENGINE_STATE_STARTING;
    // The start ends 40 ms from now, which takes two polls of 20 ms.
    fake_engine().startingUntil = fake_engine().nowMs + 40;
  }
  uint64_t before = fake_now();
  {
    LogCapture log;
    act("Seek", {{"Unit", "REL_TIME"}, {"Target", "0:00:10"}});
    EXPECT_EQ(fake_now() - before, 40u);
    EXPECT_EQ(log.text().find("answered"), std::string::npos);  // within 100 ms: nothing logged
  }
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().status.state = ENGINE_STATE_STARTING;
    // 200 ms is past the 100 ms from which a wait is logged.
    fake_engine().startingUntil = fake_engine().nowMs + 200;
  }
  LogCapture log;
  act("Seek", {{"Unit", "REL_TIME"}, {"Target", "0:00:10"}});
  EXPECT_NE(log.text().find("[INFO] [av-transport] Seek answered once the audio started (200 ms)"), std::string::npos);
}

TEST_F(AvTransport, SeekAnswersAfterTheLimit) {
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().startingForever = true;
    fake_engine().status.state = ENGINE_STATE_STARTING;
  }
  uint64_t before = fake_now();
  LogCapture log;
  act("Seek", {{"Unit", "REL_TIME"}, {"Target", "0:00:10"}});
  // The default setting plus 17 s makes 20 s. The upper bound leaves room for the 20 ms polls,
  // which can pass the limit by a little.
  EXPECT_GE(fake_now() - before, 20000u);
  EXPECT_LT(fake_now() - before, 20040u);
  EXPECT_NE(log.text().find("[WARN] [av-transport] Seek answered before the audio started (still buffering after 20 s)"),
            std::string::npos);

  cfg.streamingBufferSec = 10;
  // startingForever is still set from above, so this wait also runs to its limit: 10 + 17 = 27 s.
  fake_engine().set_state(ENGINE_STATE_STARTING);
  LogCapture log2;
  // Called directly, without a seek, as the wait depends on nothing but the engine state and the
  // clock.
  avt_wait_audio_started(cfg, "Seek");
  EXPECT_NE(log2.text().find("Seek answered before the audio started (still buffering after 27 s)"), std::string::npos);
}

TEST_F(AvTransport, NextCases) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().skipResult = 1;
  }
  {
    LogCapture log;
    act("Next");
    EXPECT_NE(log.text().find("Next: the queued track, already loaded - no second read"), std::string::npos);
  }
  // After a successful skip, next() must not be called as well, or the engine would be asked to
  // move twice.
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"skip_to_next"});

  // After the reset both skip_to_next and next() report that there is nothing to move to.
  fake_engine().reset();
  EXPECT_EQ(fault_code("Next", {}, &text), 701);
  EXPECT_EQ(text, "Transition not available");

  set_uri("http://h/a.flac", "A");
  act("SetNextAVTransportURI", {{"NextURI", "http://h/b.flac"}});
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    // The skip still fails, so this takes the second way: next() succeeds and the handler itself
    // reads the new URI and updates the store.
    fake_engine().nextResult = 1;
    fake_engine().currentUri = "http://h/b.flac";
  }
  LogCapture log;
  act("Next");
  EXPECT_NE(log.text().find("now playing http://h/b.flac"), std::string::npos);
  PlayerState s = player_state_get(player_store());
  EXPECT_EQ(s.currentUri, "http://h/b.flac");
  EXPECT_EQ(s.nextUri, "");
  // The counter moved on by one, from the 1 that loading the first track had set.
  EXPECT_EQ(s.currentTrack, 2);
}

// Needs no fixture, as the target is computed from the two strings alone.
TEST(AvSeekTarget, Parsing) {
  struct Case {
    const char* unit;
    const char* target;
    uint64_t ms;  // ignored when fault is set
    int fault;
  };
  // A fraction may be a decimal or a quotient: ".5" adds 500 ms and ".1/4" adds 250 ms. Minutes
  // and seconds stop at 59 but hours go on, so "123:00:00" is 123 * 3600 * 1000 = 442800000 ms.
  // Unit names are compared with their case.
  const Case cases[] = {
      {"REL_TIME", "0:01:30", 90000, 0},
      {"REL_TIME", "0:01:30.5", 90500, 0},
      {"REL_TIME", "0:01:30.1/4", 90250, 0},
      {"REL_TIME", "0:01:30.25", 90250, 0},
      {"REL_TIME", "0:01:30.3/2", 90300, 0},  // not a proper fraction: read as a decimal
      {"ABS_TIME", "1:00:00", 3600000, 0},
      {"REL_TIME", "123:00:00", 442800000, 0},
      {"REL_TIME", "0:01:30x", 90000, 0},
      {"REL_TIME", "0:60:00", 0, 711},
      {"REL_TIME", "0:00:60", 0, 711},
      {"REL_TIME", "1:30", 0, 711},
      {"REL_TIME", "", 0, 711},
      {"REL_TIME", "abc", 0, 711},
      {"TRACK_NR", "1", 0, 0},
      {"TRACK_NR", " +1x", 0, 0},
      {"TRACK_NR", "2", 0, 711},
      {"TRACK_NR", "", 0, 711},
      {"X_DLNA_REL_BYTE", "100", 0, 710},
      {"rel_time", "0:00:01", 0, 710},
  };
  for (const Case& c : cases) {
    int fault = 0;
    uint64_t ms = 0;
    // The fault is caught per case, so a wrong one is reported with its input and the rest of the
    // table still runs.
    try {
      ms = avt_seek_target_ms(c.unit, c.target);
    } catch (const SoapFault& f) {
      fault = f.code;
    }
    EXPECT_EQ(fault, c.fault) << c.unit << " " << c.target;
    if (!c.fault) {
      EXPECT_EQ(ms, c.ms) << c.unit << " " << c.target;
    }
  }
}

TEST_F(AvTransport, SeekSendsTheTargetAndMapsResults) {
  act("Seek", {{"Unit", "REL_TIME"}, {"Target", "0:01:30"}});
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"seek 90000"});
  // Unit missing means REL_TIME.
  act("Seek", {{"Target", "0:00:02"}});
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"seek 2000"});
  // Track 1 means the start of the current track, so the engine gets a seek to 0.
  act("Seek", {{"Unit", "TRACK_NR"}, {"Target", "1"}});
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"seek 0"});

  // Pairs a result of the engine's seek with the fault and text the control point should see.
  struct Case {
    int engine;
    int fault;
    const char* text;
  };
  // -1 and -4 share an answer, because the handler singles out just -2 and -3.
  const Case cases[] = {{-1, 710, "Seek mode not supported"},
                        {-2, 701, "Transition not available"},
                        {-3, 711, "Illegal seek target"},
                        {-4, 710, "Seek mode not supported"}};
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(fake_engine().mutex);
      fake_engine().seekResult = c.engine;
    }
    std::string text;
    EXPECT_EQ(fault_code("Seek", {{"Unit", "REL_TIME"}, {"Target", "0:00:01"}}, &text), c.fault) << c.engine;
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(AvTransport, SeekTargetNeverSpillsIntoTheFlagBits) {
  // 298:15:42 is past 2^30 ms: it is sent as the largest target, no flag set.
  act("Seek", {{"Unit", "REL_TIME"}, {"Target", "298:15:42"}});
  // 298 h 15 min 42 s is 1073742 s, so 1073742000 ms, which is 177 more than the largest target of
  // 1073741823.
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"seek " + std::to_string(kSeekTargetMask)});
  // The hours still fit into the unsigned that sscanf fills, but the target is about 1.44e16 ms,
  // so it must be limited while it is a 64-bit value. A plain cast to 32 bits would leave an
  // arbitrary target and perhaps a flag.
  act("Seek", {{"Unit", "ABS_TIME"}, {"Target", "4000000000:00:00"}});
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"seek " + std::to_string(kSeekTargetMask)});
  // Just below the limit goes through unchanged.
  act("Seek", {{"Unit", "REL_TIME"}, {"Target", "298:15:41.823"}});
  // This is the value of the mask itself, the last target that is sent as asked.
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"seek 1073741823"});
  act("Seek", {{"Unit", "REL_TIME"}, {"Target", "298:15:41"}});
  EXPECT_EQ(fake_engine().take_calls(), std::vector<std::string>{"seek 1073741000"});
}

// ---------------------------------------------------------------------------
// Reported values.

TEST_F(AvTransport, ReportsBeforeAnyTrack) {
  SoapArgs pos = act("GetPositionInfo");
  // Compares the whole map, so an argument that is missing or added fails as well as a wrong
  // value.
  EXPECT_EQ(pos, (SoapArgs{{"AbsCount", "2147483647"},
                           {"AbsTime", "0:00:00"},
                           {"RelCount", "2147483647"},
                           {"RelTime", "0:00:00"},
                           {"Track", "0"},
                           {"TrackDuration", "0:00:00"},
                           {"TrackMetaData", ""},
                           {"TrackURI", ""}}));
  SoapArgs media = act("GetMediaInfo");
  // MediaDuration has two hour digits when the duration is unknown, unlike TrackDuration above.
  EXPECT_EQ(media, (SoapArgs{{"CurrentURI", ""},
                             {"CurrentURIMetaData", ""},
                             {"MediaDuration", "00:00:00"},
                             {"NextURI", ""},
                             {"NextURIMetaData", ""},
                             {"NrTracks", "0"},
                             {"PlayMedium", "NETWORK"},
                             {"RecordMedium", "NOT_IMPLEMENTED"},
                             {"WriteStatus", "NOT_IMPLEMENTED"}}));
  EXPECT_EQ(act("GetTransportInfo"), (SoapArgs{{"CurrentSpeed", "1"},
                                               {"CurrentTransportState", "STOPPED"},
                                               {"CurrentTransportStatus", "OK"}}));
  EXPECT_EQ(act("GetDeviceCapabilities"),
            (SoapArgs{{"PlayMedia", "NETWORK"}, {"RecMedia", "NOT_IMPLEMENTED"}, {"RecQualityModes", "NOT_IMPLEMENTED"}}));
  EXPECT_EQ(act("GetTransportSettings"), (SoapArgs{{"PlayMode", "NORMAL"}, {"RecQualityMode", "NOT_IMPLEMENTED"}}));
  EXPECT_EQ(act("GetCurrentTransportActions"), (SoapArgs{{"Actions", "Play,Stop,Pause,Seek,Next,Previous"}}));
}

TEST_F(AvTransport, DurationAndPosition) {
  set_uri("http://h/a.flac", "A", "0:03:25");
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().status.state = ENGINE_STATE_PLAYING;
    // Differs from the 205 s of the metadata on purpose, so the report shows which source was
    // used.
    fake_engine().status.durationMs = 300000;
    fake_engine().status.positionMs = 59600;
  }
  SoapArgs pos = act("GetPositionInfo");
  EXPECT_EQ(pos["TrackDuration"], "0:03:25");  // the metadata wins over the engine
  // 59.6 s is rounded to 60, which has to carry over into the minutes.
  EXPECT_EQ(pos["RelTime"], "0:01:00");
  EXPECT_EQ(pos["AbsTime"], "0:01:00");
  EXPECT_EQ(pos["Track"], "1");
  EXPECT_EQ(pos["TrackURI"], "http://h/a.flac");
  EXPECT_EQ(pos["TrackMetaData"], didl_build(track_meta_lookup(player_store(), "http://h/a.flac")));
  EXPECT_EQ(act("GetMediaInfo")["MediaDuration"], "0:03:25");

  set_uri("http://h/b.flac", "B");  // no duration attribute: the engine's, rounded
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().status.durationMs = 61499;
  }
  // 61499 ms is rounded down to 61 s.
  EXPECT_EQ(act("GetPositionInfo")["TrackDuration"], "0:01:01");
}

TEST_F(AvTransport, ErrorAndNextMetadata) {
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().status.state = ENGINE_STATE_PAUSED;
    // Set together with PAUSED to show that state and status are reported independently.
    fake_engine().status.error = 1;
  }
  SoapArgs info = act("GetTransportInfo");
  EXPECT_EQ(info["CurrentTransportState"], "PAUSED_PLAYBACK");
  EXPECT_EQ(info["CurrentTransportStatus"], "ERROR_OCCURRED");

  set_uri("http://h/a.flac", "A");
  // The "&" is escaped once inside the DIDL and once more for the SOAP body, and parsing takes
  // both layers off again.
  act("SetNextAVTransportURI", {{"NextURI", "http://h/b.flac"}, {"NextURIMetaData", didl("B & C", "http://h/b.flac")}});
  SoapArgs media = act("GetMediaInfo");
  EXPECT_EQ(media["NextURI"], "http://h/b.flac");
  // The metadata is built anew from the stored title, so the "&" must come back escaped exactly
  // once.
  EXPECT_NE(media["NextURIMetaData"].find("<dc:title>B &amp; C</dc:title>"), std::string::npos);
  EXPECT_EQ(media["NrTracks"], "2");
}

TEST_F(AvTransport, StateNamesAndEventedValues) {
  EXPECT_EQ(avt_state_name(0), "STOPPED");
  EXPECT_EQ(avt_state_name(1), "TRANSITIONING");
  EXPECT_EQ(avt_state_name(2), "PLAYING");
  EXPECT_EQ(avt_state_name(3), "PAUSED_PLAYBACK");
  // A value the engine does not define is reported as stopped.
  EXPECT_EQ(avt_state_name(7), "STOPPED");

  set_uri("http://h/a.flac", "A", "0:01:00");
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().status.state = ENGINE_STATE_STARTING;
    fake_engine().startingForever = true;
    fake_engine().status.positionMs = 1500;
  }
  // Taken straight from the function, since the evented values are no action and have no entry in
  // the dispatch table.
  SoapArgs v = avt_last_change_values();
  // Checked before the lookups below, because operator[] adds an empty entry for a missing name
  // and would change the size.
  ASSERT_EQ(v.size(), 10u);
  EXPECT_EQ(v["TransportState"], "TRANSITIONING");
  EXPECT_EQ(v["AVTransportURI"], "http://h/a.flac");
  EXPECT_EQ(v["CurrentTrackURI"], "http://h/a.flac");
  EXPECT_EQ(v["CurrentTrack"], "1");
  EXPECT_EQ(v["NumberOfTracks"], "1");
  EXPECT_EQ(v["CurrentMediaDuration"], "0:01:00");
  EXPECT_EQ(v["CurrentTrackDuration"], "0:01:00");
  // 1.5 s is rounded up to 2.
  EXPECT_EQ(v["RelativeTimePosition"], "0:00:02");
  EXPECT_EQ(v["AbsoluteTimePosition"], "0:00:02");
  EXPECT_NE(v["CurrentTrackMetaData"].find("<dc:title>A</dc:title>"), std::string::npos);
}

}  // namespace
