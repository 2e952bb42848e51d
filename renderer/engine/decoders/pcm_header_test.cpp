/*
 * Checks the header parsers and the sample converter against tables of expected values. The case
 * builders assemble whole files in memory with the pcmfiles helpers, and check() sends each
 * through pcm_parse_head_bytes and compares the result, the log text and, for parsed heads, every
 * format and position field. The remaining tests call the kind, rate and sample functions
 * directly, for edges that are easier to reach without a whole file around them.
 */
#include "renderer/engine/decoders/pcm_header.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "renderer/engine/decoders/pcm_test_files.h"

namespace {

using namespace pcmfiles;

// One file and what parsing it must give. For a file that is not parsed only result and error are
// compared, so those rows leave the numbers at 0. error is a borrowed pointer: text built at run
// time must outlive the returned table.
struct HeadCase {
  const char* what;
  Bytes file;
  PcmHeadResult result;
  uint32_t rate, bytes, channels, valid;
  bool bigEndian, isFloat;
  uint64_t dataOffset, dataBytes;
  const char* error;  // expected log text, "" for none
};

// The walk stops before the samples, so the filler value has no effect on a result; only its
// length does.
Bytes data_of(size_t n) { return Bytes(n, 0x11); }

std::vector<HeadCase> wav_cases() {
  std::vector<HeadCase> v;
  // Offset 44 is the 12-byte head, 24 for the fmt chunk (8 + 16) and 8 for the data chunk's own
  // head.
  v.push_back({"16-bit stereo", wav(2, 44100, 2, data_of(4000)), PcmHeadResult::Parsed, 44100, 2,
               2, 16, false, false, 44, 4000, ""});
  {
    Bytes chunks = chunk("fmt ", fmt_body(1, 1, 48000, 3, 24));
    append(chunks, chunk("LIST", data_of(27)));  // odd: pad byte
    append(chunks, chunk("data", data_of(300)));
    // The 27-byte LIST chunk takes 8 + 27 + 1 = 36 bytes. If the pad byte were not skipped, the
    // next chunk head would be read one byte early and "data" would not be recognized.
    v.push_back({"odd chunk before the data is padded", riff("RIFF", chunks),
                 PcmHeadResult::Parsed, 48000, 3, 1, 24, false, false, 12 + 24 + 36 + 8, 300, ""});
  }
  // The container stays 4 bytes wide while validBits drops to 24. The extensible fmt chunk takes 8
  // + 40 = 48 bytes, which moves the data to 68.
  v.push_back({"extensible 24 valid bits in 32", riff("RIFF", [] {
                 Bytes c = chunk("fmt ", fmt_extensible(2, 96000, 4, 32, 24, 1));
                 append(c, chunk("data", data_of(80)));
                 return c;
               }()),
               PcmHeadResult::Parsed, 96000, 4, 2, 24, false, false, 12 + 48 + 8, 80, ""});
  v.push_back({"extensible valid bits 0 takes the bits", riff("RIFF", [] {
                 Bytes c = chunk("fmt ", fmt_extensible(2, 44100, 3, 24, 0, 1));
                 append(c, chunk("data", data_of(60)));
                 return c;
               }()),
               PcmHeadResult::Parsed, 44100, 3, 2, 24, false, false, 68, 60, ""});
  v.push_back({"extensible valid bits above the bits take the bits", riff("RIFF", [] {
                 Bytes c = chunk("fmt ", fmt_extensible(2, 44100, 2, 16, 20, 1));
                 append(c, chunk("data", data_of(40)));
                 return c;
               }()),
               PcmHeadResult::Parsed, 44100, 2, 2, 16, false, false, 68, 40, ""});
  // The float flag has to come from the inner code 3, since the outer tag is the same as for the
  // integer cases above.
  v.push_back({"extensible float", riff("RIFF", [] {
                 Bytes c = chunk("fmt ", fmt_extensible(2, 44100, 4, 32, 32, 3));
                 append(c, chunk("data", data_of(40)));
                 return c;
               }()),
               PcmHeadResult::Parsed, 44100, 4, 2, 32, false, true, 68, 40, ""});
  {
    Bytes ext = fmt_extensible(2, 44100, 2, 16, 16, 1);
    // 24 bytes end just before the inner format code at bytes 24 and 25, so the message falls back
    // to the outer tag: 0xFFFE is 65534.
    ext.resize(24);
    Bytes c = chunk("fmt ", ext);
    append(c, chunk("data", data_of(40)));
    v.push_back({"extensible fmt shorter than 26", riff("RIFF", c), PcmHeadResult::Failed, 0, 0,
                 0, 0, false, false, 0, 0, "WAV format 65534 (2 channels, 44100 Hz) is not plain PCM"});
  }
  v.push_back({"ADPCM", wav(2, 22050, 2, data_of(40), 2), PcmHeadResult::Failed, 0, 0, 0, 0,
               false, false, 0, 0, "WAV format 2 (2 channels, 22050 Hz) is not plain PCM"});
  // The refusal has to come before the block align is divided by the channel count.
  v.push_back({"zero channels", riff("RIFF", [] {
                 Bytes c = chunk("fmt ", fmt_body(1, 0, 44100, 2, 16));
                 append(c, chunk("data", data_of(40)));
                 return c;
               }()),
               PcmHeadResult::Failed, 0, 0, 0, 0, false, false, 0, 0,
               "WAV format 1 (0 channels, 44100 Hz) is not plain PCM"});
  // Code 3 passes the plain PCM test, so it is the width check that refuses this row and the next.
  v.push_back({"64-bit float is refused", wav(2, 44100, 8, data_of(64), 3), PcmHeadResult::Failed,
               0, 0, 0, 0, false, false, 0, 0,
               "WAV float samples of 8 bytes are not supported - only 32-bit float is played"});
  v.push_back({"24-bit float is refused", wav(2, 44100, 3, data_of(60), 3), PcmHeadResult::Failed,
               0, 0, 0, 0, false, false, 0, 0,
               "WAV float samples of 3 bytes are not supported - only 32-bit float is played"});
  v.push_back({"data before fmt", riff("RIFF", chunk("data", data_of(8))), PcmHeadResult::Failed,
               0, 0, 0, 0, false, false, 0, 0, "WAV data before its format"});
  {
    Bytes short_fmt = fmt_body(1, 2, 44100, 2, 16);
    // Below 16 the walk gives up on the chunk size alone, before reading the body, and leaves the
    // error empty.
    short_fmt.resize(14);
    Bytes c = chunk("fmt ", short_fmt);
    append(c, chunk("data", data_of(8)));
    v.push_back({"fmt shorter than 16", riff("RIFF", c), PcmHeadResult::Failed, 0, 0, 0, 0, false,
                 false, 0, 0, ""});
  }
  {
    Bytes c = chunk("fmt ", fmt_body(1, 2, 44100, 2, 16));
    // The chunk declares size 0 although 8 bytes follow. The head still parses, and dataBytes
    // stays 0, which stands for unknown.
    append(c, chunk("data", data_of(8), false, 0));
    v.push_back({"data size 0 while streaming", riff("RIFF", c), PcmHeadResult::Parsed, 44100, 2,
                 2, 16, false, false, 44, 0, ""});
  }
  // The offset adds the 12-byte head, the ds64 chunk (36), the fmt chunk (24) and the data chunk's
  // head (8), giving 80. Only 16 bytes of ds64 are read, so this also covers skipping the rest of
  // its body.
  v.push_back({"RF64 size from ds64", rf64(2, 192000, 3, data_of(600)), PcmHeadResult::Parsed,
               192000, 3, 2, 24, false, false, 12 + 36 + 24 + 8, 600, ""});
  {
    Bytes c = chunk("fmt ", fmt_body(1, 2, 44100, 2, 16));
    // The all-ones size asks for a ds64 value; with none seen, the length must come out as 0 and
    // not as 4294967295.
    append(c, chunk("data", data_of(8), false, 0xFFFFFFFF));
    v.push_back({"RF64 size without ds64 is unknown", riff("BW64", c), PcmHeadResult::Parsed,
                 44100, 2, 2, 16, false, false, 44, 0, ""});
  }
  // Rates outside what any device plays are a damaged head, not a track that
  // waits for a device for ever.
  for (uint32_t rate : {1000u, 1536000u})
    v.push_back({"a rate at the edge of the range", wav(2, rate, 2, data_of(40)), PcmHeadResult::Parsed, rate, 2, 2,
                 16, false, false, 44, 40, ""});
  // The values sit just outside both limits and at the extremes. Each rate has its own static
  // string because the rows keep c_str() pointers that are read after this function has returned;
  // sharing one string would change the text under earlier rows.
  for (uint32_t rate : {1u, 999u, 1536001u, 4294967295u}) {
    static std::string errors[4];
    std::string& e = errors[rate == 1u ? 0 : rate == 999u ? 1 : rate == 1536001u ? 2 : 3];
    e = "WAV sample rate " + std::to_string(rate) + " Hz is outside 1000 to 1536000 Hz - the header is damaged";
    v.push_back({"a rate outside the range is refused", wav(2, rate, 2, data_of(40)), PcmHeadResult::Failed, 0, 0, 0,
                 0, false, false, 0, 0, e.c_str()});
  }
  {
    Bytes cut = wav(2, 44100, 2, data_of(40));
    // The fmt body starts at byte 20 and needs 16, but only 10 are left. The memory source refuses
    // the read and the walk fails without a message.
    cut.resize(30);
    v.push_back({"the file ends inside fmt", cut, PcmHeadResult::Failed, 0, 0, 0, 0, false, false,
                 0, 0, ""});
  }
  return v;
}

std::vector<HeadCase> aiff_cases() {
  std::vector<HeadCase> v;
  v.push_back({"AIFF 16-bit stereo", aiff(2, 44100, 16, data_of(400)), PcmHeadResult::Parsed,
               44100, 2, 2, 16, true, false, 12 + 26 + 16, 400, ""});
  v.push_back({"AIFF 24-bit", aiff(1, 96000, 24, data_of(300)), PcmHeadResult::Parsed, 96000, 3,
               1, 24, true, false, 54, 300, ""});
  // 20 bits round up to 3 bytes, while validBits keeps the 20 the head states.
  v.push_back({"AIFF 20-bit in 3 bytes", aiff(2, 48000, 20, data_of(60)), PcmHeadResult::Parsed,
               48000, 3, 2, 20, true, false, 54, 60, ""});
  // The "sowt" id is the one accepted compression that turns bigEndian off; the chunk sizes
  // themselves are still big-endian.
  v.push_back({"AIFC sowt is little-endian", aifc(2, 44100, 16, "sowt", data_of(40)),
               PcmHeadResult::Parsed, 44100, 2, 2, 16, false, false, 12 + 12 + 32 + 16, 40, ""});
  v.push_back({"AIFC NONE", aifc(2, 44100, 24, "NONE", data_of(60)), PcmHeadResult::Parsed, 44100,
               3, 2, 24, true, false, 72, 60, ""});
  v.push_back({"AIFC fl32", aifc(2, 48000, 32, "fl32", data_of(80)), PcmHeadResult::Parsed, 48000,
               4, 2, 32, true, true, 72, 80, ""});
  // Refused by its id, before the sample size is looked at. The 24-bit "fl32" row below has an
  // accepted id and fails on its width instead.
  v.push_back({"AIFC fl64 is refused", aifc(2, 48000, 64, "fl64", data_of(80)),
               PcmHeadResult::Failed, 0, 0, 0, 0, false, false, 0, 0,
               "AIFC compression 'fl64' is not supported"});
  v.push_back({"AIFC ulaw is refused", aifc(1, 8000, 16, "ulaw", data_of(80)),
               PcmHeadResult::Failed, 0, 0, 0, 0, false, false, 0, 0,
               "AIFC compression 'ulaw' is not supported"});
  v.push_back({"AIFC fl32 of 24 bits is refused", aifc(2, 48000, 24, "fl32", data_of(60)),
               PcmHeadResult::Failed, 0, 0, 0, 0, false, false, 0, 0,
               "AIFC float samples of 24 bits are not supported - only 32-bit float is played"});
  v.push_back({"SSND before COMM", form("AIFF", ssnd(data_of(8))), PcmHeadResult::Failed, 0, 0, 0,
               0, false, false, 0, 0, "AIFF sound data before its format"});
  {
    Bytes c = chunk("COMM", comm_body(2, 10, 16, 44100), true);
    // The gap of 6 moves the first sample from 54 to 60 and must not count as sound: the length
    // stays 40 after the gap and the 8 leading bytes are taken off the chunk size.
    append(c, ssnd(data_of(40), 6));
    v.push_back({"SSND offset is skipped", form("AIFF", c), PcmHeadResult::Parsed, 44100, 2, 2,
                 16, true, false, 12 + 26 + 16 + 6, 40, ""});
  }
  {
    Bytes body = comm_body(2, 10, 16, 44100);
    body[8] = 0x3F;  // exponent 16382: below one
    body[9] = 0xFE;
    Bytes c = chunk("COMM", body, true);
    append(c, ssnd(data_of(40)));
    // pcm_aiff_rate gives 0 for this exponent, and the zero check comes before the range check, so
    // no message is expected.
    v.push_back({"a rate below 1 Hz is refused", form("AIFF", c), PcmHeadResult::Failed, 0, 0, 0,
                 0, false, false, 0, 0, ""});
  }
  // 2822400 converts correctly, as the AiffRates test shows, so its refusal here comes from the
  // range limit and not from the conversion. The static strings again keep the c_str() pointers
  // valid after the return.
  for (uint32_t rate : {999u, 1536001u, 2822400u}) {
    static std::string errors[3];
    std::string& e = errors[rate == 999u ? 0 : rate == 1536001u ? 1 : 2];
    e = "AIFF sample rate " + std::to_string(rate) + " Hz is outside 1000 to 1536000 Hz - the header is damaged";
    v.push_back({"an AIFF rate outside the range is refused", aiff(2, rate, 16, data_of(40)), PcmHeadResult::Failed,
                 0, 0, 0, 0, false, false, 0, 0, e.c_str()});
  }
  v.push_back({"an AIFF rate at the top of the range", aiff(2, 1536000, 16, data_of(40)), PcmHeadResult::Parsed,
               1536000, 2, 2, 16, true, false, 54, 40, ""});
  {
    Bytes body = comm_body(2, 10, 16, 44100);
    // Two bytes under the minimum of 18, so the walk stops before reading the body and the error
    // stays empty.
    body.resize(16);
    Bytes c = chunk("COMM", body, true);
    append(c, ssnd(data_of(40)));
    v.push_back({"COMM shorter than 18", form("AIFF", c), PcmHeadResult::Failed, 0, 0, 0, 0, false,
                 false, 0, 0, ""});
  }
  return v;
}

// ASSERT_EQ leaves only this function when it fails, so the loops in the table tests still go on
// to the remaining rows. The row's name is added to each failure, since all rows share these
// lines.
void check(const HeadCase& c) {
  PcmHeader h{};
  PcmHeadResult r = pcm_parse_head_bytes(c.file.data(), c.file.size(), &h);
  ASSERT_EQ(int(r), int(c.result)) << c.what;
  EXPECT_EQ(std::string(h.error), c.error) << c.what;
  if (r != PcmHeadResult::Parsed) return;
  EXPECT_EQ(h.format.rate, c.rate) << c.what;
  EXPECT_EQ(h.format.bytesPerSample, c.bytes) << c.what;
  EXPECT_EQ(h.format.channels, c.channels) << c.what;
  EXPECT_EQ(h.format.validBits, c.valid) << c.what;
  EXPECT_EQ(h.format.bigEndian, c.bigEndian) << c.what;
  EXPECT_EQ(h.format.isFloat, c.isFloat) << c.what;
  EXPECT_EQ(h.dataOffset, c.dataOffset) << c.what;
  EXPECT_EQ(h.dataBytes, c.dataBytes) << c.what;
  EXPECT_EQ(h.position, c.dataOffset) << c.what << ": the walk stops at the first sample";
}

TEST(PcmHeader, WavTable) {
  for (const HeadCase& c : wav_cases()) check(c);
}

TEST(PcmHeader, AiffTable) {
  for (const HeadCase& c : aiff_cases()) check(c);
}

TEST(PcmHeader, HeadKinds) {
  // The container id alone is not enough: the type at byte 8 must match as well. Lengths are
  // passed explicitly because the literals contain zero bytes.
  EXPECT_EQ(pcm_head_kind(reinterpret_cast<const uint8_t*>("RIFF\0\0\0\0AVI "), 12),
            PcmHeadKind::None);
  // All the bytes match, but a length of 11 cuts off the last letter, so the answer is None.
  EXPECT_EQ(pcm_head_kind(reinterpret_cast<const uint8_t*>("RIFF\0\0\0\0WAVE"), 11),
            PcmHeadKind::None);
  EXPECT_EQ(pcm_head_kind(reinterpret_cast<const uint8_t*>("BW64\0\0\0\0WAVE"), 12),
            PcmHeadKind::Wav);
  EXPECT_EQ(pcm_head_kind(reinterpret_cast<const uint8_t*>("FORM\0\0\0\0AIFC"), 12),
            PcmHeadKind::Aifc);
  // Seven bytes are fewer than a head needs, and such input counts as headerless, not as a failed
  // head.
  Bytes seven(7, 0x42);
  PcmHeader h{};
  EXPECT_EQ(int(pcm_parse_head_bytes(seven.data(), seven.size(), &h)),
            int(PcmHeadResult::Headerless));
}

TEST(PcmHeader, AiffRates) {
  // 1 is the smallest rate the function can return; it uses the largest shift, 63.
  EXPECT_EQ(pcm_aiff_rate(extended(44100).data()), 44100u);
  EXPECT_EQ(pcm_aiff_rate(extended(1).data()), 1u);
  EXPECT_EQ(pcm_aiff_rate(extended(2822400).data()), 2822400u);
  // Exponent 16398 with 44100 shifted left by 48: the form most writers use.
  Bytes e;
  put_be(e, 16398, 2);
  put_be(e, uint64_t(44100) << 48, 8);
  // The shift is 16446 - 16398 = 48, which undoes the shift used to build the mantissa.
  EXPECT_EQ(pcm_aiff_rate(e.data()), 44100u);
  Bytes low;
  // One exponent below the range: with the top mantissa bit set the value is 0.5, which has no
  // integer part.
  put_be(low, 16382, 2);
  put_be(low, uint64_t(1) << 63, 8);
  EXPECT_EQ(pcm_aiff_rate(low.data()), 0u);
  Bytes high;
  // One exponent above the range: the value is 2^32, one more than 32 bits can hold.
  put_be(high, 16415, 2);
  put_be(high, uint64_t(1) << 63, 8);
  EXPECT_EQ(pcm_aiff_rate(high.data()), 0u);
}

// Covers each path of the converter: unsigned 8-bit, integers in both byte orders, and floats
// inside, at and beyond full scale. want is unsigned so that negative results can be written as
// bit patterns.
TEST(PcmSample, ConversionTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool bigEndian, isFloat;
    uint32_t want;
  };
  // Copies the float's bits unchanged into an integer and writes them in the chosen byte order, so
  // the converter has to rebuild the same bits.
  auto f32 = [](float v, bool be) {
    uint32_t raw;
    memcpy(&raw, &v, 4);
    Bytes b;
    if (be)
      put_be(b, raw, 4);
    else
      put_le(b, raw, 4);
    return b;
  };
  // Integers end up left-justified, so 16-bit 0x1234 becomes 0x12340000. The single byte 0x80 is
  // silence in little-endian and the lowest value in big-endian. Float 1.0 scales to 2^31, one too
  // many for the type, and is limited to 0x7FFFFFFF; -0.5 gives -2^30, or 0xC0000000.
  const Case cases[] = {
      {"WAV 8-bit 0x80 is silence", {0x80}, false, false, 0},
      {"WAV 8-bit 0xFF", {0xFF}, false, false, 0x7F000000},
      {"WAV 8-bit 0x00", {0x00}, false, false, 0x80000000},
      {"AIFF 8-bit 0x80 is signed", {0x80}, true, false, 0x80000000},
      {"16-bit LE", {0x34, 0x12}, false, false, 0x12340000},
      {"16-bit BE", {0x12, 0x34}, true, false, 0x12340000},
      {"24-bit LE negative", {0x01, 0x00, 0x80}, false, false, 0x80000100},
      {"24-bit BE", {0x7F, 0xFF, 0xFF}, true, false, 0x7FFFFF00},
      {"32-bit LE", {0x78, 0x56, 0x34, 0x12}, false, false, 0x12345678},
      {"float 1.0", f32(1.0f, false), false, true, 0x7FFFFFFF},
      {"float -1.0", f32(-1.0f, false), false, true, 0x80000000},
      {"float 0.5", f32(0.5f, false), false, true, 0x40000000},
      {"float -0.5 big-endian", f32(-0.5f, true), true, true, 0xC0000000},
      {"float above full scale", f32(3.0f, false), false, true, 0x7FFFFFFF},
      {"float NaN is silence", f32(std::nanf(""), false), false, true, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(uint32_t(pcm_sample_to_s32(c.bytes.data(), uint32_t(c.bytes.size()), c.bigEndian,
                                         c.isFloat)),
              c.want)
        << c.what;
}

}  // namespace
