/*
 * Runs the DSD decoder on files built in memory and compares the samples, the announced format,
 * the log text and the published seek record with values worked out here. Each decoder test sets
 * what the fake output device accepts, then feeds a file through run, which also collects stderr,
 * where the decoder's messages are looked for. Expected DoP samples come from dop_frames and
 * expected PCM from pcm_of, both built on the same byte pattern that fills the files. Loops over
 * cases reset the fakes first and set the output afterwards, so one case does not inherit the
 * settings of another. The last test needs no decoder and checks the head parser against the head
 * writer.
 */
#include "renderer/engine/decoders/dsd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderer/engine/decoder_test_support.h"
#include "renderer/engine/decoders/dsd_test_files.h"

namespace {

using dectest::DecoderTest;
using dectest::run_decoder;
using namespace dsdfiles;

// A stand-in converter: each output sample is the byte's count of ones,
// centred, so the tests can tell which bytes reached which channel.
void* conv_create() { return new int(0); }
void conv_reset(void* c) { *static_cast<int*>(c) = 0; }
// Ones range from 0 to 8, so samples range from -0.5 to 0.5, and the silence byte 0x69, with four
// ones, gives 0. Bit order can be ignored because reversing a byte does not change its count of
// ones. A wrong start or stride would pick up another channel's bytes and show in the samples.
void conv_translate(void* c, size_t n, const uint8_t* in, ptrdiff_t stride, bool, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = float(__builtin_popcount(in[ptrdiff_t(i) * stride]) - 4) / 8.0f;
  *static_cast<int*>(c) += int(n);
}
void conv_destroy(void* c) { delete static_cast<int*>(c); }
const DsdPcmConverter kConverter = {conv_create, conv_reset, conv_translate, conv_destroy};

// The sample conv_translate yields for b, scaled to 32 bits: 0xFF gives 0.5 and so 1073741824. The
// largest magnitude is half of full scale, so the cast cannot overflow.
int32_t pcm_of(uint8_t b) { return int32_t(double(__builtin_popcount(b) - 4) / 8.0 * 2147483648.0); }

class DsdDecoder : public DecoderTest {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    dsd_set_pcm_converter(&kConverter);
  }
  void TearDown() override {
    dsd_set_pcm_converter(nullptr);
    DecoderTest::TearDown();
  }
  // takes is 1 when the device accepts DoP, 0 when it refuses and -1 when that is unknown.
  // first_rate goes into the first slot of the rate list, where 0 stands for no list.
  void output(bool permitted, int takes, uint32_t first_rate) {
    dectest::g_out.dopPermitted = permitted;
    dectest::g_out.takesDop = takes;
    dectest::g_out.rates[0] = first_rate;
  }
  // Capture must be ended before the text can be used, so stderr is always collected and handed on
  // only when log is given. A nonzero piece is used by the cases that deliver the file in small
  // reads.
  dectest::DecodeResult run(const Bytes& file, std::string* log = nullptr, size_t piece = 0) {
    testing::internal::CaptureStderr();
    dectest::DecodeResult r = run_decoder('d', nullptr, file, piece);
    std::string text = testing::internal::GetCapturedStderr();
    if (log) *log = text;
    return r;
  }
};

// What DoP frames of channels a and b (bytes per channel n, of which the
// file's bit order is LSB first when rev) must look like.
std::vector<int32_t> dop_frames(unsigned a, unsigned b, uint64_t n, bool rev) {
  std::vector<int32_t> out;
  // Two bytes of each channel make one frame, so an odd last byte is left out: n = 1001 gives 500
  // frames, or 1000 samples.
  for (uint64_t k = 0; k + 1 < n; k += 2)
    for (unsigned c : {a, b}) {
      uint8_t x = pattern(c, k), y = pattern(c, k + 1);
      if (rev) x = dop_bit_reverse(x), y = dop_bit_reverse(y);
      // The earlier byte goes in bits 16 to 23 and the later one in bits 8 to 15. The top byte,
      // where DoP has its marker, is zero here, as is the lowest. For channel 0 from the start
      // with rev set, bytes 0x00 and 0x07 become 0x00 and 0xE0, giving 0x0000E000.
      out.push_back(int32_t(uint32_t(x) << 16 | uint32_t(y) << 8));
    }
  return out;
}

TEST_F(DsdDecoder, BitReverse) {
  EXPECT_EQ(dop_bit_reverse(0x01), 0x80);
  // 0x69 is 01101001, which read backwards is 10010110, or 0x96.
  EXPECT_EQ(dop_bit_reverse(0x69), 0x96);
  EXPECT_EQ(dop_bit_reverse(0xF0), 0x0F);
}

// The output form follows the DoP permission and what the device says.
TEST_F(DsdDecoder, DopOrPcmByTheDevice) {
  // DSD64 runs at 2822400 Hz, so DoP needs a carrier of 2822400 / 16 = 176400 Hz. With
  // capabilities unknown the rate list decides: a first rate of 96000 is below the carrier and
  // leads to PCM, while an empty list lets DoP go ahead.
  struct Case {
    const char* what;
    bool permitted;
    int takes;
    uint32_t first;
    bool dop;
    const char* line;
  } cases[] = {
      {"device takes DoP", true, 1, 44100, true, "DSD64 as DoP at 176400 Hz"},
      {"DoP not permitted", false, 1, 44100, false, "DSD64 converted to PCM"},
      {"capabilities unknown, rates from 96000", true, -1, 96000, false,
       "DSD rate too high for the device as DoP - converting to PCM"},
      {"capabilities unknown, no rate list", true, -1, 0, true, "DSD64 as DoP at 176400 Hz"},
      {"device refuses the carrier", true, 0, 44100, false,
       "DSD64: the DAC does not take DoP (176400 Hz at 24/32-bit) - converting to PCM"},
  };
  DsfSpec spec;
  Bytes file = dsf(spec);
  for (const Case& c : cases) {
    dectest::reset_fakes();
    output(c.permitted, c.takes, c.first);
    std::string log;
    dectest::DecodeResult r = run(file, &log);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.what << log;
    ASSERT_EQ(r.formats.size(), 1u) << c.what;
    EXPECT_EQ(r.formats[0].format.dsdRate, 2822400u) << c.what;
    EXPECT_EQ(r.formats[0].format.dop, c.dop ? 1 : 0) << c.what;
    // PCM comes out at an eighth of the DSD rate, 2822400 / 8 = 352800 Hz.
    EXPECT_EQ(r.formats[0].format.rate, c.dop ? 176400u : 352800u) << c.what;
    if (c.dop) {
      EXPECT_EQ(r.samples, dop_frames(0, 1, spec.bytesPerChannel, true)) << c.what;
    } else {
      // Eight DSD bits make one PCM sample, so each file byte yields one: 12288 bytes per channel
      // give 24576 samples for two channels. The ASSERT also keeps the indexing below in range.
      ASSERT_EQ(r.samples.size(), 2 * spec.bytesPerChannel) << c.what;
      for (uint64_t i = 0; i < spec.bytesPerChannel; ++i) {
        ASSERT_EQ(r.samples[2 * i], pcm_of(pattern(0, i))) << c.what << " byte " << i;
        ASSERT_EQ(r.samples[2 * i + 1], pcm_of(pattern(1, i))) << c.what << " byte " << i;
      }
    }
  }
}

TEST_F(DsdDecoder, WithoutAConverterOnlyDopPlays) {
  dsd_set_pcm_converter(nullptr);
  // DoP is not permitted although the device would take it, so PCM is the one way left, and it has
  // no converter.
  output(false, 1, 44100);
  std::string log;
  dectest::DecodeResult r = run(dsf(DsfSpec{}), &log);
  EXPECT_EQ(r.state, uint32_t(DEC_FAILED));
  EXPECT_NE(log.find("no DSD-to-PCM converter"), std::string::npos) << log;
}

// DoP bytes and markers positions for the layouts of both containers.
TEST_F(DsdDecoder, DopFramesCarryTheBytesInOrder) {
  // The positional values follow the field order of DsfSpec and DffSpec. The read sizes 777 and
  // 1001 are no multiple of the channel count or the block size, so reads end inside a block or a
  // frame: 1001 bytes are 166 six-channel frames and 5 bytes over.
  struct Case {
    const char* what;
    Bytes file;
    uint32_t carrier;
    std::vector<int32_t> frames;
    size_t piece;
  } cases[] = {
      {"DSF MSB first, 2 channels", dsf({2, 2822400, 4096, 2 * 4096, 8}), 176400,
       dop_frames(0, 1, 2 * 4096, false), 0},
      {"DSF padding of the last block is not played", dsf({2, 2822400, 4096, 4096 + 1000, 1}), 176400,
       dop_frames(0, 1, 4096 + 1000, true), 0},
      {"DSF mono is doubled", dsf({1, 2822400, 4096, 5000, 1}), 176400, dop_frames(0, 0, 5000, true), 0},
      {"DSF 6 channels play the first two", dsf({6, 2822400, 4096, 9000, 1}), 176400,
       dop_frames(0, 1, 9000, true), 777},
      {"DSDIFF stereo DSD128", dff({2, 5644800, 10000}), 352800, dop_frames(0, 1, 10000, false), 0},
      {"DSDIFF 6 channels in small reads", dff({6, 2822400, 70001}), 176400, dop_frames(0, 1, 70001, false),
       1001},
      {"DSDIFF odd byte count: the last byte is dropped", dff({2, 2822400, 1001}), 176400,
       dop_frames(0, 1, 1001, false), 0},
  };
  for (const Case& c : cases) {
    dectest::reset_fakes();
    output(true, 1, 0);
    std::string log;
    dectest::DecodeResult r = run(c.file, &log, c.piece);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what << log;
    ASSERT_EQ(r.formats.size(), 1u) << c.what;
    EXPECT_EQ(r.formats[0].format.rate, c.carrier) << c.what;
    EXPECT_EQ(r.samples, c.frames) << c.what;
  }
}

TEST_F(DsdDecoder, Dsd128IsNamedInTheLog) {
  output(true, 1, 0);
  std::string log;
  run(dff({2, 5644800, 4000}), &log);
  EXPECT_NE(log.find("DSDIFF: DSD128 (5644800 Hz), 2 channels"), std::string::npos) << log;
  EXPECT_NE(log.find("DSD128 as DoP at 352800 Hz"), std::string::npos) << log;
}

// A DSF file cut inside a block group plays what arrived for both channels.
TEST_F(DsdDecoder, DsfCutInsideABlockGroup) {
  DsfSpec spec{2, 2822400, 4096, 3 * 4096, 1};
  Bytes file = dsf(spec);
  // What is left after taking off 3 groups of 2 blocks is the head, which is where the cut is
  // measured from.
  size_t header = file.size() - 3 * 2 * 4096;
  struct Case {
    size_t cut;  // bytes of the last group that arrive
    uint64_t played;  // bytes per channel played in all
  } cases[] = {{4096 + 100, 2 * 4096 + 100}, {3000, 2 * 4096}, {0, 2 * 4096}};
  // Two full groups arrive, then c.cut bytes of the third. Channel 0's block comes first, so 4096
  // + 100 bytes hold 100 for channel 1 and 100 can be played from both; 3000 bytes hold nothing
  // for channel 1, so the group adds nothing.
  for (const Case& c : cases) {
    dectest::reset_fakes();
    output(true, 1, 0);
    Bytes cut(file.begin(), file.begin() + long(header + 2 * 2 * 4096 + c.cut));
    dectest::DecodeResult r = run(cut);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.cut;
    EXPECT_EQ(r.samples, dop_frames(0, 1, c.played, true)) << c.cut;
  }
}

TEST_F(DsdDecoder, UnplayableFilesFailWithTheirReason) {
  DsfSpec bad_format;
  bad_format.formatId = 1;
  DsfSpec nine;
  nine.channels = 9;
  DsfSpec data_first;
  data_first.dataFirst = true;
  DsfSpec huge_block;
  huge_block.block = 70000;
  DffSpec dst;
  dst.compression = "DST ";
  DffSpec sound_first;
  sound_first.soundFirst = true;
  DffSpec many;
  many.channels = 9;
  many.bytesPerChannel = 10;
  Bytes whole = dsf(DsfSpec{});
  // 60 bytes end inside the fmt chunk: 28 for the opening chunk and 12 for the chunk header leave
  // 20 of the 40 body bytes.
  Bytes head_cut(whole.begin(), whole.begin() + 60);
  Bytes frm8_other = {'F', 'R', 'M', '8', 0, 0, 0, 0, 0, 0, 0, 4, 'A', 'I', 'F', 'F'};
  Bytes dst_chunk = dff(DffSpec{});
  // Replace the sound chunk's id (the one followed by its size, 20000) with "DST ".
  const uint8_t sound_size[8] = {0, 0, 0, 0, 0, 0, 0x4E, 0x20};
  // Starting at 16 passes the FRM8 header and the form type, which is also "DSD ". Comparing the
  // size as well tells the sound chunk from the same four letters inside CMPR.
  for (size_t i = 16; i + 12 < dst_chunk.size(); ++i)
    if (memcmp(&dst_chunk[i], "DSD ", 4) == 0 && memcmp(&dst_chunk[i + 4], sound_size, 8) == 0) {
      memcpy(&dst_chunk[i], "DST ", 4);
      break;
    }
  struct Case {
    const char* what;
    Bytes file;
    const char* line;  // "" = no line expected
  } cases[] = {
      {"4-byte file", {'D', 'S', 'D', ' '}, ""},
      {"not DSD", Bytes(100, 'x'), "not a DSF or DSDIFF file"},
      {"FRM8 of another form", frm8_other, "not a DSDIFF file"},
      {"DSF not raw", dsf(bad_format), "DSF format 1 is not DSD raw"},
      {"DSF 9 channels", dsf(nine), "DSF: 9 channels, 2822400 Hz, 4096-byte blocks - not playable"},
      {"DSF block too large", dsf(huge_block), "DSF: 2 channels, 2822400 Hz, 70000-byte blocks - not playable"},
      {"DSF data before its format", dsf(data_first), "DSF data before its format"},
      {"DSDIFF DST in CMPR", dff(dst), "DSDIFF compression 'DST ' (DST) is not supported"},
      {"DSDIFF DST chunk", dst_chunk, "DST-compressed DSDIFF is not supported"},
      {"DSDIFF sound before its properties", dff(sound_first), "DSDIFF sound data before its properties"},
      {"DSDIFF 9 channels", dff(many), "DSDIFF: 9 channels - not playable"},
      {"DSF cut in its head", head_cut, ""},
  };
  for (const Case& c : cases) {
    dectest::reset_fakes();
    output(true, 1, 0);
    std::string log;
    dectest::DecodeResult r = run(c.file, &log);
    EXPECT_EQ(r.state, uint32_t(DEC_FAILED)) << c.what;
    EXPECT_TRUE(r.samples.empty()) << c.what;
    // With an empty line the log is not checked, only that decoding failed without samples.
    if (c.line[0]) {
      EXPECT_NE(log.find(c.line), std::string::npos) << c.what << log;
    }
  }
}

TEST_F(DsdDecoder, PublishesTheLayout) {
  output(true, 1, 0);
  Bytes file = dsf(DsfSpec{2, 2822400, 4096, 3 * 4096, 1});
  run(file);
  DsdSeekInfo info{};
  ASSERT_TRUE(dsd_copy_seek_info(&info));
  EXPECT_EQ(info.dsdiff, 0);
  // Everything before the sound is head, so the offset is the file size less 24576 sound bytes.
  EXPECT_EQ(info.audioOffset, file.size() - 3 * 2 * 4096);
  EXPECT_EQ(info.audioBytes, 3u * 2 * 4096);
  EXPECT_EQ(info.bytesPerChannel, 3u * 4096);
  EXPECT_EQ(info.blockSize, 4096u);
  EXPECT_EQ(info.lsbFirst, 1u);
  dectest::reset_fakes();
  // The second file must replace the record of the first, including its block size, which is 0 for
  // DSDIFF.
  output(true, 1, 0);
  run(dff({2, 2822400, 1000}));
  ASSERT_TRUE(dsd_copy_seek_info(&info));
  EXPECT_EQ(info.dsdiff, 1);
  EXPECT_EQ(info.audioBytes, 2000u);
  EXPECT_EQ(info.blockSize, 0u);
}

// The made-up heads of a seek parse back to the same layout with the remaining size.
TEST(DsdSeekHeader, RebuiltHeadsParseBack) {
  // One, two and six channels cover both ways the DSDIFF writer makes channel ids, the left and
  // right pair and the numbered ones.
  for (unsigned ch : {1u, 2u, 6u}) {
    for (bool dsdiff : {false, true}) {
      DsdHeader h{};
      Bytes file = dsdiff ? dff({ch, 2822400, 1000}) : dsf({ch, 2822400, 4096, 8192, 1});
      ASSERT_TRUE(dsd_parse_head_bytes(file.data(), file.size(), &h));
      uint8_t head[kDsdSeekHeaderMax];
      size_t len = seek_header_dsd(h.info, 4096, head);
      EXPECT_EQ(len, dsdiff ? 74 + 4 * ch : 92u);
      Bytes rebuilt(head, head + len);
      // Zero bytes stand for the remaining sound; the parser stops at the sound chunk's header and
      // does not look at them.
      rebuilt.resize(len + 4096 * ch, 0);
      DsdHeader back{};
      ASSERT_TRUE(dsd_parse_head_bytes(rebuilt.data(), rebuilt.size(), &back)) << ch << dsdiff;
      EXPECT_EQ(back.info.audioOffset, len);
      EXPECT_EQ(back.info.channels, ch);
      EXPECT_EQ(back.info.dsdRate, 2822400u);
      EXPECT_EQ(back.info.lsbFirst, h.info.lsbFirst);
      EXPECT_EQ(back.info.audioBytes, 4096u * ch);
      // For DSDIFF the parser stores the whole chunk size in bytesPerChannel, so 4096 per channel
      // would match for one channel but not for two or six.
      if (!dsdiff) {
        EXPECT_EQ(back.info.bytesPerChannel, 4096u);
      }
    }
  }
}

}  // namespace
