// The playback follower against the scripted engine: gapless moves, the end
// of a track with nothing queued, repeat, shuffle and the cases where it must
// leave the playlist alone.

#include <gtest/gtest.h>

#include "renderer/upnp/playlist_test_support.h"
#include "renderer/upnp/transport.h"
#include "renderer/upnp/upnp_device.h"

namespace {

using openhome_test::OpenHomeTest;
using upnp_test::LogCapture;

// The comma operator runs register_environment() while this constant is being initialised and then
// yields true, so the value itself carries no meaning.
const bool kEnvironment = (upnp_test::register_environment(), true);

// The helpers play the engine's part. They change the scripted status under the engine's mutex,
// release it, and then call the follower on the test's own thread, so its effects can be checked
// as soon as the helper returns.
class Follower : public OpenHomeTest {
 protected:
  // The engine has moved into its queued next track, now playing uri.
  void engine_moved_to(const std::string& uri, bool still_queued = false) {
    {
      std::lock_guard<std::mutex> lock(engine().mutex);
      engine().currentUri = uri;
      engine().status.state = ENGINE_STATE_PLAYING;
      // The follower looks at this flag when the current and the queued entry share the reported
      // URI; with different URIs the queued entry is matched by URI alone.
      engine().status.nextQueued = still_queued ? 1 : 0;
    }
    playlist_on_engine_events(kTransportNextTrack);
  }
  // The engine has stopped (at the end of a track, or with an error).
  void engine_stopped(uint32_t error = 0) {
    {
      std::lock_guard<std::mutex> lock(engine().mutex);
      engine().status.state = ENGINE_STATE_STOPPED;
      engine().status.error = error;
    }
    // Without kTransportNextTrack in the flags the search for the new track is skipped, so these
    // tests see the end-of-track branch by itself.
    playlist_on_engine_events(kTransportState);
  }
};

TEST_F(Follower, AGaplessMoveMakesTheQueuedEntryCurrentAndQueuesTheNext) {
  fill({"http://h/a", "http://h/b", "http://h/c"});
  act("Play");
  // calls() hands over the recorded engine calls and empties the record, so this drops the ones
  // Play made.
  calls();
  LogCapture log;
  engine_moved_to("http://h/b");
  EXPECT_NE(log.text().find("now on playlist track 2 (2 of 3)"), std::string::npos);
  OpenHomePlaylist p = record();
  EXPECT_EQ(p.currentId, 2u);
  EXPECT_EQ(p.queuedNextId, 3u);
  EXPECT_EQ(p.trackCount, 2u);
  // The engine is already playing b by itself, so the follower must not send set_current or play;
  // queueing c is the one call due.
  EXPECT_EQ(calls(), std::vector<std::string>{"set_next http://h/c||0"});
  PlayerState s = player_state_get(player_store());
  EXPECT_EQ(s.currentUri, "http://h/b");
  EXPECT_EQ(s.nextUri, "http://h/c");
  // Counted from 1: b is at index 1 and is reported as track 2.
  EXPECT_EQ(s.currentTrack, 2);
}

TEST_F(Follower, TheLastEntryWithoutRepeatEndsThePlaylist) {
  fill({"http://h/a", "http://h/b", "http://h/c"});
  act("SeekId", {{"Value", "2"}});
  engine_moved_to("http://h/c");
  EXPECT_EQ(record().currentId, 3u);
  EXPECT_EQ(record().queuedNextId, 0u);  // nothing after the last
  calls();
  LogCapture log;
  engine_stopped();
  EXPECT_NE(log.text().find("end of playlist"), std::string::npos);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(record().autoplayStopped);
  // The first stop set autoplayStopped, and the follower tests that flag before it chooses an
  // entry.
  engine_stopped();  // a second report starts nothing either
  EXPECT_TRUE(calls().empty());
}

TEST_F(Follower, RepeatWrapsFromTheLastToTheFirst) {
  fill({"http://h/a", "http://h/b"});
  act("SetRepeat", {{"Value", "1"}});
  act("SeekId", {{"Value", "2"}});
  EXPECT_EQ(record().queuedNextId, 1u);
  engine_moved_to("http://h/a");
  EXPECT_EQ(record().currentId, 1u);
  EXPECT_EQ(record().queuedNextId, 2u);
}

TEST_F(Follower, AOneEntryPlaylistWithRepeatLoopsGaplessly) {
  fill({"http://h/a"});
  act("SetRepeat", {{"Value", "true"}});
  act("Play");
  EXPECT_EQ(record().queuedNextId, 1u);  // queued as its own next
  // Play has counted the first track, so the count after each move equals round.
  for (uint32_t round = 2; round <= 4; ++round) {
    calls();
    // Current and queued index are both 0 here. The general search skips the current index, so the
    // move is recognised through the queued id, which is allowed because nextQueued is 0.
    engine_moved_to("http://h/a");
    OpenHomePlaylist p = record();
    EXPECT_EQ(p.currentId, 1u);
    EXPECT_EQ(p.queuedNextId, 1u);
    EXPECT_EQ(p.trackCount, round);
    EXPECT_EQ(calls(), std::vector<std::string>{"set_next http://h/a||0"});
  }
}

TEST_F(Follower, TheSameUriStillQueuedIsNotTakenYet) {
  // A one-entry loop: the engine reports the move while it still holds a
  // queued next track, so it cannot be on the queued copy yet.
  fill({"http://h/a"});
  act("SetRepeat", {{"Value", "true"}});
  act("Play");
  calls();
  // nextQueued is 1 and the URI is also the current one, so the queued match is put aside. The
  // search then has index 0 left to look at, which is the current entry, and the follower returns
  // without counting a track.
  engine_moved_to("http://h/a", true);
  EXPECT_EQ(record().trackCount, 1u);  // still on the current entry
  EXPECT_TRUE(calls().empty());
}

TEST_F(Follower, TheSameUriAtTwoPositionsMovesToTheSecond) {
  fill({"http://h/a", "http://h/a", "http://h/b"});
  act("Play");
  EXPECT_EQ(record().queuedNextId, 2u);
  // The reported URI fits both positions. The queued id 2 is looked at first and settles it, so
  // the move is not mistaken for staying on entry 1.
  engine_moved_to("http://h/a");
  EXPECT_EQ(record().currentId, 2u);
  EXPECT_EQ(record().queuedNextId, 3u);
}

TEST_F(Follower, StopOnAControlPointStartsNothing) {
  fill({"http://h/a", "http://h/b"});
  act("Play");
  // Stop sets autoplayStopped, which is how the follower tells this stop from the natural end of a
  // track.
  act("Stop");
  calls();
  engine_stopped();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(record().currentId, 1u);
}

TEST_F(Follower, AStopWithNothingQueuedStartsTheNextEntry) {
  fill({"http://h/a", "http://h/b"});
  act("Play");
  calls();
  LogCapture log;
  engine_stopped();
  EXPECT_NE(log.text().find("track ended with nothing queued - starting playlist track 2"), std::string::npos);
  // Entry 2 gets a full start: the old queue is cleared before the new current track is set. No
  // set_next follows play, since nothing comes after b without repeat.
  EXPECT_EQ(calls(), (std::vector<std::string>{"set_next ||0", "set_current http://h/b||0", "play"}));
  EXPECT_EQ(record().currentId, 2u);
}

TEST_F(Follower, AnEngineErrorLeavesThePlaylistWhereItIs) {
  fill({"http://h/a", "http://h/b"});
  act("Play");
  calls();
  LogCapture log;
  engine_stopped(1);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(record().currentId, 1u);
  // The follower logs under the openhome tag, so its absence shows that neither the next-entry nor
  // the end-of-playlist branch ran.
  EXPECT_EQ(log.text().find("[openhome]"), std::string::npos);
}

TEST_F(Follower, OneEntryWithRepeatThatDidNotMoveGaplesslyEnds) {
  fill({"http://h/a"});
  act("SetRepeat", {{"Value", "1"}});
  act("Play");
  calls();
  LogCapture log;
  // With repeat the next choice after entry 1 is entry 1 again. The follower treats a choice equal
  // to the current id as the end, so a track that stops at once is not restarted over and over.
  engine_stopped();
  EXPECT_NE(log.text().find("end of playlist"), std::string::npos);
  EXPECT_TRUE(calls().empty());
}

TEST_F(Follower, ATrackFromElsewhereChangesNothing) {
  fill({"http://h/a", "http://h/b"});
  act("Play");
  calls();
  LogCapture log;
  engine_moved_to("http://other/x");
  EXPECT_NE(log.text().find("the engine moved on to a track that is not in the playlist: http://other/x"),
            std::string::npos);
  EXPECT_EQ(record().currentId, 1u);
  EXPECT_EQ(record().trackCount, 1u);
  EXPECT_TRUE(calls().empty());
}

TEST_F(Follower, NotTheSourceHandsTheMoveToAvTransport) {
  fill({"http://h/a", "http://h/b"});
  player_state_update(player_store(), edit_single_track("http://avt/1"));
  player_state_update(player_store(), edit_queue_next("http://avt/2"));
  // With isSource false the follower releases the playlist mutex and passes the move to
  // avt_now_playing_next(), which is why the player state changes and the playlist record does
  // not.
  engine_moved_to("http://avt/2");
  PlayerState s = player_state_get(player_store());
  EXPECT_EQ(s.currentUri, "http://avt/2");
  EXPECT_EQ(s.nextUri, "");
  OpenHomePlaylist p = record();
  EXPECT_EQ(p.currentId, 0u);
  EXPECT_EQ(p.trackCount, 0u);
  EXPECT_FALSE(p.isSource);
  engine_stopped();  // and a stop starts nothing
  EXPECT_TRUE(calls().empty());
}

TEST_F(Follower, ShuffleFollowsTheDrawnOrder) {
  fill({"http://h/0", "http://h/1", "http://h/2", "http://h/3", "http://h/4"});
  act("SetShuffle", {{"Value", "1"}});
  act("Play");
  uint32_t previous = record().currentId;
  // Twenty moves over five entries take the shuffle well past the point where each entry could
  // have been played once.
  for (int i = 0; i < 20; ++i) {
    const OpenHomePlaylist before = record();
    ASSERT_NE(before.queuedNextId, 0u);  // with shuffle there is always a next
    ASSERT_NE(before.queuedNextId, before.currentId);
    // fill() gave the ids 1 to 5 in list order, so the entry with id n sits at index n - 1.
    const std::string uri = before.entries[static_cast<size_t>(before.queuedNextId - 1)].uri;
    engine_moved_to(uri);
    const OpenHomePlaylist after = record();
    EXPECT_EQ(after.currentId, before.queuedNextId);
    EXPECT_NE(after.currentId, previous);
    EXPECT_EQ(after.trackCount, before.trackCount + 1);
    previous = after.currentId;
  }
}

}  // namespace
