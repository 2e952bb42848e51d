// The real engine child ("OrvikRenderer --engine"), started and driven by the
// engine host, fetches generated tracks from a local HTTP server and plays them
// into a virtual DAC on a real clock. The capture must hold the samples bit for
// bit, a gapless next track must follow with no gap, and nothing may underrun.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_runner.h"
#include "renderer/engine/decoders/dsd_test_files.h"
#include "renderer/engine/engine_host.h"
#include "renderer/foundation/config.h"
#include "renderer/foundation/settings_file.h"

namespace fs = std::filesystem;

namespace {

struct Pcm {
  int rate = 44100;
  int bits = 16;
  int channels = 2;
  std::vector<int32_t> samples;  // interleaved, right-justified
  size_t frames() const { return samples.size() / static_cast<size_t>(channels); }
};

// Noise at -6 dBFS with a fixed seed: every sample differs, so a dropped or
// repeated frame cannot go unnoticed.
Pcm make_noise(int rate, int bits, double seconds, uint32_t seed) {
  Pcm p;
  p.rate = rate;
  p.bits = bits;
  std::mt19937 gen(seed);
  const int32_t limit = (1 << (bits - 2)) - 1;
  std::uniform_int_distribution<int32_t> dist(-limit, limit);
  size_t frames = static_cast<size_t>(rate * seconds);
  p.samples.resize(frames * 2);
  for (auto& s : p.samples) s = dist(gen);
  return p;
}

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string wav_bytes(const Pcm& p) {
  const int bytes = p.bits / 8;
  const uint32_t data = static_cast<uint32_t>(p.samples.size() * bytes);
  std::string out = "RIFF";
  put_le(out, 36 + data, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, p.channels, 2);
  put_le(out, p.rate, 4);
  put_le(out, static_cast<uint64_t>(p.rate) * p.channels * bytes, 4);
  put_le(out, p.channels * bytes, 2);
  put_le(out, p.bits, 2);
  out += "data";
  put_le(out, data, 4);
  for (int32_t s : p.samples) put_le(out, static_cast<uint32_t>(s), bytes);
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The capture: header fields and the samples, right-justified to valid bits.
struct Capture {
  int rate = 0, channels = 0, container_bytes = 0, valid_bits = 0;
  std::vector<int32_t> samples;
};

uint32_t le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

bool parse_capture(const std::string& wav, Capture& c) {
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return false;
  size_t pos = 12;
  size_t data_at = 0, data_size = 0;
  while (pos + 8 <= wav.size()) {
    std::string id = wav.substr(pos, 4);
    size_t size = le(wav, pos + 4, 4);
    if (id == "fmt ") {
      c.channels = static_cast<int>(le(wav, pos + 10, 2));
      c.rate = static_cast<int>(le(wav, pos + 12, 4));
      c.container_bytes = static_cast<int>(le(wav, pos + 22, 2)) / 8;
      c.valid_bits = size >= 40 ? static_cast<int>(le(wav, pos + 26, 2)) : c.container_bytes * 8;
    } else if (id == "data") {
      data_at = pos + 8;
      data_size = std::min(size, wav.size() - data_at);
      break;
    }
    pos += 8 + size + (size & 1);
  }
  if (!data_at || !c.container_bytes) return false;
  const int cb = c.container_bytes;
  for (size_t at = data_at; at + cb <= data_at + data_size; at += cb) {
    uint32_t raw = le(wav, at, cb);
    int32_t v = static_cast<int32_t>(raw << (32 - 8 * cb));  // left-justify, keep the sign
    c.samples.push_back(v >> (32 - c.valid_bits));
  }
  return true;
}

// Index of the first frame of `want` in the capture, or -1.
long find_start(const Capture& c, const Pcm& want) {
  const size_t ch = 2;
  for (size_t f = 0; f + 2 <= c.samples.size() / ch; ++f) {
    if (c.samples[f * ch] == want.samples[0] && c.samples[f * ch + 1] == want.samples[1] &&
        c.samples[(f + 1) * ch] == want.samples[2] && c.samples[(f + 1) * ch + 1] == want.samples[3])
      return static_cast<long>(f);
  }
  return -1;
}

class EnginePlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("orvik-engine-e2e-" + std::to_string(getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    media_ = root_ / "media";
    capture_ = root_ / "capture";
    fs::create_directories(media_);
    fs::create_directories(capture_);
    fs::path settings_dir = root_ / "ProgramData" / "Orvik Audio" / "Orvik Renderer";
    fs::create_directories(settings_dir);

    setenv("ProgramData", (root_ / "ProgramData").c_str(), 1);
    fs::path dacs = root_ / "virtual-dacs.ini";
    write_file(dacs,
               "[Test DAC]\nid=test-dac-1\nusb=1\n"
               "rates=44100,48000,88200,96000,176400,192000\nformats=16,24,32/24,32\n"
               "periodFrames=480\nvolume=-100,0,0.5\nmute=1\npresent=1\n"
               "capture=" + capture_.string() + "\nclock=real\n");
    setenv("ORVIK_VIRTUAL_DACS", dacs.c_str(), 1);

    ini_ = settings_dir / "OrvikRenderer.ini";
    write_file(ini_,
               "[UPnP]\nudn=uuid:00000000-0000-4000-8000-000000000001\n"
               "[Audio]\noutputDevice=Test DAC\nstreamBufMb=16\noutputBufMb=32\npinCores=0\nidleTimeoutSec=1\n"
               "[Logging]\nlogFile=" + (root_ / "engine.log").string() + "\nengineLogLevel=2\n"
               "[DAC Test DAC]\nbackendPriority=wasapi\nlatencyMs=80\n");

    server_.set_mount_point("/media", media_.string());
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });

    EngineHostHooks hooks;
    hooks.child_command = {std::string(ORVIK_BINARY_DIR) + "/bin/OrvikRenderer", "--engine"};
    engine_host_set_hooks(hooks);
  }

  void TearDown() override {
    engine_host_stop();
    server_.stop();
    if (server_thread_.joinable()) server_thread_.join();
    if (!HasFailure()) fs::remove_all(root_);
  }

  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/media/" + name;
  }

  void encode_flac(const fs::path& wav, const fs::path& flac) {
    platform::SystemCommandRunner runner;
    auto r = runner.run({"flac", "--silent", "--force", "-o", flac.string(), wav.string()}, 60000);
    ASSERT_EQ(r.exit_code, 0u) << "flac could not encode the fixture";
  }

  Config start_engine() {
    Config config = config_load_file(ini_.string());
    EXPECT_TRUE(engine_host_start(config, [](uint32_t) {}));
    return config;
  }

  // Waits until the engine has played everything and gone back to stopped.
  void wait_until_stopped(int timeout_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool started = false;
    while (std::chrono::steady_clock::now() < deadline) {
      EngineStatus st;
      engine_status(&st);
      ASSERT_EQ(st.error, 0u) << "the engine reported an error";
      if (st.state == 2) started = true;
      if (started && st.state == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "playback did not finish in " << timeout_s << " s";
  }

  // The capture of the playback: a closed device open (its sidecar written) that
  // received at least the tracks' frames. An open made before the track's
  // format was known may leave a short capture of its own.
  Capture wait_capture(size_t min_frames, std::string* sidecar) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    fs::path wav;
    while (std::chrono::steady_clock::now() < deadline && wav.empty()) {
      for (int n = 1; n < 100; ++n) {
        char name[32];
        snprintf(name, sizeof name, "capture-%04d", n);
        fs::path json = capture_ / (std::string(name) + ".json");
        if (!fs::exists(json)) continue;
        std::string text = read_file(json);
        size_t at = text.find("\"frames\": ");
        if (at != std::string::npos && std::stoull(text.substr(at + 10)) >= min_frames) {
          wav = capture_ / (std::string(name) + ".wav");
          *sidecar = text;
        }
      }
      if (wav.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Capture c;
    EXPECT_FALSE(wav.empty()) << "no closed capture holds the played frames";
    if (!wav.empty()) {
      EXPECT_TRUE(parse_capture(read_file(wav), c));
    }
    return c;
  }

  void expect_played(const Capture& c, const std::vector<const Pcm*>& tracks) {
    ASSERT_FALSE(c.samples.empty());
    long start = find_start(c, *tracks[0]);
    ASSERT_GE(start, 0) << "the first frames of the track are not in the capture";
    size_t at = static_cast<size_t>(start) * 2;
    for (const Pcm* t : tracks) {
      ASSERT_LE(at + t->samples.size(), c.samples.size()) << "the capture ends early";
      for (size_t i = 0; i < t->samples.size(); ++i)
        ASSERT_EQ(c.samples[at + i], t->samples[i]) << "sample " << i << " differs";
      at += t->samples.size();
    }
    for (size_t i = 0; i < static_cast<size_t>(start) * 2; ++i) ASSERT_EQ(c.samples[i], 0) << "pre-roll not silent";
    for (size_t i = at; i < c.samples.size(); ++i) ASSERT_EQ(c.samples[i], 0) << "audio after the end";
  }

  fs::path root_, media_, capture_, ini_;
  httplib::Server server_;
  int port_ = 0;
  std::thread server_thread_;
};

TEST_F(EnginePlayback, FlacWithGaplessNextTrackIsCapturedBitForBit) {
  Pcm first = make_noise(44100, 16, 1.5, 1);
  Pcm second = make_noise(44100, 16, 1.0, 2);
  write_file(media_ / "first.wav", wav_bytes(first));
  write_file(media_ / "second.wav", wav_bytes(second));
  encode_flac(media_ / "first.wav", media_ / "first.flac");
  encode_flac(media_ / "second.wav", media_ / "second.flac");

  start_engine();
  engine_set_current(url("first.flac"), "audio/flac", 1500);
  ASSERT_EQ(engine_play(), 0);
  engine_set_next(url("second.flac"), "audio/flac", 1000);
  wait_until_stopped(30);

  std::string sidecar;
  Capture c = wait_capture(first.frames() + second.frames(), &sidecar);
  EXPECT_EQ(c.rate, 44100);
  EXPECT_EQ(c.channels, 2);
  EXPECT_EQ(c.valid_bits, 16);
  expect_played(c, {&first, &second});
  EXPECT_NE(sidecar.find("\"underruns\": 0"), std::string::npos) << sidecar;
}

TEST_F(EnginePlayback, Wav24At96IsCapturedBitForBit) {
  Pcm track = make_noise(96000, 24, 1.5, 3);
  write_file(media_ / "hires.wav", wav_bytes(track));

  start_engine();
  engine_set_current(url("hires.wav"), "audio/wav", 1500);
  ASSERT_EQ(engine_play(), 0);
  wait_until_stopped(30);

  std::string sidecar;
  Capture c = wait_capture(track.frames(), &sidecar);
  EXPECT_EQ(c.rate, 96000);
  EXPECT_EQ(c.valid_bits, 24);
  expect_played(c, {&track});
  EXPECT_NE(sidecar.find("\"underruns\": 0"), std::string::npos) << sidecar;
}

// A local file (its index after the audio, read from the file itself) through
// our own ALAC decoder.
TEST_F(EnginePlayback, LocalAlacFileIsCapturedBitForBit) {
  Pcm track = make_noise(44100, 16, 1.5, 4);
  write_file(media_ / "local.wav", wav_bytes(track));
  platform::SystemCommandRunner runner;
  auto r = runner.run({"ffmpeg", "-loglevel", "error", "-y", "-i", (media_ / "local.wav").string(), "-c:a", "alac",
                       (media_ / "local track.m4a").string()},
                      60000);
  if (r.exit_code == platform::kCommandNotStarted) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_EQ(r.exit_code, 0u) << "ffmpeg could not encode the fixture";
  std::string m4a = read_file(media_ / "local track.m4a");
  ASSERT_GT(m4a.find("moov"), m4a.find("mdat")) << "the fixture's index must follow its audio";

  start_engine();
  engine_set_current("file://" + (media_ / "local%20track.m4a").string(), "", 1500);
  ASSERT_EQ(engine_play(), 0);
  wait_until_stopped(30);

  std::string sidecar;
  Capture c = wait_capture(track.frames(), &sidecar);
  EXPECT_EQ(c.rate, 44100);
  EXPECT_EQ(c.valid_bits, 16);
  expect_played(c, {&track});
}

// A local DSF file goes out as DoP: every frame's top byte alternates 0x05 and
// 0xFA, and the DSD bytes of each channel follow in order below it.
TEST_F(EnginePlayback, LocalDsfPlaysAsDop) {
  dsdfiles::DsfSpec spec{2, 2822400, 4096, 2822400 / 8, 8};  // one second, MSB first
  std::vector<uint8_t> dsf = dsdfiles::dsf(spec);
  write_file(media_ / "one.dsf", std::string(dsf.begin(), dsf.end()));
  std::string ini = read_file(ini_);
  write_file(ini_, ini + "dsd=dop\n");  // the DAC section is the file's last

  start_engine();
  engine_set_current("file://" + (media_ / "one.dsf").string(), "", 1000);
  ASSERT_EQ(engine_play(), 0);
  wait_until_stopped(30);

  std::string sidecar;
  const size_t frames = size_t(spec.bytesPerChannel / 2);
  Capture c = wait_capture(frames, &sidecar);
  EXPECT_EQ(c.rate, 176400);
  ASSERT_EQ(c.valid_bits, 24);
  auto low16 = [](int32_t v) { return uint32_t(v) & 0xFFFF; };
  auto top = [](int32_t v) { return (uint32_t(v) >> 16) & 0xFF; };
  auto dsd_pair = [](unsigned ch, uint64_t k) {
    return uint32_t(dsdfiles::pattern(ch, 2 * k)) << 8 | dsdfiles::pattern(ch, 2 * k + 1);
  };
  size_t start = 0;
  bool found = false;
  for (size_t f = 0; f + 1 < c.samples.size() / 2 && !found; ++f)
    if (low16(c.samples[2 * f]) == dsd_pair(0, 0) && low16(c.samples[2 * f + 1]) == dsd_pair(1, 0) &&
        low16(c.samples[2 * f + 2]) == dsd_pair(0, 1)) {
      start = f;
      found = true;
    }
  ASSERT_TRUE(found) << "the first DoP frame of the file is not in the capture";
  ASSERT_LE(2 * (start + frames), c.samples.size());
  uint32_t marker = top(c.samples[2 * start]);
  ASSERT_TRUE(marker == 0x05 || marker == 0xFA);
  for (size_t k = 0; k < frames; ++k) {
    int32_t l = c.samples[2 * (start + k)], r = c.samples[2 * (start + k) + 1];
    ASSERT_EQ(low16(l), dsd_pair(0, k)) << "frame " << k;
    ASSERT_EQ(low16(r), dsd_pair(1, k)) << "frame " << k;
    ASSERT_EQ(top(l), marker) << "frame " << k;
    ASSERT_EQ(top(r), marker) << "frame " << k;
    marker = marker == 0x05 ? 0xFA : 0x05;
  }
}

}  // namespace
