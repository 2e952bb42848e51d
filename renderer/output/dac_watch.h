#pragma once
// Keeps the DAC state of the renderer process: is the configured DAC connected
// and set up, and may playback start.

#include <string>

struct Config;

enum DacState : int { DAC_READY = 0, DAC_NONE = 1, DAC_NEEDS_SETUP = 2 };

void dac_watch_start(const Config& run_config);
void dac_state_refresh();
std::string dac_name_with_state(const std::string& name);
bool dac_blocks_playback();
std::string dac_block_reason();
