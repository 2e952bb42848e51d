/*
 * Pins the rules for choosing a decoder and an output rate, largely with tables whose rows hold an
 * input and the expected result. The first groups follow a track's path: sniffing, MIME type,
 * extension, then the verdict on head against data. Later groups cover displayed names, rate
 * targets, full output-rate calls with their log texts, and the limits on the switches. Tests that
 * depend on registered decoders or call dec_output_rate use the DecoderTest fixture. The switches
 * are process-wide, so the tests that change them also put some values back.
 */
#include "renderer/engine/decoder_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderer/dsp/output_writer.h"
#include "renderer/dsp/upsampler.h"
#include "renderer/dsp/upsampler_control.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/decoder_test_support.h"

namespace {

std::vector<uint8_t> bytes_of(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(uint8_t(b));
  return v;
}

// The bytes of a literal, embedded zeros included, padded with zeros.
template <size_t N>
std::vector<uint8_t> text_bytes(const char (&s)[N], size_t pad_to = 0) {
  // N counts the terminator, so N - 1 bytes are copied. Taking the length from the array type
  // keeps embedded zeros: "fLaC\0\0\0\x22" gives 8 bytes, where strlen would give 4.
  std::vector<uint8_t> v(s, s + N - 1);
  // Padding only lengthens; a literal already longer than pad_to is left whole.
  if (v.size() < pad_to) v.resize(pad_to, 0);
  return v;
}

// Forty bytes, with the marker at byte 28 and the name in bytes 29 to 32, which are the places
// decoder_sniff reads.
std::vector<uint8_t> ogg_flac_page() {
  std::vector<uint8_t> v = text_bytes("OggS", 40);
  v[28] = 0x7F;
  memcpy(&v[29], "FLAC", 4);
  return v;
}

// When found is false, the code, variant and name of a row are not compared.
struct SniffCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool found;
  char code;
  char variant;
  const char* name;
};

TEST(DecoderSniff, FirstBytesTable) {
  std::vector<uint8_t> riff = text_bytes("RIFF\x24\0\0\0WAVEfmt ", 16);
  std::vector<uint8_t> rf64 = text_bytes("RF64\xff\xff\xff\xffWAVE", 12);
  std::vector<uint8_t> bw64 = text_bytes("BW64\0\0\0\0WAVE", 12);
  std::vector<uint8_t> aiff = text_bytes("FORM\0\0\0\0AIFF", 12);
  std::vector<uint8_t> aifc = text_bytes("FORM\0\0\0\0AIFC", 12);
  // The container tag is right but the form is not WAVE, so the tag alone must not be enough.
  std::vector<uint8_t> riff_avi = text_bytes("RIFF\0\0\0\0AVI ", 12);
  // Eleven bytes: the tag is complete but the form name lacks its last letter.
  std::vector<uint8_t> short_riff = text_bytes("RIFF\0\0\0\0WAV", 11);
  std::vector<uint8_t> ogg_flac = ogg_flac_page();
  std::vector<uint8_t> ogg_flac_32 = ogg_flac;
  // The cut removes the final C of the name at byte 32, so the page falls back to Ogg Vorbis.
  ogg_flac_32.resize(32);  // needs more than 32 bytes
  std::vector<uint8_t> vorbis = text_bytes("OggS", 40);
  // The literal is split because a hex escape takes in every hex digit after it, and the f of
  // "ftyp" is one.
  std::vector<uint8_t> mp4 = text_bytes("\0\0\0\x20" "ftypM4A ", 12);
  const SniffCase cases[] = {
      {"native FLAC", text_bytes("fLaC\0\0\0\x22"), true, 'f', 0, "FLAC"},
      {"RIFF WAVE", riff, true, 'p', 0, "WAV"},
      {"RF64", rf64, true, 'p', 0, "WAV"},
      {"BW64", bw64, true, 'p', 0, "WAV"},
      {"AIFF", aiff, true, 'p', 0, "AIFF"},
      {"AIFC", aifc, true, 'p', 0, "AIFF"},
      {"RIFF of another form", riff_avi, false, 0, 0, nullptr},
      {"WAVE needs 12 bytes", short_riff, false, 0, 0, nullptr},
      {"Ogg FLAC", ogg_flac, true, 'f', 'o', "FLAC"},
      {"Ogg FLAC needs more than 32 bytes", ogg_flac_32, true, 'o', 0, "Ogg Vorbis"},
      {"Ogg Vorbis", vorbis, true, 'o', 0, "Ogg Vorbis"},
      {"MP4", mp4, true, 'a', 'm', "MP4"},
      {"DSF", text_bytes("DSD \x1c\0\0\0"), true, 'd', 0, "DSD"},
      {"DSDIFF", text_bytes("FRM8\0\0\0\0"), true, 'd', 0, "DSD"},
      {"ADTS", bytes_of({0xFF, 0xF1, 0x50, 0x80}), true, 'a', 'a', "AAC"},
      {"ADTS MPEG-2", bytes_of({0xFF, 0xF9, 0x50, 0x80}), true, 'a', 'a', "AAC"},
      {"MP3 frame", bytes_of({0xFF, 0xFB, 0x90, 0x64}), true, 'm', 0, "MP3"},
      {"0xFF followed by a low byte", bytes_of({0xFF, 0x10}), false, 0, 0, nullptr},
      {"one byte", bytes_of({0xFF}), false, 0, 0, nullptr},
      {"ID3 alone is not sniffed", text_bytes("ID3\x04\0\0\0\0\0\0"), false, 0, 0, nullptr},
      {"nothing", {}, false, 0, 0, nullptr},
  };
  for (const SniffCase& c : cases) {
    DecoderChoice choice{};
    const char* name = nullptr;
    // The empty row may pass a null pointer; a size of 0 makes the function return before it
    // reads.
    bool found = decoder_sniff(c.bytes.data(), c.bytes.size(), &choice, &name);
    EXPECT_EQ(found, c.found) << c.what;
    // A miss leaves choice and name unwritten, so there is nothing more to compare.
    if (!found || !c.found) continue;
    EXPECT_EQ(choice.code, c.code) << c.what;
    EXPECT_EQ(choice.variant, c.variant) << c.what;
    EXPECT_STREQ(name, c.name) << c.what;
  }
}

// Covers the params flags, which the table above does not compare. The null name shows that this
// output is optional.
TEST(DecoderSniff, FlagsOfTheChoices) {
  std::vector<uint8_t> ogg = ogg_flac_page();
  DecoderChoice c{};
  ASSERT_TRUE(decoder_sniff(ogg.data(), ogg.size(), &c, nullptr));
  EXPECT_EQ(c.params.oggFlac, 1);
  std::vector<uint8_t> adts = bytes_of({0xFF, 0xF1});
  // c is reused without a reset, because each hit overwrites the whole choice and no flag carries
  // over from the step before.
  ASSERT_TRUE(decoder_sniff(adts.data(), adts.size(), &c, nullptr));
  EXPECT_EQ(c.params.adts, 1);
  std::vector<uint8_t> aiff = text_bytes("FORM\0\0\0\0AIFF", 12);
  ASSERT_TRUE(decoder_sniff(aiff.data(), aiff.size(), &c, nullptr));
  EXPECT_EQ(c.params.bigEndian, 1);
}

// Zeros in bytes, rate and channels mean that the type states no layout; only the L16 and L24 rows
// fill them.
struct TypeCase {
  const char* type;
  bool found;
  char code;
  char variant;
  uint32_t bytes, rate, channels;
  uint8_t bigEndian;
};

TEST(DecoderContentType, MimeTable) {
  // The rows mix letter case, blanks and parameters. Without a rate, or with rate=0, L16 gets
  // 44100, and channels=5 becomes 2. "audio/flacx" shows that the whole type must match, not just
  // its beginning.
  const TypeCase cases[] = {
      {"audio/flac", true, 'f', 0, 0, 0, 0, 0},
      {"Audio/FLAC; charset=binary", true, 'f', 0, 0, 0, 0, 0},
      {"audio/x-flac \t", true, 'f', 0, 0, 0, 0, 0},
      {"audio/mpeg", true, 'm', 0, 0, 0, 0, 0},
      {"audio/x-mp3", true, 'm', 0, 0, 0, 0, 0},
      {"audio/vnd.wave", true, 'p', 0, 0, 0, 0, 0},
      {"audio/x-aiff", true, 'p', 0, 0, 0, 0, 1},
      {"audio/L24;rate=96000;channels=1", true, 'p', 0, 3, 96000, 1, 1},
      {"audio/l16;channels=5", true, 'p', 0, 2, 44100, 2, 1},
      {"audio/L16; rate = 48000 ; channels= 2", true, 'p', 0, 2, 48000, 2, 1},
      {"audio/L16;rate=0", true, 'p', 0, 2, 44100, 2, 1},
      {"application/ogg", true, 'o', 0, 0, 0, 0, 0},
      {"audio/x-m4a", true, 'a', 'm', 0, 0, 0, 0},
      {"audio/aacp", true, 'a', 'a', 0, 0, 0, 0},
      {"audio/x-dsf", true, 'd', 0, 0, 0, 0, 0},
      {"audio/flacx", false, 0, 0, 0, 0, 0, 0},
      {"text/html", false, 0, 0, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0, 0, 0},
  };
  for (const TypeCase& c : cases) {
    DecoderChoice choice{};
    EXPECT_EQ(decoder_from_content_type(c.type, &choice), c.found) << c.type;
    if (!c.found) continue;
    EXPECT_EQ(choice.code, c.code) << c.type;
    EXPECT_EQ(choice.variant, c.variant) << c.type;
    EXPECT_EQ(choice.params.bytesPerSample, c.bytes) << c.type;
    EXPECT_EQ(choice.params.rate, c.rate) << c.type;
    EXPECT_EQ(choice.params.channels, c.channels) << c.type;
    EXPECT_EQ(choice.params.bigEndian, c.bigEndian) << c.type;
  }
  // A null type is refused before choice is used.
  EXPECT_FALSE(decoder_from_content_type(nullptr, nullptr));
}

TEST(DecoderExtension, UrlTable) {
  struct Case {
    const char* url;
    char code;  // 0: no choice
  };
  // The rows without a choice each break one rule: a dot in a folder name, an extension over seven
  // characters, an empty or unknown one, or a dot that appears only in the query.
  const Case cases[] = {
      {"http://host/music/track.FLAC?sid=1", 'f'},
      {"http://host/a/b.flc#frag", 'f'},
      {"http://host/music.dir/track", 0},
      {"http://host/track.abcdefgh", 0},  // eight characters
      {"http://host/track.", 0},
      {"http://host/x.mp2", 'm'},
      {"file:///music/x.wave", 'p'},
      {"http://host/x.aif", 'p'},
      {"http://host/x.oga", 'o'},
      {"http://host/x.m4b", 'a'},
      {"http://host/x.aac", 'a'},
      {"http://host/x.dff", 'd'},
      {"http://host/x.txt", 0},
      {"http://host/stream?format=.flac", 0},
  };
  for (const Case& c : cases) {
    DecoderChoice choice{};
    bool found = decoder_from_extension(c.url, &choice);
    EXPECT_EQ(found, c.code != 0) << c.url;
    if (found) {
      EXPECT_EQ(choice.code, c.code) << c.url;
    }
  }
  // The table compares the code alone, and MP4 and ADTS share 'a'. This checks that ".aac" selects
  // the ADTS variant and its flag.
  DecoderChoice aac{};
  ASSERT_TRUE(decoder_from_extension("http://h/x.aac", &aac));
  EXPECT_EQ(aac.variant, 'a');
  EXPECT_EQ(aac.params.adts, 1);
}

// A head choice and a Reopen verdict both need dec_registered to accept the code, which the plain
// tests above do not depend on.
class DecoderHead : public dectest::DecoderTest {};

TEST_F(DecoderHead, FirstHintThatNamesADecoder) {
  DecoderChoice c{};
  // The first type names no decoder, so the second decides, ahead of an extension that says MP3.
  ASSERT_TRUE(decoder_from_head("application/octet-stream", "audio/flac", "http://h/x.mp3", &c));
  EXPECT_EQ(c.code, 'f');
  // The URL is stored although it did not decide the choice.
  EXPECT_STREQ(c.params.url, "http://h/x.mp3");
  // Empty types count as no hint, and the search moves on to the extension.
  ASSERT_TRUE(decoder_from_head("", "", "http://h/x.mp3", &c));
  EXPECT_EQ(c.code, 'm');
  EXPECT_FALSE(decoder_from_head("text/plain", nullptr, "http://h/x", &c));
}

TEST_F(DecoderHead, DecisionTable) {
  // Heads built by hand have variant 0 unless it is set, which stands for native FLAC in the case
  // of 'f'.
  DecoderChoice mp3{};
  mp3.code = 'm';
  DecoderChoice flac{};
  flac.code = 'f';
  DecoderChoice wav{};
  wav.code = 'p';
  std::vector<uint8_t> flac_data = text_bytes("fLaC\0\0\0\x22", 64);
  std::vector<uint8_t> aiff_data = text_bytes("FORM\0\0\0\0AIFF", 64);
  std::vector<uint8_t> id3 = text_bytes("ID3\x04", 64);
  std::vector<uint8_t> junk = text_bytes("<html>", 64);
  std::vector<uint8_t> ogg_flac = ogg_flac_page();
  std::vector<uint8_t> vorbis = text_bytes("OggS", 64);
  DecoderChoice ogg_flac_head{};
  ogg_flac_head.code = 'f';
  ogg_flac_head.variant = 'o';

  struct Case {
    const char* what;
    // A reference, so the vectors above must outlive the table.
    const std::vector<uint8_t>& data;
    bool head;
    DecoderChoice headChoice;
    bool forced;
    DecoderVerdict verdict;
    // 0 means that the data is not recognised; it also gives the expected dataFound.
    char dataCode;
  };
  // WAV against AIFF stands because both are 'p' with variant 0, while native against Ogg FLAC
  // reopens on the variant alone. The forced row still expects the data's 'f', since sniffing runs
  // before the forced exit. ID3 counts as MP3 only in the row without a head.
  const Case cases[] = {
      {"audio/mpeg head, FLAC data: reopen", flac_data, true, mp3, false, DecoderVerdict::Reopen,
       'f'},
      {"the reopened head is not checked again", flac_data, true, mp3, true,
       DecoderVerdict::HeadStands, 'f'},
      {"matching head", flac_data, true, flac, false, DecoderVerdict::HeadStands, 'f'},
      {"WAV head, AIFF data: both PCM", aiff_data, true, wav, false, DecoderVerdict::HeadStands,
       'p'},
      {"no head, FLAC data", flac_data, false, {}, false, DecoderVerdict::Reopen, 'f'},
      {"no head, ID3 data is MP3", id3, false, {}, false, DecoderVerdict::Reopen, 'm'},
      {"head given, ID3 data not recognised", id3, true, flac, false, DecoderVerdict::HeadStands,
       0},
      {"no head, unknown data", junk, false, {}, false, DecoderVerdict::NoDecoder, 0},
      {"head, unknown data", junk, true, mp3, false, DecoderVerdict::HeadStands, 0},
      {"native FLAC head, Ogg FLAC data: variant differs", ogg_flac, true, flac, false,
       DecoderVerdict::Reopen, 'f'},
      {"Ogg FLAC head, Vorbis data", vorbis, true, ogg_flac_head, false, DecoderVerdict::Reopen,
       'o'},
  };
  for (const Case& c : cases) {
    DecoderDecision d =
        decoder_decide(c.data.data(), c.data.size(), c.head, c.headChoice, c.forced);
    // Compared as int, so a failure prints the verdicts as numbers.
    EXPECT_EQ(int(d.verdict), int(c.verdict)) << c.what;
    EXPECT_EQ(d.dataFound, c.dataCode != 0) << c.what;
    if (c.dataCode) {
      EXPECT_EQ(d.data.code, c.dataCode) << c.what;
    }
  }
}

TEST(DecoderCodecName, NamesShown) {
  DecoderChoice c{};
  c.code = 'a';
  // The adts flag decides for code 'a', not the data name: "MP4" is passed and "M4A" is shown.
  EXPECT_STREQ(decoder_codec_name(c, "MP4", nullptr, nullptr, nullptr), "M4A");
  c.params.adts = 1;
  EXPECT_STREQ(decoder_codec_name(c, "AAC", nullptr, nullptr, nullptr), "AAC");
  // Clears the adts flag set just before.
  c = {};
  c.code = 'p';
  // The name found in the data wins over a content type that says otherwise.
  EXPECT_STREQ(decoder_codec_name(c, "AIFF", "audio/wav", nullptr, nullptr), "AIFF");
  // The first text already matches, so the AIFF type after it is not looked at.
  EXPECT_STREQ(decoder_codec_name(c, nullptr, "audio/L16;rate=48000", "audio/x-aiff", nullptr),
               "LPCM");
  // The capital letters show that the search ignores case.
  EXPECT_STREQ(decoder_codec_name(c, nullptr, nullptr, nullptr, "http://h/Track.AIF"), "AIFF");
  // With no telling hint, PCM is shown as WAV.
  EXPECT_STREQ(decoder_codec_name(c, nullptr, "", "", "http://h/x"), "WAV");
  c.code = 'o';
  EXPECT_STREQ(decoder_codec_name(c, nullptr, nullptr, nullptr, nullptr), "Ogg Vorbis");
  c.code = 'z';
  EXPECT_STREQ(decoder_codec_name(c, nullptr, nullptr, nullptr, nullptr), "");
}

// From 44100, factor 4 gives exactly 176400 and passes, while factor 8 gives 352800 and fails.
// Widening to 64 bits first keeps the product from wrapping.
bool budget_to_176400(uint32_t rate, uint32_t factor) { return uint64_t(rate) * factor <= 176400; }
// Leaves the multiple and rate limits as the only bounds.
bool budget_any(uint32_t, uint32_t) { return true; }

TEST(DecoderOutputRate, UpsampleTargetTable) {
  const uint32_t all[] = {44100,  48000,  88200,  96000,  176400,
                          192000, 352800, 384000, 0};
  uint32_t costly = 0;
  // The whole multiples listed are 88200, 176400 and 352800. The last is over the budget, so 4x
  // wins and 352800 is reported as too costly.
  EXPECT_EQ(dec_upsample_target(44100, all, 0, 0, budget_to_176400, &costly), 176400u);
  EXPECT_EQ(costly, 352800u);
  EXPECT_EQ(dec_upsample_target(44100, all, 2, 0, budget_any, &costly), 88200u);
  // The cap rules out 352800, and 192000 itself is no multiple of 44100, so 176400 is left.
  EXPECT_EQ(dec_upsample_target(44100, all, 0, 192000, budget_any, &costly), 176400u);
  EXPECT_EQ(dec_upsample_target(48000, all, 0, 0, budget_any, &costly), 384000u);
  // Nothing listed lies above the track's rate, and 0 tells the caller that there is no rate to
  // upsample to.
  EXPECT_EQ(dec_upsample_target(384000, all, 0, 0, budget_any, &costly), 0u);
  const uint32_t none[] = {0};
  EXPECT_EQ(dec_upsample_target(44100, none, 0, 0, budget_any, &costly), 0u);
}

TEST(DecoderOutputRate, ResampleTargetTable) {
  const uint32_t no_family[] = {48000, 96000, 192000, 0};
  // No listed rate is a multiple of 11025, so the largest of all is taken.
  EXPECT_EQ(dec_resample_target(44100, no_family), 192000u);
  const uint32_t cap[] = {48000, 44100, 0};
  // The target may lie below the track's rate: 48000 is the only listed member of that family. The
  // list need not be sorted.
  EXPECT_EQ(dec_resample_target(96000, cap), 48000u);
  EXPECT_EQ(dec_resample_target(88200, cap), 44100u);
}

class DecoderRate : public dectest::DecoderTest {};

TEST_F(DecoderRate, OwnRateWhenListedOrUnknown) {
  const uint32_t rates[] = {44100, 96000, 0};
  EXPECT_EQ(dec_output_rate(96000, rates), 96000u);
  const uint32_t empty[] = {0};
  // An empty list means the device's rates are unknown, so the track keeps its own.
  EXPECT_EQ(dec_output_rate(32000, empty), 32000u);
  // Capture starts here, so the text holds the log of the third call only.
  testing::internal::CaptureStderr();
  EXPECT_EQ(dec_output_rate(48000, rates), 48000u);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("48000 Hz is not one this device plays and resampling is off - trying it "
                     "anyway"),
            std::string::npos)
      << log;
}

TEST_F(DecoderRate, ARateTheDeviceCannotPlayIsResampled) {
  // The flag set here is what turns an unlisted rate into a resampled one; in the test above the
  // same situation ended at the track's own rate.
  dec_enable_resampling();
  const uint32_t rates[] = {48000, 96000, 192000, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(dec_output_rate(44100, rates), 192000u);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("resampling from 44100 -> 192000"), std::string::npos) << log;
  EXPECT_NE(out_resampler(), nullptr);
  // ups_release also drops the resampler, and dec_output_rate counts on this when it starts the
  // next track.
  ups_release();
  EXPECT_EQ(out_resampler(), nullptr);
}

TEST_F(DecoderRate, UpsamplerTakesTheHighestWholeMultiple) {
  // A multiple of 0 allows up to 64x. 192000 is the highest listed rate but no multiple of 44100,
  // so 176400 is expected.
  dec_set_upsampling(true, 0, -1.0);
  const uint32_t rates[] = {44100, 88200, 176400, 192000, 0};
  EXPECT_EQ(dec_output_rate(44100, rates), 176400u);
  UpsTrackInfo info{};
  ASSERT_TRUE(ups_track_info(&info));
  EXPECT_EQ(info.outputRate, 176400u);
  EXPECT_EQ(info.word, 24u);
  EXPECT_EQ(info.order, 1u);  // the first order below -150 dBFS at 176.4 kHz
  // The 4x is made in two steps: the filter doubles the rate, then one half-band stage doubles it
  // again.
  EXPECT_NE(std::string(info.description)
                .find("; upsampled to 176400 Hz (4x), standard filter (298 taps at 2x, then 1 "
                      "half-band stage(s)), level -1.0 dB"),
            std::string::npos)
      << info.description;
  ups_release();
  EXPECT_EQ(ups_track_state(), nullptr);
  // The switch is process-wide, so it is turned off again for whatever test runs next.
  dec_set_upsampling(false, 0, 0.0);
}

TEST(DecoderUpsamplerSwitches, LimitsAndKey) {
  // Both values are out of range: 200 is held at 64 and 3.0 dB at 0.0. The limits apply even while
  // upsampling is off.
  dec_set_upsampling(false, 200, 3.0);
  EXPECT_EQ(dec_upsampler_switches().maxMultiple, 64u);
  EXPECT_EQ(dec_upsampler_switches().levelDb, 0.0);
  dec_set_upsampling(false, 8, -9.0);
  EXPECT_EQ(dec_upsampler_switches().maxMultiple, 8u);
  // Exact comparison works because a clamped level is assigned the constant itself.
  EXPECT_EQ(dec_upsampler_switches().levelDb, -6.0);
  // 17 is not an accepted width and falls back to 24, while 20 below is kept.
  dec_set_upsample_bits(17);
  EXPECT_EQ(dec_upsampler_switches().bits, 24u);
  dec_set_upsample_bits(20);
  EXPECT_EQ(dec_upsampler_switches().bits, 20u);
  // Puts the default back, since the value would stay for later tests.
  dec_set_upsample_bits(24);
  // The path is only stored, so no such file has to exist. The false flag ends the key in "not
  // placed".
  dec_set_speed_cache("/tmp/x/OrvikRenderer.upsampler", "Some CPU", false);
  // The best instruction set's name: "SSE2" or "AVX2+FMA" on x86_64, "NEON" on ARM64.
  EXPECT_EQ(std::string(dec_speed_cache_key()),
            std::string("w1|0.4.3|") + ups_isa_name(ups_best_isa()) + "|Some CPU|not placed");
  EXPECT_STREQ(dec_speed_cache_path(), "/tmp/x/OrvikRenderer.upsampler");
  UpsamplerStatus s{};
  dec_upsampler_status(&s);
  // Upsampling was last set to off, so the maximum is reported as 0 whatever figure is stored.
  EXPECT_EQ(s.maxRate, 0u);
}

}  // namespace
