#include "agent/capture/error_log_gate.h"

namespace kelvo::agent {

std::optional<uint64_t> ErrorLogGate::admit(std::string_view kind, Clock::time_point now) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    kinds_.emplace(std::string(kind), Kind{now, 0});
    return 0;
  }
  Kind& k = it->second;
  if (now - k.last_line < period_) {
    ++k.held;
    return std::nullopt;
  }
  const uint64_t held = k.held;
  k.last_line = now;
  k.held = 0;
  return held;
}

}  // namespace kelvo::agent
