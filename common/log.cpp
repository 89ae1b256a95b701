#include "common/log.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/debug_text.h"
#include "common/log_format.h"
#include "common/log_setup.h"

namespace kelvo::log {
namespace {

// Published once and never freed, so enabled() needs neither a lock nor a
// reference count, and threads still logging at exit find it intact.
struct Logger {
  Filter filter;
  FileSink* file = nullptr;
};

std::atomic<const Logger*> g_logger{nullptr};
std::atomic<bool> g_configuring{false};

std::mutex& stdout_mutex() {
  static auto* m = new std::mutex;  // outlives every static destructor
  return *m;
}

// One write per line under the stdout lock, so lines of different threads
// (log and bridge alike) never interleave. A lost reader drops the line.
void write_stdout(const char* p, size_t left) {
  std::lock_guard lock(stdout_mutex());
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void flush_at_exit() { flush(); }

}  // namespace

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger && logger->filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (!logger) return;
  fmt::memory_buffer line;
  append_line(line, std::chrono::system_clock::now(), level, target, message);
  if (logger->file) logger->file->push(std::string(line.data(), line.size()));
  write_stdout(line.data(), line.size());
}

void write_stdout_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  write_stdout(buf.data(), buf.size());
}

void log_panic(std::string_view location, std::string_view full_description) {
  // An exception's text may quote what the service or a viewer sent.
  const std::string description = clip_wire_text(full_description);
  LOG_ERROR("tq_agent", "PANIC at {}: {}", location, description);
  std::string text(description);
  text.push_back('\n');
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Result<void> configure(Config config) {
  if (g_configuring.exchange(true)) return make_error("Logging is set up already");
  ignore_sigpipe();
  auto* logger = new Logger{std::move(config.filter), nullptr};
  Result<void> outcome = success();
  if (config.file) {
    auto sink = FileSink::open(*config.file, config.file_max_pending, config.file_max_pending_bytes);
    if (sink) {
      logger->file = sink->release();
      std::atexit(flush_at_exit);
    } else {
      outcome = sink.error();
    }
  }
  g_logger.store(logger, std::memory_order_release);
  return outcome;
}

void flush(std::chrono::milliseconds timeout) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger && logger->file) logger->file->flush(timeout);
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kelvo::log
