#include "renderer/dsp/upsampler_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "renderer/dsp/requantiser.h"
#include "renderer/dsp/upsampler.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/decoder_choice.h"

namespace {

namespace fs = std::filesystem;

uint32_t g_device_bits = 0;
uint32_t device_bits(uint32_t, uint32_t) { return g_device_bits; }
void nothing() {}
const DecoderPorts kPorts = {nullptr, nothing, nothing, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nothing, nothing, nullptr, nullptr, nullptr, device_bits};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class UpsamplerControl : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvik-ups-control-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    cache_ = dir_ / "OrvikRenderer.upsampler";
    dec_choice_reset();
    dec_set_ports(&kPorts);
    g_device_bits = 0;
    dec_set_speed_cache(cache_.c_str(), "Test CPU", false);
    key_ = dec_speed_cache_key();
  }
  void TearDown() override {
    ups_track_release();
    eq_engine_free();
    dec_set_ports(nullptr);
    dec_choice_reset();
    fs::remove_all(dir_);
  }
  void write_cache(const std::string& text) {
    std::ofstream f(cache_, std::ios::binary);
    f << text;
  }
  fs::path dir_, cache_;
  std::string key_;
};

TEST_F(UpsamplerControl, CacheLinesOfOtherSettingsAreKeptAndIgnored) {
  // Code 1: order 0, no dither, 24 bits - not the current TPDF setting (101).
  std::string other = key_ + "\t1\t0\t2=999 \n";
  std::string foreign = "w1|0.4.3|NEON|Other CPU|placed\t101\t0\t2=5 \n";
  write_cache(other + foreign + key_ + "\t101\t0\t2=1234567 4=600000 8 16=7 \n" + key_ +
              "\t101\t0\t2=1 32=300 \n" + key_ + "\t1101\t1\t64=12345 \n" + "garbage line\n");
  EXPECT_EQ(ups_cache_read(), 4u);  // 2 and 4 (stops at "8"), 32 from the next line, 64 hi
  EXPECT_DOUBLE_EQ(ups_speed(44100, 2, 0), 1234567.0);  // the first line wins
  EXPECT_DOUBLE_EQ(ups_speed(44100, 4, 0), 600000.0);
  EXPECT_DOUBLE_EQ(ups_speed(48000, 32, 0), 300.0);
  EXPECT_DOUBLE_EQ(ups_speed(96000, 64, 1), 12345.0);
  EXPECT_EQ(ups_speed(44100, 1, 0), 0.0);
  EXPECT_EQ(ups_speed(44100, 2, 6), 0.0);
  // A speed not in the cache is measured and written at once; other lines stay.
  EXPECT_GT(ups_speed(44100, 8, 0), 0.0);
  std::string text = slurp(cache_);
  EXPECT_NE(text.find(other), std::string::npos) << text;
  EXPECT_NE(text.find(foreign), std::string::npos) << text;
  EXPECT_NE(text.find(key_ + "\t101\t0\t2=1234567 4=600000 8="), std::string::npos) << text;
  EXPECT_NE(text.find("garbage line\n"), std::string::npos);  // not ours: carried over
}

TEST_F(UpsamplerControl, OversizeOrMissingCacheIsEmpty) {
  EXPECT_EQ(ups_cache_read(), 0u);
  std::string big(70000, 'x');
  write_cache(key_ + "\t101\t0\t2=5 \n" + big);
  EXPECT_EQ(ups_cache_read(), 0u);
}

TEST_F(UpsamplerControl, BudgetCheckOffAlwaysFits) {
  dec_upsampler_measure_test(0, false, 0.0);
  write_cache(key_ + "\t101\t0\t2=1 4=1 8=1 \n");
  EXPECT_TRUE(ups_cpu_budget_ok(44100, 64));
  // With the check on, a speed of one frame a second fits nothing.
  dec_upsampler_measure_test(0, false, 0.0);
  write_cache("");
  for (int order = 0; order <= 5; ++order)
    write_cache(slurp(cache_) + key_ + "\t" + std::to_string(order * 1000 + 101) +
                "\t0\t2=1 4=1 8=1 16=1 32=1 64=1 \n" + key_ + "\t" +
                std::to_string(order * 1000 + 101) + "\t1\t2=1 4=1 8=1 16=1 32=1 64=1 \n");
  dec_upsampler_measure_test(0, true, 0.0);  // reads the cache, measures nothing new
  EXPECT_FALSE(ups_cpu_budget_ok(44100, 2));
  UpsamplerStatus st{};
  dec_upsampler_status(&st);
  EXPECT_EQ(st.maxRate, 0u);
}

TEST_F(UpsamplerControl, OrderChoice) {
  dec_upsampler_measure_test(0, false, 0.0);
  double noise = 0;
  EXPECT_EQ(ups_choose_order(24, 44100, 2, &noise), 1u);
  EXPECT_NEAR(noise, -145.9, 0.05);
  EXPECT_EQ(ups_choose_order(24, 44100, 4, &noise), 1u);
  EXPECT_NEAR(noise, -154.5, 0.05);
  EXPECT_EQ(ups_choose_order(24, 44100, 8, &noise), 0u);
  EXPECT_EQ(ups_choose_order(32, 44100, 4, &noise), 0u);
  // At the track's own rate shaping only adds noise: order 0 is the quietest.
  EXPECT_EQ(ups_choose_order(16, 44100, 1, &noise), 0u);
  EXPECT_NEAR(noise, ups_noise_floor_db(16, 0, 44100), 1e-12);
}

TEST_F(UpsamplerControl, TrackStartDescriptions) {
  dec_upsampler_measure_test(0, false, -1.0);
  dec_set_upsample_bits(32);
  g_device_bits = 24;  // the DAC opens at 24 bits
  ASSERT_TRUE(ups_start(44100, 176400));
  UpsTrackInfo info{};
  ASSERT_TRUE(ups_track_info(&info));
  EXPECT_EQ(info.word, 24u);
  std::string d = info.description;
  EXPECT_NE(d.find("output word 24 bits (the setting is longer - limited to the depth the DAC is "
                   "opened at), dither TPDF"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find(std::string("level -1.0 dB, ") + ups_isa_name(ups_best_isa()) + ";"),
            std::string::npos)
      << d;
  dec_set_upsample_bits(16);
  g_device_bits = 0;
  ASSERT_TRUE(ups_start(44100, 88200));
  ASSERT_TRUE(ups_track_info(&info));
  d = info.description;
  EXPECT_NE(d.find(" - short of the -150 dBFS goal: no order reaches it at this word length and "
                   "rate)"),
            std::string::npos)
      << d;
  EXPECT_FALSE(ups_start(44100, 96000));  // not a whole multiple
  EXPECT_EQ(ups_track_state(), nullptr);
}

TEST_F(UpsamplerControl, MeasureWritesTheCacheAndTheFigures) {
  dec_set_upsample_bits(24);
  dec_upsampler_measure_test(8, true, 0.0);
  std::string text = slurp(cache_);
  // Two families of six orders.
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 12) << text;
  UpsamplerStatus st{};
  dec_upsampler_status(&st);
  for (int i = 0; i < 6; ++i) {
    EXPECT_GT(st.speedLo[i], 0u);
    EXPECT_GT(st.speedHi[i], 0u);
  }
  // How high it reaches is the machine's (and the build's: a sanitizer tree is
  // several times slower); it is always a rate of one of the two families.
  EXPECT_GT(st.maxRate, 0u);
  EXPECT_TRUE(st.maxRate % 44100 == 0 || st.maxRate % 48000 == 0) << st.maxRate;
  // A second start takes everything from the cache.
  dec_upsampler_measure_test(8, true, 0.0);
  EXPECT_EQ(slurp(cache_), text);
}

// With upsampling off nothing is measured at the start; without speeds kept
// from before the log says so instead of printing blank figures.
TEST_F(UpsamplerControl, NothingMeasuredIsSaidSo) {
  dec_init(2);
  dec_set_ports(&kPorts);
  dec_set_speed_cache(cache_.c_str(), "Test CPU", false);
  dec_set_upsample_bits(24);
  testing::internal::CaptureStderr();
  dec_upsampler_measure_start(false, 8, 0.0);
  const std::string log = testing::internal::GetCapturedStderr();
  dec_init(0);  // the log level back to off, then the decode thread down
  EXPECT_TRUE(dec_shutdown());
  dec_set_ports(&kPorts);
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_NE(log.find("Orvik Upsampler: on this PC a 44.1 kHz track at 24 bits, dither TPDF: nothing measured yet, "
                     "so its share of the engine core is not known"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Orvik Upsampler: on this PC a 192 kHz track: nothing measured yet, so its share of the "
                     "engine core is not known"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Orvik Upsampler: nothing measured at this start, and no speed of this PC kept from before"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("as measured before"), std::string::npos) << log;
  EXPECT_EQ(log.find("core:  ("), std::string::npos) << log;
  EXPECT_EQ(log.find("calculated):  - below"), std::string::npos) << log;
  EXPECT_EQ(log.find("up to 0 Hz"), std::string::npos) << log;
}

}  // namespace
