/*
 * Checks the FLAC decoder against files made by the flac tool and against streams written byte by
 * byte. The tests pass the bytes to run_decoder, then compare the samples, the track format, the
 * log and the published seek record with what the input must give. The fixture's encode and
 * frame_offsets share one output file, so the offsets belong to the latest encode. put_be,
 * block_header and streaminfo build stream heads whose figures the test picks itself. The thinning
 * test calls flac_thin_seek_table directly and needs neither tool nor decoder.
 */
#include "renderer/engine/decoders/flac.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "renderer/engine/decoder_test_support.h"

namespace {

using dectest::DecoderTest;
using dectest::expected_frames;
using dectest::make_signal;
using dectest::run_decoder;
using Bytes = std::vector<uint8_t>;

// Skipping in SetUp skips every test of this fixture when the tool is absent, including those that
// use hand-written bytes alone.
class FlacDecoder : public DecoderTest {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    if (!dectest::have_tool("flac")) GTEST_SKIP() << "the flac tool is not installed";
  }

  // Encodes interleaved samples with the flac tool; extra options go last.
  Bytes encode(const std::vector<int32_t>& s, unsigned channels, unsigned bits, uint32_t rate,
               std::vector<std::string> extra = {}) {
    std::string raw = path("in.raw");
    std::string out = path("out.flac");
    // The sample width is rounded up to whole bytes, so 24 bits take 3. The raw file has no
    // header, which is why channels, width and rate are all given as options below.
    dectest::write_file(raw, dectest::sample_bytes(s, (bits + 7) / 8, false));
    std::vector<std::string> args = {"flac",
                                     "-s",
                                     "-f",
                                     "--lax",
                                     "--force-raw-format",
                                     "--endian=little",
                                     "--sign=signed",
                                     "--channels=" + std::to_string(channels),
                                     "--bps=" + std::to_string(bits),
                                     "--sample-rate=" + std::to_string(rate)};
    // The extra options go in before the output and input names, so they can add to the fixed
    // ones, such as a block size or --ogg.
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-o", out, raw});
    EXPECT_TRUE(dectest::run_tool(args));
    return dectest::read_file(out);
  }

  // Byte offsets of the frames of the last file made by encode (flac's analysis).
  std::vector<size_t> frame_offsets() {
    // Reads the file that encode left at out.flac; a second encode overwrites it, so call this
    // before encoding again.
    std::string ana = path("out.ana");
    EXPECT_TRUE(dectest::run_tool({"flac", "-a", "-s", "-f", "-o", ana, path("out.flac")}));
    std::vector<size_t> offsets;
    // A temporary returned by read_file lives to the end of this declaration, and by then the
    // string has copied its bytes.
    std::istringstream in(std::string(reinterpret_cast<const char*>(dectest::read_file(ana).data()),
                                      dectest::read_file(ana).size()));
    std::string line;
    while (std::getline(in, line)) {
      size_t p = line.find("\toffset=");
      // The search text is 8 characters long with its tab, so p + 8 is the first digit; stoul
      // stops at the character after the number.
      if (line.rfind("frame=", 0) == 0 && p != std::string::npos)
        offsets.push_back(std::stoul(line.substr(p + 8)));
    }
    return offsets;
  }
};

struct FlacCase {
  const char* what;
  unsigned channels, bits;
  uint32_t rate;
  size_t frames;
  bool ogg;
};

TEST_F(FlacDecoder, FilesDecodeExactly) {
  const FlacCase cases[] = {
      {"16-bit stereo 44.1 kHz", 2, 16, 44100, 20000, false},
      {"24-bit stereo 96 kHz", 2, 24, 96000, 15000, false},
      {"16-bit mono", 1, 16, 48000, 9000, false},
      {"8-bit mono", 1, 8, 22050, 3000, false},
      {"16-bit 6 channels", 6, 16, 48000, 7000, false},
      {"24-bit 6 channels", 6, 24, 96000, 5000, false},
      {"Ogg FLAC 16-bit stereo", 2, 16, 44100, 12000, true},
  };
  for (const FlacCase& c : cases) {
    // SetUp runs once for the whole test, so the loop has to reset the fakes itself between files.
    dectest::reset_fakes();
    std::vector<int32_t> s = make_signal(c.frames, c.channels, c.bits, c.channels + c.bits);
    Bytes file = encode(s, c.channels, c.bits, c.rate,
                        c.ogg ? std::vector<std::string>{"--ogg"} : std::vector<std::string>{});
    ASSERT_FALSE(file.empty()) << c.what;
    DecoderParams p{};
    p.oggFlac = c.ogg ? 1 : 0;
    dectest::DecodeResult r = run_decoder('f', &p, file, 5000);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what;
    // The track must start once, although the file holds many FLAC frames.
    ASSERT_EQ(r.formats.size(), 1u) << c.what;
    EXPECT_EQ(r.formats[0].format.rate, c.rate) << c.what;
    EXPECT_EQ(r.formats[0].format.bits, c.bits) << c.what;
    EXPECT_EQ(r.formats[0].format.dop, 0) << c.what;
    // Covers write_cb's channel choice as well: mono goes to both sides, and six channels give
    // their first two.
    EXPECT_EQ(r.samples, expected_frames(s, c.channels, c.bits)) << c.what;

    FlacSeekInfo info{};
    ASSERT_TRUE(flac_copy_seek_info(&info)) << c.what;
    EXPECT_EQ(info.sampleRate, c.rate) << c.what;
    EXPECT_EQ(info.channels, c.channels) << c.what;
    EXPECT_EQ(info.bitsPerSample, c.bits) << c.what;
    EXPECT_EQ(info.totalSamples, c.frames) << c.what;
    // The offset is summed from block lengths as in native FLAC, without Ogg page headers, so it
    // is no file position in an Ogg stream.
    if (!c.ogg) {
      std::vector<size_t> offsets = frame_offsets();
      ASSERT_FALSE(offsets.empty());
      EXPECT_EQ(info.audioOffset, offsets[0]) << c.what << ": the first frame follows the metadata";
      EXPECT_GT(info.seekPointCount, 0u) << c.what << ": flac writes a seek table by default";
    }
  }
}

// 24-bit stereo at `rate` whose top bytes alternate 0x05 and 0xFA.
std::vector<int32_t> dop_signal(size_t frames, bool equal = true) {
  std::vector<int32_t> s;
  // A fixed seed gives the same payload on every run.
  uint32_t x = 99;
  for (size_t i = 0; i < frames; ++i) {
    uint32_t marker = (i % 2) ? 0xFA : 0x05;
    for (int ch = 0; ch < 2; ++ch) {
      x = x * 1103515245u + 12345u;
      // Flipping all bits turns 0x05 into 0xFA and back, so the right channel still alternates but
      // disagrees with the left in every frame.
      uint32_t m = (!equal && ch == 1) ? (marker ^ 0xFF) : marker;
      // Shifting up by 8 and back down extends the sign from bit 23: 0xFA1234 becomes the negative
      // 0xFFFA1234, a proper 24-bit sample for the encoder.
      s.push_back(int32_t(((m << 16) | ((x >> 8) & 0xFFFF)) << 8) >> 8);
    }
  }
  return s;
}

TEST_F(FlacDecoder, DopMarkedFlacPlaysAsDop) {
  std::vector<int32_t> s = dop_signal(8000);
  testing::internal::CaptureStderr();
  dectest::DecodeResult r = run_decoder('f', nullptr, encode(s, 2, 24, 176400));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
  EXPECT_EQ(r.formats[0].format.dop, 1);
  // write_cb starts a DoP track with 0 bits instead of the stream's 24.
  EXPECT_EQ(r.formats[0].format.bits, 0u);
  EXPECT_EQ(r.formats[0].format.rate, 176400u);
  EXPECT_NE(log.find("FLAC stream carries DoP markers: played as DoP"), std::string::npos);
  // DoP samples get the same shift by 8 as other 24-bit audio: 0x05ABCD is delivered as
  // 0x05ABCD00.
  EXPECT_EQ(r.samples, expected_frames(s, 2, 24)) << "the marker stays in bits 31..24";
}

TEST_F(FlacDecoder, NotDopWhenTheMarkersDoNotHold) {
  struct Case {
    const char* what;
    std::vector<int32_t> s;
    uint32_t rate;
  };
  // Each case changes one thing from the stream that plays as DoP: the rate, the length of the
  // first block, or the agreement of the channels. The audio must then come out unchanged as
  // 24-bit PCM.
  const Case cases[] = {
      {"88.2 kHz", dop_signal(8000), 88200},
      {"a first block of 31 frames", dop_signal(31), 176400},
      {"left and right markers differ", dop_signal(8000, false), 176400},
  };
  for (const Case& c : cases) {
    dectest::reset_fakes();
    dectest::DecodeResult r = run_decoder('f', nullptr, encode(c.s, 2, 24, c.rate));
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what;
    EXPECT_EQ(r.formats[0].format.dop, 0) << c.what;
    EXPECT_EQ(r.formats[0].format.bits, 24u) << c.what;
    EXPECT_EQ(r.samples, expected_frames(c.s, 2, 24)) << c.what;
  }
}

TEST_F(FlacDecoder, TruncatedFilePlaysItsWholeFrames) {
  std::vector<int32_t> s = make_signal(40000, 2, 16, 3);
  // A fixed block size makes frame k start at sample 4096 * k, which the expected counts below
  // rely on.
  Bytes file = encode(s, 2, 16, 44100, {"-b", "4096"});
  std::vector<size_t> offsets = frame_offsets();
  ASSERT_GT(offsets.size(), 5u);
  file.resize(offsets[5] + (offsets[6] - offsets[5]) / 2);  // inside frame 5
  dectest::DecodeResult r = run_decoder('f', nullptr, file);
  ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
  std::vector<int32_t> want = expected_frames(s, 2, 16);
  // Frames 0 to 4 are whole, so at least 5 * 4096 = 20480 stereo frames must arrive. Anything
  // delivered for the cut frame is trimmed off and not compared.
  ASSERT_GE(r.samples.size(), size_t(5 * 4096 * 2));
  want.resize(5 * 4096 * 2);
  r.samples.resize(want.size());
  EXPECT_EQ(r.samples, want);
}

TEST_F(FlacDecoder, CrcErrorsAreToldOnceThenCounted) {
  std::vector<int32_t> s = make_signal(60000, 2, 16, 5);
  Bytes file = encode(s, 2, 16, 44100, {"-b", "4096"});
  std::vector<size_t> offsets = frame_offsets();
  // Damaging frame 10 uses the start of frame 11 to find its last byte, so offsets[11] has to
  // exist.
  ASSERT_GT(offsets.size(), 11u);
  // The last byte of a frame is its CRC-16: spoiling it leaves the sync intact.
  for (size_t k : {2, 4, 6, 8, 10}) file[offsets[k + 1] - 1] ^= 0x5A;
  testing::internal::CaptureStderr();
  dectest::DecodeResult r = run_decoder('f', nullptr, file);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.state, uint32_t(DEC_FINISHED));
  const std::string first = "FLAC: FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH";
  size_t at = log.find(first);
  ASSERT_NE(at, std::string::npos) << log;
  // The count line names the same status in brackets and without the leading "FLAC: ", so it does
  // not match here.
  EXPECT_EQ(log.find(first + "\n", at + first.size()), std::string::npos) << "told only once";
  // libFLAC also reports the lost sync behind each damaged frame: the later
  // errors are one count line that names the first.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex("FLAC: ([0-9]+) decoder error\\(s\\) in this stream after the first "
                 "\\(FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH\\)\n")))
      << log;
  // Five damaged frames give at least five errors; the first has its own line, which leaves four
  // or more for the count.
  EXPECT_GE(std::stoi(m[1]), 4);
  // libFLAC hands the damaged frames on as silence: the track keeps its length.
  EXPECT_EQ(r.samples.size(), size_t(60000) * 2);
}

// ---- streams written byte by byte ----

void put_be(Bytes& b, uint64_t v, int n) {
  // Most significant byte first, as FLAC metadata stores its numbers: 4096 in 2 bytes is 0x10
  // 0x00. Bits above n bytes are dropped.
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// The top bit of the first byte marks the last metadata block and the low seven bits hold the
// type. The length does not include these 4 bytes.
Bytes block_header(bool last, int type, uint32_t length) {
  Bytes b;
  b.push_back(uint8_t((last ? 0x80 : 0) | type));
  put_be(b, length, 3);
  return b;
}

// The body is always 34 bytes: 2 + 2 for the block sizes, 3 + 3 for the frame sizes, 8 packed and
// 16 of MD5. Frame sizes of 0 mean unknown.
Bytes streaminfo(bool last, uint32_t rate, unsigned channels, unsigned bits, uint64_t total,
                 uint32_t min_block = 4096, uint32_t max_block = 4096, uint32_t min_frame = 0,
                 uint32_t max_frame = 0) {
  Bytes b = block_header(last, 0, 34);
  put_be(b, min_block, 2);
  put_be(b, max_block, 2);
  put_be(b, min_frame, 3);
  put_be(b, max_frame, 3);
  // From the top: 20 bits of rate, 3 of channels less one, 5 of bits less one and 36 of total
  // samples, 64 in all.
  uint64_t packed = (uint64_t(rate) << 44) | (uint64_t(channels - 1) << 41) |
                    (uint64_t(bits - 1) << 36) | (total & 0xFFFFFFFFFull);
  put_be(b, packed, 8);
  b.insert(b.end(), 16, 0);  // MD5
  return b;
}

TEST_F(FlacDecoder, MetadataOnlyStreamFailsButPublishesItsThinnedSeekTable) {
  Bytes file = {'f', 'L', 'a', 'C'};
  Bytes si = streaminfo(false, 44100, 2, 16, 3000 * 4096ull);
  file.insert(file.end(), si.begin(), si.end());
  const uint32_t real = 3000, placeholders = 5;
  // A seek point takes 18 bytes: sample number 8, offset 8, frame length 2.
  Bytes st = block_header(true, 3, 18 * (real + placeholders));
  for (uint32_t i = 0; i < real; ++i) {
    put_be(st, uint64_t(i) * 4096, 8);
    put_be(st, uint64_t(i) * 1000, 8);
    put_be(st, 4096, 2);
  }
  for (uint32_t i = 0; i < placeholders; ++i) {
    put_be(st, ~uint64_t(0), 8);
    put_be(st, 0, 8);
    put_be(st, 0, 2);
  }
  file.insert(file.end(), st.begin(), st.end());
  dectest::DecodeResult r = run_decoder('f', nullptr, file);
  EXPECT_EQ(r.state, uint32_t(DEC_FAILED)) << "no audio after the metadata";
  EXPECT_FALSE(r.somethingDecoded);
  FlacSeekInfo info{};
  // The record is published after each metadata block, so it is there although the decode failed.
  ASSERT_TRUE(flac_copy_seek_info(&info));
  EXPECT_EQ(info.sampleRate, 44100u);
  EXPECT_EQ(info.totalSamples, 3000 * 4096ull);
  // With nothing behind the metadata, the audio offset is the file's length: 4 + 38 + 4 + 18 *
  // 3005 = 54136.
  EXPECT_EQ(info.audioOffset, uint64_t(file.size()));
  ASSERT_EQ(info.seekPointCount, 1000u);
  for (uint32_t k = 0; k < 1000; ++k) {
    // 3000 points are thinned with a step of 3, so kept point k is original point 3 * k.
    EXPECT_EQ(info.seekPoints[k].sample, uint64_t(3 * k) * 4096) << k;
    EXPECT_EQ(info.seekPoints[k].offset, uint64_t(3 * k) * 1000) << k;
  }
}

TEST(FlacSeekTable, ThinningTable) {
  auto points = [](uint32_t real, uint32_t placeholders) {
    std::vector<FlacSeekPoint> v;
    for (uint32_t i = 0; i < real; ++i) v.push_back({uint64_t(i) * 10, uint64_t(i)});
    for (uint32_t i = 0; i < placeholders; ++i) v.push_back({~uint64_t(0), 0});
    return v;
  };
  struct Case {
    uint32_t real, placeholders, kept, step;
  };
  // The cases sit around the limit: 1024 points are all kept, while one more doubles the step and
  // keeps points 0, 2, up to 1024, which is 513. Placeholders alone keep nothing.
  const Case cases[] = {{1024, 3, 1024, 1}, {1025, 0, 513, 2}, {3000, 7, 1000, 3},
                        {0, 9, 0, 1},       {1, 0, 1, 1},      {5000, 0, 1000, 5}};
  static FlacSeekPoint kept[1024];
  for (const Case& c : cases) {
    std::vector<FlacSeekPoint> v = points(c.real, c.placeholders);
    uint32_t n = flac_thin_seek_table(v.data(), uint32_t(v.size()), kept);
    EXPECT_EQ(n, c.kept) << c.real;
    // Sample numbers are ten times the index, so each kept value shows which point it came from.
    for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(kept[k].sample, uint64_t(k * c.step) * 10) << c.real;
  }
}

TEST_F(FlacDecoder, StartsFromTheSeekPrefix) {
  // What a seek hands the decoder: "fLaC", one last STREAMINFO with the saved
  // figures and a zero MD5, then the stream from a frame boundary on.
  std::vector<int32_t> s = make_signal(30000, 2, 24, 11);
  Bytes file = encode(s, 2, 24, 96000, {"-b", "4096"});
  std::vector<size_t> offsets = frame_offsets();
  ASSERT_GT(offsets.size(), 3u);
  Bytes seek = {'f', 'L', 'a', 'C'};
  Bytes si = streaminfo(true, 96000, 2, 24, 30000);
  seek.insert(seek.end(), si.begin(), si.end());
  // The marker, the block header and the STREAMINFO body: 4 + 4 + 34.
  ASSERT_EQ(seek.size(), 42u);
  seek.insert(seek.end(), file.begin() + long(offsets[3]), file.end());
  dectest::DecodeResult r = run_decoder('f', nullptr, seek);
  ASSERT_EQ(r.state, uint32_t(DEC_FINISHED));
  std::vector<int32_t> want = expected_frames(s, 2, 24);
  // Frames 0 to 2 are not in the stream, so 3 * 4096 stereo frames are taken off the expected
  // audio.
  want.erase(want.begin(), want.begin() + 3 * 4096 * 2);
  EXPECT_EQ(r.samples, want);
  FlacSeekInfo info{};
  ASSERT_TRUE(flac_copy_seek_info(&info));
  EXPECT_EQ(info.audioOffset, 42u);
  EXPECT_EQ(info.seekPointCount, 0u);
  // The total is the figure in the prefix, that of the whole file, not the count of samples played
  // from here.
  EXPECT_EQ(info.totalSamples, 30000u);
}

TEST_F(FlacDecoder, GarbageIsNotPlayable) {
  // No byte here is 0xFF, so no frame sync can be found; the stream ends before a track starts,
  // which counts as a failure.
  dectest::DecodeResult r = run_decoder('f', nullptr, Bytes(5000, 0x33));
  EXPECT_EQ(r.state, uint32_t(DEC_FAILED));
  EXPECT_FALSE(r.somethingDecoded);
}

}  // namespace
