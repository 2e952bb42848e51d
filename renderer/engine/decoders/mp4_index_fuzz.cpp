// Fuzz target: an MP4 index payload, then the same bytes as a fragment header
// of the track it gave (or of a default track), and as an AudioSpecificConfig.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderer/engine/decoders/mp4_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Mp4Track track;
  const char* reason = nullptr;
  bool ok = parse_index(data, size, &track, &reason, 1 << 20);
  if (ok) {
    for (uint32_t i = 0; i < track.sampleCount; ++i) {
      volatile uint64_t end = track.offsets[i] + track.sizes[i];
      (void)end;
    }
  }
  static std::vector<Mp4FragmentSample> out(4096);
  parse_fragment(data, size, 1000, track, out.data(), out.size());
  Mp4Asc asc{};
  parse_asc(data, size, &asc);
  free_sample_tables(&track);
  return 0;
}
