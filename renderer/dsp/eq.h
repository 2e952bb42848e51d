#pragma once
// The engine's parametric EQ: per channel up to 20 bands (peak, low shelf, high
// shelf) and an optional subsonic high-pass, then a preamp. One EQ per process:
// module state, designed per track rate on the decode thread, run either by its
// own 64-bit cascade with 24-bit TPDF output (eq_process) or exported to the
// upsampler engine (eq_export_sections). Settings that change nothing leave the
// EQ off the signal path (bit-perfect).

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

// One normalised second-order section (a0 = 1):
// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2). b1IsA1 marks peak
// sections, whose b1 equals a1 (one multiplication less).
struct BiquadSection {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  bool b1IsA1 = false;
};

constexpr uint32_t kEqMaxSections = 24;

// One band's section by the Audio EQ Cookbook equations (Q as given).
BiquadSection eq_design_section(uint32_t type, double rate, double freq, double gain_db, double q);
// A channel's cascade at a rate: subsonic sections first, then the bands that
// fit below 0.49 x rate. channel (0 left, 1 right) names it in the log.
uint32_t build_channel(const ChannelEq& channel, BiquadSection* out, int channel_index, double rate);
// Level of a cascade at one frequency, dB.
double biquad_cascade_db(const BiquadSection* sections, uint32_t count, double freq, double rate);
// Level of the designed cascade of a channel plus the preamp; 0 when not active.
double eq_response_db(int channel, double freq);
// Largest level a channel's settings reach together (1 Hz to 22 kHz and each
// band's own frequency at 48 kHz), without the preamp; *freq_out gets where.
double eq_peak_gain(const ChannelEq& channel, double* freq_out = nullptr);
// Logs a channel's settings.
void log_channel(const char* label, const ChannelEq& channel);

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
