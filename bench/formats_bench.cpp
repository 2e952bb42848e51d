// Decode throughput of the MP4 (ALAC, AAC), ADTS, MP3, Ogg Vorbis and DSD
// decoders through the decoder framework (the decode thread, an in-memory
// stream, an output ring nobody plays), each beside the peer tool decoding
// the same file in the same run: ffmpeg for ALAC, the library's own CLI for
// the others (faad, mpg123, oggdec). xRealtime is seconds of audio per second
// of decoding. The tool's process start and file opening are taken out: the
// tool also decodes a 1 s file made the same way, and its median time there is
// subtracted from each timed minute (so the figure is for the other 59 s).
//
// Needs sox, ffmpeg, lame, oggenc, oggdec, mpg123 and faad (scripts/setup.sh).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/decoders/dsd_test_files.h"

namespace {

constexpr double kSeconds = 60.0;
constexpr double kBriefSeconds = 1.0;  // the peer's start-up run

const std::vector<uint8_t>* g_source = nullptr;
size_t g_pos = 0;
std::mutex g_done_lock;
std::condition_variable g_done_cv;
uint64_t g_frames_out = 0;
alignas(64) uint8_t g_ring[1 << 20];

uint64_t take(uint8_t* dest, uint64_t n, bool* ended) {
  size_t k = size_t(std::min<uint64_t>(n, g_source->size() - g_pos));
  memcpy(dest, g_source->data() + g_pos, k);
  g_pos += k;
  *ended = k == 0;
  return k;
}
void nothing() {}
uint8_t* write_position() { return g_ring; }
uint64_t writable_run() { return sizeof g_ring; }
void advance(uint64_t bytes) { g_frames_out += bytes / 8; }
uint32_t generation() { return 0; }
void rates(uint32_t r[20]) { r[0] = 0; }
void pending(const PendingTrackFormat&, bool) {}
void engine_wake_bench() {
  std::lock_guard<std::mutex> lk(g_done_lock);
  g_done_cv.notify_all();
}
bool dop_yes() { return true; }
int takes_dop(uint32_t) { return 1; }

const DecoderPorts kPorts = {take,     nothing, nothing,           write_position, writable_run,
                             advance,  generation, rates,          pending,        nothing,
                             engine_wake_bench, nullptr, dop_yes, takes_dop};

std::string g_dir;

bool tool(const std::vector<std::string>& args) {
  platform::SystemCommandRunner runner;
  return runner.run(args, 300000).exit_code == 0;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Music-like stereo at 44.1 kHz, 16 or 24 bits, a minute (or the brief second).
std::string source_wav(unsigned bits, bool brief) {
  std::string wav = g_dir + "/src" + std::to_string(bits) + (brief ? "b" : "") + ".wav";
  if (!std::filesystem::exists(wav))
    tool({"sox", "-n", "-r", "44100", "-c", "2", "-b", std::to_string(bits), wav, "synth",
          std::to_string(brief ? kBriefSeconds : kSeconds),
          "sine", "220", "sine", "1375", "pinknoise", "gain", "-6"});
  return wav;
}

struct Fixture {
  std::string path;
  std::vector<uint8_t> bytes;
  char letter;
  DecoderParams params;
  uint32_t rate;
};

Fixture make(const std::string& name, char letter, std::vector<std::string> encoder, unsigned bits = 16,
             bool brief = false) {
  Fixture f{g_dir + "/" + (brief ? "brief-" : "") + name, {}, letter, {}, 44100};
  if (!std::filesystem::exists(f.path)) {
    std::vector<std::string> args;
    for (std::string& a : encoder) args.push_back(a == "IN" ? source_wav(bits, brief) : a == "OUT" ? f.path : a);
    tool(args);
  }
  f.bytes = read_file(f.path);
  return f;
}

uint64_t decode_once(const Fixture& f) {
  g_source = &f.bytes;
  g_pos = 0;
  g_frames_out = 0;
  DecoderParams p = f.params;
  std::string url = "file://" + f.path;
  p.url = url.c_str();
  dec_select(f.letter, &p);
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

void run_ours(benchmark::State& state, const Fixture& f) {
  if (f.bytes.empty()) {
    state.SkipWithError("fixture could not be made");
    return;
  }
  dec_set_ports(&kPorts);
  dec_init(0);
  uint64_t frames = 0;
  for (auto _ : state) frames += decode_once(f);
  dec_shutdown();
  dec_set_ports(nullptr);
  state.counters["xRealtime"] = benchmark::Counter(double(frames) / f.rate, benchmark::Counter::kIsRate);
}

double timed_run(std::vector<std::string> args, const std::string& path, bool* ok) {
  for (std::string& a : args)
    if (a == "IN") a = path;
  auto start = std::chrono::steady_clock::now();
  *ok = tool(args);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_tool(benchmark::State& state, const Fixture& f, const Fixture& brief, const std::vector<std::string>& args) {
  bool ok = true;
  std::vector<double> starts;
  for (int i = 0; i < 7 && ok; ++i) starts.push_back(timed_run(args, brief.path, &ok));
  if (!ok) {
    state.SkipWithError("the tool failed on the brief file");
    return;
  }
  std::sort(starts.begin(), starts.end());
  const double start_cost = starts[starts.size() / 2];
  for (auto _ : state) {
    const double t = timed_run(args, f.path, &ok);
    if (!ok) {
      state.SkipWithError("the tool failed");
      return;
    }
    state.SetIterationTime(std::max(t - start_cost, 1e-6));
  }
  state.counters["startMs"] = start_cost * 1000;
  state.counters["xRealtime"] =
      benchmark::Counter((kSeconds - kBriefSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Each fixture and its brief (1 s) twin for the peer's start-up run.
#define ORVIK_FIXTURE(fn, ...)                          \
  const Fixture& fn(bool brief = false) {               \
    static Fixture full = make(__VA_ARGS__, false);     \
    static Fixture short_one = make(__VA_ARGS__, true); \
    return brief ? short_one : full;                    \
  }
ORVIK_FIXTURE(alac16, "alac16.m4a", 'a', {"ffmpeg", "-loglevel", "error", "-y", "-i", "IN", "-c:a", "alac", "OUT"}, 16)
ORVIK_FIXTURE(alac24, "alac24.m4a", 'a', {"ffmpeg", "-loglevel", "error", "-y", "-i", "IN", "-c:a", "alac", "OUT"}, 24)
ORVIK_FIXTURE(aac, "aac.m4a", 'a',
              {"ffmpeg", "-loglevel", "error", "-y", "-i", "IN", "-c:a", "aac", "-b:a", "256k", "OUT"}, 16)
ORVIK_FIXTURE(mp3, "a.mp3", 'm', {"lame", "--quiet", "-b", "320", "IN", "OUT"}, 16)
ORVIK_FIXTURE(ogg, "a.ogg", 'o', {"oggenc", "-Q", "-q", "6", "-o", "OUT", "IN"}, 16)
#undef ORVIK_FIXTURE
const Fixture& adts(bool brief = false) {
  auto one = [](bool b) {
    Fixture a = make("aac.aac", 'a', {"ffmpeg", "-loglevel", "error", "-y", "-i", "IN", "-c:a", "aac", "-b:a", "256k",
                                      "OUT"}, 16, b);
    a.params.adts = 1;
    return a;
  };
  static Fixture full = one(false);
  static Fixture short_one = one(true);
  return brief ? short_one : full;
}
const Fixture& dsf() {
  static Fixture f = [] {
    Fixture d{g_dir + "/a.dsf", {}, 'd', {}, 176400};
    dsdfiles::DsfSpec spec{2, 2822400, 4096, uint64_t(kSeconds * 2822400 / 8), 1};
    d.bytes = dsdfiles::dsf(spec);
    return d;
  }();
  return f;
}

void BM_Alac16_Ours(benchmark::State& s) { run_ours(s, alac16()); }
void BM_Alac16_Ffmpeg(benchmark::State& s) {
  run_tool(s, alac16(), alac16(true), {"ffmpeg", "-loglevel", "error", "-threads", "1", "-i", "IN", "-f", "null", "-"});
}
void BM_Alac24_Ours(benchmark::State& s) { run_ours(s, alac24()); }
void BM_Alac24_Ffmpeg(benchmark::State& s) {
  run_tool(s, alac24(), alac24(true), {"ffmpeg", "-loglevel", "error", "-threads", "1", "-i", "IN", "-f", "null", "-"});
}
void BM_AacMp4_Ours(benchmark::State& s) { run_ours(s, aac()); }
void BM_AacMp4_Faad(benchmark::State& s) { run_tool(s, aac(), aac(true), {"faad", "-q", "-o", "/dev/null", "IN"}); }
void BM_AacAdts_Ours(benchmark::State& s) { run_ours(s, adts()); }
void BM_AacAdts_Faad(benchmark::State& s) { run_tool(s, adts(), adts(true), {"faad", "-q", "-o", "/dev/null", "IN"}); }
void BM_Mp3_Ours(benchmark::State& s) { run_ours(s, mp3()); }
void BM_Mp3_Mpg123(benchmark::State& s) { run_tool(s, mp3(), mp3(true), {"mpg123", "-q", "-t", "IN"}); }
void BM_Vorbis_Ours(benchmark::State& s) { run_ours(s, ogg()); }
void BM_Vorbis_Oggdec(benchmark::State& s) { run_tool(s, ogg(), ogg(true), {"oggdec", "-Q", "-o", "/dev/null", "IN"}); }
void BM_DsfDop_Ours(benchmark::State& s) { run_ours(s, dsf()); }

}  // namespace

BENCHMARK(BM_Alac16_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Alac16_Ffmpeg)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Alac24_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Alac24_Ffmpeg)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AacMp4_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AacMp4_Faad)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AacAdts_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AacAdts_Faad)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Mp3_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mp3_Mpg123)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Vorbis_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Vorbis_Oggdec)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_DsfDop_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/orvik-formats-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  g_dir = made ? made : "/tmp";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (made) std::filesystem::remove_all(g_dir, ec);
  return 0;
}
