#pragma once
// One logger per target ("tolvrane_drive_lib::sync", ...), all writing to the same sinks.
// The shell installs the real sinks (standard output and the log file) at start-up; tests may
// install a capturing sink. Before that, records go to standard error at level Info.

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>
#include <vector>

namespace tolvrane::logging {

// Replaces the sinks of every logger, existing and future.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
// The logger of a target, created on first use with the current sinks, level Info.
spdlog::logger& logger(std::string_view target);

}  // namespace tolvrane::logging
