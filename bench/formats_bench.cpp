// Decode throughput of the MP4 (ALAC, AAC), ADTS, MP3, Ogg Vorbis and DSD
// decoders through the decoder framework (the decode thread, an in-memory
// stream, an output ring nobody plays), each beside the peer tool decoding
// the same file: ffmpeg for ALAC, the library's own CLI for the others (faad,
// mpg123, oggdec).
//
// Figures are CPU time (user and system), not wall time, so the machine's
// other load weighs little. Each benchmark runs its rounds (--rounds=N,
// default 7) with ours and the peer alternating, the order swapped every
// round, and reports the median of each side and of the per-round ratio with
// their lowest and highest values. xRealtime is seconds of audio per CPU
// second. The tool's process start and file opening are taken out: every
// round the tool also decodes a 1 s file made the same way, and the median
// of those is subtracted from its minute (so its figure is for the other 59 s).
//
// Needs sox, ffmpeg, lame, oggenc, oggdec, mpg123 and faad (scripts/setup.sh).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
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

int g_rounds = 7;

// CPU seconds of one decode of ours: the decode thread's work shows in this
// process's CPU time (the waiting main thread adds next to nothing).
double ours_cpu(const Fixture& f) {
  const double before = platform::process_cpu_seconds();
  decode_once(f);
  return platform::process_cpu_seconds() - before;
}

// CPU seconds of one run of the tool on path, or a negative number when it failed.
double tool_cpu(std::vector<std::string> args, const std::string& path) {
  for (std::string& a : args)
    if (a == "IN") a = path;
  const double before = platform::children_cpu_seconds();
  if (!tool(args)) return -1;
  return platform::children_cpu_seconds() - before;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  state.counters[name] = median(values);
  state.counters[name + "Min"] = *std::min_element(values.begin(), values.end());
  state.counters[name + "Max"] = *std::max_element(values.begin(), values.end());
}

// Ours alone (no peer): the median and spread of its rounds.
void run_ours(benchmark::State& state, const Fixture& f) {
  if (f.bytes.empty()) {
    state.SkipWithError("fixture could not be made");
    return;
  }
  dec_set_ports(&kPorts);
  dec_init(0);
  std::vector<double> ours;
  for (auto _ : state)
    for (int round = 0; round < g_rounds; ++round) ours.push_back(kSeconds / ours_cpu(f));
  dec_shutdown();
  dec_set_ports(nullptr);
  report(state, "xRealtime", ours);
}

// Ours and the peer, alternated round by round.
void run_pair(benchmark::State& state, const Fixture& f, const Fixture& brief, const std::vector<std::string>& args) {
  if (f.bytes.empty() || brief.bytes.empty()) {
    state.SkipWithError("fixture could not be made");
    return;
  }
  dec_set_ports(&kPorts);
  dec_init(0);
  std::vector<double> ours, peer, ratio, starts, fulls, ours_cpus;
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < g_rounds && !failed; ++round) {
      double mine = 0, full = 0, start = 0;
      auto run_peer = [&] {
        start = tool_cpu(args, brief.path);
        full = tool_cpu(args, f.path);
        failed = start < 0 || full < 0;
      };
      if (round % 2 == 0) {
        mine = ours_cpu(f);
        run_peer();
      } else {
        run_peer();
        mine = ours_cpu(f);
      }
      starts.push_back(start);
      fulls.push_back(full);
      ours_cpus.push_back(mine);
    }
  }
  dec_shutdown();
  dec_set_ports(nullptr);
  if (failed) {
    state.SkipWithError("the tool failed");
    return;
  }
  const double start_cost = median(starts);
  for (size_t i = 0; i < fulls.size(); ++i) {
    const double o = kSeconds / ours_cpus[i];
    const double p = (kSeconds - kBriefSeconds) / std::max(fulls[i] - start_cost, 1e-6);
    ours.push_back(o);
    peer.push_back(p);
    ratio.push_back(o / p);
  }
  report(state, "ours", ours);
  report(state, "peer", peer);
  report(state, "ratio", ratio);
  state.counters["peerStartMs"] = start_cost * 1000;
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

const std::vector<std::string> kFfmpeg = {"ffmpeg", "-loglevel", "error", "-threads", "1", "-i", "IN", "-f", "null", "-"};
const std::vector<std::string> kFaad = {"faad", "-q", "-o", "/dev/null", "IN"};

void BM_Alac16(benchmark::State& s) { run_pair(s, alac16(), alac16(true), kFfmpeg); }
void BM_Alac24(benchmark::State& s) { run_pair(s, alac24(), alac24(true), kFfmpeg); }
void BM_AacMp4(benchmark::State& s) { run_pair(s, aac(), aac(true), kFaad); }
void BM_AacAdts(benchmark::State& s) { run_pair(s, adts(), adts(true), kFaad); }
void BM_Mp3(benchmark::State& s) { run_pair(s, mp3(), mp3(true), {"mpg123", "-q", "-t", "IN"}); }
void BM_Vorbis(benchmark::State& s) { run_pair(s, ogg(), ogg(true), {"oggdec", "-Q", "-o", "/dev/null", "IN"}); }
void BM_DsfDop_Ours(benchmark::State& s) { run_ours(s, dsf()); }

}  // namespace

// One iteration each: the rounds inside it are the repetitions.
BENCHMARK(BM_Alac16)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Alac24)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AacMp4)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AacAdts)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Mp3)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Vorbis)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DsfDop_Ours)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/orvik-formats-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  g_dir = made ? made : "/tmp";
  // --rounds=N (our own flag, taken out before Google Benchmark reads the rest).
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0)
      g_rounds = std::max(1, atoi(arg.c_str() + 9));
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (made) std::filesystem::remove_all(g_dir, ec);
  return 0;
}
