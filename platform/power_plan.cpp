/*
 * Reads and changes power settings through two providers, one backed by a text state file and one
 * by sysfs attributes, with power_plan choosing between them. Callers take a scheme id from
 * active_scheme and pass it to the read, write and activate calls, which answer
 * kPowerErrorNotFound for a scheme they do not have. The simulated plan loads its file afresh for
 * each of these calls under its lock, and a write replaces the whole file. The Linux plan caches
 * nothing and goes back to sysfs each time.
 */
#include "platform/power_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/file_text.h"
#include "platform/paths.h"

namespace platform {

bool PowerSchemeId::operator==(const PowerSchemeId& other) const {
  return data1 == other.data1 && data2 == other.data2 && data3 == other.data3 &&
         std::memcmp(data4, other.data4, sizeof data4) == 0;
}

std::string power_scheme_text(const PowerSchemeId& id) {
  // The text is 36 characters plus the terminator, so 40 bytes hold it.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(id.data1), id.data2, id.data3, id.data4[0], id.data4[1], id.data4[2],
                id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
  return buf;
}

// The id is assigned only after the whole text has been checked, so a failed parse leaves the
// caller's id as it was.
bool power_scheme_parse(const std::string& input, PowerSchemeId& id) {
  std::string text = input;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return false;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    // In "381b4222-f694-41f0-9685-ff5bb260df2e" the dashes sit at 8, 13, 18 and 23. Every other
    // place must be a hex digit, which leaves exactly 32 digits in hex.
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place) {
      if (text[i] != '-') return false;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    hex += text[i];
  }
  // Offsets count digits without the dashes: 381b4222 starts at 0, f694 at 8, 41f0 at 12, and the
  // eight bytes of data4 at 16, 18 and so on up to 30.
  auto part = [&](size_t at, size_t n) { return std::strtoul(hex.substr(at, n).c_str(), nullptr, 16); };
  id.data1 = static_cast<uint32_t>(part(0, 8));
  id.data2 = static_cast<uint16_t>(part(8, 4));
  id.data3 = static_cast<uint16_t>(part(12, 4));
  for (int i = 0; i < 8; ++i) id.data4[i] = static_cast<uint8_t>(part(16 + 2 * i, 2));
  return true;
}

namespace {

// The error pointer is optional. Success leaves the number untouched, so callers must look at the
// returned bool first.
void set_error(uint32_t* error, uint32_t value) {
  if (error) *error = value;
}

// These words are part of the keys in the state file, so changing one makes the matching lines of
// existing files unreachable.
const char* setting_key(PowerSetting setting) {
  switch (setting) {
    case PowerSetting::pcie_aspm: return "aspm";
    case PowerSetting::processor_min: return "min";
    case PowerSetting::processor_max: return "max";
    case PowerSetting::processor_boost: return "boost";
  }
  return "?";
}

// The value of "key=" at the start of a line, or false.
bool line_value(const std::string& text, const std::string& key, std::string& value) {
  std::istringstream lines(text);
  std::string line;
  // The "=" belongs to the prefix, so a search for "<scheme>.min" does not stop at
  // "<scheme>.min.default=". The first matching line wins.
  std::string prefix = key + "=";
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, prefix.size(), prefix) == 0) {
      value = line.substr(prefix.size());
      return true;
    }
  }
  return false;
}

bool parse_u32(const std::string& text, uint32_t& out) {
  // Ten digits cannot overflow unsigned long long, so the range check below sees the exact number:
  // 4294967295 passes and 4294967296 is refused. Signs and spaces are refused as well.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Replaces or appends the line "key=value".
void set_line(std::string& text, const std::string& key, const std::string& value) {
  // The text is rebuilt line by line, so comments, unknown keys and the order survive. Only the
  // first match is replaced, the same one line_value would find.
  std::istringstream lines(text);
  std::string line, out;
  std::string prefix = key + "=";
  bool done = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!done && line.compare(0, prefix.size(), prefix) == 0) {
      out += prefix + value + "\n";
      done = true;
    } else {
      out += line + "\n";
    }
  }
  if (!done) out += prefix + value + "\n";
  text = out;
}

// Writes a sibling file and renames it over the target, so a reader finds either the old content
// or the new, never a half-written file. The temporary name is fixed, so writers of one path must
// not overlap; SimulatedPowerPlan holds lock_ around its calls.
bool write_file_replace(const std::string& path, const std::string& data, uint32_t* error) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_error(error, static_cast<uint32_t>(errno));
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so after a crash the real name does not point at
  // content that never reached the disk.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Saved here because close and unlink may change errno before it is reported.
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    set_error(error, static_cast<uint32_t>(saved ? saved : EIO));
  }
  return ok;
}

// Writes a sysfs attribute in one write(2), as the kernel expects.
bool write_attribute(const std::string& path, const std::string& value, uint32_t* error) {
  // There is no O_CREAT, so an attribute the machine lacks gives an error instead of a new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);  // O_TRUNC: no-op on sysfs, needed on fake trees
  if (fd < 0) {
    set_error(error, static_cast<uint32_t>(errno));
    return false;
  }
  ssize_t n = ::write(fd, value.data(), value.size());
  int saved = errno;
  ::close(fd);
  // A partial write is a failure too. It sets no errno, so EIO stands in for it.
  if (n != static_cast<ssize_t>(value.size())) {
    set_error(error, static_cast<uint32_t>(n < 0 ? saved : EIO));
    return false;
  }
  return true;
}

// Text after the number is allowed, so "3600000" followed by a line feed gives 3600000. Without
// digits, or out of range, the call fails and value keeps its content.
bool read_number(const std::string& path, long long& value) {
  std::string text;
  if (!read_text_file(path, text)) return false;
  const char* s = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would look
  // like a failure here.
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || errno != 0) return false;
  value = v;
  return true;
}

constexpr const char* kBalancedScheme = "381b4222-f694-41f0-9685-ff5bb260df2e";

}  // namespace

// ---------------------------------------------------------------- simulated

SimulatedPowerPlan::SimulatedPowerPlan(std::string state_path) : path_(std::move(state_path)) {}

// Each pair is mains first, then battery: "aspm=1,2" means 1 on ac and 2 on dc. The ".default"
// lines start with the same values, and write_value changes only the lines without that suffix.
std::string SimulatedPowerPlan::initial_state() {
  std::string s = "# Simulated power plan of this PC (OS tuning changes it instead of the machine's).\n";
  s += std::string("active=") + kBalancedScheme + "\n";
  std::string p = kBalancedScheme;
  s += p + ".name=Balanced\n";
  s += p + ".aspm=1,2\n" + p + ".aspm.default=1,2\n";
  s += p + ".min=5,5\n" + p + ".min.default=5,5\n";
  s += p + ".max=100,100\n" + p + ".max.default=100,100\n";
  s += p + ".boost=2,2\n" + p + ".boost.default=2,2\n";
  return s;
}

// Must be called with lock_ held, since it may create the file. When the file cannot be read, the
// fresh state becomes both the result and the new file, and failing to save it fails the call.
bool SimulatedPowerPlan::load(std::string& text, uint32_t* error) {
  std::string data;
  if (read_text_file(path_, data)) {
    if (data.size() > 65536) data.resize(65536);  // a state file is small; a huge one is cut, not loaded whole
    text = data;
    return true;
  }
  text = initial_state();
  make_dirs(path_parent(path_));
  return write_file_replace(path_, text, error);
}

// Splits "5,100" into ac 5 and dc 100. Both halves must be valid numbers; ac may already be set
// when dc turns out bad, so the outputs count only on true.
bool SimulatedPowerPlan::pair(const std::string& text, const std::string& key, uint32_t& ac, uint32_t& dc) const {
  std::string value;
  if (!line_value(text, key, value)) return false;
  size_t comma = value.find(',');
  if (comma == std::string::npos) return false;
  return parse_u32(value.substr(0, comma), ac) && parse_u32(value.substr(comma + 1), dc);
}

bool SimulatedPowerPlan::active_scheme(PowerSchemeId& id, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  std::string text, value;
  if (!load(text, error)) return false;
  // A missing "active" line and one that is not a scheme id give the same error, and id is then
  // unchanged.
  if (!line_value(text, "active", value) || !power_scheme_parse(value, id)) {
    set_error(error, kPowerErrorNotFound);
    return false;
  }
  return true;
}

// Serves both read_value and read_default, which differ only in the ".default" suffix of the key.
// The whole pair must parse even though one half is returned.
bool SimulatedPowerPlan::lookup(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source,
                                bool defaults, uint32_t& value, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  std::string text;
  if (!load(text, error)) return false;
  std::string key = power_scheme_text(scheme) + "." + setting_key(setting) + (defaults ? ".default" : "");
  uint32_t ac = 0, dc = 0;
  if (!pair(text, key, ac, dc)) {
    set_error(error, kPowerErrorNotFound);
    return false;
  }
  value = source == PowerSource::ac ? ac : dc;
  return true;
}

bool SimulatedPowerPlan::read_value(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source,
                                    uint32_t& value, uint32_t* error) {
  return lookup(scheme, setting, source, false, value, error);
}

bool SimulatedPowerPlan::read_default(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source,
                                      uint32_t& value, uint32_t* error) {
  return lookup(scheme, setting, source, true, value, error);
}

bool SimulatedPowerPlan::write_value(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source,
                                     uint32_t value, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  std::string text;
  if (!load(text, error)) return false;
  std::string key = power_scheme_text(scheme) + "." + setting_key(setting);
  std::string refused;
  uint32_t code = 0;
  // A scripted refusal is tested before the setting's existence and the value's range, so it wins
  // over both. A code of 0 or one that is not a number counts as no refusal.
  if (line_value(text, key + ".write-error", refused) && parse_u32(refused, code) && code != 0) {
    set_error(error, code);
    return false;
  }
  // One line holds both sources, so the pair is read first and only the chosen half changes:
  // writing 20 for dc over "5,5" stores "5,20".
  uint32_t ac = 0, dc = 0;
  if (!pair(text, key, ac, dc)) {
    set_error(error, kPowerErrorNotFound);
    return false;
  }
  // Values are unsigned, so only the upper bound needs a check.
  uint32_t limit = setting == PowerSetting::pcie_aspm ? 2 : setting == PowerSetting::processor_boost ? 6 : 100;
  if (value > limit) {
    set_error(error, kPowerErrorInvalidValue);
    return false;
  }
  (source == PowerSource::ac ? ac : dc) = value;
  set_line(text, key, std::to_string(ac) + "," + std::to_string(dc));
  return write_file_replace(path_, text, error);
}

bool SimulatedPowerPlan::activate(const PowerSchemeId& scheme, uint32_t* error) {
  std::lock_guard<std::mutex> hold(lock_);
  std::string text, value;
  if (!load(text, error)) return false;
  uint32_t code = 0;
  if (line_value(text, "activate-error", value) && parse_u32(value, code) && code != 0) {
    set_error(error, code);
    return false;
  }
  // The ".name" line is what proves that a scheme exists here; its setting lines are not looked
  // at. Activation leaves the file's "active" line alone and only raises the counter.
  if (!line_value(text, power_scheme_text(scheme) + ".name", value)) {
    set_error(error, kPowerErrorNotFound);
    return false;
  }
  ++activations_;
  return true;
}

int SimulatedPowerPlan::activations() const {
  std::lock_guard<std::mutex> hold(lock_);
  return activations_;
}

// ---------------------------------------------------------------- Linux

bool pcie_aspm_policy_parse(const std::string& text, uint32_t& value) {
  std::string word;
  size_t open = text.find('[');
  if (open == std::string::npos) {
    // One bare word: what a written attribute holds on a tree that is not sysfs.
    size_t b = text.find_first_not_of(" \t\n");
    size_t e = text.find_last_not_of(" \t\n");
    if (b == std::string::npos) return false;
    // Both ends are inclusive, hence the + 1: "powersave" with a line feed gives b = 0, e = 8 and
    // a word of 9 characters.
    word = text.substr(b, e - b + 1);
  } else {
    size_t close = text.find(']', open);
    if (close == std::string::npos) return false;
    word = text.substr(open + 1, close - open - 1);
  }
  // Both power-saving words become 2, while pcie_aspm_policy_word turns 2 into "powersave" only.
  // Reading powersupersave and writing the index back therefore selects powersave.
  if (word == "performance") value = 0;
  else if (word == "default") value = 1;
  else if (word == "powersave" || word == "powersupersave") value = 2;
  else return false;
  return true;
}

const char* pcie_aspm_policy_word(uint32_t value) {
  switch (value) {
    case 0: return "performance";
    case 1: return "default";
    // Also takes any index above 2; LinuxPowerPlan::write_value refuses those before asking for a
    // word.
    default: return "powersave";
  }
}

LinuxPowerPlan::LinuxPowerPlan(LinuxPowerSources sources) : sources_(std::move(sources)) {}

std::string LinuxPowerPlan::path(const std::string& rel) const { return path_join(sources_.sys_root, rel); }

namespace {

// Relative to sys_root, so path() can place them under /sys or under another tree with the same
// layout.
constexpr const char* kAspmPolicy = "module/pcie_aspm/parameters/policy";
constexpr const char* kCpufreqRoot = "devices/system/cpu/cpufreq";
constexpr const char* kCpufreqBoost = "devices/system/cpu/cpufreq/boost";
constexpr const char* kNoTurbo = "devices/system/cpu/intel_pstate/no_turbo";

// The cpufreq policy folders ("policy0", ...), sorted.
std::vector<std::string> cpufreq_policies(const std::string& root) {
  std::vector<std::string> out;
  DIR* d = opendir(root.c_str());
  // A missing folder gives an empty list, which the callers report as a setting not found.
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, "policy", 6) == 0) out.push_back(path_join(root, e->d_name));
  closedir(d);
  // readdir promises no order, so sorting keeps the first policy the same from call to call. The
  // order is by text, which puts policy10 before policy2.
  std::sort(out.begin(), out.end());
  return out;
}

// Cuts the first 32 hex digits of the machine id into groups of 8, 4, 4, 4 and 12. The same file
// content gives the same id, which own_scheme depends on when it compares ids.
PowerSchemeId scheme_from_machine_id(const std::string& path) {
  std::string text;
  PowerSchemeId id;
  if (read_text_file(path, text)) {
    std::string hex;
    for (char c : text)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    if (hex.size() >= 32) {
      std::string dashed = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                           hex.substr(16, 4) + "-" + hex.substr(20, 12);
      if (power_scheme_parse(dashed, id)) return id;
    }
  }
  // Reached when the file cannot be read or holds fewer than 32 hex digits. Machines in that state
  // share this one id.
  power_scheme_parse(kBalancedScheme, id);
  return id;
}

}  // namespace

// Cannot fail, so own_scheme and linux_power_controls_present ignore its result.
bool LinuxPowerPlan::active_scheme(PowerSchemeId& id, uint32_t*) {
  id = scheme_from_machine_id(sources_.machine_id_path);
  return true;
}

// Derives the id anew and compares, so an id saved on another machine or taken from another
// provider is refused before sysfs is touched.
bool LinuxPowerPlan::own_scheme(const PowerSchemeId& scheme, uint32_t* error) {
  PowerSchemeId mine;
  active_scheme(mine, nullptr);
  if (!(mine == scheme)) {
    set_error(error, kPowerErrorNotFound);
    return false;
  }
  return true;
}

bool LinuxPowerPlan::read_aspm(uint32_t& value, uint32_t* error) {
  std::string text;
  if (!read_text_file(path(kAspmPolicy), text) || !pcie_aspm_policy_parse(text, value)) {
    set_error(error, kPowerErrorNotFound);
    return false;
  }
  return true;
}

// The cpufreq boost file is preferred when it can be read. no_turbo has the opposite sense, so 0
// there is returned as boost 1.
bool LinuxPowerPlan::read_boost(uint32_t& value, uint32_t* error) {
  long long v = 0;
  if (read_number(path(kCpufreqBoost), v)) {
    value = v ? 1 : 0;
    return true;
  }
  if (read_number(path(kNoTurbo), v)) {
    value = v ? 0 : 1;
    return true;
  }
  set_error(error, kPowerErrorNotFound);
  return false;
}

// Probes the two files in the same order as read_boost, so a write lands on the control that a
// read reports. Any non-zero value means on: writing 2 reads back as 1.
bool LinuxPowerPlan::write_boost(uint32_t value, uint32_t* error) {
  long long v = 0;
  if (read_number(path(kCpufreqBoost), v)) return write_attribute(path(kCpufreqBoost), value ? "1" : "0", error);
  if (read_number(path(kNoTurbo), v)) return write_attribute(path(kNoTurbo), value ? "0" : "1", error);
  set_error(error, kPowerErrorNotFound);
  return false;
}

// The first policy stands for all: OS tuning writes every policy alike.
bool LinuxPowerPlan::read_state(bool minimum, uint32_t& pct, uint32_t* error) {
  for (const std::string& policy : cpufreq_policies(path(kCpufreqRoot))) {
    long long top = 0, now = 0;
    // A policy without a usable maximum has no base for a percentage, so the next one is tried.
    if (!read_number(path_join(policy, "cpuinfo_max_freq"), top) || top <= 0) continue;
    if (!read_number(path_join(policy, minimum ? "scaling_min_freq" : "scaling_max_freq"), now)) continue;
    // Adding half of top rounds to the nearest percent: 2400000 of 3600000 kHz gives 241800000 /
    // 3600000, which is 67, where plain division would give 66.
    pct = static_cast<uint32_t>(std::clamp<long long>((now * 100 + top / 2) / top, 0, 100));
    return true;
  }
  set_error(error, kPowerErrorNotFound);
  return false;
}

// Succeeds when at least one policy was written; policies without a usable maximum are passed
// over. A failed write returns at once, and policies handled before it keep their new value.
bool LinuxPowerPlan::write_state(bool minimum, uint32_t pct, uint32_t* error) {
  if (pct > 100) {
    set_error(error, kPowerErrorInvalidValue);
    return false;
  }
  bool any = false;
  for (const std::string& policy : cpufreq_policies(path(kCpufreqRoot))) {
    long long top = 0, bottom = 0;
    if (!read_number(path_join(policy, "cpuinfo_max_freq"), top) || top <= 0) continue;
    if (!read_number(path_join(policy, "cpuinfo_min_freq"), bottom)) bottom = 0;
    // 50 percent of 3600000 gives 1800000 kHz. 5 percent gives 180000, which is raised to bottom,
    // say 800000, so a later read returns 22 and not 5.
    long long khz = std::clamp<long long>(top * pct / 100, bottom, top);
    // The kernel refuses a minimum above the maximum (and the reverse), so the
    // other bound moves first when it is in the way; the next write sets it.
    long long other = 0;
    const char* own = minimum ? "scaling_min_freq" : "scaling_max_freq";
    const char* opposite = minimum ? "scaling_max_freq" : "scaling_min_freq";
    // With the maximum at 1200000 and a new minimum of 1800000, the maximum is first raised to
    // 1800000 and then the minimum is written. The maximum stays there until it is written itself.
    if (read_number(path_join(policy, opposite), other) && (minimum ? other < khz : other > khz)) {
      if (!write_attribute(path_join(policy, opposite), std::to_string(khz), error)) return false;
    }
    if (!write_attribute(path_join(policy, own), std::to_string(khz), error)) return false;
    any = true;
  }
  if (!any) set_error(error, kPowerErrorNotFound);
  return any;
}

// The source parameter is ignored, because sysfs holds one value for mains and battery.
bool LinuxPowerPlan::read_value(const PowerSchemeId& scheme, PowerSetting setting, PowerSource, uint32_t& value,
                                uint32_t* error) {
  if (!own_scheme(scheme, error)) return false;
  switch (setting) {
    case PowerSetting::pcie_aspm: return read_aspm(value, error);
    case PowerSetting::processor_min: return read_state(true, value, error);
    case PowerSetting::processor_max: return read_state(false, value, error);
    case PowerSetting::processor_boost: return read_boost(value, error);
  }
  return false;
}

bool LinuxPowerPlan::read_default(const PowerSchemeId& scheme, PowerSetting setting, PowerSource, uint32_t& value,
                                  uint32_t* error) {
  if (!own_scheme(scheme, error)) return false;
  // sysfs keeps no defaults, so most answers below are fixed. The current value is read only as a
  // probe, so that a control this machine lacks is reported as missing and not given a default.
  uint32_t present = 0;
  switch (setting) {
    case PowerSetting::pcie_aspm:
      if (!read_aspm(present, error)) return false;
      value = 1;  // the kernel's "default": what the firmware chose
      return true;
    case PowerSetting::processor_min:
      // The default minimum is the hardware's lowest frequency as a percentage, rounded as in
      // read_state: 800000 of 3600000 gives 22. The first policy with both limits decides.
      for (const std::string& policy : cpufreq_policies(path(kCpufreqRoot))) {
        long long top = 0, bottom = 0;
        if (read_number(path_join(policy, "cpuinfo_max_freq"), top) && top > 0 &&
            read_number(path_join(policy, "cpuinfo_min_freq"), bottom)) {
          value = static_cast<uint32_t>(std::clamp<long long>((bottom * 100 + top / 2) / top, 0, 100));
          return true;
        }
      }
      set_error(error, kPowerErrorNotFound);
      return false;
    case PowerSetting::processor_max:
      if (!read_state(false, present, error)) return false;
      value = 100;
      return true;
    case PowerSetting::processor_boost:
      if (!read_boost(present, error)) return false;
      value = 1;
      return true;
  }
  return false;
}

bool LinuxPowerPlan::write_value(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source,
                                 uint32_t value, uint32_t* error) {
  if (!own_scheme(scheme, error)) return false;
  // One value serves both sources; the battery write only repeats it.
  if (source == PowerSource::dc) {
    uint32_t now = 0;
    // After an ac write of 1 to the ASPM setting, a dc write of 1 finds 1 in place and stops here.
    // A different dc value goes on and replaces the shared value, so the last write wins for both
    // sources.
    if (read_value(scheme, setting, PowerSource::ac, now, nullptr) && now == value) return true;
  }
  switch (setting) {
    case PowerSetting::pcie_aspm:
      // The range is checked here because pcie_aspm_policy_word would turn a larger number into
      // "powersave".
      if (value > 2) {
        set_error(error, kPowerErrorInvalidValue);
        return false;
      }
      return write_attribute(path(kAspmPolicy), pcie_aspm_policy_word(value), error);
    case PowerSetting::processor_min: return write_state(true, value, error);
    case PowerSetting::processor_max: return write_state(false, value, error);
    case PowerSetting::processor_boost: return write_boost(value, error);
  }
  return false;
}

bool LinuxPowerPlan::activate(const PowerSchemeId& scheme, uint32_t* error) {
  return own_scheme(scheme, error);  // sysfs writes take effect at once
}

bool linux_power_controls_present(const LinuxPowerSources& sources) {
  // A temporary plan used only for reading, so probing changes nothing on the machine. Its own id
  // is passed back to it because read_value refuses any other.
  LinuxPowerPlan plan(sources);
  PowerSchemeId id;
  plan.active_scheme(id, nullptr);
  uint32_t v = 0;
  return plan.read_value(id, PowerSetting::pcie_aspm, PowerSource::ac, v, nullptr) ||
         plan.read_value(id, PowerSetting::processor_max, PowerSource::ac, v, nullptr) ||
         plan.read_value(id, PowerSetting::processor_boost, PowerSource::ac, v, nullptr);
}

namespace {
std::mutex g_plan_mu;  // guards the three below
// Not owned: whoever injects a plan must keep it alive until it is replaced and no caller still
// uses it.
PowerPlan* g_injected_plan = nullptr;
// One simulated plan per data folder seen; kept for the process's life, since
// callers hold references (tests move the data folder between cases).
std::vector<std::unique_ptr<SimulatedPowerPlan>> g_simulated;
// Created at most once and then kept, so references handed out by power_plan stay valid.
std::unique_ptr<LinuxPowerPlan> g_linux;
}  // namespace

PowerPlan& power_plan(bool real) {
  std::lock_guard<std::mutex> hold(g_plan_mu);
  // An injected plan wins even when the real controls are asked for.
  if (g_injected_plan) return *g_injected_plan;
  if (real) {
    // Until the controls are found, each call with real set probes again; after that the stored
    // plan is used without a probe.
    if (!g_linux && linux_power_controls_present()) g_linux = std::make_unique<LinuxPowerPlan>();
    if (g_linux) return *g_linux;
  }
  // The folder is looked up on each call, so a moved data folder leads to another plan. Calls with
  // the same path share one object, and with it the lock that protects the file.
  std::string path = path_join(suite_data_dir(), "simulated-power-plan.conf");
  for (auto& plan : g_simulated)
    if (plan->state_path() == path) return *plan;
  // The vector holds pointers, so its growth does not move the plans that callers refer to.
  g_simulated.push_back(std::make_unique<SimulatedPowerPlan>(path));
  return *g_simulated.back();
}

// Affects later power_plan calls only; a reference obtained earlier still leads to the former
// provider.
void power_plan_inject(PowerPlan* plan) {
  std::lock_guard<std::mutex> hold(g_plan_mu);
  g_injected_plan = plan;
}

}  // namespace platform
