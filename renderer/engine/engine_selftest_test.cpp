/*
 * Runs a table of sources through selftest_decoder_for and checks the letter, printed name and
 * ADTS flag that come back, so a new extension, or a change in how the query, fragment or path is
 * cut, needs a row here.
 */
#include "renderer/engine/engine_selftest.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SelftestDecoderFor, ExtensionNamesTheDecoder) {
  struct Case {
    const char* source;
    char letter;
    const char* name;
    bool adts;
  };
  const Case cases[] = {
      {"http://h/a.flac", 'f', "FLAC", false},
      {"http://h/A.FLAC?token=1.mp3", 'f', "FLAC", false},  // query cut, lower-cased
      {"http://h/a.Flac#frag", 'f', "FLAC", false},
      {"file:///m/a.wav", 'p', "PCM", false},
      {"file:///m/a.aif", 'p', "PCM", false},
      {"file:///m/a.aiff", 'p', "PCM", false},
      {"http://h/a.mp3", 'm', "MP3", false},
      {"http://h/a.bit", 'm', "MP3", false},
      {"http://h/a.dsf", 'd', "DSD", false},
      {"http://h/a.dff", 'd', "DSD", false},
      {"http://h/a.ogg", 'o', "Ogg Vorbis", false},
      {"http://h/a.m4a", 'a', "MP4", false},
      {"http://h/a.mp4", 'a', "MP4", false},
      {"http://h/a.m4b", 'a', "MP4", false},
      {"http://h/a.aac", 'A', "AAC (ADTS)", true},
      {"http://h/a.flac/", 0, "?", false},           // not searched beyond a "/"
      {"http://h.flac/track", 0, "?", false},
      {"http://h/a.flacflac", 0, "?", false},         // 8 characters or more: none
      {"http://h/a.", 0, "?", false},
      {"http://h/a", 0, "?", false},
      {"jump", 0, "?", false},
  };
  for (const Case& c : cases) {
    SelftestDecoder d = selftest_decoder_for(c.source);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // source tells which row failed.
    EXPECT_EQ(d.letter, c.letter) << c.source;
    // Compares the text; EXPECT_EQ would compare the two pointers.
    EXPECT_STREQ(d.name, c.name) << c.source;
    EXPECT_EQ(d.adts, c.adts) << c.source;
  }
}

}  // namespace
