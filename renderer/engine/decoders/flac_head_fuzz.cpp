// libFuzzer target: a FLAC or Ogg FLAC stream head (STREAMINFO, seek table,
// other metadata blocks, the first frames) through the FLAC decoder on the
// decode thread, and the seek record it publishes.
#include <cstddef>
#include <cstdint>

#include "renderer/engine/decoders/decoder_fuzz_support.h"
#include "renderer/engine/decoders/flac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  DecoderParams params{};
  params.oggFlac = data[0] & 1;  // the first byte chooses native or Ogg, the rest is the stream
  decoder_fuzz::run('f', params, data + 1, size - 1);
  static FlacSeekInfo info;
  if (flac_copy_seek_info(&info) && info.seekPointCount > 1024) __builtin_trap();
  return 0;
}
