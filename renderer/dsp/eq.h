#pragma once
// The engine's parametric EQ: per channel up to 20 bands and a subsonic filter,
// then a preamp. The filter design and the 64-bit cascade are not built yet:
// until they are, the EQ reports itself as not configured, so every track plays
// bit-perfect. The switch, the reset request and the limited counter already
// work as the decode thread and the status expect.

#include <cstdint>

// One channel's settings in flat form (built from an EqChannel by
// eq_channel_flatten): only the bands that are switched on, in band-number
// order; unused entries are zero. These records are also the EQ part of the
// engine settings record (EngineSettings), so every field starts at zero.
struct ChannelEqBand {
  uint32_t type = 0;  // 0 peak, 1 low shelf, 2 high shelf; anything else is a peak
  double freq = 0.0;  // Hz
  double gainDb = 0.0;  // dB
  double q = 0.0;
};

struct ChannelEq {
  uint32_t count = 0;  // 0 to 20
  ChannelEqBand bands[20] = {};
  uint32_t subsonicOn = 0;
  double subsonicHz = 0.0;
  uint32_t subsonicSlope = 0;  // dB per octave
};

// The EQ part of the engine settings.
struct EqSettings {
  uint32_t on = 0;
  ChannelEq left;
  ChannelEq right;
  double preampDb = 0.0;
};

// One normalised second-order section (a0 = 1).
struct BiquadSection {
  double b0, b1, b2, a1, a2;
  bool b1IsA1;
};

// Takes new settings (engine start and live apply) and logs them.
void eq_configure(const EqSettings& settings, int log_level);
// Designs the sections for a rate, or decides that the EQ is not applied;
// returns whether it is active for the track.
bool eq_prepare_rate(uint32_t rate, bool dop, bool dsd_source);
// Runs one block of interleaved stereo frames in place when active.
void eq_process(int32_t* frames, uint64_t count);

bool eq_set_on(bool on);  // returns the previous value
bool eq_is_on();
bool eq_configured();
bool eq_active();
uint32_t eq_generation();
double eq_preamp_gain();
// What the last prepare did, for the track-start line.
const char* eq_describe();

// History reset before the next block (after a stop or a seek).
void eq_request_reset();
bool eq_take_reset();

// Samples that had to be limited.
void eq_count_limited(uint64_t n);
uint64_t eq_limited_count();

// Copies the prepared sections (b0 b1 b2 a1 a2 per row) for the upsampler
// engine; returns the count.
uint32_t eq_export_sections(double (*left)[5], double (*right)[5], uint32_t capacity);
