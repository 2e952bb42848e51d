/*
 * Runs the WASAPI back end against virtual DACs described in text, and checks what it finds,
 * probes, plays and reports. Each test declares its DACs, starts the back end or calls a probe,
 * queues frames in the sink's ring and polls until the render thread has reacted. Playback is
 * judged from outside: by the WAV files the virtual DAC captures, the sink's state under its lock,
 * the engine's wake count and the log text. Sink and back end are process-wide, so the fixture
 * sets them up and resets them around every test.
 */
#include "renderer/output/wasapi_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "renderer/engine/decoder.h"
#include "renderer/output/device_list.h"
#include "renderer/output/output_test_support.h"
#include "renderer/output/sink.h"

namespace {

// Assembles a little-endian value from the highest byte down, so the bytes 44 AC 00 00 give
// 0xAC44, which is 44100. The offset is not checked against the length; callers need four bytes
// from it on.
uint32_t le32(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[off + static_cast<size_t>(i)]);
  return v;
}

class WasapiBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    outtest::use_fake_links();
    out_select_backend(OUT_BACKEND_WASAPI);
    out_set_probe_file(dir_.file("OrvikRenderer.probe").c_str());
    sink_set_history_bytes(0);
  }
  void TearDown() override {
    sink_free();
    sink_reset_state();
    sink_set_links(nullptr);
    out_set_probe_file(nullptr);
    out_set_log_level(0);
  }

  // Returns what wasapi_start returns: 1 on success. The 1 MiB ring holds the longest stream used
  // here, 2 * 48000 samples or 384000 bytes, so play() can queue a whole stream in one write.
  int start(const char* device, uint32_t latencyMs = 10, int logLevel = 0) {
    std::memset(&caps_, 0, sizeof caps_);
    OutputStartParams p{};
    p.device = device;
    p.ringBytes = 1 << 20;
    p.latencyMs = latencyMs;
    p.maxBits = 0;
    p.native = 1;
    p.rateCaps = &caps_;
    p.capSet = 0;
    p.idleTimeoutMs = 10000;
    return wasapi_start(logLevel, &p);
  }

  // Queues a stream of frames behind a boundary and lets the sink play it.
  void play(const std::vector<int32_t>& frames, uint32_t rate, uint32_t bits, uint8_t dop) {
    // Format, frames and the running state change under one lock, so the render thread sees none
    // or all of them. The wake comes after the unlock, so that the woken thread need not wait for
    // this one.
    sink_lock();
    PendingTrackFormat f{};
    f.rate = rate;
    f.bits = bits;
    f.dop = dop;
    sink_set_pending(f, true);
    RingBuffer* r = sink_ring();
    uint64_t placed = ring_write_bytes(r, frames.data(), frames.size() * 4);
    EXPECT_EQ(frames.size() * 4, placed);
    sink_state()->state = SINK_RUNNING;
    sink_unlock();
    out_wake();
  }

  // An empty ring means that the sink has taken the frames, not that the device has played them.
  bool drained() {
    sink_lock();
    bool empty = ring_used_bytes(sink_ring()) == 0;
    sink_unlock();
    return empty;
  }

  outtest::TempFolder dir_;
  // wasapi_start is given the address of this list, so it lives in the fixture and not on the
  // stack of start().
  RateCapList caps_;
};

// Builds the bytes the DAC should receive. Samples are left-justified in 32 bits, and the top bps
// bytes go out lowest first: 0x12345678 at 3 bytes becomes 56 34 12. For DoP the top byte is
// replaced by the marker and the lowest is cleared; the marker flips after every second sample, so
// both channels of a frame share it.
std::vector<uint8_t> layout(const std::vector<int32_t>& samples, uint32_t bps, bool dop, uint8_t firstMarker) {
  std::vector<uint8_t> out;
  uint8_t marker = firstMarker;
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t u = static_cast<uint32_t>(samples[i]);
    if (dop) u = (u & 0x00FFFF00u) | (uint32_t{marker} << 24);
    for (uint32_t b = 4 - bps; b < 4; ++b) out.push_back(static_cast<uint8_t>(u >> (8 * b)));
    if (dop && i % 2 == 1) marker = marker == 0x05 ? 0xFA : 0x05;
  }
  return out;
}

}  // namespace

TEST_F(WasapiBackend, FindsEndpointsByDefaultNumberAndPrefix) {
  // usb=0 keeps the speakers off the list, so the numbers are 1 First DAC, 2 Second DAC Pro and 3
  // Second DAC. The prefix search is case-sensitive, which is why "second" finds nothing although
  // "Second" does.
  dir_.declare_dacs(
      "[First DAC]\nid=a\n[Built-in Speakers]\nid=b\nusb=0\n[Second DAC Pro]\nid=c\n[Second DAC]\nid=d\n");
  EXPECT_EQ(3u, wasapi_count_devices());
  struct Case {
    const char* name;
    const char* found;
  };
  const Case cases[] = {
      {"", "First DAC"},
      {"default", "First DAC"},
      {"defaultXYZ", "First DAC"},
      {"2", "Second DAC Pro"},  // the unlisted speakers do not take a number
      {"3", "Second DAC"},
      {"4", nullptr},
      {"Second", "Second DAC Pro"},  // the first prefix match wins
      {"Built-in", "Built-in Speakers"},  // unlisted endpoints count for names
      {"second", nullptr},
      {"Nothing", nullptr},
  };
  for (const Case& c : cases) {
    platform::AudioDevicePtr d = wasapi_find_endpoint(c.name);
    if (!c.found) {
      EXPECT_EQ(nullptr, d) << c.name;
    } else {
      // ASSERT, not EXPECT, because the next line dereferences the pointer.
      ASSERT_NE(nullptr, d) << c.name;
      EXPECT_EQ(c.found, d->info().name) << c.name;
    }
  }
  char out[64];
  EXPECT_EQ(1, wasapi_name_matching("second dac", out, sizeof out));
  EXPECT_STREQ("Second DAC Pro", out);
  EXPECT_EQ(0, wasapi_name_matching("built-in", out, sizeof out)) << "only listed endpoints";
}

TEST_F(WasapiBackend, ProbeFillsRatesAndRecord) {
  dir_.declare_dacs("[Packed DAC]\nrates=44100\nformats=24\n[Wide DAC]\nrates=44100,22050,192000\nformats=16,32/24\n");
  uint32_t rates[20], bits[4];
  ASSERT_EQ(1, wasapi_probe_unlocked("Packed DAC", rates, bits, 0));
  EXPECT_EQ(44100u, rates[0]);
  // The zero after the single rate is the end mark of the list.
  EXPECT_EQ(0u, rates[1]);
  ASSERT_EQ(1, wasapi_caps()->count);
  EXPECT_EQ(44100u, wasapi_caps()->rates[0]);
  EXPECT_EQ(24u, wasapi_caps()->bits[0]);
  EXPECT_EQ(1, wasapi_caps()->packed[0]);
  EXPECT_EQ(0, wasapi_caps()->padded[0]);

  // The rates are declared out of order and must come back descending. The record must be rebuilt
  // too: 2 rates by 2 word lengths make 4 entries, where adding to the Packed DAC's entry would
  // give 5.
  ASSERT_EQ(1, wasapi_probe_unlocked("Wide DAC", rates, bits, 0));
  EXPECT_EQ(192000u, rates[0]);
  EXPECT_EQ(44100u, rates[1]);
  EXPECT_EQ(22050u, rates[2]);  // outside the probe set: in the rates, not in the record
  EXPECT_EQ(16u, bits[0]);
  EXPECT_EQ(24u, bits[1]);
  EXPECT_EQ(0u, bits[2]);
  EXPECT_EQ(4, wasapi_caps()->count);  // 16 and 24 at 44100 and 192000
  EXPECT_EQ(0, wasapi_probe_unlocked("No DAC", rates, bits, 0));
  uint32_t list[12];
  EXPECT_EQ(2, wasapi_endpoint_rates("Wide DAC", list, 12));
  // The record belongs to the back end and outlives the fixture, so it is cleared for the tests
  // that follow.
  std::memset(wasapi_caps(), 0, sizeof(DeviceCaps));
}

// The sink feeds a fast-clock virtual DAC; the capture holds the frames bit for bit.
TEST_F(WasapiBackend, CaptureHoldsTheFramesBitForBit) {
  struct Case {
    const char* label;
    const char* formats;
    uint32_t rate, bits;
    uint8_t dop;
    uint32_t container, valid;
  };
  const Case cases[] = {
      {"16-bit", "16", 44100, 16, 0, 16, 16},
      {"24-bit packed", "24", 96000, 24, 0, 24, 24},
      {"24 bits padded in 32", "32/24", 48000, 24, 0, 32, 24},
      {"32-bit", "32", 192000, 32, 0, 32, 32},
      {"DoP in 24 bits", "24", 176400, 0, 1, 24, 24},
      {"DoP in 32 bits", "32/24", 352800, 0, 1, 32, 24},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string cap = dir_.file("cap" + std::to_string(++n));
    dir_.declare_dacs(std::string("[Capture DAC]\nrates=44100,48000,96000,192000\nformats=") + c.formats +
                      "\ndsd=1\nperiodFrames=64\nclock=fast\ncapture=" + cap + "\n");
    // Every case reuses the name "Capture DAC" with other formats, so a probe file left by the
    // case before could describe the wrong device.
    std::remove(dir_.file("OrvikRenderer.probe").c_str());
    ASSERT_EQ(1, start("Capture DAC")) << c.label;
    ASSERT_EQ(1, out_caps_known()) << c.label;
    // 3000 stereo frames. DoP cases pass 0 bits and so get the full mask, like 32-bit ones.
    std::vector<int32_t> frames(2 * 3000);
    uint32_t mask = c.bits == 16 ? 0xFFFF0000u : (c.bits == 24 ? 0xFFFFFF00u : 0xFFFFFFFFu);
    // The product wraps modulo 2^32, which is well defined for unsigned values. The added constant
    // makes sample 0 equal 0x01010101, non-zero under each mask, so the search for the first
    // audible frame below cannot skip the start of the stream.
    for (size_t i = 0; i < frames.size(); ++i)
      frames[i] = static_cast<int32_t>((static_cast<uint32_t>(i) * 2654435761u + 0x01010101u) & mask);
    play(frames, c.rate, c.bits, c.dop);
    ASSERT_TRUE(outtest::wait_until([&] { return drained(); })) << c.label;
    // Read before the stop, since a closed device reports 0 bits.
    EXPECT_EQ(c.valid, out_valid_bits()) << c.label;
    EXPECT_EQ(c.container, out_container_bits()) << c.label;
    ASSERT_EQ(1, wasapi_stop()) << c.label;

    std::string wav = outtest::read_file(cap + "/capture-0001.wav");
    // The header of an extensible-format WAV takes 68 bytes: 12 for RIFF, 8 + 40 for the format
    // chunk and 8 for the data chunk. The rate is at 24, the container bits at 34, the valid bits
    // at 38 and the data size at 64.
    ASSERT_GT(wav.size(), 68u) << c.label;
    EXPECT_EQ(c.rate, le32(wav, 24)) << c.label;
    EXPECT_EQ(c.container, static_cast<uint8_t>(wav[34])) << c.label;
    EXPECT_EQ(c.valid, static_cast<uint8_t>(wav[38])) << c.label;
    EXPECT_EQ(wav.size() - 68, le32(wav, 64)) << c.label;
    std::string data = wav.substr(68);
    uint32_t bps = c.container / 8;
    // Find the audio: the first frame whose payload is not silence.
    size_t frameBytes = 2 * bps;
    size_t at = 0;
    // In DoP the marker byte, and the pad byte of a 32-bit container, say nothing about silence
    // and are skipped; a payload of 0x69 counts as silence as well as zero.
    auto silent = [&](size_t off) {
      for (size_t b = 0; b < frameBytes; ++b) {
        uint8_t v = static_cast<uint8_t>(data[off + b]);
        bool markerByte = c.dop && (b % bps == bps - 1);
        bool padByte = c.dop && bps == 4 && (b % bps == 0);
        if (markerByte || padByte) continue;
        if (v != 0 && !(c.dop && v == 0x69)) return false;
      }
      return true;
    };
    while (at + frameBytes <= data.size() && silent(at)) at += frameBytes;
    ASSERT_LT(at, data.size()) << c.label;
    // How many idle frames ran before the audio depends on timing, so the audio may begin on
    // either marker. The expected bytes take their phase from the capture.
    uint8_t firstMarker = c.dop ? static_cast<uint8_t>(data[at + bps - 1]) : 0;
    if (c.dop) {
      ASSERT_TRUE(firstMarker == 0x05 || firstMarker == 0xFA) << c.label;
    }
    std::vector<uint8_t> expected = layout(frames, bps, c.dop, firstMarker);
    ASSERT_LE(at + expected.size(), data.size()) << c.label;
    size_t diff = 0;
    while (diff < expected.size() && expected[diff] == static_cast<uint8_t>(data[at + diff])) ++diff;
    EXPECT_EQ(expected.size(), diff) << c.label << ": the capture differs from byte " << diff << " of the audio (at "
                                     << at << ")";
    // After the audio only silence: zeros, or DoP idle frames with alternating markers.
    for (size_t off = at + expected.size(); off + frameBytes <= data.size(); off += frameBytes) {
      ASSERT_TRUE(silent(off)) << c.label << " at byte " << off;
      if (c.dop) {
        uint8_t m = static_cast<uint8_t>(data[off + bps - 1]);
        uint8_t prev = static_cast<uint8_t>(data[off - frameBytes + bps - 1]);
        // Stricter than silent(), which ignores markers and accepts zeros: after DoP audio the
        // alternation must go on without a break and the payload must be the idle pattern. The
        // frame before exists, as off starts behind the audio.
        ASSERT_NE(m, prev) << c.label << ": markers alternate";
        ASSERT_EQ(0x69, static_cast<uint8_t>(data[off + bps - 2])) << c.label;
      }
    }
    // Each case makes its own start, while TearDown runs once after the last.
    sink_free();
  }
}

TEST_F(WasapiBackend, ReopensForANewRateWithoutLosingFrames) {
  std::string cap = dir_.file("cap");
  dir_.declare_dacs("[Capture DAC]\nrates=44100,96000\nformats=32\nperiodFrames=64\nclock=fast\ncapture=" + cap + "\n");
  ASSERT_EQ(1, start("Capture DAC"));
  // 1000 and 500 frames make 2000 and 1000 samples. Each stream repeats one value, so counting
  // that value in the captures shows both lost and repeated samples.
  std::vector<int32_t> first(2 * 1000, 0x11111111), second(2 * 500, 0x22222222);
  play(first, 44100, 32, 0);
  ASSERT_TRUE(outtest::wait_until([&] { return drained(); }));
  play(second, 96000, 32, 0);
  ASSERT_TRUE(outtest::wait_until([&] {
    sink_lock();
    bool done = ring_used_bytes(sink_ring()) == 0 && sink_state()->opened.rate == 96000;
    sink_unlock();
    return done;
  }));
  ASSERT_EQ(1, wasapi_stop());
  auto count = [](const std::string& data, uint32_t value) {
    size_t n = 0;
    // Steps by whole samples, which works because the DAC takes only 32-bit containers and the
    // header has been cut off.
    for (size_t off = 0; off + 4 <= data.size(); off += 4) n += le32(data, off) == value;
    return n;
  };
  std::string one = outtest::read_file(cap + "/capture-0001.wav").substr(68);
  EXPECT_EQ(2000u, count(one, 0x11111111));
  EXPECT_EQ(44100u, le32(outtest::read_file(cap + "/capture-0001.wav"), 24));
  std::string two;
  // The reopen may have left more than one further capture, so the first file with data at 96000
  // Hz is taken.
  for (int i = 2; i < 6 && two.empty(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/capture-%04d.wav", i);
    std::string wav = outtest::read_file(cap + name);
    if (wav.size() > 68 && le32(wav, 24) == 96000) two = wav.substr(68);
  }
  EXPECT_EQ(1000u, count(two, 0x22222222));
}

TEST_F(WasapiBackend, UnplugClosesTheSinkAndRaisesTheFlag) {
  dir_.declare_dacs("[Plug DAC]\nrates=48000\nformats=32\nclock=real\n");
  ASSERT_EQ(1, start("Plug DAC"));
  // One second of audio on a real-time clock, so the stream is still playing when the DAC
  // disappears.
  std::vector<int32_t> frames(2 * 48000, 0x01000000);
  play(frames, 48000, 32, 0);
  ASSERT_TRUE(outtest::wait_until([] { return out_valid_bits() == 32; }));
  // Counted once the device is open, so that a higher count later comes from the unplug and not
  // from the open.
  int wakes = outtest::g_engine_wakes;
  // Declaring the same DAC again with present=0 is the unplug.
  dir_.declare_dacs("[Plug DAC]\nrates=48000\nformats=32\nclock=real\npresent=0\n");
  ASSERT_TRUE(outtest::wait_until([] {
    sink_lock();
    bool gone = sink_state()->dacUnplugged == 1;
    sink_unlock();
    return gone;
  }));
  EXPECT_EQ(SINK_CLOSED, sink_state()->state);
  EXPECT_EQ(0u, out_valid_bits());
  EXPECT_GT(outtest::g_engine_wakes.load(), wakes);
  EXPECT_EQ(1, wasapi_stop());
}

// A rate the device takes at no word length: without a resampler the sink is
// closed and the engine told once, instead of the open being retried for ever.
TEST_F(WasapiBackend, ARefusedRateClosesTheSinkAndTellsTheEngine) {
  dir_.declare_dacs("[Narrow DAC]\nrates=48000\nformats=32\nclock=real\n");
  ASSERT_EQ(1, start("Narrow DAC"));
  int wakes = outtest::g_engine_wakes;
  std::vector<int32_t> frames(2 * 22050, 0x01000000);
  play(frames, 22050, 16, 0);
  ASSERT_TRUE(outtest::wait_until([] {
    sink_lock();
    bool told = sink_state()->formatRefusedRate == 22050;
    sink_unlock();
    return told;
  }));
  sink_lock();
  EXPECT_EQ(SINK_CLOSED, sink_state()->state);
  // The refused word length is that of the stream, 16, not the 32 bits the DAC offers.
  EXPECT_EQ(16u, sink_state()->formatRefusedBits);
  sink_unlock();
  EXPECT_GT(outtest::g_engine_wakes.load(), wakes);
  EXPECT_EQ(0u, out_valid_bits());
  // A new stream starts over: the engine's reset drops what it was told.
  sink_reset();
  EXPECT_EQ(0u, sink_state()->formatRefusedRate);
  EXPECT_EQ(1, wasapi_stop());
}

TEST_F(WasapiBackend, LatencyBelowTheMinimumPeriodUsesTheMinimum) {
  std::string log = dir_.file("engine.log");
  // Text still buffered would otherwise end up in the captured log. The redirection is made on the
  // descriptor, so closing f leaves stderr writing to the file.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  FILE* f = fopen(log.c_str(), "wb");
  dup2(fileno(f), STDERR_FILENO);
  fclose(f);
  dir_.declare_dacs("[Slow DAC]\nrates=48000\nformats=32\nperiodFrames=128\nclock=fast\n");
  // 1 ms at 48000 Hz is 48 frames, below the DAC's 128-frame period of 2.67 ms. Log level 2 lets
  // the expected lines through.
  ASSERT_EQ(1, start("Slow DAC", 1, 2));
  std::vector<int32_t> frames(2 * 256, 0x01000000);
  play(frames, 48000, 32, 0);
  // The result is kept and asserted further down, because a failing ASSERT leaves the function and
  // would skip the restoring of stderr.
  bool opened = outtest::wait_until([] { return out_valid_bits() == 32; });
  wasapi_stop();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  ASSERT_TRUE(opened);
  std::string text = outtest::read_file(log);
  EXPECT_NE(std::string::npos,
            text.find("latency 1 ms is below the device's minimum period (2.67 ms) - using the minimum"))
      << text;
  EXPECT_NE(std::string::npos, text.find("at 48000 Hz, 32 valid bits, 128 frame buffer (original: 32-bit)")) << text;
}

TEST_F(WasapiBackend, StartWithoutTheDeviceKeepsCapabilitiesUnknown) {
  dir_.declare_dacs("[Other DAC]\n");
  // Starting succeeds without a matching device; its absence shows in the unknown capabilities and
  // the closed sink.
  ASSERT_EQ(1, start("Absent DAC"));
  EXPECT_EQ(0, out_caps_known());
  EXPECT_EQ(SINK_CLOSED, sink_state()->state);
  EXPECT_EQ(1, wasapi_stop());
}
