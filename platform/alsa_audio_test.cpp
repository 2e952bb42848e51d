/*
 * Exercises the ALSA back end without a sound card, by declaring a PCM that writes to a file and
 * playing through it as an exclusive device. The fixture must set the environment before the audio
 * system looks for devices, so each device test starts from it. One test follows a stream from
 * format check to stop and then compares the file with the bytes handed over; another looks at the
 * same device as a kernel streaming filter. The list parser is tested on text alone.
 */
#include "platform/alsa_audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ks_pin.h"

namespace fs = std::filesystem;

namespace {

// A "file" PCM over "null" in a private ALSA configuration: what is written to
// it lands in a raw file.
class AlsaFilePcm : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("orvik-alsa-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    raw_ = (dir_ / "out.raw").string();
    std::ofstream(dir_ / "asoundrc") << "pcm.orviktest {\n  type file\n  slave.pcm \"null\"\n  file \"" << raw_
                                     << "\"\n  format \"raw\"\n}\n";
    // ALSA_CONFIG_PATH replaces the default configuration, so the stock file has to be listed
    // beside the private one.
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + (dir_ / "asoundrc").string()).c_str(), 1);
    setenv("ORVIK_ALSA_PCMS", "orviktest=File DAC", 1);
  }
  void TearDown() override {
    unsetenv("ORVIK_ALSA_PCMS");
    fs::remove_all(dir_);
  }
  std::string raw() {
    std::ifstream f(raw_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string raw_;
};

}  // namespace

TEST(AlsaPcmList, Entries) {
  // Blanks are trimmed and a missing or blank name falls back to the PCM name, so "c= " gives c/c.
  // The empty entry and "=x" have no PCM name and drop out, which leaves three.
  auto list = platform::alsa_parse_pcm_list(" a ; b=Big DAC ;;c= ;=x");
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("a", list[0].pcm);
  EXPECT_EQ("a", list[0].name);
  EXPECT_EQ("b", list[1].pcm);
  EXPECT_EQ("Big DAC", list[1].name);
  EXPECT_EQ("c", list[2].name);
}

TEST_F(AlsaFilePcm, ListsTestsAndPlaysBitForBit) {
  platform::AudioSystem& alsa = platform::alsa_audio_system();
  platform::AudioDevicePtr dev;
  // Picked by name, since the machine running the test may list real cards as well.
  for (const platform::AudioDevicePtr& d : alsa.active_render_devices())
    if (d->info().name == "File DAC") dev = d;
  ASSERT_NE(nullptr, dev);
  EXPECT_EQ("alsa:orviktest", dev->info().id);
  EXPECT_TRUE(dev->info().usb);
  EXPECT_NE(nullptr, alsa.device_by_id("alsa:orviktest"));
  std::unique_ptr<platform::AudioVolume> vol;
  EXPECT_EQ(platform::AUDIO_E_NOT_FOUND, dev->activate_volume(&vol)) << "a PCM of the configuration has no mixer";

  std::unique_ptr<platform::AudioClient> client;
  ASSERT_EQ(platform::AUDIO_OK, dev->activate_client(&client));
  struct Case {
    uint32_t container, valid;
    uint32_t want;
  } cases[] = {{16, 16, platform::AUDIO_OK},
               {24, 24, platform::AUDIO_OK},
               {32, 24, platform::AUDIO_OK},
               {32, 32, platform::AUDIO_OK},
               {24, 20, platform::AUDIO_E_UNSUPPORTED_FORMAT},
               {32, 16, platform::AUDIO_E_UNSUPPORTED_FORMAT}};
  for (const Case& c : cases)
    EXPECT_EQ(c.want, client->test_format({48000, 2, c.container, c.valid})) << c.container << "/" << c.valid;

  platform::AudioFormat f{48000, 2, 24, 24};
  uint32_t aligned = 0;
  ASSERT_EQ(platform::AUDIO_OK, client->initialize(f, 100000, &aligned));
  uint32_t frames = client->buffer_frames();
  ASSERT_GT(frames, 0u);
  uint8_t* data = nullptr;
  ASSERT_EQ(platform::AUDIO_OK, client->get_buffer(frames, &data));
  // The flag marks the buffer as silence, so data is left unfilled; this gives the device a full
  // buffer to play from when it starts.
  ASSERT_EQ(platform::AUDIO_OK, client->release_buffer(frames, true));
  ASSERT_EQ(platform::AUDIO_OK, client->start());
  std::string expected;
  uint32_t counter = 1;
  platform::AudioEvent stop;
  for (int period = 0; period < 10; ++period) {
    ASSERT_EQ(platform::AudioWait::Period, client->wait_period(2000, &stop));
    ASSERT_EQ(platform::AUDIO_OK, client->get_buffer(frames, &data));
    // A frame is 2 channels of 3 bytes, hence 6. Setting the low bit keeps every byte non-zero, so
    // audio can be told from silence: the pattern begins 37, 75, 111.
    for (uint32_t i = 0; i < frames * 6; ++i) data[i] = static_cast<uint8_t>((counter++ * 37) | 1);
    expected.append(reinterpret_cast<char*>(data), frames * 6);
    ASSERT_EQ(platform::AUDIO_OK, client->release_buffer(frames, false));
  }
  stop.set();
  EXPECT_EQ(platform::AudioWait::Stop, client->wait_period(2000, &stop));
  client->stop();
  // Releasing the client before reading lets the PCM finish its file.
  client.reset();
  std::string got = raw();
  ASSERT_GE(got.size(), expected.size());
  // The length of the leading silence is not assumed: the first 64 bytes locate the audio, then
  // the whole stream is compared from there.
  size_t at = got.find(expected.substr(0, 64));
  ASSERT_NE(std::string::npos, at) << "the audio is not in the file";
  EXPECT_EQ(expected, got.substr(at, expected.size()));
  for (size_t i = 0; i < at; ++i) ASSERT_EQ(0, got[i]) << "only the silent pre-roll before the audio";
}

TEST_F(AlsaFilePcm, KernelStreamingViewOfTheSameDevice) {
  platform::AudioSystem& alsa = platform::alsa_audio_system();
  std::vector<platform::KsFilterPtr> filters = alsa.ks_render_filters();
  platform::KsFilterPtr filter;
  for (const auto& f : filters)
    if (f->info().friendlyName == "File DAC") filter = f;
  ASSERT_NE(nullptr, filter);
  platform::AudioDevicePtr dev = alsa.device_by_id("alsa:orviktest");
  EXPECT_EQ(dev->info().connectedFilter, filter->info().path);
  platform::KsPinInfo pin;
  ASSERT_EQ(platform::AUDIO_OK, filter->pin_info(1, &pin));
  EXPECT_TRUE(pin.renderSink && pin.waveCyclic && !pin.waveRT);
  ASSERT_FALSE(pin.ranges.empty());
  EXPECT_EQ(16u, pin.ranges[0].minBits);
  EXPECT_EQ(32u, pin.ranges[0].maxBits);
}
