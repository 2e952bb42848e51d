/*
 * Checks the store through its public functions, with a fresh local PlayerStore per test or table
 * row, so that no state carries over from the process-wide one. The first tests cover lookup,
 * replacement and the pruning limit of the metadata map. The table tests then load a starting
 * record, run one edit and compare the four fields. The last test shows that a rejected edit
 * leaves the store usable.
 */
#include "renderer/upnp/player_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TrackMeta meta_titled(const std::string& title) {
  TrackMeta m;
  m.title = title;
  m.uri = "http://host/" + title;
  return m;
}

TEST(PlayerStore, FreshStoreIsEmpty) {
  PlayerStore store;
  PlayerState s = player_state_get(store);
  EXPECT_EQ(s.currentUri, "");
  EXPECT_EQ(s.nextUri, "");
  EXPECT_EQ(s.nrTracks, 0);
  EXPECT_EQ(s.currentTrack, 0);
  EXPECT_FALSE(track_meta_lookup(store, "").has_value());
  EXPECT_FALSE(track_meta_lookup(store, "http://x/a.flac").has_value());
}

TEST(PlayerStore, LookupIsExact) {
  PlayerStore store;
  // The key is the URI argument, not the uri field inside the metadata, which differs here. Lookup
  // compares bytes, so a missing query or an upper-case scheme misses.
  track_meta_store(store, "http://x/a.flac?t=1", meta_titled("a"));
  EXPECT_TRUE(track_meta_lookup(store, "http://x/a.flac?t=1").has_value());
  EXPECT_FALSE(track_meta_lookup(store, "http://x/a.flac").has_value());
  EXPECT_FALSE(track_meta_lookup(store, "HTTP://x/a.flac?t=1").has_value());
}

TEST(PlayerStore, StoreReplacesEveryField) {
  PlayerStore store;
  TrackMeta first = meta_titled("a");
  first.artist = "x";
  first.hasDuration = true;
  first.durationSec = 10;
  track_meta_store(store, "u", first);
  // This one has no artist and no duration, so anything left over from the first entry would show
  // up below.
  TrackMeta second = meta_titled("b");
  track_meta_store(store, "u", second);
  auto got = track_meta_lookup(store, "u");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "b");
  EXPECT_EQ(got->artist, "");
  EXPECT_FALSE(got->hasDuration);
  EXPECT_EQ(got->durationSec, 0);
}

TEST(PlayerStore, PruningKeepsCurrentAndNext) {
  PlayerStore store;
  player_state_update(store, edit_single_track("u0"));
  player_state_update(store, edit_queue_next("u1"));
  // Stores u0 to u16. The last of them finds 16 entries, which is not above the limit, so nothing
  // is pruned yet.
  for (int i = 0; i < 17; ++i) track_meta_store(store, "u" + std::to_string(i), meta_titled(std::to_string(i)));
  EXPECT_EQ(track_meta_count(store), 17u);
  // Finds 17 entries and drops 15 of them; u0 is current and u1 is next, so those two stay and u17
  // joins them.
  track_meta_store(store, "u17", meta_titled("17"));
  EXPECT_EQ(track_meta_count(store), 3u);
  EXPECT_TRUE(track_meta_lookup(store, "u0"));
  EXPECT_TRUE(track_meta_lookup(store, "u1"));
  EXPECT_TRUE(track_meta_lookup(store, "u17"));
  EXPECT_FALSE(track_meta_lookup(store, "u5"));
}

// With nothing queued, nextUri is the empty string and so matches an entry stored under the empty
// key during pruning.
TEST(PlayerStore, PruningWithEmptyNextKeepsTheEmptyKey) {
  PlayerStore store;
  player_state_update(store, edit_set_current("cur"));
  track_meta_store(store, "", meta_titled("empty"));
  track_meta_store(store, "cur", meta_titled("cur"));
  // 15 entries on top of the empty key and cur make 17, the size at which the next store prunes.
  for (int i = 0; i < 15; ++i) track_meta_store(store, "x" + std::to_string(i), meta_titled("x"));
  ASSERT_EQ(track_meta_count(store), 17u);
  track_meta_store(store, "new", meta_titled("new"));
  EXPECT_EQ(track_meta_count(store), 3u);
  EXPECT_TRUE(track_meta_lookup(store, ""));
  EXPECT_TRUE(track_meta_lookup(store, "cur"));
  EXPECT_TRUE(track_meta_lookup(store, "new"));
}

// Both URIs in the record are empty and no key matches them, so the 17 entries all go, u3
// included. The insert comes after the pruning, which is why u3 is back with its new title and the
// count is 1.
TEST(PlayerStore, PruningRewritesAnEntryItJustRemoved) {
  PlayerStore store;
  for (int i = 0; i < 17; ++i) track_meta_store(store, "u" + std::to_string(i), meta_titled("old"));
  track_meta_store(store, "u3", meta_titled("new"));
  EXPECT_EQ(track_meta_count(store), 1u);
  EXPECT_EQ(track_meta_lookup(store, "u3")->title, "new");
}

struct EditCase {
  const char* name;
  PlayerState before;
  PlayerStateEdit edit;
  PlayerState after;
};

// The case name is added to each check so that a failure in a table loop tells which row it came
// from.
void expect_state(const PlayerState& got, const PlayerState& want, const char* name) {
  EXPECT_EQ(got.currentUri, want.currentUri) << name;
  EXPECT_EQ(got.nextUri, want.nextUri) << name;
  EXPECT_EQ(got.nrTracks, want.nrTracks) << name;
  EXPECT_EQ(got.currentTrack, want.currentTrack) << name;
}

TEST(PlayerStore, Edits) {
  // The braces fill PlayerState in declaration order: currentUri, nextUri, nrTracks, currentTrack.
  // A new field placed between these would shift the values in the rows.
  const EditCase cases[] = {
      {"set_current", {"a", "n", 2, 3}, edit_set_current("b"), {"b", "n", 2, 3}},
      {"single_track", {"a", "n", 2, 3}, edit_single_track("b"), {"b", "", 1, 1}},
      {"queue_next on empty current", {"", "", 0, 0}, edit_queue_next("n"), {"", "n", 2, 0}},
      {"clear_next", {"a", "n", 2, 3}, edit_clear_next(), {"a", "", 1, 3}},
      {"playlist_follow", {"a", "n", 5, 1}, edit_playlist_follow("b", 3), {"b", "", 5, 4}},
      {"playlist_play", {"a", "n", 5, 1}, edit_playlist_play("b", 0, 7), {"b", "", 7, 1}},
      {"playlist_queue_next", {"a", "", 5, 1}, edit_playlist_queue_next("n"), {"a", "n", 5, 1}},
      {"playlist_clear_next", {"a", "n", 5, 1}, edit_playlist_clear_next(), {"a", "", 5, 1}},
  };
  for (const EditCase& c : cases) {
    PlayerStore store;
    PlayerState before = c.before;
    // Overwrites the whole record, which puts the store into the starting state of the row without
    // relying on the edits under test.
    player_state_update(store, [before](PlayerState& s) { s = before; });
    player_state_update(store, c.edit);
    expect_state(player_state_get(store), c.after, c.name);
  }
}

TEST(PlayerStore, AdvanceCases) {
  struct Case {
    const char* name;
    PlayerState before;
    const char* uri;
    bool changed;
    PlayerState after;
  };
  // In the second row the track is current and also queued: clearing the queue alone counts as a
  // move, so currentTrack goes from 1 to 2. In the last row an unexpected URI becomes current
  // while b stays queued.
  const Case cases[] = {
      {"already current, not queued", {"a", "", 1, 1}, "a", false, {"a", "", 1, 1}},
      {"queued and current", {"a", "a", 2, 1}, "a", true, {"a", "", 2, 2}},
      {"queued next becomes current", {"a", "b", 2, 1}, "b", true, {"b", "", 2, 2}},
      {"unknown uri becomes current", {"a", "b", 2, 1}, "c", true, {"c", "b", 2, 2}},
  };
  for (const Case& c : cases) {
    PlayerStore store;
    PlayerState before = c.before;
    player_state_update(store, [before](PlayerState& s) { s = before; });
    // Set anew for each row, because edit_advance only ever raises the flag and also reads it.
    bool changed = false;
    player_state_update(store, edit_advance(c.uri, changed));
    EXPECT_EQ(changed, c.changed) << c.name;
    expect_state(player_state_get(store), c.after, c.name);
  }
}

TEST(PlayerStore, EmptyEditThrowsAndReleasesTheMutex) {
  PlayerStore store;
  player_state_update(store, edit_single_track("a"));
  EXPECT_THROW(player_state_update(store, PlayerStateEdit{}), std::bad_function_call);
  expect_state(player_state_get(store), {"a", "", 1, 1}, "after throw");
  player_state_update(store, edit_set_current("b"));  // would deadlock if the mutex were held
  EXPECT_EQ(player_state_get(store).currentUri, "b");
}

}  // namespace
