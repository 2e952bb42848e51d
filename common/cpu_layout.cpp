/*
 * Decides which processor cores each part of the suite runs on, records the decision in a JSON
 * file and applies it to processes and threads. The processor list is filtered, sorted and grouped
 * into physical cores, then the audio core choice is settled, and only then are the roles filled,
 * because each step reads what the one before it left. The result is built once per process and
 * shared by the calls that take no layout. Roles hold logical processor numbers, whereas core
 * positions are indexes into the sorted core list, and the two must not be mixed. A separate named
 * mutex at the end serializes DAC probing between processes.
 */
#include "common/cpu_layout.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/suite_files.h"
#include "platform/named_objects.h"
#include "platform/paths.h"

namespace {

// One physical core while a layout is being built. Class and L3 group come from its
// lowest-numbered logical processor, and an l3_group of -1 means unknown. Once a role takes the
// core, used keeps the later searches away from it.
struct CoreRecord {
  int core = 0;
  int efficiency_class = 0;
  int l3_group = -1;
  int lps[kCpuMaxPerCore] = {};
  int lp_count = 0;
  bool used = false;
};

// Text that does not fit is cut, and the result is always terminated.
void copy_text(char* dst, size_t size, const std::string& text) {
  std::snprintf(dst, size, "%s", text.c_str());
}

// Entries beyond kCpuMaxLogical are dropped silently, so callers need no check of their own. The
// lists of core positions are filled through this too.
void role_add(CpuRole& role, int number) {
  if (role.count < kCpuMaxLogical) role.numbers[role.count++] = number;
}

// Gives the role all recorded logical processors of the core. The render role does not use this:
// it gets a single one.
void role_add_core(CpuRole& role, const CoreRecord& core) {
  for (int i = 0; i < core.lp_count; ++i) role_add(role, core.lps[i]);
}

// A linear search over the filled part only; entries past count are not looked at.
bool role_has(const CpuRole& role, int number) {
  return std::find(role.numbers, role.numbers + role.count, number) != role.numbers + role.count;
}

// The name is written into JSON unescaped: blanks trimmed, then quotes,
// backslashes and control characters become blanks.
void set_name(CpuLayout& out, const std::string& raw) {
  std::string name = raw;
  size_t b = name.find_first_not_of(" \t");
  name = b == std::string::npos ? std::string() : name.substr(b);
  // A name of blanks only is already empty after the first trim, so this finds nothing and the
  // fallback name below applies.
  size_t e = name.find_last_not_of(" \t");
  name = e == std::string::npos ? std::string() : name.substr(0, e + 1);
  if (name.empty()) name = "unknown CPU";
  for (char& c : name) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative,
    // count as control characters and be blanked.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  copy_text(out.name, sizeof out.name, name);
}

// "1, 3-5, 7": runs of consecutive positions as first-last; at most 47 characters.
std::string positions_text(const CpuRole& list) {
  std::string text;
  // Needs ascending input. For 1, 3, 4, 5, 7 the inner loop stays at 1, then runs from 3 to 5,
  // then stays at 7, and i jumps past each finished run.
  for (int i = 0; i < list.count;) {
    int j = i;
    while (j + 1 < list.count && list.numbers[j + 1] == list.numbers[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(list.numbers[i]);
    if (j > i) text += "-" + std::to_string(list.numbers[j]);
    i = j + 1;
  }
  if (text.size() > 47) text.resize(47);
  return text;
}

// Scanning down from the last position to 1, the first free core whose class
// beats every candidate seen before it: among equals the highest position.
int best_free_core(const std::vector<CoreRecord>& cores) {
  int best = -1;
  for (int p = static_cast<int>(cores.size()) - 1; p >= 1; --p) {
    if (cores[p].used) continue;
    // The comparison is strict so that an equal class further down does not replace the find. With
    // classes 1, 1, 0, 0 and only position 0 used, 3 is taken first, 2 is only equal, and 1 wins
    // with its higher class.
    if (best < 0 || cores[p].efficiency_class > cores[best].efficiency_class) best = p;
  }
  return best;
}

// The opposite preference to best_free_core: the lowest free position, whatever its class.
// Position 0 is skipped here as well, and -1 means nothing is free.
int first_free_core(const std::vector<CoreRecord>& cores) {
  for (size_t p = 1; p < cores.size(); ++p)
    if (!cores[p].used) return static_cast<int>(p);
  return -1;
}

// Fills the roles in order of importance: render, engine, then network and media server. Each step
// marks its cores used, so changing the order changes who gets the better cores. Needs at least
// one core of highest_class once pinning is possible.
void cpu_roles_assign(CpuLayout& out, std::vector<CoreRecord>& cores, int highest_class) {
  // With too few cores the roles stay empty, which cpu_set_ids_in later reports as an error
  // instead of placing anything.
  if (!out.pinning_possible) {
    char text[128];
    std::snprintf(text, sizeof text, "fewer than %d physical cores: nothing is placed", kCpuMinCores);
    copy_text(out.layout_text, sizeof out.layout_text, text);
    return;
  }
  // The cores are already in core order: each record was made at its first
  // (lowest) logical processor, and those come in ascending order.
  const int n = static_cast<int>(cores.size());
  cores[0].used = true;  // stays with the OS

  std::vector<int> p_cores;
  for (int p = 0; p < n; ++p)
    if (cores[p].efficiency_class == highest_class) p_cores.push_back(p);
  out.performance_cores = static_cast<int>(p_cores.size());
  const int last_p = p_cores.back();

  // Render.
  int auto_render = !cores[last_p].used ? last_p : best_free_core(cores);
  // Recorded even when a chosen core wins below, so the JSON can show both. The last fastest core
  // is already used here only if it is core 0.
  out.automatic_audio_core = auto_render >= 0 ? cores[auto_render].lps[0] : -1;
  int render = -1;
  // The choice is a logical processor number, so it may be any thread of a core. The search finds
  // the core that owns it, and the role then gets exactly that number rather than the core's
  // first.
  if (out.chosen_audio_core >= 0 && n >= 2) {
    for (int p = 1; p < n && render < 0; ++p) {
      for (int i = 0; i < cores[p].lp_count; ++i)
        if (cores[p].lps[i] == out.chosen_audio_core) render = p;
    }
    if (render >= 0) {
      role_add(out.render, out.chosen_audio_core);
    } else {
      // No core record holds the number, for instance because it was beyond kCpuMaxPerCore.
      // Clearing it lets the automatic choice below take over.
      out.chosen_audio_core = -1;
    }
  }
  if (render < 0 && auto_render >= 0) {
    render = auto_render;
    role_add(out.render, cores[render].lps[0]);
  }
  // The whole core is reserved although the role holds one logical processor, so no other role is
  // put on the sibling thread.
  if (render >= 0) cores[render].used = true;
  out.render_core_position = render;

  // Engine.
  int engine = -1;
  // With eight equal cores render takes 7 and the engine 6. If the user chose core 6 for render,
  // the one before last is used and best_free_core gives the engine 7.
  if (p_cores.size() >= 2) {
    int before_last = p_cores[p_cores.size() - 2];
    if (!cores[before_last].used) engine = before_last;
  }
  if (engine < 0) engine = best_free_core(cores);
  if (engine >= 0) {
    cores[engine].used = true;
    role_add_core(out.engine, cores[engine]);
  }
  out.engine_core_position = engine;

  // UPnP and media server.
  const int last_l3 = cores[last_p].l3_group;
  std::vector<int> candidates;
  for (int p = 1; p < n; ++p) {
    // Only cores slower than the fastest class qualify, so a CPU with equal cores ends with no
    // candidates and takes the last branch below.
    if (cores[p].efficiency_class >= highest_class) continue;
    // Slower cores outside the L3 group of the last fastest core count as low-power and are not
    // candidates. If that group is unknown, all slower cores count as E-cores. The count includes
    // one already taken, the candidate list does not.
    if (last_l3 == -1 || cores[p].l3_group == last_l3) {
      ++out.e_cores;
      if (!cores[p].used) candidates.push_back(p);
    } else {
      ++out.low_power_cores;
    }
  }
  const int count = static_cast<int>(candidates.size());
  // From four candidates on, the two roles get separate halves, with the odd one going to the
  // server: five candidates give two to UPnP and three to the server.
  if (count >= 4) {
    for (int i = 0; i < count; ++i) {
      CpuRole& role = i < count / 2 ? out.upnp : out.server;
      role_add_core(role, cores[candidates[i]]);
      cores[candidates[i]].used = true;
    }
  } else if (count >= 1) {
    // One to three candidates are too few to split, so both roles share all of them.
    for (int p : candidates) {
      role_add_core(out.upnp, cores[p]);
      role_add_core(out.server, cores[p]);
      cores[p].used = true;
    }
  } else {
    // No slower core is free. Eight equal cores give UPnP 1 and the server 2, while four leave
    // only 1 after render and engine, and both share it.
    int upnp = first_free_core(cores);
    if (upnp >= 0) {
      role_add_core(out.upnp, cores[upnp]);
      cores[upnp].used = true;
      int server = upnp;
      if (n >= 6) {
        int next = first_free_core(cores);
        if (next >= 0) server = next;
      }
      role_add_core(out.server, cores[server]);
      cores[server].used = true;
    }
  }

  // Looking up the first logical processor is enough, because these two roles receive whole cores.
  // Walking upwards keeps the positions ascending, as positions_text needs.
  for (int p = 1; p < n; ++p) {
    if (role_has(out.upnp, cores[p].lps[0])) role_add(out.upnp_core_positions, p);
    if (role_has(out.server, cores[p].lps[0])) role_add(out.server_core_positions, p);
  }
  const std::string upnp_text = positions_text(out.upnp_core_positions);
  const std::string server_text = positions_text(out.server_core_positions);

  std::snprintf(out.description, sizeof out.description,
                "Linux on core %d, render thread on core %d, audio engine on core %d, network and control on "
                "core%s %s, media server on core%s %s",
                0, out.render_core_position, out.engine_core_position,
                out.upnp_core_positions.count >= 2 ? "s" : "", upnp_text.c_str(),
                out.server_core_positions.count >= 2 ? "s" : "", server_text.c_str());
  // Shows core positions, not logical processor numbers. Eight equal cores without a choice give
  // "8 P-cores, 0 E-cores: render 7, engine 6, UPnP 1, server 2".
  std::snprintf(out.layout_text, sizeof out.layout_text, "%d P-core%s, %d E-core%s%s: render %d, engine %d, UPnP %s, server %s",
                out.performance_cores, out.performance_cores == 1 ? "" : "s", out.e_cores,
                out.e_cores == 1 ? "" : "s", out.low_power_cores > 0 ? " (+ low-power, left to Linux)" : "",
                out.render_core_position, out.engine_core_position, upnp_text.c_str(), server_text.c_str());
}

// Signature, then the audio core choice from the environment or the System
// tab's file, validated against this processor list.
void cpu_audio_core_read(CpuLayout& out, const std::vector<platform::CpuLogicalInfo>& lps) {
  std::string signature;
  for (size_t i = 0; i < lps.size(); ++i) {
    if (i) signature += ',';
    // Two threads of core 0 in class 0 give "0.0.0,1.0.0". The stored choice is looked up by this
    // list alone, before any audio suffix is added.
    signature += std::to_string(lps[i].number) + "." + std::to_string(lps[i].core) + "." +
                 std::to_string(lps[i].efficiency_class);
  }
  if (signature.size() > 1023) signature.resize(1023);

  int choice = -1;
  const char* env = std::getenv(kAudioCoreEnv);
  size_t env_len = env ? std::strlen(env) : 0;
  // An unset, empty or overlong variable falls through to the file. Text that is not a number
  // reads as 0, which is refused below: processor 0, if present, sorts first and so belongs to the
  // reserved core.
  if (env_len >= 1 && env_len <= 15) {
    long v = std::strtol(env, nullptr, 10);
    // Clamped because long can be wider than int: a plain cast could turn a huge number into a
    // valid processor.
    choice = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
  } else {
    choice = audio_core_file_read(signature);
    // The engine child inherits the environment and so makes the same choice
    // without reading the file.
    setenv(kAudioCoreEnv, std::to_string(choice).c_str(), 1);
  }

  bool valid = false;
  for (const platform::CpuLogicalInfo& lp : lps) {
    // The list is sorted, so the front processor belongs to core position 0, which stays with the
    // OS.
    if (lp.number == choice && lp.core != lps.front().core) valid = true;
  }
  if (valid) {
    out.chosen_audio_core = choice;
    // Makes a changed choice alter the signature, so cpu_layout_write_for sees the existing file
    // as outdated.
    signature += ";audio=" + std::to_string(choice);
    if (signature.size() > 1023) signature.resize(1023);
  }
  copy_text(out.signature, sizeof out.signature, signature);
}

std::string role_json(const CpuRole& role) {
  std::string s = "[";
  for (int i = 0; i < role.count; ++i) {
    if (i) s += ", ";
    s += std::to_string(role.numbers[i]);
  }
  return s + "]";
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// Rebuilds out from scratch. An empty processor list leaves valid false, and cpu_layout_write_for
// refuses such a layout.
void cpu_layout_build_from(const platform::CpuTopology& topology, CpuLayout& out) {
  out = CpuLayout{};
  set_name(out, topology.name);

  std::vector<platform::CpuLogicalInfo> lps;
  for (const platform::CpuLogicalInfo& lp : topology.processors) {
    if (lp.number >= 0 && lp.number < kCpuMaxLogical) lps.push_back(lp);
  }
  std::sort(lps.begin(), lps.end(),
            [](const platform::CpuLogicalInfo& a, const platform::CpuLogicalInfo& b) { return a.number < b.number; });
  // Numbers are already below kCpuMaxLogical, so only duplicates could make the list longer than
  // this.
  if (lps.size() > static_cast<size_t>(kCpuMaxLogical)) lps.resize(kCpuMaxLogical);
  if (lps.empty()) {
    copy_text(out.layout_text, sizeof out.layout_text, "no CPU information from Linux: nothing is placed");
    return;
  }

  std::vector<CoreRecord> cores;
  int highest = lps.front().efficiency_class, lowest = highest;
  // Ascending numbers create the core records in order of their lowest processor, and the position
  // rules in cpu_roles_assign depend on that.
  for (const platform::CpuLogicalInfo& lp : lps) {
    highest = std::max(highest, lp.efficiency_class);
    lowest = std::min(lowest, lp.efficiency_class);
    auto it = std::find_if(cores.begin(), cores.end(), [&](const CoreRecord& c) { return c.core == lp.core; });
    if (it == cores.end()) {
      if (cores.size() >= static_cast<size_t>(kCpuMaxLogical)) continue;
      CoreRecord rec;
      rec.core = lp.core;
      rec.efficiency_class = lp.efficiency_class;
      rec.l3_group = lp.l3_group;
      cores.push_back(rec);
      it = cores.end() - 1;
    }
    if (it->lp_count < kCpuMaxPerCore) it->lps[it->lp_count++] = lp.number;  // a ninth is dropped
  }

  out.valid = true;
  out.logical = static_cast<unsigned int>(lps.size());
  out.physical = static_cast<unsigned int>(cores.size());
  out.hyperthreading = out.logical > out.physical;
  out.hybrid = highest != lowest;
  out.pinning_possible = out.physical >= static_cast<unsigned int>(kCpuMinCores);

  // Must come before the roles are assigned, which read the chosen core and may reset it.
  cpu_audio_core_read(out, lps);
  cpu_roles_assign(out, cores, highest);
}

// Built on the first call and then kept for the life of the process, so a later change of the
// audio core choice is not seen until a restart. Initialization of a local static is thread-safe.
const CpuLayout& cpu_layout_get() {
  static const CpuLayout layout = [] {
    platform::CpuTopology topology;
    platform::cpu_topology_read(topology);
    CpuLayout built;
    cpu_layout_build_from(topology, built);
    return built;
  }();
  return layout;
}

std::string cpu_layout_path() { return suite_file_path("cpu-layout.json"); }

// Strings go in unescaped, so written_by must hold no quotes or backslashes. The exact spacing of
// the rules, pinning and signature entries matters, since cpu_layout_write_for searches for them
// as text.
std::string cpu_layout_json(const CpuLayout& l, bool pinning, const std::string& written_by,
                            const platform::LocalTime& t) {
  char buf[2048];
  std::string s = "{\n";
  std::snprintf(buf, sizeof buf, "  \"format\": %d,\n", 1);
  s += buf;
  std::snprintf(buf, sizeof buf, "  \"rules\": %d,\n", kCpuLayoutRules);
  s += buf;
  s += "  \"written_by\": \"" + written_by + "\",\n";
  std::snprintf(buf, sizeof buf, "  \"decided\": \"%04u-%02u-%02uT%02u:%02u:%02u\",\n", static_cast<unsigned>(t.year),
                static_cast<unsigned>(t.month), static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
  s += buf;
  std::snprintf(buf, sizeof buf, "  \"pinning\": %s,\n", flag(pinning));
  s += buf;
  std::snprintf(buf, sizeof buf, "  \"audio_core\": { \"automatic\": %d, \"chosen\": %d },\n", l.automatic_audio_core,
                l.chosen_audio_core);
  s += buf;
  s += "  \"cpu\": {\n";
  std::snprintf(buf, sizeof buf, "    \"name\": \"%s\",\n", l.name);
  s += buf;
  std::snprintf(buf, sizeof buf, "    \"logical\": %d,\n    \"physical\": %d,\n    \"hyperthreading\": %s,\n    \"hybrid\": %s,\n",
                static_cast<int>(l.logical), static_cast<int>(l.physical), flag(l.hyperthreading), flag(l.hybrid));
  s += buf;
  std::snprintf(buf, sizeof buf, "    \"min_cores\": %d,\n    \"meets_minimum\": %s,\n    \"performance_cores\": %d,\n",
                kCpuMinCores, flag(l.pinning_possible), l.performance_cores);
  s += buf;
  std::snprintf(buf, sizeof buf, "    \"signature\": \"%s\",\n", l.signature);
  s += buf;
  std::snprintf(buf, sizeof buf, "    \"isa\": { \"sse2\": true, \"avx_fma\": %s, \"avx2\": %s, \"avx512\": %s }\n",
                flag(l.avx_fma), flag(l.avx2), flag(l.avx512));
  s += buf;
  s += "  },\n";
  std::snprintf(buf, sizeof buf, "  \"layout\": \"%s\",\n", l.layout_text);
  s += buf;
  s += "  \"roles\": {\n";
  s += "    \"render\": " + role_json(l.render) + ",\n";
  s += "    \"engine\": " + role_json(l.engine) + ",\n";
  s += "    \"upnp\": " + role_json(l.upnp) + ",\n";
  s += "    \"server\": " + role_json(l.server) + "\n";
  s += "  },\n";
  s += "  \"eq\": { \"path\": \"A4\" }\n";
  s += "}\n";
  return s;
}

int cpu_layout_write(bool pinning, const std::string& written_by, std::string& error) {
  return cpu_layout_write_for(cpu_layout_get(), pinning, written_by, error, kCpuLayoutLockWaitMs);
}

// Returns 1 if the file was written, 0 if it was already current, and -1 with error set on
// failure.
int cpu_layout_write_for(const CpuLayout& layout, bool pinning, const std::string& written_by,
                         std::string& error, int lock_wait_ms) {
  if (!layout.valid) {
    error = "no CPU information";
    return -1;
  }
  if (platform::program_data_dir().empty()) {
    error = "ProgramData folder not found";
    return -1;
  }
  const std::string folder = program_data_dir();
  platform::make_dirs(folder);  // an existing folder is fine; a failure shows at the write
  const std::string path = cpu_layout_path();
  // The process id keeps the temporary files of different processes apart.
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";

  platform::NamedMutex lock;
  if (!lock.open(kCpuLayoutMutex)) {
    error = "the layout lock is not available";
    return -1;
  }
  if (!lock.lock(lock_wait_ms)) {
    error = "the layout file is busy";
    return -1;
  }

  // Stays 1, meaning write, if the file is missing, unreadable or empty.
  int result = 1;
  std::string current;
  if (read_entire_file(path, current, 1048576) && !current.empty()) {
    char rules[32];
    std::snprintf(rules, sizeof rules, "\"rules\": %d,", kCpuLayoutRules);
    const std::string signature = std::string("\"signature\": \"") + layout.signature + "\"";
    const char* pin = pinning ? "\"pinning\": true" : "\"pinning\": false";
    // A text search instead of parsing. The comma after the rules number stops 1 from matching 12,
    // and the closing quote stops a plain signature from matching one with an audio suffix. Writer
    // and time are not compared, so a current file keeps its old ones.
    if (current.find(signature) != std::string::npos && current.find(rules) != std::string::npos &&
        current.find(pin) != std::string::npos && current.find("\"audio_core\"") != std::string::npos)
      result = 0;
  }
  if (result == 1) {
    std::string text = cpu_layout_json(layout, pinning, written_by, platform::local_time_now());
    switch (file_write_atomic_via(temp, path, text)) {
      case AtomicWrite::ok: break;
      case AtomicWrite::create_failed:
        error = "could not write to the Orvik Audio folder in ProgramData";
        result = -1;
        break;
      case AtomicWrite::write_failed:
        error = "could not write the layout file";
        result = -1;
        break;
      case AtomicWrite::replace_failed:
        error = "could not replace the layout file";
        result = -1;
        break;
    }
  }
  // Failed writes only set the result and reach this point too; the early returns above happen
  // before the lock is held.
  lock.unlock();
  return result;
}

// Writes "none" for an empty role, "core 5" for one processor without hyperthreading, or "logical
// processors 2, 3" with it. Longer text is cut to the buffer.
void cpu_role_describe_in(const CpuLayout& layout, const CpuRole& role, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  if (role.count == 0) {
    std::snprintf(buffer, size, "%s", "none");
    return;
  }
  std::string text = layout.hyperthreading ? "logical processor" : "core";
  if (role.count >= 2) text += "s";
  text += " ";
  for (int i = 0; i < role.count; ++i) {
    if (i) text += ", ";
    text += std::to_string(role.numbers[i]);
  }
  std::snprintf(buffer, size, "%s", text.c_str());
}

void cpu_role_describe(const CpuRole& role, char* buffer, size_t size) {
  cpu_role_describe_in(cpu_layout_get(), role, buffer, size);
}

// Reads the topology again, so processors that are gone since the layout was built are left out.
// Returns how many remain, or 0 with error set; a partly found role still succeeds.
int cpu_set_ids_in(const CpuLayout& layout, const CpuRole& role, std::vector<int>& ids, std::string& error) {
  ids.clear();
  if (role.count == 0) {
    error = layout.pinning_possible ? "no core for this part" : "this CPU has fewer than 4 cores";
    return 0;
  }
  platform::CpuTopology topology;
  if (!platform::cpu_topology_read(topology)) {
    error = "no CPU information";
    return 0;
  }
  for (int i = 0; i < role.count && ids.size() < static_cast<size_t>(kCpuMaxLogical); ++i) {
    for (const platform::CpuLogicalInfo& lp : topology.processors) {
      if (lp.number == role.numbers[i]) {
        ids.push_back(lp.number);
        break;
      }
    }
  }
  if (ids.empty()) {
    error = "core not found";
    return 0;
  }
  return static_cast<int>(ids.size());
}

int cpu_set_ids(const CpuRole& role, std::vector<int>& ids, std::string& error) {
  return cpu_set_ids_in(cpu_layout_get(), role, ids, error);
}

// Returns false for an empty role as well, so on a CPU below the minimum nothing is placed and
// error says why.
bool cpu_place_process(const CpuRole& role, std::string& error) {
  std::vector<int> ids;
  if (cpu_set_ids(role, ids, error) == 0) return false;
  std::string detail;
  if (!platform::cpu_place_process(ids, &detail)) {
    error = "Linux refused the placement";
    return false;
  }
  return true;
}

bool cpu_place_thread(const CpuRole& role, std::string& error) {
  std::vector<int> ids;
  if (cpu_set_ids(role, ids, error) == 0) return false;
  std::string detail;
  if (!platform::cpu_place_thread(ids, &detail)) {
    error = "Linux refused the placement";
    return false;
  }
  return true;
}

namespace {

// Lives until the process ends (never destroyed, so no exit-time ordering
// issue with threads that still probe).
platform::RecursiveNamedMutex& dac_probe_mutex() {
  static platform::RecursiveNamedMutex* mutex = new platform::RecursiveNamedMutex();
  return *mutex;
}

}  // namespace

void dac_probe_lock() {
  platform::RecursiveNamedMutex& m = dac_probe_mutex();
  if (!m.open(kDacProbeMutex)) return;  // no lock to be had: go on without
  // The outcome is not passed on: the caller continues either way, and the wait is limited so that
  // a stuck holder cannot block it forever.
  m.lock(kDacProbeWaitMs);
}

// The mutex is recursive, so nested dac_probe_lock calls each need their own unlock.
void dac_probe_unlock() { dac_probe_mutex().unlock(); }
