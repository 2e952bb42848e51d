// Decode throughput of the FLAC decoder through the decoder framework: the
// decode thread reads an in-memory stream and writes frames into an output ring
// that nobody plays, so the figure is the decoder's and the framework's work
// alone. BM_LibflacAlone decodes the same bytes with bare libFLAC (no engine)
// for comparison; bench/flac_ratio.sh compares against the flac tool.
//
// ORVIK_BENCH_FLAC=<file> adds BM_FlacFile for that file.

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "renderer/engine/decoder.h"

namespace {

// ---- an in-memory stream and an output ring that discards ----

const std::vector<uint8_t>* g_source = nullptr;
// g_source, g_pos and g_frames_out are plain globals shared with the decode thread; decode_once()
// resets them before it starts a run, not during one.
size_t g_pos = 0;
std::mutex g_done_lock;
std::condition_variable g_done_cv;
uint64_t g_frames_out = 0;
alignas(64) uint8_t g_ring[1 << 20];

// Copies what is left, up to n bytes, and reports the end only on a read that yields nothing: with
// 100 bytes left and requests of 64, the calls return 64, 36 and then 0 with *ended set.
uint64_t take(uint8_t* dest, uint64_t n, bool* ended) {
  size_t k = size_t(std::min<uint64_t>(n, g_source->size() - g_pos));
  memcpy(dest, g_source->data() + g_pos, k);
  g_pos += k;
  *ended = k == 0;
  return k;
}
void nothing() {}
uint8_t* write_position() { return g_ring; }
// The whole ring is offered every time and write_position() never moves, so each write lands on
// the previous one and a full buffer never holds the decoder back.
uint64_t writable_run() { return sizeof g_ring; }
// Eight bytes count as one frame, so 4096 bytes add 512. The division is made per call, so a run
// has to be a multiple of eight to be counted in full.
void advance(uint64_t bytes) { g_frames_out += bytes / 8; }
uint32_t generation() { return 0; }
void rates(uint32_t r[20]) { r[0] = 0; }
void pending(const PendingTrackFormat&, bool) {}
// Taking the lock before notifying means the wake cannot fall between the waiter's check of the
// run state and its going to sleep.
void engine_wake_bench() {
  std::lock_guard<std::mutex> lk(g_done_lock);
  g_done_cv.notify_all();
}

// Filled by position, so the order must follow DecoderPorts; members after the last one given here
// keep their defaults.
const DecoderPorts kPorts = {take,        nothing, nothing, write_position, writable_run, advance,
                             generation,  rates,   pending, nothing,        engine_wake_bench};

// ---- fixtures made with libFLAC's encoder (level 5, as the flac tool) ----

FLAC__StreamEncoderWriteStatus collect(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                       size_t bytes, uint32_t, uint32_t, void* out) {
  auto* v = static_cast<std::vector<uint8_t>*>(out);
  v->insert(v->end(), buffer, buffer + bytes);
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// Music-like signal: a few tones and a little noise.
std::vector<uint8_t> make_flac(unsigned bits, uint32_t rate, double seconds) {
  // The noise generator starts from a fixed seed, so every run encodes the same signal. The tones
  // peak at 0.6 at most and the noise adds up to 0.005, so v * full stays within the sample range
  // (full is 32767 for 16 bits).
  const unsigned channels = 2;
  const size_t frames = size_t(seconds * rate);
  std::vector<FLAC__int32> pcm(frames * channels);
  const double full = double((1 << (bits - 1)) - 1);
  uint32_t x = 1;
  for (size_t i = 0; i < frames; ++i) {
    double t = double(i) / rate;
    for (unsigned c = 0; c < channels; ++c) {
      x = x * 1664525u + 1013904223u;
      double noise = (double(x >> 8) / double(1 << 24) - 0.5) * 0.01;
      double v = 0.3 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) +
                 0.2 * std::sin(2 * M_PI * 1375.0 * t) + 0.1 * std::sin(2 * M_PI * 5120.0 * t) +
                 noise;
      pcm[i * channels + c] = FLAC__int32(v * full);
    }
  }
  std::vector<uint8_t> out;
  FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(e, channels);
  FLAC__stream_encoder_set_bits_per_sample(e, bits);
  FLAC__stream_encoder_set_sample_rate(e, rate);
  FLAC__stream_encoder_set_compression_level(e, 5);
  // No seek callback is given below, so the encoder cannot go back and correct the header at the
  // end; the length in it comes from this estimate, which is exact here.
  FLAC__stream_encoder_set_total_samples_estimate(e, frames);
  FLAC__stream_encoder_init_stream(e, collect, nullptr, nullptr, nullptr, &out);
  FLAC__stream_encoder_process_interleaved(e, pcm.data(), uint32_t(frames));
  // Finishing flushes the last, partly filled block through collect(), so out is complete only
  // after this call.
  FLAC__stream_encoder_finish(e);
  FLAC__stream_encoder_delete(e);
  return out;
}

// One whole track through the framework; returns the frames written.
uint64_t decode_once(const std::vector<uint8_t>& bytes) {
  g_source = &bytes;
  g_pos = 0;
  g_frames_out = 0;
  dec_select('f', nullptr);
  dec_start_run();
  dec_wake();
  std::unique_lock<std::mutex> lk(g_done_lock);
  g_done_cv.wait(lk, [] {
    uint32_t s = dec_run_state();
    return s == DEC_FINISHED || s == DEC_FAILED;
  });
  dec_take_result(nullptr);
  return g_frames_out;
}

// The ports are in place before dec_init() and withdrawn only after dec_shutdown(), so the
// framework has them for its whole life. Both steps are outside the timed loop.
void run_framework(benchmark::State& state, const std::vector<uint8_t>& bytes, uint32_t rate) {
  dec_set_ports(&kPorts);
  dec_init(0);
  uint64_t frames = 0;
  for (auto _ : state) frames += decode_once(bytes);
  dec_shutdown();
  dec_set_ports(nullptr);
  state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
  state.SetItemsProcessed(int64_t(frames));
  // Seconds of audio per second of decoding.
  state.counters["xRealtime"] =
      benchmark::Counter(double(frames) / rate, benchmark::Counter::kIsRate);
}

// Encoded on first use and then kept, so repeated calls by the benchmark library, and the bare
// libFLAC run, share the same bytes. Callers fetch it before their timed loop starts.
const std::vector<uint8_t>& fixture_16_44() {
  static const std::vector<uint8_t> bytes = make_flac(16, 44100, 20.0);
  return bytes;
}
const std::vector<uint8_t>& fixture_24_96() {
  static const std::vector<uint8_t> bytes = make_flac(24, 96000, 10.0);
  return bytes;
}

void BM_FlacDecode_16_44(benchmark::State& state) { run_framework(state, fixture_16_44(), 44100); }
void BM_FlacDecode_24_96(benchmark::State& state) { run_framework(state, fixture_24_96(), 96000); }

// ---- bare libFLAC over the same bytes ----

struct Bare {
  const std::vector<uint8_t>* bytes;
  size_t pos;
  uint64_t frames;
};

FLAC__StreamDecoderReadStatus bare_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                        size_t* n, void* c) {
  Bare* b = static_cast<Bare*>(c);
  size_t k = std::min(*n, b->bytes->size() - b->pos);
  memcpy(buffer, b->bytes->data() + b->pos, k);
  b->pos += k;
  *n = k;
  // An empty read is what tells libFLAC the stream is over, which ends
  // process_until_end_of_stream().
  return k ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}
FLAC__StreamDecoderWriteStatus bare_write(const FLAC__StreamDecoder*, const FLAC__Frame* f,
                                          const FLAC__int32* const[], void* c) {
  // blocksize counts samples per channel, so this is comparable with the frames counted by
  // advance(). The samples themselves are dropped.
  static_cast<Bare*>(c)->frames += f->header.blocksize;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}
// libFLAC refuses to initialise a decoder without an error callback, so an empty one is passed.
void bare_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

void run_bare(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  uint64_t frames = 0;
  for (auto _ : state) {
    Bare b{&bytes, 0, 0};
    FLAC__stream_decoder_init_stream(d, bare_read, nullptr, nullptr, nullptr, nullptr, bare_write,
                                     nullptr, bare_error, &b);
    FLAC__stream_decoder_process_until_end_of_stream(d);
    // Finishing returns the decoder to its uninitialised state, which lets the next iteration
    // initialise the same object again with a fresh Bare.
    FLAC__stream_decoder_finish(d);
    frames += b.frames;
  }
  FLAC__stream_decoder_delete(d);
  state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
  state.SetItemsProcessed(int64_t(frames));
}

void BM_LibflacAlone_16_44(benchmark::State& state) { run_bare(state, fixture_16_44()); }
void BM_LibflacAlone_24_96(benchmark::State& state) { run_bare(state, fixture_24_96()); }

// ---- a file given from outside ----

std::vector<uint8_t> g_file;
// Used only for xRealtime; the default stays when the file does not begin with "fLaC". In main(),
// bytes 0x0A, 0xC4, 0x42 give 0xA000 | 0xC40 | 4 = 0xAC44, or 44100.
uint32_t g_file_rate = 44100;

void BM_FlacFile(benchmark::State& state) { run_framework(state, g_file, g_file_rate); }

}  // namespace

// Decoding happens on another thread while this one sleeps, so the rates must be based on wall
// time; this thread's CPU time would make them far too high. The bare runs decode on the calling
// thread and need no such setting.
BENCHMARK(BM_FlacDecode_16_44)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlacDecode_24_96)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibflacAlone_16_44)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibflacAlone_24_96)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (const char* path = getenv("ORVIK_BENCH_FLAC")) {
    std::ifstream in(path, std::ios::binary);
    g_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The rate for the realtime figure: STREAMINFO's 20 bits after byte 18.
    if (g_file.size() > 21 && memcmp(g_file.data(), "fLaC", 4) == 0)
      g_file_rate = (uint32_t(g_file[18]) << 12) | (uint32_t(g_file[19]) << 4) | (g_file[20] >> 4);
    // A path that cannot be read leaves g_file empty, and then no benchmark is registered.
    // Registration has to come before RunSpecifiedBenchmarks() to take part.
    if (!g_file.empty())
      benchmark::RegisterBenchmark("BM_FlacFile", BM_FlacFile)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
