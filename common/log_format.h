#pragma once
// The log line, the same for every sink and free of colour codes:
//   2026-12-17T01:38:35.123456Z  INFO tq_agent::capture: message
// Messages (and targets) are escaped so no outside text can start a line of
// standard output, which also carries the UI bridge lines.

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/log.h"

namespace kelvo::log {

// "\n" → "\\n", "\r" → "\\r", other C0 controls, DEL and C1 controls →
// "\\u{hex}"; tab and every other byte stay as they are.
void append_escaped(fmt::memory_buffer& out, std::string_view text);
std::string escape(std::string_view text);

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

// One whole line, line end included.
void append_line(fmt::memory_buffer& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message);
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message);

}  // namespace kelvo::log
