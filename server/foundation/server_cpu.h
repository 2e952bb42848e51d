#pragma once
// The server's CPU placement: the suite's core plan, compared with what the
// renderer wrote to "cpu-layout.json", and the process placed on its cores.

#include <string>

#include "common/cpu_layout.h"

// The warning text when "cpu-layout.json" gives the server other cores for
// this CPU; empty otherwise.
std::string cpu_layout_file_check(const CpuLayout& layout, const std::string& file_text);
// Logs the plan and places the process (start-up steps of the run sequence).
void server_cpu_place(bool pin_cores);
std::string cpu_list_text(const CpuRole& role);
