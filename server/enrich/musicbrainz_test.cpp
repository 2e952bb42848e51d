// MusicBrainz client: pacing under a fake clock (2 s spacing, the wait for
// streams, the 10-minute block after a 503), the disc TOC, and the reading
// of recorded-style answers.

#include "server/enrich/musicbrainz.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/enrich/album_choice.h"
#include "server/enrich/jobs.h"
#include "server/foundation/xml.h"
#include "server/library/scan.h"

namespace enrich {
namespace {

// Nanoseconds in one second, the unit of the fake clock and of the client's spacing and block
// constants.
constexpr int64_t kSec = 1'000'000'000;

// A world in which time passes only when the test adds to `now` or the client sleeps. A sleep
// returns at once but moves the clock on by its full length, so a ten-minute block is tested in no
// real time, and `sent` shows at what fake moment a request went out.
struct FakeWorld {
  // Atomic because some tests call mb_get from a second thread, which reads the clock there.
  std::atomic<int64_t> now{100 * kSec};
  std::vector<int64_t> sent;  // times the fetch was called
  std::vector<int64_t> sleeps;
  uint32_t status = 200;

  // The three functions keep a pointer to this object, so it must outlive its time as the client's
  // environment.
  void install() {
    MbEnv e;
    e.now_ns = [this] { return now.load(); };
    e.sleep_ms = [this](int64_t ms) {
      sleeps.push_back(ms);
      // Milliseconds to nanoseconds: a sleep of 1500 moves the clock by 1,500,000,000.
      now += ms * 1'000'000;
    };
    e.fetch = [this](const std::string&) {
      sent.push_back(now.load());
      library::WebReply r;
      r.status = status;
      r.body = "<metadata/>";
      return r;
    };
    mb_env_set(e);
  }
};

// Puts the fake world in before each test and takes it out after. TearDown runs before `world` is
// destroyed, so the client is not left with functions that point into a dead object; the reset
// also clears the pacing state, so one test's last request or 503 does not delay the next test.
class MbPacing : public ::testing::Test {
 protected:
  void SetUp() override { world.install(); }
  void TearDown() override { mb_env_reset(); }
  FakeWorld world;
};

// Spacing is counted from start to start. u1 goes out at 100 s and u2 is asked for at 100.5 s, so
// the client sleeps the missing 1500 ms and sends at 102 s. u3 comes 3 s after that and goes out
// without another sleep.
TEST_F(MbPacing, StartsAtLeastTwoSecondsApart) {
  mb_get("u1");
  world.now += kSec / 2;
  mb_get("u2");
  ASSERT_EQ(world.sent.size(), 2u);
  EXPECT_EQ(world.sent[1] - world.sent[0], 2 * kSec);
  EXPECT_EQ(world.sleeps, std::vector<int64_t>{1500});
  world.now += 3 * kSec;  // long enough: no sleep
  mb_get("u3");
  EXPECT_EQ(world.sleeps.size(), 1u);
}

// Sleeps are whole milliseconds, so the remainder must be rounded up: cutting 1999.999999 ms down
// to 1999 would start the request just under 2 s after the last one.
TEST_F(MbPacing, SleepsRoundUpToWholeMilliseconds) {
  mb_get("u1");
  world.now += 1;  // 1 ns later: 1999.999999 ms remain
  mb_get("u2");
  EXPECT_EQ(world.sleeps, std::vector<int64_t>{2000});
}

// The block is tested on both sides of its edge. The 503 comes at 100 s, so a request 1 ns before
// 700 s is refused and one at exactly 700 s is sent. The caller sees status 0 and a message in
// both failures, not the 503 itself, and the two texts differ: one for the request that met the
// 503, one for those refused during the block.
TEST_F(MbPacing, A503BlocksForTenMinutes) {
  world.status = 503;
  const library::WebReply first = mb_get("u1");
  EXPECT_EQ(first.status, 0u);
  EXPECT_EQ(first.error, "MusicBrainz asked to slow down (503) - no requests for 10 minutes");
  world.status = 200;
  world.now += 600 * kSec - 1;
  const library::WebReply blocked = mb_get("u2");
  EXPECT_EQ(blocked.status, 0u);
  EXPECT_EQ(blocked.error, "MusicBrainz asked to slow down (503) - try again in a few minutes");
  // Still one fetch: the refused request never reached the service.
  EXPECT_EQ(world.sent.size(), 1u);
  world.now += 1;
  EXPECT_EQ(mb_get("u3").status, 200u);
  EXPECT_EQ(world.sent.size(), 2u);
}

// The wait for streams blocks on real threads, not on the fake clock, so mb_get runs on a second
// thread while this one opens and closes the stream. `sent` is a plain vector and is read only
// after the join.
TEST_F(MbPacing, WaitsWhileAFileStreamsAndCanBeCancelled) {
  enrich_stream_started();
  std::atomic<bool> done{false};
  std::thread t([&] {
    mb_get("u1");
    done = true;
  });
  // Real time, to let the thread reach its wait; the fake clock does not move here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  EXPECT_TRUE(mb_waiting_for_playback());
  enrich_stream_ended();
  t.join();
  EXPECT_EQ(world.sent.size(), 1u);

  // A request whose album was discarded gives up at once, unsent.
  enrich_stream_started();
  std::atomic<bool> cancel{false};
  library::WebReply r;
  std::thread u([&] { r = mb_get("u2", [&] { return cancel.load(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Set before the bump, so that the waiter, once woken, asks `cancelled` and finds it true.
  cancel = true;
  // The key need not belong to the request: what ends the wait is the request's own `cancelled`,
  // and the bump only makes it look again.
  mb_ticket_bump("any album");  // wakes the waiter
  u.join();
  EXPECT_EQ(r.error, kMbCancelled);
  EXPECT_EQ(world.sent.size(), 1u);
  enrich_stream_ended();
  enrich_stream_ended();  // never below zero
  EXPECT_EQ(enrich_streams_open(), 0);
}

// A track that qualifies for a disc TOC: FLAC at 44.1 kHz, 16 bits, two channels. The table's
// cases change a single property of it, so a refusal can be laid to that property.
library::LibraryEntry track(uint32_t number, double seconds) {
  library::LibraryEntry e;
  e.kind = library::kFlac;
  e.sample_rate = 44100;
  e.bits = 16;
  e.channels = 2;
  e.duration = seconds;
  e.tags.track_number = number;
  return e;
}

// The TOC reads first track, last track, lead-out, then the track offsets, in frames of 1/75 s
// starting at 150. For 60, 200 and 199.6 s the lengths are 4500, 15000 and 14970 frames, so the
// tracks start at 150, 4650 and 19650 and the lead-out is 34620. Lengths are rounded to the
// nearest frame: 10.01 s is 750.75, taken as 751, which puts the lead-out at 901.
TEST(MbDiscToc, Table) {
  struct Case {
    const char* name;
    std::vector<library::LibraryEntry> tracks;
    const char* toc;  // nullptr: no TOC
  };
  // Takes the entry by value, so the change is made to a copy and returned.
  auto with = [](library::LibraryEntry e, auto change) {
    change(e);
    return e;
  };
  std::vector<library::LibraryEntry> hundred;
  // An audio CD holds at most 99 tracks, so this is the shortest list that is too long.
  for (uint32_t i = 1; i <= 100; ++i) hundred.push_back(track(i, 10));
  const std::vector<Case> cases = {
      {"three tracks", {track(1, 60.0), track(2, 200.0), track(3, 199.6)}, "1+3+34620+150+4650+19650"},
      {"rounded frames", {track(1, 10.01)}, "1+1+901+150"},
      {"wav and aiff", {with(track(1, 1), [](auto& e) { e.kind = library::kWav; }),
                        with(track(2, 1), [](auto& e) { e.kind = library::kAiff; })}, "1+2+300+150+225"},
      {"disc 1 is fine", {with(track(1, 1), [](auto& e) { e.tags.disc_number = 1; })}, "1+1+225+150"},
      {"track 2 first", {track(2, 60)}, nullptr},
      {"48 kHz", {with(track(1, 60), [](auto& e) { e.sample_rate = 48000; })}, nullptr},
      {"24 bit", {with(track(1, 60), [](auto& e) { e.bits = 24; })}, nullptr},
      {"disc 2", {with(track(1, 60), [](auto& e) { e.tags.disc_number = 2; })}, nullptr},
      {"mp3", {with(track(1, 60), [](auto& e) { e.kind = library::kMp3; })}, nullptr},
      {"no duration", {track(1, 0)}, nullptr},
      {"no tracks", {}, nullptr},
      {"100 tracks", hundred, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<const library::LibraryEntry*> ptrs;
    // By reference, so the pointers lead to the entries in `cases`, which outlive the call; a copy
    // here would leave them dangling.
    for (const auto& t : c.tracks) ptrs.push_back(&t);
    std::string toc;
    const bool ok = enrich_disc_toc(ptrs, toc);
    EXPECT_EQ(ok, c.toc != nullptr) << c.name;
    if (c.toc) {
      EXPECT_EQ(toc, c.toc) << c.name;
    }
  }
}

// A release as the service answers it, cut down to what is read.
const char* kRelease = R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata xmlns="http://musicbrainz.org/ns/mmd-2.0#">
 <release id="0e2c1b7a-4d5f-4b0e-9a57-1c2d3e4f5a6b">
  <title>Two Discs</title><date>2001-05-02</date><country>GB</country><barcode>0123</barcode>
  <artist-credit><name-credit joinphrase=" &amp; "><artist><name>Ann</name></artist></name-credit>
   <name-credit><name>Bob</name></name-credit></artist-credit>
  <release-group><first-release-date>1999</first-release-date></release-group>
  <label-info-list><label-info><label><name>Label X</name></label></label-info></label-info-list>
  <medium-list count="2">
   <medium><position>2</position><track-list count="2">
    <track><position>1</position><length>61000</length>
     <recording><title>From Recording</title><length>1</length>
      <artist-credit><name-credit><name>Rec Artist</name></name-credit></artist-credit>
      <relation-list target-type="work"><relation type="performance"><work><title>W</title>
       <relation-list target-type="artist">
        <relation type="composer"><artist><name>Comp A</name></artist></relation>
        <relation type="lyricist"><artist><name>Not Me</name></artist></relation>
        <relation type="composer"><artist><name>Comp A</name></artist></relation>
       </relation-list></work></relation></relation-list>
     </recording></track>
    <track><position>2</position><title>Second</title><recording><length>120000</length></recording></track>
   </track-list></medium>
   <medium><position>1</position><track-list count="2">
    <track><position>1</position><title>One</title><length>200000</length></track>
    <track><position>2</position><title>Two</title><length>200000</length></track>
   </track-list></medium>
  </medium-list>
 </release>
</metadata>)";

// The answer is built so that each fallback shows. The year is the release group's 1999, not the
// 2001 of the release's own date. Ann's name sits inside an artist element and Bob's directly in
// the credit, joined by Ann's join phrase. The media come in the order 2, 1 and must be sorted. A
// track without a title or length takes its recording's, and a composer named twice is kept once,
// while the lyricist is left out.
TEST(MbReader, ReleaseFieldsMediaAndFallbacks) {
  bool whole = false;
  const auto doc = server::xml_parse(kRelease, &whole);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(whole);
  const server::XmlElement* e = server::xml_find_child(*doc, "release");
  ASSERT_TRUE(e);
  const MbRelease r = mb_read_release(*e);
  EXPECT_EQ(r.id, "0e2c1b7a-4d5f-4b0e-9a57-1c2d3e4f5a6b");
  EXPECT_EQ(r.title, "Two Discs");
  EXPECT_EQ(r.artist, "Ann & Bob");
  EXPECT_EQ(r.year, "1999");
  EXPECT_EQ(r.date, "2001-05-02");
  EXPECT_EQ(r.label, "Label X");
  EXPECT_EQ(r.medium_count, 2);
  ASSERT_EQ(r.tracks.size(), 4u);
  EXPECT_EQ(r.tracks[0].title, "One");  // medium 1 first
  EXPECT_EQ(r.tracks[2].title, "From Recording");
  EXPECT_EQ(r.tracks[2].artist, "Rec Artist");
  EXPECT_EQ(r.tracks[2].length, 61000);  // the track's own length wins
  EXPECT_EQ(r.tracks[2].composers, std::vector<std::string>{"Comp A"});
  EXPECT_EQ(r.tracks[3].length, 120000);
  EXPECT_EQ(r.tracks[3].medium, 2);

  // Two files matching the second medium pick it.
  library::LibraryEntry a = track(1, 60.0), b = track(2, 121.0);
  // Pointers to `a` and `b`, so the later change to `b.duration` is seen through this list. Both
  // media have two tracks, so only the lengths can decide: 60 and 121 s are each 1 s off medium
  // 2's 61 and 120 s, but far from medium 1's 200 s.
  const std::vector<const library::LibraryEntry*> files = {&a, &b};
  const std::vector<MbTrack> picked = mb_pick_tracks(r, files);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].medium, 2);
  EXPECT_TRUE(mb_lengths_agree(picked, files));
  b.duration = 124.0;  // 4 s off
  EXPECT_FALSE(mb_lengths_agree(picked, files));
  EXPECT_EQ(mb_pick_tracks(r, files).size(), 4u);  // no medium agrees: all tracks
}

// A number too long for int64_t comes back as eighteen nines instead of overflowing, and text
// without digits gives 0.
TEST(MbReader, SmallHelpers) {
  EXPECT_EQ(mb_quote(R"(a "b" \c)"), R"("a \"b\" \\c")");
  EXPECT_EQ(mb_decimal("  -12x"), -12);
  EXPECT_EQ(mb_decimal("x"), 0);
  EXPECT_EQ(mb_decimal("99999999999999999999999"), 999999999999999999);
  EXPECT_EQ(mb_artist_credit(nullptr), "");
  EXPECT_TRUE(mb_release_id_ok("0e2c1b7a-4d5f-4b0e-9a57-1c2d3e4f5a6b"));
  // The bad ids cover the empty string, one digit too few, a good id with more text after it, a
  // path, a wrong separator and a letter beyond f. The last two have the right length, so counting
  // characters is not enough.
  for (const char* bad : {"", "0e2c1b7a-4d5f-4b0e-9a57-1c2d3e4f5a6", "0e2c1b7a-4d5f-4b0e-9a57-1c2d3e4f5a6b/../x",
                          "../../ws/2/artist?x=1234567890123456789", "0e2c1b7a_4d5f-4b0e-9a57-1c2d3e4f5a6b",
                          "0e2c1b7a-4d5f-4b0e-9a57-1c2d3e4f5a6g"})
    EXPECT_FALSE(mb_release_id_ok(bad)) << bad;
}

}  // namespace
}  // namespace enrich

namespace enrich {
namespace {

namespace fs = std::filesystem;

// Writes a small 16-bit stereo PCM file at 44.1 kHz, four bytes to a frame. The RIFF size counts
// what follows the size field, which is exactly `body`: for 4410 frames, 36 bytes of headers and
// 17640 of samples make 17676.
void write_wav(const fs::path& p, uint32_t frames) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // The explicit length 4 is needed because the literals contain zero bytes, at which the plain
  // string constructor would stop.
  const std::string fmt = std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(44100 * 4) + std::string("\x04\x00\x10\x00", 4);
  const std::string body = "WAVEfmt " + le32(16) + fmt + "data" + le32(frames * 4) + std::string(frames * 4, '\x01');
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a scan reads it.
  std::ofstream(p, std::ios::binary) << "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// A lookup that waits for playback to end gives way at once to a discard or
// a new lookup of its album; the worker then ends without sending anything.
TEST(MbJobs, DiscardAndNewLookupWhileWaitingForPlayback) {
  // The process id keeps test runs that share the temporary directory apart.
  const fs::path dir = fs::temp_directory_path() / ("orvik_mbjobs_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "Band - Album");
  write_wav(dir / "Band - Album/01.wav", 4410);
  library::library_scan_run({dir.string()}, true);
  std::string key;
  {
    const library::IndexPtr snap = library::library_current();
    ASSERT_TRUE(snap);
    const auto albums = enrich_library_albums(*snap);
    ASSERT_EQ(albums.size(), 1u);
    // The key is taken from the scanned library instead of being built here, so it is the one a
    // lookup will find.
    key = albums[0].key;
  }
  // Atomic because the fetch would run on the worker's thread.
  std::atomic<int> sent{0};
  MbEnv env;
  env.now_ns = [] { return int64_t{1000} * kSec; };
  env.sleep_ms = [](int64_t) {};
  env.fetch = [&](const std::string&) {
    ++sent;
    return library::WebReply{};
  };
  mb_env_set(env);
  {
    // The braces release the lock before enrich_queue_lookup, which must be called without it.
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    enrich_store() = EnrichData{};
  }
  // Polls for up to 500 × 10 ms, about 5 s, and returns the result of one last test, so a
  // condition that comes true at the very end still counts.
  auto wait_until = [](auto test) {
    for (int i = 0; i < 500 && !test(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return test();
  };
  // Opened before anything is queued, so the worker has to wait and cannot send.
  enrich_stream_started();
  std::string message;
  EXPECT_FALSE(enrich_queue_lookup("/not/in/the/library.wav", message));
  EXPECT_EQ(message, "the album is no longer in the library");
  ASSERT_TRUE(enrich_queue_lookup(key, message));
  ASSERT_TRUE(wait_until([] { return mb_waiting_for_playback(); }));
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    EXPECT_EQ(enrich_store().albums[key].note, "waiting for playback to end");
  }
  // A new lookup replaces the waiting one; a discard ends it.
  ASSERT_TRUE(enrich_queue_lookup(key, message));
  EXPECT_EQ(message, "queued");
  // The replaced job may still be counted as waiting: wait for the new one's own note.
  ASSERT_TRUE(wait_until([&] {
    // Taken anew for each poll and dropped in between, so the worker can get at the store to write
    // its note.
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    return enrich_store().albums[key].note == "waiting for playback to end";
  }));
  ASSERT_TRUE(mb_waiting_for_playback());
  ASSERT_TRUE(enrich_discard(key, message));
  EXPECT_EQ(message, "discarded");
  // The stream is still open here, so it is the discard that ends the worker, not the end of
  // playback.
  EXPECT_TRUE(wait_until([] { return !enrich_worker_running(); }));
  EXPECT_EQ(sent.load(), 0);
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    EXPECT_EQ(enrich_store().albums[key].state, kStateDiscarded);
    EXPECT_EQ(enrich_store().albums.size(), 1u);  // the refused key made no record
  }
  // Closed only once the worker has stopped and the count was checked; earlier, a waiting request
  // could have gone out.
  enrich_stream_ended();
  mb_env_reset();
  fs::remove_all(dir);
}

// Only a whole answer counts: one cut short, even with an HTTP 200, is a
// failure that says so, never a release with some tracks or none.
TEST(MbJobs, OnlyWholeAnswersCount) {
  const fs::path dir = fs::temp_directory_path() / ("orvik_mbwhole_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "Band - First Light");
  // 4410 frames at 44.1 kHz last 0.1 s, which matches the length of 100 ms given to both tracks in
  // the answer below.
  write_wav(dir / "Band - First Light/01.wav", 4410);
  write_wav(dir / "Band - First Light/02.wav", 4410);
  library::library_scan_run({dir.string()}, true);
  std::string key;
  {
    const library::IndexPtr snap = library::library_current();
    ASSERT_TRUE(snap);
    const auto albums = enrich_library_albums(*snap);
    ASSERT_EQ(albums.size(), 1u);
    key = albums[0].key;
  }
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const std::string search_one = "<?xml version=\"1.0\"?><metadata><release-list><release id=\"" + id +
                                 "\" score=\"100\"><title>First Light</title></release></release-list></metadata>";
  // The first release in this answer is complete and would do as a match, so a reader that kept
  // what it had before the cut would go on with it.
  const std::string search_cut = "<metadata><release-list><release id=\"" + id +
                                 "\" score=\"100\"><title>First Light</title></release><release id=\"" + id +
                                 "\" score=\"90\"><title>First Li";
  const std::string track = "<track><position>{n}</position><title>Song {n}</title><length>100</length></track>";
  std::string tracks;
  for (const char* n : {"1", "2"}) {
    std::string t = track;
    // Replaces every {n} with the track number; the loop ends because the number put in never
    // contains {n} itself.
    for (size_t at; (at = t.find("{n}")) != std::string::npos;) t.replace(at, 3, n);
    tracks += t;
  }
  const std::string release = "<metadata><release id=\"" + id + "\"><title>First Light</title><medium-list><medium>"
                              "<position>1</position><track-list count=\"2\">" + tracks +
                              "</track-list></medium></medium-list></release></metadata>";
  // One pair of answers and the album record they must lead to. Taking 30 characters off the
  // release cuts inside the closing medium-list tag, after both tracks are closed: all the data is
  // there and only the missing end tells that the answer is not whole.
  struct Case {
    const char* what;
    std::string search, release;
    int32_t state;
    std::string note;
    size_t previews;
  } cases[] = {
      {"whole answers", search_one, release, kStatePreview, "the release's tracks agree with the files", 2},
      {"the release cut short", search_one, "<metadata><release id=\"" + id + "\"><title>First Li", kStateFailed,
       "MusicBrainz's answer could not be read", 0},
      {"the release cut after its tracks", search_one, release.substr(0, release.size() - 30), kStateFailed,
       "MusicBrainz's answer could not be read", 0},
      {"the search cut short", search_cut, release, kStateFailed, "MusicBrainz's answer could not be read", 0},
      {"the search not XML at all", "<html><body>Gateway", release, kStateFailed,
       "MusicBrainz's answer could not be read", 0},
  };
  // Kept outside the loop so that time does not go back between cases. The client's sleeps move it
  // on, so the spacing between the search and the release request costs no real time.
  std::atomic<int64_t> now{1000 * kSec};
  for (const Case& c : cases) {
    MbEnv env;
    env.now_ns = [&] { return now.load(); };
    env.sleep_ms = [&](int64_t ms) { now += ms * 1'000'000; };
    env.fetch = [&](const std::string& url) {
      library::WebReply r;
      r.status = 200;
      // The search is known by its query; any other address gets the release. The status is 200 in
      // both cases, so a failure can only come from the body.
      r.body = url.find("/ws/2/release/?query=") != std::string::npos ? c.search : c.release;
      return r;
    };
    mb_env_set(env);
    {
      std::lock_guard<std::mutex> lock(enrich_store_lock);
      // Emptied for each case, so a preview left by the one before cannot pass for this one's
      // result.
      enrich_store() = EnrichData{};
    }
    // Runs the job on this thread, so its result is in the store when the call returns. The bump
    // supplies the album's current ticket; with an older one the job would do nothing.
    enrich_lookup_job(key, mb_ticket_bump(key));
    // Held to the end of the loop body, for as long as `a` refers into the store.
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    const EnrichAlbum& a = enrich_store().albums[key];
    EXPECT_EQ(a.state, c.state) << c.what;
    EXPECT_EQ(a.note, c.note) << c.what;
    EXPECT_EQ(a.previews.size(), c.previews) << c.what;
  }
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    enrich_store() = EnrichData{};
  }
  mb_env_reset();
  // Drops the scanned index, whose files are about to be deleted, so that later tests do not start
  // from it.
  library::library_reset_for_tests();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace enrich
