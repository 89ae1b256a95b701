#pragma once
// kelvo-app --remote-setup-helper: one step of remote setup without a
// window. One RemoteSetupHelperInput on standard input, one compact sorted
// JSON line on standard output.

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/remote_setup/remote_setup_config.h"

namespace kelvo::app {

// The result object for one input text (any failure as {"error","ok":false}).
nlohmann::json remote_setup_step(std::string_view input, const RemoteSetupDeps& deps);

// The whole mode: reads `in_fd` to its end, writes the line to `out`. 0 when
// a line was written; 1 when the input could not be read (nothing written).
int run_remote_setup_helper(int in_fd, std::FILE* out, const RemoteSetupDeps& deps);

}  // namespace kelvo::app
