#pragma once
// The hot-plug watcher of the engine child: while a back end runs it follows
// audio devices arriving and leaving, and when the configured DAC turns from
// absent to present it sets the active back end's reopen request (the sink's
// reopenWasapi or reopenWdmks flag) and wakes the engine. Removal is seen by the
// render loops themselves (device invalidated).
//
// The watcher itself is not built yet: wasapi_notify_init reports that no
// monitoring runs, and the back ends carry on without it (a replugged DAC is
// found again by name at the next open).

// 1 when monitoring runs for the device.
int wasapi_notify_init(const char* device, int logLevel);
void hotplug_stop();
