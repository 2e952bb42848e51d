#include "renderer/dsp/upsampler.h"

#include <cstring>

UpsamplerState* ups_create(const UpsamplerConfig&, const char** error) {
  if (error) *error = "the upsampler engine is not built in this version";
  return nullptr;
}

void ups_destroy(UpsamplerState*) {}

int ups_process(UpsamplerState*, const int32_t*, int, const int32_t** out) {
  if (out) *out = nullptr;
  return 0;
}

int ups_drain(UpsamplerState*, const int32_t** out) {
  if (out) *out = nullptr;
  return 0;
}

void ups_reset(UpsamplerState*) {}
int ups_set_eq(UpsamplerState*, const EqSections*) { return -1; }
void ups_eq_clear(UpsamplerState*) {}

void ups_get_stats(const UpsamplerState* state, UpsamplerStats* stats) {
  if (state && stats) memset(stats, 0, sizeof *stats);
}

void ups_stats_reset(UpsamplerState*) {}
UpsamplerSnapshot* ups_snapshot_new(const UpsamplerState*) { return nullptr; }
int ups_snapshot_save(const UpsamplerState*, UpsamplerSnapshot*) { return -1; }
int ups_restore(UpsamplerState*, const UpsamplerSnapshot*) { return -1; }
void ups_snapshot_free(UpsamplerSnapshot*) {}

// Only the portable kernels exist on this platform.
uint32_t ups_best_isa() { return 0; }

const char* ups_isa_name(uint32_t isa) {
  switch (isa) {
    case 0: return "scalar";
    case 1: return "SSE2";
    case 2: return "AVX2+FMA";
    case 3: return "NEON";
    default: return "?";
  }
}

const char* ups_filter_name(uint32_t filter) {
  switch (filter) {
    case 0: return "light";
    case 1: return "standard";
    case 2: return "long";
    case 3: return "extreme";
    default: return "?";
  }
}

const char* ups_dither_name(uint32_t dither) {
  switch (dither) {
    case 0: return "none";
    case 1: return "TPDF";
    default: return "?";
  }
}
