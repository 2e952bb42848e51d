#include "system/service/sysinfo.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include "platform/cpu.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "system/service/core_layout_view.h"
#include "system/service/other_programs.h"
#include "system/service/system_main.h"
#include "system/service/system_util.h"

namespace systemsvc {

namespace {

std::string joined(const std::vector<unsigned>& numbers, const char* separator) {
  std::string out;
  for (size_t i = 0; i < numbers.size(); ++i) out += (i ? separator : "") + std::to_string(numbers[i]);
  return out;
}

}  // namespace

std::string cpu_name() {
  platform::CpuTopology topology;
  if (!platform::cpu_topology_read(topology)) return {};
  return platform::trim(topology.name.substr(0, 510));
}

std::string host_name() { return platform::host_name(); }

std::string lan_ipv4_list() {
  std::vector<platform::NetworkAdapter> adapters;
  if (!platform::system_network().list_adapters(adapters)) return {};
  std::string out;
  for (const platform::NetworkAdapter& a : adapters) {
    if (!a.up || a.kind == platform::AdapterKind::loopback) continue;
    for (const platform::AdapterAddress& address : a.addresses) {
      if (address.address.empty() || address.address.compare(0, 8, "169.254.") == 0) continue;
      out += (out.empty() ? "" : ", ") + address.address;
    }
  }
  return out;
}

std::string core_layout_json() {
  const std::string text = core_layout_read();
  if (text.empty()) return "null";
  std::string out = "{\"pinning\":";
  out += core_layout_pinning_ok(text) ? "true" : "false";
  for (const char* role : {"render", "engine", "upnp", "server"})
    out += std::string(",\"") + role + "\":" + json_quote(joined(core_layout_list(text, role), ","));
  return out + "}";
}

std::string audio_core_json() {
  const std::string text = core_layout_read();
  const std::string signature = core_layout_signature(text);
  const std::vector<unsigned> candidates = audio_core_candidates(signature);
  if (!core_layout_pinning_ok(text) || text.find("\"audio_core\"") == std::string::npos || candidates.empty())
    return "{\"available\":false}";
  return "{\"available\":true,\"saved\":" + std::to_string(audio_core_read(signature)) +
         ",\"inUse\":" + std::to_string(core_layout_number(text, "chosen", -1)) +
         ",\"autoCore\":" + std::to_string(core_layout_number(text, "automatic", -1)) +
         ",\"cpus\":" + json_quote(joined(candidates, ",")) + "}";
}

std::string system_info_json() {
  std::string out = "{\"hostname\":" + json_quote(host_name());
  out += ",\"ip\":" + json_quote(lan_ipv4_list());
  platform::CpuTopology topology;
  const bool have_topology = platform::cpu_topology_read(topology);
  out += ",\"cpu\":" + json_quote(have_topology ? platform::trim(topology.name.substr(0, 510)) : std::string());
  int cores = 0, phys = 0;
  if (have_topology) {
    std::set<int> distinct;
    for (const platform::CpuLogicalInfo& p : topology.processors) distinct.insert(p.core);
    cores = static_cast<int>(topology.processors.size());
    phys = static_cast<int>(distinct.size());
  }
  platform::MemoryFigures mem = platform::memory_figures();
  const double mib_installed = static_cast<double>(std::max(mem.installed_bytes, mem.total_bytes) >> 20);
  const double gib = 1024.0 * 1024.0 * 1024.0;
  char numbers[256];
  std::snprintf(numbers, sizeof numbers,
                ",\"cores\":%d,\"physCores\":%d,\"memInstalledGb\":%.1f,\"memTotalGb\":%.1f,\"memAvailGb\":%.1f,"
                "\"uptimeSec\":%llu",
                cores, phys, mib_installed / 1024.0, static_cast<double>(mem.total_bytes) / gib,
                static_cast<double>(mem.available_bytes) / gib,
                static_cast<unsigned long long>(platform::uptime_seconds()));
  out += numbers;
  out += ",\"coreLayout\":" + core_layout_json();
  out += ",\"audioCore\":" + audio_core_json();
  out += ",\"epoch\":" + std::to_string(static_cast<long long>(std::time(nullptr)));
  out += ",\"version\":" + json_quote(installed_version("suite"));
  const std::string renderer = installed_version("renderer");
  out += ",\"renderer\":{\"installed\":" + std::string(renderer.empty() ? "false" : "true") +
         ",\"version\":" + json_quote(renderer) + ",\"port\":" + std::to_string(renderer_http_port()) + "}";
  const std::string server = installed_version("server");
  out += ",\"server\":{\"installed\":" + std::string(server.empty() ? "false" : "true") +
         ",\"enabled\":" + (server_service_enabled() ? "true" : "false") + ",\"version\":" + json_quote(server) +
         ",\"port\":" + std::to_string(server_http_port()) + "}";
  out += ",\"pageLink\":" + json_quote(page_link_read());
  out += ",\"systemVersion\":" + json_quote(kSystemVersion);
  // Linux names its release; the page may show it beside the processor.
  out += ",\"os\":" + json_quote(platform::os_release_name());
  return out + "}";
}

}  // namespace systemsvc
