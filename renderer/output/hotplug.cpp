#include "renderer/output/hotplug.h"

int wasapi_notify_init(const char*, int) { return 0; }

void hotplug_stop() {}
