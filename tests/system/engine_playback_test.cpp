// The real engine child ("OrvikRenderer --engine"), started and driven by the
// engine host, fetches generated tracks from a local HTTP server and plays them
// into a virtual DAC on a real clock. The capture must hold the samples bit for
// bit, a gapless next track must follow with no gap, and nothing may underrun.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_runner.h"
#include "renderer/dsp/requantiser.h"
#include "renderer/dsp/upsampler.h"
#include "renderer/engine/decoders/dsd_test_files.h"
#include "renderer/engine/decoders/mp4_test_files.h"
#include "renderer/engine/engine_host.h"
#include "renderer/engine/engine_protocol.h"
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

    dacs_ = dacs;
    ini_ = settings_dir / "OrvikRenderer.ini";
    write_settings("wasapi");

    server_.set_mount_point("/media", media_.string());
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The engine fetches from this PC's loopback only the media server's own
    // tracks: this server plays the media server (its port, its track form).
    fs::create_directories(root_ / "ProgramData" / "Orvik Audio" / "Orvik Server");
    write_file(root_ / "ProgramData" / "Orvik Audio" / "Orvik Server" / "OrvikServer.ini",
               "[UPnP]\nhttpPort=" + std::to_string(port_) + "\n");
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });

    EngineHostHooks hooks;
    hooks.child_command = {std::string(ORVIK_BINARY_DIR) + "/bin/OrvikRenderer", "--engine"};
    engine_host_set_hooks(hooks);
  }

  void TearDown() override {
    engine_host_stop();
    unsetenv("ORVIK_AUDIO_SYSTEM");
    unsetenv("ORVIK_ALSA_PCMS");
    server_.stop();
    if (server_thread_.joinable()) server_thread_.join();
    if (!HasFailure()) fs::remove_all(root_);
  }

  // The DAC's own section picks the back end ("wasapi" or "wdmks").
  void write_settings(const std::string& backend, const std::string& device = "Test DAC") {
    write_file(ini_,
               "[UPnP]\nudn=uuid:00000000-0000-4000-8000-000000000001\n"
               "[Audio]\noutputDevice=" + device + "\nstreamBufMb=16\noutputBufMb=32\npinCores=0\nidleTimeoutSec=1\n"
               "[Logging]\nlogFile=" + (root_ / "engine.log").string() + "\nengineLogLevel=2\n"
               "[DAC " + device + "]\nbackendPriority=" + backend + "\nlatencyMs=80\n");
  }

  // The media server's URL of a file the test wrote into the media folder:
  // "/media/" + 16 hexadecimal digits + the file's extension. The file is
  // copied under that name.
  std::string url(const std::string& name) const {
    char id[17];
    snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(std::hash<std::string>{}(name)));
    const std::string served = std::string(id) + fs::path(name).extension().string();
    fs::copy_file(media_ / name, media_ / served, fs::copy_options::overwrite_existing);
    return "http://127.0.0.1:" + std::to_string(port_) + "/media/" + served;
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

  fs::path root_, media_, capture_, ini_, dacs_;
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

// A 1 kHz sine; amplitude as a share of full scale.
Pcm make_sine(int rate, int bits, double seconds, double hz, double amplitude) {
  Pcm p;
  p.rate = rate;
  p.bits = bits;
  size_t frames = static_cast<size_t>(rate * seconds);
  p.samples.resize(frames * 2);
  const double full = std::ldexp(1.0, bits - 1) - 1;
  for (size_t i = 0; i < frames; ++i) {
    double v = amplitude * std::sin(2 * 3.14159265358979323846 * hz * double(i) / rate);
    p.samples[2 * i] = p.samples[2 * i + 1] = static_cast<int32_t>(std::lrint(v * full));
  }
  return p;
}

// Level of a tone at hz in the capture's left channel (share of full scale).
double tone_level(const Capture& c, size_t from, size_t n, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    double w = 2 * 3.14159265358979323846 * hz * double(i) / c.rate;
    re += c.samples[2 * (from + i)] * std::cos(w);
    im -= c.samples[2 * (from + i)] * std::sin(w);
  }
  return 2 * std::hypot(re, im) / double(n) / std::ldexp(1.0, c.valid_bits - 1);
}

// First and one-past-last frame that is not silent.
std::pair<size_t, size_t> sound_span(const Capture& c) {
  size_t frames = c.samples.size() / 2, first = frames, last = 0;
  for (size_t f = 0; f < frames; ++f)
    if (std::abs(c.samples[2 * f]) > 64) {
      first = std::min(first, f);
      last = f + 1;
    }
  return {first, last};
}

TEST_F(EnginePlayback, TrackAtARateTheDacRefusesIsResampled) {
  Pcm track = make_sine(22050, 16, 1.0, 1000, 0.5);
  write_file(media_ / "low.wav", wav_bytes(track));
  write_file(ini_, read_file(ini_) + "autoDownsample=1\n");

  start_engine();
  engine_set_current(url("low.wav"), "audio/wav", 1000);
  ASSERT_EQ(engine_play(), 0);
  wait_until_stopped(30);

  std::string sidecar;
  Capture c = wait_capture(100000, &sidecar);
  // The highest rate of the same family that the DAC takes.
  EXPECT_EQ(c.rate, 176400);
  auto [first, last] = sound_span(c);
  ASSERT_LT(first, last);
  // The sound lasts as long as the track (the filters ring a little at the ends).
  EXPECT_NEAR(double(last - first), 176400.0, 400.0);
  EXPECT_NEAR(tone_level(c, first + 40000, 88200, 1000), 0.5, 0.001);
  EXPECT_NE(sidecar.find("\"underruns\": 0"), std::string::npos) << sidecar;
}

// Audio-band (below 22.05 kHz) power of a stretch of the capture's left channel
// against a full-scale sine, by a Blackman-Harris periodogram of 2^15 points.
double band_noise_db(const Capture& c, size_t from, size_t blocks) {
  const size_t n = 1 << 15;
  const double pi = 3.14159265358979323846;
  std::vector<double> w(n);
  double wpow = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = 2 * pi * double(i) / n;
    w[i] = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    wpow += w[i] * w[i];
  }
  size_t top = size_t(22050.0 * n / c.rate);
  double band = 0;
  for (size_t b = 0; b < blocks; ++b) {
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = w[i] * c.samples[2 * (from + b * n + i)];
    // Only the bins below 22.05 kHz are needed: direct DFT by a recurrence.
    for (size_t k = 0; k < top; ++k) {
      double cr = std::cos(2 * pi * double(k) / n), ci = -std::sin(2 * pi * double(k) / n);
      double zr = 1, zi = 0, re = 0, im = 0;
      for (size_t i = 0; i < n; ++i) {
        re += x[i] * zr;
        im += x[i] * zi;
        double t = zr * cr - zi * ci;
        zi = zr * ci + zi * cr;
        zr = t;
      }
      band += (k == 0 ? 1.0 : 2.0) * (re * re + im * im) / (wpow * n);
    }
  }
  band /= double(blocks);
  double full = std::ldexp(1.0, 2 * (c.valid_bits - 1)) / 2;
  return 10 * std::log10(band / full);
}

// The processor's name as the CPU layout reports it.
std::string cpu_model() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto trim = [](std::string v) {
      size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
      return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
    };
    if (trim(line.substr(0, colon)) == "model name") return trim(line.substr(colon + 1));
  }
  return "";
}

// A speed cache that lets every factor through the CPU budget, so that the
// factor does not depend on how busy the machine is while the test runs.
void seed_fast_speed_cache(const fs::path& file) {
  std::string text;
  for (const char* placed : {"placed", "not placed"})
    for (int order = 0; order <= 5; ++order)
      for (int family = 0; family < 2; ++family) {
        text += std::string("w1|0.4.3|") + ups_isa_name(ups_best_isa()) + "|" + cpu_model() + "|" +
                placed + "\t" + std::to_string(order * 1000 + 101) + "\t" + std::to_string(family) +
                "\t";
        for (int f = 2; f <= 64; f *= 2) text += std::to_string(f) + "=1000000000 ";
        text += "\n";
      }
  write_file(file, text);
}

TEST_F(EnginePlayback, UpsampledTrackKeepsItsToneAndTheShapersNoiseFloor) {
  // A tone, then digital silence: what comes out in the silence is the
  // requantiser's own noise.
  Pcm track = make_sine(44100, 24, 2.0, 1000, 0.5);
  for (size_t i = track.samples.size() / 2; i < track.samples.size(); ++i) track.samples[i] = 0;
  write_file(media_ / "tone.wav", wav_bytes(track));
  write_file(ini_, read_file(ini_) + "upsample=1\nupsampleBits=24\n");
  seed_fast_speed_cache(ini_.parent_path() / "OrvikRenderer.upsampler");

  start_engine();
  engine_set_current(url("tone.wav"), "audio/wav", 2000);
  ASSERT_EQ(engine_play(), 0);
  wait_until_stopped(40);

  std::string sidecar;
  Capture c = wait_capture(300000, &sidecar);
  ASSERT_EQ(c.rate, 176400);  // x4: the highest whole multiple the DAC takes
  auto [first, last] = sound_span(c);
  ASSERT_LT(first, last);
  EXPECT_NEAR(double(last - first), 176400.0, 400.0);  // one second of tone
  EXPECT_NEAR(tone_level(c, first + 44100, 88200, 1000), 0.5, 1e-4);
  EXPECT_LT(tone_level(c, first + 44100, 88200, 43100), 1e-7);  // no image
  // The silence: at 24 bits and 176.4 kHz the shaper takes order 1 (-154.5
  // dBFS); with equal cached speeds order 2 costs nothing more, and is taken
  // (-159.0).
  size_t quiet = first + 176400 + 20000;
  ASSERT_LT(quiet + 4 * 32768, c.samples.size() / 2);
  double noise = band_noise_db(c, quiet, 4);
  EXPECT_NEAR(noise, ups_noise_floor_db(24, 2, 176400), 0.75);
  EXPECT_NE(sidecar.find("\"underruns\": 0"), std::string::npos) << sidecar;
  EXPECT_TRUE(fs::exists(ini_.parent_path() / "OrvikRenderer.upsampler"));
}

TEST_F(EnginePlayback, KernelStreamingPlaysBitForBit) {
  Pcm track = make_noise(48000, 24, 1.0, 4);
  write_file(media_ / "ks.wav", wav_bytes(track));
  write_settings("wdmks");

  start_engine();
  engine_set_current(url("ks.wav"), "audio/wav", 1000);
  ASSERT_EQ(engine_play(), 0);
  wait_until_stopped(30);

  std::string sidecar;
  Capture c = wait_capture(track.frames(), &sidecar);
  EXPECT_EQ(c.rate, 48000);
  EXPECT_EQ(c.valid_bits, 24);
  expect_played(c, {&track});
  // The capabilities came from the kernel-streaming probe: its own cache line.
  std::string probe = read_file(ini_.parent_path() / "OrvikRenderer.probe");
  EXPECT_NE(probe.find("Test DAC\tk\t"), std::string::npos) << probe;
}

TEST_F(EnginePlayback, UnplugDuringPlaybackFailsTheTrackOnBothBackEnds) {
  Pcm track = make_noise(44100, 16, 4.0, 5);
  write_file(media_ / "long.wav", wav_bytes(track));
  const std::string plugged = read_file(dacs_);
  for (const char* backend : {"wasapi", "wdmks"}) {
    write_file(dacs_, plugged);
    write_settings(backend);
    start_engine();
    engine_set_current(url("long.wav"), "audio/wav", 4000);
    ASSERT_EQ(engine_play(), 0) << backend;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    EngineStatus st;
    do {
      engine_status(&st);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (st.state != 2 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(st.state, 2u) << backend << ": playback did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::path replaced = dacs_.string() + ".new";
    size_t at = plugged.find("present=1");
    write_file(replaced, plugged.substr(0, at) + "present=0" + plugged.substr(at + 9));
    fs::rename(replaced, dacs_);  // a new file moved over the old one

    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      engine_status(&st);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (st.state == 2 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(st.state, 0u) << backend << ": playback went on without the DAC";
    EXPECT_EQ(st.error, 1u) << backend << ": the track ends as failed (DAC unplugged)";
    engine_host_stop();
  }
}

TEST_F(EnginePlayback, GaplessUpsampledTracksJoinAsOneTrack) {
  // One continuous tone cut in two tracks.
  Pcm whole = make_sine(44100, 24, 3.0, 1000, 0.5);
  Pcm first = whole, second = whole;
  size_t cut = 2 * 66150;  // 1.5 s
  first.samples.assign(whole.samples.begin(), whole.samples.begin() + cut);
  second.samples.assign(whole.samples.begin() + cut, whole.samples.end());
  write_file(media_ / "a.wav", wav_bytes(first));
  write_file(media_ / "b.wav", wav_bytes(second));
  write_file(ini_, read_file(ini_) + "upsample=1\nupsampleBits=24\n");
  seed_fast_speed_cache(ini_.parent_path() / "OrvikRenderer.upsampler");

  start_engine();
  engine_set_current(url("a.wav"), "audio/wav", 1500);
  ASSERT_EQ(engine_play(), 0);
  engine_set_next(url("b.wav"), "audio/wav", 1500);
  wait_until_stopped(40);

  std::string sidecar;
  Capture c = wait_capture(4 * whole.frames(), &sidecar);
  ASSERT_EQ(c.rate, 176400);
  auto [begin, end] = sound_span(c);
  ASSERT_LT(begin, end);
  // Exactly the frames of one 3 s track: no tail in the middle.
  EXPECT_NEAR(double(end - begin), 4.0 * whole.frames(), 8.0);
  // Across the boundary the tone runs on as a clean sine: fit its phase on the
  // first track and compare sample by sample around the join.
  size_t ref = begin + 88200;
  double re = 0, im = 0;
  for (size_t i = 0; i < 88200; ++i) {
    double w = 2 * 3.14159265358979323846 * 1000 * double(i) / 176400;
    re += c.samples[2 * (ref + i)] * std::cos(w);
    im += c.samples[2 * (ref + i)] * std::sin(w);
  }
  double amp = 2 * std::hypot(re, im) / 88200, phase = std::atan2(re, im);
  double worst = 0;
  size_t boundary = begin + 4 * 66150;
  for (size_t f = boundary - 20000; f < boundary + 20000; ++f) {
    double w = 2 * 3.14159265358979323846 * 1000 * double(f - ref) / 176400;
    worst = std::max(worst, std::fabs(c.samples[2 * f] - amp * std::sin(w + phase)));
  }
  EXPECT_LT(worst / std::ldexp(1.0, c.valid_bits - 1), 1e-5);
  EXPECT_NE(sidecar.find("\"underruns\": 0"), std::string::npos) << sidecar;
}

TEST_F(EnginePlayback, EqShapesTheTrackWithAndWithoutUpsampling) {
  struct Case {
    bool upsample;
    int rate;
  };
  for (Case k : {Case{false, 44100}, Case{true, 176400}}) {
    SCOPED_TRACE(k.upsample ? "upsampled" : "at its own rate");
    engine_host_stop();
    for (const auto& e : fs::directory_iterator(capture_)) fs::remove(e.path());
    Pcm track = make_sine(44100, 24, 1.0, 1000, 0.25);
    write_file(media_ / "eq.wav", wav_bytes(track));
    std::string ini = read_file(ini_);
    write_file(ini_, ini + "eqEnabled=1\neqPreamp=-2\neqBand1=peak,1000,6,1\n" +
                         (k.upsample ? "upsample=1\nupsampleBits=24\n" : ""));
    if (k.upsample) seed_fast_speed_cache(ini_.parent_path() / "OrvikRenderer.upsampler");

    start_engine();
    engine_set_current(url("eq.wav"), "audio/wav", 1000);
    ASSERT_EQ(engine_play(), 0);
    wait_until_stopped(30);

    std::string sidecar;
    Capture c = wait_capture(40000, &sidecar);
    write_file(ini_, ini);
    EXPECT_EQ(c.rate, k.rate);
    EXPECT_EQ(c.valid_bits, 24);  // the EQ's words
    auto [first, last] = sound_span(c);
    ASSERT_LT(first + 30000, last);
    // A peak band is +6 dB at its own frequency; the preamp takes 2 dB.
    size_t n = size_t(k.rate) / 2;
    EXPECT_NEAR(tone_level(c, first + n / 5, n, 1000), 0.25 * std::pow(10.0, 4.0 / 20.0), 0.001);
  }
}

TEST_F(EnginePlayback, AlsaFilePcmGetsTheTrackBitForBitThroughBothBackEnds) {
  // The ALSA device layer, without hardware: a "file" PCM of a private ALSA
  // configuration, inherited by the engine child.
  fs::path raw = root_ / "alsa.raw";
  write_file(root_ / "asoundrc", "pcm.orvike2e {\n  type file\n  slave.pcm \"null\"\n  file \"" + raw.string() +
                                     "\"\n  format \"raw\"\n}\n");
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + (root_ / "asoundrc").string()).c_str(), 1);
  setenv("ORVIK_ALSA_PCMS", "orvike2e=ALSA Test DAC", 1);
  setenv("ORVIK_AUDIO_SYSTEM", "alsa", 1);
  Pcm track = make_noise(44100, 16, 1.0, 6);
  write_file(media_ / "alsa.wav", wav_bytes(track));
  for (const char* backend : {"wasapi", "wdmks"}) {
    fs::remove(raw);
    write_settings(backend, "ALSA Test DAC");
    start_engine();
    engine_set_current(url("alsa.wav"), "audio/wav", 1000);
    ASSERT_EQ(engine_play(), 0) << backend;
    wait_until_stopped(30);
    // What the device still holds (packets and the PCM's buffer) plays out first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    engine_host_stop();
    std::string bytes = read_file(raw);
    std::string expected;
    for (int32_t s : track.samples) {
      expected.push_back(static_cast<char>(s & 0xFF));
      expected.push_back(static_cast<char>((s >> 8) & 0xFF));
    }
    size_t at = bytes.find(expected.substr(0, 256));
    ASSERT_NE(at, std::string::npos) << backend << ": the track is not in the PCM's file";
    size_t same = 0;
    while (same < expected.size() && at + same < bytes.size() && bytes[at + same] == expected[same]) ++same;
    EXPECT_EQ(same, expected.size()) << backend << ": differs from byte " << same << " of " << expected.size()
                                     << " (file " << bytes.size() << " bytes, audio at " << at << ")";
  }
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

// A seek that decodes again (not a jump inside the output buffer) into either
// of two audio boxes plays on to the track's real end: the capture ends with
// the track's last frames, bit for bit.
TEST_F(EnginePlayback, Mp4SeekIntoEitherAudioBoxPlaysToTheEnd) {
  Pcm track = make_noise(44100, 16, 2.0, 9);
  write_file(media_ / "in.wav", wav_bytes(track));
  platform::SystemCommandRunner runner;
  // The second track interleaves its chunks with the first: chunks to cut between.
  auto r = runner.run({"ffmpeg", "-loglevel", "error", "-y", "-i", (media_ / "in.wav").string(), "-map", "0:a", "-map",
                       "0:a", "-c:a:0", "alac", "-c:a:1", "aac", "-movflags", "+faststart",
                       (media_ / "one.m4a").string()},
                      60000);
  if (r.exit_code == platform::kCommandNotStarted) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_EQ(r.exit_code, 0u) << "ffmpeg could not encode the fixture";
  std::string one = read_file(media_ / "one.m4a");
  mp4files::Bytes two = mp4files::split_audio_box(mp4files::Bytes(one.begin(), one.end()));
  ASSERT_FALSE(two.empty());
  write_file(media_ / "two.m4a", std::string(two.begin(), two.end()));
  // The last 0.2 s of the track.
  Pcm tail = track;
  tail.samples.erase(tail.samples.begin(), tail.samples.end() - 2 * 8820);

  for (uint32_t seek_ms : {600u, 1400u}) {
    SCOPED_TRACE("seek to " + std::to_string(seek_ms) + " ms");
    engine_host_stop();
    for (const auto& e : fs::directory_iterator(capture_)) fs::remove(e.path());
    start_engine();
    engine_set_current(url("two.m4a"), "audio/mp4", 2000);
    ASSERT_EQ(engine_play(), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    EngineStatus st;
    do {
      engine_status(&st);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (st.state != 2 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(st.state, 2u) << "playback did not start";
    ASSERT_EQ(engine_seek_ms(seek_ms | kSeekDecodeAgain), 0);
    wait_until_stopped(30);
    std::string sidecar;
    Capture c = wait_capture(tail.frames(), &sidecar);
    ASSERT_FALSE(c.samples.empty());
    long at = find_start(c, tail);
    ASSERT_GE(at, 0) << "the track's last frames are not in the capture";
    ASSERT_LE(size_t(at) * 2 + tail.samples.size(), c.samples.size());
    for (size_t i = 0; i < tail.samples.size(); ++i)
      ASSERT_EQ(c.samples[size_t(at) * 2 + i], tail.samples[i]) << "sample " << i << " of the tail differs";
  }
}

// One track start opens the device once: every open of the virtual DAC
// leaves a capture file of its own. An MP4 track after one of other words
// (the sink's current format is still that track's while the new one
// pre-buffers) must not close and reopen the device at every period.
TEST_F(EnginePlayback, Mp4TrackStartOpensTheDeviceOnce) {
  struct Case {
    const char* what;
    int rate, bits;
    std::vector<std::string> codec;
    bool local;
  } cases[] = {
      {"ALAC 24/96, index after the audio, over HTTP", 96000, 24, {"-c:a", "alac"}, false},
      {"ALAC 24/96, index after the audio, local file", 96000, 24, {"-c:a", "alac"}, true},
      {"AAC with an edit list", 44100, 16, {"-c:a", "aac", "-b:a", "128k"}, false},
  };
  Pcm before = make_noise(48000, 16, 0.3, 8);
  write_file(media_ / "before.wav", wav_bytes(before));
  for (const char* backend : {"wasapi", "wdmks"}) {
    write_settings(backend);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(backend) + ", " + k.what);
      engine_host_stop();
      for (const auto& e : fs::directory_iterator(capture_)) fs::remove(e.path());
      Pcm track = make_noise(k.rate, k.bits, 0.5, 7);
      write_file(media_ / "in.wav", wav_bytes(track));
      platform::SystemCommandRunner runner;
      std::vector<std::string> args = {"ffmpeg", "-loglevel", "error", "-y", "-i", (media_ / "in.wav").string()};
      args.insert(args.end(), k.codec.begin(), k.codec.end());
      args.push_back((media_ / "t.m4a").string());
      auto r = runner.run(args, 60000);
      if (r.exit_code == platform::kCommandNotStarted) GTEST_SKIP() << "ffmpeg is not installed";
      ASSERT_EQ(r.exit_code, 0u) << "ffmpeg could not encode the fixture";

      start_engine();
      engine_set_current(url("before.wav"), "audio/wav", 300);
      ASSERT_EQ(engine_play(), 0);
      wait_until_stopped(30);
      std::string sidecar;
      wait_capture(before.frames(), &sidecar);  // closed after the idle time
      for (const auto& e : fs::directory_iterator(capture_)) fs::remove(e.path());

      engine_set_current(k.local ? "file://" + (media_ / "t.m4a").string() : url("t.m4a"), "audio/mp4", 500);
      ASSERT_EQ(engine_play(), 0);
      wait_until_stopped(30);
      Capture c = wait_capture(size_t(k.rate) / 4, &sidecar);
      EXPECT_EQ(c.rate, k.rate);
      engine_host_stop();  // every capture is closed
      int opens = 0;
      for (const auto& e : fs::directory_iterator(capture_))
        if (e.path().extension() == ".wav") ++opens;
      EXPECT_EQ(opens, 1) << "the device was opened " << opens << " times";
    }
  }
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
