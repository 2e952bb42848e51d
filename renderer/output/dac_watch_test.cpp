#include "renderer/output/dac_watch.h"

#include <gtest/gtest.h>

TEST(DacWatch, NameNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Speakers (2- USB DAC)", "Speakers (USB DAC)"},
      {"Speakers (12- USB DAC)", "Speakers (USB DAC)"},
      {"Speakers (2-USB DAC)", "Speakers (2-USB DAC)"},
      {"Speakers (USB DAC)", "Speakers (USB DAC)"},
      {"Speakers 2- USB DAC", "Speakers 2- USB DAC"},
      {"(3- x", "(x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dac_name_normalize(c.in), c.out) << c.in;
}

TEST(DacWatch, FindEndpointByStartThenNormalised) {
  std::vector<std::string> names{"Speakers (Realtek)", "Speakers (3- USB DAC)", "USB DAC Pro"};
  EXPECT_EQ(dac_find_endpoint(names, "USB DAC"), "USB DAC Pro");
  EXPECT_EQ(dac_find_endpoint(names, "Speakers"), "Speakers (Realtek)");
  EXPECT_EQ(dac_find_endpoint(names, "Speakers (2- USB DAC)"), "Speakers (3- USB DAC)");
  EXPECT_EQ(dac_find_endpoint(names, "Headphones"), "");
}
