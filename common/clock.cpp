#include "common/clock.h"

namespace kelvo {

std::chrono::steady_clock::time_point clock_origin() {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

uint64_t uptime_ms() {
  auto origin = clock_origin();
  auto elapsed = std::chrono::steady_clock::now() - origin;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::chrono::steady_clock::time_point media_clock_origin() {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

uint64_t media_us_now() {
  auto elapsed = std::chrono::steady_clock::now() - media_clock_origin();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

uint64_t now_unix_ms() { return unix_ms_at(std::chrono::system_clock::now()); }

}  // namespace kelvo
