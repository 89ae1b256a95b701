#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kelvo::log {
namespace {
std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

bool enabled(Level, std::string_view) { return false; }

void write(Level, std::string_view, std::string_view) {}

void log_panic(std::string_view, std::string_view) {}

void write_stdout_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(stdout_mutex());
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // reader gone: drop the line
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kelvo::log
