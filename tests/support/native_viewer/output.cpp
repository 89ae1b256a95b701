#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kelvo::viewer {

void emit(const nlohmann::json& line) {
  static std::mutex mu;
  // Replace invalid UTF-8 instead of throwing: an SDP is outside text.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mu);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone; nothing left to tell
    off += static_cast<size_t>(n);
  }
}

void emit_error(const std::string& message) { emit({{"event", "error"}, {"message", message}}); }

}  // namespace kelvo::viewer
