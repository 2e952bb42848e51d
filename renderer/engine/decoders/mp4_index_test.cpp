/*
 * Builds MP4 boxes in memory, from the innermost outwards, and checks what the index and fragment
 * parsers make of them. The helpers nest as the format does: plain boxes, then the sample entry,
 * the tables and a whole track. A test replaces a single table or entry in an otherwise valid
 * track, so a failure points at that part. Expected offsets are worked out by hand from the chunk
 * starts and sample sizes.
 */
#include "renderer/engine/decoders/mp4_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, highest first.
void be(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  // The size field counts its own 8-byte header as well as the payload.
  be(b, payload.size() + 8, 4);
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(type[i]));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// An empty part adds nothing, which is how a test leaves a box out.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Each word is written as 4 bytes whatever its type, so this suits the version 0 layouts with
// 32-bit fields.
Bytes full(uint32_t version_flags, std::initializer_list<uint64_t> words) {
  Bytes b;
  be(b, version_flags, 4);
  for (uint64_t w : words) be(b, w, 4);
  return b;
}

// The lengths are single bytes, which works while they stay below 128; here they are 2, 17 and 22.
Bytes esds(uint8_t object) {
  Bytes asc = {0x12, 0x10};  // AAC LC, 44100 Hz, 2 channels
  Bytes dsi = {5, uint8_t(asc.size())};
  dsi.insert(dsi.end(), asc.begin(), asc.end());
  Bytes dcd = {4, uint8_t(13 + dsi.size()), object, 0x15};
  // The object type and 0x15 are 2 of the 13 fixed bytes, so 11 zeros complete them.
  dcd.resize(dcd.size() + 11, 0);
  dcd.insert(dcd.end(), dsi.begin(), dsi.end());
  // The 3 counts the two id bytes and a flags byte of 0, which means no optional fields follow.
  Bytes es = {3, uint8_t(3 + dcd.size()), 0, 1, 0};
  es.insert(es.end(), dcd.begin(), dcd.end());
  Bytes p = {0, 0, 0, 0};
  p.insert(p.end(), es.begin(), es.end());
  return box("esds", p);
}

// The fields add up to the 28 bytes that parse_stsd expects of a version 0 entry: 6 + 2 + 8 + 2 +
// 2 + 4 + 4.
Bytes sample_entry(const char* type, const Bytes& children) {
  Bytes e(6, 0);
  be(e, 1, 2);     // data reference index
  be(e, 0, 8);     // version 0, reserved
  be(e, 2, 2);     // channels
  be(e, 16, 2);    // sample size
  be(e, 0, 4);     // pre-defined, reserved
  be(e, uint64_t(44100) << 16, 4);
  e.insert(e.end(), children.begin(), children.end());
  return box(type, e);
}

// Four samples in two chunks of two. From the chunk starts 1000 and 5000 the offsets are 1000,
// 1000 + 100, 5000 and 5000 + 300.
struct Tables {
  Bytes stsz = box("stsz", full(0, {0, 4, 100, 200, 300, 400}));
  Bytes stsc = box("stsc", full(0, {1, 1, 2, 1}));
  Bytes stco = box("stco", full(0, {2, 1000, 5000}));
  Bytes stts = box("stts", full(0, {1, 4, 1024}));
};

Bytes trak(const char* handler, const Bytes& entry, const Tables& t = Tables{}, uint32_t id = 1) {
  Bytes hdlr = box("hdlr", cat({full(0, {0}), Bytes{uint8_t(handler[0]), uint8_t(handler[1]), uint8_t(handler[2]),
                                                      uint8_t(handler[3])},
                               Bytes(12, 0)}));
  // The duration is not 0, so the parser keeps 4096 and does not use the sum of the stts runs.
  Bytes mdhd = box("mdhd", full(0, {0, 0, 44100, 4096, 0}));
  Bytes stsd = box("stsd", cat({full(0, {1}), entry}));
  Bytes stbl = box("stbl", cat({stsd, t.stts, t.stsc, t.stsz, t.stco}));
  Bytes minf = box("minf", stbl);
  Bytes mdia = box("mdia", cat({mdhd, hdlr, minf}));
  Bytes tkhd = box("tkhd", full(0, {0, 0, id, 0, 0}));
  return box("trak", cat({tkhd, mdia}));
}

// Its payload is exactly 20 bytes, the shortest that parse_index reads a time scale from.
Bytes mvhd() { return box("mvhd", full(0, {0, 0, 1000, 0})); }

struct IndexCase {
  const char* what;
  Bytes moov;
  const char* reason;  // null: parses
};

// Both valid cases must give the same track, which shows that a video track in front changes
// nothing. The others must fail with their exact text.
TEST(Mp4Index, ReasonsAndChoices) {
  Bytes aac = sample_entry("mp4a", esds(0x40));
  Tables few;
  few.stco = box("stco", full(0, {1, 1000}));  // one chunk of 2 samples for 4 sizes
  Tables no_chunks;
  no_chunks.stco = Bytes{};
  const IndexCase cases[] = {
      {"AAC track", cat({mvhd(), trak("soun", aac)}), nullptr},
      {"video first, AAC second", cat({mvhd(), trak("vide", sample_entry("avc1", {})), trak("soun", aac)}), nullptr},
      {"encrypted", cat({mvhd(), trak("soun", sample_entry("enca", esds(0x40)))}), "encrypted (DRM) audio"},
      {"MP3 in MP4", cat({mvhd(), trak("soun", sample_entry("mp4a", esds(0x6B)))}), "MP3 in MP4 is not supported"},
      {"other object type", cat({mvhd(), trak("soun", sample_entry("mp4a", esds(0x21)))}), "not AAC"},
      {"AMR entry", cat({mvhd(), trak("soun", sample_entry("samr", {}))}), "not AAC or ALAC"},
      {"no set-up", cat({mvhd(), trak("soun", sample_entry("mp4a", {}))}), "no codec set-up in the sample entry"},
      {"only video", cat({mvhd(), trak("vide", sample_entry("avc1", {}))}), "no audio track"},
      {"chunks too few", cat({mvhd(), trak("soun", aac, few)}), "chunk tables cover fewer samples than stsz"},
      {"no chunk table", cat({mvhd(), trak("soun", aac, no_chunks)}), "no chunk tables"},
  };
  for (const IndexCase& c : cases) {
    Mp4Track t;
    const char* reason = nullptr;
    bool ok = parse_index(c.moov.data(), c.moov.size(), &t, &reason);
    if (!c.reason) {
      ASSERT_TRUE(ok) << c.what << ": " << (reason ? reason : "");
      EXPECT_EQ(t.codec, uint32_t(MP4_CODEC_AAC)) << c.what;
      EXPECT_EQ(t.sampleCount, 4u) << c.what;
      EXPECT_EQ(t.offsets, (std::vector<uint64_t>{1000, 1100, 5000, 5300})) << c.what;
      EXPECT_EQ(t.movieTimescale, 1000u);
      EXPECT_EQ(t.mediaTimescale, 44100u);
      // Parsing the copied set-up bytes shows that the right part of the nested descriptors was
      // taken.
      Mp4Asc asc{};
      ASSERT_TRUE(parse_asc(t.setup, size_t(t.setupLength), &asc));
      EXPECT_EQ(asc.objectType, 2u);
      EXPECT_EQ(asc.rate, 44100u);
      EXPECT_EQ(asc.channelConfig, 2u);
    } else {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_STREQ(reason, c.reason) << c.what;
    }
  }
}

TEST(Mp4Index, SampleTables) {
  Bytes aac = sample_entry("mp4a", esds(0x40));
  Tables fixed;
  // A first word other than 0 is the size of all the samples, so no list follows the count of 100.
  fixed.stsz = box("stsz", full(0, {4096, 100}));
  fixed.stsc = box("stsc", full(0, {1, 1, 100, 1}));
  fixed.stco = box("stco", full(0, {1, 64}));
  fixed.stts = box("stts", full(0, {1, 100, 1024}));
  Mp4Track t;
  const char* reason = nullptr;
  Bytes moov = cat({mvhd(), trak("soun", aac, fixed)});
  ASSERT_TRUE(parse_index(moov.data(), moov.size(), &t, &reason));
  EXPECT_EQ(t.sizes, std::vector<uint32_t>(100, 4096));
  // One chunk holds all 100 samples, so the last starts 99 sizes after the chunk.
  EXPECT_EQ(t.offsets[99], 64u + 99 * 4096);
  // The same table claims more bytes than a small file holds.
  EXPECT_FALSE(parse_index(moov.data(), moov.size(), &t, &reason, 100000));
  // 100 samples of 4096 bytes make 409600, more than the 100000 given as the file size.
  EXPECT_STREQ(reason, "stsz: bad");

  Tables runs;  // {1, 10, 1} and {3, 5, 1} over 4 chunks
  Bytes sizes = full(0, {0, 30});
  for (int i = 0; i < 30; ++i) be(sizes, 10, 4);
  runs.stsz = box("stsz", sizes);
  // Chunks 1 and 2 hold 10 samples, chunks 3 and 4 hold 5: 10 + 10 + 5 + 5 = 30, the number of
  // sizes.
  runs.stsc = box("stsc", full(0, {2, 1, 10, 1, 3, 5, 1}));
  runs.stco = box("stco", full(0, {4, 1000, 2000, 3000, 4000}));
  moov = cat({mvhd(), trak("soun", aac, runs)});
  ASSERT_TRUE(parse_index(moov.data(), moov.size(), &t, &reason)) << reason;
  // Sample 9 is the last of chunk 1, at 1000 + 9 * 10; sample 10 opens chunk 2.
  EXPECT_EQ(t.offsets[9], 1090u);
  EXPECT_EQ(t.offsets[10], 2000u);
  EXPECT_EQ(t.offsets[20], 3000u);
  // Sample 24 is the fifth and last of chunk 3, at 3000 + 4 * 10, so sample 25 must open chunk 4.
  EXPECT_EQ(t.offsets[24], 3040u);
  EXPECT_EQ(t.offsets[25], 4000u);
  EXPECT_EQ(t.mediaDuration, 4096u);
  free_sample_tables(&t);
  EXPECT_TRUE(t.sizes.empty());
  EXPECT_EQ(t.sampleCount, 0u);
}

Bytes itunes(const std::string& text) {
  // These 8 bytes are the type and locale fields that stand before the text.
  Bytes data = full(1, {0});
  data.insert(data.end(), text.begin(), text.end());
  Bytes mean = box("mean", cat({full(0, {}), Bytes{'c', 'o', 'm'}}));
  Bytes name = box("name", cat({full(0, {}), Bytes{'i', 'T', 'u', 'n', 'S', 'M', 'P', 'B'}}));
  // The key ends the name box, so the data box follows directly, within the 64 bytes that are
  // searched.
  return box("udta", box("meta", box("----", cat({mean, name, box("data", data)}))));
}

// The second text closes just one field, since its leading space does not count and its last field
// has no space after it. The index must still parse, with the figures left at 0.
TEST(Mp4Index, GaplessFigures) {
  Bytes aac = sample_entry("mp4a", esds(0x40));
  struct Case {
    const char* text;
    bool present;
    uint32_t delay;
    uint64_t source;
  } cases[] = {
      {" 00000000 00000840 000001C0 00000000001AE000", true, 0x840, 0x1AE000},
      {" 00000000 00000840", false, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes moov = cat({mvhd(), trak("soun", aac), itunes(c.text)});
    Mp4Track t;
    const char* reason = nullptr;
    ASSERT_TRUE(parse_index(moov.data(), moov.size(), &t, &reason));
    EXPECT_EQ(t.itunsmpbPresent, c.present) << c.text;
    EXPECT_EQ(t.encoderDelay, c.delay) << c.text;
    EXPECT_EQ(t.sourceSamples, c.source) << c.text;
  }
}

TEST(Mp4Index, FragmentRunsFollowEachOther) {
  Mp4Track t;
  t.trackId = 1;
  t.defaultDuration = 1024;
  // With 0 here, a fragment that names no size of its own has no usable one; the last check
  // depends on it.
  t.defaultSize = 0;
  Bytes tfhd = box("tfhd", full(0x10, {1, 77}));  // default size 77
  Bytes run1 = box("trun", full(0x201, {3, 200, 10, 20, 30}));  // data offset 200, sizes
  Bytes run2 = box("trun", full(0x000, {3}));                    // defaults, right after run 1
  // Holds the payload of a fragment header, without the outer box, as parse_fragment expects.
  Bytes moof = box("traf", cat({tfhd, run1, run2}));
  Mp4FragmentSample out[8];
  long n = parse_fragment(moof.data(), moof.size(), 5000, t, out, 8);
  ASSERT_EQ(n, 6);
  // Base 5000 plus data offset 200 is 5200. Sizes 10, 20 and 30 put the third sample at 5230 and
  // the end of the run at 5260, where the second run starts.
  EXPECT_EQ(out[0].offset, 5200u);
  EXPECT_EQ(out[2].offset, 5230u);
  EXPECT_EQ(out[3].offset, 5260u);
  EXPECT_EQ(out[3].size, 77u);
  EXPECT_EQ(out[5].offset, 5260u + 2 * 77);
  EXPECT_EQ(out[5].duration, 1024u);
  // A run whose fields run past its box, and a sample of size 0.
  Bytes short_run = box("traf", cat({tfhd, box("trun", full(0x200, {3, 10}))}));
  // Three sizes need 12 bytes, but 4 are left in the box.
  EXPECT_EQ(parse_fragment(short_run.data(), short_run.size(), 0, t, out, 8), -1);
  // A run that claims four billion samples of the default size: only what fits is walked.
  Bytes huge = box("traf", cat({tfhd, box("trun", full(0, {0xFFFFFFFFu}))}));
  // The run has no per-sample fields, so its box cannot disprove the count; the capacity of 8 ends
  // the walk.
  EXPECT_EQ(parse_fragment(huge.data(), huge.size(), 0, t, out, 8), 8);
  // This tfhd carries no default size, so the track's 0 applies and the run is refused.
  Bytes zero = box("traf", cat({box("tfhd", full(0, {1})), box("trun", full(0, {1}))}));
  EXPECT_EQ(parse_fragment(zero.data(), zero.size(), 0, t, out, 8), -1);
}

}  // namespace
