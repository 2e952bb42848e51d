/*
 * Checks decoder row 'o' against real Ogg files, which sox synthesizes and oggenc encodes in the
 * test's own directory. The good path compares the decoded samples with oggdec's output by
 * signal-to-noise ratio, because the reference is rounded to 16 bits. Further tests join two
 * streams, hand in data that is not Vorbis and damage a file in the middle. Without sox, oggenc
 * and oggdec the tests are skipped.
 */
#include "renderer/engine/decoders/vorbis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderer/engine/decoder_test_support.h"

namespace {

using dectest::DecoderTest;
using dectest::run_decoder;
using Bytes = std::vector<uint8_t>;

// Skipping in SetUp keeps the test bodies from running, so the helpers can rely on the three
// tools. The helpers use non-fatal checks because they return a path: after a failed tool run the
// test goes on with a file that may not exist.
class VorbisDecoder : public DecoderTest {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    for (const char* tool : {"sox", "oggenc", "oggdec"})
      if (!dectest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  std::string make_wav(const std::string& name, unsigned channels, uint32_t rate, const char* seconds = "1.5") {
    std::string wav = path(name);
    // Each channel gets a sine of its own, 440, 1250 and 3000 Hz for three channels, so swapped or
    // mixed channels would show up as a poor ratio.
    EXPECT_TRUE(dectest::run_tool({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b",
                                   "16", wav, "synth", seconds, "sine", "440", "sine", "1250", "sine", "3000",
                                   "gain", "-3"}));
    return wav;
  }
  std::string encode(const std::string& wav, const std::string& name) {
    std::string ogg = path(name);
    EXPECT_TRUE(dectest::run_tool({"oggenc", "-Q", "-q", "4", "-o", ogg, wav}));
    return ogg;
  }
  // oggdec's decode as 16-bit little-endian samples.
  std::vector<float> reference(const std::string& ogg) {
    // The file name is fixed, so each call overwrites the previous reference; the data is read
    // back before the function returns.
    std::string raw = path("ref.raw");
    EXPECT_TRUE(dectest::run_tool({"oggdec", "-Q", "-R", "-b", "16", "-e", "0", "-s", "1", "-o", raw, ogg}));
    return dectest::floats_of_s16(dectest::read_file(raw));
  }
};

// Our decode equals oggdec's up to its 16-bit rounding (stated: above 80 dB
// SNR, no lag): same library, every sample played.
TEST_F(VorbisDecoder, MatchesOggdec) {
  struct Case {
    const char* what;
    unsigned channels;
    uint32_t rate;
    size_t piece;
  } cases[] = {
      {"stereo 44.1 kHz", 2, 44100, 0},
      {"mono 48 kHz in small reads", 1, 48000, 501},
      {"3 channels: the first two are played", 3, 32000, 0},
  };
  for (const Case& c : cases) {
    dectest::reset_fakes();
    std::string ogg = encode(make_wav("in.wav", c.channels, c.rate), "a.ogg");
    std::vector<float> ref = reference(ogg);
    dectest::DecodeResult r = run_decoder('o', nullptr, dectest::read_file(ogg), c.piece);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what;
    ASSERT_EQ(r.formats.size(), 1u) << c.what;
    EXPECT_EQ(r.formats[0].format.rate, c.rate) << c.what;
    // The decoder's output has two channels whatever the source has, while the reference keeps all
    // of them. Both sides are therefore reduced to frames before they are compared.
    EXPECT_EQ(r.samples.size() / 2, ref.size() / c.channels) << c.what;
    // Starts at 1 so that the check for 0 below passes only if best_snr_db has really written a
    // lag.
    size_t lag = 1;
    EXPECT_GT(dectest::best_snr_db(r.samples, ref, c.channels, 0, &lag), 80.0) << c.what;
    EXPECT_EQ(lag, 0u) << c.what;
  }
}

// Two links of different rates: all of it plays at the first link's rate.
TEST_F(VorbisDecoder, ChainedStreamPlaysAtTheFirstRate) {
  // One second each gives 44100 and 48000 frames. Ogg allows complete streams to follow one
  // another, so joining the bytes already makes a valid chained file.
  Bytes a = dectest::read_file(encode(make_wav("a.wav", 2, 44100, "1"), "a.ogg"));
  Bytes b = dectest::read_file(encode(make_wav("b.wav", 2, 48000, "1"), "b.ogg"));
  Bytes chain = a;
  chain.insert(chain.end(), b.begin(), b.end());
  dectest::DecodeResult r = run_decoder('o', nullptr, chain);
  ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
  ASSERT_EQ(r.formats.size(), 1u);
  EXPECT_EQ(r.formats[0].format.rate, 44100u);
  EXPECT_EQ(r.samples.size() / 2, 44100u + 48000u);
}

TEST_F(VorbisDecoder, OtherStreamsAreRefused) {
  std::string wav = make_wav("in.wav", 2, 44100, "0.5");
  // Stays empty when flac is not installed, and the loop then passes over that row instead of
  // failing it.
  Bytes ogg_flac;
  if (dectest::have_tool("flac")) {
    EXPECT_TRUE(dectest::run_tool({"flac", "-s", "-f", "--ogg", "-o", path("x.oga"), wav}));
    ogg_flac = dectest::read_file(path("x.oga"));
  }
  Bytes vorbis = dectest::read_file(encode(wav, "a.ogg"));
  Bytes cut(vorbis.begin(), vorbis.begin() + 200);  // ends inside the headers
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {{"Ogg FLAC", ogg_flac}, {"headers cut short", cut}, {"not Ogg at all", Bytes(5000, 0x41)}};
  for (const Case& c : cases) {
    if (c.bytes.empty()) continue;
    dectest::reset_fakes();
    testing::internal::CaptureStderr();
    dectest::DecodeResult r = run_decoder('o', nullptr, c.bytes);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.state, uint32_t(DEC_FAILED)) << c.what;
    EXPECT_NE(log.find("Ogg Vorbis: not a Vorbis stream ("), std::string::npos) << c.what << log;
  }
}

// Damage in the middle is passed over or ends the track; it never loops.
TEST_F(VorbisDecoder, DamagedDataEnds) {
  // The first 6000 bytes stay intact so that the stream can open. After that, 300 bytes are
  // changed in every 7000, and the loop condition keeps each burst inside the file.
  Bytes ogg = dectest::read_file(encode(make_wav("in.wav", 2, 44100, "3"), "a.ogg"));
  for (size_t i = 6000; i + 300 < ogg.size(); i += 7000)
    for (size_t k = 0; k < 300; ++k) ogg[i + k] ^= uint8_t(0x5A + k);
  dectest::DecodeResult r = run_decoder('o', nullptr, ogg);
  // The run must count as finished, not failed, because audio was played before the damage. Three
  // seconds hold 264600 samples, so the bound of 10000 leaves ample room for what is lost.
  EXPECT_EQ(r.state, uint32_t(DEC_FINISHED));
  EXPECT_GT(r.samples.size(), 10000u);
}

}  // namespace
