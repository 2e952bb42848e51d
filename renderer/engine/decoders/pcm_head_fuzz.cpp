// libFuzzer target: WAV and AIFF/AIFC heads through the header readers, then
// the whole stream through the PCM decoder on the decode thread.
#include <cstddef>
#include <cstdint>

#include "renderer/engine/decoders/decoder_fuzz_support.h"
#include "renderer/engine/decoders/pcm_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  PcmHeader header{};
  const PcmHeadResult result = pcm_parse_head_bytes(data, size, &header);
  if (result == PcmHeadResult::Parsed) {
    const PcmFormat& f = header.format;
    // bytesPerSample may be 0 (block align below the channel count): the decoder refuses that.
    if (f.channels == 0 || f.rate == 0) __builtin_trap();
    if (header.dataOffset > size) __builtin_trap();
  }
  if (result == PcmHeadResult::Headerless) return 0;  // raw PCM is a fixed format the URI gives
  DecoderParams params{};
  decoder_fuzz::run('p', params, data, size);
  return 0;
}
