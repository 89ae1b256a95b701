#pragma once
// The process's structured logger: events with a level and a target (a module
// path such as "tq_agent::capture"). Nothing passes until logging is set up,
// so commands that run before it print only their own output.

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

namespace kelvo::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// True when an event of this level and target passes the process filter.
// Checked before the message is formatted.
bool enabled(Level level, std::string_view target);

// Formats one line (time, level, target, escaped message) and writes it to
// standard output and the file sink.
void write(Level level, std::string_view target, std::string_view message);

// Writes one whole line to standard output with a single write() under the
// stdout lock (bridge lines and log lines share the stream). A lost reader
// is ignored.
void write_stdout_line(std::string_view line);

// An unrecoverable failure inside one thread or task (an exception that
// reached its boundary): logs "PANIC at {location}: {description}" at error
// level with target "tq_agent", then writes the description to standard error;
// the description clipped as clip_wire_text does.
// Ends nothing itself: the caller's thread or task ends.
void log_panic(std::string_view location, std::string_view description);

// The text of an exception for a log line: its what(), "unknown exception"
// for one that is not a std::exception, and a note when there is none.
std::string describe_exception(std::exception_ptr error);

}  // namespace kelvo::log

#define KLOG(level, target, ...)                                                   \
  do {                                                                             \
    if (::kelvo::log::enabled((level), (target)))                                  \
      ::kelvo::log::write((level), (target), ::fmt::format(__VA_ARGS__));          \
  } while (0)

#define LOG_TRACE(target, ...) KLOG(::kelvo::log::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) KLOG(::kelvo::log::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) KLOG(::kelvo::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) KLOG(::kelvo::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) KLOG(::kelvo::log::Level::Error, target, __VA_ARGS__)
