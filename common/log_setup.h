#pragma once
// Setting up the process's logger (see log.h). Logging is off until
// configure() runs; it is set up once and never torn down.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "common/log_file_sink.h"
#include "common/log_filter.h"
#include "common/result.h"

namespace kelvo::log {

struct Config {
  Filter filter;
  // Appended to by a background writer; none: standard output only.
  std::optional<std::filesystem::path> file;
  size_t file_max_pending = FileSink::kDefaultMaxPending;
  size_t file_max_pending_bytes = FileSink::kDefaultMaxPendingBytes;
};

// Publishes the filter and starts the sinks; ignores SIGPIPE. Only the first
// call takes effect (a later one returns an error and changes nothing). When
// the file cannot be opened, logging to standard output is set up all the
// same and the error says why the file is missing.
Result<void> configure(Config config);

// Waits, at most `timeout`, until the lines queued for the file are written.
// Also done at normal process exit.
void flush(std::chrono::milliseconds timeout = std::chrono::seconds(1));

// A reader that goes away must not kill the process: writes to a closed pipe
// then fail with EPIPE, which the sinks drop.
void ignore_sigpipe();

// Makes std::terminate (an exception that escaped, for instance) log
// "PANIC at unknown: {description}" before the previous handler runs.
void install_terminate_handler();

}  // namespace kelvo::log
