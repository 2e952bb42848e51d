#include "renderer/engine/decoders/aac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The library reports a refused AudioSpecificConfig by a negative char while it
// may already have filled in a sample rate; plain char is unsigned on ARM64.
TEST(AacOpen, RefusedConfigsFailWithAReasonAndAGoodOneOpens) {
  struct Case {
    const char* what;
    std::vector<uint8_t> asc;
    bool opens;
  } cases[] = {
      {"AAC LC, 44100 Hz, stereo", {0x12, 0x10}, true},
      {"object type 0 (the library still sets 96000 Hz)", {0x00, 0x00}, false},
      {"channel configuration 15", {0x12, 0x78}, false},
      {"unsupported object type 5 with rate set", {0x2B, 0x92}, false},
  };
  for (const Case& c : cases) {
    const char* reason = nullptr;
    AacDecoder* d = aac_open(c.asc.data(), c.asc.size(), 0, 2, &reason);
    EXPECT_EQ(d != nullptr, c.opens) << c.what;
    if (d) {
      EXPECT_EQ(aac_output_rate(d), 44100u) << c.what;
      aac_close(d);
    } else {
      ASSERT_NE(reason, nullptr) << c.what;
      EXPECT_EQ(std::string(reason), "the AAC decoder does not accept this stream") << c.what;
    }
  }
}

}  // namespace
