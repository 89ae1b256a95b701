#pragma once
// Errors that recur every frame (a failing encode) are counted in the
// pipeline's record; the log gets the first of each kind and then at most
// one line per period, saying how many it held back.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::agent {

class ErrorLogGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ErrorLogGate(std::chrono::milliseconds period) : period_(period) {}

  // When an occurrence of `kind` at `now` is to be logged: how many were
  // held back since the last line of that kind. None: stay silent.
  std::optional<uint64_t> admit(std::string_view kind, Clock::time_point now);

 private:
  struct Kind {
    Clock::time_point last_line;
    uint64_t held = 0;
  };
  std::chrono::milliseconds period_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace kelvo::agent
