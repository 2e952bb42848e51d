/*
 * Checks the capability cache file, the helpers that filter rate lists, and the loading that tries
 * the cache before it probes a device. The fixture points the probe file into a temporary folder
 * and selects the WASAPI back end, so loading looks for 'w' lines and fills the record behind
 * wasapi_caps(). Tests write raw cache text or declare virtual DACs, then compare the outputs and
 * the exact bytes of the file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "renderer/output/device_list.h"
#include "renderer/output/output_test_support.h"
#include "renderer/output/wasapi_backend.h"

namespace {

// Turns a list that ends at its first 0, or after n entries, into a vector for comparison.
std::vector<uint32_t> upto0(const uint32_t* list, int n) {
  std::vector<uint32_t> v;
  for (int i = 0; i < n && list[i]; ++i) v.push_back(list[i]);
  return v;
}

// Writes the pairs in the form the cache file uses, so an expected record can be given as the text
// of its last field.
std::string pairs_text(const DeviceCaps& r) {
  std::string s;
  for (int i = 0; i < r.count; ++i) {
    if (i) s += ";";
    s += std::to_string(r.rates[i]) + ":" + std::to_string(r.bits[i]) + ":" + std::to_string(r.packed[i]) + ":" +
         std::to_string(r.padded[i]);
  }
  return s;
}

class CapsCache : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("OrvikRenderer.probe");
    out_set_probe_file(path_.c_str());
    out_select_backend(OUT_BACKEND_WASAPI);
    out_set_log_level(0);
  }
  // Clears the path so that no later test reads or writes this fixture's file.
  void TearDown() override { out_set_probe_file(nullptr); }
  void file(const std::string& text) { outtest::write_file(path_, text); }
  std::string contents() { return outtest::read_file(path_); }

  outtest::TempFolder dir_;
  std::string path_;
};

}  // namespace

// Each case replaces the whole file and looks up one name and letter. The table covers what counts
// as a hit and where the parsing of each field stops.
TEST_F(CapsCache, ReadTable) {
  struct Case {
    const char* label;
    std::string text;
    const char* name;
    char letter;
    int hit;
    std::vector<uint32_t> rates, bits;
    const char* pairs;
  };
  // The matching is strict: the whole name, its case, the letter and all four tabs must fit. The
  // fields are lenient: what was read before a malformed part is kept, as with "16,24x,32", which
  // gives 16 and 24.
  const Case cases[] = {
      {"a full line", "DAC\tw\t96000,44100\t16,24\t44100:16:1:0;96000:24:1:1\n", "DAC", 'w', 1, {96000, 44100},
       {16, 24}, "44100:16:1:0;96000:24:1:1"},
      {"CRLF line end", "DAC\tw\t44100\t16\t44100:16:1:0\r\n", "DAC", 'w', 1, {44100}, {16}, "44100:16:1:0"},
      {"the other back end's line", "DAC\tk\t44100\t16\t\n", "DAC", 'w', 0, {}, {}, ""},
      {"empty rates field is no hit", "DAC\tw\t\t16\t\n", "DAC", 'w', 0, {}, {}, ""},
      {"a shorter key never matches", "DAC\tw\t44100\t\t\n", "DA", 'w', 0, {}, {}, ""},
      {"a longer key never matches", "DA\tw\t44100\t\t\n", "DAC", 'w', 0, {}, {}, ""},
      {"case matters", "dac\tw\t44100\t\t\n", "DAC", 'w', 0, {}, {}, ""},
      {"fewer than four tabs", "DAC\tw\t44100\t16\n", "DAC", 'w', 0, {}, {}, ""},
      {"the walk goes on past a miss", "DAC\tw\t\t\t\nDAC\tw\t48000\t\t\n", "DAC", 'w', 1, {48000}, {}, ""},
      {"a malformed pair stops there", "DAC\tw\t44100\t16\t44100:16:1:0;48000:16:x:0;96000:16:1:1\n", "DAC", 'w', 1,
       {44100}, {16}, "44100:16:1:0"},
      {"flags are 1 for any non-zero", "DAC\tw\t44100\t16\t44100:16:7:0\n", "DAC", 'w', 1, {44100}, {16},
       "44100:16:1:0"},
      {"rates stop at a non-comma", "DAC\tw\t44100;48000\t16,24x,32\t\n", "DAC", 'w', 1, {44100}, {16, 24}, ""},
      {"at most 19 rates and 3 word lengths",
       "DAC\tw\t1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21\t16,24,32,8\t\n", "DAC", 'w', 1,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {16, 24, 32}, ""},
  };
  for (const Case& c : cases) {
    file(c.text);
    uint32_t rates[20], bits[4];
    std::memset(rates, 0, sizeof rates);
    std::memset(bits, 0, sizeof bits);
    DeviceCaps rec;
    std::memset(&rec, 0, sizeof rec);
    EXPECT_EQ(c.hit, caps_cache_read(c.name, c.letter, rates, bits, &rec)) << c.label;
    // Outputs are compared only on a hit, since a miss does not write them.
    if (c.hit) {
      EXPECT_EQ(c.rates, upto0(rates, 20)) << c.label;
      // Stays 0 even when the line lists 21 rates, because callers rely on it to end the list.
      EXPECT_EQ(0u, rates[19]) << c.label;
      EXPECT_EQ(c.bits, upto0(bits, 4)) << c.label;
      EXPECT_EQ(c.pairs, pairs_text(rec)) << c.label;
    }
  }
}

TEST_F(CapsCache, MissingAndOversizedFiles) {
  uint32_t rates[20] = {0}, bits[4] = {0};
  DeviceCaps rec{};
  // No file exists yet, which is a plain miss.
  EXPECT_EQ(0, caps_cache_read("DAC", 'w', rates, bits, &rec));
  std::string big = "DAC\tw\t44100\t16\t\n";
  // One byte above the limit. The first line alone would be a hit, so the miss below shows that
  // the size made the loader refuse the file.
  big.resize(1048577, '#');
  file(big);
  std::string text;
  EXPECT_FALSE(caps_cache_load_file(&text));
  EXPECT_EQ(0, caps_cache_read("DAC", 'w', rates, bits, &rec));
  uint32_t r2[20] = {48000};
  caps_cache_write("DAC", 'w', r2, nullptr, nullptr);
  EXPECT_EQ("DAC\tw\t48000\t\t\n", contents()) << "the oversized file is replaced by the new line alone";
}

TEST_F(CapsCache, WriteKeepsOnlyTheDevicesOtherLine) {
  // "AB" begins like "A" but is another device, so its line must go as well.
  file("A\tk\t44100\t16\t44100:16:1:0\nB\tw\t48000\t24\t\nB\tk\t48000\t24\t\nA\tw\t1\t\t\nAB\tk\t1\t\t\n");
  uint32_t rates[20] = {96000, 44100};
  uint32_t bits[4] = {16, 24};
  DeviceCaps rec{};
  rec.count = 2;
  rec.rates[0] = 44100;
  rec.bits[0] = 16;
  rec.packed[0] = 1;
  rec.rates[1] = 96000;
  rec.bits[1] = 24;
  rec.padded[1] = 1;
  caps_cache_write("A", 'w', rates, bits, &rec);
  EXPECT_EQ("A\tk\t44100\t16\t44100:16:1:0\nA\tw\t96000,44100\t16,24\t44100:16:1:0;96000:24:0:1\n", contents());
  // Now the two "A" lines go. The null bits and record leave their fields empty, but the tabs
  // remain, so the line can still be read.
  caps_cache_write("B", 'k', rates, nullptr, nullptr);
  EXPECT_EQ("B\tk\t96000,44100\t\t\n", contents());
}

// A refused write must not create the file, so after each attempt the load has to fail.
TEST_F(CapsCache, WriteNeedsPathNameAndRates) {
  uint32_t none[20] = {0};
  uint32_t some[20] = {44100};
  caps_cache_write("A", 'w', none, nullptr, nullptr);
  caps_cache_write("", 'w', some, nullptr, nullptr);
  std::string text;
  EXPECT_FALSE(caps_cache_load_file(&text));
  out_set_probe_file("");
  caps_cache_write("A", 'w', some, nullptr, nullptr);
  // Puts the usual path back, so the check looks where a file would have been.
  out_set_probe_file(path_.c_str());
  EXPECT_FALSE(caps_cache_load_file(&text));
}

TEST(CapsLists, KeepIntersectContain) {
  DeviceCaps r{};
  uint32_t rr[] = {44100, 48000, 96000, 44100};
  for (int i = 0; i < 4; ++i) {
    r.rates[i] = rr[i];
    // The word lengths alternate between 16 and 24, which tells the two pairs at 44100 apart:
    // 44100:16, 48000:24, 96000:16, 44100:24.
    r.bits[i] = 16 + 8 * static_cast<uint32_t>(i % 2);
    r.packed[i] = 1;
  }
  r.count = 4;
  uint32_t distinct[8] = {0};
  // Four pairs but three rates, as 44100 appears twice.
  EXPECT_EQ(3, caps_distinct_rates(&r, distinct, 8));
  EXPECT_EQ((std::vector<uint32_t>{44100, 48000, 96000}), upto0(distinct, 8));
  uint32_t none[4] = {0};
  caps_keep_rates(&r, none, 4);
  EXPECT_EQ(4, r.count) << "an empty list changes nothing";
  // The 0 ends the list, so the 48000 behind it does not count and the pair 48000:24 is dropped.
  // Both pairs at 44100 stay, in their order.
  uint32_t keep[4] = {44100, 96000, 0, 48000};
  caps_keep_rates(&r, keep, 4);
  EXPECT_EQ("44100:16:1:0;96000:16:1:0;44100:24:1:0", pairs_text(r));

  uint32_t list[6] = {192000, 96000, 48000, 44100, 0, 0};
  uint32_t other[3] = {44100, 96000, 88200};
  // 192000 and 48000 are removed. 88200 is only in the other list and is not added.
  EXPECT_EQ(2, rates_intersect(list, 6, other, 3));
  EXPECT_EQ((std::vector<uint32_t>{96000, 44100}), upto0(list, 6));
  EXPECT_EQ(0u, list[2]);
  // An empty other list removes nothing.
  EXPECT_EQ(0, rates_intersect(list, 6, other, 0));
  EXPECT_EQ((std::vector<uint32_t>{96000, 44100}), upto0(list, 6));

  EXPECT_TRUE(list_contains(list, 2, 44100));
  EXPECT_FALSE(list_contains(list, 1, 44100));
  EXPECT_TRUE(list_contains(list, 0, 12345)) << "no list allows everything";
}

// Goes through the ways out of loading in turn: a name without a device, a rate cap, an unknown
// device, a probe that fills the cache, a cache hit without a device, and a probe that writes
// lines for both back ends.
TEST_F(CapsCache, LoadCapsFromCacheOrProbe) {
  // With ks=none there is no kernel-streaming side, so the rates are not narrowed and only a 'w'
  // line is written.
  dir_.declare_dacs("[Probe DAC]\nrates=44100,32000,96000\nformats=24\nks=none\n");
  uint32_t rates[20] = {0}, bits[4] = {0};

  EXPECT_EQ(0, out_load_caps("default", rates, bits, 0));
  EXPECT_EQ(0, out_caps_known());
  EXPECT_EQ(0, out_load_caps("", rates, bits, 0));
  std::string text;
  EXPECT_FALSE(caps_cache_load_file(&text)) << "no cache access for default";

  EXPECT_EQ(1, out_load_caps("Missing DAC", rates, bits, 1)) << "a rate cap skips probing";
  EXPECT_EQ(1, out_caps_known());
  EXPECT_FALSE(caps_cache_load_file(&text));

  // Without the cap the same name is looked up and probed; neither finds it, so the result is 0.
  EXPECT_EQ(0, out_load_caps("Missing DAC", rates, bits, 0));
  EXPECT_EQ(0, out_caps_known());

  // Probing: rates in table order (descending), pairs only at probe rates.
  EXPECT_EQ(1, out_load_caps("Probe DAC", rates, bits, 0));
  EXPECT_EQ(1, out_caps_known());
  // 32000 is in the rate list although no pair carries it, so the two results are compared
  // separately.
  EXPECT_EQ((std::vector<uint32_t>{96000, 44100, 32000}), upto0(rates, 20));
  EXPECT_EQ((std::vector<uint32_t>{24}), upto0(bits, 4));
  EXPECT_EQ("44100:24:1:0;96000:24:1:0", pairs_text(*wasapi_caps()));
  EXPECT_EQ("Probe DAC\tw\t96000,44100,32000\t24\t44100:24:1:0;96000:24:1:0\n", contents());

  // A cache hit needs no device at all.
  file("Gone DAC\tw\t48000\t16\t48000:16:1:0\n");
  // Cleared so that the 48000 below can only come from the cache line.
  std::memset(rates, 0, sizeof rates);
  EXPECT_EQ(1, out_load_caps("Gone DAC", rates, bits, 0));
  EXPECT_EQ((std::vector<uint32_t>{48000}), upto0(rates, 20));
  EXPECT_EQ("48000:16:1:0", pairs_text(*wasapi_caps()));
  // The record belongs to the back end and not to the fixture, so it is emptied before the next
  // probe and again at the end.
  std::memset(wasapi_caps(), 0, sizeof(DeviceCaps));

  // With a kernel-streaming filter too: only the rates both back ends play, and
  // the filter's own line beside the WASAPI one.
  dir_.declare_dacs("[Probe DAC]\nrates=44100,32000,96000\nformats=24\n");
  std::remove(dir_.file("OrvikRenderer.probe").c_str());
  std::memset(rates, 0, sizeof rates);
  EXPECT_EQ(1, out_load_caps("Probe DAC", rates, bits, 0));
  // 32000 is gone because the kernel-streaming side does not play it.
  EXPECT_EQ((std::vector<uint32_t>{96000, 44100}), upto0(rates, 20));
  // The 'w' line comes first because the 'k' write keeps it and appends its own line behind it.
  EXPECT_EQ(
      "Probe DAC\tw\t96000,44100\t24\t44100:24:1:0;96000:24:1:0\n"
      "Probe DAC\tk\t96000,44100\t24\t44100:24:1:0;96000:24:1:0\n",
      contents());
  std::memset(wasapi_caps(), 0, sizeof(DeviceCaps));
}
