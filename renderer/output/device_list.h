#pragma once
// Device capabilities and the device listing.
//
// - The capability record of each back end (DeviceCaps, output.h) and the
//   sink's supported-rates (20, 0-terminated) and supported-bits (4,
//   0-terminated) lists, loaded at each back-end start from the capability
//   cache or by probing the device.
// - The capability cache "OrvikRenderer.probe" (path from out_set_probe_file):
//   one line per (device, back end), five TAB-separated fields: device key,
//   back-end letter ("w" WASAPI, "k" WDM-KS), rates "a,b,c", word lengths
//   "16,24", pairs "rate:bits:packed:padded;...". It only ever holds the lines
//   of the device written last.
// - The device listing of --list-devices and --list-devices-full, which the
//   setup page parses; every byte of it is part of that contract.
//
// Probing, cache access and listing run under the machine-wide DAC-probe lock.

#include <cstdint>
#include <string>

#include "common/cpu_layout.h"  // dac_probe_lock, dac_probe_unlock
#include "renderer/output/output.h"

// Loads the capabilities for the back end the selector names into the lists and
// the back end's record; 1 when they are known (also sets out_caps_known).
int out_load_caps(const char* name, uint32_t rates[20], uint32_t bits[4], uint8_t capSet);

// 1 on a hit: the line of (name, letter) with a non-zero first rate.
int caps_cache_read(const char* name, char letter, uint32_t rates[20], uint32_t bits[4], DeviceCaps* record);
// Replaces the device's line for this back end; keeps only the device's line of
// the other back end. Nothing happens without a path, a name or a rate.
void caps_cache_write(const char* name, char letter, const uint32_t* rates, const uint32_t* bits,
                      const DeviceCaps* record);
// The whole file, or false when it is missing or larger than 1 MiB.
bool caps_cache_load_file(std::string* text);

// Removes every entry whose rate is not in the list (ends at its first 0 or after
// n entries; an empty list changes nothing).
void caps_keep_rates(DeviceCaps* record, const uint32_t* rates, int n);
// The record's distinct rates in record order; returns the count.
int caps_distinct_rates(const DeviceCaps* record, uint32_t* list, int n);
// Keeps in the 0-terminated list (n entries) only the rates also in other (m
// entries), compacts it and fills the rest with 0; returns how many were
// removed. m <= 0 changes nothing.
int rates_intersect(uint32_t* list, int n, const uint32_t* other, int m);
// True when value is among the first n entries; true for every value when n <= 0.
bool list_contains(const uint32_t* list, int n, uint32_t value);

// The native-DSD mark of a kernel-streaming filter: 1 the DAC's streaming
// interface takes raw data, 0 it does not, -1 unknown.
int usb_native_dsd_probe(const char* filterPath);

// Prints the WASAPI list ("Output devices:"), plain or full (probing each device).
void wasapi_list_devices(bool full);
