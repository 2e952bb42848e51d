// The EQ part of EngineSettings, handed out field by field to the EQ's door
// (engine_control_eq.cpp), which cannot see this record's EQ types.

#include "renderer/engine/engine_protocol.h"

struct EngineEqBandCopy {
  uint32_t type;
  double frequency, gain, q;
};

bool engine_settings_eq_channel(const EngineSettings& settings, bool right, uint32_t* count,
                                EngineEqBandCopy bands[20], uint32_t* subsonic_on, double* subsonic_hz,
                                uint32_t* subsonic_slope) {
  const ChannelEq& c = right ? settings.eq.right : settings.eq.left;
  *count = c.count > 20 ? 20 : c.count;
  for (int i = 0; i < 20; ++i) bands[i] = {c.bands[i].type, c.bands[i].frequency, c.bands[i].gain, c.bands[i].q};
  *subsonic_on = c.subsonicOn;
  *subsonic_hz = c.subsonicHz;
  *subsonic_slope = c.subsonicSlope;
  return true;
}

bool engine_settings_eq_on(const EngineSettings& settings, double* preamp_db) {
  *preamp_db = settings.eq.preampDb;
  return settings.eq.on != 0;
}
