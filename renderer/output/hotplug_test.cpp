/*
 * Runs the real watcher thread: a test declares the DAC absent or present in a temporary folder,
 * starts monitoring, changes the declaration and checks which reopen flag of the sink was set. The
 * quiet period is cut to 150 ms to keep this short, and checks that nothing happens wait well past
 * it.
 */
#include "renderer/output/hotplug.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "renderer/output/output.h"
#include "renderer/output/output_test_support.h"
#include "renderer/output/sink.h"

namespace {

class Hotplug : public ::testing::Test {
 protected:
  void SetUp() override {
    outtest::use_fake_links();
    sink_reset_state();
    hotplug_set_settle_ms(150);
  }
  void TearDown() override {
    // The watcher is stopped before the links and the back end are put back, since its thread uses
    // the sink and the selector.
    hotplug_stop();
    hotplug_set_settle_ms(1500);
    sink_set_links(nullptr);
    out_select_backend(OUT_BACKEND_WASAPI);
  }

  void declare(bool present, const char* extra = "") {
    dir_.declare_dacs(std::string("[Hot DAC Pro]\nid=hot\nrates=48000\nformats=32\npresent=") + (present ? "1" : "0") +
                      "\n" + extra);
  }

  int requests(uint8_t backend) {
    sink_lock();
    int r = backend == OUT_BACKEND_WDMKS ? sink_state()->reopenWdmks : sink_state()->reopenWasapi;
    sink_unlock();
    return r;
  }

  // Four quiet periods of 150 ms, enough for a change to be handled and a wrong request to show.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }

  outtest::TempFolder dir_;
};

}  // namespace

TEST_F(Hotplug, ArrivalOfTheConfiguredDacRequestsAReopenOfTheActiveBackEnd) {
  for (uint8_t backend : {OUT_BACKEND_WASAPI, OUT_BACKEND_WDMKS}) {
    sink_reset_state();
    out_select_backend(backend);
    declare(false);
    ASSERT_EQ(1, wasapi_notify_init("Hot DAC", 0));  // the start of the name counts
    EXPECT_EQ(0, hotplug_device_present());
    int wakes = outtest::g_engine_wakes;
    declare(true);
    ASSERT_TRUE(outtest::wait_until([&] { return requests(backend) == 1; })) << int(backend);
    EXPECT_EQ(0, requests(backend == OUT_BACKEND_WDMKS ? OUT_BACKEND_WASAPI : OUT_BACKEND_WDMKS));
    EXPECT_GT(outtest::g_engine_wakes.load(), wakes);
    hotplug_stop();
  }
}

TEST_F(Hotplug, NoRequestWithoutATurnFromAbsentToPresent) {
  struct Case {
    const char* label;
    const char* device;
    bool presentAtStart;
  };
  // In the first case the DAC is present both before and after the burst. In the other two
  // presence stays 0: "default" is never looked up, and no declared name begins with "Other DAC".
  const Case cases[] = {
      {"present at start, replugged within the quiet period", "Hot DAC", true},
      {"configured default", "default", false},
      {"another DAC arrives", "Other DAC", false},
  };
  for (const Case& c : cases) {
    sink_reset_state();
    declare(c.presentAtStart);
    ASSERT_EQ(1, wasapi_notify_init(c.device, 0)) << c.label;
    if (c.presentAtStart) {
      declare(false);
      // 30 ms is below the quiet period, so removal and return fall into one burst and the absence
      // is not noticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      declare(true);
    } else {
      declare(true, "[Second DAC]\nid=second\n");
    }
    settle();
    EXPECT_EQ(0, requests(OUT_BACKEND_WASAPI)) << c.label;
    hotplug_stop();
  }
}

TEST_F(Hotplug, UnplugThenReplugAfterTheQuietPeriodRequestsOnce) {
  declare(true);
  ASSERT_EQ(1, wasapi_notify_init("Hot DAC Pro", 0));
  declare(false);
  // Gives the watcher time to record the absence; without this pause the replug would not be a
  // turn from absent to present.
  settle();
  EXPECT_EQ(0, requests(OUT_BACKEND_WASAPI));
  declare(true);
  ASSERT_TRUE(outtest::wait_until([&] { return requests(OUT_BACKEND_WASAPI) == 1; }));
}
