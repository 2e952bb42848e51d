#pragma once
// The kernel-streaming back end (WDM-KS) and its view of the devices: the
// filters, the endpoint map between filters and WASAPI endpoints, and the
// per-device pin probing.
//
// This platform has no kernel-streaming devices yet: the filter walk finds
// none, so the WDM-KS list is empty, every lookup finds nothing and a start
// runs the sink with capabilities unknown (the engine then refuses to play,
// as it does for a DAC that is not there). The interface below is what the
// rest of the output path calls; a real back end replaces this file's body.

#include <cstdint>
#include <string>

#include "platform/audio_device.h"
#include "renderer/output/output.h"

int wdmks_start(int logLevel, const OutputStartParams* params);
int wdmks_stop();

// Prints the WDM-KS list ("WDM-KS output devices:").
void wdmks_list_devices();

// The probe rates that the device's kernel-streaming pin offers (only while the
// selector is WASAPI); returns the count, 0 when the device has no pin.
int wdmks_device_rates(const char* name, uint32_t* list, int n);
// Probes the device for the WDM-KS back end (rates 20, bits 4); 1 success.
int wdmks_probe_unlocked(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet);
int wdmks_probe_locked(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet);
// After a WASAPI probe: 1 when the device also plays through WDM-KS, with its
// word lengths and record.
int wdmks_probe_extra(const char* name, const uint32_t* bits, uint32_t outBits[4], DeviceCaps* outRecord);
// An active endpoint for a device name through the endpoint map; null for "",
// "default" and list numbers.
platform::AudioDevicePtr wdmks_resolve_endpoint(const char* name);
// The endpoint id of the endpoint-map entry for a name, or "".
std::string wdmks_map_endpoint_id(const char* name);
// The endpoint map's display name for an endpoint id, or "".
std::string wdmks_map_display_name(const std::string& endpointId);
// The endpoint map's kernel-streaming name for an endpoint id, or "".
std::string wdmks_map_ks_name(const std::string& endpointId);

// Dispatch targets of the output layer.
DeviceCaps* wdmks_caps();
const OutputSettings* wdmks_settings();
uint32_t wdmks_opened_valid_bits();
uint32_t wdmks_container_bits();
void wdmks_format_ready();
void wdmks_wake();
