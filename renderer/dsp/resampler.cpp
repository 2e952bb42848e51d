#include "renderer/dsp/resampler.h"

bool resampler_available() { return false; }

const char* resampler_description() { return "none built in"; }

Resampler* resampler_create(uint32_t, uint32_t, uint32_t, const char** error) {
  if (error) *error = "no resampler is built in this version";
  return nullptr;
}

uint64_t resampler_process(Resampler*, const int32_t*, uint64_t, const int32_t** out) {
  if (out) *out = nullptr;
  return 0;
}

uint64_t resampler_drain(Resampler*, const int32_t** out) {
  if (out) *out = nullptr;
  return 0;
}

void resampler_free(Resampler*) {}
