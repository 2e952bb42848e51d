#include "renderer/dsp/eq.h"

#include <atomic>

#include "common/log.h"

namespace {

std::atomic<int> g_on{0};
std::atomic<int> g_reset_requested{0};
std::atomic<uint64_t> g_limited{0};

}  // namespace

void eq_configure(const EqSettings& settings, int log_level) {
  g_on.store(settings.on ? 1 : 0);
  g_limited.store(0);
  // Without the filter design nothing can change the sound: the EQ stays
  // unconfigured and every track plays bit-perfect.
  if (log_level >= 1)
    ENGINE_LOG("EQ: %s, not built in this version - not applied, bit-perfect",
               settings.on ? "on" : "off");
}

bool eq_prepare_rate(uint32_t, bool, bool) { return false; }

void eq_process(int32_t*, uint64_t) {}

bool eq_set_on(bool on) { return g_on.exchange(on ? 1 : 0) != 0; }
bool eq_is_on() { return g_on.load() != 0; }
bool eq_configured() { return false; }
bool eq_active() { return false; }
uint32_t eq_generation() { return 0; }
double eq_preamp_gain() { return 1.0; }
const char* eq_describe() { return ""; }

void eq_request_reset() { g_reset_requested.exchange(1); }
bool eq_take_reset() { return g_reset_requested.exchange(0) != 0; }

void eq_count_limited(uint64_t n) {
  if (n) g_limited.fetch_add(n);
}
uint64_t eq_limited_count() { return g_limited.load(); }

uint32_t eq_export_sections(double (*)[5], double (*)[5], uint32_t) { return 0; }
