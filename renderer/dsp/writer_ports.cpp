/*
 * Gives the output writers a table of functions that is usable at any time: the registered one, or
 * a built-in table whose entries do nothing or return zero, false, null or default settings.
 * Callers fetch the table through writer_ports() and call its entries without testing the table
 * pointer for null.
 */
#include "renderer/dsp/writer_ports.h"

#include <atomic>

#include "renderer/dsp/upsampler_control.h"

namespace {

void none() {}
uint8_t* no_position() { return nullptr; }
uint64_t no_room() { return 0; }
void no_advance(uint64_t) {}
uint32_t no_generation() { return 0; }
RingBuffer* no_ring() { return nullptr; }
uint32_t no_bits(uint32_t, uint32_t) { return 0; }
bool not_running() { return false; }
void no_waiting(bool) {}
void no_wait(int) {}
const UpsamplerSwitches kOff = {false, 0, 0.0, 0, 0, 24, true, false, false};
const UpsamplerSwitches& off_switches() { return kOff; }
const char* no_text() { return ""; }
void no_figures(uint32_t, double, const uint32_t[6], const uint32_t[6]) {}
void no_count(uint64_t) {}
int log_off() { return 0; }

// Filled by position, so the entries must follow the field order of WriterPorts. no_generation and
// no_text each serve two fields of the same type.
const WriterPorts kNowhere = {none,         none,          no_position,   no_room,
                              no_advance,   no_generation, no_ring,       no_bits,
                              not_running,  no_generation, no_waiting,    no_wait,
                              off_switches, no_text,       no_text,       no_figures,
                              no_count,     log_off};

// The release store pairs with the acquire load, so a thread that sees the pointer also sees the
// struct filled in before it was registered.
std::atomic<const WriterPorts*> g_ports{nullptr};

}  // namespace

const WriterPorts& writer_ports() {
  const WriterPorts* p = g_ports.load(std::memory_order_acquire);
  return p ? *p : kNowhere;
}

void writer_ports_set(const WriterPorts* ports) { g_ports.store(ports, std::memory_order_release); }
