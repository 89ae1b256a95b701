#pragma once
// The process's clocks. The two monotonic origins are taken at their first
// use and never change: the clock origin is where the video pipeline's and
// the health report's millisecond values count from, the media clock
// origin is where the video forwarders' microseconds count from.

#include <chrono>
#include <cstdint>
#include <limits>

namespace kelvo {

std::chrono::steady_clock::time_point clock_origin();

// Milliseconds since clock_origin() (which this may create).
uint64_t uptime_ms();

std::chrono::steady_clock::time_point media_clock_origin();

// Microseconds since media_clock_origin() (which this may create).
uint64_t media_us_now();

// Wall-clock milliseconds since 1970-01-01 00:00 UTC: whole seconds times
// 1000 plus the milliseconds of the fraction, rounded down; 0 before 1970,
// the largest value when it would not fit.
uint64_t now_unix_ms();

template <class Duration>
uint64_t unix_ms_at(std::chrono::time_point<std::chrono::system_clock, Duration> at) {
  using namespace std::chrono;
  auto since = at.time_since_epoch();
  if (since <= Duration::zero()) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto whole_secs = floor<seconds>(since);
  auto frac = static_cast<uint64_t>(floor<milliseconds>(since - whole_secs).count());
  auto whole = static_cast<uint64_t>(whole_secs.count());
  if (whole > (kMax - frac) / 1000) return kMax;
  return whole * 1000 + frac;
}

}  // namespace kelvo
