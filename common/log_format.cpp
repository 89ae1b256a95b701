#include "common/log_format.h"

#include <time.h>

#include <iterator>

#include "common/debug_text.h"

namespace kelvo::log {

void append_escaped(fmt::memory_buffer& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto control = control_char_at(text, i);
    if (!control || text[i] == '\t') continue;
    out.append(text.data() + start, text.data() + i);
    if (text[i] == '\n') {
      out.append(std::string_view("\\n"));
    } else if (text[i] == '\r') {
      out.append(std::string_view("\\r"));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", control->code);
    }
    i += control->bytes - 1;
    start = i + 1;
  }
  out.append(text.data() + start, text.data() + text.size());
}

std::string escape(std::string_view text) {
  fmt::memory_buffer out;
  append_escaped(out, text);
  return fmt::to_string(out);
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

void append_line(fmt::memory_buffer& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = floor<microseconds>(time.time_since_epoch());
  const auto secs = floor<seconds>(since_epoch);
  const auto micros = (since_epoch - secs).count();
  const time_t whole = static_cast<time_t>(secs.count());
  struct tm utc {};
  gmtime_r(&whole, &utc);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros, level_label(level));
  append_escaped(out, target);
  out.append(std::string_view(": "));
  append_escaped(out, message);
  out.push_back('\n');
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message) {
  fmt::memory_buffer out;
  append_line(out, time, level, target, message);
  return fmt::to_string(out);
}

}  // namespace kelvo::log
