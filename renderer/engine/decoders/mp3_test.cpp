#include "renderer/engine/decoders/mp3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderer/engine/decoder_test_support.h"

namespace {

using dectest::DecoderTest;
using dectest::run_decoder;
using Bytes = std::vector<uint8_t>;

class Mp3Decoder : public DecoderTest {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    for (const char* tool : {"sox", "lame", "mpg123"})
      if (!dectest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  // Two seconds of two tones, encoded by lame with the given options.
  Bytes encode(unsigned channels, uint32_t rate, std::vector<std::string> lame_options) {
    std::string wav = path("in.wav"), mp3 = path("out.mp3");
    EXPECT_TRUE(dectest::run_tool({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b",
                                   "16", wav, "synth", "2", "sine", "440", "sine", "1250", "gain", "-3"}));
    std::vector<std::string> args = {"lame", "--quiet"};
    args.insert(args.end(), lame_options.begin(), lame_options.end());
    args.insert(args.end(), {wav, mp3});
    EXPECT_TRUE(dectest::run_tool(args));
    return dectest::read_file(mp3);
  }

  // mpg123's own decode of the last file, every frame kept, as floats.
  std::vector<float> reference() {
    std::string raw = path("ref.raw");
    EXPECT_TRUE(dectest::run_tool({"mpg123", "-q", "--no-gapless", "-e", "f32", "-O", raw, path("out.mp3")}));
    return dectest::floats_of(dectest::read_file(raw));
  }
};

Bytes id3_tag(uint32_t body) {
  Bytes t = {'I', 'D', '3', 3, 0, 0, uint8_t(body >> 21 & 0x7F), uint8_t(body >> 14 & 0x7F),
             uint8_t(body >> 7 & 0x7F), uint8_t(body & 0x7F)};
  t.resize(10 + body, 0);
  return t;
}

struct Mp3Case {
  const char* what;
  unsigned channels;
  uint32_t rate;
  std::vector<std::string> lame;
  size_t piece;  // bytes per stream read, 0 = all there is
};

// Our decode matches mpg123's own within 90 dB SNR: the same library with the
// same settings, so only float rounding differs. The Info frame is played as
// a frame of silence, so our output runs one frame later.
TEST_F(Mp3Decoder, MatchesTheLibrarysDecode) {
  const Mp3Case cases[] = {
      {"CBR stereo 44.1 kHz", 2, 44100, {"-b", "128"}, 0},
      {"VBR stereo 48 kHz in small reads", 2, 48000, {"-V", "2"}, 333},
      {"mono 22.05 kHz", 1, 22050, {"-m", "m", "-b", "64"}, 0},
  };
  for (const Mp3Case& c : cases) {
    dectest::reset_fakes();
    Bytes file = encode(c.channels, c.rate, c.lame);
    std::vector<float> ref = reference();
    dectest::DecodeResult r = run_decoder('m', nullptr, file, c.piece);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what;
    ASSERT_EQ(r.formats.size(), 1u) << c.what;
    EXPECT_EQ(r.formats[0].format.rate, c.rate) << c.what;
    EXPECT_EQ(r.formats[0].format.bits, 0u) << c.what;
    size_t lag = 0;
    EXPECT_GT(dectest::best_snr_db(r.samples, ref, c.channels, 2 * 1152, &lag), 90.0) << c.what;
    EXPECT_EQ(r.samples.size() / 2, ref.size() / c.channels + lag) << c.what << ": every frame is played";
    if (c.channels == 1) {
      for (size_t i = 0; i < r.samples.size(); i += 2) ASSERT_EQ(r.samples[i], r.samples[i + 1]) << c.what;
    }
  }
}

TEST_F(Mp3Decoder, SkipsId3v2Tags) {
  Bytes mp3 = encode(2, 44100, {"-b", "128"});
  std::vector<float> ref = reference();
  struct TagCase {
    const char* what;
    uint32_t body;
    const char* line;
  } cases[] = {
      {"4 KiB tag", 4086, "MP3: skipping a 4096-byte ID3v2 tag"},
      {"tag larger than the input window (a cover)", 100000, "MP3: skipping a 100010-byte ID3v2 tag"},
  };
  for (const TagCase& c : cases) {
    dectest::reset_fakes();
    Bytes file = id3_tag(c.body);
    file.insert(file.end(), mp3.begin(), mp3.end());
    testing::internal::CaptureStderr();
    dectest::DecodeResult r = run_decoder('m', nullptr, file);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    size_t lag = 0;
    EXPECT_GT(dectest::best_snr_db(r.samples, ref, 2, 2 * 1152, &lag), 90.0) << c.what;
    EXPECT_EQ(r.samples.size() / 2, ref.size() / 2 + lag) << c.what;
  }
}

TEST_F(Mp3Decoder, StreamsWithoutAudioFail) {
  Bytes garbage(50000);
  uint32_t x = 7;
  for (uint8_t& b : garbage) {
    x = x * 1103515245u + 12345u;
    b = uint8_t((x >> 16) & 0x7F);  // never 0xFF, so never a frame sync
  }
  struct EmptyCase {
    const char* what;
    Bytes bytes;
  } cases[] = {{"garbage", garbage}, {"empty stream", {}}, {"only an ID3 tag", id3_tag(500)}};
  for (const EmptyCase& c : cases) {
    dectest::reset_fakes();
    dectest::DecodeResult r = run_decoder('m', nullptr, c.bytes);
    EXPECT_EQ(r.state, uint32_t(DEC_FAILED)) << c.what;
    EXPECT_TRUE(r.samples.empty()) << c.what;
  }
}

// A stream cut in the middle of a frame, or damaged inside, ends with what
// could be decoded; the decoder never hangs on it.
TEST_F(Mp3Decoder, DamagedStreamsEnd) {
  Bytes mp3 = encode(2, 44100, {"-b", "128"});
  Bytes cut(mp3.begin(), mp3.begin() + long(mp3.size() / 2 + 77));
  Bytes holes = mp3;
  for (size_t i = 4000; i + 600 < holes.size(); i += 5000)
    for (size_t k = 0; k < 600; ++k) holes[i + k] = uint8_t(k * 37);
  for (const Bytes* file : {&cut, &holes}) {
    dectest::reset_fakes();
    dectest::DecodeResult r = run_decoder('m', nullptr, *file);
    EXPECT_EQ(r.state, uint32_t(DEC_FINISHED));
    EXPECT_GT(r.samples.size(), 20000u);
  }
}

}  // namespace
