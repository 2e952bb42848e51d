#pragma once
// The power plan that OS tuning reads and changes: PCIe link power management,
// the minimum and maximum processor state and processor boost, each with a
// value on mains (ac) and on battery (dc), in the schemes' own value indexes.
//
// Two providers behind one interface:
// - SimulatedPowerPlan: schemes kept in a small state file under the data
//   folder; the default, and what tests script (settings missing, writes or
//   the activation refused, another scheme made active).
// - LinuxPowerPlan: the machine's real controls where present, and only when
//   the System service's setting enables it: the pcie_aspm policy, the cpufreq
//   policies' scaling_min_freq / scaling_max_freq as a percentage of
//   cpuinfo_max_freq, and cpufreq boost or intel_pstate no_turbo. Linux has one
//   "scheme" (named by the machine id) and no battery values: dc mirrors ac.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

struct PowerSchemeId {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const PowerSchemeId& other) const;
};

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, no braces.
std::string power_scheme_text(const PowerSchemeId& id);
// Reads that form (either case, braces allowed); false when it is not one.
bool power_scheme_parse(const std::string& text, PowerSchemeId& id);

enum class PowerSetting { pcie_aspm, processor_min, processor_max, processor_boost };
enum class PowerSource { ac, dc };

// Value indexes of the PCIe setting: 0 Off, 1 Moderate power savings, 2 Maximum power savings.
// Processor states are percentages; boost 0 is Disabled.

class PowerPlan {
 public:
  virtual ~PowerPlan() = default;
  // "the simulated power plan" or "Linux power controls".
  virtual std::string name() const = 0;
  // True when changes only go to a state file, not to this machine.
  virtual bool simulated() const { return false; }
  // Every call reports failures through `error` (an errno value or a
  // provider's own number), never through an exception.
  virtual bool active_scheme(PowerSchemeId& id, uint32_t* error) = 0;
  virtual bool read_value(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source,
                          uint32_t& value, uint32_t* error) = 0;
  // The value the scheme has when nobody changed it.
  virtual bool read_default(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source,
                            uint32_t& value, uint32_t* error) = 0;
  virtual bool write_value(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source,
                           uint32_t value, uint32_t* error) = 0;
  // Makes the scheme's values take effect (activates it again).
  virtual bool activate(const PowerSchemeId& scheme, uint32_t* error) = 0;
};

// Error numbers the simulated plan gives when nothing else is scripted.
constexpr uint32_t kPowerErrorNotFound = 1168;      // setting or scheme missing
constexpr uint32_t kPowerErrorInvalidValue = 87;    // value out of range

// ---------------------------------------------------------------- simulated

// The state file ("simulated-power-plan.conf"): "key=value" lines,
//   active=<scheme>
//   <scheme>.name=Balanced
//   <scheme>.<setting>=<ac>,<dc>           current values
//   <scheme>.<setting>.default=<ac>,<dc>   the scheme's defaults
//   <scheme>.<setting>.write-error=<n>     writes of that setting fail with n
//   activate-error=<n>                     activation fails with n
// with <setting> one of "aspm", "min", "max", "boost". A missing line is a
// missing setting. A missing file is created with one "Balanced" scheme that
// has every setting (ASPM moderate / maximum savings, 5-100 %, boost on).
class SimulatedPowerPlan : public PowerPlan {
 public:
  explicit SimulatedPowerPlan(std::string state_path);
  std::string name() const override { return "the simulated power plan"; }
  bool simulated() const override { return true; }
  bool active_scheme(PowerSchemeId& id, uint32_t* error) override;
  bool read_value(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source, uint32_t& value,
                  uint32_t* error) override;
  bool read_default(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source, uint32_t& value,
                    uint32_t* error) override;
  bool write_value(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source, uint32_t value,
                   uint32_t* error) override;
  bool activate(const PowerSchemeId& scheme, uint32_t* error) override;

  const std::string& state_path() const { return path_; }
  // Activations so far (tests).
  int activations() const;
  // The text of a fresh state file.
  static std::string initial_state();

 private:
  bool load(std::string& text, uint32_t* error);
  bool pair(const std::string& text, const std::string& key, uint32_t& ac, uint32_t& dc) const;
  bool lookup(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source, bool defaults,
              uint32_t& value, uint32_t* error);

  std::string path_;
  mutable std::mutex lock_;  // serialises read-modify-write of the state file; guards activations_
  int activations_ = 0;
};

// ---------------------------------------------------------------- Linux

struct LinuxPowerSources {
  std::string sys_root = "/sys";
  std::string machine_id_path = "/etc/machine-id";
};

class LinuxPowerPlan : public PowerPlan {
 public:
  explicit LinuxPowerPlan(LinuxPowerSources sources = {});
  std::string name() const override { return "Linux power controls"; }
  bool active_scheme(PowerSchemeId& id, uint32_t* error) override;
  bool read_value(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source, uint32_t& value,
                  uint32_t* error) override;
  bool read_default(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source, uint32_t& value,
                    uint32_t* error) override;
  bool write_value(const PowerSchemeId& scheme, PowerSetting setting, PowerSource source, uint32_t value,
                   uint32_t* error) override;
  bool activate(const PowerSchemeId& scheme, uint32_t* error) override;

 private:
  std::string path(const std::string& rel) const;
  bool own_scheme(const PowerSchemeId& scheme, uint32_t* error);
  bool read_aspm(uint32_t& value, uint32_t* error);
  bool read_boost(uint32_t& value, uint32_t* error);
  bool write_boost(uint32_t value, uint32_t* error);
  bool read_state(bool minimum, uint32_t& pct, uint32_t* error);
  bool write_state(bool minimum, uint32_t pct, uint32_t* error);

  LinuxPowerSources sources_;
};

// Maps the pcie_aspm policy file's text ("default performance [powersave]
// powersupersave", or one bare policy word) to a value index: performance 0,
// default 1, powersave and powersupersave 2. False when no policy is marked.
bool pcie_aspm_policy_parse(const std::string& text, uint32_t& value);
// The policy word written for a value index ("performance", "default", "powersave").
const char* pcie_aspm_policy_word(uint32_t value);

// The process's provider: the Linux controls when `real` and the machine has
// at least one of them, else the simulated plan in the data folder. Tests
// inject their own (nullptr restores the default).
PowerPlan& power_plan(bool real);
void power_plan_inject(PowerPlan* plan);
// True when the machine has any of the Linux power controls.
bool linux_power_controls_present(const LinuxPowerSources& sources = {});

}  // namespace platform
