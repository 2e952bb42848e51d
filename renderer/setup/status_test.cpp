/*
 * Stores one track with different cover addresses and searches the status JSON for exact pieces of
 * text, then clears the player store and expects the track fields to be empty. As text is
 * compared, key order and escaping count too.
 */
#include <gtest/gtest.h>

#include <string>

#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_test_support.h"
#include "renderer/upnp/player_state.h"

namespace {

TEST(StatusDocument, CoverOnlyForHttpArt) {
  setup_test::data_root();
  Config running;
  running.friendlyName = "Den \"Renderer\"";
  const struct {
    const char* art;
    const char* cover;
  } cases[] = {
      {"http://nas/a.jpg", "http://nas/a.jpg"},
      {"https://nas/a.jpg", "https://nas/a.jpg"},
      {"/art/a.jpg", ""},
      {"ftp://nas/a.jpg", ""},
      {"HTTP://nas/a.jpg", ""},
  };
  const std::string uri = "http://192.168.77.21:9400/track.flac";
  for (const auto& c : cases) {
    TrackMeta meta;
    meta.title = "Title\ttab";
    meta.albumArtUri = c.art;
    meta.hasDuration = true;
    // Cut, not rounded: the document must say 215.
    meta.durationSec = 215.7;
    track_meta_store(player_store(), uri, meta);
    player_state_update(player_store(), edit_single_track(uri));
    const std::string doc = setup_status_json(running);
    EXPECT_NE(doc.find(std::string("\"cover\":\"") + c.cover + "\""), std::string::npos) << c.art << "\n" << doc;
    EXPECT_NE(doc.find("\"name\":\"Den \\\"Renderer\\\"\""), std::string::npos);
    EXPECT_NE(doc.find("\"title\":\"Title\\ttab\""), std::string::npos);
    EXPECT_NE(doc.find("\"durationSec\":215,"), std::string::npos);
    // Checked in the first pass only: that pass starts the reverse lookup, and by a later one the
    // address may have been replaced by a name.
    if (&c == &cases[0]) {
      EXPECT_NE(doc.find("\"source\":\"192.168.77.21\""), std::string::npos) << "the address until its name is known";
    }
  }
  player_store_clear(player_store());
  const std::string doc = setup_status_json(running);
  EXPECT_NE(doc.find("\"uri\":\"\",\"source\":\"\",\"title\":\"\""), std::string::npos) << doc;
}

}  // namespace
