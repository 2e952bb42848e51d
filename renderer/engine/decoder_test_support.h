#pragma once
// Test-only ends for the decode thread: an in-memory stream that hands out its
// bytes (all at once, in small pieces, or as another thread feeds them) and an
// output ring that collects the frames written into it. DecoderTest installs
// them and runs a decoder of the table through the real framework.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/stream_reader.h"

namespace dectest {

struct FakeStream {
  std::mutex lock;  // Buffer1's lock
  std::vector<uint8_t> data;
  size_t pos = 0;
  bool ended = false;
  size_t piece = 0;  // most bytes one take hands out; 0 = no limit
};

struct FakeOutput {
  std::mutex lock;  // the output lock
  std::vector<uint8_t> ring;
  size_t read = 0;
  size_t write = 0;
  bool autoConsume = true;  // every committed byte is taken at once
  std::vector<int32_t> played;
  uint32_t generation = 0;
  uint32_t rates[20] = {};
  struct Boundary {
    PendingTrackFormat format;
    bool atWrite;
    size_t frame;  // frames written before it
  };
  std::vector<Boundary> pending;
  int formatReady = 0;
  uint64_t framesWritten = 0;
  bool dopPermitted = false;
  int takesDop = -1;

  size_t used() const { return (write + ring.size() - read) % ring.size(); }
  size_t free_bytes() const { return ring.size() - used() - 8; }
};

inline FakeStream g_stream;
inline FakeOutput g_out;
inline std::mutex g_engine_lock;
inline std::condition_variable g_engine_cv;
inline int g_engine_wakes = 0;

inline uint64_t fake_take(uint8_t* dest, uint64_t n, bool* ended) {
  std::lock_guard<std::mutex> lk(g_stream.lock);
  size_t left = g_stream.data.size() - g_stream.pos;
  size_t k = size_t(std::min<uint64_t>(n, left));
  if (g_stream.piece) k = std::min(k, g_stream.piece);
  if (k) memcpy(dest, g_stream.data.data() + g_stream.pos, k);  // data() may be null when empty
  g_stream.pos += k;
  *ended = k == 0 && g_stream.ended;
  return k;
}

inline void fake_lock() { g_out.lock.lock(); }
inline void fake_unlock() { g_out.lock.unlock(); }
inline uint8_t* fake_write_position() { return g_out.ring.data() + g_out.write; }
inline uint64_t fake_writable_run() {
  return std::min(g_out.free_bytes(), g_out.ring.size() - g_out.write);
}
inline void fake_advance_write(uint64_t n) {
  g_out.framesWritten += n / 8;
  if (g_out.autoConsume) {
    const int32_t* p = reinterpret_cast<const int32_t*>(g_out.ring.data() + g_out.write);
    g_out.played.insert(g_out.played.end(), p, p + n / 4);
    return;
  }
  g_out.write = (g_out.write + n) % g_out.ring.size();
}
inline uint32_t fake_generation() { return g_out.generation; }
inline void fake_rates(uint32_t rates[20]) { memcpy(rates, g_out.rates, sizeof g_out.rates); }
inline void fake_pending(const PendingTrackFormat& f, bool at_write) {
  g_out.pending.push_back({f, at_write, size_t(g_out.framesWritten)});
}
inline void fake_format_ready() {
  std::lock_guard<std::mutex> lk(g_out.lock);
  ++g_out.formatReady;
}
inline void fake_engine_wake() {
  {
    std::lock_guard<std::mutex> lk(g_engine_lock);
    ++g_engine_wakes;
  }
  g_engine_cv.notify_all();
}

inline bool fake_dop_permitted() { return g_out.dopPermitted; }
inline int fake_takes_dop(uint32_t) { return g_out.takesDop; }

inline const DecoderPorts kFakePorts = {fake_take,          fake_lock,          fake_unlock,
                                        fake_write_position, fake_writable_run, fake_advance_write,
                                        fake_generation,    fake_rates,         fake_pending,
                                        fake_format_ready,  fake_engine_wake,   nullptr,
                                        fake_dop_permitted, fake_takes_dop};

// Takes up to max_bytes of unread output (manual consumption), as a sink would.
inline size_t consume_output(size_t max_bytes) {
  std::lock_guard<std::mutex> lk(g_out.lock);
  size_t n = std::min(g_out.used(), max_bytes);
  for (size_t i = 0; i < n; i += 4) {
    int32_t v;
    memcpy(&v, g_out.ring.data() + (g_out.read + i) % g_out.ring.size(), 4);
    g_out.played.push_back(v);
  }
  g_out.read = (g_out.read + n) % g_out.ring.size();
  return n;
}

inline void reset_fakes(size_t ring_bytes = 1 << 20) {
  {
    std::lock_guard<std::mutex> lk(g_stream.lock);
    g_stream.data.clear();
    g_stream.pos = 0;
    g_stream.ended = false;
    g_stream.piece = 0;
  }
  std::lock_guard<std::mutex> lk(g_out.lock);
  g_out.ring.assign(ring_bytes, 0);
  g_out.read = g_out.write = 0;
  g_out.autoConsume = true;
  g_out.played.clear();
  g_out.generation = 0;
  memset(g_out.rates, 0, sizeof g_out.rates);
  g_out.pending.clear();
  g_out.formatReady = 0;
  g_out.framesWritten = 0;
  g_out.dopPermitted = false;
  g_out.takesDop = -1;
}

inline void feed(const uint8_t* bytes, size_t n, bool end) {
  {
    std::lock_guard<std::mutex> lk(g_stream.lock);
    g_stream.data.insert(g_stream.data.end(), bytes, bytes + n);
    if (end) g_stream.ended = true;
  }
  dec_wake();  // as the stream reader does for every arrival
}

// Waits until the run has ended (state 3 or 4).
inline bool wait_finished(int timeout_ms = 20000) {
  std::unique_lock<std::mutex> lk(g_engine_lock);
  return g_engine_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] {
    uint32_t s = dec_run_state();
    return s == DEC_FINISHED || s == DEC_FAILED;
  });
}

struct DecodeResult {
  uint32_t state = 0;  // 3 ended, 4 failed, 0 did not finish in time
  bool somethingDecoded = false;
  std::vector<int32_t> samples;  // left, right, left, right ...
  std::vector<FakeOutput::Boundary> formats;
};

// Selects the decoder, starts the run over the bytes and waits for its end.
inline DecodeResult run_decoder(char letter, const DecoderParams* params,
                                const std::vector<uint8_t>& bytes, size_t piece = 0) {
  {
    std::lock_guard<std::mutex> lk(g_stream.lock);
    g_stream.data = bytes;
    g_stream.pos = 0;
    g_stream.ended = true;
    g_stream.piece = piece;
  }
  dec_select(letter, params);
  DecodeResult r;
  if (!dec_start_run()) return r;
  dec_wake();
  if (!wait_finished()) return r;
  r.state = dec_take_result(&r.somethingDecoded);
  std::lock_guard<std::mutex> lk(g_out.lock);
  r.samples = g_out.played;
  r.formats = g_out.pending;
  return r;
}

inline DecoderParams raw_params(uint32_t bytes, uint32_t rate, uint32_t channels, bool big_endian) {
  DecoderParams p{};
  p.bytesPerSample = bytes;
  p.rate = rate;
  p.channels = channels;
  p.bigEndian = big_endian ? 1 : 0;
  return p;
}

// The framework with the fakes installed, a log level that shows the level-2
// lines, and a temporary folder (ProgramData points there as well).
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-decode-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ProgramData", dir_.c_str(), 1);
    reset_fakes();
    dec_set_ports(&kFakePorts);
    net_set_loopback_open(true);  // index requests go to servers on 127.0.0.1
    dec_init(2);
  }
  void TearDown() override {
    EXPECT_TRUE(dec_shutdown());
    dec_set_ports(nullptr);
    net_set_loopback_open(false);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Bytes of a file, or empty.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Runs one of the setup script's tools (flac, sox) by argument vector, found in
// PATH; true when it ended with exit code 0. Its output is thrown away.
inline bool run_tool(const std::vector<std::string>& args) {
  platform::SystemCommandRunner runner;
  return runner.run(args, 60000).exit_code == 0;
}

// Whether the tool can be started at all (asked for its version).
inline bool have_tool(const char* name) {
  platform::SystemCommandRunner runner;
  return runner.run({name, "--version"}, 10000).exit_code != platform::kCommandNotStarted;
}

// Deterministic test signal: full-scale extremes first, then pseudo-random
// values over the whole b-bit range.
inline std::vector<int32_t> make_signal(size_t frames, unsigned channels, unsigned bits,
                                        uint32_t seed = 1) {
  std::vector<int32_t> s(frames * channels);
  uint32_t x = seed * 2654435761u + 1;
  const int64_t max = (int64_t(1) << (bits - 1)) - 1;
  const int64_t min = -(int64_t(1) << (bits - 1));
  for (size_t i = 0; i < s.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (i < channels)
      s[i] = int32_t(max);
    else if (i < 2 * channels)
      s[i] = int32_t(min);
    else
      s[i] = int32_t(int64_t(x % uint64_t(max - min + 1)) + min);
  }
  return s;
}

// Interleaved samples as little- or big-endian bytes of `bytes` each.
inline std::vector<uint8_t> sample_bytes(const std::vector<int32_t>& s, unsigned bytes,
                                         bool big_endian) {
  std::vector<uint8_t> out;
  out.reserve(s.size() * bytes);
  for (int32_t v : s)
    for (unsigned i = 0; i < bytes; ++i) {
      unsigned shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
      out.push_back(uint8_t(uint32_t(v) >> shift));
    }
  return out;
}

// What the engine must play of a b-bit signal: channels 0 and 1 (0 twice for
// mono), left-justified.
inline std::vector<int32_t> expected_frames(const std::vector<int32_t>& s, unsigned channels,
                                            unsigned bits) {
  std::vector<int32_t> out;
  size_t frames = s.size() / channels;
  unsigned shift = 32 - bits;
  for (size_t f = 0; f < frames; ++f) {
    int32_t l = s[f * channels];
    int32_t r = channels > 1 ? s[f * channels + 1] : l;
    out.push_back(int32_t(uint32_t(l) << shift));
    out.push_back(int32_t(uint32_t(r) << shift));
  }
  return out;
}

// Signal-to-noise ratio in dB of decoded frames (left-justified, left and
// right) against a reference decode (interleaved floats of ref_channels
// channels, channel 0 and 1 compared), with the decoded output delayed by the
// lag (0 to max_lag frames) that fits best. *best_lag gets that lag.
inline double best_snr_db(const std::vector<int32_t>& got, const std::vector<float>& ref,
                          unsigned ref_channels, size_t max_lag, size_t* best_lag = nullptr) {
  size_t got_frames = got.size() / 2, ref_frames = ref.size() / ref_channels;
  double best = -1000;
  for (size_t lag = 0; lag <= max_lag && lag < got_frames; ++lag) {
    size_t n = std::min(got_frames - lag, ref_frames);
    if (n == 0) break;
    double sig = 0, err = 0;
    for (size_t i = 0; i < n; ++i)
      for (unsigned c = 0; c < 2; ++c) {
        double r = ref[i * ref_channels + (ref_channels > 1 ? c : 0)];
        double g = got[2 * (i + lag) + c] / 2147483648.0;
        sig += r * r;
        err += (g - r) * (g - r);
      }
    double snr = err == 0 ? 300 : 10 * std::log10(sig / err);
    if (snr > best) {
      best = snr;
      if (best_lag) *best_lag = lag;
    }
  }
  return best;
}

// The same with either side delayed (lag from -max_lag to max_lag; negative:
// the reference runs later).
inline double best_snr_db_both(const std::vector<int32_t>& got, const std::vector<float>& ref,
                               unsigned ref_channels, size_t max_lag, long* best_lag = nullptr) {
  size_t lag = 0;
  double forward = best_snr_db(got, ref, ref_channels, max_lag, &lag);
  double best = forward;
  if (best_lag) *best_lag = long(lag);
  for (size_t d = 1; d <= max_lag && d * ref_channels < ref.size(); ++d) {
    std::vector<float> shifted(ref.begin() + long(d * ref_channels), ref.end());
    double snr = best_snr_db(got, shifted, ref_channels, 0);
    if (snr > best) {
      best = snr;
      if (best_lag) *best_lag = -long(d);
    }
  }
  return best;
}

inline std::vector<float> floats_of(const std::vector<uint8_t>& bytes) {
  std::vector<float> f(bytes.size() / 4);
  memcpy(f.data(), bytes.data(), f.size() * 4);
  return f;
}

// Little-endian signed 16-bit samples as floats.
inline std::vector<float> floats_of_s16(const std::vector<uint8_t>& bytes) {
  std::vector<float> f(bytes.size() / 2);
  for (size_t i = 0; i < f.size(); ++i)
    f[i] = float(int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8))) / 32768.0f;
  return f;
}

}  // namespace dectest
