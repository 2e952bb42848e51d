/*
 * Checks the RenderingControl actions, their parsers and the volume front against a scripted
 * output device. The fixture resets that device and installs its ports before each test, so calls
 * pass from a SOAP action or renderer_volume_get through the front to the dev_ functions, which
 * answer from the device's fields and log binds, releases and changes. Tests then compare the
 * logged calls and the captured log text. Time is a field of the device too, so the retry delay is
 * tested without waiting.
 */
#include "renderer/upnp/rendering_control.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "renderer/foundation/config.h"
#include "renderer/upnp/transport_test_support.h"
#include "renderer/upnp/upnp_device.h"

namespace {

using namespace upnp_test;

// Registers during static initialisation, so the plain TEST cases without a fixture are covered
// too. The comma expression just supplies a value to initialise the constant with.
const bool kEnvironment = (register_environment(), true);

// A scripted output device behind the volume front.
struct FakeDevice {
  std::mutex mutex;  // guards every member
  std::string key = "default";
  bool present = true;
  bool bindOk = true;
  HwVolumeCaps caps{1, 1, 1, -100.0, 0.0, 200};
  int volume = 35;
  bool mute = false;
  // Shared by dev_set and dev_set_mute: when false, both report failure and leave the stored value
  // as it was.
  bool setOk = true;
  uint64_t nowMs = 0;
  std::vector<std::string> calls;
};

// Allocated once and never destroyed, so the ports can still reach it while the process ends.
FakeDevice& device() {
  static FakeDevice& d = *new FakeDevice;
  return d;
}

std::string dev_key() {
  std::lock_guard<std::mutex> lock(device().mutex);
  return device().key;
}
bool dev_bind(const char* name, HwVolumeCaps* caps) {
  std::lock_guard<std::mutex> lock(device().mutex);
  // Logged before the outcome is decided, so refused binds count as attempts; the retry tests
  // depend on this.
  device().calls.push_back(std::string("bind ") + name);
  if (!device().bindOk || !device().present) return false;
  *caps = device().caps;
  return true;
}
bool dev_active() {
  std::lock_guard<std::mutex> lock(device().mutex);
  return device().present;
}
void dev_release() {
  std::lock_guard<std::mutex> lock(device().mutex);
  device().calls.push_back("release");
}
// Reads leave no entry in calls, so the expected lists hold binds, releases and changes alone.
bool dev_get(int* volume, bool* mute) {
  std::lock_guard<std::mutex> lock(device().mutex);
  *volume = device().volume;
  *mute = device().mute;
  return true;
}
bool dev_set(int volume) {
  std::lock_guard<std::mutex> lock(device().mutex);
  device().calls.push_back("set " + std::to_string(volume));
  if (device().setOk) device().volume = volume;
  return device().setOk;
}
bool dev_set_mute(bool mute) {
  std::lock_guard<std::mutex> lock(device().mutex);
  device().calls.push_back(std::string("mute ") + (mute ? "1" : "0"));
  if (device().setOk) device().mute = mute;
  return device().setOk;
}
uint64_t dev_now() {
  std::lock_guard<std::mutex> lock(device().mutex);
  return device().nowMs;
}

// Lives at namespace scope because volume_ports_set needs the struct to outlive its use.
const VolumePorts kPorts{dev_key, dev_bind, dev_active, dev_release, dev_get, dev_set, dev_set_mute, dev_now};

class RenderingControl : public testing::Test {
 protected:
  void SetUp() override {
    FakeDevice& d = device();
    {
      // The ports lock this same non-recursive mutex, so it has to be released before control goes
      // back to the volume front; the tests scope their locks the same way.
      std::lock_guard<std::mutex> lock(d.mutex);
      d.key = "USB DAC";
      d.present = true;
      d.bindOk = true;
      d.caps = HwVolumeCaps{1, 1, 1, -100.0, 0.0, 200};
      d.volume = 35;
      d.mute = false;
      d.setOk = true;
      d.nowMs = 10000;
      d.calls.clear();
    }
    volume_ports_set(&kPorts);
  }
  // Null also forgets the binding state, so the next test starts unbound and sees its own first
  // bind.
  void TearDown() override { volume_ports_set(nullptr); }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(device().mutex);
    std::vector<std::string> out;
    // Swapping empties the log, so each call returns just what happened since the previous one.
    out.swap(device().calls);
    return out;
  }
  // args is inserted as raw XML after the fixed InstanceID and Channel, so callers pass whole
  // elements, or nothing to leave an argument out.
  SoapArgs act(const std::string& action, const std::string& args = "") {
    return rcs_dispatch_action(cfg, action,
                               "<s:Envelope><s:Body><u:" + action + " xmlns:u=\"x\"><InstanceID>0</InstanceID>"
                               "<Channel>Master</Channel>" + args + "</u:" + action + "></s:Body></s:Envelope>");
  }
  Config cfg;
};

TEST(RcsParse, Volume) {
  struct Case {
    const char* text;
    int want;
  };
  // Covers both clamps, text after the digits, leading blanks, a sign, input without digits, and a
  // number too long for a 32-bit integer.
  const Case cases[] = {{"150", 100}, {"-5", 0},  {"abc", 0},      {"42abc", 42},       {"  7", 7},
                        {"+9", 9},    {"", 0},    {"100", 100},    {"99999999999999", 100}, {"0", 0}};
  for (const Case& c : cases) EXPECT_EQ(rcs_parse_volume(c.text), c.want) << c.text;
}

TEST(RcsParse, Mute) {
  for (const char* on : {"1", "true", "True", "TRUE", "yes", "Yes", "YES"}) EXPECT_TRUE(rcs_parse_mute(on)) << on;
  // Matching is exact: " 1" does not mute because blanks are not skipped here, unlike in the
  // volume parser, and "tRue" is not an accepted spelling.
  for (const char* off : {"0", "on", "false", "2", "", "tRue", " 1"}) EXPECT_FALSE(rcs_parse_mute(off)) << off;
}

TEST(RcsCaps, Text) {
  EXPECT_EQ(hwvol_caps_text(HwVolumeCaps{0, 0, 0, 0, 0, 0}), "no hardware volume (stays at 100), no hardware mute");
  EXPECT_EQ(hwvol_caps_text(HwVolumeCaps{1, 1, 1, -127.5, 0, 255}), "hardware volume -127.5 to 0.0 dB, hardware mute");
  EXPECT_EQ(hwvol_caps_text(HwVolumeCaps{1, 0, 0, 0, 0, 64}), "hardware volume, 64 steps (no dB range), no hardware mute");
}

TEST_F(RenderingControl, Actions) {
  // Capturing has to begin before the first action, since that one triggers the bind that writes
  // the capabilities line checked at the end.
  LogCapture log;
  act("SetVolume", "<DesiredVolume>150</DesiredVolume>");
  act("SetVolume", "<DesiredVolume>42abc</DesiredVolume>");
  EXPECT_EQ(act("GetVolume"), (SoapArgs{{"CurrentVolume", "42"}}));
  act("SetMute", "<DesiredMute>true</DesiredMute>");
  EXPECT_EQ(act("GetMute"), (SoapArgs{{"CurrentMute", "1"}}));
  act("SetMute", "<DesiredMute>on</DesiredMute>");
  act("SetMute", "<DesiredMute>1</DesiredMute>");
  act("SetMute");
  // One bind serves all the actions. 150 is clamped to 100 and "42abc" gives 42; the second "mute
  // 0" comes from SetMute without an argument, the first from "on".
  EXPECT_EQ(calls(), (std::vector<std::string>{"bind USB DAC", "set 100", "set 42", "mute 1", "mute 0", "mute 1",
                                               "mute 0"}));
  EXPECT_EQ(act("ListPresets"), (SoapArgs{{"CurrentPresetNameList", "FactoryDefaults"}}));
  EXPECT_TRUE(act("SelectPreset", "<PresetName>Anything</PresetName>").empty());
  EXPECT_NE(log.text().find("[INFO] [volume] \"USB DAC\": hardware volume -100.0 to 0.0 dB, hardware mute"),
            std::string::npos);
}

TEST_F(RenderingControl, Refusals) {
  try {
    act("SetVolume");
    FAIL() << "no fault";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.code, 402);
    EXPECT_STREQ(f.what(), "Missing DesiredVolume");
  }
  try {
    // Action names are case-sensitive, so the lower-case spelling is unknown even with a valid
    // argument.
    act("setvolume", "<DesiredVolume>1</DesiredVolume>");
    FAIL() << "no fault";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.code, 401);
    EXPECT_STREQ(f.what(), "Invalid Action");
  }
}

TEST_F(RenderingControl, DefaultDeviceHasNoHardwareVolume) {
  {
    std::lock_guard<std::mutex> lock(device().mutex);
    // The blanks and the "wdmks:" prefix must not hide that this key means the default device.
    device().key = " wdmks:default ";
  }
  LogCapture log;
  EXPECT_EQ(act("GetVolume"), (SoapArgs{{"CurrentVolume", "100"}}));
  EXPECT_EQ(act("GetMute"), (SoapArgs{{"CurrentMute", "0"}}));
  act("SetVolume", "<DesiredVolume>10</DesiredVolume>");
  // Neither the reads nor the change may even try to bind.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(log.text().find("[volume]"), std::string::npos);
}

TEST_F(RenderingControl, UnpluggedDeviceIsReleasedOnceAndRetriedEveryTwoSeconds) {
  // Both start at values the device does not hold, so the checks prove that the read overwrote
  // them.
  int volume = 0;
  bool mute = true;
  renderer_volume_get(&volume, &mute);
  EXPECT_EQ(volume, 35);
  EXPECT_FALSE(mute);
  // Drops the first bind from the log so that the later lists start clean.
  calls();

  {
    std::lock_guard<std::mutex> lock(device().mutex);
    device().present = false;
    // The bind happened at 10000 and the clock now shows 10100, so the loss is noticed but a new
    // bind is not yet due.
    device().nowMs += 100;
  }
  LogCapture log;
  renderer_volume_get(&volume, &mute);
  EXPECT_EQ(volume, 100);
  renderer_volume_get(&volume, &mute);  // within 2 s: not tried again
  std::string text = log.text();
  EXPECT_EQ(count_of(text, "\"USB DAC\" is no longer connected"), 1u) << text;
  EXPECT_EQ(calls(), std::vector<std::string>{"release"});  // the last bind was under 2 s ago

  {
    std::lock_guard<std::mutex> lock(device().mutex);
    device().present = true;
    // The clock reaches 12100, which is 2100 ms after the last bind, so the next read binds again.
    device().nowMs += 2000;
  }
  renderer_volume_get(&volume, &mute);
  EXPECT_EQ(volume, 35);
  EXPECT_EQ(calls(), std::vector<std::string>{"bind USB DAC"});
}

TEST_F(RenderingControl, FailedBindIsRetriedAfterTwoSecondsOrForAnotherDevice) {
  {
    std::lock_guard<std::mutex> lock(device().mutex);
    device().bindOk = false;
  }
  int volume = 0;
  renderer_volume_get(&volume, nullptr);
  // The clock has not moved since the failed bind, so this read answers 100 without another
  // attempt.
  renderer_volume_get(&volume, nullptr);
  EXPECT_EQ(volume, 100);
  EXPECT_EQ(calls(), std::vector<std::string>{"bind USB DAC"});
  {
    std::lock_guard<std::mutex> lock(device().mutex);
    // A changed key is tried at once, without waiting out the delay, and the bind receives the
    // name without its "wdmks:" prefix.
    device().key = "wdmks:Other DAC";
  }
  renderer_volume_get(&volume, nullptr);
  EXPECT_EQ(calls(), std::vector<std::string>{"bind Other DAC"});
  {
    std::lock_guard<std::mutex> lock(device().mutex);
    // Exactly 2000 ms after the failed attempt is already enough for a retry.
    device().nowMs += 2000;
    device().bindOk = true;
  }
  renderer_volume_get(&volume, nullptr);
  EXPECT_EQ(volume, 35);
  EXPECT_EQ(calls(), std::vector<std::string>{"bind Other DAC"});
}

TEST_F(RenderingControl, FailedChangesAreLogged) {
  {
    std::lock_guard<std::mutex> lock(device().mutex);
    // Binding still succeeds; just the changes are refused, so the warnings can name the bound
    // device.
    device().setOk = false;
  }
  LogCapture log;
  renderer_volume_set(20);
  renderer_mute_set(true);
  std::string text = log.text();
  EXPECT_NE(text.find("[WARN] [volume] setting the volume of \"USB DAC\" failed"), std::string::npos);
  EXPECT_NE(text.find("[WARN] [volume] setting the mute of \"USB DAC\" failed"), std::string::npos);
}

TEST_F(RenderingControl, NoMuteControlLeavesMuteAlone) {
  {
    std::lock_guard<std::mutex> lock(device().mutex);
    // Must be changed before the first call, because the front receives the capabilities when it
    // binds.
    device().caps.hasMute = 0;
  }
  renderer_mute_set(true);
  // The device is bound to learn its capabilities, but no "mute 1" follows.
  EXPECT_EQ(calls(), std::vector<std::string>{"bind USB DAC"});
}

TEST_F(RenderingControl, EventedValuesComeFromTheEngineStatus) {
  // The fixture resets the output device but not the engine, so this test clears it itself.
  fake_engine().reset();
  {
    std::lock_guard<std::mutex> lock(fake_engine().mutex);
    fake_engine().status.volume = 35;
    fake_engine().status.mute = 0;
  }
  EXPECT_EQ(rcs_volume_values(), (SoapArgs{{"Mute", "0"}, {"Volume", "35"}}));
}

}  // namespace
