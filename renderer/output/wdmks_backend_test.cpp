#include "renderer/output/wdmks_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/virtual_dac.h"
#include "renderer/engine/decoder.h"
#include "renderer/output/device_list.h"
#include "renderer/output/output_test_support.h"
#include "renderer/output/sink.h"

namespace {

uint32_t le32(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[off + static_cast<size_t>(i)]);
  return v;
}

// Sends the engine log (standard error) to a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& file) : file_(file) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    FILE* f = fopen(file.c_str(), "wb");
    dup2(fileno(f), STDERR_FILENO);
    fclose(f);
  }
  std::string finish() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return outtest::read_file(file_);
  }
  ~StderrCapture() { finish(); }

 private:
  std::string file_;
  int saved_ = -1;
};

class WdmksBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    outtest::use_fake_links();
    out_select_backend(OUT_BACKEND_WDMKS);
    out_set_probe_file(dir_.file("OrvikRenderer.probe").c_str());
    sink_set_history_bytes(0);
  }
  void TearDown() override {
    out_set_log_level(0);
    wdmks_stop();
    sink_free();
    sink_reset_state();
    sink_set_links(nullptr);
    out_set_probe_file(nullptr);
    out_set_log_level(0);
    out_select_backend(OUT_BACKEND_WASAPI);
  }

  int start(const char* device, uint32_t latencyMs = 10, int logLevel = 0) {
    std::memset(&caps_, 0, sizeof caps_);
    OutputStartParams p{};
    p.device = device;
    p.ringBytes = 1 << 20;
    p.latencyMs = latencyMs;
    p.native = 1;
    p.rateCaps = &caps_;
    p.idleTimeoutMs = 10000;
    return wdmks_start(logLevel, &p);
  }

  void play(const std::vector<int32_t>& frames, uint32_t rate, uint32_t bits) {
    sink_lock();
    PendingTrackFormat f{};
    f.rate = rate;
    f.bits = bits;
    sink_set_pending(f, true);
    EXPECT_EQ(frames.size() * 4, ring_write_bytes(sink_ring(), frames.data(), frames.size() * 4));
    sink_state()->state = SINK_RUNNING;
    sink_unlock();
    out_wake();
  }

  bool drained() {
    sink_lock();
    bool empty = ring_used_bytes(sink_ring()) == 0;
    sink_unlock();
    return empty;
  }

  // The played audio in the capture must be the frames, bit for bit, with
  // nothing but silence around them.
  void expect_bit_perfect(const std::string& wavPath, const std::vector<int32_t>& frames, uint32_t bps,
                          const std::string& label) {
    std::string wav = outtest::read_file(wavPath);
    ASSERT_GT(wav.size(), 68u) << label;
    std::string data = wav.substr(68);
    size_t at = 0;
    while (at < data.size() && data[at] == 0) ++at;
    at -= at % (2 * bps);
    std::vector<uint8_t> expected;
    for (int32_t s : frames) {
      uint32_t u = static_cast<uint32_t>(s);
      for (uint32_t b = 4 - bps; b < 4; ++b) expected.push_back(static_cast<uint8_t>(u >> (8 * b)));
    }
    ASSERT_LE(at + expected.size(), data.size()) << label;
    size_t diff = 0;
    while (diff < expected.size() && expected[diff] == static_cast<uint8_t>(data[at + diff])) ++diff;
    EXPECT_EQ(expected.size(), diff) << label << ": the capture differs from byte " << diff;
    for (size_t off = at + expected.size(); off < data.size(); ++off)
      ASSERT_EQ(0, data[off]) << label << ": only silence after the audio, byte " << off;
  }

  static std::vector<int32_t> pattern(size_t frames, uint32_t bits) {
    std::vector<int32_t> out(2 * frames);
    uint32_t mask = bits == 16 ? 0xFFFF0000u : (bits == 24 ? 0xFFFFFF00u : 0xFFFFFFFFu);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<int32_t>(((static_cast<uint32_t>(i) * 2654435761u) | 0x01010100u) & mask);
    return out;
  }

  outtest::TempFolder dir_;
  RateCapList caps_;
};

}  // namespace

TEST_F(WdmksBackend, PlaysBothPinKindsBitForBit) {
  struct Case {
    const char* label;
    const char* ks;
    const char* formats;
    uint32_t rate, bits, container;
  };
  const Case cases[] = {
      {"WaveRT 24-bit packed", "wavert", "24", 48000, 24, 24},
      {"WaveRT 16-bit", "wavert", "16", 44100, 16, 16},
      {"WaveCyclic 32/24", "wavecyclic", "32/24", 96000, 24, 32},
      {"WaveCyclic 32-bit", "wavecyclic", "32", 44100, 32, 32},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string cap = dir_.file("cap" + std::to_string(++n));
    dir_.declare_dacs(std::string("[KS DAC]\nid=ks-") + std::to_string(n) + "\nrates=44100,48000,96000\nformats=" +
                      c.formats + "\nks=" + c.ks + "\ncapture=" + cap + "\n");
    std::remove(dir_.file("OrvikRenderer.probe").c_str());
    // Periods long enough that a loaded test machine does not miss one.
    ASSERT_EQ(1, start("KS DAC", 40)) << c.label;
    ASSERT_EQ(1, out_caps_known()) << c.label;
    std::vector<int32_t> frames = pattern(4000, c.bits);
    play(frames, c.rate, c.bits);
    ASSERT_TRUE(outtest::wait_until([&] { return out_valid_bits() == c.bits; })) << c.label;
    EXPECT_EQ(c.container, out_container_bits()) << c.label;
    EXPECT_EQ(std::string(c.ks) == "wavert", wdmks_session_info().waveRT) << c.label;
    ASSERT_TRUE(outtest::wait_until([&] { return drained(); })) << c.label;
    // The device still has to play what the last periods handed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_EQ(1, wdmks_stop()) << c.label;
    std::string wav = outtest::read_file(cap + "/capture-0001.wav");
    ASSERT_GT(wav.size(), 68u) << c.label;
    EXPECT_EQ(c.rate, le32(wav, 24)) << c.label;
    EXPECT_EQ(c.container, static_cast<uint8_t>(wav[34])) << c.label;
    expect_bit_perfect(cap + "/capture-0001.wav", frames, c.container / 8, c.label);
    sink_free();
  }
}

TEST_F(WdmksBackend, ScriptedPinsShapeTheSession) {
  struct Case {
    const char* label;
    const char* script;
    uint32_t latencyMs;
    const char* logged;       // a line the open or the session must log
    uint32_t periodFrames;    // frames of the first half, or of a packet
    int positionSource;       // after some periods (a late period under load may move it on: see alsoSource)
    int alsoSource;
  };
  const Case cases[] = {
      {"odd WaveRT buffer", "ks=wavert\nrtBufferFrames=7057\n", 80, "WaveRT buffer of 28228 bytes split into 3528 + 3529 frames",
       3528, 0, 0},
      {"16-bit register", "ks=wavert\npositionRegister=16\n", 10,
       "WaveRT play-position register not offered by the driver", 480, 1, 2},
      {"stuck packet count", "ks=wavert\npositionRegister=0\npacketCount=stuck\n", 10,
       "WaveRT play-position register not offered by the driver", 480, 2, 0},
      {"no position at all", "ks=wavert\npositionRegister=0\npacketCount=0\naudioPosition=0\n", 10,
       "WaveRT play-position register not offered by the driver", 480, 0, 0},
      {"32-bit register", "ks=wavert\npositionRegister=32\n", 10, "WaveRT play-position register: 32-bit", 480, 0, 0},
      {"allocator framing below the period", "ks=wavecyclic\nframing=480\n", 80,
       "shrinking WaveCyclic packet size from 3840 to 480 frames", 480, 0, 0},
      {"allocator framing above the period", "ks=wavecyclic\nframing=9600\n", 80,
       "driver-reported WaveCyclic allocator framing on \"KS DAC\": FrameSize=38400 Frames=4", 3840, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    dir_.declare_dacs(std::string("[KS DAC]\nid=script-") + std::to_string(++n) + "\nrates=48000\nformats=16\n" +
                      c.script);
    std::remove(dir_.file("OrvikRenderer.probe").c_str());
    StderrCapture log(dir_.file("engine.log"));
    ASSERT_EQ(1, start("KS DAC", c.latencyMs, 2)) << c.label;
    play(pattern(48000, 16), 48000, 16);
    ASSERT_TRUE(outtest::wait_until([] { return wdmks_session_info().open; })) << c.label;
    EXPECT_EQ(c.periodFrames, wdmks_session_info().periodFrames) << c.label;
    // Time for a stuck count to be noticed (three periods) and for calibration.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int source = wdmks_session_info().positionSource;
    EXPECT_TRUE(source == c.positionSource || source == c.alsoSource) << c.label << ": source " << source;
    wdmks_stop();
    std::string text = log.finish();
    EXPECT_NE(std::string::npos, text.find(c.logged)) << c.label << "\n" << text;
    sink_free();
  }
}

// A DoP session opened before its first audio is decoded must begin with DoP
// idle frames: a burst of PCM zeros at the carrier rate drops the DAC out of DoP
// (and plays as a click on some).
TEST_F(WdmksBackend, ADopSessionBeginsInDop) {
  for (const char* kind : {"wavert", "wavecyclic"}) {
    std::string cap = dir_.file(std::string("dop-") + kind);
    dir_.declare_dacs(std::string("[DoP DAC]\nid=dop-") + kind + "\nrates=176400\nformats=24\ndsd=1\nks=" + kind +
                      "\ncapture=" + cap + "\n");
    std::remove(dir_.file("OrvikRenderer.probe").c_str());
    ASSERT_EQ(1, start("DoP DAC", 40)) << kind;
    // The format is known, the audio is not there yet: the open's first periods are silence.
    sink_lock();
    PendingTrackFormat f{};
    f.rate = 176400;
    f.bits = 24;
    f.dop = 1;
    f.dsdRate = 2822400;
    sink_set_pending(f, true);
    sink_state()->state = SINK_RUNNING;
    sink_unlock();
    out_wake();
    ASSERT_TRUE(outtest::wait_until([] { return wdmks_session_info().open; })) << kind;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(1, wdmks_stop()) << kind;
    std::string wav = outtest::read_file(cap + "/capture-0001.wav");
    ASSERT_GT(wav.size(), 68u + 6 * 100) << kind;
    std::string data = wav.substr(68);
    size_t frames = data.size() / 6, pcm = 0, first = frames;
    for (size_t i = 0; i < frames; ++i) {
      for (int c = 0; c < 2; ++c) {
        uint8_t marker = static_cast<uint8_t>(data[6 * i + 3 * static_cast<size_t>(c) + 2]);
        if (marker != 0x05 && marker != 0xFA) {
          ++pcm;
          if (first == frames) first = i;
        }
      }
    }
    EXPECT_EQ(0u, pcm) << kind << ": " << pcm << " samples without a DoP marker, the first at frame " << first << " of "
                       << frames;
    sink_free();
  }
}

TEST_F(WdmksBackend, RefusedNodeMutesAreIgnored) {
  dir_.declare_dacs("[Muted DAC]\nid=muted\nrates=48000\nformats=32\nnodes=3\nrefuseMute=1\n");
  ASSERT_EQ(1, start("Muted DAC"));
  play(pattern(4800, 32), 48000, 32);
  ASSERT_TRUE(outtest::wait_until([] { return wdmks_session_info().open; }));
  platform::VirtualDacKsStats s = platform::virtual_dac_ks_stats("muted");
  ASSERT_EQ(3u, s.nodeMuted.size());
  EXPECT_FALSE(s.nodeMuted[0]);
  EXPECT_TRUE(s.nodeMuted[1]);  // refused: still muted, and the open went on
  EXPECT_FALSE(s.nodeMuted[2]);
}

TEST_F(WdmksBackend, ClosingAWaveCyclicPinWaitsForItsPackets) {
  // Cancelled packets come back late: the buffers must outlive them.
  dir_.declare_dacs("[Slow Cancel DAC]\nid=slow-cancel\nrates=48000\nformats=32\nks=wavecyclic\ncancelDelayMs=60\n");
  ASSERT_EQ(1, start("Slow Cancel DAC", 50));
  play(pattern(48000, 32), 48000, 32);
  ASSERT_TRUE(outtest::wait_until([] { return wdmks_session_info().open; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  ASSERT_EQ(1, wdmks_stop());
  platform::VirtualDacKsStats s = platform::virtual_dac_ks_stats("slow-cancel");
  EXPECT_GT(s.pinsCreated, 0u);
  EXPECT_EQ(0u, s.pendingAtClose);
}

TEST_F(WdmksBackend, UnplugDuringPlaybackClosesTheSinkAndRaisesTheFlag) {
  for (const char* kind : {"wavert", "wavecyclic"}) {
    std::string decl = std::string("[Plug DAC]\nid=plug-") + kind + "\nrates=48000\nformats=32\nks=" + kind + "\n";
    dir_.declare_dacs(decl);
    ASSERT_EQ(1, start("Plug DAC")) << kind;
    play(pattern(48000, 32), 48000, 32);
    ASSERT_TRUE(outtest::wait_until([] { return out_valid_bits() == 32; })) << kind;
    int wakes = outtest::g_engine_wakes;
    dir_.declare_dacs(decl + "present=0\n");
    ASSERT_TRUE(outtest::wait_until([] {
      sink_lock();
      bool gone = sink_state()->dacUnplugged == 1;
      sink_unlock();
      return gone;
    })) << kind;
    EXPECT_EQ(SINK_CLOSED, sink_state()->state) << kind;
    EXPECT_EQ(0u, out_valid_bits()) << kind;
    EXPECT_GT(outtest::g_engine_wakes.load(), wakes) << kind;
    EXPECT_EQ(1, wdmks_stop()) << kind;
    sink_free();
  }
}

TEST_F(WdmksBackend, NamesFollowTheTerminalTypeAndTheEndpointMap) {
  dir_.declare_dacs(
      "[Speakers (Tiny DAC)]\nid=tiny\nksName=Tiny DAC\nterminal=0x301\nrates=48000\nformats=32\n"
      "[Studio DAC]\nid=studio\nrates=48000\nformats=32\n");
  EXPECT_EQ(2, wdmks_map_size());
  platform::AudioDevicePtr d = wdmks_resolve_endpoint("Speakers (Tiny");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ("Speakers (Tiny DAC)", d->info().name);
  EXPECT_EQ(nullptr, wdmks_resolve_endpoint("default"));
  EXPECT_EQ(nullptr, wdmks_resolve_endpoint("3"));
  // The WDM-KS list continues the WASAPI numbering: 2 listed endpoints, so "3" is the first filter.
  ASSERT_EQ(1, start("3"));
  play(pattern(480, 32), 48000, 32);
  ASSERT_TRUE(outtest::wait_until([] { return wdmks_session_info().open; }));
  EXPECT_EQ("Speakers (Tiny DAC)", wdmks_session_info().displayName);
}

TEST(WdmksHalfPicker, CalibratesAndFallsBack) {
  // A packet count that keeps step locks after eight readings.
  RtHalfPicker p;
  p.begin(1, true);
  int t = 0;
  for (uint32_t count = 1; count <= 9; ++count) {
    t = p.from_packet_count(t, true, count);
    EXPECT_EQ(count % 2 == 0 ? 1 : 0, t) << count;
    t = 1 - t;
  }
  EXPECT_TRUE(p.locked);
  // Once locked, a late period is put right: the count says which half is free.
  EXPECT_EQ(1, p.from_packet_count(0, true, 12));

  // The same count four times: the count is dropped for the play position.
  RtHalfPicker stuck;
  stuck.begin(1, true);
  for (int i = 0; i < 4; ++i) stuck.from_packet_count(i % 2, true, 7);
  EXPECT_EQ(2, stuck.source);
  EXPECT_FALSE(stuck.locked);
  RtHalfPicker stuckNoPos;
  stuckNoPos.begin(1, false);
  for (int i = 0; i < 4; ++i) stuckNoPos.from_packet_count(i % 2, true, 7);
  EXPECT_EQ(0, stuckNoPos.source);

  // A play position at 95 % of a half is not checked: alternation decides.
  RtHalfPicker pos;
  pos.begin(2, true);
  EXPECT_EQ(1, pos.from_play_position(1, true, 950, 2000, 1000));
  EXPECT_EQ(0, pos.readings);
  EXPECT_EQ(0, pos.from_play_position(0, true, 100, 2000, 1000));
  EXPECT_EQ(1, pos.readings);
  // A failed read drops the position source.
  EXPECT_EQ(1, pos.from_play_position(1, false, 0, 2000, 1000));
  EXPECT_EQ(0, pos.source);
}

TEST(WdmksPacer, RestartsInsteadOfSendingPacketsBackToBack) {
  CyclicPacer p;
  p.rate = 48000;
  p.packetFrames = 480;  // 10 ms
  p.durationHns = 100000;
  p.baseHns = 0;
  EXPECT_EQ(0, p.next_wait(0));
  EXPECT_EQ(100000, p.next_wait(0));       // one packet ahead: wait for it
  EXPECT_EQ(0, p.next_wait(200000));       // on time
  // Held up for 500 ms: the clock restarts instead of catching up.
  EXPECT_EQ(0, p.next_wait(5000000));
  EXPECT_EQ(1u, p.restarts);
  EXPECT_EQ(100000, p.next_wait(5000000));  // paced again from the new base
}
