/*
 * Drives the transport pass with chosen flags and a scripted engine state, then compares what the
 * recording ports stored with the expected SSDP, playing-event, status and GENA calls. Most tests
 * call transport_pass or transport_stop on their own thread and read the record at once. Two go
 * through the detached transport thread, so they wait on the record and lock it before reading.
 * Engine, player store and record are shared by the whole process, and the fixture clears them
 * before each of its tests.
 */
#include "renderer/upnp/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "renderer/foundation/config.h"
#include "renderer/upnp/player_events.h"
#include "renderer/upnp/player_state.h"
#include "renderer/upnp/transport_test_support.h"
#include "renderer/upnp/upnp_device.h"

namespace {

using namespace upnp_test;

// Runs during static initialisation, because gtest must know the environment before RUN_ALL_TESTS
// sets environments up; the comma gives the constant its value.
const bool kEnvironment = (register_environment(), true);

// The thread is detached and loops for ever, so a second start would leave two threads taking bits
// from one word. The masks expected of it rely on a default Config having OpenHome off.
void start_thread_once() {
  static bool started = [] {
    transport_start(Config{});
    return true;
  }();
  (void)started;
}

class Transport : public testing::Test {
 protected:
  void SetUp() override {
    fake_engine().reset();
    player_store_clear(player_store());
    transport_record().reset();
  }
};

TEST(TransportMask, Table) {
  struct Case {
    uint32_t flags;
    uint32_t state;
    bool openHome;
    uint32_t mask;
  };
  // States are 0 stopped, 1 starting, 2 playing, 3 paused. 2048|1 while playing: bit 1 survives
  // ~0xE04 and gives 1, volume adds 4, so 5. 1024 is inside 0xE04 but not 0xA04, so it reaches
  // OpenHome and not AVTransport.
  const Case cases[] = {
      {1, 0, false, 1},      // stop: AVTransport
      {1, 2, false, 1},      // playing
      {1, 1, false, 0},      // transitioning: nothing
      {1, 3, false, 0},      // pause: not on AVTransport
      {1, 3, true, 2},       // ... but on OpenHome
      {1, 1, true, 0},       // OpenHome waits for the start too
      {2, 2, false, 1},      // gapless move
      {256, 2, true, 3},     // Next
      {512, 2, true, 0},     // URIs set: nothing evented
      {4, 2, true, 0},       // format alone: nothing
      {1024, 2, true, 2},    // OpenHome change
      {1024, 2, false, 0},   // ... not without OpenHome
      {2048, 2, false, 4},   // volume: RenderingControl only
      {2048, 1, true, 4},    // ... whatever the state
      {2048 | 1, 2, false, 5},
      {512 | 4 | 2048, 0, true, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(transport_gena_mask(c.flags, c.state, c.openHome), c.mask)
        << c.flags << " state " << c.state << " oh " << c.openHome;
}

TEST_F(Transport, StopIsEventedAndSetsTheStoppedEvent) {
  Config cfg;
  LogCapture log;
  transport_pass(cfg, kTransportState);
  // text() ends the capture, so it is called once and both searches use the copy.
  std::string text = log.text();
  EXPECT_NE(text.find("[INFO] [events] transport state: STOPPED"), std::string::npos);
  EXPECT_EQ(text.find("(error)"), std::string::npos);
  TransportRecord& r = transport_record();
  EXPECT_EQ(r.genaMasks, std::vector<uint32_t>{kGenaAvTransport});
  EXPECT_EQ(r.playingEvents, std::vector<bool>{false});
  EXPECT_EQ(r.ssdpPlaying, std::vector<bool>{false});
  EXPECT_EQ(r.statusChanges, 1);
}

TEST_F(Transport, PauseIsNotEventedOnAvTransport) {
  fake_engine().set_state(ENGINE_STATE_PAUSED);
  Config cfg;
  // Without OpenHome the paused state gives mask 0 and gena_notify is not called, so two passes
  // leave a single mask.
  transport_pass(cfg, kTransportState);
  cfg.openHome = true;
  transport_pass(cfg, kTransportState);
  TransportRecord& r = transport_record();
  EXPECT_EQ(r.genaMasks, std::vector<uint32_t>{kGenaOpenHome});
  EXPECT_EQ(r.ssdpPlaying, (std::vector<bool>{false, false}));      // paused is quiet for SSDP
  EXPECT_EQ(r.playingEvents, (std::vector<bool>{true, true}));      // but playing for the named events
}

TEST_F(Transport, PlayingAndStartingCountAsPlayingForSsdp) {
  Config cfg;
  fake_engine().set_state(ENGINE_STATE_PLAYING);
  // No state bit, so this pass sets no playing event; that is why playingEvents ends with one
  // entry and ssdpPlaying with two.
  transport_pass(cfg, kTransportUriSet);
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().status.state = ENGINE_STATE_STARTING;
    // Without this the fake would turn STARTING into PLAYING on the next status read, since
    // startingUntil is 0 and the clock is far past it.
    fake_engine().startingForever = true;
    fake_engine().status.error = 1;
  }
  LogCapture log;
  transport_pass(cfg, kTransportState);
  EXPECT_NE(log.text().find("transport state: TRANSITIONING (error)"), std::string::npos);
  TransportRecord& r = transport_record();
  EXPECT_EQ(r.ssdpPlaying, (std::vector<bool>{true, true}));
  EXPECT_TRUE(r.genaMasks.empty());  // URIs alone and TRANSITIONING event nothing
  EXPECT_EQ(r.playingEvents, std::vector<bool>{true});
  EXPECT_EQ(r.statusChanges, 2);
}

TEST_F(Transport, NextTrackFollowsWithoutOpenHome) {
  player_state_update(player_store(), edit_single_track("http://h/a.flac"));
  player_state_update(player_store(), edit_queue_next("http://h/b.flac"));
  // The engine is already on b.flac while the store still has a.flac as current; the pass must
  // bring the store up to track 2.
  fake_engine().set_current_uri("http://h/b.flac");
  fake_engine().set_state(ENGINE_STATE_PLAYING);
  transport_pass(Config{}, kTransportNextTrack);
  PlayerState s = player_state_get(player_store());
  EXPECT_EQ(s.currentUri, "http://h/b.flac");
  EXPECT_EQ(s.currentTrack, 2);
  EXPECT_EQ(transport_record().genaMasks, std::vector<uint32_t>{kGenaAvTransport});
}

TEST_F(Transport, AnswersGoOutBeforeEvents) {
  start_thread_once();
  // Held by pointer so that each Hold can be ended at a chosen point of the test.
  auto hold = std::make_shared<playerevents::Hold>();
  // A pass already under way from earlier posts ends before the record is reset.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  transport_record().reset();

  fake_engine().set_state(ENGINE_STATE_PLAYING);
  transport_post(kTransportState);  // the engine's PLAYING event, before the answer is written
  transport_post(kTransportVolume);
  // A timeout is the expected result: the bits are stored, but the thread's wait condition fails
  // while a Hold lives.
  EXPECT_FALSE(transport_record().wait_passes(1, 150));
  EXPECT_EQ(transport_hold_count(), 1);

  auto second = std::make_shared<playerevents::Hold>();  // a concurrent request
  // Takes the count from 2 to 1, not to 0, so the thread still has to stay quiet.
  hold.reset();
  EXPECT_FALSE(transport_record().wait_passes(1, 100));
  second.reset();  // the last answer has been written

  ASSERT_TRUE(transport_record().wait_masks(1));
  // Leaves time for a wrong second pass to show up in the counts below.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  TransportRecord& r = transport_record();
  // Taken only after wait_masks, which locks the same non-recursive mutex itself.
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_EQ(r.statusChanges, 1);  // both bits in one pass
  EXPECT_EQ(r.genaMasks, std::vector<uint32_t>{kGenaAvTransport | kGenaRenderingControl});
}

TEST_F(Transport, PostsWithoutHoldsAreHandled) {
  start_thread_once();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  transport_record().reset();
  fake_engine().set_state(ENGINE_STATE_STOPPED);
  transport_post(kTransportState);
  ASSERT_TRUE(transport_record().wait_masks(1));
  TransportRecord& r = transport_record();
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_EQ(r.genaMasks.front(), kGenaAvTransport);
}

TEST_F(Transport, StopQueuesOneLastEventAndWaits) {
  // Calls the ports directly on this thread, so the transport thread need not run, and the
  // recording drain returns at once instead of using up the 3000 ms.
  transport_stop(3000);
  TransportRecord& r = transport_record();
  EXPECT_EQ(r.genaMasks, std::vector<uint32_t>{kGenaAvTransport});
  EXPECT_EQ(r.drainLimits, std::vector<uint32_t>{3000});
}

}  // namespace
