#pragma once
// The transport thread: the one place where changes of the player become
// notifications. Engine events, SOAP and OpenHome actions and the DAC watch
// only OR flag bits into its word (transport_post, in upnp_device.h); the
// thread wakes, reads the engine status once, lets the OpenHome follower or
// AVTransport follow a track change, tells SSDP whether the renderer plays,
// sets the machine-wide playing events, wakes the setup page's live status and
// tells GENA which services to event.
//
// Answers before events: while any playerevents::Hold lives (one per SOAP
// request until its answer is written) the thread sends nothing; the bits
// posted meanwhile are handled in one pass after the last Hold ends.
//
// transport_start, transport_post and transport_stop are declared in
// upnp_device.h; transport_hold and transport_release in player_events.h.

#include <cstdint>

struct Config;

// Flag bits of the transport word.
constexpr uint32_t kTransportState = 1;       // state or error may have changed
constexpr uint32_t kTransportNextTrack = 2;   // the queued next track became current
constexpr uint32_t kTransportFormat = 4;      // output rate or format changed
constexpr uint32_t kTransportNext = 256;      // AVTransport Next moved by a new read
constexpr uint32_t kTransportUriSet = 512;    // SetAVTransportURI / SetNextAVTransportURI
constexpr uint32_t kTransportOpenHome = 1024; // OpenHome state changed
constexpr uint32_t kTransportVolume = 2048;   // volume or mute changed

// GENA change mask bits.
constexpr uint32_t kGenaAvTransport = 1;
constexpr uint32_t kGenaOpenHome = 2;
constexpr uint32_t kGenaRenderingControl = 4;

// The GENA services to event for one pass: flags taken, engine state, OpenHome.
uint32_t transport_gena_mask(uint32_t flags, uint32_t engine_state, bool open_home);

// One pass over the flags taken (steps after the wait); the thread calls it.
void transport_pass(const Config& cfg, uint32_t flags);

// What the thread tells the rest of the renderer; tests replace them.
struct TransportPorts {
  void (*ssdp_playing)(bool playing);
  void (*playing_events)(bool playing);
  void (*status_changed)();
  void (*gena_notify)(const Config& cfg, uint32_t mask);
  uint32_t (*gena_wait_drained)(uint32_t limit_ms);
};
const TransportPorts& transport_ports();
// Null restores the real ones; the struct must outlive its use.
void transport_ports_set(const TransportPorts* ports);
TransportPorts transport_ports_real();

// Number of live Holds (for tests and diagnostics).
int transport_hold_count();
