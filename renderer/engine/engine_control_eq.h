#pragma once
// The engine control's door to the EQ. Kept apart so that the control code
// does not include the EQ's own records beside the engine settings record.

#include <cstdint>

struct EngineSettings;

// Hands the EQ part of the settings to the EQ (engine start and live apply).
void engine_eq_configure(const EngineSettings& settings, int log_level);
bool engine_eq_configured();
bool engine_eq_is_on();
void engine_eq_set_on(bool on);
bool engine_eq_active();
uint64_t engine_eq_limited();
