#include <atomic>
#include <exception>
#include <string>

#include "common/debug_text.h"
#include "common/log.h"
#include "common/log_setup.h"

namespace kelvo::log {
namespace {

std::terminate_handler g_previous = nullptr;
std::atomic<bool> g_terminating{false};

[[noreturn]] void on_terminate() {
  // Only the first thread logs; one that fails while logging goes straight on.
  if (!g_terminating.exchange(true)) {
    try {
      LOG_ERROR("tq_agent", "PANIC at {}: {}", "unknown", clip_wire_text(describe_exception(std::current_exception())));
      flush();
    } catch (...) {
    }
  }
  // The usual report on standard error, then abort.
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

std::string describe_exception(std::exception_ptr error) {
  if (!error) return "terminate called without an active exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void install_terminate_handler() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) g_previous = previous;
}

}  // namespace kelvo::log
