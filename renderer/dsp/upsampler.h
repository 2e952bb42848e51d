#pragma once
// The upsampler engine: whole-multiple upsampling (1 to 64) of interleaved
// stereo 32-bit frames: an optional EQ cascade, one polyphase FIR stage (FFT
// block convolution unless noFft), up to six half-band doubling stages, then the
// requantiser (level, TPDF dither, noise shaper of order 0 to 5). One opaque
// state per stream, used by one thread at a time; every call accepts a NULL
// state. Processing allocates nothing.

#include <cstddef>
#include <cstdint>

struct UpsamplerConfig {
  uint32_t inRate;
  uint32_t outRate;  // a whole multiple of inRate, ratio 1 to 64
  uint32_t channels;  // 2
  uint32_t maxFrames;  // input frames per ups_process call, 1 to 65536
  uint32_t isa;        // 0 scalar, 1 SSE2, 2 AVX2+FMA, 3 NEON
  uint32_t filter;     // preset 0 to 3
  double gainDb;       // 0 down to -24
  uint32_t wordLength;  // 0, 16, 18, 20, 22, 24, 32
  uint32_t dither;      // 0 none, 1 TPDF
  uint32_t noiseShaperOrder;  // 0 to 5
  uint32_t noFft;
};
static_assert(sizeof(UpsamplerConfig) == 48, "UpsamplerConfig is a 48-byte record");

struct UpsamplerStats {
  uint32_t ratio;
  uint32_t polyphaseFactor;
  uint32_t tapsPerPhase;
  uint32_t totalTaps;
  uint32_t halfbandStages;
  uint32_t latencyFrames;
  double stopbandDb;
  uint32_t isa;
  uint64_t clipCount;
  uint32_t wordLength;
  uint32_t dither;
  uint32_t noiseShaperOrder;
};

// The EQ's sections for the engine's EQ mode.
struct EqSections {
  uint32_t count;  // at most 32
  double left[32][5];
  double right[32][5];
  double gain;
};

struct UpsamplerState;
struct UpsamplerSnapshot;

// Output of ups_create's refusals is an English text (static storage).
UpsamplerState* ups_create(const UpsamplerConfig& config, const char** error);
void ups_destroy(UpsamplerState* state);
// Returns the output frames; *out stays valid until the next call on the state.
int ups_process(UpsamplerState* state, const int32_t* in, int frames, const int32_t** out);
int ups_drain(UpsamplerState* state, const int32_t** out);
void ups_reset(UpsamplerState* state);
int ups_set_eq(UpsamplerState* state, const EqSections* sections);
void ups_eq_clear(UpsamplerState* state);
// The EQ states (s1 of both channels, then s2 of both): kEqStateBytes bytes.
constexpr size_t kEqStateBytes = 2 * 512;
void ups_eq_get_state(const UpsamplerState* state, void* buffer);
void ups_eq_set_state(UpsamplerState* state, const void* buffer);
void ups_get_stats(const UpsamplerState* state, UpsamplerStats* stats);
void ups_stats_reset(UpsamplerState* state);
UpsamplerSnapshot* ups_snapshot_new(const UpsamplerState* state);
int ups_snapshot_save(const UpsamplerState* state, UpsamplerSnapshot* snapshot);
int ups_restore(UpsamplerState* state, const UpsamplerSnapshot* snapshot);
void ups_snapshot_free(UpsamplerSnapshot* snapshot);

// Output frames per second of a state of this shape fed a fixed noise block
// again and again for at least `seconds` of clock (seconds); 0 when it cannot run.
double ups_benchmark(uint32_t isa, uint32_t filter, uint32_t rate, uint32_t factor, uint32_t word,
                     uint32_t dither, uint32_t order, double (*clock)(), double seconds);

// The fastest kernels for this processor: 2 "AVX2+FMA" on x86_64 processors that
// have it, else 1 "SSE2"; 3 "NEON" on ARM64; else 0 "scalar". Every build also
// runs 0, and x86_64 builds run 1 and (where present) 2.
uint32_t ups_best_isa();
const char* ups_isa_name(uint32_t isa);
const char* ups_filter_name(uint32_t filter);
const char* ups_dither_name(uint32_t dither);
