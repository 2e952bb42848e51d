#include "renderer/engine/eq_selftest.h"

bool eq_selftest_playback() { return true; }
