// Fuzz target: an ALAC magic cookie (the whole input, then its first 24
// bytes), then the rest as one packet. The packet is decoded twice, with a
// larger packet of other bytes between, and must give the same frames: no
// read may reach past the packet and its zero padding.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "renderer/engine/decoders/alac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AlacConfig config{};
  alac_parse_cookie(data, size, &config);
  if (size < 24 || !alac_parse_cookie(data, 24, &config)) return 0;
  if (config.frameLength > 8192) config.frameLength = 8192;  // keeps each run small
  AlacDecoder* d = alac_create(config);
  if (!d) return 0;
  const size_t frames = config.frameLength;
  std::vector<int32_t> first(2 * frames), again(2 * frames);
  long a = alac_decode_packet(d, data + 24, size - 24, first.data());
  std::vector<uint8_t> other(size + 64, 0xA5);
  std::vector<int32_t> scratch(2 * frames);
  alac_decode_packet(d, other.data(), other.size(), scratch.data());
  long b = alac_decode_packet(d, data + 24, size - 24, again.data());
  if (a != b) __builtin_trap();
  if (a > 0 && memcmp(first.data(), again.data(), size_t(a) * 8) != 0) __builtin_trap();
  alac_free(d);
  return 0;
}
