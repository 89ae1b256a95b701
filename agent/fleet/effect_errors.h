#pragma once
// "{system text} (os error {n})", the form every operation answers a system
// error in.

#include <fmt/format.h>

#include <string>

#include "common/file_io.h"

namespace kelvo::agent::fleet {

inline std::string system_error_text(int errnum) {
  return fmt::format("{} (os error {})", os_error_text(errnum), errnum);
}

}  // namespace kelvo::agent::fleet
