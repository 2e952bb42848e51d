// libFuzzer target: bytes as "os-tuning.conf", "os-tuning-services.txt" and
// /proc/stat, through their readers. A choices record written and read again
// must keep its values; a services row read back must be one the reader takes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/system_info.h"
#include "system/service/services_tuning.h"
#include "system/service/tuning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace systemsvc;
  const std::string text(reinterpret_cast<const char*>(data), size);

  TuningChoices c = tuning_conf_parse(text);
  if (c.cpu < 50 || c.cpu > 100) __builtin_trap();
  TuningChoices again = tuning_conf_parse(tuning_conf_format(c));
  if (again.aspm_off != c.aspm_off || again.services != c.services || again.cpu != c.cpu) __builtin_trap();

  for (const TuningServiceRow& r : tuning_services_parse(text)) {
    if (r.start_type < 2 || r.start_type > 4) __builtin_trap();
    if (!tuning_service_name_known(r.name, r.list_name)) __builtin_trap();
    if (tuning_services_parse(tuning_services_format({r})).size() != 1) __builtin_trap();
  }

  platform::CpuTimes t = platform::cpu_times_parse(text, 100);
  if (t.busy.size() != t.total.size() || t.total.size() > 1024) __builtin_trap();
  return 0;
}
