/*
 * Checks the output layer's shared rules with no real device: rate caps, wave formats, gain,
 * word-length negotiation, DoP support, back-end choice, reopening and session statistics. Most
 * tests walk a table of labelled cases and print the label or input on failure. The rate, format
 * and gain tests are plain functions of their arguments. The others use a fixture, because the
 * code under test reads process-wide state: the sink, the back-end selector, the log level and the
 * WASAPI capability record. Each case must therefore set up the state it depends on before calling
 * in.
 */
#include "renderer/output/output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "renderer/output/output_test_support.h"
#include "renderer/output/sink.h"
#include "renderer/output/wasapi_backend.h"

// The control thread is not part of these tests; the engine library provides
// the real one where it is linked.
__attribute__((weak)) void engine_wake() {}

namespace {

// Each entry is {rate, bits, packed, padded} and needs all four values. Nothing checks the
// record's capacity of 36. An empty list gives count 0, which the layer treats as "nothing known"
// rather than "nothing supported".
DeviceCaps record_of(std::initializer_list<std::vector<uint32_t>> entries) {
  DeviceCaps r;
  std::memset(&r, 0, sizeof r);
  for (const std::vector<uint32_t>& e : entries) {
    int i = r.count++;
    r.rates[i] = e[0];
    r.bits[i] = e[1];
    r.packed[i] = static_cast<uint8_t>(e[2]);
    r.padded[i] = static_cast<uint8_t>(e[3]);
  }
  return r;
}

// Stops at the first 0, so comparing the result also checks where the list ends. The bound of 20
// keeps a list without a terminator from being read past its end.
std::vector<uint32_t> rate_list(const RateCapList& l) {
  std::vector<uint32_t> v;
  for (int i = 0; i < 20 && l.rates[i]; ++i) v.push_back(l.rates[i]);
  return v;
}

// OutTryFormat carries no context pointer, so the fake device's log and its accepted formats have
// to be globals. They must be reset between cases.
std::vector<WaveFormat> g_tried;
std::vector<std::pair<uint32_t, uint32_t>> g_accept;  // (container, valid) the fake device takes

int fake_try(const WaveFormat* f) {
  // Logged before the decision, so refused formats show up in the trying order too.
  g_tried.push_back(*f);
  for (auto& a : g_accept)
    if (a.first == f->bitsPerSample && a.second == f->validBits) return 1;
  return 0;
}

// Container bits come first, then valid bits: "24/24" is packed 24-bit, "32/24" is 24 bits padded
// into a 32-bit container.
std::string tried_text() {
  std::string s;
  for (const WaveFormat& f : g_tried) {
    if (!s.empty()) s += " ";
    s += std::to_string(f.bitsPerSample) + "/" + std::to_string(f.validBits);
  }
  return s;
}

// Puts the shared state back to a known start before each test: reset sink, WASAPI selected,
// logging off, fake device empty. The WASAPI capability record is not among the things assigned
// here, so a test that fills it clears it itself.
class OutputLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    outtest::use_fake_links();
    sink_reset_state();
    out_select_backend(OUT_BACKEND_WASAPI);
    out_set_log_level(0);
    g_tried.clear();
    g_accept.clear();
  }
};

}  // namespace

TEST(OutputRates, RateCapLists) {
  RateCapList l;
  // A cap that is no built-in rate still heads the list, and the built-in rates below it follow:
  // 100000, then 96000.
  out_build_rate_caps(100000, &l);
  EXPECT_EQ((std::vector<uint32_t>{100000, 96000, 88200, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
                                   8000}),
            rate_list(l));
  // With the highest built-in rate as cap, all 19 rates fit and element 19 remains as the
  // terminator.
  out_build_rate_caps(1536000, &l);
  std::vector<uint32_t> all = rate_list(l);
  ASSERT_EQ(19u, all.size());
  EXPECT_EQ(1536000u, all[0]);
  EXPECT_EQ(1411200u, all[1]);
  EXPECT_EQ(8000u, all[18]);
  EXPECT_EQ(0u, l.rates[19]);
  out_build_rate_caps(0, &l);
  EXPECT_TRUE(rate_list(l).empty());
  // A cap equal to a built-in rate must appear once: only rates strictly below it are added, so
  // 44100 is followed by 32000.
  out_build_rate_caps(44100, &l);
  EXPECT_EQ((std::vector<uint32_t>{44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000}), rate_list(l));
}

TEST(OutputFormats, MakeFormatLayouts) {
  struct Case {
    uint32_t valid;
    uint8_t packed;
    uint16_t container, block;
  };
  // Block size is 2 channels x container / 8: packed 24-bit gives 2 x 24 / 8 = 6 bytes, padded
  // gives 2 x 32 / 8 = 8. For 32 bits the packed flag makes no difference.
  const Case cases[] = {{16, 1, 16, 4}, {16, 0, 32, 8}, {24, 1, 24, 6}, {24, 0, 32, 8}, {32, 1, 32, 8}, {32, 0, 32, 8}};
  for (const Case& c : cases) {
    WaveFormat f = out_make_format(96000, c.valid, c.packed);
    EXPECT_EQ(0xFFFE, f.formatTag);
    EXPECT_EQ(2, f.channels);
    EXPECT_EQ(96000u, f.sampleRate);
    EXPECT_EQ(c.container, f.bitsPerSample) << c.valid << "/" << int(c.packed);
    EXPECT_EQ(c.block, f.blockAlign);
    EXPECT_EQ(96000u * c.block, f.avgBytesPerSec);
    EXPECT_EQ(22, f.extraSize);
    EXPECT_EQ(c.valid, f.validBits);
    EXPECT_EQ(3u, f.channelMask);
    // Only the first and last bytes of the sub-format are compared.
    EXPECT_EQ(1, f.subFormat[0]);
    EXPECT_EQ(0x71, f.subFormat[15]);
  }
}

TEST(OutputGain, VolumeToQ16) {
  struct Case {
    int volume;
    bool mute;
    int32_t gain;
  };
  // Half a decibel per step, truncated: volume 50 is -25 dB, 65536 x 10^-1.25 = 3685.4, so 3685.
  // Values outside 0..100 are clamped, and mute wins even at full volume.
  const Case cases[] = {{100, false, 65536}, {150, false, 65536}, {99, false, 61869}, {50, false, 3685},
                        {1, false, 219},     {0, false, 0},       {-5, false, 0},      {100, true, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.gain, out_volume_gain(c.volume, c.mute)) << c.volume;
}

TEST_F(OutputLayer, WordLengthCandidates) {
  struct Case {
    const char* label;
    uint32_t maxBits;
    uint8_t native;
    uint32_t source;
    DeviceCaps record;
    std::vector<uint32_t> sinkBits;
    bool dop;
    std::vector<uint32_t> expected;
  };
  // Known word lengths at the rate replace the default set, and entries at other rates don't
  // count. In native mode the nearest to the source comes first: for 16, 24 (distance 8) precedes
  // 32 (distance 16). For 24, both 16 and 32 are 8 away and the larger wins. DoP needs at least 24
  // bits, so 16 is dropped and a cap of 16 is ignored.
  const Case cases[] = {
      {"no cap, always max, nothing known", 0, 0, 16, record_of({}), {}, false, {32, 24, 16}},
      {"native 16 with 24 and 32 known", 0, 1, 16, record_of({{44100, 24, 1, 0}, {44100, 32, 1, 1}}), {}, false,
       {24, 32}},
      {"native 24 with 16 and 32 known: the tie goes to the larger", 0, 1, 24,
       record_of({{44100, 16, 1, 0}, {44100, 32, 1, 1}}), {}, false, {32, 16}},
      {"native with unknown source is largest first", 0, 1, 0, record_of({}), {}, false, {32, 24, 16}},
      {"cap 24", 24, 0, 16, record_of({}), {}, false, {24, 16}},
      {"cap 16 with only larger known keeps the cap", 16, 0, 16, record_of({{44100, 24, 1, 0}}), {}, false, {16}},
      {"known at another rate only", 0, 0, 16, record_of({{48000, 16, 1, 0}}), {}, false, {32, 24, 16}},
      {"empty record uses the sink's bit list", 0, 0, 16, record_of({}), {16, 24}, false, {24, 16}},
      {"DoP drops 16", 0, 0, 0, record_of({}), {}, true, {24, 32}},
      {"DoP with only 16 known has no candidate", 0, 0, 0, record_of({{176400, 16, 1, 0}}), {}, true, {}},
      {"DoP ignores a 16-bit cap", 16, 0, 16, record_of({{176400, 24, 1, 0}, {176400, 32, 1, 1}}), {}, true,
       {24, 32}},
  };
  for (const Case& c : cases) {
    // Must equal the rate used in the case's record, or the entries would be ignored. 176400 is
    // the carrier of DSD multiple 64: 64 x 44100 / 16.
    uint32_t rate = c.dop ? 176400 : 44100;
    OutputSettings s{c.maxBits, c.native};
    // The sink's bit list is a fallback for an empty record, so bits left by an earlier case would
    // change this one's candidates.
    std::memset(sink_state()->supportedBits, 0, sizeof sink_state()->supportedBits);
    for (size_t i = 0; i < c.sinkBits.size(); ++i) sink_state()->supportedBits[i] = c.sinkBits[i];
    uint32_t out[3] = {0};
    int n = out_bit_candidates(rate, &s, &c.record, c.source, c.dop, out);
    EXPECT_EQ(c.expected, std::vector<uint32_t>(out, out + n)) << c.label;
    // out_pick_bits has no DoP handling, so it is compared with the first candidate for PCM only;
    // no candidate must give 0.
    if (!c.dop) {
      EXPECT_EQ(c.expected.empty() ? 0u : c.expected[0], out_pick_bits(rate, &s, &c.record, c.source)) << c.label;
    }
  }
}

TEST_F(OutputLayer, NegotiationTriesLayoutsInOrder) {
  struct Case {
    const char* label;
    DeviceCaps record;
    std::vector<std::pair<uint32_t, uint32_t>> accepts;
    uint8_t dop;
    int result;
    uint32_t validBits;
    const char* tried;
  };
  // Without layout flags for a word length, packed is tried before padded; 32 bits is tried once
  // because both layouts are the same. A record entry limits the tries to its flagged layouts:
  // with only the packed flag, the device's willingness to take 32/24 is never discovered and the
  // result is 0.
  const Case cases[] = {
      {"32 first, in a 32-bit container", record_of({}), {{32, 32}}, 0, 1, 32, "32/32"},
      {"24 packed, then padded, then 16", record_of({}), {{16, 16}}, 0, 1, 16, "32/32 24/24 32/24 16/16"},
      {"a record entry with only the padded flag tries only padded", record_of({{44100, 24, 0, 1}}), {{32, 24}}, 0,
       1, 24, "32/24"},
      {"a record entry with only the packed flag tries only packed", record_of({{44100, 24, 1, 0}}), {{32, 24}}, 0,
       0, 0, "24/24"},
      {"both flags: packed first", record_of({{44100, 24, 1, 1}}), {{32, 24}}, 0, 1, 24, "24/24 32/24"},
      {"nothing accepted", record_of({}), {}, 0, 0, 0, "32/32 24/24 32/24 16/16 32/16"},
      {"DoP: 24 then 32, never 16", record_of({}), {{32, 32}}, 1, 1, 32, "24/24 32/24 32/32"},
  };
  for (const Case& c : cases) {
    g_tried.clear();
    g_accept = c.accepts;
    sink_reset_state();
    // out_negotiate takes no DoP argument; it learns of DoP from the sink's pending format, so
    // this must be set before the call.
    sink_state()->pending.rate = c.dop ? 176400 : 44100;
    sink_state()->pending.dop = c.dop;
    sink_state()->pending.sourceBits = 24;
    // No cap and always max, so the pending source length of 24 does not affect the order.
    OutputSettings s{0, 0};
    WaveFormat f{};
    uint32_t vb = 0;
    int r = out_negotiate(c.dop ? 176400 : 44100, &s, &c.record, fake_try, "Test DAC", &f, &vb);
    EXPECT_EQ(c.result, r) << c.label;
    EXPECT_EQ(c.validBits, vb) << c.label;
    EXPECT_EQ(c.tried, tried_text()) << c.label;
    EXPECT_EQ(c.dop, sink_state()->opened.dop) << c.label;  // the opened DoP flag follows the audio
  }
}

TEST_F(OutputLayer, DeviceTakesDop) {
  struct Case {
    const char* label;
    DeviceCaps record;
    int expected;
  };
  // One layout flag anywhere in the record makes flags binding: a 24-bit carrier entry without any
  // then counts as refused. If the whole record has none, the entry counts by its word length
  // alone.
  const Case cases[] = {
      {"empty record: unknown", record_of({}), -1},
      {"24-bit entry at the carrier rate", record_of({{176400, 24, 1, 0}}), 1},
      {"32-bit entry at the carrier rate", record_of({{176400, 32, 1, 1}}), 1},
      {"only 16 bits at the carrier rate", record_of({{176400, 16, 1, 1}}), 0},
      {"24 bits at another rate", record_of({{192000, 24, 1, 0}}), 0},
      {"flags in the record, none on the carrier entry", record_of({{44100, 16, 1, 0}, {176400, 24, 0, 0}}), 0},
      {"no flags anywhere: any 24-bit entry counts", record_of({{44100, 16, 0, 0}, {176400, 24, 0, 0}}), 1},
  };
  // The dispatcher reads the active back end's record, which is the WASAPI one after SetUp, so
  // each case overwrites that record in place.
  for (const Case& c : cases) {
    *wasapi_caps() = c.record;
    EXPECT_EQ(c.expected, out_device_takes_dop(176400)) << c.label;
  }
  // Otherwise the last case's record would stay behind for later tests in the same process.
  std::memset(wasapi_caps(), 0, sizeof(DeviceCaps));
}

TEST_F(OutputLayer, BackendChoice) {
  outtest::TempFolder dir;
  // Three devices are declared but two count as listed, the usb=0 one being left out. That makes
  // "3" the first number beyond the WASAPI list, while "2" still belongs to it.
  dir.declare_dacs("[DAC One]\nid=one\n[DAC Two]\nid=two\n[Speakers]\nid=spk\nusb=0\n");
  struct Case {
    const char* configured;
    uint8_t before;
    uint8_t selector;
    const char* passOn;
  };
  // The prefix is matched case-sensitively, and a bare "wdmks:" passes on an empty text, not
  // "default". A number beyond the list is passed on unchanged, without subtracting the WASAPI
  // count.
  const Case cases[] = {
      {"wdmks:DAC One", OUT_BACKEND_WASAPI, OUT_BACKEND_WDMKS, "DAC One"},
      {"wdmks:", OUT_BACKEND_WASAPI, OUT_BACKEND_WDMKS, ""},
      {"3", OUT_BACKEND_WASAPI, OUT_BACKEND_WDMKS, "3"},  // two listed WASAPI endpoints
      {"2", OUT_BACKEND_WASAPI, OUT_BACKEND_WASAPI, "2"},
      {"DAC One", OUT_BACKEND_WASAPI, OUT_BACKEND_WASAPI, "DAC One"},
      {"", OUT_BACKEND_WASAPI, OUT_BACKEND_WASAPI, "default"},
      {"WDMKS:x", OUT_BACKEND_WASAPI, OUT_BACKEND_WASAPI, "WDMKS:x"},
      {"DAC One", OUT_BACKEND_WDMKS, OUT_BACKEND_WDMKS, "DAC One"},  // the selector keeps its value
  };
  for (const Case& c : cases) {
    // Set for each case because a plain name leaves the selector alone; the previous case's choice
    // would otherwise carry over.
    out_select_backend(c.before);
    char passOn[256];
    EXPECT_EQ(c.selector, out_choose_backend(c.configured, passOn, sizeof passOn)) << c.configured;
    EXPECT_STREQ(c.passOn, passOn) << c.configured;
  }
  out_select_backend(OUT_BACKEND_WASAPI);
}

TEST_F(OutputLayer, ReopenRules) {
  // Fetched once and used after every sink_reset_state, which relies on the reset keeping the
  // state object at the same address.
  SinkState* s = sink_state();
  struct Case {
    const char* label;
    int32_t state;
    uint32_t pendingRate, currentRate;
    uint8_t pendingDop, currentDop, openedDop;
    uint32_t pendingBits, currentBits;
    uint32_t openedRate;
    uint8_t native;
    uint32_t openedBits;
    int moved, reopen;
  };
  // The two checks look at different moments. out_format_moved compares the open device with the
  // coming format, falling back to the current one when the pending rate is 0. out_reopen_needed
  // judges the running session: with 96000 pending and 44100 still playing it gives 0, so the old
  // track can finish. A device opened early for 24 bits while the current track has 16 also stays
  // open, since it matches the pending format.
  const Case cases[] = {
      {"same format", SINK_RUNNING, 44100, 44100, 0, 0, 0, 16, 16, 44100, 0, 16, 0, 0},
      {"closed sink", SINK_CLOSED, 96000, 44100, 0, 0, 0, 16, 16, 44100, 0, 16, 0, 1},
      {"new rate pending", SINK_RUNNING, 96000, 44100, 0, 0, 0, 16, 16, 44100, 0, 16, 1, 0},
      {"pending rate 0 uses the current", SINK_RUNNING, 0, 48000, 0, 0, 0, 16, 16, 44100, 0, 16, 1, 1},
      {"DoP coming, opened for PCM", SINK_RUNNING, 44100, 44100, 1, 0, 0, 16, 16, 44100, 0, 16, 1, 0},
      {"native and new bits", SINK_RUNNING, 44100, 44100, 0, 0, 0, 24, 24, 44100, 1, 16, 1, 1},
      {"native, opened for the new track's bits before its boundary", SINK_PREBUFFER, 96000, 96000, 0, 0, 0, 24, 16,
       96000, 1, 24, 0, 0},
      {"always max ignores the bits", SINK_RUNNING, 44100, 44100, 0, 0, 0, 24, 24, 44100, 0, 16, 0, 0},
      {"opened DoP matches neither", SINK_RUNNING, 44100, 44100, 0, 0, 1, 16, 16, 44100, 0, 16, 1, 1},
  };
  for (const Case& c : cases) {
    sink_reset_state();
    s->state = c.state;
    s->pending.rate = c.pendingRate;
    s->current.rate = c.currentRate;
    s->pending.dop = c.pendingDop;
    s->current.dop = c.currentDop;
    s->opened.dop = c.openedDop;
    s->pending.sourceBits = c.pendingBits;
    s->current.sourceBits = c.currentBits;
    // Both are asked about the same sink state, so a case shows where their answers differ.
    EXPECT_EQ(c.moved, out_format_moved(c.openedRate, c.native, c.openedBits, "start")) << c.label;
    EXPECT_EQ(c.reopen, out_reopen_needed(c.openedRate, c.native, c.openedBits)) << c.label;
  }
}

TEST_F(OutputLayer, SessionStatisticsCountLateEvents) {
  // Statistics are enabled only while logging is on, and the fixture turned it off.
  out_set_log_level(2);
  SessionStats st;
  // The expected interval is in microseconds: 10000 is 10 ms, with events counted as periods.
  out_stats_init(&st, 10000, 0);
  ASSERT_TRUE(st.enabled);
  // The first event has no predecessor to measure from. It is counted but cannot be late, hence 2
  // events and 1 late below.
  out_stats_event(&st);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // two intervals: late
  out_stats_event(&st);
  EXPECT_EQ(2u, st.events);
  EXPECT_EQ(1u, st.lateEvents);
  // The sleep lasts about 20000 us; the lower bound of 15000 leaves room for timer granularity,
  // and there is no upper bound because a busy machine may sleep longer.
  EXPECT_GE(st.longestGapUs, 15000u);
  out_set_log_level(0);
  // The log level is read at init, so the same object has to be initialised again to become
  // disabled.
  out_stats_init(&st, 10000, 0);
  EXPECT_FALSE(st.enabled);
}
