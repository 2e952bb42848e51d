/*
 * Compares the suite's core plan with the one the renderer left in "cpu-layout.json" and then
 * places the process on the server's cores. server_cpu_place gets the plan, logs it, reads the
 * file and hands its text to cpu_layout_file_check; a difference is only logged and does not
 * change the placement. Placement comes last and needs both the caller's wish and a layout that
 * allows pinning.
 */
#include "server/foundation/server_cpu.h"

#include "common/log.h"
#include "common/suite_files.h"

std::string cpu_list_text(const CpuRole& role) {
  std::string s;
  // The separator must match the file's lists to the character: cores 2 and 3 give "2, 3", which
  // cpu_layout_file_check looks for between brackets.
  for (int i = 0; i < role.count; ++i) s += (i ? ", " : "") + std::to_string(role.numbers[i]);
  return s;
}

std::string cpu_layout_file_check(const CpuLayout& layout, const std::string& text) {
  if (!layout.valid || text.empty()) return {};
  // Another signature means the file describes another layout, so its core list cannot be compared
  // with this one.
  if (text.find(std::string("\"signature\": \"") + layout.signature + "\"") == std::string::npos) return {};
  if (text.find("\"server\": [" + cpu_list_text(layout.server) + "]") != std::string::npos) return {};
  char role[200];
  cpu_role_describe_in(layout, layout.server, role, sizeof role);
  return std::string("cpu-layout.json (written by the renderer) gives the server other cores than this layout (") +
         role + ") - a different renderer version's rules; the server uses its own";
}

void server_cpu_place(bool pin_cores) {
  const CpuLayout& l = cpu_layout_get();
  if (log_info_on()) {
    std::string line = std::string(l.name) + ": " + std::to_string(l.physical) + " cores, " +
                       std::to_string(l.logical) + " threads";
    if (l.hybrid) line += ", hybrid (P/E cores)";
    log_write(LOG_INFO, "cpu", line + "; layout: " + l.layout_text);
  }
  if (!l.pinning_possible && log_enabled())
    log_write(LOG_WARN, "cpu",
              std::to_string(l.physical) + " cores, " + std::to_string(l.logical) + " threads: fewer than the " +
                  std::to_string(kCpuMinCores) + " cores needed" +
                  (pin_cores ? " - core pinning is not used" : " - core pinning is not available"));
  // The renderer replaces the file in one step, so a plain read sees a whole file.
  std::string text;
  read_entire_file(cpu_layout_path(), text, 1 << 20);
  const std::string warning = cpu_layout_file_check(l, text);
  if (!warning.empty() && log_enabled()) log_write(LOG_WARN, "cpu", warning);
  if (pin_cores && l.pinning_possible) {
    std::string error;
    // A failed placement is logged as a warning at most; start-up goes on without it.
    if (cpu_place_process(l.server, error)) {
      char role[200];
      cpu_role_describe(l.server, role, sizeof role);
      if (log_info_on()) log_write(LOG_INFO, "main", std::string("server placed on ") + role);
    } else if (log_enabled()) {
      log_write(LOG_WARN, "main", "server not placed on a core: " + (error.empty() ? std::string("unknown") : error));
    }
  }
}
