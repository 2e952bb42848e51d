/*
 * Runs this same executable as a child process to list the output devices, parses its text into
 * entries, and keeps the result for the setup page to read as JSON, names or a DSD lookup. A scan
 * goes from listing to parsing to filling gaps from the previous scan and the probe file, and then
 * replaces the stored entries. The slow child run holds only scan_run_mutex, so readers, which
 * take scan_mutex, get the previous result meanwhile. Every finished scan, failed or not, raises
 * the generation counter.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "common/ini.h"
#include "common/log.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "renderer/engine/engine_host.h"
#include "renderer/setup/setup_api.h"
#include "renderer/setup/setup_http.h"
#include "renderer/setup/setup_page.h"

namespace {

// Limits the whole read loop, not each single wait.
constexpr int kListingTimeoutMs = 60000;
// A listing is a few lines per device; anything beyond this is not a listing.
constexpr size_t kListingOutputMax = 4 * 1024 * 1024;

// Held for a whole scan so that two listings never overlap. It is taken before scan_mutex; keep
// that order.
std::mutex scan_run_mutex;
std::mutex scan_mutex;  // guards the four items below
std::vector<DeviceScanEntry> scan_entries;
bool scanned = false;
int64_t scan_time = 0;
std::string scan_error;
// Atomic so devices_generation() can poll it without a lock. Scans raise it while holding
// scan_mutex, so the JSON pairs a generation with its own entries.
std::atomic<uint32_t> devices_gen{0};
// Null selects the real child process.
std::atomic<DeviceListingRunner> listing_runner{nullptr};

// Accepts both LF and CRLF endings. Text ending in a newline yields one last empty line, and empty
// text yields one empty line; the callers' own checks skip these.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// Keeps empty pieces so columns hold their position: "a,,b" gives "a", "" and "b". Empty text
// gives one empty piece.
std::vector<std::string> split_at(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (c == sep) {
      out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  out.push_back(piece);
  return out;
}

// Drops zeros and empty items, so "0,16,24" becomes "16,24" and "0" becomes "". Empty bits are
// what the later steps treat as unknown.
std::string bits_filter(const std::string& bits) {
  std::string out;
  for (const std::string& item : split_at(bits, ',')) {
    if (item.empty() || item == "0") continue;
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

bool real_listing_run(bool full, std::string& output, std::string& error) {
  platform::PipeEnds pipe;
  int err = 0;
  if (!platform::pipe_create(&pipe, 1048576, &err)) {
    error = "could not create pipe";
    return false;
  }
  platform::SpawnOptions options;
  options.stdout_fd = pipe.write_fd;
  options.stderr_fd = pipe.write_fd;
  options.kill_with_parent = true;
  options.below_normal = true;
  platform::ChildProcess child;
  const std::vector<std::string> argv = {platform::executable_path(), full ? "--list-devices-full" : "--list-devices"};
  const bool started = platform::process_spawn(argv, options, &child, &err);
  // The parent's copy of the write end must go before reading starts. While it stayed open, the
  // read would not see the end of the pipe when the child exits.
  platform::fd_close(&pipe.write_fd);
  if (!started) {
    platform::fd_close(&pipe.read_fd);
    error = "could not start the device listing (error " + std::to_string(err) + ")";
    return false;
  }
  // Read while the child runs, so a long listing never blocks on a full pipe.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kListingTimeoutMs);
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int ready = platform::pipe_wait_readable(pipe.read_fd, static_cast<int>(left.count()));
    if (ready < 0) break;
    // Nothing arrived yet; going round again rechecks the deadline.
    if (ready == 0) continue;
    const long n = platform::pipe_read_some(pipe.read_fd, buf, sizeof buf);
    if (n <= 0) break;  // every writer has gone: the child has ended
    // A chunk that would pass the limit is dropped, but reading goes on so the child can still
    // write and finish.
    if (output.size() + static_cast<size_t>(n) <= kListingOutputMax) output.append(buf, static_cast<size_t>(n));
  }
  // A child that lingers five seconds after the loop is killed too, but only a timeout sets an
  // error. The exit code is not asked for, so success means just that error is still empty.
  if (timed_out || !platform::process_wait(&child, timed_out ? 0 : 5000, nullptr)) {
    platform::process_kill(child);
    platform::process_wait(&child, -1, nullptr);
    if (timed_out) error = "the device listing took too long";
  }
  platform::fd_close(&pipe.read_fd);
  return error.empty();
}

}  // namespace

void device_listing_set_runner(DeviceListingRunner runner) { listing_runner.store(runner); }

bool device_listing_run(bool full, std::string& output, std::string& error) {
  DeviceListingRunner runner = listing_runner.load();
  return runner ? runner(full, output, error) : real_listing_run(full, output, error);
}

// Turns a line such as "3 - Speakers [WASAPI] {bits:0,24}{rates:48000}" into index 3, backend
// "wasapi", bits "24" and rates "48000". Lines of another shape, such as stderr text in the same
// pipe, are skipped. The optional groups must follow in the pattern's order; one out of place is
// ignored along with what comes after it.
std::vector<DeviceScanEntry> device_listing_parse(const std::string& text) {
  static const std::regex line_pattern(
      R"(^\s*(\d+) - (.+) \[(WASAPI|WDM-KS)\] \{bits:([^}]*)\}\{rates:([^}]*)\}(?:\{backend:([^}]*)\})?(?:\{dop:([^}]*)\})?(?:\{dsd:([^}]*)\})?(?:\{vol:([^}]*)\})?)");
  std::vector<DeviceScanEntry> out;
  for (const std::string& line : split_lines(text)) {
    std::smatch m;
    if (!std::regex_search(line, m, line_pattern, std::regex_constants::match_continuous)) continue;
    DeviceScanEntry e;
    e.index = std::atoi(m[1].str().c_str());
    e.name = m[2].str();
    e.backend = m[3].str() == "WDM-KS" ? "wdmks" : "wasapi";
    e.bits = bits_filter(m[4].str());
    e.rates = m[5].str();
    e.mode = m[6].matched ? m[6].str() : "";
    e.hasDop = m[7].matched;
    e.dop = e.hasDop ? m[7].str() : "";
    e.hasDsd = m[8].matched;
    // -1 stands for unknown: the group is absent or holds something other than 0 or 1. hasDsd
    // tells these two cases apart.
    e.dsd = !e.hasDsd ? -1 : (m[8].str() == "1" ? 1 : (m[8].str() == "0" ? 0 : -1));
    e.hasVol = m[9].matched;
    e.vol = e.hasVol ? m[9].str() : "";
    out.push_back(std::move(e));
  }
  return out;
}

// Fills empty bits and rates of the engine's current device from tab-separated probe lines: device
// key, one-letter backend, rates, bits. Values already present are kept, so the first matching
// line wins.
void probe_result_read(const Config& running, std::vector<DeviceScanEntry>& entries) {
  bool wanted = false;
  for (const DeviceScanEntry& e : entries) wanted = wanted || e.bits.empty() || e.rates.empty();
  if (!wanted) return;
  std::string key = engine_host_device_key();
  // The backend comes from the probe line's second column, so the key is compared without its
  // prefix.
  if (key.rfind("wdmks:", 0) == 0) key = key.substr(6);
  if (key.empty() || key == "default") return;
  std::ifstream in(path_beside(running.settingsPath, "OrvikRenderer.probe"), std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  for (const std::string& line : split_lines(text.str())) {
    const std::vector<std::string> f = split_at(line, '\t');
    if (f.size() < 4 || f[0].empty() || f[1].size() != 1 || f[2].empty() || f[0] != key) continue;
    const std::string backend = f[1] == "k" ? "wdmks" : "wasapi";
    for (DeviceScanEntry& e : entries) {
      // The key may be just the start of the listed name, so this is a prefix match.
      if (e.backend != backend || e.name.rfind(f[0], 0) != 0) continue;
      if (e.rates.empty()) e.rates = f[2];
      if (e.bits.empty()) e.bits = f[3];
    }
  }
}

void device_scan(const Config& running, bool full, bool fresh) {
  std::lock_guard<std::mutex> run_lock(scan_run_mutex);
  std::string output;
  std::string error;
  const bool ok = device_listing_run(full, output, error);
  std::vector<DeviceScanEntry> entries = device_listing_parse(output);

  std::lock_guard<std::mutex> lock(scan_mutex);
  // Only a scan that is both full and fresh discards remembered formats and the probe result,
  // leaving what the device reports now.
  const bool carry = !(full && fresh);
  if (carry) {
    for (DeviceScanEntry& e : entries) {
      // Empty bits mean this listing did not learn the formats, so bits, rates and DoP are taken
      // together from an old entry that had them. Name and backend must both match, because one
      // device can appear under each backend.
      if (!e.bits.empty()) continue;
      for (const DeviceScanEntry& old : scan_entries) {
        if (old.name != e.name || old.backend != e.backend || old.bits.empty()) continue;
        e.bits = old.bits;
        e.rates = old.rates;
        e.dop = old.dop;
        e.hasDop = old.hasDop;
        if (e.mode.empty()) e.mode = old.mode;
      }
    }
    probe_result_read(running, entries);
  }
  // DSD and volume are carried over even on a full, fresh scan, whenever the new line lacks their
  // group.
  for (DeviceScanEntry& e : entries) {
    for (const DeviceScanEntry& old : scan_entries) {
      if (old.name != e.name || old.backend != e.backend) continue;
      if (!e.hasDsd && old.hasDsd) {
        e.dsd = old.dsd;
        e.hasDsd = true;
      }
      if (!e.hasVol && old.hasVol) {
        e.vol = old.vol;
        e.hasVol = true;
      }
    }
  }
  // A failed listing also replaces the old entries, with whatever lines could be parsed, and its
  // error is stored beside them.
  scan_entries = std::move(entries);
  scanned = true;
  scan_time = static_cast<int64_t>(std::time(nullptr));
  scan_error = ok ? (scan_entries.empty() ? "no output devices found" : "") : error;
  devices_gen.fetch_add(1);
  if (log_enabled()) {
    std::string line = "device scan: " + std::to_string(scan_entries.size()) + " entries";
    if (!scan_error.empty()) line += " (" + scan_error + ")";
    log_write(LOG_INFO, "setup", line);
  }
}

std::string setup_devices_json() {
  std::lock_guard<std::mutex> lock(scan_mutex);
  std::string s = "{\"scanned\":" + json_bool(scanned) + ",\"gen\":" + std::to_string(devices_gen.load()) +
                  ",\"scanTime\":" + std::to_string(scan_time) + ",\"error\":" + setup_json_quote(scan_error) +
                  ",\"devices\":[";
  bool first = true;
  for (const DeviceScanEntry& e : scan_entries) {
    if (!first) s += ",";
    first = false;
    // DoP counts as known only when the bits are known too; dsd has no such flag and uses -1
    // instead.
    s += "{\"index\":" + std::to_string(e.index) + ",\"name\":" + setup_json_quote(e.name) +
         ",\"backend\":" + setup_json_quote(e.backend) + ",\"bits\":" + setup_json_quote(e.bits) +
         ",\"rates\":" + setup_json_quote(e.rates) + ",\"mode\":" + setup_json_quote(e.mode) +
         ",\"dopKnown\":" + json_bool(e.hasDop && !e.bits.empty()) + ",\"dop\":" + setup_json_quote(e.dop) +
         ",\"volKnown\":" + json_bool(e.hasVol) + ",\"vol\":" + setup_json_quote(e.vol) +
         ",\"dsd\":" + std::to_string(e.dsd) + "}";
  }
  return s + "]}";
}

uint32_t devices_generation() { return devices_gen.load(); }

void device_scan_reset_for_tests() {
  // An installed listing runner stays in place.
  std::lock_guard<std::mutex> lock(scan_mutex);
  scan_entries.clear();
  scanned = false;
  scan_time = 0;
  scan_error.clear();
  devices_gen.store(0);
}

// A name found under both backends is returned once, in scan order.
std::vector<std::string> scan_device_names() {
  std::lock_guard<std::mutex> lock(scan_mutex);
  std::vector<std::string> names;
  for (const DeviceScanEntry& e : scan_entries) {
    bool seen = false;
    for (const std::string& n : names) seen = seen || n == e.name;
    if (!seen) names.push_back(e.name);
  }
  return names;
}

// The name must match exactly: a prefix would hand one DAC another DAC's declaration.
int scan_device_index(const std::string& key) {
  // Returns the device's DSD value, 0 or 1, not its list number; -1 means unknown or not found.
  if (key.empty() || key == "default") return -1;
  std::lock_guard<std::mutex> lock(scan_mutex);
  // Entries with unknown DSD are passed over, so the same name under the other backend can still
  // answer.
  for (const DeviceScanEntry& e : scan_entries)
    if (e.hasDsd && e.dsd >= 0 && e.name == key) return e.dsd;
  return -1;
}
