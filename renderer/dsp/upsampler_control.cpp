#include "renderer/dsp/upsampler_control.h"

#include "renderer/dsp/requantiser.h"
#include "renderer/engine/decoders/decoder_api.h"

uint32_t ups_choose_order(uint32_t bits, uint32_t rate, uint32_t factor, double* noise_db) {
  uint32_t r = rate * factor;
  uint32_t order = 0;
  if (bits != 32) {
    // The first order that reaches -150 dBFS, else the quietest one. Without
    // measured speeds there is nothing to weigh a higher order against.
    double best = ups_noise_floor_db(bits, 0, r);
    bool found = best <= -150.0;
    for (uint32_t n = 1; n <= 5 && !found; ++n) {
      double noise = ups_noise_floor_db(bits, n, r);
      if (noise <= -150.0) {
        order = n;
        found = true;
      } else if (noise < best) {
        best = noise;
        order = n;
      }
    }
  }
  if (noise_db) *noise_db = ups_noise_floor_db(bits, order, r);
  return order;
}

double ups_speed(uint32_t, uint32_t, uint32_t) { return 0.0; }

// Nothing to measure yet, so the budget never stands in the way; ups_start
// then says why the track is not upsampled.
bool ups_cpu_budget_ok(uint32_t, uint32_t) { return true; }

void ups_measure() {
  DEC_LOG(2, "Orvik Upsampler: not built in this version - tracks play at their own rate");
}

uint32_t ups_cache_read() { return 0; }
void ups_cache_write() {}

bool ups_start(uint32_t track_rate, uint32_t output_rate) {
  DEC_LOG(1, "upsampling %u -> %u Hz could not be set up (%s) - the track plays as before",
          track_rate, output_rate, "the upsampler engine is not built in this version");
  return false;
}

UpsamplerState* ups_track_state() { return nullptr; }
bool ups_track_info(UpsTrackInfo*) { return false; }

bool eq_engine_start(uint32_t rate) {
  DEC_LOG(1, "the engine could not be set up for the EQ at %u Hz (%s) - the EQ runs as before",
          rate, "the upsampler engine is not built in this version");
  return false;
}

bool eq_engine_load(UpsamplerState*, uint32_t, bool, uint32_t* sections) {
  if (sections) *sections = 0;
  return false;
}

UpsamplerState* eq_engine_state() { return nullptr; }
void eq_engine_free() {}
bool eq_engine_info(EqEngineInfo*) { return false; }
