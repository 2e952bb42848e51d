#pragma once
// The engine self-test ("--engine-selftest"): plays one track through the
// engine's own data path (stream reader, decode thread, resampler or upsampler,
// output ring) and takes the frames out with sink_read as a render thread
// would, without a device or the control thread; then checks and prints what
// came out. Output lines on standard output all start with "selftest: ".
// Exit codes: 0 pass, 1 fail, 2 a source it cannot use.

#include <cstdint>
#include <string>

struct SelftestDecoder {
  char letter;       // 0 when the extension names no decoder
  const char* name;  // printed name, "?" for none
  bool adts;         // 'A': the MP4 decoder with the ADTS flag
};

// The decoder a source's file extension names.
SelftestDecoder selftest_decoder_for(const std::string& source);

int engine_selftest(const std::string& source, int rate, int container, bool dop, int seek, int upsample,
                    int ratio);
