// The DAC watch does not follow hot-plugging yet: the state stays "ready" and
// nothing blocks playback on its account.

#include "renderer/output/dac_watch.h"

#include <atomic>

namespace {
std::atomic<int> g_dac_state{DAC_READY};
}

void dac_watch_start(const Config&) {}
void dac_state_refresh() {}

std::string dac_name_with_state(const std::string& name) {
  switch (g_dac_state.load()) {
    case DAC_NONE: return name + " [No DAC]";
    case DAC_NEEDS_SETUP: return name + " [Setup DAC]";
    default: return name;
  }
}

bool dac_blocks_playback() { return g_dac_state.load() != DAC_READY; }

std::string dac_block_reason() {
  switch (g_dac_state.load()) {
    case DAC_NONE: return "DAC not connected";
    case DAC_NEEDS_SETUP: return "Need to setup DAC";
    default: return {};
  }
}
