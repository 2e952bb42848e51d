// libFuzzer target: the subscriptions file through the loader the event port
// runs at start (gena_start), then the table is emptied again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "renderer/foundation/config.h"
#include "renderer/upnp/fuzz_file_support.h"
#include "renderer/upnp/gena.h"
#include "renderer/upnp/upnp_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Config cfg = [] {
    Config c;
    c.settingsPath = fuzz_file::folder() + "/OrvikRenderer.ini";
    return c;
  }();
  static const std::string path = gena_subscriptions_path(cfg);
  fuzz_file::write(path, data, size);
  gena_start(cfg);
  for (const auto& [sid, sub] : gena_subscriptions_copy())
    (void)gena_subscription_line(sid, sub);
  gena_subscriptions_clear();
  return 0;
}
