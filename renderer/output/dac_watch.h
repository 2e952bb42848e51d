#pragma once
// Keeps the DAC state of the renderer process: is the configured DAC connected
// and set up, and may playback start.

#include <string>
#include <vector>

struct Config;

enum DacState : int { DAC_READY = 0, DAC_NONE = 1, DAC_NEEDS_SETUP = 2 };

void dac_watch_start(const Config& run_config);
void dac_state_refresh();
std::string dac_name_with_state(const std::string& name);
bool dac_blocks_playback();
std::string dac_block_reason();

// Helpers of the state and the play gate.
std::string dac_name_normalize(const std::string& text);
std::vector<std::string> dac_endpoint_names();
// The first name that begins with the key, else the first whose normalised form
// begins with the normalised key; empty when none does.
std::string dac_find_endpoint(const std::vector<std::string>& names, const std::string& key);
int dac_state_compute();
