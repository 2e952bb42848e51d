/*
 * Carries the EQ part of the engine settings into the EQ's own record and passes the other calls
 * straight on. The accessors declared here hand over plain fields, copy_channel turns them into a
 * ChannelEq, and engine_eq_configure fills both channels before its single eq_configure call, so
 * the EQ gets a complete record.
 */
#include "renderer/engine/engine_control_eq.h"

#include "renderer/dsp/eq.h"

// The settings record's EQ part, read field by field (engine_control_eq_settings.cpp).
struct EngineEqBandCopy {
  // Defined again in engine_control_eq_settings.cpp, which fills the array; both definitions must
  // keep the same fields in the same order.
  uint32_t type;
  double frequency, gain, q;
};
bool engine_settings_eq_channel(const EngineSettings& settings, bool right, uint32_t* count,
                                EngineEqBandCopy bands[20], uint32_t* subsonic_on, double* subsonic_hz,
                                uint32_t* subsonic_slope);
bool engine_settings_eq_on(const EngineSettings& settings, double* preamp_db);

namespace {

void copy_channel(const EngineSettings& settings, bool right, ChannelEq* out) {
  EngineEqBandCopy bands[20] = {};
  engine_settings_eq_channel(settings, right, &out->count, bands, &out->subsonicOn, &out->subsonicHz,
                             &out->subsonicSlope);
  // All 20 bands are copied, also those past count, which the accessor limits to 20.
  for (int i = 0; i < 20; ++i) {
    out->bands[i].type = bands[i].type;
    out->bands[i].freq = bands[i].frequency;
    out->bands[i].gainDb = bands[i].gain;
    out->bands[i].q = bands[i].q;
  }
}

}  // namespace

void engine_eq_configure(const EngineSettings& settings, int log_level) {
  EqSettings eq{};
  eq.on = engine_settings_eq_on(settings, &eq.preampDb) ? 1 : 0;
  copy_channel(settings, false, &eq.left);
  copy_channel(settings, true, &eq.right);
  eq_configure(eq, log_level);
}

bool engine_eq_configured() { return eq_configured(); }
bool engine_eq_is_on() { return eq_is_on(); }
void engine_eq_set_on(bool on) { eq_set_on(on); }
bool engine_eq_active() { return eq_active(); }
uint64_t engine_eq_limited() { return eq_limited_count(); }
