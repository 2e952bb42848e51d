#pragma once
// The WASAPI back end: exclusive, event-driven playback on a render endpoint of
// the audio device layer. It resolves the configured name to an endpoint, probes
// the endpoint for the capability record, and on its render thread opens the
// endpoint at the negotiated format and feeds it one buffer per period event
// from the output sink.
//
// Listed endpoints (the WASAPI list and its numbers): active render endpoints
// whose instance id begins with "USB\" (or cannot be read) or whose form factor
// is S/PDIF, numbered from 1 in enumeration order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_device.h"
#include "renderer/output/output.h"

// Start and stop (the engine's control side); 1 success, 0 failure.
int wasapi_start(int logLevel, const OutputStartParams* params);
int wasapi_stop();

uint32_t wasapi_count_devices();
// The listed endpoints in enumeration order (index + 1 = list number).
std::vector<platform::AudioDevicePtr> wasapi_listed_endpoints();
// An active endpoint for a configured name, or null: "" or "default..." the
// default endpoint; a 1- or 2-character number the listed endpoint with it; else
// the first active endpoint whose friendly name begins with the name.
platform::AudioDevicePtr wasapi_find_endpoint(const char* name);

// Render thread only.
int wasapi_open_device(int reopen);
void wasapi_close();
int wasapi_render_loop();
void wasapi_render_thread();

// Probing: rates 20 entries (0-terminated, descending), bits 4 entries.
int wasapi_probe_unlocked(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet);
// The same under the DAC-probe lock.
int wasapi_probe_locked(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet);
// Tests every probe rate at 16, 24 and 32 bits, packed and padded, on an
// activated client; appends the entries to the record and the accepted word
// lengths to bitsList (4 entries) and bitsText ("16,24,32").
void wasapi_pair_probe(platform::AudioClient* client, char* bitsText, size_t bitsTextSize, uint32_t bitsList[4],
                       DeviceCaps* record);
// The probe rates at which the named endpoint accepts any layout; returns the count.
int wasapi_endpoint_rates(const char* name, uint32_t* list, int n);
// The format test out_negotiate is given: 1 when the open client accepts it.
int wasapi_try_format(const WaveFormat* format);

// Endpoint helpers (also used by the listing and the hardware volume).
std::string endpoint_friendly_name(const platform::AudioDevice& endpoint);
bool endpoint_is_usb(const platform::AudioDevice& endpoint);
bool endpoint_is_spdif(const platform::AudioDevice& endpoint);
bool endpoint_is_listed(const platform::AudioDevice& endpoint);
// 1 when a listed endpoint's friendly name contains the name or is contained in
// it (case-insensitive); the first one's name is copied to out.
int wasapi_name_matching(const char* name, char* out, size_t size);
// The first listed endpoint whose friendly name contains the name or is
// contained in it (case-insensitive), or null.
platform::AudioDevicePtr wasapi_endpoint_by_name(const char* name);
// The audio device layer's format for a wave format.
platform::AudioFormat wasapi_audio_format(const WaveFormat& f);

// Dispatch targets of the output layer.
DeviceCaps* wasapi_caps();
const OutputSettings* wasapi_settings();
uint32_t wasapi_opened_valid_bits();
uint32_t wasapi_container_bits();
void wasapi_format_ready();
void wasapi_wake();
