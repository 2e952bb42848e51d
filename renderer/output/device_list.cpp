// The WASAPI part of the device listing (--list-devices, --list-devices-full).

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "renderer/output/device_list.h"
#include "renderer/output/hwvol.h"
#include "renderer/output/wasapi_backend.h"
#include "renderer/output/wdmks_backend.h"

using platform::AudioClient;
using platform::AudioDevicePtr;
using platform::AudioFormat;

namespace {

// A null client accepts nothing, so for an endpoint that failed to activate the rate and dop lists
// stay empty. AudioFormat takes the container size before the valid bits, the reverse of this
// parameter order.
bool accepts(AudioClient* client, uint32_t rate, uint32_t validBits, uint32_t containerBits) {
  return client && client->test_format(AudioFormat{rate, 2, containerBits, validBits}) == platform::AUDIO_OK;
}

// Appends "%u" items separated by ",", never past max characters.
void append_item(std::string* text, uint32_t value, size_t max) {
  // An item that does not fit is cut at the limit, even in the middle of a number. One text must
  // keep the same max throughout: the subtraction relies on its size not being above it.
  std::string item = (text->empty() ? "" : ",") + std::to_string(value);
  if (text->size() + item.size() <= max) {
    *text += item;
  } else {
    *text += item.substr(0, max - text->size());
  }
}

void print_full_line(unsigned number, const std::string& name, const AudioDevicePtr& endpoint,
                     const std::string& ksName) {
  // The query may fill 19 of the 20 slots, so the list stays 0-terminated. Without a
  // kernel-streaming name nks is 0, and the rate checks below then filter nothing.
  uint32_t ksRates[20] = {0};
  int nks = ksName.empty() ? 0 : wdmks_device_rates(ksName.c_str(), ksRates, 19);

  uint32_t status = 0;
  std::unique_ptr<AudioClient> client;
  status = endpoint->activate_client(&client);
  if (status != platform::AUDIO_OK) client.reset();

  char bitsText[16] = {0};
  uint32_t bitsList[4] = {0};
  DeviceCaps record;
  std::memset(&record, 0, sizeof record);
  wasapi_pair_probe(client.get(), bitsText, sizeof bitsText, bitsList, &record);

  std::string rates;
  for (uint32_t rate : kOutProbeRates) {
    bool any = false;
    // 32 bits in a 32-bit container has a single layout, so the second check is for 16 and 24.
    // Once one width passes, the short-circuit spares the device further queries for this rate.
    for (uint32_t w : kOutProbeBits) any = any || accepts(client.get(), rate, w, 32) || (w < 32 && accepts(client.get(), rate, w, w));
    // The twelve probe rates joined take 70 digits and 11 commas, 81 characters, so 95 is enough
    // for all of them.
    if (any && (nks == 0 || list_contains(ksRates, nks, rate))) append_item(&rates, rate, 95);
  }

  std::string dop;
  for (int i = 0; i < 4; ++i) {
    // Carrier and multiple pair by index: 176400 Hz goes with 64, 1411200 Hz with 512.
    uint32_t carrier = kOutDopCarrierRates[i];
    if (nks > 0 && !list_contains(ksRates, nks, carrier)) continue;
    if (accepts(client.get(), carrier, 24, 24) || accepts(client.get(), carrier, 24, 32) ||
        accepts(client.get(), carrier, 32, 32)) {
      if (!dop.empty()) dop += ",";
      dop += std::to_string(kOutDsdMultiples[i]);
    }
  }

  char vol[64];
  hwvol_describe_device(endpoint.get(), endpoint_is_usb(*endpoint), vol, sizeof vol);
  std::printf("  %u - %s [WASAPI] {bits:%s}{rates:%s}{dop:%s}{vol:%s}\n", number, name.c_str(), bitsText,
              rates.c_str(), dop.c_str(), vol);

  for (uint32_t rate : kOutProbeRates) {
    if (nks > 0 && !list_contains(ksRates, nks, rate)) continue;
    std::string parts;
    for (uint32_t w : {16u, 24u}) {
      bool padded = accepts(client.get(), rate, w, 32);
      bool packed = accepts(client.get(), rate, w, w);
      if (!padded && !packed) continue;
      char part[64];
      std::snprintf(part, sizeof part, "%u-bit(packed=%s,padded=%s)", w, packed ? "OK" : "fail",
                    padded ? "OK" : "fail");
      if (!parts.empty()) parts += ", ";
      parts += part;
    }
    bool full32 = accepts(client.get(), rate, 32, 32);
    if (full32) {
      if (!parts.empty()) parts += ", ";
      parts += "32-bit(OK)";
    }
    if (full32 || !parts.empty()) std::printf("        %u Hz: %s\n", rate, parts.c_str());
  }
}

}  // namespace

void wasapi_list_devices(bool full) {
  std::vector<AudioDevicePtr> endpoints = platform::audio_active_render_devices();
  std::printf("Output devices:\n");
  unsigned number = 0;
  for (const AudioDevicePtr& endpoint : endpoints) {
    if (!endpoint_is_listed(*endpoint)) continue;
    // Counted after the filter, so a skipped endpoint leaves no gap; out_choose_backend compares a
    // configured number with the WASAPI device count.
    ++number;
    std::string name = endpoint_friendly_name(*endpoint);
    std::string mapped = wdmks_map_display_name(endpoint->info().id);
    if (!mapped.empty()) name = mapped;
    if (full) {
      print_full_line(number, name, endpoint, wdmks_map_ks_name(endpoint->info().id));
    } else {
      std::printf("  %u - %s [WASAPI] {bits:}{rates:}\n", number, name.c_str());
    }
  }
  std::printf("\n");
}
