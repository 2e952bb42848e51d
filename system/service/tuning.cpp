#include "system/service/tuning.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/os_services.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "system/service/services_tuning.h"
#include "system/service/system_log.h"
#include "system/service/system_util.h"

namespace systemsvc {

using platform::PowerSchemeId;
using platform::PowerSetting;
using platform::PowerSource;

namespace {

constexpr const char* kCouldNotSave = " The choice could not be saved.";
constexpr const char* kNoAspm =
    "Windows' power plan on this PC has no PCI Express Link State Power Management setting";
constexpr const char* kNoProcessorState = "Windows' power plan on this PC has no processor state setting";
constexpr const char* kNoDefaults =
    "Windows' default for this power plan could not be read - change it in Control Panel, Power Options";

std::string not_taken(uint32_t error) {
  return "Windows did not take the change (error " + std::to_string(error) + ")";
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A decimal number with an optional sign at the start; 0 when there are no
// digits. Saturates instead of overflowing.
long leading_number(const std::string& text, size_t* used = nullptr) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  size_t digits_from = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (value < LONG_MAX / 10) value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (used) *used = i == digits_from ? 0 : i;
  return negative ? -value : value;
}

// Comma-separated decimal numbers, each with an optional sign, exactly `count` of
// them first (anything after the last one is not read, as a scanf would).
bool read_numbers(const std::string& text, size_t count, std::vector<long>& out) {
  out.clear();
  size_t at = 0;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) {
      if (at >= text.size() || text[at] != ',') return false;
      ++at;
    }
    size_t used = 0;
    long v = leading_number(text.substr(at, 24), &used);
    if (used == 0) return false;
    out.push_back(v);
    at += used;
  }
  return true;
}

bool info_on() { return system_log_enabled() && system_log_info_enabled(); }
void info(const std::string& text) {
  if (info_on()) system_log_write(kSysInfo, kTopicTuning, text);
}
void warn(const std::string& text) {
  if (system_log_enabled()) system_log_write(kSysWarn, kTopicTuning, text);
}

struct AspmValues {
  bool ok = false;
  PowerSchemeId scheme;
  uint32_t ac = 0, dc = 0;
};

AspmValues aspm_read(platform::PowerPlan& plan) {
  AspmValues v;
  v.ok = plan.active_scheme(v.scheme, nullptr) &&
         plan.read_value(v.scheme, PowerSetting::pcie_aspm, PowerSource::ac, v.ac, nullptr) &&
         plan.read_value(v.scheme, PowerSetting::pcie_aspm, PowerSource::dc, v.dc, nullptr);
  return v;
}

bool aspm_write(platform::PowerPlan& plan, const PowerSchemeId& scheme, uint32_t ac, uint32_t dc, uint32_t& error) {
  return plan.write_value(scheme, PowerSetting::pcie_aspm, PowerSource::ac, ac, &error) &&
         plan.write_value(scheme, PowerSetting::pcie_aspm, PowerSource::dc, dc, &error) &&
         plan.activate(scheme, &error);
}

bool in_percent(long v) { return v >= 0 && v <= 100; }

// Minimum and maximum first (a failure there stops before the activation),
// then boost when both values are 0 or more (a failure there only warns).
bool processor_state_write(platform::PowerPlan& plan, const PowerSchemeId& scheme, long min_ac, long min_dc,
                           long max_ac, long max_dc, long boost_ac, long boost_dc, uint32_t& error) {
  const struct {
    PowerSetting setting;
    PowerSource source;
    long value;
  } states[] = {{PowerSetting::processor_min, PowerSource::ac, min_ac},
                {PowerSetting::processor_min, PowerSource::dc, min_dc},
                {PowerSetting::processor_max, PowerSource::ac, max_ac},
                {PowerSetting::processor_max, PowerSource::dc, max_dc}};
  for (const auto& s : states) {
    if (!in_percent(s.value)) {  // a remembered text from the file may hold anything
      error = platform::kPowerErrorInvalidValue;
      return false;
    }
    if (!plan.write_value(scheme, s.setting, s.source, static_cast<uint32_t>(s.value), &error)) return false;
  }
  if (boost_ac >= 0 && boost_dc >= 0) {
    uint32_t boost_error = 0;
    bool ok = boost_ac <= 0xFFFF && boost_dc <= 0xFFFF &&
              plan.write_value(scheme, PowerSetting::processor_boost, PowerSource::ac,
                               static_cast<uint32_t>(boost_ac), &boost_error) &&
              plan.write_value(scheme, PowerSetting::processor_boost, PowerSource::dc,
                               static_cast<uint32_t>(boost_dc), &boost_error);
    if (!ok) warn("CPU speed: Windows did not take the turbo boost setting");
  }
  return plan.activate(scheme, &error);
}

ProcessorState processor_state_read_from(platform::PowerPlan& plan) {
  ProcessorState s;
  if (!plan.active_scheme(s.scheme, nullptr)) return s;
  s.ok = plan.read_value(s.scheme, PowerSetting::processor_min, PowerSource::ac, s.min_ac, nullptr) &&
         plan.read_value(s.scheme, PowerSetting::processor_min, PowerSource::dc, s.min_dc, nullptr) &&
         plan.read_value(s.scheme, PowerSetting::processor_max, PowerSource::ac, s.max_ac, nullptr) &&
         plan.read_value(s.scheme, PowerSetting::processor_max, PowerSource::dc, s.max_dc, nullptr);
  s.boost_readable =
      plan.read_value(s.scheme, PowerSetting::processor_boost, PowerSource::ac, s.boost_ac, nullptr) &&
      plan.read_value(s.scheme, PowerSetting::processor_boost, PowerSource::dc, s.boost_dc, nullptr);
  return s;
}

bool save_choices(const TuningChoices& choices, std::string& message) {
  if (tuning_conf_write(choices)) return true;
  message += kCouldNotSave;
  return false;
}

}  // namespace

std::mutex& tuning_lock() {
  static std::mutex lock;  // every OS tuning change: the two files and the system itself
  return lock;
}

std::string tuning_conf_path() { return platform::path_join(data_folder_path(), "os-tuning.conf"); }
std::string tuning_private_folder() { return platform::path_join(data_folder_path(), "os-tuning"); }
std::string tuning_services_path() {
  return platform::path_join(tuning_private_folder(), "os-tuning-services.txt");
}

const char* aspm_value_name(long value) {
  switch (value) {
    case 0: return "Off";
    case 1: return "Moderate power savings";
    case 2: return "Maximum power savings";
    default: return "?";
  }
}

// ---------------------------------------------------------------- os-tuning.conf

TuningChoices tuning_conf_parse(const std::string& input) {
  TuningChoices c;
  std::string text = input.substr(0, kTuningConfReadMax);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "aspm=off") {
      c.aspm_off = true;
    } else if (starts_with(line, "aspm=")) {
      c.aspm_off = false;
    } else if (line == "services=regular" || line == "services=dedicated") {
      c.services = line.substr(9);
    } else if (starts_with(line, "services=")) {
      c.services = "none";
    } else if (starts_with(line, "aspmWas=")) {
      c.aspm_was = line.substr(8);
    } else if (starts_with(line, "cpu=")) {
      long v = leading_number(line.substr(4, 24));
      if (v >= 50 && v <= 100) c.cpu = static_cast<int>(v);
    } else if (starts_with(line, "cpuWas=")) {
      c.cpu_was = line.substr(7);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return c;
}

std::string tuning_conf_format(const TuningChoices& c) {
  // The remembered texts come from this program, but a line break in one would
  // start a line of its own on the next read.
  auto one_line = [](const std::string& s) { return s.substr(0, s.find_first_of("\r\n")); };
  return std::string("aspm=") + (c.aspm_off ? "off" : "windows") + "\r\n" + "services=" + one_line(c.services) +
         "\r\n" + "aspmWas=" + one_line(c.aspm_was) + "\r\n" + "cpu=" + std::to_string(c.cpu) + "\r\n" +
         "cpuWas=" + one_line(c.cpu_was) + "\r\n";
}

TuningChoices tuning_conf_read() {
  std::string text;
  if (!file_read_limited(tuning_conf_path(), text, kTuningConfReadMax)) return {};
  return tuning_conf_parse(text);
}

bool tuning_conf_write(const TuningChoices& choices) {
  return file_write_atomic(tuning_conf_path(), tuning_conf_format(choices));
}

// ---------------------------------------------------------------- os-tuning-services.txt

std::vector<TuningServiceRow> tuning_services_parse(const std::string& input) {
  std::vector<TuningServiceRow> rows;
  std::string text = input.substr(0, kTuningServicesReadMax);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
      size_t bar = line.find('|', at);
      f.push_back(platform::trim(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at)));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    if (f.size() < 6 || f[0] != "SERVICE" || f[1].empty() || f[5].empty()) continue;
    long start_type = leading_number(f[2].substr(0, 24));
    if (start_type < 2 || start_type > 4) continue;  // never put back as a boot or system driver
    if (!tuning_service_name_known(f[1], f[5])) continue;
    TuningServiceRow r;
    r.name = f[1];
    r.start_type = static_cast<int>(start_type);
    r.delayed = f[3] == "1";
    r.was_running = f[4] == "1";
    r.list_name = f[5];
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string tuning_services_format(const std::vector<TuningServiceRow>& rows) {
  std::string out =
      "# Orvik System - Windows services disabled by OS Tuning, as they were before. Do not edit.\r\n"
      "# SERVICE | name | start type (2 Automatic, 3 Manual) | delayed | was running | its name in the list\r\n";
  for (const TuningServiceRow& r : rows)
    out += "SERVICE | " + r.name + " | " + std::to_string(r.start_type) + " | " + (r.delayed ? "1" : "0") + " | " +
           (r.was_running ? "1" : "0") + " | " + r.list_name + "\r\n";
  return out;
}

std::vector<TuningServiceRow> tuning_services_read() {
  std::string why;
  if (!platform::private_folder_ensure(tuning_private_folder(), &why)) {
    warn("os-tuning-services.txt is not read: " + why);
    return {};
  }
  std::string text;
  if (!file_read_limited(tuning_services_path(), text, kTuningServicesReadMax)) return {};
  return tuning_services_parse(text);
}

bool tuning_services_write(const std::vector<TuningServiceRow>& rows) {
  std::string why;
  if (!platform::private_folder_ensure(tuning_private_folder(), &why)) {
    warn("os-tuning-services.txt cannot be kept: " + why);
    return false;
  }
  if (rows.empty()) {
    platform::file_remove(tuning_services_path());
    return true;
  }
  return file_write_atomic(tuning_services_path(), tuning_services_format(rows));
}

// ---------------------------------------------------------------- the power plan

platform::PowerPlan& tuning_power_plan() {
  bool real = ini_read_value(data_file_path("power-plan.conf"), "controls") == "linux";
  return platform::power_plan(real);
}

ProcessorState processor_state_read() { return processor_state_read_from(tuning_power_plan()); }

std::string cpu_description_json() {
  platform::CpuTopology topology;
  std::string name;
  if (platform::cpu_topology_read(topology)) name = platform::trim(topology.name.substr(0, 510));
  return "\"name\":" + json_quote(name) + ",\"baseMhz\":" + std::to_string(platform::cpu_base_mhz()) +
         ",\"nowMhz\":" + std::to_string(platform::cpu_now_mhz());
}

std::string tuning_status_json() {
  platform::PowerPlan& plan = tuning_power_plan();
  TuningChoices choices = tuning_conf_read();
  AspmValues aspm = aspm_read(plan);
  ProcessorState cpu = processor_state_read_from(plan);
  size_t disabled = tuning_services_read().size();
  std::string out = "{\"aspm\":{\"available\":";
  out += aspm.ok ? "true" : "false";
  out += ",\"off\":";
  out += aspm.ok && aspm.ac == 0 && aspm.dc == 0 ? "true" : "false";
  out += "},\"services\":{\"level\":" + json_quote(choices.services) + ",\"disabled\":" + std::to_string(disabled);
  out += "},\"cpu\":{\"available\":";
  out += cpu.ok ? "true" : "false";
  out += ",\"pct\":" + std::to_string(choices.cpu) + "," + cpu_description_json() + "}";
  // Which providers only record their changes (the card says so).
  out += ",\"simulated\":{\"power\":";
  out += plan.simulated() ? "true" : "false";
  out += ",\"services\":";
  out += platform::os_services().simulated() ? "true" : "false";
  out += "}}";
  return out;
}

bool tuning_aspm_apply(bool off, TuningChoices& choices, std::string& message) {
  platform::PowerPlan& plan = tuning_power_plan();
  AspmValues now = aspm_read(plan);
  if (!now.ok) {
    message = kNoAspm;
    return false;
  }
  const std::string scheme = platform::power_scheme_text(now.scheme);
  uint32_t error = 0;
  if (off) {
    if (now.ac != 0 || now.dc != 0) {
      choices.aspm_was = scheme + "," + std::to_string(now.ac) + "," + std::to_string(now.dc);
      if (!aspm_write(plan, now.scheme, 0, 0, error)) {
        message = not_taken(error);
        return false;
      }
      info(std::string("PCIe ASPM: Link State Power Management set to Off (was ") + aspm_value_name(now.ac) +
           " on mains, " + aspm_value_name(now.dc) + " on battery)");
    }
    message = "PCIe ASPM is disabled.";
  } else {
    uint32_t ac = 0, dc = 0;
    std::vector<long> was;
    bool remembered = starts_with(choices.aspm_was, scheme + ",") &&
                      read_numbers(choices.aspm_was.substr(scheme.size() + 1), 2, was) && was[0] >= 0 &&
                      was[0] <= 2 && was[1] >= 0 && was[1] <= 2;
    if (remembered) {
      ac = static_cast<uint32_t>(was[0]);
      dc = static_cast<uint32_t>(was[1]);
    } else if (!plan.read_default(now.scheme, PowerSetting::pcie_aspm, PowerSource::ac, ac, nullptr) ||
               !plan.read_default(now.scheme, PowerSetting::pcie_aspm, PowerSource::dc, dc, nullptr)) {
      message = kNoDefaults;
      return false;
    }
    if (!aspm_write(plan, now.scheme, ac, dc, error)) {
      message = not_taken(error);
      return false;
    }
    choices.aspm_was.clear();
    info(std::string("PCIe ASPM: Link State Power Management back to ") + aspm_value_name(ac) + " on mains, " +
         aspm_value_name(dc) + " on battery");
    message = "PCIe ASPM uses the Windows setting.";
  }
  choices.aspm_off = off;
  return save_choices(choices, message);
}

bool tuning_cpu_apply(int percent, TuningChoices& choices, std::string& message) {
  if (percent < 50 || percent > 100) {
    message = "Choose 50 to 100 %.";
    return false;
  }
  platform::PowerPlan& plan = tuning_power_plan();
  ProcessorState now = processor_state_read_from(plan);
  if (!now.ok) {
    message = kNoProcessorState;
    return false;
  }
  const std::string scheme = platform::power_scheme_text(now.scheme);
  uint32_t error = 0;
  if (percent < 100) {
    if (!starts_with(choices.cpu_was, scheme + ",")) {
      auto boost = [&](uint32_t v) { return now.boost_readable ? std::to_string(v) : std::string("-1"); };
      choices.cpu_was = scheme + "," + std::to_string(now.min_ac) + "," + std::to_string(now.min_dc) + "," +
                        std::to_string(now.max_ac) + "," + std::to_string(now.max_dc) + "," + boost(now.boost_ac) +
                        "," + boost(now.boost_dc);
    }
    if (!processor_state_write(plan, now.scheme, percent, percent, percent, percent, 0, 0, error)) {
      message = not_taken(error);
      return false;
    }
    const std::string p = std::to_string(percent);
    info("CPU speed: minimum and maximum processor state " + p + " %, turbo boost off (was minimum " +
         std::to_string(now.min_ac) + " %, maximum " + std::to_string(now.max_ac) + " % on mains)");
    message = "CPU speed fixed at " + p + " %, turbo boost off.";
  } else {
    std::vector<long> v;
    bool remembered =
        starts_with(choices.cpu_was, scheme + ",") && read_numbers(choices.cpu_was.substr(scheme.size() + 1), 6, v);
    if (!remembered) {
      uint32_t d[4] = {};
      if (!plan.read_default(now.scheme, PowerSetting::processor_min, PowerSource::ac, d[0], nullptr) ||
          !plan.read_default(now.scheme, PowerSetting::processor_min, PowerSource::dc, d[1], nullptr) ||
          !plan.read_default(now.scheme, PowerSetting::processor_max, PowerSource::ac, d[2], nullptr) ||
          !plan.read_default(now.scheme, PowerSetting::processor_max, PowerSource::dc, d[3], nullptr)) {
        message = kNoDefaults;
        return false;
      }
      uint32_t b_ac = 0, b_dc = 0;
      bool boost = plan.read_default(now.scheme, PowerSetting::processor_boost, PowerSource::ac, b_ac, nullptr) &&
                   plan.read_default(now.scheme, PowerSetting::processor_boost, PowerSource::dc, b_dc, nullptr);
      v = {static_cast<long>(d[0]), static_cast<long>(d[1]), static_cast<long>(d[2]), static_cast<long>(d[3]),
           boost ? static_cast<long>(b_ac) : -1, boost ? static_cast<long>(b_dc) : -1};
    }
    if (!processor_state_write(plan, now.scheme, v[0], v[1], v[2], v[3], v[4], v[5], error)) {
      message = not_taken(error);
      return false;
    }
    choices.cpu_was.clear();
    info("CPU speed: back to minimum " + std::to_string(v[0]) + " %, maximum " + std::to_string(v[2]) +
         " % on mains");
    message = "CPU speed uses the Windows setting.";
  }
  choices.cpu = percent;
  return save_choices(choices, message);
}

bool tuning_aspm_request(bool off, std::string& message) {
  std::lock_guard<std::mutex> hold(tuning_lock());
  TuningChoices choices = tuning_conf_read();
  return tuning_aspm_apply(off, choices, message);
}

bool tuning_cpu_request(int percent, std::string& message) {
  std::lock_guard<std::mutex> hold(tuning_lock());
  TuningChoices choices = tuning_conf_read();
  return tuning_cpu_apply(percent, choices, message);
}

void tuning_reapply() {
  std::lock_guard<std::mutex> hold(tuning_lock());
  platform::PowerPlan& plan = tuning_power_plan();
  TuningChoices choices = tuning_conf_read();
  if (choices.aspm_off) {
    AspmValues now = aspm_read(plan);
    if (now.ok && (now.ac != 0 || now.dc != 0)) {
      info("PCIe ASPM: the active power plan does not have it Off - setting it again");
      std::string message;
      if (!tuning_aspm_apply(true, choices, message)) warn("PCIe ASPM: " + message);
    }
  }
  if (choices.cpu < 100) {
    ProcessorState now = processor_state_read_from(plan);
    const uint32_t p = static_cast<uint32_t>(choices.cpu);
    if (now.ok && (now.min_ac != p || now.min_dc != p || now.max_ac != p || now.max_dc != p ||
                   (now.boost_readable && (now.boost_ac != 0 || now.boost_dc != 0)))) {
      info("CPU speed: the active power plan does not have " + std::to_string(p) + " % - setting it again");
      std::string message;
      if (!tuning_cpu_apply(choices.cpu, choices, message)) warn("CPU speed: " + message);
    }
  }
}

}  // namespace systemsvc
