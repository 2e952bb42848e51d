#pragma once
// The hot-plug watcher of the engine child: while a back end runs it follows
// audio devices arriving and leaving, and when the configured DAC turns from
// absent to present it sets the active back end's reopen request (the sink's
// reopenWasapi or reopenWdmks flag) and wakes the engine. Removal is seen by the
// render loops themselves (device invalidated, pin removal).
//
// A burst of changes is handled once, after a quiet period (1500 ms).

// 1 when monitoring runs for the device.
int wasapi_notify_init(const char* device, int logLevel);
void hotplug_stop();
// 1 when the configured device is present: an active endpoint whose name begins
// with it, or one the endpoint map finds; 0 for "" and "default".
int hotplug_device_present();
// The quiet period before presence is checked (tests shorten it).
void hotplug_set_settle_ms(int ms);
