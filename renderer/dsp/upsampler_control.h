#pragma once
// The engine-side policy around the upsampler engine ("Orvik Upsampler" in the
// log): the speed measurement and its cache file, the CPU budget of 5 % of one
// core, the noise-shaper order, the per-track upsampler state and the engine
// state that runs the EQ without upsampling. Runs on one thread at a time (the
// configuring thread, then the decode thread); the callers serialise.

#include <cstdint>

struct UpsamplerState;

// The upsampler's switches, set by the engine at its start and by a live
// settings change; read through the writer ports.
struct UpsamplerSwitches {
  bool on;
  uint32_t maxMultiple;  // 1 to 64; 0 means 64
  double levelDb;        // 0 to -6
  uint32_t maxRate;      // highest output rate, 0 = none
  uint32_t upTo;         // highest track rate to upsample, 0 = all
  uint32_t bits;         // 16, 18, 20, 22, 24 or 32
  bool pace;
  bool budgetCheck;
  bool quiet;  // no log lines while the start measurement runs
};

// Noise-shaper order 0 to 5 for a word length at rate x factor; *noise_db gets
// its audio-band noise.
uint32_t ups_choose_order(uint32_t bits, uint32_t rate, uint32_t factor, double* noise_db);
// Measured output frames per second (0 when unknown or not measurable).
double ups_speed(uint32_t rate, uint32_t factor, uint32_t order);
// True when upsampling rate by factor stays within 5 % of one core.
bool ups_cpu_budget_ok(uint32_t rate, uint32_t factor);
// Measures what the cache does not hold and logs the speeds. With measure_missing
// false (the engine starts with upsampling off) only the cache is read, so the
// start is not held up; speeds are then measured when a track first needs them.
void ups_measure(bool measure_missing = true);
uint32_t ups_cache_read();
void ups_cache_write();

// Makes the upsampler state for a track; false when it cannot be set up.
bool ups_start(uint32_t track_rate, uint32_t output_rate);
// The current track's upsampler state, or none.
UpsamplerState* ups_track_state();

// What the track's upsampler state was made for (valid while it exists).
struct UpsTrackInfo {
  uint32_t trackRate;
  uint32_t outputRate;
  uint32_t word;
  uint32_t order;
  double noiseDb;
  const char* description;  // for the track-start line
};
bool ups_track_info(UpsTrackInfo* info);

// The EQ without upsampling (ratio 1).
bool eq_engine_start(uint32_t rate);
// Loads the EQ's sections into an engine state; with keep_states the EQ states
// saved at the end of the track before go on when it had this rate and EQ.
bool eq_engine_load(UpsamplerState* state, uint32_t rate, bool keep_states, uint32_t* sections);
// A joined track goes on with the EQ its state took over: nothing is reloaded,
// a pending reset request and the saved states are dropped.
void eq_engine_continue();
UpsamplerState* eq_engine_state();
void eq_engine_free();

struct EqEngineInfo {
  uint32_t word;
  uint32_t order;
  double noiseDb;
  bool wordLimited;  // the setting is longer than the depth the DAC is opened at
};
bool eq_engine_info(EqEngineInfo* info);

// Ends the track's use of its upsampler state: kept for a gapless continuation
// when it was taken over, a join slot is in use (slot_in_use) and nothing is
// kept yet; else destroyed.
void ups_track_release(bool slot_in_use = false);
// After a drain that recorded a tail: the track's state becomes the kept state
// (a previously kept one is destroyed).
void ups_keep_track_state();
void ups_drop_kept_state();
// The current track's state is the kept state of the track before.
bool ups_track_taken_over();
void ups_track_set_taken_over(bool on);
// Keeps the EQ states of a track's end for the next track at that rate.
void ups_save_eq_states(const UpsamplerState* state, uint32_t rate, uint32_t generation);

// The budget's share of one core.
constexpr double kUpsCpuShare = 0.05;
