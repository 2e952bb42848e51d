/*
 * Feeds byte streams built in memory to decoder row 'p' and compares what comes out with samples
 * generated beforehand. The usual path is make_signal for the samples, sample_bytes for their byte
 * layout, a file builder for the headers, then run_decoder, whose result carries the end state,
 * the announced formats and the decoded samples. expected_frames turns the same generated samples
 * into the stereo output they are compared with. A test that decodes more than once calls
 * dectest::reset_fakes between the runs. Refusals and the DoP notice are checked through the log
 * text, which is captured from stderr around the run.
 */
#include "renderer/engine/decoders/pcm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderer/engine/decoder_test_support.h"
#include "renderer/engine/decoders/pcm_test_files.h"

namespace {

using namespace pcmfiles;
using dectest::DecoderTest;
using dectest::expected_frames;
using dectest::make_signal;
using dectest::run_decoder;
using dectest::sample_bytes;

class PcmDecoder : public DecoderTest {};

// One row of the table test: bits counts the significant bits and bytes the size of the container,
// so 24 and 4 describe 24-bit audio in 32-bit words. The builders share one signature to fit the
// make pointer, and each leaves the argument it has no use for unnamed.
struct FileCase {
  const char* what;
  unsigned channels, bits, bytes;
  bool bigEndian;
  uint32_t rate;
  size_t frames;
  Bytes (*make)(unsigned channels, uint32_t rate, unsigned bits, unsigned bytes, const Bytes& data);
};

Bytes make_wav(unsigned ch, uint32_t rate, unsigned, unsigned bytes, const Bytes& d) {
  return wav(uint16_t(ch), rate, uint16_t(bytes), d);
}
Bytes make_rf64(unsigned ch, uint32_t rate, unsigned, unsigned bytes, const Bytes& d) {
  return rf64(uint16_t(ch), rate, uint16_t(bytes), d);
}
Bytes make_aiff(unsigned ch, uint32_t rate, unsigned bits, unsigned, const Bytes& d) {
  return aiff(uint16_t(ch), rate, uint16_t(bits), d);
}
Bytes make_aifc_none(unsigned ch, uint32_t rate, unsigned bits, unsigned, const Bytes& d) {
  return aifc(uint16_t(ch), rate, uint16_t(bits), "NONE", d);
}
Bytes make_aifc_sowt(unsigned ch, uint32_t rate, unsigned bits, unsigned, const Bytes& d) {
  return aifc(uint16_t(ch), rate, uint16_t(bits), "sowt", d);
}
// The container size and the valid bits are passed separately: bytes 4 with bits 24 gives a 32-bit
// container with 24 valid bits. The LIST body has 33 bytes, so chunk also adds a pad byte after
// it.
Bytes make_extensible(unsigned ch, uint32_t rate, unsigned bits, unsigned bytes, const Bytes& d) {
  Bytes c = chunk("fmt ", fmt_extensible(uint16_t(ch), rate, uint16_t(bytes), uint16_t(8 * bytes),
                                         uint16_t(bits), 1));
  append(c, chunk("data", d));
  append(c, chunk("LIST", Bytes(33, 0x55)));  // a tag after the audio is never played
  return riff("RIFF", c);
}

// Every file decodes to exactly the generated samples, channels 0 and 1 only.
TEST_F(PcmDecoder, FilesDecodeExactly) {
  // bigEndian has to match what the builder declares in its header. That is why the sowt row says
  // false although it is an AIFC file: sowt marks little-endian samples.
  const FileCase cases[] = {
      {"WAV 16-bit stereo", 2, 16, 2, false, 44100, 1000, make_wav},
      {"WAV 24-bit stereo", 2, 24, 3, false, 96000, 1500, make_wav},
      {"WAV 16-bit mono", 1, 16, 2, false, 22050, 777, make_wav},
      {"WAV 24-bit 6 channels", 6, 24, 3, false, 48000, 900, make_extensible},
      {"WAV 24 valid bits in 32", 2, 24, 4, false, 192000, 600, make_extensible},
      {"WAV 32-bit", 2, 32, 4, false, 44100, 600, make_wav},
      {"RF64 24-bit", 2, 24, 3, false, 352800, 5000, make_rf64},
      {"AIFF 16-bit", 2, 16, 2, true, 44100, 1234, make_aiff},
      {"AIFF 24-bit mono", 1, 24, 3, true, 88200, 2000, make_aiff},
      {"AIFC NONE 24-bit", 2, 24, 3, true, 48000, 1000, make_aifc_none},
      {"AIFC sowt 16-bit", 2, 16, 2, false, 44100, 1000, make_aifc_sowt},
  };
  for (const FileCase& c : cases) {
    // The loop decodes many files inside one test, so the fakes are reset before each run and the
    // check for exactly one format concerns this file alone.
    dectest::reset_fakes();
    std::vector<int32_t> s = make_signal(c.frames, c.channels, c.bits);
    // Samples sit in the top bits of their container.
    std::vector<int32_t> stored = s;
    // With 24 bits in 4 bytes the shift is 8, so 0x123456 is stored as 0x12345600; in the other
    // rows it is 0. The detour through uint32_t keeps the left shift of negative samples well
    // defined.
    for (int32_t& v : stored) v = int32_t(uint32_t(v) << (8 * c.bytes - c.bits));
    Bytes file = c.make(c.channels, c.rate, c.bits, c.bytes,
                        sample_bytes(stored, c.bytes, c.bigEndian));
    dectest::DecodeResult r = run_decoder('p', nullptr, file);
    // These two checks are fatal because the next lines index formats[0], which must not happen on
    // an empty vector.
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what;
    ASSERT_EQ(r.formats.size(), 1u) << c.what;
    EXPECT_EQ(r.formats[0].format.rate, c.rate) << c.what;
    EXPECT_EQ(r.formats[0].format.bits, c.bits) << c.what;
    // The expected frames come from s and not from the shifted copy, so the padding bits of a wide
    // container must leave no trace in the output.
    EXPECT_EQ(r.samples, expected_frames(s, c.channels, c.bits)) << c.what;
    PcmSeekInfo info{};
    ASSERT_TRUE(pcm_copy_seek_info(&info)) << c.what;
    EXPECT_EQ(info.rate, c.rate) << c.what;
    EXPECT_EQ(info.channels, c.channels) << c.what;
    EXPECT_EQ(info.bytesPerSample, c.bytes) << c.what;
    EXPECT_EQ(info.validBits, c.bits) << c.what;
    // The published size covers the audio bytes alone. For the 6-channel row it is 900 * 6 * 3 =
    // 16200, without the headers and without the LIST chunk that follows.
    EXPECT_EQ(info.dataBytes, uint64_t(c.frames) * c.channels * c.bytes) << c.what;
  }
}

TEST_F(PcmDecoder, SmallPiecesAndWideFramesGoThroughTheCarry) {
  // 24 channels of 32 bits: 96-byte frames arriving in pieces of 50 bytes, so
  // the carry holds partial frames larger than 64 bytes.
  std::vector<int32_t> s = make_signal(700, 24, 32);
  // Since 50 is no multiple of 96, piece ends fall at changing places within a frame. The
  // remainders run through the even values up to 94, so short and nearly complete partial frames
  // both occur.
  Bytes c = chunk("fmt ", fmt_extensible(24, 48000, 4, 32, 32, 1));
  append(c, chunk("data", sample_bytes(s, 4, false)));
  dectest::DecodeResult r = run_decoder('p', nullptr, riff("RIFF", c), 50);
  ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
  EXPECT_EQ(r.samples, expected_frames(s, 24, 32));
}

TEST_F(PcmDecoder, AFrameLargerThanAStepIsRefused) {
  // 20000 channels of 32 bits: one frame is 80000 bytes (only AIFF can say so;
  // a WAV block align has 16 bits).
  Bytes file = aiff(20000, 48000, 32, Bytes(160000, 0));
  // The builder computes 160000 / (20000 * 4) = 2 frames, so the header agrees with its data and
  // the frame size is what gets refused. The capture has to start before the run, because the
  // message is written during it.
  testing::internal::CaptureStderr();
  dectest::DecodeResult r = run_decoder('p', nullptr, file);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.state, uint32_t(DEC_FAILED));
  EXPECT_TRUE(r.samples.empty());
  EXPECT_NE(log.find("PCM frames of 80000 bytes (20000 channels) are larger than one read step"),
            std::string::npos)
      << log;
}

// Pieces of 333 bytes cut through the frames of 2, 4 and 6 bytes, while 3-byte mono frames fit 111
// times. Both split and whole frames at the end of a piece are therefore covered. The samples are
// written big endian, the byte order of L16 and L24.
TEST_F(PcmDecoder, RawL16AndL24FromTheChoice) {
  for (unsigned bytes : {2u, 3u}) {
    dectest::reset_fakes();
    for (unsigned ch : {1u, 2u}) {
      dectest::reset_fakes();
      std::vector<int32_t> s = make_signal(3000, ch, 8 * bytes);
      DecoderParams p = dectest::raw_params(bytes, 96000, ch, true);
      dectest::DecodeResult r = run_decoder('p', &p, sample_bytes(s, bytes, true), 333);
      ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
      EXPECT_EQ(r.formats[0].format.rate, 96000u);
      EXPECT_EQ(r.formats[0].format.bits, 8 * bytes);
      EXPECT_EQ(r.samples, expected_frames(s, ch, 8 * bytes)) << bytes << " bytes, " << ch;
      PcmSeekInfo info{};
      EXPECT_FALSE(pcm_copy_seek_info(&info)) << "a headerless stream publishes nothing";
    }
  }
}

// The samples are written little endian, so this fixes the default byte order along with the rate,
// the word length and the channel count.
TEST_F(PcmDecoder, HeaderlessWithoutParametersIs16BitStereo44100) {
  std::vector<int32_t> s = make_signal(100, 2, 16);
  dectest::DecodeResult r = run_decoder('p', nullptr, sample_bytes(s, 2, false));
  ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
  EXPECT_EQ(r.formats[0].format.rate, 44100u);
  EXPECT_EQ(r.formats[0].format.bits, 16u);
  EXPECT_EQ(r.samples, expected_frames(s, 2, 16));
}

TEST_F(PcmDecoder, SevenBytesAreOneFrameOfRawPcm) {
  Bytes seven = {1, 2, 3, 4, 5, 6, 7};
  dectest::DecodeResult r = run_decoder('p', nullptr, seven);
  ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
  ASSERT_EQ(r.samples.size(), 2u) << "the last three bytes are not a whole frame";
  // The bytes 01 02 form the little-endian sample 0x0201, which moves to the top of the 32-bit
  // output word as 0x02010000; 03 04 becomes the right channel. Seven bytes are also fewer than
  // the 12 that start a RIFF or FORM file, so the input has to be accepted as raw once the stream
  // ends.
  EXPECT_EQ(uint32_t(r.samples[0]), 0x02010000u);
  EXPECT_EQ(uint32_t(r.samples[1]), 0x04030000u);
}

TEST_F(PcmDecoder, TruncatedAndOddSizes) {
  std::vector<int32_t> s = make_signal(1000, 2, 16);
  Bytes data = sample_bytes(s, 2, false);
  {
    // The file ends early: what is there plays, the partial frame does not.
    Bytes file = wav(2, 44100, 2, data);
    // The header takes 44 bytes: 12 for RIFF and WAVE, 24 for the fmt chunk and 8 for the data
    // chunk header. After it come 600 whole frames of 4 bytes and 3 bytes of the next one, while
    // the data size still promises 1000 frames.
    file.resize(44 + 4 * 600 + 3);
    dectest::DecodeResult r = run_decoder('p', nullptr, file);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
    std::vector<int32_t> want = expected_frames(s, 2, 16);
    // 600 frames of two channels leave 1200 samples.
    want.resize(1200);
    EXPECT_EQ(r.samples, want);
  }
  {
    // A data size that is not a multiple of the frame size.
    dectest::reset_fakes();
    // This makes 2002 bytes, that is 500 whole frames and half of another. The header states 2002
    // as well, so the rest must be dropped because of the frame size and not because the stream
    // ends early.
    Bytes odd(data.begin(), data.begin() + 4 * 500 + 2);
    Bytes file = wav(2, 44100, 2, odd);
    dectest::DecodeResult r = run_decoder('p', nullptr, file);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
    EXPECT_EQ(r.samples.size(), 1000u);
  }
  {
    // The stream ends inside the header: nothing playable.
    dectest::reset_fakes();
    Bytes file = wav(2, 44100, 2, data);
    // Byte 30 lies inside the fmt body, which begins at byte 20 and has 16 bytes, so the format is
    // never complete.
    file.resize(30);
    dectest::DecodeResult r = run_decoder('p', nullptr, file);
    EXPECT_EQ(r.state, uint32_t(DEC_FAILED));
    EXPECT_FALSE(r.somethingDecoded);
  }
  {
    // A header and no samples: nothing decoded.
    dectest::reset_fakes();
    // The data size is 0 here just as in a streaming header. What makes the track fail is that no
    // audio bytes follow.
    dectest::DecodeResult r = run_decoder('p', nullptr, wav(2, 44100, 2, Bytes()));
    EXPECT_EQ(r.state, uint32_t(DEC_FAILED));
  }
}

TEST_F(PcmDecoder, StreamingSizeZeroPlaysToTheEnd) {
  std::vector<int32_t> s = make_signal(2000, 2, 16);
  Bytes c = chunk("fmt ", fmt_body(1, 2, 44100, 2, 16));
  // The header says 0 while the body holds all 8000 bytes, so the decoder must take 0 as an
  // unknown length and not as an empty track.
  append(c, chunk("data", sample_bytes(s, 2, false), false, 0));
  dectest::DecodeResult r = run_decoder('p', nullptr, riff("RIFF", c));
  ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
  EXPECT_EQ(r.samples, expected_frames(s, 2, 16));
}

TEST_F(PcmDecoder, FloatAndEightBit) {
  {
    // The values cover both limits: 1.0 and 2.0 are held at 0x7FFFFFFF, while -1.0 fits exactly as
    // 0x80000000. In between, 0.5 becomes 0x40000000 and -0.25 becomes -0x20000000, which is
    // 0xE0000000 as an unsigned word.
    std::vector<float> f = {0.0f, 1.0f, -1.0f, 0.5f, -0.25f, 2.0f};
    Bytes data;
    for (float v : f) {
      uint32_t raw;
      memcpy(&raw, &v, 4);
      put_le(data, raw, 4);
    }
    dectest::DecodeResult r = run_decoder('p', nullptr, wav(2, 48000, 4, data, 3));
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
    std::vector<uint32_t> want = {0, 0x7FFFFFFF, 0x80000000, 0x40000000, 0xE0000000, 0x7FFFFFFF};
    ASSERT_EQ(r.samples.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(uint32_t(r.samples[i]), want[i]) << i;
    EXPECT_EQ(r.formats[0].format.bits, 32u);
  }
  {
    dectest::reset_fakes();
    dectest::DecodeResult r = run_decoder('p', nullptr, wav(1, 8000, 1, Bytes{0x80, 0xFF, 0x00}));
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
    // 8-bit WAV samples are unsigned with 0x80 as silence: 0xFF is +127 and gives 0x7F000000, 0x00
    // is -128 and gives 0x80000000. The mono sample appears in both channels. Three data bytes
    // also bring a pad byte, which must not turn into a fourth frame.
    std::vector<uint32_t> want = {0, 0, 0x7F000000, 0x7F000000, 0x80000000, 0x80000000};
    ASSERT_EQ(r.samples.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(uint32_t(r.samples[i]), want[i]) << i;
  }
}

// 24-bit stereo whose top bytes alternate 0x05 and 0xFA in both channels.
std::vector<int32_t> dop_signal(size_t frames, bool equal = true) {
  std::vector<int32_t> s;
  // A fixed seed makes the payload the same on every run, and the unsigned multiplication may wrap
  // without harm.
  uint32_t x = 12345;
  for (size_t i = 0; i < frames; ++i) {
    uint32_t marker = (i % 2) ? 0xFA : 0x05;
    for (int ch = 0; ch < 2; ++ch) {
      x = x * 1103515245u + 12345u;
      // With equal set to false the right channel carries the opposite marker: each channel still
      // alternates, but the two never agree within a frame.
      uint32_t m = (!equal && ch == 1) ? (marker == 0x05 ? 0xFA : 0x05) : marker;
      uint32_t v = (m << 16) | ((x >> 8) & 0xFFFF);
      // Moving the value up by 8 and back copies its bit 23 into the top byte: 0xFA1234 becomes
      // 0xFFFA1234, a negative sample, while 0x05 values stay positive.
      s.push_back(int32_t(v << 8) >> 8);  // as a signed 24-bit value
    }
  }
  return s;
}

TEST_F(PcmDecoder, DopMarkersPlayAsDop) {
  std::vector<int32_t> s = dop_signal(2000);
  testing::internal::CaptureStderr();
  dectest::DecodeResult r = run_decoder('p', nullptr, wav(2, 176400, 3, sample_bytes(s, 3, false)));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
  ASSERT_EQ(r.formats.size(), 1u);
  EXPECT_EQ(r.formats[0].format.dop, 1);
  // A DoP stream is announced with 0 bits instead of 24, yet its samples are compared below as
  // ordinary 24-bit words, so the markers must pass through unchanged.
  EXPECT_EQ(r.formats[0].format.bits, 0u);
  EXPECT_EQ(r.formats[0].format.rate, 176400u);
  EXPECT_NE(log.find("PCM stream carries DoP markers: played as DoP"), std::string::npos);
  // The DSD bytes arrive in bits 23..8, the marker stays in the top byte.
  EXPECT_EQ(r.samples, expected_frames(s, 2, 24));

  // The two further runs change one condition each, first the rate and then the agreement of the
  // markers. Both must fall back to plain PCM, which shows that the markers alone do not decide.
  dectest::reset_fakes();
  r = run_decoder('p', nullptr, wav(2, 88200, 3, sample_bytes(s, 3, false)));
  EXPECT_EQ(r.formats[0].format.dop, 0) << "88.2 kHz is no DoP carrier rate";
  dectest::reset_fakes();
  std::vector<int32_t> differ = dop_signal(2000, false);
  r = run_decoder('p', nullptr, wav(2, 176400, 3, sample_bytes(differ, 3, false)));
  EXPECT_EQ(r.formats[0].format.dop, 0) << "left and right markers differ";
  EXPECT_EQ(r.formats[0].format.bits, 24u);
}

// Files written by sox, the independent writer of the setup script.
TEST_F(PcmDecoder, SoxWrittenAiffAndAifc) {
  if (!dectest::have_tool("sox")) GTEST_SKIP() << "sox is not installed";
  struct Case {
    const char* name;
    unsigned bits, channels;
  };
  const Case cases[] = {{"t16.aiff", 16, 2}, {"t24.aiff", 24, 2}, {"t16m.aifc", 16, 1},
                        {"t24.aifc", 24, 2}, {"t16.wav", 16, 2},  {"t24m.wav", 24, 1}};
  for (const Case& c : cases) {
    dectest::reset_fakes();
    std::vector<int32_t> s = make_signal(4410, c.channels, c.bits, 7);
    std::string raw = path("in.raw");
    // The raw input is little endian to match the -L option below. sox then writes the byte order
    // that belongs to the file type it takes from the extension.
    dectest::write_file(raw, sample_bytes(s, c.bits / 8, false));
    std::string out = path(c.name);
    ASSERT_TRUE(dectest::run_tool({"sox", "-t", "raw", "-r", "44100", "-e", "signed", "-b",
                                   std::to_string(c.bits), "-c", std::to_string(c.channels),
                                   "-L", raw, out}))
        << c.name;
    dectest::DecodeResult r = run_decoder('p', nullptr, dectest::read_file(out));
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.name;
    EXPECT_EQ(r.formats[0].format.rate, 44100u) << c.name;
    EXPECT_EQ(r.formats[0].format.bits, c.bits) << c.name;
    EXPECT_EQ(r.samples, expected_frames(s, c.channels, c.bits)) << c.name;
  }
}

TEST_F(PcmDecoder, RefusedHeadersFailWithTheirLine) {
  testing::internal::CaptureStderr();
  // The compression type is read from the COMM chunk, so the file is refused by its header and the
  // 64 bytes of data do not matter. The log must name the type it found.
  dectest::DecodeResult r = run_decoder('p', nullptr, aifc(2, 44100, 16, "ima4", Bytes(64, 0)));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.state, uint32_t(DEC_FAILED));
  EXPECT_NE(log.find("AIFC compression 'ima4' is not supported"), std::string::npos) << log;
}

}  // namespace
