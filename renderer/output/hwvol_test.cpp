/*
 * Checks binding, the volume scale and the listing texts against devices declared in a temporary
 * folder. The scale test sets a volume through the module and reads the level back through a
 * second, separately activated control, so the value at the device is compared. Device state
 * outlives a test, so levels and mute are set before they are relied on.
 */
#include "renderer/output/hwvol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/audio_device.h"
#include "renderer/output/output_test_support.h"
#include "renderer/output/wasapi_backend.h"

namespace {

// Covers a range with mute, ranges without mute, an increment of 0, a minimum equal to the
// maximum, mute alone, and a non-USB device that the name lookup must not find.
const char* kDacs =
    "[Vol DAC]\nid=vol\nvolume=-127.5,0,0.5\nmute=1\n"
    "[Hundred DAC]\nid=hundred\nvolume=-100,0,0.5\n"
    "[Stepless DAC]\nid=stepless\nvolume=-100,0,0\n"
    "[Flat DAC]\nid=flat\nvolume=0,0,1\nmute=1\n"
    "[Mute DAC]\nid=mute\nmute=1\n"
    "[Internal]\nid=internal\nusb=0\nvolume=-50,0,1\nmute=1\n";

// db starts at 1, above every declared maximum, so a failed read cannot pass for a correct level.
// The name must be one the lookup finds.
float device_level(const char* name) {
  std::unique_ptr<platform::AudioVolume> v;
  wasapi_endpoint_by_name(name)->activate_volume(&v);
  float db = 1;
  v->level_db(&db);
  return db;
}

// Changes the level without going through the module, so hwvol_get has to read it from the device.
void set_device_level(const char* name, float db) {
  std::unique_ptr<platform::AudioVolume> v;
  wasapi_endpoint_by_name(name)->activate_volume(&v);
  v->set_level_db(db);
}

class HwVolume : public ::testing::Test {
 protected:
  void SetUp() override { dir_.declare_dacs(kDacs); }
  // The binding is global and would otherwise last into the next test.
  void TearDown() override { hwvol_release(); }
  outtest::TempFolder dir_;
};

}  // namespace

TEST_F(HwVolume, CapsOfEachKindOfDevice) {
  struct Case {
    const char* name;
    bool bound;
    HwVolumeCaps caps;
  };
  const Case cases[] = {
      {"Vol DAC", true, {1, 1, 1, -127.5, 0, 255}},
      {"vol dac", true, {1, 1, 1, -127.5, 0, 255}},  // found by containment, ignoring case
      {"Hundred DAC", true, {1, 0, 1, -100, 0, 200}},
      {"Stepless DAC", true, {1, 0, 1, -100, 0, 0}},
      {"Flat DAC", true, {0, 1, 0, 0, 0, 0}},  // no usable range
      {"Mute DAC", true, {0, 1, 0, 0, 0, 0}},
      {"Internal", false, {0, 0, 0, 0, 0, 0}},  // not a listed endpoint
      {"", false, {0, 0, 0, 0, 0, 0}},
      {"No such DAC", false, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    HwVolumeCaps caps;
    // Filled with junk first, so the zeros expected after a failed bind prove that hwvol_bind
    // clears the record.
    std::memset(&caps, 0x7F, sizeof caps);
    EXPECT_EQ(c.bound, hwvol_bind(c.name, &caps)) << c.name;
    EXPECT_EQ(c.caps.hasVolume, caps.hasVolume) << c.name;
    EXPECT_EQ(c.caps.hasMute, caps.hasMute) << c.name;
    EXPECT_EQ(c.caps.rangeKnown, caps.rangeKnown) << c.name;
    EXPECT_DOUBLE_EQ(c.caps.minDb, caps.minDb) << c.name;
    EXPECT_DOUBLE_EQ(c.caps.maxDb, caps.maxDb) << c.name;
    EXPECT_EQ(c.caps.steps, caps.steps) << c.name;
  }
}

TEST_F(HwVolume, ScaleMapsLinearlyInDecibels) {
  HwVolumeCaps caps;
  ASSERT_TRUE(hwvol_bind("Vol DAC", &caps));
  struct Case {
    int volume;
    float db;
  };
  // 50 is the middle of -127.5..0 dB; 150 and -20 are clamped to 100 and 0.
  const Case sets[] = {{100, 0.f}, {0, -127.5f}, {50, -63.75f}, {150, 0.f}, {-20, -127.5f}};
  for (const Case& c : sets) {
    ASSERT_TRUE(hwvol_set(c.volume)) << c.volume;
    EXPECT_FLOAT_EQ(c.db, device_level("Vol DAC")) << c.volume;
  }
  set_device_level("Vol DAC", -63.75f);
  ASSERT_TRUE(hwvol_set_mute(false));  // the device keeps its state across tests
  int volume = -1;
  bool mute = true;
  EXPECT_TRUE(hwvol_get(&volume, &mute));
  EXPECT_EQ(50, volume);
  EXPECT_FALSE(mute);
  EXPECT_TRUE(hwvol_set_mute(true));
  EXPECT_TRUE(hwvol_get(&volume, &mute));
  EXPECT_TRUE(mute);

  ASSERT_TRUE(hwvol_bind("Hundred DAC", &caps));
  // -49.5 dB lies 50.5 percent of the way from -100 to 0.
  set_device_level("Hundred DAC", -49.5f);
  EXPECT_TRUE(hwvol_get(&volume, &mute));
  EXPECT_EQ(51, volume) << "halfway between two steps rounds up";
  EXPECT_FALSE(hwvol_set_mute(true)) << "no hardware mute";
}

TEST_F(HwVolume, DevicesWithoutAUsableVolume) {
  int volume = 0;
  bool mute = true;
  HwVolumeCaps caps;
  // The minimum equals the maximum, so the bind succeeds with hasVolume 0: the volume reads as 100
  // and cannot be set.
  ASSERT_TRUE(hwvol_bind("Flat DAC", &caps));
  EXPECT_TRUE(hwvol_get(&volume, &mute));
  EXPECT_EQ(100, volume);
  EXPECT_FALSE(hwvol_set(40));
  EXPECT_TRUE(hwvol_set_mute(true)) << "the mute still works";
  hwvol_release();
  EXPECT_FALSE(hwvol_get(&volume, &mute)) << "nothing bound";
  EXPECT_EQ(100, volume);
  EXPECT_FALSE(mute);
  EXPECT_FALSE(hwvol_set(40));
  EXPECT_FALSE(hwvol_device_active());
}

TEST_F(HwVolume, UnpluggedDeviceTurnsInactive) {
  HwVolumeCaps caps;
  ASSERT_TRUE(hwvol_bind("Vol DAC", &caps));
  EXPECT_TRUE(hwvol_device_active());
  std::string unplugged = kDacs;
  // Replaces the 7 characters of the id line with the same line plus present=0. The binding made
  // before stays in place, so the checks below run against a device that has gone.
  unplugged.replace(unplugged.find("id=vol\n"), 7, "id=vol\npresent=0\n");
  dir_.declare_dacs(unplugged);
  EXPECT_FALSE(hwvol_device_active());
  int volume = 0;
  bool mute = false;
  EXPECT_FALSE(hwvol_get(&volume, &mute)) << "the read fails on a device that went away";
  EXPECT_FALSE(hwvol_bind("Vol DAC", &caps));
}

TEST_F(HwVolume, ListingTexts) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"Vol DAC", "db,-127.50,0.00,1"}, {"Mute DAC", "none,1"}, {"Hundred DAC", "db,-100.00,0.00,0"},
      {"Internal", "none,0"},           {"Nobody", "none,0"},
  };
  // A name that is not found gives the same text as a device without volume and mute.
  for (const Case& c : cases) {
    char text[64];
    hwvol_describe_by_name(c.name, text, sizeof text);
    EXPECT_STREQ(c.text, text) << c.name;
  }
  // This device is active although the name lookup does not return it. With activate false its
  // control is not opened and the text is "none,0"; with true the declared range and mute show up.
  for (const platform::AudioDevicePtr& d : platform::audio_active_render_devices()) {
    if (d->info().name != "Internal") continue;
    char text[64];
    hwvol_describe_device(d.get(), endpoint_is_usb(*d), text, sizeof text);
    EXPECT_STREQ("none,0", text) << "only USB endpoints are asked";
    hwvol_describe_device(d.get(), true, text, sizeof text);
    EXPECT_STREQ("db,-50.00,0.00,1", text);
  }
}
