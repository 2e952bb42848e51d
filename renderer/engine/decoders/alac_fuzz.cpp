// Fuzz target: an ALAC magic cookie (the first 24 bytes, optionally behind
// "frma"/"alac" headers are tried as is), then the rest as one packet.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderer/engine/decoders/alac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AlacConfig config{};
  alac_parse_cookie(data, size, &config);
  if (size < 24 || !alac_parse_cookie(data, 24, &config)) return 0;
  if (config.frameLength > 8192) config.frameLength = 8192;  // keeps each run small
  AlacDecoder* d = alac_create(config);
  if (!d) return 0;
  std::vector<int32_t> out(2 * size_t(config.frameLength));
  alac_decode_packet(d, data + 24, size - 24, out.data());
  alac_free(d);
  return 0;
}
